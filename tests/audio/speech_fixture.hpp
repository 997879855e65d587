#pragma once
// Real speech for the audio tests, made when a test asks for it: espeak-ng
// reads a text, sox turns it into 48 kHz mono 32-bit float samples. The
// voices and texts are those of the audio benchmarks' meeting: a local and
// a remote talker.

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace palvren::audio::testing {

inline constexpr const char* kLocalVoice = "en-us";
inline constexpr const char* kRemoteVoice = "en-gb+f3";
inline constexpr const char* kLocalText =
    "Good morning everyone. Let us start with the quarterly plan. We shipped the new release last week, "
    "and the numbers look better than we expected. I would like to hear from the sales team first.";
inline constexpr const char* kRemoteText =
    "Thanks. On our side the pipeline grew by about twelve percent. Two large customers signed early, "
    "and we expect a third one before the end of the month. The main risk is the delivery date.";

inline bool run_speech_tool(const std::string& program, const std::vector<std::string>& args) {
  palvren::testing::Subprocess tool(program, args, {});
  const auto status = tool.wait();
  tool.drain();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// `text` read by `voice`, 48 kHz mono, at the level espeak-ng speaks
// (about -21 dBFS); empty when either tool is missing or fails.
inline std::vector<float> spoken(const std::string& voice, const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path dir = palvren::testing::make_unique_temp_dir("palvren-speech");
  const fs::path raw = dir / "raw.wav";
  const fs::path out = dir / "speech.f32";
  std::vector<float> samples;
  if (run_speech_tool("/usr/bin/espeak-ng", {"-v", voice, "-s", "150", "-w", raw.string(), text}) &&
      run_speech_tool("/usr/bin/sox", {raw.string(), "-r", "48000", "-c", "1", "-t", "raw", "-e", "floating-point",
                                       "-b", "32", out.string()})) {
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.resize(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return samples;
}

}  // namespace palvren::audio::testing
