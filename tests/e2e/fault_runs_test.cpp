// The real executable against its loopback backend when things go wrong:
// the full instance killed during a recording and during its upload, the
// backend failing everything for a minute, the transcription stream cut.
// Each run ends with the recording arrived exactly once and no token left
// in any file or sink body.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

// Generous: each wait ends as soon as its condition holds.
constexpr auto kArrival = 240s;

bool arrived(const Backend& backend) {
  return !backend.recordings_created().empty() && !backend.sessions_ended().empty() && !backend.objects().empty();
}

TEST(FaultRun, KilledDuringTheRecordingTheRestartDeliversItOnce) {
  // The restart signs in from the stored token and takes the recording up
  // again.
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(12));
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());
  EXPECT_TRUE(run.backend.recordings_created().empty());

  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  // The restart takes the recording up again from its backup; the user
  // stops it once it runs.
  ASSERT_TRUE(run.wait(
      [&] { return run.hooks().invoke("cmd_signal_recording_stop", {{"source", "app"}}).value("ok", false); }, 120s))
      << run.output();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  // The killed process's part plays up to its last whole fragment and is
  // joined with what the restart recorded.
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, 4.0);
  // Nothing arrives twice later on either.
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  EXPECT_EQ(run.backend.objects().size(), 1U);
  run.check_no_secret_left();
}

TEST(FaultRun, KilledDuringTheUploadTheRestartDeliversItOnce) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  // The storage post never gets its answer while the instance lives.
  Fault hold;
  hold.host = "recordings";
  hold.drop = true;
  run.backend.add_fault(hold);
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(8));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return run.backend.count("recordings", "POST", "*") >= 1; }, kArrival)) << run.output();
  // Saved, the recording's live stream has ended while its upload waits,
  // and was never opened again.
  EXPECT_TRUE(run.wait([&] { return run.backend.end_messages() == 1U; }, 60s)) << run.output();
  EXPECT_EQ(run.backend.stream_sessions(), 1U);
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());
  run.backend.clear_faults();
  EXPECT_TRUE(run.backend.objects().empty());

  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, 6.0);
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  run.check_no_secret_left();
}

TEST(FaultRun, BackendFailingForAMinuteThenRecoveringGetsEverythingOnceWithoutAHotLoop) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(8));
  const auto failing_from = Clock::now();
  run.backend.fail_everything_for(60s);
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  // The minute itself is the scenario: wait it out.
  ASSERT_TRUE(run.wait([&] { return Clock::now() >= failing_from + 60s; }, 90s));
  std::size_t during = 0;
  for (const auto& entry : run.backend.journal()) {
    if (entry.at >= failing_from && entry.at < failing_from + 60s) ++during;
  }
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, 6.0);
  // Back-off, not a loop: a few requests a second at most over the minute.
  EXPECT_LE(during, 240U) << "requests while everything failed";
  EXPECT_GE(during, 1U);
  std::printf("e2e-fault failing_minute_requests=%zu\n", during);
  run.quit();
  run.check_no_secret_left();
}

TEST(FaultRun, CutTranscriptionStreamReconnectsAndTheRecordingStaysWhole) {
  E2eRun run(Backend::Options{.turn_every = 25});
  run.backend.cut_stream_after(100);  // four seconds in
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_TRUE(run.wait([&] { return run.backend.streams_cut() == 1 && run.backend.stream_sessions() >= 2; }, 120s))
      << run.output();
  const std::size_t turns_at_cut = run.backend.turns_sent();
  ASSERT_NO_FATAL_FAILURE(run.record_for(14));
  ASSERT_TRUE(run.wait([&] { return run.backend.turns_sent() > turns_at_cut; }, 60s));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
  // The turns after the cut reach the page, and the stream's end reaches the
  // backend: both after the stop, each in its own time on a busy machine.
  nlohmann::json events;
  EXPECT_TRUE(run.wait(
      [&] {
        events = run.hooks().step({{"op", "events"}, {"window", "main"}, {"event", "broadcast-transcript"}});
        return events.value("payload", 0) > static_cast<int>(turns_at_cut);
      },
      60s))
      << events.dump();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  const double seconds = run.expect_arrived_once(run.output());
  // Whole: no gap where the stream was down (the recording is local).
  EXPECT_GE(seconds, 14.0);
  EXPECT_LE(seconds, recorded + 1.0);
  EXPECT_TRUE(run.wait([&] { return run.backend.end_messages() >= 1U; }, 60s)) << run.output();
  run.quit();
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
