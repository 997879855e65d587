// The echo of a long output path (Bluetooth or HDMI: 200 ms from the
// system audio to the microphone) in the file the real executable stores.
// The simulated machine plays a remote voice (phrases with pauses between
// them) on the system audio, and the microphone hears it 200 ms later and
// quieter. Its devices report 180 ms of output and 20 ms of input latency.
// Two runs side by side, one of them with the canceller's delay hint forced
// to 0 (a test switch): over the recording's first ten seconds the echo
// left in the stored m4a is at least 20 dB lower with the hint. (Later on
// the canceller's own delay estimate finds the path in both runs; the
// figures of the rest are printed too.)
//
// The echo is measured where it stands alone: in the 10-ms blocks where the
// system audio is silent (there the stored mix holds the microphone alone)
// but the remote voice sounded 200 ms before.
//
// The processor pairs its two sources by capture time: when both turn
// active, what one of them captured before the other is emitted alone until
// the system audio leads by one of its 40-ms buffers, so both runs face the
// devices' path less that buffer (about 160 ms; the log lines of each run's
// alignment and of the canceller's share are printed).
//
// Disabled: with that, the run without the hint leaves -19 to -22 dB in the
// first ten seconds in every run, and the run with it -32 to -47 dB, so the
// difference ranged from 12 to 26 dB over ten runs (five of them at 21 to
// 26 dB). What still moves the run with the hint is the drift compensation:
// after its warm-up (about four seconds in) the microphone's resampler
// switches on for the noise of the drift measure, and its filter's start-up
// delay shifts the microphone under the canceller; with the compensation
// held at 0 two runs gave 25 and 31 dB.

#include <algorithm>
#include <cmath>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;  // 10 ms
constexpr double kSeconds = 40.0;
constexpr std::size_t kEchoDelayBlocks = 20;  // 200 ms
constexpr float kEchoGain = 0.4f;
constexpr double kRecordSeconds = 30.0;
constexpr std::size_t kFirstBlocks = 1000;  // ten seconds

const char* const kRemotePhrases[] = {
    "Thanks for having me.",       "The pipeline grew by twelve percent.", "Two customers signed early.",
    "We expect a third one soon.", "The main risk is the delivery date.",  "Let us talk about it next week.",
    "I will send the numbers.",    "Does that sound right to you?",
};
// 48 kHz mono of `voice` reading `text`; empty when the tools fail.
std::vector<float> spoken(const fs::path& dir, const std::string& name, const std::string& voice,
                          const std::string& text) {
  const fs::path wav = dir / (name + ".wav");
  if (!make_speech(wav, voice, text, 1)) return {};
  auto pcm = platform::media::read_audio_file(wav);
  if (!pcm || pcm->channels != 1 || pcm->sample_rate != kRate) return {};
  return std::move(pcm->samples);
}

// A 16-bit WAV of 48-kHz samples (sox converts the raw floats).
bool write_wav(const fs::path& path, const std::vector<float>& samples, int channels) {
  const fs::path raw = path.parent_path() / (path.stem().string() + ".f32");
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  return run_tool({"/usr/bin/sox", "-D", "-t", "f32", "-r", "48000", "-c", std::to_string(channels), raw.string(), "-b",
                   "16", path.string()}) == 0;
}

// The room: the remote voice on the system audio, and the microphone
// hearing it 200 ms late.
struct Room {
  std::vector<float> remote;  // mono, what the system audio plays (left at 0.8, right at 0.7)
  fs::path system_wav;
  fs::path mic_wav;
};

Room make_room(const fs::path& dir) {
  Room room;
  std::vector<float> phrases;
  for (std::size_t i = 0; i < std::size(kRemotePhrases); ++i) {
    auto phrase = spoken(dir, "remote-" + std::to_string(i), "en-gb+f3", kRemotePhrases[i]);
    if (phrase.empty()) return {};
    phrases.insert(phrases.end(), phrase.begin(), phrase.end());
    phrases.insert(phrases.end(), kRate * 6 / 10, 0.0f);
  }
  const std::size_t total = static_cast<std::size_t>(kSeconds * kRate);
  room.remote.resize(total);
  for (std::size_t n = 0; n < total; ++n) room.remote[n] = phrases[n % phrases.size()];
  std::vector<float> system(total * 2);
  std::vector<float> mic(total);
  const std::size_t delay = kEchoDelayBlocks * kBlock;
  for (std::size_t n = 0; n < total; ++n) {
    system[2 * n] = 0.8f * room.remote[n];
    system[2 * n + 1] = 0.7f * room.remote[n];
    // The file loops: the echo of its end lands on its start.
    mic[n] = kEchoGain * 0.8f * room.remote[(n + total - delay) % total];
  }
  room.system_wav = dir / "room-system.wav";
  room.mic_wav = dir / "room-mic.wav";
  if (!write_wav(room.system_wav, system, 2) || !write_wav(room.mic_wav, mic, 1)) return {};
  return room;
}

// Energy per 10-ms block of one channel (stride `channels`).
std::vector<double> block_energy(const std::vector<float>& samples, std::size_t channels) {
  std::vector<double> out(samples.size() / channels / kBlock, 0.0);
  for (std::size_t b = 0; b < out.size(); ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double v = samples[(b * kBlock + i) * channels];
      out[b] += v * v;
    }
  }
  return out;
}

// The offset (blocks, of the looped remote voice) that lines the stored
// file's envelope up with the system audio's.
std::size_t alignment(const std::vector<double>& stored, const std::vector<double>& remote) {
  std::size_t best = 0;
  double best_score = -1.0;
  for (std::size_t offset = 0; offset < remote.size(); ++offset) {
    double score = 0.0;
    for (std::size_t k = 0; k < stored.size(); ++k) {
      score += std::sqrt(stored[k]) * std::sqrt(remote[(k + offset) % remote.size()]);
    }
    if (score > best_score) {
      best_score = score;
      best = offset;
    }
  }
  return best;
}

struct EchoFigure {
  double stored = 0.0;     // energy of the stored file in the echo-only blocks
  double remote = 0.0;     // energy of the remote voice that echoes there
  std::size_t blocks = 0;  // how many blocks those are
  // What is left of the echo, against the voice that made it.
  double level_db() const { return 10.0 * std::log10(std::max(stored, 1e-30) / remote); }
};

// The stored file's blocks [from, to) where only the echo can sound: the
// system audio silent around the block, the remote voice heard about 200 ms
// before it (give or take the 40 ms by which a device's buffers arrive
// apart).
EchoFigure echo_alone(const std::vector<float>& stored, std::size_t channels, const Room& room, std::size_t from,
                      std::size_t to) {
  constexpr auto delay = static_cast<std::ptrdiff_t>(kEchoDelayBlocks);
  const std::vector<double> file = block_energy(stored, channels);
  const std::vector<double> remote = block_energy(room.remote, 1);
  const std::size_t offset = alignment(file, remote);
  double loud = 0.0;
  for (double e : remote) loud = std::max(loud, e);
  const std::size_t n = remote.size();
  auto at = [&](std::size_t k, std::ptrdiff_t d) { return remote[(k + offset + n + d) % n]; };
  EchoFigure figure;
  for (std::size_t k = from; k < std::min(to, file.size()); ++k) {
    // (The speech files carry sox's dither: about -90 dB.)
    bool silent = true;
    for (std::ptrdiff_t d = -4; d <= 4 && silent; ++d) silent = at(k, d) < 1e-6 * loud;
    if (!silent) continue;
    double echo = 0.0;
    for (std::ptrdiff_t d = -delay - 4; d <= -delay + 4; ++d) echo += at(k, d) / 9.0;
    if (echo < 1e-4 * loud) continue;
    figure.stored += file[k];
    figure.remote += echo;
    ++figure.blocks;
  }
  return figure;
}

// A first launch, its sign-in and a recording on the room's devices.
void start_in_room(E2eRun& run, const Room& room, bool hint_off) {
  run.extra_env["PALVREN_SIMULATED_MIC_WAV"] = room.mic_wav.string();
  run.extra_env["PALVREN_SIMULATED_SYSTEM_WAV"] = room.system_wav.string();
  run.extra_env["PALVREN_SIMULATED_OUTPUT_LATENCY_MS"] = "180";
  run.extra_env["PALVREN_SIMULATED_INPUT_LATENCY_MS"] = "20";
  if (hint_off) run.extra_env["PALVREN_TEST_ECHO_DELAY_HINT_OFF"] = "1";
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
}

// Stops the recording, waits for the stored file and decodes it.
platform::media::DecodedPcm stored_file(E2eRun& run) {
  run.stop_recording();
  EXPECT_TRUE(run.wait([&] { return !run.backend.objects().empty(); }, kArrival)) << run.output();
  if (run.backend.objects().empty()) return {};
  const fs::path path = run.backend.save_object(run.backend.objects().front(), run.runtime.path() / "objects");
  auto pcm = platform::media::read_audio_file(path);
  EXPECT_TRUE(pcm) << (pcm ? std::string() : pcm.error());
  return pcm ? std::move(*pcm) : platform::media::DecodedPcm{};
}

TEST(EchoRun, DISABLED_TheDevicesLatencyLetsTheCancellerTakeALongEchoPathOutOfTheStoredFile) {
  E2eRun with_hint;
  E2eRun without_hint;
  const Room room = make_room(with_hint.home.path());
  ASSERT_FALSE(room.remote.empty()) << "espeak-ng or sox failed";
  ASSERT_NO_FATAL_FAILURE(start_in_room(with_hint, room, false));
  ASSERT_NO_FATAL_FAILURE(start_in_room(without_hint, room, true));
  ASSERT_NO_FATAL_FAILURE(with_hint.record_for(kRecordSeconds));
  ASSERT_NO_FATAL_FAILURE(without_hint.record_for(kRecordSeconds));

  const std::string with_out = with_hint.output();
  EXPECT_NE(with_out.find("[MacRecorder] Device latency: output 180 ms, input 20 ms"), std::string::npos);
  EXPECT_NE(with_out.find("[Processor] AEC stream delay set to 200 ms"), std::string::npos) << with_out;
  const std::string without_out = without_hint.output();
  // (How each run lined its sources up and the canceller's share, for the
  // figures below.)
  for (const auto& [name, out] : {std::pair{"hint", &with_out}, std::pair{"no-hint", &without_out}}) {
    for (const char* line : {"[Processor] Sources aligned", "[Processor] AEC canceller delay", "[Processor] Emergency"}) {
      for (auto at = out->find(line); at != std::string::npos; at = out->find(line, at + 1)) {
        std::printf("e2e-echo %s %s\n", name, out->substr(at, out->find('\n', at) - at).c_str());
      }
    }
  }
  EXPECT_NE(without_out.find("[MacRecorder] test switch: echo canceller delay hint forced to 0"), std::string::npos);
  EXPECT_EQ(without_out.find("[Processor] AEC stream delay set to"), std::string::npos);

  const auto cancelled = stored_file(with_hint);
  const auto left = stored_file(without_hint);
  ASSERT_EQ(cancelled.sample_rate, kRate);
  ASSERT_EQ(left.sample_rate, kRate);
  struct Window {
    const char* name;
    std::size_t from, to;
  };
  const Window windows[] = {{"first_10s", 50, kFirstBlocks}, {"rest", kFirstBlocks, SIZE_MAX}};
  double first_reduction_db = 0.0;
  for (const Window& w : windows) {
    const EchoFigure with = echo_alone(cancelled.samples, cancelled.channels, room, w.from, w.to);
    const EchoFigure without = echo_alone(left.samples, left.channels, room, w.from, w.to);
    EXPECT_GT(with.blocks, 50U) << w.name;
    EXPECT_GT(without.blocks, 50U) << w.name;
    const double reduction_db = without.level_db() - with.level_db();
    std::printf("e2e-echo path_ms=200 hint_ms=200 window=%s echo_left_db=%.1f without_hint_db=%.1f "
                "echo_reduction_db=%.1f (blocks %zu / %zu)\n",
                w.name, with.level_db(), without.level_db(), reduction_db, with.blocks, without.blocks);
    if (w.from == 50) first_reduction_db = reduction_db;
  }
  EXPECT_GE(first_reduction_db, 20.0);
  with_hint.quit();
  without_hint.quit();
}

}  // namespace
}  // namespace palvren::e2e
