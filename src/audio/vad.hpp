#pragma once
// Voice-activity detection for the active-source classifier: a speech
// probability for each 10 ms mono frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace palvren::audio {

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  // Speech probability, 0 to 1, of one 10 ms mono frame at the detector's
  // sample rate.
  virtual float analyze(std::span<const float> frame) = 0;
};

using VoiceActivityDetectorFactory = std::function<std::unique_ptr<VoiceActivityDetector>(std::uint32_t sample_rate)>;

// The echo-canceller library's detector. It answers voice or no voice; no
// voice is the probability 0, voice a probability that grows with the
// frame's level, from 0 at -60 dBFS to 1 at -30 dBFS and above. 48 kHz
// frames are decimated to 8 kHz first, where the detector works. A detector
// the library cannot build answers 0 for every frame.
std::unique_ptr<VoiceActivityDetector> make_voice_activity_detector(std::uint32_t sample_rate);

}  // namespace palvren::audio
