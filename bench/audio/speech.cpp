/*
 * Synthesises two talkers as mono minutes, lets them take turns, and derives from them the system,
 * microphone and mixed tracks that the benchmarks share. The voices come from external tools run
 * as child processes; if either voice fails, both talkers fall back to seeded noise. The order in
 * make matters: turns are applied to the mono voices first, so that the echo and the mix inherit
 * them, and the microphone track is resampled only after echo and near voice are added. The result
 * is built once per process, and its WAV files lie in a temporary directory that is removed at
 * exit.
 */
#include "speech.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "audio/audio_resampler.hpp"
#include "platform/media/media.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kMicRate = 44100;
constexpr double kTurnSeconds = 8.0;

const char* const kLocalText =
    "Good morning everyone. Let us start with the quarterly plan. We shipped the new release last week, "
    "and the numbers look better than we expected. I would like to hear from the sales team first.";
const char* const kRemoteText =
    "Thanks. On our side the pipeline grew by about twelve percent. Two large customers signed early, "
    "and we expect a third one before the end of the month. The main risk is the delivery date.";

// Runs a tool by absolute path with fixed arguments; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
  // Checked before the fork, so a missing tool costs no child process. The path must be absolute
  // or relative to the working directory, as execv does not search PATH.
  if (::access(argv.front().c_str(), X_OK) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child never returns from this block: either execv replaces it, or _exit(127) ends it
  // without running the parent's exit handlers and static destructors. The 127 then reads as a
  // failure below.
  if (child == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(args.front(), args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit status, so WIFEXITED has to be tested first; such a
  // child counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `text` read by `voice`, looped to a minute of 48 kHz mono; empty when the
// tools are missing or fail.
std::vector<float> voice_minute(const fs::path& dir, const std::string& voice, const char* text) {
  const fs::path raw = dir / (voice + "-raw.wav");
  const fs::path out = dir / (voice + ".wav");
  // No shell is involved, so the text with its spaces and full stops reaches the tool as one
  // argument.
  if (!run({"/usr/bin/espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text})) return {};
  // sox appends 0.7 s of silence as a pause, repeats the result 20 times on top of the first pass,
  // then cuts at 60 s. A reading of 3 s with its pause would give 21 * 3 = 63 s, enough to fill
  // the minute.
  if (!run({"/usr/bin/sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", out.string(), "pad", "0", "0.7",
            "repeat", "20", "trim", "0", "60"})) {
    return {};
  }
  auto pcm = palvren::platform::media::read_audio_file(out);
  if (!pcm || pcm->channels != 1 || pcm->sample_rate != kRate) return {};
  // Pads with silence or cuts to exactly 2,880,000 samples. Both talkers must have the same
  // length, because make indexes one by the length of the other.
  pcm->samples.resize(static_cast<std::size_t>(kSpeechSeconds * kRate), 0.0f);
  return std::move(pcm->samples);
}

// Low-passed noise under a syllable-rate envelope: a stand-in for a voice.
std::vector<float> noise_minute(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> out(static_cast<std::size_t>(kSpeechSeconds * kRate));
  float lp = 0.0f;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    // A one-pole low-pass: three quarters of the last output plus a quarter of the new noise. It
    // lowers the noise level to about 0.38 of its input, which the factor 2.5 below roughly makes
    // up for.
    lp = 0.75f * lp + 0.25f * noise(rng);
    // The envelope swings between 0 and 1 four times a second.
    out[n] = static_cast<float>(2.5 * lp * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t)));
  }
  return out;
}

// The talker whose turn it is speaks; the other is nearly silent.
void take_turns(std::vector<float>& voice, bool first) {
  for (std::size_t n = 0; n < voice.size(); ++n) {
    // The turn number is the whole count of 8 s spans so far. At 10 s it is 1, an odd turn, so the
    // talker with `first` set is turned down and the other speaks.
    const bool even_turn = static_cast<std::size_t>(static_cast<double>(n) / kRate / kTurnSeconds) % 2 == 0;
    if (even_turn != first) voice[n] *= 0.05f;
  }
}

// Writes a 44-byte header and 16-bit PCM. Integers go out in the host's byte order, so this relies
// on a little-endian machine, as WAV requires.
void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36, plus the sample data.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : samples) {
    // Clamped before the cast, since summed voices may pass full scale and would not fit 16 bits.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}

std::vector<float> stereo(const std::vector<float>& mono, float left, float right) {
  std::vector<float> out(mono.size() * 2);
  for (std::size_t n = 0; n < mono.size(); ++n) {
    out[2 * n] = left * mono[n];
    out[2 * n + 1] = right * mono[n];
  }
  return out;
}

MeetingSpeech make() {
  MeetingSpeech speech;
  const fs::path dir = fs::temp_directory_path() / ("palvren-bench-speech-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<float> local = voice_minute(dir, "en-us", kLocalText);
  std::vector<float> remote = voice_minute(dir, "en-gb+f3", kRemoteText);
  // Both voices or neither: with only one real voice, the two talkers would differ in kind.
  speech.voices = !local.empty() && !remote.empty();
  if (!speech.voices) {
    // Different seeds, so that the two talkers are not the same signal.
    local = noise_minute(2);
    remote = noise_minute(1);
  }
  take_turns(local, true);
  take_turns(remote, false);

  speech.sys = stereo(remote, 0.8f, 0.7f);
  // The loudspeaker's sound reaches the microphone later and quieter.
  const std::size_t delay = kSpeechEchoDelayMs * kRate / 1000;
  std::vector<float> at_mic(speech.sys.size(), 0.0f);
  // The samples are interleaved, so a delay of 1,440 frames is 2,880 values; the even offset keeps
  // left on left. The first 30 ms hold no echo.
  for (std::size_t i = delay * 2; i < at_mic.size(); ++i) at_mic[i] = 0.4f * speech.sys[i - delay * 2];
  const std::vector<float> near = stereo(local, 0.6f, 0.6f);
  speech.mix.resize(speech.sys.size());
  for (std::size_t i = 0; i < at_mic.size(); ++i) {
    at_mic[i] += near[i];
    speech.mix[i] = speech.sys[i] + near[i];
  }
  speech.mic = palvren::audio::resample_pcm(at_mic, 2, kRate, 2, kMicRate);

  speech.sys_wav = dir / "sys.wav";
  speech.mic_wav = dir / "mic.wav";
  write_wav(speech.sys_wav, speech.sys, kRate, 2);
  write_wav(speech.mic_wav, speech.mic, kMicRate, 2);
  // Goes to stderr to keep it out of benchmark results printed on stdout.
  std::fprintf(stderr, "bench speech: %s\n", speech.voices ? "espeak-ng voices" : "speech-shaped noise (no espeak-ng/sox)");
  return speech;
}

}  // namespace

const MeetingSpeech& meeting_speech() {
  static const MeetingSpeech speech = make();
  // The files go with the program.
  static const struct Cleanup {
    // A copy of the path, so that removal does not depend on `speech` still being alive.
    fs::path dir;
    ~Cleanup() {
      // With an error code, remove_all reports a failed removal here instead of throwing a
      // filesystem error out of a destructor.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{speech.sys_wav.parent_path()};
  return speech;
}

}  // namespace bench
