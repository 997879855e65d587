// The platform recorder over the simulated devices and permissions: the
// recording flag and its slots, the live pipeline's consumers and sources,
// its stop, the microphone list and the live switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "audio/macos/capture_fixtures.hpp"
#include "config/directories.hpp"
#include "audio/macos/m4a_fixtures.hpp"
#include "audio/macos/microphone.hpp"
#include "audio/macos/recorder.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "diarization/remote_speaker.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"
#include "support/test_switches.hpp"

namespace palvren::audio::macos {
namespace {

using namespace testing;
namespace perms = platform::capture_permissions;
using audio::testing::LogCapture;
using audio::testing::ScopedLogCapture;
using palvren::testing::TempHome;
using palvren::testing::TestRuntime;
using recording::RecordingError;

// Stands in for the upload: it drops the audio and counts the chunks, which is enough to show that
// the upload consumer was fed.
class NullUploader final : public services::FrameUploader {
 public:
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t>,
                             std::vector<std::optional<AudioSource>>, std::vector<std::optional<std::string>>) override {
    ++chunks;
    co_return;
  }
  // Atomic, so the count can be raised on another thread than the one on which the test reads it.
  std::atomic<int> chunks{0};
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    shell::ShellOptions options;
    options.home = home_.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    // The shell shares the test's runtime instead of starting its own, so its tasks move on when
    // the test polls or drives that runtime.
    options.external_runtime = &rt_.runtime();
    auto built = shell::Builder(std::move(options)).build();
    // A constructor cannot use the fatal ASSERT macros, which return from the function; throwing
    // fails the test before its body runs.
    if (!built) throw std::runtime_error(built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());
    os_ = std::make_shared<perms::SimulatedCapturePermissions>(
        perms::SimulatedCapturePermissions::Script{.microphone_status = perms::kAuthorized, .audio_capture_status = 0});
    make_recorder();
  }
  // The recorder is released first, and one poll then gives the tasks this leaves behind a turn
  // while the application and the runtime still exist.
  ~RecorderTest() override {
    recorder_.reset();
    rt_.poll();
  }
  // Builds the recorder from whatever layer_ and os_ point to now. A test that replaces either
  // pointer has to call this again, because the recorder made before still holds the old object.
  void make_recorder() {
    MacosPlatformRecorder::Options options;
    options.devices = layer_;
    options.permissions.permissions = os_;
    options.permissions.main_thread = [](std::function<void()> task) {
      task();
      return true;
    };
    options.permissions.audio_tap_supported = [] { return true; };
    options.capture_folder = home_.path();
    recorder_ = MacosPlatformRecorder::create(*app_, std::move(options));
  }
  // Only the output path is filled in; sources, microphone and video target keep their defaults
  // unless a test sets them.
  recording::StartRecordingParams params(std::string name = "rec.wav") {
    recording::StartRecordingParams p;
    p.output_path = home_.path() / name;
    return p;
  }
  // Pulls `seconds` of audio from every device, letting the processor keep up.
  void play(int seconds) {
    // Each round pulls 4800 frames, a tenth of a second at 48 kHz, so ten rounds make one second.
    // Waiting after every round keeps the devices from running ahead of the processor.
    for (int s = 0; s < seconds * 10; ++s) {
      // Taken before the pull, so that packets arriving during the pull count towards the ten
      // awaited below.
      const auto before = drive(rt_, recorder_->pipeline_stats());
      layer_->pull(4800);
      ASSERT_TRUE(eventually([&] {
        rt_.poll();
        auto now = drive(rt_, recorder_->pipeline_stats());
        // Microphone and system packets are added up, so the wait also ends when just one source
        // runs. Without a pipeline the stats are empty and the wait runs into its limit. The
        // ASSERT around it leaves only this helper, not the calling test.
        return now && before && now->mic_packets_received + now->sys_packets_received >=
                                    before->mic_packets_received + before->sys_packets_received + 10;
      }));
    }
  }

  // The home folder and the runtime are declared first and so destroyed last, after the recorder
  // and the application that use them.
  TempHome home_;
  TestRuntime rt_;
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<devices::SimulatedAudioDevices> layer_ = two_microphones();
  std::shared_ptr<perms::SimulatedCapturePermissions> os_;
  std::shared_ptr<MacosPlatformRecorder> recorder_;
};

TEST_F(RecorderTest, PermissionsDecideTheStart) {
  using perms::DialogAnswer;
  struct Case {
    const char* name;
    perms::SimulatedCapturePermissions::Script script;
    recording::AudioSources sources;
    bool video;
    std::optional<std::string> error;  // display text; none: started
    int mic_dialogs, sys_dialogs;
  };
  // What has to be granted depends on the request. With system audio denied (status 1) a
  // microphone-only recording starts, but the same request with a video target is refused. An
  // undetermined status is settled by the dialog: Grant lets the start go on, Deny ends it with
  // the same text as a denial from before.
  const std::vector<Case> cases = {
      {"mic refused", {.microphone_status = perms::kNotDetermined, .microphone_dialog = {DialogAnswer::Deny}},
       recording::AudioSources::Both, false, "Invalid parameters: Microphone permission not granted", 1, 0},
      {"mic denied before", {.microphone_status = perms::kDenied}, recording::AudioSources::Both, false,
       "Invalid parameters: Microphone permission not granted", 0, 0},
      {"mic allowed in the dialog",
       {.microphone_status = perms::kNotDetermined, .microphone_dialog = {DialogAnswer::Grant}, .audio_capture_status = 0},
       recording::AudioSources::Both, false, std::nullopt, 1, 0},
      {"microphone only needs no system audio", {.microphone_status = perms::kAuthorized, .audio_capture_status = 1},
       recording::AudioSources::Microphone, false, std::nullopt, 0, 0},
      {"a video target needs system audio", {.microphone_status = perms::kAuthorized, .audio_capture_status = 1},
       recording::AudioSources::Microphone, true, "Invalid parameters: System audio permission not granted", 0, 0},
      {"both need system audio", {.microphone_status = perms::kAuthorized, .audio_capture_status = 2,
                                  .audio_capture_dialog = {DialogAnswer::Deny}},
       recording::AudioSources::Both, false, "Invalid parameters: System audio permission not granted", 0, 1},
      {"system audio allowed in the dialog", {.microphone_status = perms::kAuthorized, .audio_capture_status = 2,
                                              .audio_capture_dialog = {DialogAnswer::Grant}},
       recording::AudioSources::System, false, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_ = std::make_shared<perms::SimulatedCapturePermissions>(c.script);
    // The recorder keeps the permissions it was created with, so each case needs a new one. That
    // also gives each case a clear recording flag, even after a case that started.
    make_recorder();
    auto p = params();
    p.audio_sources = c.sources;
    if (c.video) p.video_target = recording::video_target::Screen{1};
    auto started = rt_.run_value(recorder_->start_platform_recording(p));
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().display(), *c.error);
      EXPECT_FALSE(recorder_->is_recording());
      // A refused start leaves no trace: neither the flag nor the path of the capture file is set.
      EXPECT_EQ(rt_.run_value(recorder_->m4a_path()), std::nullopt);
    } else {
      ASSERT_TRUE(started) << started.error().display();
      EXPECT_TRUE(recorder_->is_recording());
    }
    EXPECT_EQ(os_->microphone_dialogs(), c.mic_dialogs);
    EXPECT_EQ(os_->audio_capture_dialogs(), c.sys_dialogs);
  }
}

TEST_F(RecorderTest, StartAndStopKeepThePathAndTheMicrophone) {
  auto first = params("rec.wav");
  first.microphone = recording::AudioDevice{"mic-b", "Mic B", true, false};
  // The requested extension is replaced: rec.wav is recorded as rec.m4a.
  EXPECT_EQ(rt_.run_value(recorder_->start_platform_recording(first)), home_.path() / "rec.m4a");
  EXPECT_EQ(rt_.run_value(recorder_->audio_input_device_id()), std::optional<std::string>("mic-b"));
  // A second start is turned away and must not touch the running recording, whose path is checked
  // again on the next line.
  EXPECT_EQ(rt_.run_value(recorder_->start_platform_recording(params("other"))).error(),
            RecordingError::already_recording());
  EXPECT_EQ(rt_.run_value(recorder_->m4a_path()), home_.path() / "rec.m4a");

  auto stopped = rt_.run_value(recorder_->stop_platform_recording());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->path, home_.path() / "rec.m4a");
  EXPECT_EQ(stopped->metadata, upload_queue::RecordingMetadata{});
  // The flag was cleared by the first stop, so stopping again is an error and not an empty
  // success.
  EXPECT_EQ(rt_.run_value(recorder_->stop_platform_recording()).error().display(),
            "No recording is currently in progress.");

  // No extension: appended. No microphone: the earlier choice stays; "Default"
  // or blanks: the system default.
  EXPECT_EQ(rt_.run_value(recorder_->start_platform_recording(params("plain"))), home_.path() / "plain.m4a");
  EXPECT_EQ(rt_.run_value(recorder_->audio_input_device_id()), std::optional<std::string>("mic-b"));
  // Each round first stops the recording that is still running, in the first round the "plain"
  // one, since a start during a recording would be refused.
  for (const char* id : {"Default", "  "}) {
    ASSERT_TRUE(rt_.run_value(recorder_->stop_platform_recording()));
    auto p = params();
    p.microphone = recording::AudioDevice{id, "x", false, false};
    ASSERT_TRUE(rt_.run_value(recorder_->start_platform_recording(p)));
    EXPECT_EQ(rt_.run_value(recorder_->audio_input_device_id()), std::nullopt) << id;
  }
  // Starting the recording only sets the flag, the path and the microphone. The pipeline comes
  // with start_live_transcription, so until then there are no stats and no events to subscribe to.
  EXPECT_EQ(rt_.run_value(recorder_->pipeline_stats()), std::nullopt);
  EXPECT_FALSE(rt_.run_value(recorder_->subscribe_pipeline_events()).has_value());
}

TEST_F(RecorderTest, ListsMicrophonesWithoutOwnDevices) {
  // Two virtual devices with similar ids: only the one ending in audiotap is left out of the list
  // below. The other stays, so neither the shared beginning of the id nor the virtual type is
  // enough to hide a device.
  layer_->add_device({"com.palvren.desktop.audiotap", "Tap", devices::DeviceType::Virtual},
                     devices::SimulatedSignal::silence());
  layer_->add_device({"com.palvren.desktop", "Named like us", devices::DeviceType::Virtual},
                     devices::SimulatedSignal::silence());
  layer_->set_default_input("mic-b");
  auto list = rt_.run_value(recorder_->list_audio_inputs());
  ASSERT_TRUE(list);
  // The last flag marks the default input and follows the change made above, so it is set for Mic
  // B and not for Mic A.
  EXPECT_EQ(*list, (std::vector<recording::AudioDevice>{{"mic-a", "Mic A", false, false},
                                                        {"mic-b", "Mic B", false, true},
                                                        {"com.palvren.desktop", "Named like us", false, false}}));
  // Stored while no pipeline runs.
  ASSERT_TRUE(rt_.run_value(recorder_->set_audio_input_device(std::string("Default"))));
  EXPECT_EQ(rt_.run_value(recorder_->audio_input_device_id()), std::nullopt);
}

// Ten seconds through the recorder: both tones land in the capture file.
TEST_F(RecorderTest, AnOfflineRecordingWritesBothSourcesToItsFile) {
  ScopedLogCapture logs;
  auto uploader = std::make_shared<NullUploader>();
  // Registered before the pipeline starts, so that the upload consumer finds the uploader when it
  // is attached.
  app_->manage<services::FrameUploader>(uploader);
  app_->manage(std::make_shared<diarization::RemoteSpeaker>());
  const auto path = rt_.run_value(recorder_->start_platform_recording(params()));
  ASSERT_TRUE(path);
  // No session id makes this an offline recording: the network consumer is skipped and the others
  // are still attached, in the order checked below.
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  EXPECT_TRUE(logs->contains("[attach_web_socket_based_live_transcript] No session id -- skipping NetworkSink (offline)"));
  EXPECT_EQ(logs->matching("[SharedAudioProcessor] Adding consumer: "),
            (std::vector<std::string>{"[SharedAudioProcessor] Adding consumer: LiveTranscription",
                                      "[SharedAudioProcessor] Adding consumer: M4aAudioConsumer",
                                      "[SharedAudioProcessor] Adding consumer: FrameUploadSink"}));
  EXPECT_TRUE(logs->contains("[MacRecorder] TCC audio capture preflight: authorized=true"));
  play(10);
  auto stats = drive(rt_, recorder_->pipeline_stats());
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->frames_processed, 900u);

  // Without a session there is nobody to hand the pipeline to, so the stop closes its consumers
  // itself before it returns.
  drive(rt_, recorder_->stop_live_transcription(std::nullopt));
  EXPECT_TRUE(logs->contains("[MacRecorder] No session_id for deferred close, closing consumers immediately"));
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] All consumers closed"));
  EXPECT_EQ(drive(rt_, recorder_->live_pipeline()), nullptr);
  // The devices are let go on other threads, so their count reaches zero a little after the stop
  // and has to be waited for.
  EXPECT_TRUE(eventually([&] { return layer_->live_objects() == 0; }));
  EXPECT_GT(uploader->chunks.load(), 0);

  // Read only after the stop: an m4a file can be opened once its writer has finished it.
  auto pcm = platform::media::read_audio_file(*path);
  ASSERT_TRUE(pcm) << pcm.error();
  // Seconds 2 to 8 of the ten, frames 96000 to 384000, which keeps the start and the end of the
  // recording out of the measurement.
  const std::size_t from = 48000 * 2, to = 48000 * 8;
  // Guards the measurements below, which read up to this frame.
  ASSERT_GT(static_cast<std::size_t>(frames_of(*pcm)), to);
  // Neither source plays 700 Hz, so this is the floor to compare with; 440 Hz is the microphone's
  // tone and 1000 Hz the system audio's. Both channels are added up, so it does not matter on
  // which one a source ends up.
  const double quiet = tone_power(*pcm, 0, 700, from, to) + tone_power(*pcm, 1, 700, from, to);
  const double mic = tone_power(*pcm, 0, 440, from, to) + tone_power(*pcm, 1, 440, from, to);
  const double sys = tone_power(*pcm, 0, 1000, from, to) + tone_power(*pcm, 1, 1000, from, to);
  // A hundred times the floor: a tone that is merely leakage or coding noise would not reach it,
  // so each source must really be in the file.
  EXPECT_GT(mic, 100 * quiet);
  EXPECT_GT(sys, 100 * quiet);
}

TEST_F(RecorderTest, WithoutSystemAudioPermissionOnlyTheMicrophoneRuns) {
  // Changes the object the recorder already holds, so no new recorder is needed.
  os_->set_audio_capture_status(1);
  auto events = std::optional<EventReceiver>();
  // A denied system audio permission does not fail the live start, unlike start_platform_recording
  // with both sources: the pipeline runs with the microphone alone.
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  auto pipeline = drive(rt_, recorder_->live_pipeline());
  ASSERT_NE(pipeline, nullptr);
  const PipelineState state = drive(rt_, pipeline->state());
  EXPECT_TRUE(state.mic_enabled);
  EXPECT_FALSE(state.system_enabled);
  // No tap was even attempted, so the denial is noticed before the devices are asked.
  EXPECT_TRUE(layer_->created_taps().empty());
  drive(rt_, recorder_->stop_live_transcription(std::nullopt));
}

TEST_F(RecorderTest, WhenNoProducerStartsTheStartFailsAndKeepsNothing) {
  ScopedLogCapture logs;
  // Both sources have to be refused, since a pipeline with only the microphone counts as started,
  // as the test above shows.
  layer_->set_capture_faults({.refuse_input = true});
  layer_->set_tap_faults({.refuse_tap = true});
  // Still succeeds, because it does not open a device; the fault shows only when the live pipeline
  // starts.
  ASSERT_TRUE(rt_.run_value(recorder_->start_platform_recording(params())));
  auto started = drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Platform error: Live transcription pipeline failed: all producers failed");
  EXPECT_TRUE(logs->contains("[MacRecorder] Live transcription pipeline start failed: all producers failed"));
  // The failed pipeline must not stay in the recorder's slot, where a later stop or microphone
  // switch would find it.
  EXPECT_EQ(drive(rt_, recorder_->live_pipeline()), nullptr);
  // The discarded pipeline's processor ends and its m4a writer finishes.
  EXPECT_TRUE(eventually([&] {
    rt_.poll();
    return logs->contains("[M4aWriter] Channel closed, finalized") || logs->contains("[M4aWriter] Finished");
  }));
  // Checked without waiting: once the writer has ended, nothing may hold a device any more.
  EXPECT_EQ(layer_->live_objects(), 0u);
}

TEST_F(RecorderTest, ASessionPipelineIsHandedToThePendingEnds) {
  ScopedLogCapture logs;
  auto pending = std::make_shared<PendingTranscriptionEnds>();
  // With the registry managed by the app, a stop that has a session id hands the pipeline over
  // instead of closing it.
  app_->manage(pending);
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  drive(rt_, recorder_->stop_live_transcription(std::string("s-1")));
  EXPECT_TRUE(logs->contains("[PendingTranscriptionEnds] Registered deferred close for session s-1"));
  // The consumers have to stay open after the hand-over, because closing them is now up to the
  // registry.
  EXPECT_FALSE(logs->contains("[SharedAudioProcessor] All consumers closed"));
  EXPECT_EQ(drive(rt_, pending->pending_count()), 1u);
  // A second stop finds nothing. (The first pipeline's own threads may still
  // log while it winds down; only what the stop would hand over counts.)
  logs->clear();
  // The first stop emptied the recorder's slot, so this one has nothing to register and the count
  // stays at one.
  drive(rt_, recorder_->stop_live_transcription(std::string("s-1")));
  EXPECT_FALSE(logs->contains("[PendingTranscriptionEnds]"));
  EXPECT_EQ(drive(rt_, pending->pending_count()), 1u);
}

// Without the registry of deferred ends, a session's pipeline is not left
// running: its consumers are closed at once.
TEST_F(RecorderTest, WithoutTheDeferredEndsASessionPipelineClosesAtOnce) {
  ScopedLogCapture logs;
  // Makes sure of the starting point: if the fixture ever registered the deferred ends, this test
  // would take the other path.
  ASSERT_FALSE(app_->try_state<PendingTranscriptionEnds>());
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  drive(rt_, recorder_->stop_live_transcription(std::string("s-1")));
  EXPECT_TRUE(logs->contains("[MacRecorder] PendingTranscriptionEnds state not found, closing consumers immediately"));
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] All consumers closed"));
  EXPECT_EQ(drive(rt_, recorder_->live_pipeline()), nullptr);
  EXPECT_TRUE(eventually([&] { return layer_->live_objects() == 0; }));
}

TEST_F(RecorderTest, SwitchingMicrophonesLive) {
  ScopedLogCapture logs;
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  // Held through all the switches below: the microphone is exchanged inside the running pipeline,
  // so the same object keeps reporting the state.
  auto pipeline = drive(rt_, recorder_->live_pipeline());

  // To a working microphone: the old one stops, the new one runs.
  ASSERT_TRUE(drive(rt_, recorder_->set_audio_input_device(std::string("mic-b"))));
  // The list is a history in the order of opening, so mic-a stays in it after it was closed.
  EXPECT_EQ(layer_->opened_sessions(), (std::vector<std::string>{"mic-a", "mic-b"}));
  EXPECT_TRUE(drive(rt_, pipeline->state()).mic_enabled);
  EXPECT_EQ(drive(rt_, recorder_->audio_input_device_id()), std::optional<std::string>("mic-b"));

  // To one that is gone: the switch fails, mic-b runs again and stays chosen.
  auto failed = drive(rt_, recorder_->set_audio_input_device(std::string("unplugged")));
  ASSERT_FALSE(failed);
  // The caller is told about the failure even though a microphone runs again: the error is about
  // the requested device, not about the state of the pipeline.
  EXPECT_EQ(failed.error().display(), "Platform error: Mic producer failed to start after swap");
  EXPECT_TRUE(logs->contains("[MacRecorder] Live pipeline mic swap failed: input error: Mic producer failed to start after swap"));
  EXPECT_EQ(layer_->opened_sessions().back(), "mic-b");
  EXPECT_TRUE(drive(rt_, pipeline->state()).mic_enabled);
  EXPECT_EQ(drive(rt_, recorder_->audio_input_device_id()), std::optional<std::string>("mic-b"));

  // The previous one gone too: the default input takes over.
  layer_->remove_device("mic-b");
  // Still reported as a failure, although the default input, mic-a, is running afterwards.
  ASSERT_FALSE(drive(rt_, recorder_->set_audio_input_device(std::string("unplugged"))));
  EXPECT_EQ(layer_->opened_sessions().back(), "mic-a");
  EXPECT_TRUE(drive(rt_, pipeline->state()).mic_enabled);
  drive(rt_, recorder_->stop_live_transcription(std::nullopt));
  EXPECT_TRUE(eventually([&] { return layer_->live_objects() == 0; }));
}

// One line of the processor's about the delay its echo canceller works
// with: that delay, the device latency it was handed and how far the system
// audio runs ahead of the microphone.
struct CancellerDelay {
  unsigned delay_ms = 0;
  unsigned latency_ms = 0;
  double ahead_ms = 0.0;
};

// Collects these lines in log order, so the first entry belongs to the earliest batch and the last
// one to the delay in force now. The result can be empty, and a caller has to rule that out before
// it takes the front or the back.
std::vector<CancellerDelay> canceller_delays(const LogCapture& logs) {
  std::vector<CancellerDelay> out;
  for (const std::string& line : logs.matching("[Processor] AEC canceller delay ")) {
    CancellerDelay d;
    // sscanf returns how many values it filled in; a line that does not yield all three is left
    // out instead of being returned half read.
    if (std::sscanf(line.c_str(), "[Processor] AEC canceller delay %u ms: device latency %u ms, system audio ahead by %lf ms",
                    &d.delay_ms, &d.latency_ms, &d.ahead_ms) == 3) {
      out.push_back(d);
    }
  }
  return out;
}

// The canceller works with the device latency less the system audio's lead
// (the lead is logged rounded).
void expect_cancels_with(const CancellerDelay& d, unsigned latency_ms) {
  EXPECT_EQ(d.latency_ms, latency_ms);
  // With a latency of 200 ms and a lead of 12.3 ms this gives 187.7. A lead longer than the
  // latency gives 0 and not a negative delay, and 500 ms is the ceiling.
  const double wanted = std::clamp(static_cast<double>(latency_ms) - d.ahead_ms, 0.0, 500.0);
  // The logged delay is a whole number and the lead is rounded, so up to one millisecond of
  // difference is allowed: for 187.7 both 187 and 188 pass.
  EXPECT_NEAR(static_cast<double>(d.delay_ms), wanted, 1.0) << "ahead by " << d.ahead_ms << " ms";
}

// The echo canceller's delay is what the devices report: the output's
// latency plus the microphone's, handed over at the start, after a switch
// of microphones and when the output changes. Only another output, or a
// longer delay, sets the canceller up again: a microphone that shortens
// the delay keeps the engine that cancels the loudspeaker's echo.
TEST_F(RecorderTest, TheEchoCancellerGetsTheLatencyTheDevicesReport) {
  ScopedLogCapture logs;
  // Set before the start, because the recorder reads the latencies when the pipeline is started.
  layer_->set_output_latency_ms(180);
  layer_->set_input_latency_ms("mic-a", 20);
  layer_->set_input_latency_ms("mic-b", 35);
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  auto processor = drive(rt_, recorder_->live_pipeline())->processor();
  // 180 ms of output and 20 ms of mic-a, handed over with the start and before any audio has been
  // played.
  EXPECT_EQ(processor->stream_delay_ms(), 200u);
  EXPECT_TRUE(logs->contains("[MacRecorder] Device latency: output 180 ms, input 20 ms"));
  // The processor takes the new delay over while it handles audio, so its log lines appear only
  // after some has been played.
  play(1);
  EXPECT_EQ(logs->count("[Processor] AEC stream delay set to 200 ms"), 1u);
  // Rules out an empty list before the next line takes its last entry.
  ASSERT_FALSE(canceller_delays(*logs).empty());
  expect_cancels_with(canceller_delays(*logs).back(), 200);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint32_t delay_ms;
    std::size_t set_ups;  // the canceller set up again for it
  };
  // The steps build on each other: 180 + 35 = 215 with mic-b, 30 + 35 = 65 after the output
  // changes, and 30 + 20 = 50 once mic-b is gone and the default input mic-a has taken over. Their
  // order cannot be changed without working out the sums again.
  const Step steps[] = {
      {"another microphone", [&] { ASSERT_TRUE(drive(rt_, recorder_->set_audio_input_device(std::string("mic-b")))); },
       215, 0},
      {"another output", [&] { layer_->set_output_latency_ms(30); }, 65, 1},
      {"the microphone in use unplugged", [&] { layer_->remove_device("mic-b"); }, 50, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The log is not cleared between steps, so the count from before is subtracted to leave only
    // what this step caused.
    const std::size_t set_ups_before = logs->count("[Processor] Echo canceller set up again");
    step.change();
    // Changes reported by the devices reach the recorder through the runtime, so the wait has to
    // poll it for the new delay to arrive.
    EXPECT_TRUE(eventually([&] {
      rt_.poll();
      return processor->stream_delay_ms() == step.delay_ms;
    })) << processor->stream_delay_ms();
    play(1);
    // Counted over the whole log: 200, 215, 65 and 50 all differ, so exactly one line per value
    // means each delay was applied once and not again with every batch.
    EXPECT_EQ(logs->count(fmt::format("[Processor] AEC stream delay set to {} ms", step.delay_ms)), 1u);
    expect_cancels_with(canceller_delays(*logs).back(), step.delay_ms);
    EXPECT_EQ(logs->count("[Processor] Echo canceller set up again") - set_ups_before, step.set_ups);
  }
  drive(rt_, recorder_->stop_live_transcription(std::nullopt));
}

// Sets an environment variable while it lives, and puts back what was there.
class ScopedVariable {
 public:
  // Keeps only the pointer to the name, so the name has to outlive the object; a constant or a
  // literal does.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the pointer from getenv may no longer hold once the
    // variable is changed. An empty previous_ means the variable was not set, which is not the
    // same as set to nothing.
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that did not exist before is removed again, so a later getenv sees null as it did
  // at first.
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, possibly over a change made in between.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The simulated devices of a test run report the latencies their switches
// give, and the echo canceller of the recording works with their sum: from
// the switches through the device layer and the recorder to the processor.
TEST_F(RecorderTest, TheLatencySwitchesOfTheSimulatedDevicesReachTheEchoCanceller) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  ScopedLogCapture logs;
  {
    // The variables are needed only while from_environment reads them. They are put back at the
    // end of the block, and the device layer keeps the latencies it was given.
    const ScopedVariable output(devices::kSimulatedOutputLatencyVariable, "180");
    const ScopedVariable input(devices::kSimulatedInputLatencyVariable, "20");
    layer_ = devices::SimulatedAudioDevices::from_environment();
  }
  // The fixture's recorder was built on the earlier layer_, so it has to be replaced to use the
  // devices made from the switches.
  make_recorder();
  ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, *app_)));
  EXPECT_TRUE(logs->contains("[MacRecorder] Device latency: output 180 ms, input 20 ms"));
  // The devices play in real time: the processor's first batch sets the delay.
  ASSERT_TRUE(eventually([&] {
    rt_.poll();
    return !canceller_delays(*logs).empty();
  }));
  // The very first entry is checked, so the sum of 180 and 20 must be in force from the first
  // batch and not only after a later correction.
  expect_cancels_with(canceller_delays(*logs).front(), 200);
  drive(rt_, recorder_->stop_live_transcription(std::nullopt));
  EXPECT_TRUE(eventually([&] { return layer_->live_objects() == 0; }));
}

TEST_F(RecorderTest, SwapRefusesAPipelineThatDoesNotRun) {
  // Created but never started, which is the state the swap has to refuse.
  auto pipeline = AudioPipeline::with_config(true, 20.0);
  auto swapped = drive(rt_, pipeline->swap_mic_producer(std::make_shared<MacProducerFactory>(layer_), std::nullopt));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().display(), "invalid state: Pipeline not running");
}

// With no data folder (no home folder known to the shell), a start puts its
// capture into the per-user fallback folder: the writer takes it there
// instead of refusing it, and the file holds the recording.
TEST_F(RecorderTest, WithoutADataFolderTheCaptureIsWrittenToThePerUserFolder) {
  // The value is copied before HOME is changed. After that the pointer serves only to tell whether
  // HOME was set at all, since its text may no longer be valid.
  const char* saved_home = std::getenv("HOME");
  const std::string previous = saved_home ? saved_home : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  // Asked for after HOME points to the temporary folder, so that the fallback is worked out from
  // there and not from the real home.
  const std::filesystem::path fallback = services::directories::default_base_dir();
  std::filesystem::create_directories(fallback);
  {
    ScopedLogCapture logs;
    shell::ShellOptions options;
    options.home = home_.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &rt_.runtime();
    shell::Builder builder(std::move(options));
    shell::Context context;
    context.package.identifier = "";
    builder.context(std::move(context));
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    shell::App app = built->handle();
    // The condition the whole test rests on: with a data folder the capture would not need the
    // fallback.
    ASSERT_FALSE(app.path().app_data_dir());
    MacosPlatformRecorder::Options recorder_options;
    recorder_options.devices = layer_;
    recorder_options.permissions.permissions = os_;
    recorder_options.permissions.main_thread = [](std::function<void()> task) {
      task();
      return true;
    };
    recorder_options.permissions.audio_tap_supported = [] { return true; };
    // Replaces the fixture's recorder by one on the second app. Unlike make_recorder this sets no
    // capture folder, so the recorder has to work out for itself which folder is allowed.
    recorder_ = MacosPlatformRecorder::create(app, std::move(recorder_options));
    recording::StartRecordingParams p;
    p.output_path = fallback / "rec.m4a";
    const auto path = rt_.run_value(recorder_->start_platform_recording(p));
    ASSERT_TRUE(path);
    ASSERT_TRUE(drive(rt_, recorder_->start_live_transcription(std::nullopt, app)));
    play(3);
    drive(rt_, recorder_->stop_live_transcription(std::nullopt));
    // The writer refuses a path outside the folder it accepts with this text; a count of zero
    // shows that the fallback was accepted.
    EXPECT_EQ(logs->count("output path outside the recordings folder"), 0u);
    auto pcm = platform::media::read_audio_file(*path);
    ASSERT_TRUE(pcm) << pcm.error();
    // Three seconds were played, 144000 frames at 48 kHz. More than one second is enough to show
    // that the file holds audio and not just a header.
    EXPECT_GT(frames_of(*pcm), 48000);
    // The recorder is a member of the fixture and would outlive this block's application, so it is
    // released here while that still exists, and the poll lets its remaining tasks run. The
    // fixture's destructor then finds it already empty.
    recorder_.reset();
    rt_.poll();
  }
  // Puts HOME back from the copy, or removes it if it was not set before, so that later tests in
  // the same process see the environment they expect.
  if (saved_home) ::setenv("HOME", previous.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace palvren::audio::macos
