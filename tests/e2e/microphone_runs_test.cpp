// The microphone in use goes away mid-recording: the real executable on the
// simulated devices, a second microphone plugged in, the recording's one
// pulled out. The recording goes on with the other, the page hears which
// one it records with now, drift correction starts afresh instead of giving
// up, and the recording arrives once and whole.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
// The capture writes fragments of five seconds.
constexpr double kFragmentSeconds = 5.0;

// The microphone the list marks as the one in use ("" when none).
std::string selected_microphone(E2eRun& run) {
  auto listed = run.hooks().invoke("cmd_list_audio_inputs");
  if (!listed.value("ok", false) || !listed["payload"].is_array()) return {};
  for (const auto& device : listed["payload"]) {
    if (device.value("isSelected", false)) return device.value("id", std::string());
  }
  return {};
}

TEST(MicrophoneRun, TheMicrophoneInUseUnpluggedMidRecordingHandsOverAndTheRecordingArrivesWhole) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  auto plugged = run.hooks().step({{"op", "audio_device_added"}, {"id", "usb-mic"}, {"name", "USB Microphone"}});
  ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  ASSERT_EQ(selected_microphone(run), "sim-mic");
  const auto states = [&] {
    auto count = run.hooks().step({{"op", "events"}, {"event", "recording-state-changed"}});
    return count.value("payload", 0);
  };
  const int states_before = states();

  auto pulled = run.hooks().step({{"op", "audio_device_removed"}, {"id", "sim-mic"}});
  ASSERT_TRUE(pulled.value("ok", false)) << pulled.dump();
  ASSERT_TRUE(run.wait([&] { return selected_microphone(run) == "usb-mic"; }, 30s)) << run.output();
  EXPECT_GT(states(), states_before);
  EXPECT_EQ(run.flow_step(), "Recording");
  ASSERT_NO_FATAL_FAILURE(run.record_for(run.streamed_seconds() + 8));
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait(
      [&] {
        return !run.backend.recordings_created().empty() && !run.backend.sessions_ended().empty() &&
               !run.backend.objects().empty();
      },
      kArrival))
      << run.output();

  const std::string out = run.output();
  EXPECT_NE(out.find("was removed; recording continues with \"USB Microphone\""), std::string::npos) << out;
  EXPECT_EQ(out.find("drift is unrecoverable"), std::string::npos) << out;
  const double streamed = run.streamed_seconds();
  const double seconds = run.expect_arrived_once(out);
  EXPECT_GE(seconds, streamed - kFragmentSeconds) << "streamed " << streamed;
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
