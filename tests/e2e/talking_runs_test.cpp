// Who is talking, second by second, as the backend hears it: the real
// executable records a meeting on the simulated devices (the local voice on
// the microphone, the remote voice on the system audio, both espeak-ng
// speech made for the run) while a Zoom window of the simulated
// accessibility layer shows the remote speaker. The two voices take turns,
// then talk over each other. Every participant batch the backend receives is
// read against the audio of the frame it belongs to: seconds in which only
// the local voice speaks name the local user as talking, seconds in which
// only the remote voice speaks name the remote speaker, silent seconds name
// nobody as talking.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;  // 10 ms at 48 kHz
constexpr std::size_t kFrameBlock = 160;     // 10 ms of the uploaded 16 kHz audio
constexpr const char* kLocalName = "Road Tester";
constexpr const char* kRemoteName = "Dana Smith";

// The meeting window: the local user's tile and the remote speaker's.
const char* const kScenario = R"({
 "os_version": "14.5",
 "accessibility_trusted": true,
 "devices": [{"name": "Built-in Microphone", "input_channels": 1, "default": true, "audio_file": "talk-mic.wav"}],
 "system_audio_file": "talk-system.wav",
 "processes": [
  {"pid": 1, "parent": 0, "name": "launchd"},
  {"pid": 4242, "parent": 1, "bundle_id": "us.zoom.xos", "name": "zoom.us",
   "tree": {"attributes": {"AXRole": "AXApplication",
     "AXChildren": [{"attributes": {"AXRole": "AXMenuBar"}}],
     "AXWindows": [
      {"attributes": {"AXRole": "AXWindow", "AXTitle": "Zoom Workplace"}},
      {"attributes": {"AXRole": "AXWindow", "AXTitle": "Zoom Meeting", "AXChildren": [
        {"attributes": {"AXRole": "AXGroup", "AXRoleDescription": "Video render", "AXDescription": "Road Tester"}},
        {"attributes": {"AXRole": "AXGroup", "AXRoleDescription": "Video render",
                        "AXDescription": "Dana Smith, Active Speaker, video on"}}]}}]}}}
 ],
 "frontmost": 4242
})";

// The meeting, as the audio benchmarks play it: the two talkers take turns
// of eight seconds, the one whose turn it is not going on nearly silent
// (26 dB down); the microphone hears the loudspeaker's echo of the remote
// talker 30 ms later and quieter. Then both talk at once, then nobody.
constexpr std::size_t kTurnBlocks = 800;
constexpr std::size_t kTurns = 4;  // local, remote, local, remote
constexpr std::size_t kOverlapBlocks = 800;
constexpr std::size_t kSilenceBlocks = 400;
constexpr std::size_t kEchoDelay = 30 * kRate / 1000;

// Each longer than the loop, so that no stretch of either voice comes twice
// in it and every frame has one place on the loop.
const char* const kLocalText =
    "Good morning everyone. Let us start with the quarterly plan. We shipped the new release last week, "
    "and the numbers look better than we expected. I would like to hear from the sales team first, then "
    "from support, and at the end we look at the budget for the next year. Before that, a short note on "
    "hiring: we found two engineers for the platform group, and they start in March. The office move is "
    "planned for the summer, and facilities will send the details next week. Please keep your questions "
    "for the end, so that we finish on time. One more thing about the customer survey: the answers came "
    "back yesterday, and most of them are positive, but the setup of the desktop application is still "
    "too hard for many people, so we will spend the next two weeks on that.";
const char* const kRemoteText =
    "Thanks. On our side the pipeline grew by about twelve percent. Two large customers signed early, "
    "and we expect a third one before the end of the month. The main risk is the delivery date, because "
    "the integration with their calendar system is not finished yet. Support had a quiet quarter: the "
    "number of tickets went down, and the average answer time is now under four hours. We would like to "
    "add one person to the evening shift, since most of the new customers are on the west coast. For the "
    "budget, we ask for the same amount as this year, plus the travel for two trade fairs in the autumn. "
    "I can send the slides after the call, and if anyone has questions about the numbers, I am happy to "
    "go through them in more detail tomorrow morning.";

// Who speaks in a stretch of the loop, in 10 ms blocks: [from, to).
struct Span {
  std::size_t from = 0;
  std::size_t to = 0;
};

struct Meeting {
  std::vector<float> mic;     // 48 kHz mono: the local talker and the echo
  std::vector<float> system;  // 48 kHz mono: the remote talker
  std::vector<Span> local_spans;
  std::vector<Span> remote_spans;
  std::size_t blocks = 0;  // loop length
};

// `text` read by `voice_name`, 48 kHz mono; empty when the tools fail.
std::vector<float> voice(const fs::path& dir, const std::string& voice_name, const std::string& text) {
  const fs::path wav = dir / (voice_name + ".wav");
  if (!make_speech(wav, voice_name, text, 1)) return {};
  auto pcm = platform::media::read_audio_file(wav);
  if (!pcm || pcm->channels != 1 || pcm->sample_rate != kRate || pcm->samples.empty()) return {};
  return std::move(pcm->samples);
}

Meeting make_meeting(const fs::path& dir) {
  const std::vector<float> local = voice(dir, "en-us", kLocalText);
  const std::vector<float> remote = voice(dir, "en-gb+f3", kRemoteText);
  if (local.empty() || remote.empty()) return {};
  Meeting m;
  const std::size_t talk = kTurns * kTurnBlocks + kOverlapBlocks;
  m.blocks = talk + kSilenceBlocks;
  for (std::size_t t = 0; t < kTurns; ++t) {
    (t % 2 == 0 ? m.local_spans : m.remote_spans).push_back({t * kTurnBlocks, (t + 1) * kTurnBlocks});
  }
  m.local_spans.push_back({kTurns * kTurnBlocks, talk});
  m.remote_spans.push_back({kTurns * kTurnBlocks, talk});
  const std::size_t n = m.blocks * kBlock;
  std::vector<float> near(n, 0.0f);
  m.system.assign(n, 0.0f);
  for (std::size_t i = 0; i < talk * kBlock; ++i) {
    const std::size_t block = i / kBlock;
    const bool overlap = block >= kTurns * kTurnBlocks;
    const bool local_turn = (block / kTurnBlocks) % 2 == 0;
    near[i] = 0.6f * local[i % local.size()] * (overlap || local_turn ? 1.0f : 0.05f);
    m.system[i] = 0.8f * remote[i % remote.size()] * (overlap || !local_turn ? 1.0f : 0.05f);
  }
  m.mic = near;
  for (std::size_t i = kEchoDelay; i < n; ++i) m.mic[i] += 0.4f * m.system[i - kEchoDelay];
  return m;
}

// `mono` as a 16-bit WAV of `channels` (each the same), through sox.
bool write_wav(const fs::path& path, const std::vector<float>& mono, int channels) {
  const fs::path raw = path.parent_path() / (path.stem().string() + ".f32");
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(mono.data()), static_cast<std::streamsize>(mono.size() * sizeof(float)));
  }
  std::vector<std::string> argv{"/usr/bin/sox", "-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "1",
                                raw.string(), "-b", "16", path.string()};
  if (channels == 2) argv.insert(argv.end(), {"remix", "1", "1"});
  return run_tool(argv) == 0;
}

// Root mean square of each 10 ms block.
std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> out(x.size() / kBlock);
  for (std::size_t b = 0; b < out.size(); ++b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<double>(x[b * kBlock + i]) * x[b * kBlock + i];
    out[b] = std::sqrt(sum / kBlock);
  }
  return out;
}

std::vector<double> pcm16_envelope(const std::string& body) {
  std::vector<double> out(body.size() / 2 / kFrameBlock);
  for (std::size_t b = 0; b < out.size(); ++b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kFrameBlock; ++i) {
      std::int16_t s = 0;
      std::memcpy(&s, body.data() + 2 * (b * kFrameBlock + i), 2);
      sum += (s / 32768.0) * (s / 32768.0);
    }
    out[b] = std::sqrt(sum / kFrameBlock);
  }
  return out;
}

// Where an uploaded frame lies on the loop: its first block on the local
// track, and how far the remote track runs ahead of it (the two devices
// start a little apart).
struct Placement {
  std::size_t start = 0;
  long remote_shift = 0;
};

Placement place_frame(const std::vector<double>& frame, const std::vector<double>& local,
                      const std::vector<double>& remote) {
  const std::size_t n = local.size();
  double frame_mean = 0.0;
  for (double v : frame) frame_mean += v / static_cast<double>(frame.size());
  // Correlation of the frame's envelope with the loop's there.
  auto score = [&](std::size_t start, long shift) {
    double dot = 0.0, sum = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < frame.size(); ++k) {
      const std::size_t at = (start + k) % n;
      const double r = local[at] + remote[(at + static_cast<std::size_t>(static_cast<long>(n) + shift)) % n];
      dot += (frame[k] - frame_mean) * r;
      sum += r;
      norm += r * r;
    }
    const double variance = norm - sum * sum / static_cast<double>(frame.size());
    return variance > 0.0 ? dot / std::sqrt(variance) : 0.0;
  };
  Placement best;
  double best_score = -1.0;
  for (std::size_t start = 0; start < n; ++start) {
    if (const double s = score(start, 0); s > best_score) {
      best_score = s;
      best.start = start;
    }
  }
  // Then the pair, near the first answer, up to 0.6 s apart.
  const std::size_t around = best.start;
  for (long ds = -60; ds <= 60; ++ds) {
    const std::size_t start = (around + static_cast<std::size_t>(static_cast<long>(n) + ds)) % n;
    for (long shift = -60; shift <= 60; shift += 2) {
      if (const double s = score(start, shift); s > best_score) {
        best_score = s;
        best = {start, shift};
      }
    }
  }
  return best;
}

// Blocks of [from, from + 100) (on the loop) that lie in any of `spans`
// widened by `margin` on both sides.
std::size_t covered(const std::vector<Span>& spans, std::size_t from, std::size_t loop, std::size_t margin) {
  const long n = static_cast<long>(loop);
  const long wide = static_cast<long>(margin);
  std::size_t count = 0;
  for (long k = 0; k < 100; ++k) {
    const long at = (static_cast<long>(from) + k) % n;
    bool in = false;
    for (const Span& s : spans) {
      for (long x : {at - n, at, at + n}) {
        in = in || (x + wide >= static_cast<long>(s.from) && x < static_cast<long>(s.to) + wide);
      }
    }
    count += in ? 1 : 0;
  }
  return count;
}

enum class Truth { Local, Remote, Both, Silent, Unclear };

// Who speaks during one second that starts `from` blocks into the loop on
// the microphone's track. A second counts for a talker when that talker has
// the floor for at least 0.8 s of it and the other's turn is 0.3 s or more
// away from it.
Truth truth_of(const Meeting& m, std::size_t from, long remote_shift) {
  const std::size_t loop = m.blocks;
  const std::size_t remote_from = (from + static_cast<std::size_t>(static_cast<long>(loop) + remote_shift)) % loop;
  const std::size_t local_in = covered(m.local_spans, from, loop, 0);
  const std::size_t local_near = covered(m.local_spans, from, loop, 30);
  const std::size_t remote_in = covered(m.remote_spans, remote_from, loop, 0);
  const std::size_t remote_near = covered(m.remote_spans, remote_from, loop, 30);
  if (local_in >= 80 && remote_near == 0) return Truth::Local;
  if (remote_in >= 80 && local_near == 0) return Truth::Remote;
  if (local_in >= 80 && remote_in >= 80) return Truth::Both;
  if (local_near == 0 && remote_near == 0) return Truth::Silent;
  return Truth::Unclear;
}

struct Tally {
  std::size_t seconds = 0;
  std::size_t right = 0;  // talking, with the expected name (silent: not talking)
  std::vector<std::string> wrong;
};

TEST(TalkingRun, TurnsAndOverlapReachTheBackendAsTalkingSecondsWithTheRightNames) {
  E2eRun run;
  const fs::path scenario_file = run.home.path() / "talking.json";
  {
    std::ofstream out(scenario_file);
    out << kScenario;
  }
  run.use_scenario(scenario_file);
  const fs::path audio = run.scenario.parent_path();
  const Meeting meeting = make_meeting(audio);
  ASSERT_GT(meeting.blocks, 0U) << "espeak-ng or sox failed";
  ASSERT_TRUE(write_wav(audio / "talk-mic.wav", meeting.mic, 1));
  ASSERT_TRUE(write_wav(audio / "talk-system.wav", meeting.system, 2));
  const double loop_seconds = static_cast<double>(meeting.blocks) / 100.0;

  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  // More than one pass of the loop.
  ASSERT_NO_FATAL_FAILURE(run.record_for(loop_seconds + 10.0));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  const auto frames = static_cast<std::size_t>(loop_seconds + 10.0) / 5;
  ASSERT_TRUE(run.wait(
      [&] {
        return !run.backend.sessions_ended().empty() && run.backend.frame_metadata().size() >= frames;
      },
      240s))
      << run.output();

  // Each batch follows the upload of its frame's audio. Each frame is placed
  // on the loop; the remote stream's offset from the local one is the run's
  // own, so the frames' median offset stands for every frame (a frame with
  // little remote voice places its own offset poorly).
  const std::vector<double> local_env = envelope(meeting.mic);
  const std::vector<double> remote_env = envelope(meeting.system);
  struct Placed {
    json batch;
    std::size_t blocks = 0;
    Placement at;
  };
  std::vector<Placed> placed;
  std::optional<std::string> frame_audio;
  for (const JournalEntry& entry : run.backend.journal()) {
    if (entry.host != "api") continue;
    if (entry.method == "PUT" && entry.path.find("/audio/") != std::string::npos) {
      frame_audio = entry.body;
      continue;
    }
    if (entry.method != "POST" || !entry.path.ends_with("/batch_frames_metadata") || !frame_audio) continue;
    json batch = json::parse(entry.body, nullptr, false);
    ASSERT_TRUE(batch.is_array()) << entry.body;
    const std::vector<double> frame_env = pcm16_envelope(*frame_audio);
    frame_audio.reset();
    // Frames of less than two seconds cannot be placed on the loop.
    if (frame_env.size() < 200) continue;
    placed.push_back({std::move(batch), frame_env.size(), place_frame(frame_env, local_env, remote_env)});
  }
  const std::size_t batches = placed.size();
  long remote_shift = 0;
  if (!placed.empty()) {
    std::vector<long> shifts;
    for (const Placed& p : placed) shifts.push_back(p.at.remote_shift);
    std::nth_element(shifts.begin(), shifts.begin() + static_cast<long>(shifts.size() / 2), shifts.end());
    remote_shift = shifts[shifts.size() / 2];
  }
  std::map<Truth, Tally> tallies;
  for (const Placed& p : placed) {
    const json& batch = p.batch;
    const Placement& at = p.at;
    std::string seconds;
    for (std::size_t i = 0; i < batch.size() && (i + 1) * 100 <= p.blocks; ++i) {
      const json& who = batch[i]["stream_metadata"]["participants"][0];
      const std::string name = who.value("participant_name", std::string());
      const bool talking = who.value("is_talking", false);
      const Truth truth = truth_of(meeting, (at.start + 100 * i) % meeting.blocks, remote_shift);
      Tally& tally = tallies[truth];
      ++tally.seconds;
      bool right = false;
      switch (truth) {
        case Truth::Local: right = talking && name == kLocalName; break;
        case Truth::Remote: right = talking && name == kRemoteName; break;
        case Truth::Both: right = talking && (name == kLocalName || name == kRemoteName); break;
        case Truth::Silent: right = !talking; break;
        case Truth::Unclear: right = true; break;
      }
      tally.right += right ? 1 : 0;
      seconds += fmt::format(" {}{}{}", "LRBS?"[static_cast<int>(truth)], talking ? (name == kLocalName ? "l" : "r") : "-",
                             right ? "" : "!");
      if (!right) tally.wrong.push_back(fmt::format("loop {:.2f}s: {} {}", (at.start + 100.0 * i) / 100.0, name, talking));
    }
    std::printf("e2e-talking frame at %.2f s of the loop (remote %+ld ms, run %+ld ms):%s\n", at.start / 100.0,
                at.remote_shift * 10, remote_shift * 10, seconds.c_str());
  }
  EXPECT_GE(batches, frames - 1);

  struct Row {
    Truth truth;
    const char* what;
    std::size_t at_least;  // seconds of this kind the run must hold
  };
  const Row rows[] = {
      {Truth::Local, "only the local voice", 8},
      {Truth::Remote, "only the remote voice", 8},
      {Truth::Both, "both voices", 4},
      {Truth::Silent, "nobody", 2},
  };
  for (const Row& row : rows) {
    const Tally& tally = tallies[row.truth];
    std::printf("e2e-talking %s: %zu of %zu seconds right\n", row.what, tally.right, tally.seconds);
    EXPECT_GE(tally.seconds, row.at_least) << row.what;
    EXPECT_GE(2 * tally.right, tally.seconds) << row.what << ": " << ::testing::PrintToString(tally.wrong);
  }
  run.quit();
}

}  // namespace
}  // namespace palvren::e2e
