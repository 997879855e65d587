// The main road of the real executable against its loopback backend: start,
// sign-in by a second launch's link, a minute of recording on both sources
// with live transcript, the upload of the joined file, and the checks every
// run ends with. Prints one benchmark line (no timed assertion).

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr double kRecordSeconds = 60;

// utime + stime of a process, in clock ticks.
std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd; utime the 14th, stime the 15th.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// The cores this process may run on (taskset narrows them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(MainRoad, SignInRecordTranscribeAndUpload) {
  E2eRun run(Backend::Options{.turn_every = 50}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  // 1. Start: the update check, then the full instance; the sign-in link of
  // a second launch.
  ASSERT_NO_FATAL_FAILURE(run.launch());
  EXPECT_GE(run.backend.count("updates", "GET", "*"), 1U);
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  // The refresh token survives a restart: the next start signs in on its
  // own, in time for the metrics and the hardware snapshot.
  run.quit();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());

  // 3. A minute of audio on both sources.
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  const auto started = Clock::now();
  const auto cpu_before = cpu_ticks(run.full_pid());
  ASSERT_NO_FATAL_FAILURE(run.record_for(kRecordSeconds));
  const auto cpu_after = cpu_ticks(run.full_pid());
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();

  // 4. Transcript lines reached the page; frames reached the backend.
  ASSERT_TRUE(run.wait([&] { return run.backend.turns_sent() >= 10; }, 60s));
  auto events = run.hooks().step({{"op", "events"}, {"window", "main"}, {"event", "broadcast-transcript"}});
  EXPECT_GE(events.value("payload", 0), 10) << events.dump();
  EXPECT_GE(run.backend.frames_received(), 1U);

  // 5. Stop: the joined file through the presigned form, the backend
  // recording, the session ended, the stream closed.
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(run.wait(
      [&] {
        return !run.backend.recordings_created().empty() && !run.backend.sessions_ended().empty() &&
               run.backend.end_messages() >= 1;
      },
      240s))
      << run.output();
  const double seconds = run.expect_arrived_once(run.output());
  // The file holds the recording from its start to its stop: the stream's
  // first audio and the stop command bound it from both sides.
  EXPECT_GE(seconds, kRecordSeconds - 0.1);
  EXPECT_LE(seconds, recorded + 5.0);
  std::printf("e2e-road recording_seconds=%.3f stream_seconds=%.3f\n", seconds, run.backend.audio_messages() * 0.04);

  // The sinks received usage events and a metrics export.
  EXPECT_TRUE(run.wait([&] { return run.backend.analytics_posts() >= 1; }, 60s));
  run.quit();
  EXPECT_GE(run.backend.metrics_exports(), 1U);
  run.check_no_secret_left();

  const auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpu_pct =
      cpu_before && cpu_after ? 100.0 * static_cast<double>(*cpu_after - *cpu_before) / ticks_per_second / wall : -1;
  std::printf("e2e-bench start_to_ready_ms=%lld recorder_cpu_pct=%.1f cores=%u\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.start_to_ready()).count()),
              cpu_pct, usable_cores());
}

// The parts of the road that need work not in this tree yet.
struct PendingStep {
  const char* name;
  const char* missing;
};

void PrintTo(const PendingStep& step, std::ostream* out) { *out << step.name; }

class MainRoadPending : public ::testing::TestWithParam<PendingStep> {};

TEST_P(MainRoadPending, Step) { GTEST_SKIP() << GetParam().missing; }

INSTANTIATE_TEST_SUITE_P(
    Road, MainRoadPending,
    ::testing::Values(
        PendingStep{"MeetingDetectedNotification",
                    "needs meeting detection (the microphone-activity listener and the detector) and the scenario "
                    "file of the simulated platform"},
        PendingStep{"RemoteSpeakerNameInFrames",
                    "needs the scenario file's window trees (meeting detection and the speaker heuristics)"},
        PendingStep{"ReportReadyAtTheSecondPoll", "needs the background-service manager's report checker"},
        PendingStep{"SupportArchiveFromThePage", "needs the command surface and the web interface's support page"},
        PendingStep{"PageStepsWithScreenshotsOnGtk",
                    "needs the web interface's pages (sign-in, recording, queue) on the GTK backend under xvfb-run"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::e2e
