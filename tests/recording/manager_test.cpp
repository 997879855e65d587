/*
 * Runs the recording manager through whole capture lifecycles in a simulated app and checks what
 * each step leaves behind: the state, the published states, the upload queue, the stored prefs,
 * power assertions, logs and error reports. The main path is start, stop, save: a start publishes
 * Recording, a stop leaves Stopped in memory and in the prefs file, and a save queues the files
 * and goes back to Idle. Asynchronous manager calls go through app.run, and work that lands on a
 * task of its own needs runtime().poll() before it can be checked. Failures are injected through
 * the fakes' switches, such as start_error, stop_error and fail_saves. Cases that span a restart
 * build a second app on the same home directory, so the prefs file carries the state across.
 */
#include "recording/recording_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "mixpanel/mixpanel.hpp"

#include "recording/recording_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

using namespace capture_state;
using testing::RecordingApp;
using testing::RecordingAppOptions;

// Builds the stored JSON of a Stopped state whose one file is also its output path. The path is
// pasted in without escaping, so it must hold no quote or backslash. Without a reason the
// stop_reason member is left out rather than set to null, which checks that a record lacking it
// still loads.
std::string stopped_json(const std::string& path, bool with_reason) {
  return std::string(R"({"Stopped":{"recording_filepaths":[")") + path +
         R"("],"metadata":{},"started_at_unix_ms":1741183629123,"params":{"audio_sources":"Both","output_path":")" +
         path + R"("})" + (with_reason ? R"(,"stop_reason":"SystemSleep")" : "") + "}}";
}

// value_json goes in as raw JSON, so a stored string must bring its own quotes, as in
// R"("Stopping")". Call this before building the RecordingApp on that home: the manager takes up
// the stored state while the app is constructed.
void write_prefs(const testing::TempHome& home, const std::string& value_json) {
  home.write_file(home.app_data_dir() / "recording_prefs.dat", "{\"sleep_stopped_state\": " + value_json + "}");
}

// Only a stopped recording comes back; any other stored state would wedge
// the manager (a stored Recording or Stopping refuses every start).
TEST(RecordingManagerRestore, OnlyAStoppedRecordingComesBack) {
  struct Case {
    std::string stored;
    std::string state;  // variant name after construction
    // True for a well-formed state other than Stopped. Values that form no state, such as 42, [1]
    // or a bare "Recording" without its fields, also end in Idle but without this log line.
    bool warns;
  };
  const Case cases[] = {
      {stopped_json("/m/a.m4a", true), "Stopped", false},
      {stopped_json("/m/a.m4a", false), "Stopped", false},
      {R"("Stopping")", "Idle", true},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"audio_sources":"Both","output_path":"/a"}}})",
       "Idle", true},
      {R"({"Error":{"message":"x"}})", "Idle", true},
      {R"("Recording")", "Idle", false},
      {"42", "Idle", false},
      {"[1]", "Idle", false},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    write_prefs(home, c.stored);
    RecordingApp app({.home = home.path()});
    const CaptureState state = app.state();
    EXPECT_EQ(capture_state_name(state), c.state) << c.stored;
    EXPECT_EQ(app.logs().contains("Ignoring stored capture state"), c.warns) << c.stored;
    // The watch must agree with the restored state from the start, without waiting for a first
    // transition. Comparing two booleans checks both directions: Stopped when expected, and not
    // Stopped otherwise.
    EXPECT_EQ(app.manager().state_watch()->current() == desktop::CaptureState::Stopped, c.state == "Stopped");
    if (c.state == "Idle") {
      // Nothing wedges: a start goes through.
      EXPECT_TRUE(app.start()) << c.stored;
    }
  }
}

// The usage events the manager sends, with their properties' JSON text.
class UsageEvents final : public mixpanel::MixpanelService {
 public:
  // Keeps the properties as dumped text, so a comparison checks the member order too, which
  // ordered_json preserves. "none" marks an event sent without properties and can't be mistaken
  // for a dumped JSON null.
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(event.name), properties ? properties->dump() : "none");
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}
  // Returns a copy made under the lock, so a test can walk it while further events arrive.
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  // Mutable so that the const sent() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// The full path with one earlier segment: start, title, stop, save. It ends by checking that a
// repeated save leaves the queue alone.
TEST(RecordingManagerFlow, StartStopSaveQueuesTheRecordingOnce) {
  RecordingApp app;
  auto usage = std::make_shared<UsageEvents>();
  // Managed under the interface type, not as UsageEvents, because that is the type the service is
  // asked for by. It has to be in place before the stop that sends the event.
  app.app().manage<mixpanel::MixpanelService>(usage);
  auto params = app.params();
  // The earlier segment must come out ahead of the new capture in the queued item, giving 0.m4a,
  // then a.m4a.
  params.prior_segment_filepaths = {app.home() / "media/0.m4a"};
  params.user_event_group_id = "ueg-1";
  std::filesystem::create_directories(app.home() / "media");
  { std::ofstream(app.home() / "media/0.m4a") << "earlier"; }

  auto started = app.run(app.manager().start_recording(params, std::string("s-1")));
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(std::holds_alternative<Recording>(*started));
  const auto& rec = std::get<Recording>(*started);
  // The fixture's clock starts at this instant, 2025-03-05 14:07:09.123 UTC; the queue times
  // checked below are counted from it.
  EXPECT_EQ(rec.started_at_unix_ms, 1741183629123);
  EXPECT_EQ(rec.session_id, "s-1");
  ASSERT_TRUE(rec.params.microphone);
  EXPECT_EQ(rec.params.microphone->id, "DEFAULT");
  EXPECT_EQ(app.power().active().size(), 1u);
  EXPECT_TRUE(app.run(app.manager().is_currently_recording()));
  EXPECT_EQ(app.manager().state_watch()->current(), desktop::CaptureState::Recording);

  // Set while recording, the title travels to the item as user_set_title. It stays separate from
  // the name given to save_recording, which becomes final_filename with its extension kept.
  app.run(app.manager().set_pending_title("Weekly sync"));
  // 14:07:09.123 plus 95 seconds gives the item's end time of 14:08:44.123 and the 95 in the usage
  // event's duration.
  app.utc_ += std::chrono::seconds(95);
  // Passing true publishes Stopping before Stopped; with false the sleep test below sees Recording
  // go straight to Stopped. The string becomes the event's stop_source.
  auto stopped = app.run(app.manager().stop_recording(true, std::string("toolbar")));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(app.power().active().size(), 0u);
  EXPECT_GT(std::filesystem::file_size(stopped->path), 0u);
  EXPECT_FALSE(app.run(app.manager().is_currently_recording()));

  ASSERT_TRUE(app.run(app.manager().save_recording("Weekly sync.m4a")));
  EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopping", "Stopped", "Idle"}));
  auto items = app.queue().get_all_items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& item = items->front();
  EXPECT_EQ(std::get<upload_queue::Segmented>(item.source).paths,
            (std::vector<std::string>{(app.home() / "media/0.m4a").native(), (app.home() / "media/a.m4a").native()}));
  EXPECT_EQ(item.metadata.start_time, "2025-03-05T14:07:09.123000+00:00");
  EXPECT_EQ(item.metadata.end_time, "2025-03-05T14:08:44.123000+00:00");
  EXPECT_EQ(item.metadata.final_filename, "Weekly sync.m4a");
  EXPECT_EQ(item.metadata.user_set_title, "Weekly sync");
  EXPECT_EQ(item.metadata.session_id, "s-1");
  EXPECT_EQ(item.metadata.user_event_group_id, "ueg-1");
  EXPECT_EQ(item.metadata.origin, upload_queue::UploadOrigin(upload_queue::UserSaved{}));
  EXPECT_TRUE(std::holds_alternative<Idle>(app.state()));
  // The stored copy must go once the recording is queued, or the next run would restore it as
  // Stopped and take it for an unsaved recording.
  EXPECT_FALSE(app.home_has_stored_state());
  // The stop's usage event, its properties in their order.
  EXPECT_EQ(usage->sent(), (std::vector<std::pair<std::string, std::string>>{
                               {"desktop_user_stopped_recording",
                                R"({"session_id":"s-1","stop_reason":null,"stop_source":"toolbar",)"
                                R"("theoretical_recording_duration_seconds":95,"meeting_audio_type":"unknown",)"
                                R"("mic_active_frames":0,"system_audio_active_frames":0,"system_audio_active_ratio":0.0,)"
                                R"("meeting_platform":null,"detected_meeting_apps":[]})"}}));
  // The pages get each published state as its record's JSON text, members
  // in field order.
  std::vector<std::string> page_states;
  for (const auto& e : app.app().get_webview_window("main")->webview().received_events()) {
    if (e.name == "recording-state-changed") page_states.push_back(e.payload.dump());
  }
  // One event per published state, in the order Recording, Stopping, Stopped, Idle checked above.
  ASSERT_EQ(page_states.size(), 4u);
  // The page's payload must match the JSON of the state that start_recording returned, byte for
  // byte, so both views of the state agree.
  EXPECT_EQ(page_states[0], capture_state_to_json(*started)->dump());
  EXPECT_TRUE(page_states[0].starts_with(R"({"Recording":{"started_at_unix_ms":1741183629123,"session_id":"s-1",)"))
      << page_states[0];
  // A second save has nothing to do.
  EXPECT_TRUE(app.run(app.manager().save_recording("again")));
  // Saving while Idle reports success and queues nothing, whereas saving while Recording fails
  // with no_recording_to_save.
  EXPECT_EQ(app.queue().get_all_items()->size(), 1u);
}

// A start finds the last run's stopped recording unsaved: a recording whose
// last file is gone, or that has no file at all, is not salvaged, and the
// usage event says so with its exact properties, in their order.
TEST(RecordingManagerStart, AnOrphanedStoppedStateIsReportedBeforeTheReset) {
  struct Case {
    const char* what;
    std::string stored;
    // Compared as exact text. segment_count counts the listed paths and not the files found, so
    // the missing file still gives 1 and the empty list gives 0.
    std::string properties;
  };
  const Case cases[] = {
      {"last file missing", stopped_json("/m/gone.m4a", true),
       R"({"salvaged":false,"stop_reason":"SystemSleep","segment_count":1,"session_id":null,"offline_id":null})"},
      {"no file", R"({"Stopped":{"recording_filepaths":[],"metadata":{},"started_at_unix_ms":1741183629123,)"
                  R"("params":{"audio_sources":"Both","output_path":"/m/x.m4a"},"session_id":"s-9"}})",
       R"({"salvaged":false,"stop_reason":null,"segment_count":0,"session_id":"s-9","offline_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    write_prefs(home, c.stored);
    RecordingApp app({.home = home.path()});
    // Confirms the state was restored. Without that the start would find Idle and have no orphan
    // to report, and the checks below would test nothing.
    ASSERT_TRUE(std::holds_alternative<Stopped>(app.state()));
    auto usage = std::make_shared<UsageEvents>();
    app.app().manage<mixpanel::MixpanelService>(usage);
    ASSERT_TRUE(app.start());
    const auto sent = usage->sent();
    ASSERT_FALSE(sent.empty());
    // The orphan event has to come first, before whatever the new recording sends, so it describes
    // the old recording and not the one replacing it.
    EXPECT_EQ(sent.front(), (std::pair<std::string, std::string>{"desktop_orphaned_stopped_state_recovered", c.properties}));
    // With no file left to upload, the old recording is dropped instead of being queued as an item
    // that points nowhere.
    EXPECT_TRUE(app.queue().get_all_items()->empty());
    EXPECT_TRUE(app.logs().contains("[RecordingManager] Resetting orphaned Stopped state to Idle before starting a new recording"));
  }
}

// Bad parameters are turned down before the platform is asked and before a state is published.
// That differs from platform failures, which end in Cancelled or Error.
TEST(RecordingManagerStart, RefusesBadParametersBeforeTouchingAnything) {
  RecordingApp app;
  auto empty = app.params();
  empty.output_path.clear();
  auto r1 = app.run(app.manager().start_recording(empty, std::nullopt));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "Invalid parameters: output_path must be provided");

  auto bad = app.params();
  // The bytes FF and FE can't occur in UTF-8, so this path has no valid text form. It must be
  // refused here because paths are later written as JSON strings.
  bad.output_path = app.home() / "media" / std::string("\xff\xfe.m4a");
  auto r2 = app.run(app.manager().start_recording(bad, std::nullopt));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), RecordingError::Kind::InvalidParameters);
  // Neither attempt reached the platform recorder, and the check after it shows that the pages saw
  // no state change.
  EXPECT_TRUE(app.platform().started_params.empty());
  EXPECT_TRUE(app.published().empty());
}

// Shows how a failed platform start is sorted. Invalid parameters, and platform errors whose text
// points to a permission refusal, end in Cancelled; other platform errors end in Error. "TCC said
// no" and "device busy" have the same kind, so the message text decides between them.
TEST(RecordingManagerStart, PlatformFailuresEndInCancelledOrError) {
  struct Case {
    RecordingError error;
    std::string state;
  };
  const Case cases[] = {
      {RecordingError::invalid_parameters("Microphone permission not granted"), "Cancelled"},
      {RecordingError::platform_error("TCC said no"), "Cancelled"},
      {RecordingError::platform_error("device busy"), "Error"},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // Both permissions begin as granted so that a withdrawn one shows up below.
    ASSERT_TRUE(app.permissions().set({true, true}));
    app.platform().start_error = c.error;
    auto r = app.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    const CaptureState state = app.state();
    EXPECT_EQ(capture_state_name(state), c.state);
    // A refusal clears the second stored permission, since the platform has just shown it isn't
    // granted. A plain device error leaves both as they were, and the first flag stays true in
    // each case.
    EXPECT_EQ(app.permissions().get(), (permissions::PermissionsState{true, c.state == "Error"}));
    ASSERT_EQ(app.reporter().reports().size(), 1u);
    EXPECT_EQ(app.reporter().reports()[0].message, "Failed to start platform recording");
    EXPECT_EQ(app.reporter().reports()[0].context["error"], c.error.debug());
    // Keep-awake is taken after the platform has started, so a failed start creates no assertion
    // that would then need releasing.
    EXPECT_EQ(app.power().created(), 0u);
    // A later start is allowed.
    app.platform().start_error.reset();
    // Cancelled and Error are resting states that a start may leave, unlike Recording.
    EXPECT_TRUE(app.start());
  }
}

// The file is written by the live pipeline: a capture without one records
// nothing, so it must not show Recording.
TEST(RecordingManagerStart, LivePipelineFailures) {
  {
    // With a session, a failing live pipeline is tried again without one, so the recording goes on
    // offline.
    RecordingApp app;
    app.platform().live_error_with_session = RecordingError::platform_error("No cached user available");
    auto r = app.start(std::string("s-1"));
    ASSERT_TRUE(r) << r.error().display();
    // Two attempts in order: first with "s-1", then with no session.
    EXPECT_EQ(app.platform().live_starts, (std::vector<std::optional<std::string>>{"s-1", std::nullopt}));
    EXPECT_TRUE(app.platform().live);
    // The state keeps the session id although the pipeline runs without it, so the recording still
    // belongs to its session.
    EXPECT_EQ(std::get<Recording>(*r).session_id, "s-1");
    auto stopped = app.run(app.manager().stop_recording(false, std::nullopt));
    ASSERT_TRUE(stopped);
    EXPECT_GT(std::filesystem::file_size(stopped->path), 0u);
  }
  {
    // Started without a session there is no fallback left, so the start fails and has to undo what
    // it already began.
    RecordingApp app;
    app.platform().live_error_offline = RecordingError::platform_error("pipeline failed");
    auto r = app.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Platform error: pipeline failed");
    EXPECT_FALSE(app.platform().is_active());
    // The platform capture was already running when the pipeline failed, so it must be stopped
    // exactly once or it would go on with nothing writing its file.
    EXPECT_EQ(app.platform().stops, 1);
    EXPECT_EQ(app.power().active().size(), 0u);
    // Recording was not published at all: the manager waits for the pipeline before it announces
    // the capture.
    EXPECT_EQ(app.published_names(), std::vector<std::string>{"Error"});
    EXPECT_TRUE(std::holds_alternative<Error>(app.state()));
    EXPECT_FALSE(app.manager().analyzer()->is_active());
  }
}

TEST(RecordingManagerStart, RefusedWhileACaptureIsActiveOrUnsaved) {
  RecordingApp app;
  ASSERT_TRUE(app.start());
  // Uses another file name, so the refusal comes from the running capture and not from a clash of
  // output paths.
  auto again = app.start(std::nullopt, "b.m4a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), RecordingError::already_recording());
  // The second request is refused before it reaches the platform, so the running capture is
  // undisturbed.
  EXPECT_EQ(app.platform().started_params.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Recording>(app.state()));
}

// The request asks for Stopping to be published, yet nothing is: the state is checked before the
// first publication.
TEST(RecordingManagerStop, StateNotRecordingChangesNothing) {
  RecordingApp app;
  auto r = app.run(app.manager().stop_recording(true, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordingError::not_recording());
  EXPECT_TRUE(app.published().empty());
}

// A failed platform stop must not forget the files the capture wrote.
TEST(RecordingManagerStop, FailedPlatformStopKeepsWrittenFiles) {
  {
    // The stop reports the platform's error to its caller but still moves to Stopped, because the
    // output file exists on disk. The recording can then be saved as usual.
    RecordingApp app;
    ASSERT_TRUE(app.start());
    app.platform().stop_error = RecordingError::platform_error("writer crashed");
    auto r = app.run(app.manager().stop_recording(true, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Platform error: writer crashed");
    const CaptureState state = app.state();
    ASSERT_TRUE(std::holds_alternative<Stopped>(state));
    EXPECT_EQ(std::get<Stopped>(state).recording_filepaths,
              std::vector<std::filesystem::path>{app.params().output_path});
    EXPECT_TRUE(app.logs().contains("[RecordingManager] stop_recording \u2192 Error: Platform error: writer crashed"));
    EXPECT_EQ(app.power().active().size(), 0u);
    EXPECT_TRUE(app.run(app.manager().save_recording("x")));
    EXPECT_EQ(app.queue().get_all_items()->size(), 1u);
  }
  {
    RecordingApp app;
    ASSERT_TRUE(app.start());
    // With the output file gone there is nothing to keep, so the same platform failure ends in
    // Error and carries its message.
    std::filesystem::remove(app.params().output_path);
    app.platform().stop_error = RecordingError::platform_error("writer crashed");
    ASSERT_FALSE(app.run(app.manager().stop_recording(true, std::nullopt)));
    const CaptureState state = app.state();
    ASSERT_TRUE(std::holds_alternative<Error>(state));
    EXPECT_EQ(std::get<Error>(state).message, "Platform error: writer crashed");
  }
}

// A segment is handed to the upload queue once: the hand-off of a recording
// that continues segments an item already holds queues only the new ones,
// and one whose segments are all queued adds nothing.
TEST(RecordingManagerSave, EachSegmentIsQueuedOnce) {
  RecordingApp app;
  // Calls the hand-off directly, so no capture or Stopped state is needed. The files share one
  // session, as the segments of one continued recording do.
  auto hand_off = [&](std::vector<std::filesystem::path> files) {
    recording::RecordingHandOff h;
    h.recording_filepaths = std::move(files);
    h.final_filename = "n";
    h.session_id = "s-1";
    return app.run(app.manager().prepare_and_add_recording_to_upload_queue(std::move(h)));
  };
  const std::filesystem::path first = app.home() / "media/1.m4a";
  const std::filesystem::path second = app.home() / "media/2.m4a";
  // The four calls in turn: {1} queues item {1}; {1, 2} queues {2} alone, since 1 is already held;
  // {1, 2} and {1} find nothing new. Those last two must still succeed, because a repeated
  // hand-off is no failure.
  ASSERT_TRUE(hand_off({first}));
  ASSERT_TRUE(hand_off({first, second}));
  ASSERT_TRUE(hand_off({first, second}));
  ASSERT_TRUE(hand_off({first}));
  auto items = app.queue().get_all_items();
  ASSERT_TRUE(items);
  std::vector<std::vector<std::string>> queued;
  for (const auto& item : *items) queued.push_back(std::get<upload_queue::Segmented>(item.source).paths);
  EXPECT_EQ(queued, (std::vector<std::vector<std::string>>{{first.native()}, {second.native()}}));
}

// A recording's start and end in the queue are those of its first and last
// segments: a capture that continues an interrupted recording carries when
// it began, and a salvaged recording ended when its last file was written.
TEST(RecordingManagerSave, TheItemSpansTheFirstSegmentsStartToTheLastOnesEnd) {
  RecordingApp app;
  // Resumed 20 minutes after a recording that began at 14:00:00.
  auto params = app.params("resumed.m4a");
  params.prior_segment_filepaths = {app.home() / "media/first.m4a"};
  // 1741183200000 is 14:00:00 UTC. The item must start there and not at 14:07:09.123, when this
  // capture itself began.
  params.recording_started_at_unix_ms = 1741183200000;
  std::filesystem::create_directories(app.home() / "media");
  { std::ofstream(app.home() / "media/first.m4a") << "earlier"; }
  ASSERT_TRUE(app.run(app.manager().start_recording(params, std::string("s-1"))));
  // The end comes from this capture's own clock: 14:07:09.123 plus 10 seconds is 14:07:19.123.
  app.utc_ += std::chrono::seconds(10);
  ASSERT_TRUE(app.run(app.manager().stop_recording(true, std::nullopt)));
  ASSERT_TRUE(app.run(app.manager().save_recording("n")));
  auto items = app.queue().get_all_items();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().metadata.start_time, "2025-03-05T14:00:00.000000+00:00");
  EXPECT_EQ(items->front().metadata.end_time, "2025-03-05T14:07:19.123000+00:00");

  // Salvaged at the next start, long after the process ended.
  const std::filesystem::path crashed = app.home() / "media/crashed.m4a";
  { std::ofstream(crashed) << "cut short"; }
  const std::chrono::sys_seconds one_pm = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours(13);
  // last_write_time works in the file system's clock, so the UTC time has to be converted. The
  // hand-off names no end time, so the item's end of 13:00:00 is taken from this file time and not
  // from the current time.
  std::filesystem::last_write_time(crashed, std::chrono::file_clock::from_sys(one_pm));
  recording::RecordingHandOff salvaged;
  salvaged.recording_filepaths = {crashed};
  salvaged.started_at_unix_ms = 1741179000000;  // 12:50:00
  salvaged.origin = upload_queue::OrphanRecovery{};
  ASSERT_TRUE(app.run(app.manager().prepare_and_add_recording_to_upload_queue(std::move(salvaged))));
  items = app.queue().get_all_items();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(items->back().metadata.start_time, "2025-03-05T12:50:00.000000+00:00");
  EXPECT_EQ(items->back().metadata.end_time, "2025-03-05T13:00:00.000000+00:00");
}

TEST(RecordingManagerSave, FailedAppendKeepsTheStoppedRecording) {
  RecordingApp app;
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
  // Makes the queue fail to persist. The item must then not count as queued, or dropping the
  // stopped recording would lose it.
  app.queue().fail_saves = true;
  auto saved = app.run(app.manager().save_recording("n"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Platform error: failed to enqueue recording: failed to save upload queue");
  EXPECT_TRUE(std::holds_alternative<Stopped>(app.state()));
  // The stored copy stays as well, so the recording would survive the process ending before a
  // later save.
  EXPECT_TRUE(app.home_has_stored_state());
  EXPECT_EQ(app.reporter().reports().back().message, "failed to enqueue recording");

  // The next start keeps it too (its salvage fails the same way) ...
  auto refused = app.start(std::nullopt, "b.m4a");
  ASSERT_FALSE(refused);
  // A start on an unsaved Stopped state first tries to queue the old recording. If that fails, the
  // start is refused, since going on would overwrite the record of those files.
  EXPECT_EQ(refused.error(), RecordingError::already_recording());
  EXPECT_TRUE(std::holds_alternative<Stopped>(app.state()));
  // ... until the queue works again: salvaged once, then the start goes on.
  app.queue().fail_saves = false;
  ASSERT_TRUE(app.start(std::nullopt, "b.m4a"));
  auto items = app.queue().get_all_items();
  // One item after two failed attempts and one good one, so the failed appends left nothing behind
  // in the queue.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().metadata.origin,
            upload_queue::UploadOrigin(upload_queue::OrphanRecovery{std::nullopt}));
  // The salvage doesn't know the "n" of the failed save, so the name is built from the recording's
  // start, 14:07:09 on March 5.
  EXPECT_EQ(items->front().metadata.final_filename, "recording_Mar_05_2025_14_07_09");
}

// A stopped recording's live stream waits for its save: once the recording
// is queued, the stream of its session (and no other) is ended; a save
// that could not queue it leaves the stream as it is.
TEST(RecordingManagerSave, TheSaveEndsTheLiveStreamOfItsSessionOnly) {
  // Counts how often it is closed; the coroutine finishes at once, so a single poll is enough to
  // see the result.
  class Stream final : public audio::ClosablePipeline {
   public:
    rt::Task<void> close_consumers() override {
      ++closes;
      co_return;
    }
    int closes = 0;
  };
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "not queued");
    RecordingApp app;
    auto ends = std::make_shared<audio::PendingTranscriptionEnds>();
    // The manager finds the pending streams through the app, so the registry must be managed there
    // before the save.
    app.app().manage(ends);
    auto own = std::make_shared<Stream>();
    auto other = std::make_shared<Stream>();
    ASSERT_TRUE(app.start(std::string("s-1")));
    ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
    // As the platform recorder's stop leaves them.
    app.run(ends->register_closable("s-1", own));
    app.run(ends->register_closable("s-2", other));
    // Failing the queue's save is the one difference between the two rounds.
    app.queue().fail_saves = !queued;
    EXPECT_EQ(static_cast<bool>(app.run(app.manager().save_recording("n"))), queued);
    app.runtime().poll();  // the stream's end runs on a task of its own
    EXPECT_EQ(own->closes, queued ? 1 : 0);
    EXPECT_EQ(other->closes, 0);
    // Ending a stream removes its entry. Of s-1 and s-2, one remains after a good save and both
    // remain after a failed one.
    EXPECT_EQ(app.run(ends->pending_count()), queued ? 1u : 2u);
  }
}

// A capture is the sign-in's it started under: the user that sign-in learns
// mid-recording is written into it and into its stored stopped state, which
// the next start queues for that user, whoever is signed in by then.
TEST(RecordingManagerSave, TheCaptureKeepsTheSignInItStartedUnderAndLearnsItsUser) {
  // The home and the queue live outside both apps, so they outlast the first one and stand in for
  // what remains on disk across a restart.
  testing::TempHome home;
  auto queue = std::make_shared<testing::FakeUploadQueue>();
  std::string sign_in;
  // The profile request is refused: the test publishes each user itself.
  auto refused = [](RecordingApp& app) {
    auto users = std::make_shared<testing::FakeUserApi>();
    users->reply_with(tl::unexpected(std::string("user request failed: status 401")));
    app.app().manage<auth::CurrentUserApi>(users);
  };
  {
    RecordingApp app({.home = home.path(), .queue = queue});
    refused(app);
    app.auth().set_tokens(auth::AuthTokens{"access-a", "refresh-a"});
    ASSERT_TRUE(app.auth().current_owner());
    sign_in = app.auth().current_owner()->sign_in;
    ASSERT_TRUE(app.start());
    // The tokens alone identify a sign-in, so the capture has an owner before the user is known,
    // with the user left empty.
    EXPECT_EQ(app.manager().recording_owner(), (auth::RecordOwner{sign_in, std::nullopt}));
    app.auth().set_current_user(testing::make_user("user-a"));
    // The user published later is filled into the running capture's owner because it belongs to
    // the same sign-in.
    EXPECT_EQ(app.manager().recording_owner(), (auth::RecordOwner{sign_in, "user-a"}));
    ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
    queue->fail_saves = true;
    // The failed save leaves the recording Stopped and stored, which is what the next run needs to
    // find.
    ASSERT_FALSE(app.run(app.manager().save_recording("n")));
    // Another account signs in before the next start.
    ASSERT_TRUE(app.run(app.auth().clear_tokens(auth::LogoutReason::Kind::UserLogout)));
    app.auth().set_tokens(auth::AuthTokens{"access-b", "refresh-b"});
    app.auth().set_current_user(testing::make_user("user-b"));
    std::ifstream in(app.prefs_file());
    const auto stored = nlohmann::json::parse(in);
    // The owner is stored under a key of its own beside the state. It still names user-a after
    // user-b has signed in, so the change of account doesn't rewrite it.
    EXPECT_EQ(stored["sleep_stopped_state_owner"], (nlohmann::json{{"sign_in", sign_in}, {"user_id", "user-a"}}));
  }
  queue->fail_saves = false;
  // The first app was destroyed at the end of the block above, so this one reads its state from
  // the prefs file, as after a restart.
  RecordingApp next({.home = home.path(), .queue = queue});
  refused(next);
  next.auth().set_tokens(auth::AuthTokens{"access-b", "refresh-b"});
  next.auth().set_current_user(testing::make_user("user-b"));
  ASSERT_TRUE(std::holds_alternative<Stopped>(next.state()));
  // This start queues the old recording before beginning its own capture, and the queue holds just
  // that one item afterwards.
  ASSERT_TRUE(next.start(std::nullopt, "b.m4a"));
  auto items = queue->get_all_items();
  ASSERT_EQ(items->size(), 1u);
  // Taken from the stored owner. Using the current sign-in here would upload user-a's recording
  // into user-b's account.
  EXPECT_EQ(items->front().sign_in, sign_in);
  EXPECT_EQ(items->front().user_id, "user-a");
}

TEST(RecordingManagerSave, WithoutAQueueNothingIsLost) {
  RecordingApp app({.with_queue = false});
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
  auto saved = app.run(app.manager().save_recording("n"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(app.logs().contains("PersistentUploadQueue not found in app state"));
  // A missing queue is treated like a failed append: the save returns an error and the recording
  // stays Stopped, ready to be saved later.
  EXPECT_TRUE(std::holds_alternative<Stopped>(app.state()));
  // Recording, Error, Cancelled: nothing to save.
  RecordingApp other;
  ASSERT_TRUE(other.start());
  auto wrong = other.run(other.manager().save_recording("n"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), RecordingError::no_recording_to_save());
  // The log names the state by its variant number, and 1 is Recording here.
  EXPECT_TRUE(other.logs().contains("save_recording called but state is Discriminant(1), not Stopped"));
}

TEST(RecordingManagerSleep, SleepStopsOrMarksTheRecordingOnce) {
  {
    // Sleep during a recording makes a full stop, Stopping included, and stores the result so that
    // it is there after the wake.
    RecordingApp app;
    ASSERT_TRUE(app.start());
    app.run(app.manager().handle_system_sleep(StopReason::SystemSleep));
    const CaptureState state = app.state();
    ASSERT_TRUE(std::holds_alternative<Stopped>(state));
    EXPECT_EQ(std::get<Stopped>(state).stop_reason, StopReason::SystemSleep);
    EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopping", "Stopped"}));
    EXPECT_TRUE(app.home_has_stored_state());
  }
  {
    RecordingApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
    app.run(app.manager().handle_system_sleep(StopReason::SystemSleep));
    // The recording is already stopped, so the first sleep just sets the reason and publishes
    // Stopped again. The second finds the reason set and publishes nothing, which leaves
    // Recording, Stopped, Stopped.
    app.run(app.manager().handle_system_sleep(StopReason::SystemSleep));
    const CaptureState state = app.state();
    ASSERT_TRUE(std::holds_alternative<Stopped>(state));
    EXPECT_EQ(std::get<Stopped>(state).stop_reason, StopReason::SystemSleep);
    EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopped", "Stopped"}));
    // Idle: nothing happens.
    ASSERT_TRUE(app.run(app.manager().save_recording("n")));
    const auto before = app.published().size();
    app.run(app.manager().handle_system_sleep(StopReason::SystemSleep));
    EXPECT_EQ(app.published().size(), before);
  }
}

// Sign-out resets while a recording runs: the capture must end too.
TEST(RecordingManagerReset, ResetWhileRecordingStopsTheCapture) {
  RecordingApp app;
  ASSERT_TRUE(app.start());
  // Going to Idle without stopping the platform would leave it recording while the state says
  // nothing runs; the checks below look at the platform, its pipeline and the power assertion.
  ASSERT_TRUE(app.run(app.manager().reset_recording_state()));
  EXPECT_TRUE(std::holds_alternative<Idle>(app.state()));
  EXPECT_FALSE(app.platform().is_active());
  EXPECT_FALSE(app.platform().live);
  EXPECT_EQ(app.power().active().size(), 0u);
  EXPECT_TRUE(app.start(std::nullopt, "b.m4a"));
}

// Covers how the selected microphone is chosen, how the most-recently-used ranking is ordered, and
// when a choice reaches the platform.
TEST(RecordingManagerMicrophones, SelectionAndRanking) {
  using D = AudioDevice;
  struct Case {
    std::string name;
    std::vector<D> devices;
    std::optional<std::string> setting;
    // Most recently used first; just its head takes part in the selection.
    std::vector<std::string> rank;
    std::string selected;  // "DEFAULT" when the system-default entry is
  };
  // The last flag marks the platform's default device, here b.
  const std::vector<D> two = {{"a", "A", false, false}, {"b", "B", false, true}};
  // The order of choice is the setting if connected, then the head of the ranking if connected,
  // then the platform's default, then the "DEFAULT" entry. With the ranking {"zz", "a"}, zz isn't
  // connected and a is not tried, so b wins.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, {}, "DEFAULT"},
      {"platform default", two, std::nullopt, {}, "b"},
      {"setting wins", two, "a", {"b"}, "a"},
      {"setting not connected, rank head connected", two, "zz", {"a"}, "a"},
      {"rank head not connected is not searched further", two, std::nullopt, {"zz", "a"}, "b"},
      {"no default anywhere", {{"a", "A", false, false}}, std::nullopt, {}, "DEFAULT"},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    app.platform().devices = c.devices;
    if (c.setting) {
      ASSERT_TRUE(shared::set_app_setting(app.app(), "default_audio_input", *c.setting)) << c.name;
    }
    // Each update moves its id to the front, so the ranking is fed in backwards: for {"zz", "a"},
    // first a, then zz.
    for (auto it = c.rank.rbegin(); it != c.rank.rend(); ++it) app.manager().update_mic_rank_mru(*it);
    auto list = app.run(app.manager().list_audio_inputs());
    ASSERT_TRUE(list) << c.name;
    // The extra entry is the system default, which the manager puts ahead of the platform's
    // devices. It makes the list non-empty even with no device.
    ASSERT_EQ(list->size(), c.devices.size() + 1) << c.name;
    EXPECT_EQ(list->front().id, "DEFAULT");
    // Collects the marked entries instead of finding the first, so two selected devices would fail
    // the comparison.
    std::vector<std::string> selected;
    for (const auto& d : *list) {
      if (d.is_selected) selected.push_back(d.id);
    }
    EXPECT_EQ(selected, std::vector<std::string>{c.selected}) << c.name;
  }

  RecordingApp app;
  // Step by step: [c], [b, c], [a, b, c], and the second b moves to the front without a duplicate,
  // giving [b, a, c].
  for (const char* id : {"c", "b", "a", "b"}) app.manager().update_mic_rank_mru(id);
  EXPECT_EQ(app.manager().load_mic_rank(), (std::vector<std::string>{"b", "a", "c"}));
  app.manager().update_mic_rank_mru("a");
  EXPECT_EQ(app.manager().load_mic_rank(), (std::vector<std::string>{"a", "b", "c"}));
  // Passing no id leaves the ranking alone, while the explicit "DEFAULT" below is ranked like a
  // device.
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::nullopt)));
  EXPECT_EQ(app.manager().load_mic_rank(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::string("DEFAULT"))));
  EXPECT_EQ(app.manager().load_mic_rank().front(), "DEFAULT");
  EXPECT_TRUE(app.platform().switched_to.empty());  // idle: only the ranking

  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::string("DEFAULT"))));
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::string("default"))));
  // During a capture the choice is also passed to the platform. "DEFAULT" becomes an empty id
  // there, but lower-case "default" goes through as it is, so the match is case-sensitive.
  EXPECT_EQ(app.platform().switched_to, (std::vector<std::optional<std::string>>{std::nullopt, "default"}));

  app.platform().list_error = RecordingError::platform_error("enumeration failed");
  auto failed = app.run(app.manager().list_audio_inputs());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Platform error: enumeration failed");
}

// A page's microphone id is ranked only when it names a device of this
// machine, and the ranking keeps the latest few.
TEST(RecordingManagerMicrophones, OnlyKnownDevicesAreRankedAndTheRankingIsBounded) {
  RecordingApp app;
  app.platform().devices = {{"a", "A", false, false}, {"b", "B", false, true}};
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::string("b"))));
  for (int i = 0; i < 3; ++i) {
    // Unknown ids are accepted without an error but must not enter the ranking, or a page could
    // grow the prefs with long made-up names.
    ASSERT_TRUE(app.run(app.manager().set_audio_input("made-up-" + std::to_string(i) + std::string(10'000, 'x'))));
  }
  EXPECT_EQ(app.manager().load_mic_rank(), std::vector<std::string>{"b"});
  ASSERT_TRUE(app.run(app.manager().set_audio_input(std::string("a"))));
  EXPECT_EQ(app.manager().load_mic_rank(), (std::vector<std::string>{"a", "b"}));
  // Calls the ranking directly, past the device check. Of m0 to m39 the newest 16 remain, m39 down
  // to m24, so a and b have dropped out.
  for (int i = 0; i < 40; ++i) app.manager().update_mic_rank_mru("m" + std::to_string(i));
  const auto rank = app.manager().load_mic_rank();
  ASSERT_EQ(rank.size(), 16u);
  EXPECT_EQ(rank.front(), "m39");
  EXPECT_EQ(rank.back(), "m24");
}

TEST(RecordingManagerMicrophones, StartChoosesTheSelectedDevice) {
  RecordingApp app;
  app.platform().devices = {{"a", "A", false, false}, {"b", "B", false, true}};
  auto r = app.start();
  ASSERT_TRUE(r);
  // With no setting and an empty ranking, the platform's default wins. The choice is written into
  // the recording's params and also ranked, though no call to set_audio_input was made.
  EXPECT_EQ(std::get<Recording>(*r).params.microphone->id, "b");
  EXPECT_EQ(app.manager().load_mic_rank(), std::vector<std::string>{"b"});
}

// An empty device list means no input. A failed enumeration counts as available, so an error in
// the query doesn't look like a missing microphone; the log line records the assumption.
TEST(AudioInputs, AvailabilityFollowsTheEnumeration) {
  EXPECT_FALSE(audio_input_availability([] { return InputDeviceList(std::vector<std::uint32_t>{}); }));
  EXPECT_TRUE(audio_input_availability([] { return InputDeviceList(std::vector<std::uint32_t>{42}); }));
  auto logs = std::make_shared<testing::LogCapture>();
  log::install(logs);
  EXPECT_TRUE(audio_input_availability([] { return InputDeviceList(tl::unexpected(std::int32_t{-50})); }));
  // The logger is installed globally, so it is taken out again before other tests run. The check
  // above it is an EXPECT, which doesn't return early and skip this.
  log::install(nullptr);
  EXPECT_TRUE(logs->contains("[audio-input] device enumeration failed, assuming a device is present: "
                             "CoreAudio device enumeration failed with status -50"));
}

TEST(KeepAwake, ModeFollowsTheDisplaySetting) {
  RecordingApp app;
  // With the setting absent, the display may sleep and just the system is kept awake.
  EXPECT_EQ(app.manager().resolve_keep_awake_mode(), KeepAwakeMode::PreventUserIdleSystemSleep);
  // Display sleep turned off means the display must stay on too, so the stronger mode is used. It
  // is set before the start so that the new assertion has this type.
  ASSERT_TRUE(shared::set_app_setting(app.app(), "display_sleep_enabled", false));
  EXPECT_EQ(app.manager().resolve_keep_awake_mode(), KeepAwakeMode::PreventUserIdleDisplaySleep);
  ASSERT_TRUE(app.start());
  auto active = app.power().active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active.begin()->second.type, platform::power::AssertionType::PreventUserIdleDisplaySleep);
  EXPECT_EQ(active.begin()->second.name, "Power Save Blocker");
  app.run(app.manager().release_keep_awake());
  // The release signals a waiting task, which drops the assertion when it next runs; without the
  // poll it could still be listed.
  app.runtime().poll();
  EXPECT_TRUE(app.power().active().empty());
  // Releasing twice is allowed and leaves just a log line, so callers needn't track whether
  // keep-awake is held.
  app.run(app.manager().release_keep_awake());
  EXPECT_TRUE(app.logs().contains("[RecordingManager] Releasing idle sleep prevention - no active keep-awake"));
}

// A system without a power manager (no login manager on the bus): each
// recording goes on, the missing manager is one warning per run and no error
// report; a manager that is there but fails is still reported.
TEST(KeepAwake, WithoutAPowerManagerEveryRecordingGoesOnWithOneWarningAndNoReport) {
  RecordingApp app;
  app.power().set_has_manager(false);
  // The first recording is stopped but not saved, so the second start also has to queue it before
  // going on. Two recordings are needed to show that the warning isn't repeated.
  for (const char* name : {"a.m4a", "b.m4a"}) {
    auto started = app.start(std::nullopt, name);
    ASSERT_TRUE(started) << started.error().text();
    app.runtime().poll();
    EXPECT_TRUE(std::holds_alternative<capture_state::Recording>(app.state()));
    app.run(app.manager().release_keep_awake());
    ASSERT_TRUE(app.run(app.manager().stop_recording(false, std::nullopt)));
    app.runtime().poll();
  }
  const std::string warning =
      "WARN palvren_desktop::recording::manager: [RecordingManager] No sleep prevention on this system "
      "(no power manager): recording without it";
  std::size_t warnings = 0;
  // Adds 1 for a line equal to the whole warning, level and module included, and 0 otherwise.
  for (const auto& line : app.logs().lines()) warnings += line == warning;
  EXPECT_EQ(warnings, 1u) << app.logs().all();
  // Reports on other matters are allowed; just those that mention sleep prevention fail the test.
  for (const auto& report : app.reporter().reports()) {
    EXPECT_EQ(report.message.find("sleep prevention"), std::string::npos) << report.message;
  }
}

// The runtime ending (quit while recording) ends the keep-awake wait too.
TEST(KeepAwake, RuntimeShutdownReleasesTheAssertion) {
  // Held by pointer so that the test can destroy the app at a chosen point while the recording
  // still runs.
  auto app = std::make_unique<RecordingApp>();
  ASSERT_TRUE(app->start());
  auto& power = app->power();
  (void)power;
  // Keeps the power manager alive past the app, so its assertions can still be read after the
  // shutdown.
  auto power_ptr = app->app().state<platform::power::PowerManagement>();
  app.reset();
  // The static cast does no check at run time, so the fixture's power manager must really be the
  // simulated one.
  EXPECT_TRUE(std::static_pointer_cast<platform::power::SimulatedPowerManagement>(power_ptr)->active().empty());
}

}  // namespace
}  // namespace palvren::recording
