#pragma once
// One minute of a meeting's speech, the input every audio benchmark plays:
// a local and a remote talker taking turns of eight seconds, made when a
// benchmark first asks for it with espeak-ng (two voices) and sox (to 48 kHz),
// or, where either tool is missing, speech-shaped noise with the same turns.
//
//   sys  what the remote talker's voice sounds like on the system output,
//        48 kHz stereo
//   mic  the microphone: the loudspeaker's echo of `sys` 30 ms later and
//        quieter, plus the local talker, 44.1 kHz stereo
//   mix  the two talkers together, 48 kHz stereo (what the m4a file holds)
//
// The same samples also lie in 16-bit WAV files for the simulated devices.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

inline constexpr double kSpeechSeconds = 60.0;
inline constexpr std::uint32_t kSpeechEchoDelayMs = 30;

struct MeetingSpeech {
  std::vector<float> sys;  // 48 kHz stereo
  std::vector<float> mic;  // 44.1 kHz stereo
  std::vector<float> mix;  // 48 kHz stereo
  std::filesystem::path sys_wav;
  std::filesystem::path mic_wav;
  bool voices = false;  // false: the noise stand-in
};

const MeetingSpeech& meeting_speech();

}  // namespace bench
