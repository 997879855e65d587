// Nothing recorded is lost: the real executable killed with SIGKILL at each
// point of a recording's road, a token revoked mid-recording, a restart
// while the backend refuses every connection, storage down for six minutes
// and storage error pages that are not UTF-8. Each run ends with every
// recording arrived exactly once (one backend recording and one stored
// object each), as long as what was recorded less at most one fragment for
// each kill, and no token left in any file or sink body.
//
// The six minutes of storage outage pass on the queue's back-off clock,
// which a test switch of test builds runs twelve times as fast
// (PALVREN_TEST_QUEUE_CLOCK_SCALE): thirty seconds of wall time.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
// The capture writes fragments of five seconds: a killed process leaves a
// file that plays up to its last whole one.
constexpr double kFragmentSeconds = 5.0;

bool arrived(const Backend& backend, std::size_t recordings) {
  return backend.recordings_created().size() >= recordings && backend.sessions_ended().size() >= recordings &&
         backend.objects().size() >= recordings;
}

// Waits until the instance runs a recording (the restart took it up again)
// and more audio reached the stream than `streamed_before` seconds.
bool wait_resumed(E2eRun& run, double streamed_before) {
  return run.wait([&] { return run.flow_step() == "Recording" && run.streamed_seconds() > streamed_before + 0.5; },
                  120s);
}

// SIGKILL, a restart that takes the recording up again, and `seconds` more
// of it.
void kill_and_resume(E2eRun& run, double seconds) {
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());
  const double before = run.streamed_seconds();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  ASSERT_TRUE(wait_resumed(run, before)) << run.output();
  ASSERT_NO_FATAL_FAILURE(run.record_for(before + seconds));
}

// The restarted instance: once the recording arrived, or once it runs the
// recording again (then the user stops it).
void settle_after_restart(E2eRun& run) {
  bool stopped = false;
  ASSERT_TRUE(run.wait(
      [&] {
        if (arrived(run.backend, 1)) return true;
        if (!stopped && run.flow_step() == "Recording") {
          stopped = run.hooks().invoke("cmd_signal_recording_stop", {{"source", "app"}}).value("ok", false);
        }
        return false;
      },
      kArrival))
      << run.output();
}

// One recording arrived once; its file as long as what the stream carried,
// less at most one fragment per kill.
void expect_whole_once(E2eRun& run, int kills) {
  const double streamed = run.streamed_seconds();
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, streamed - kills * kFragmentSeconds - 0.5) << "streamed " << streamed;
  EXPECT_LE(seconds, streamed + 2.0) << "streamed " << streamed;
  std::printf("e2e-loss kills=%d recording_seconds=%.3f stream_seconds=%.3f\n", kills, seconds, streamed);
  // Nothing arrives twice later on either.
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  EXPECT_EQ(run.backend.objects().size(), 1U);
  EXPECT_EQ(run.backend.count("api", "DELETE", "/sessions/*"), 0U);
  run.check_no_secret_left();
}

// Where the instance is killed: by the test (`at_start`, `at_stop`), or by
// the queue's test switch at one of its steps (`switch_step`).
struct KillPoint {
  const char* name;
  const char* switch_step;  // PALVREN_TEST_KILL_AT, or null
  bool at_stop;
};

class KillRun : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KillRun, TheRestartDeliversTheRecordingOnceAndWhole) {
  const KillPoint point = GetParam();
  E2eRun run({}, /*keyring=*/true);
  if (point.switch_step) run.extra_env["PALVREN_TEST_KILL_AT"] = point.switch_step;
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  if (point.at_stop) {
    ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());
  } else {
    ASSERT_TRUE(run.wait_until_gone(kArrival)) << run.output();
    EXPECT_NE(run.output().find(std::string("test switch: killed at ") + point.switch_step), std::string::npos);
  }
  EXPECT_TRUE(run.backend.recordings_created().empty());

  run.extra_env.clear();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  ASSERT_NO_FATAL_FAILURE(settle_after_restart(run));
  expect_whole_once(run, 1);
}

INSTANTIATE_TEST_SUITE_P(Points, KillRun,
                         ::testing::Values(KillPoint{"Stop", nullptr, true}, KillPoint{"Save", "saving", false},
                                           KillPoint{"QueueWrite", "saved", false},
                                           KillPoint{"StoragePost", "posted half", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LossRun, KilledAtTheRecordingsStartTheRestartTakesItUpAndDeliversItOnce) {
  E2eRun run({}, /*keyring=*/true);
  // Killed as soon as the flow's backup names the capture's segment: the
  // capture has just begun. (A kill before that finds nothing to take up:
  // the capture's first fragment comes five seconds in.)
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_TRUE(run.wait([&] { return run.backup_names_a_segment(); }, 60s)) << run.output();
  ASSERT_NO_FATAL_FAILURE(kill_and_resume(run, 6));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  expect_whole_once(run, 1);
}

TEST(LossRun, KilledThreeTimesMidRecordingEachRestartTakesItUpAndItArrivesOnce) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(7));
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_NO_FATAL_FAILURE(kill_and_resume(run, 7));
  }
  EXPECT_TRUE(run.backend.recordings_created().empty());
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  expect_whole_once(run, 3);
}

TEST(LossRun, TokenRevokedMidRecordingKeepsTheRecordingForTheNextSignIn) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(7));
  // "Sign out everywhere" on the web: the next refresh is answered 401.
  run.backend.revoke_tokens();
  ASSERT_TRUE(run.wait_signed_out(120s)) << run.output();
  ASSERT_TRUE(run.wait([&] { return run.flow_step().empty(); }, 60s)) << run.output();
  // Stopped and kept: neither the session nor the file went.
  EXPECT_EQ(run.backend.count("api", "DELETE", "/sessions/*"), 0U);
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(run.home.path())) {
    kept |= entry.is_regular_file() && entry.path().extension() == ".m4a" && entry.file_size() > 0;
  }
  EXPECT_TRUE(kept) << "no recording file left in the home folder";
  EXPECT_TRUE(run.backend.recordings_created().empty());

  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  const double streamed = run.streamed_seconds();
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, streamed - 0.5);
  run.quit();
  EXPECT_EQ(run.backend.count("api", "DELETE", "/sessions/*"), 0U);
  run.check_no_secret_left();
}

TEST(LossRun, CrashThenAStartWhileTheBackendRefusesConnectionsDeliversBothRecordings) {
  E2eRun run(Backend::Options{.relay = true}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(7));
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());

  // The restart finds no backend for 30 s; the user records meanwhile.
  const auto refused_from = Clock::now();
  run.backend.refuse_connections_for(30s);
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.record_offline_for(8s));
  EXPECT_LT(Clock::now(), refused_from + 30s) << "the backend was back before the recording ended";

  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 2); }, kArrival)) << run.output();
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 2U);
  const auto objects = run.backend.objects();
  ASSERT_EQ(objects.size(), 2U);
  EXPECT_NE(objects[0].file_name, objects[1].file_name);
  // The crashed recording (less its unfinished fragment) and the one made
  // while the backend was away.
  for (const auto& object : objects) EXPECT_GE(run.decoded_seconds(object), 2.0) << object.file_name;
  run.check_no_secret_left();
}

TEST(LossRun, StorageDownForSixMinutesTheRecordingArrivesOnceAfterwards) {
  E2eRun run;
  // Twelve times as fast: the back-off's minutes pass in seconds.
  run.extra_env["PALVREN_TEST_QUEUE_CLOCK_SCALE"] = "12";
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  // Storage refuses the first four posts: with the back-off between them
  // (30 s, 60 s, 120 s, 240 s) that is seven and a half minutes of the
  // queue's clock. An upload that gave up after a few tries would never
  // arrive.
  Fault down;
  down.host = "recordings";
  down.status = 503;
  down.body = "<Error><Code>SlowDown</Code></Error>";
  down.times = 4;
  run.backend.add_fault(down);
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  EXPECT_GE(run.backend.count("recordings", "POST", "*"), 5U) << "four refused, then the one that arrived";
  EXPECT_EQ(run.output().find("Discarding upload item"), std::string::npos);
  expect_whole_once(run, 0);
}

TEST(LossRun, StorageErrorPageThatIsNotUtf8BacksOffAndTheNextRecordingGoesFirst) {
  E2eRun run;
  run.backend.refuse_first_file(503, "\xff\xfe<Error>SlowDown</Error>\xc3");
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(5));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return !run.backend.refused_file().empty(); }, kArrival)) << run.output();
  ASSERT_TRUE(run.wait([&] { return run.flow_step().empty(); }, 60s)) << run.output();

  const double before = run.streamed_seconds();
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(before + 5));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  // The second recording is not held behind the first, which backs off.
  ASSERT_TRUE(run.wait([&] { return run.backend.objects().size() == 1; }, kArrival)) << run.output();
  EXPECT_NE(run.backend.objects().front().file_name, run.backend.refused_file());
  run.backend.lift_file_refusal();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 2); }, kArrival)) << run.output();
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 2U);
  const auto objects = run.backend.objects();
  ASSERT_EQ(objects.size(), 2U);
  EXPECT_EQ(objects[1].file_name, run.backend.refused_file());
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
