// The whole road of a recording: the real steps and set-up, the recording
// manager over a scripted capture platform, session identity over scripted
// backend calls, the upload queue; and the application killed at each point
// of the road, then started again.

#include <gtest/gtest.h>

#include <fstream>

#include "recording_orchestration/commands.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "recording_orchestration/recovery.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "services/background/manager.hpp"
#include "support/log_capture.hpp"

namespace palvren::recording::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::FlowApp;
using testing::FlowAppOptions;
using Paths = std::vector<std::string>;

// A sign-in, and the authentication manager publishes its user.
void sign_in(FlowApp& f, std::string id = "42") {
  apis::ApiUser user;
  user.id = std::move(id);
  auto auth = f.app().state<auth::AuthManager>();
  auth->set_tokens(auth::AuthTokens{"access-" + user.id, "refresh-" + user.id});
  auth->set_current_user(user);
}

// Drives the flow task until it waits for something.
rt::JoinHandle<StartResult> start_flow(FlowApp& f, std::optional<RecordingState> initial = std::nullopt) {
  auto handle = f.rt().spawn(f.orchestrator().start(std::move(initial), std::nullopt));
  // Past the title wait (nobody answers here) to the running capture, or
  // to the end of the flow.
  EXPECT_TRUE(f.drive_until([&] { return f.orchestrator().is_currently_recording() || handle.is_finished(); }));
  return handle;
}

std::vector<std::string> recorded_segments(FlowApp& f) {
  std::vector<std::string> out;
  for (const auto& p : std::filesystem::directory_iterator(f.data_dir())) {
    if (p.path().extension() == ".m4a") out.push_back(p.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RecordingFlow, TheRoadFromStartToTheUploadQueue) {
  FlowApp f;
  EXPECT_EQ(f.registered, (std::vector<std::string>{"RequestPermissionsManager", "StartingRecordingManager",
                                                    "CurrentlyRecordingManager", "SaveRecordingManager",
                                                    "OrchestrateRecordingFlow"}));
  std::vector<std::optional<std::string>> backups;  // at each event
  f.app().listen("recording-orchestrator-state-changed", [&](const shell::Event&) { backups.push_back(f.backup_step()); });
  auto flow = start_flow(f);
  ASSERT_TRUE(f.orchestrator().is_currently_recording());
  EXPECT_EQ(f.backup_step(), "Recording");
  auto snapshot = orchestrator_state_reply(f.orchestrator().get_current_state());
  EXPECT_EQ(snapshot["current_step"], "Recording");
  EXPECT_EQ(snapshot["recording_state"]["session"], apis::Json({{"Online", "s1"}}));

  // A second start while this one runs changes nothing.
  auto second = f.run(f.orchestrator().start(std::nullopt, std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "AlreadyRecording");
  EXPECT_TRUE(f.orchestrator().is_currently_recording());
  EXPECT_EQ(f.orchestrator().flows_started(), 1u);  // the refused start is not counted

  ASSERT_TRUE(f.recording().signal_stop("web"));
  ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  EXPECT_TRUE(flow.wait()->value().is_completed());
  // The permissions step is skipped (both granted): one event before each
  // of the other four and one at the end. Each event comes before its
  // step's backup, so it sees the previous step's.
  EXPECT_EQ(backups, (std::vector<std::optional<std::string>>{std::nullopt, "SessionCreation", "StartRecording",
                                                               "Recording", std::nullopt}));
  EXPECT_TRUE(orchestrator_state_reply(f.orchestrator().get_current_state()).is_null());
  EXPECT_EQ(f.queued_paths(), recorded_segments(f));
  EXPECT_EQ(f.queued_paths().size(), 1u);
  EXPECT_FALSE(f.backup_step());
}

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The recovery task after its sign-in check, by the user who recorded.
rt::Task<void> recover_and_resume(std::shared_ptr<OrchestrateRecordingFlow> orchestrator) {
  auto attempt = orchestrator->attempt_recovery(RecoveryContext{"42", wall_seconds()});
  auto outcome = co_await std::move(attempt);
  if (!outcome) co_return;
  auto resume = start_recording_from_successful_recovery(orchestrator, std::move(*outcome));
  co_await std::move(resume);
}

// Runs a finished flow's abort clean-up as the start command does.
void clean_up(FlowApp& f, rt::JoinHandle<StartResult>& flow) {
  ASSERT_TRUE(flow.is_finished());
  auto outcome = flow.wait()->value();
  ASSERT_FALSE(outcome.is_completed());
  f.run(f.orchestrator().cleanup_after_abort(outcome.step, outcome.state, outcome.disposition));
}

TEST(RecordingFlow, AWorkspacePolicyRefusalEndsTheFlowBeforeAnyCapture) {
  FlowApp f;
  f.sessions().created = tl::unexpected(services::palvren_api::CreateSessionError::recording_disabled());
  auto flow = start_flow(f);
  EXPECT_EQ(f.events().count("recording-blocked-by-policy"), 1u);
  ASSERT_TRUE(flow.is_finished());
  EXPECT_EQ(flow.wait()->value().step, RecordingStepKey::SessionCreation);
  clean_up(f, flow);
  EXPECT_FALSE(f.platform().active);
  EXPECT_TRUE(f.queued_paths().empty());
  EXPECT_FALSE(f.orchestrator().is_recording_flow_active());
}

TEST(RecordingFlow, ASignOutAbortDeletesTheAudioAndTheSession) {
  FlowApp f;
  auto flow = start_flow(f);
  const auto segments = recorded_segments(f);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_TRUE(f.recording().signal_abort());
  ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  clean_up(f, flow);
  for (const auto& p : segments) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(f.sessions().calls.back(), "delete s1");
  EXPECT_TRUE(f.queued_paths().empty());
}

// A sign-out while the meeting is recorded, through the background
// manager's listener: only the user's own discards the audio and the
// session; a token revoked elsewhere (the refresh answered 401, or without
// tokens) stops the recording and queues it with its session.
TEST(RecordingFlow, OnlyTheUsersOwnSignOutDiscardsTheRecording) {
  const std::vector<std::pair<auth::LogoutReason, bool>> cases = {
      {auth::LogoutReason::Kind::UserLogout, true},
      {auth::LogoutReason::Kind::TokenRefreshFailed401, false},
      {auth::LogoutReason::Kind::TokenRefreshFailedNoToken, false},
  };
  for (const auto& [reason, discarded] : cases) {
    SCOPED_TRACE(reason.json_form());
    FlowApp f;
    auto services = services::background::BackgroundServiceManager::create(
        f.app(), {}, std::make_shared<services::background::PowerStateService>());
    services->listen_for_auth_state_changes();
    f.app().manage(services);
    auto flow = start_flow(f);
    ASSERT_TRUE(f.orchestrator().is_currently_recording());
    const auto segments = recorded_segments(f);
    auth::AuthState signed_out;
    signed_out.logout_reason = reason;
    f.app().emit("auth-state-changed", auth::auth_state_payload(signed_out));
    ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
    auto outcome = flow.wait()->value();
    if (!outcome.is_completed()) clean_up(f, flow);
    ASSERT_TRUE(f.drive_until([&] { return !f.platform().active; }));
    const bool session_deleted =
        std::find(f.sessions().calls.begin(), f.sessions().calls.end(), "delete s1") != f.sessions().calls.end();
    EXPECT_EQ(session_deleted, discarded);
    for (const auto& p : segments) EXPECT_EQ(std::filesystem::exists(p), !discarded) << p;
    if (discarded) {
      EXPECT_TRUE(f.queued_paths().empty());
      continue;
    }
    EXPECT_TRUE(outcome.is_completed());
    EXPECT_EQ(f.queued_paths(), segments);
    EXPECT_EQ(f.queue().get_all_items()->front().metadata.session_id, "s1");
    EXPECT_FALSE(f.backup_step());
  }
}

TEST(RecordingFlow, ALostDeviceKeepsTheRecordingAndItsSession) {
  FlowApp f;
  auto flow = start_flow(f);
  const auto segments = recorded_segments(f);
  f.platform().emit(audio::pipeline_event::Stopped{audio::stop_reason::DeviceDisconnected{"USB mic"}});
  ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  EXPECT_EQ(f.backup_step(), "SaveRecording");  // until the clean-up has saved it
  clean_up(f, flow);
  EXPECT_EQ(f.queued_paths(), segments);
  EXPECT_FALSE(f.backup_step());
  for (const auto& p : segments) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  for (const auto& call : f.sessions().calls) EXPECT_NE(call, "delete s1");
}

// A save that the queue refused (a full disk) leaves the recording Stopped
// after its flow and clean-up have ended: a later pass of the queue's tick
// queues it once the queue takes it again, and never while a flow runs.
TEST(RecordingFlow, ARecordingWhoseSaveFailedIsQueuedOnceByALaterPass) {
  FlowApp f;
  UnsavedRecordingSalvage salvage(f.orchestrator_ptr(), f.manager().shared_from_this());
  auto stopped = [&f] { return std::holds_alternative<capture_state::Stopped>(f.run(f.manager().get_state())); };
  auto flow = start_flow(f);
  const auto segments = recorded_segments(f);
  f.queue().fail_saves = true;
  ASSERT_TRUE(f.recording().signal_stop("web"));
  ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  ASSERT_TRUE(flow.wait()->has_value());
  EXPECT_FALSE(flow.wait()->value().is_completed());
  clean_up(f, flow);
  EXPECT_TRUE(f.queued_paths().empty());
  ASSERT_TRUE(stopped());

  for (int pass = 0; pass < 3; ++pass) f.run(salvage.run());  // the queue still refuses
  EXPECT_TRUE(f.queued_paths().empty());
  EXPECT_TRUE(stopped());
  f.queue().fail_saves = false;
  f.run(salvage.run());
  EXPECT_EQ(f.queued_paths(), segments);
  EXPECT_FALSE(stopped());
  f.run(salvage.run());
  f.run(salvage.run());
  EXPECT_EQ(f.queued_paths(), segments);
}

// The passes of the queue's tick (every 5 s) that still cannot queue a
// stopped recording warn once per spell of failures, the others log at
// debug; a later recording whose save fails again is a spell of its own,
// even when the earlier one was saved by other means than the tick.
TEST(RecordingFlow, ASaveThatKeepsFailingIsWarnedOncePerSpell) {
  palvren::testing::ScopedLogCapture logs;
  FlowApp f;
  UnsavedRecordingSalvage salvage(f.orchestrator_ptr(), f.manager().shared_from_this());
  constexpr auto kWarned = "WARN palvren_desktop::recording::orchestration::setup: the stopped recording could not be queued";
  auto stopped = [&f] { return std::holds_alternative<capture_state::Stopped>(f.run(f.manager().get_state())); };
  auto stop_unsaved = [&] {
    auto flow = start_flow(f);
    f.queue().fail_saves = true;
    ASSERT_TRUE(f.recording().signal_stop("web"));
    ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
    clean_up(f, flow);
    ASSERT_TRUE(stopped());
  };
  ASSERT_NO_FATAL_FAILURE(stop_unsaved());
  for (int pass = 0; pass < 6; ++pass) f.run(salvage.run());
  EXPECT_EQ(logs->count(kWarned), 1u) << logs->all();
  // The user's own save queues it, not the tick.
  f.queue().fail_saves = false;
  ASSERT_TRUE(f.run(f.manager().save_recording("kept")));
  ASSERT_FALSE(stopped());
  f.run(salvage.run());

  ASSERT_NO_FATAL_FAILURE(stop_unsaved());
  for (int pass = 0; pass < 6; ++pass) f.run(salvage.run());
  EXPECT_EQ(logs->count(kWarned), 2u) << logs->all();
}

TEST(RecordingFlow, AStoppedRecordingIsLeftToTheFlowThatIsSavingIt) {
  FlowAppOptions options;
  options.hold_save = testing::SaveHold::BeforeHandOff;
  FlowApp f(options);
  UnsavedRecordingSalvage salvage(f.orchestrator_ptr(), f.manager().shared_from_this());
  auto flow = start_flow(f);
  ASSERT_TRUE(f.recording().signal_stop("web"));
  ASSERT_TRUE(f.drive_until(
      [&] { return std::holds_alternative<capture_state::Stopped>(f.run(f.manager().get_state())); }));
  for (int pass = 0; pass < 3; ++pass) f.run(salvage.run());
  EXPECT_TRUE(f.queued_paths().empty());
  EXPECT_TRUE(f.orchestrator().is_recording_flow_active());
}

// The queue's salvage of a stopped recording whose save failed, once the
// flow has ended: a recording with no file left is reset and reported as
// not salvaged (queued, it could only fail to read its files); files that
// are there, even empty, are queued; and while the flow's abort clean-up is
// still to save it, the salvage leaves it to that clean-up, which queues it
// under the meeting's title.
TEST(RecordingFlow, TheSalvageOfAStoppedRecording) {
  enum class Files { Removed, Empty, KeptWhileACleanUpSaves };
  for (const Files files : {Files::Removed, Files::Empty, Files::KeptWhileACleanUpSaves}) {
    SCOPED_TRACE(static_cast<int>(files));
    FlowAppOptions options;
    if (files == Files::KeptWhileACleanUpSaves) options.cleanup_gate = std::make_shared<testing::CleanupGate>();
    FlowApp f(options);
    palvren::testing::EventRecorder pages(f.app(), {"recording-state-changed"});
    UnsavedRecordingSalvage salvage(f.orchestrator_ptr(), f.manager().shared_from_this());
    auto stopped = [&f] { return std::holds_alternative<capture_state::Stopped>(f.run(f.manager().get_state())); };
    apis::UserEventGroup meeting;
    meeting.id = "e1";
    meeting.title = "Weekly-sync";
    RecordingState initial;
    initial.associated_event = meeting;
    auto flow = start_flow(f, initial);
    const auto segments = recorded_segments(f);
    ASSERT_FALSE(segments.empty());
    f.queue().fail_saves = true;
    ASSERT_TRUE(f.recording().signal_stop("web"));
    ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
    auto outcome = flow.wait()->value();
    ASSERT_FALSE(outcome.is_completed());
    std::optional<rt::JoinHandle<void>> cleanup;
    if (files == Files::KeptWhileACleanUpSaves) {
      cleanup = f.rt().spawn(f.orchestrator().cleanup_after_abort(outcome.step, outcome.state, outcome.disposition));
      ASSERT_TRUE(f.drive_until([&] { return options.cleanup_gate->waiting(); }));
    } else {
      clean_up(f, flow);
    }
    ASSERT_TRUE(stopped());
    f.queue().fail_saves = false;
    for (const auto& p : segments) {
      if (files == Files::Removed) std::filesystem::remove(p);
      if (files == Files::Empty) std::filesystem::resize_file(p, 0);
    }
    const std::size_t page_events_before = pages.count("recording-state-changed");

    for (int pass = 0; pass < 3; ++pass) f.run(salvage.run());

    std::vector<nlohmann::ordered_json> orphan_events;
    for (std::size_t i = 0; i < f.mixpanel().names.size(); ++i) {
      if (f.mixpanel().names[i] == "desktop_orphaned_stopped_state_recovered") {
        orphan_events.push_back(f.mixpanel().properties[i]);
      }
    }
    const auto items = *f.queue().get_all_items();
    switch (files) {
      case Files::Removed: {
        EXPECT_TRUE(items.empty());
        EXPECT_FALSE(stopped());
        ASSERT_EQ(orphan_events.size(), 1u);
        EXPECT_EQ(orphan_events[0]["salvaged"], false);
        EXPECT_EQ(orphan_events[0]["segment_count"], segments.size());
        ASSERT_GT(pages.count("recording-state-changed"), page_events_before);
        EXPECT_NE(pages.events("recording-state-changed").back().payload.dump().find("Idle"), std::string::npos)
            << pages.events("recording-state-changed").back().payload.dump();
        break;
      }
      case Files::Empty: {
        EXPECT_EQ(f.queued_paths(), segments);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<upload_queue::OrphanRecovery>(*items[0].metadata.origin));
        EXPECT_FALSE(stopped());
        EXPECT_TRUE(orphan_events.empty());
        break;
      }
      case Files::KeptWhileACleanUpSaves: {
        EXPECT_TRUE(items.empty());
        EXPECT_TRUE(stopped());
        options.cleanup_gate->open();
        ASSERT_TRUE(f.drive_until([&] { return cleanup->is_finished(); }));
        for (int pass = 0; pass < 3; ++pass) f.run(salvage.run());
        const auto saved = *f.queue().get_all_items();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(f.queued_paths(), segments);
        EXPECT_EQ(saved[0].metadata.origin, upload_queue::UploadOrigin{upload_queue::UserSaved{}});
        EXPECT_EQ(saved[0].metadata.final_filename.value_or("").rfind("Weekly-sync_", 0), 0u)
            << saved[0].metadata.final_filename.value_or("");
        EXPECT_FALSE(stopped());
        EXPECT_TRUE(orphan_events.empty());
        break;
      }
    }
  }
}

// The device is lost and the process is killed before the abort clean-up
// has saved the recording: the next start queues it once.
TEST(RecordingFlow, AKillBeforeAKeptRecordingIsSavedLosesNothing) {
  palvren::testing::TempHome home;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  std::vector<std::string> segments;
  {
    FlowApp before({home.path(), queue, true, sessions});
    sign_in(before);
    auto flow = start_flow(before);
    segments = recorded_segments(before);
    before.platform().emit(audio::pipeline_event::Stopped{audio::stop_reason::DeviceDisconnected{"USB mic"}});
    ASSERT_TRUE(before.drive_until([&] { return flow.is_finished(); }));
    EXPECT_FALSE(flow.wait()->value().is_completed());
    EXPECT_TRUE(before.queued_paths().empty());  // killed before the clean-up
  }
  FlowApp after({home.path(), queue, true, sessions});
  auto recovery =
      after.rt().spawn(recording_recovery_task(after.orchestrator_ptr(), after.app().state<auth::AuthManager>()));
  sign_in(after);
  ASSERT_TRUE(after.drive_until([&] { return recovery.is_finished(); }));
  EXPECT_FALSE(after.platform().active);
  EXPECT_EQ(after.queued_paths(), segments);
  EXPECT_FALSE(after.backup_step());
  for (const auto& call : sessions->calls) EXPECT_NE(call, "delete s1");
}

// ---- killed and started again ------------------------------------------------------

enum class KillAt { PermissionWait, TitleWait, CaptureStarted, Recording, SavingBeforeHandOff, SavingAfterHandOff };

struct KillCase {
  std::string name;
  KillAt at;
  bool backend_reachable_after;
};

// Brings a flow of `f`, recorded by the user "42", to the point `at`.
void run_until(FlowApp& f, KillAt at) {
  sign_in(f);
  f.rt().spawn(f.orchestrator().start(std::nullopt, std::nullopt));
  auto recording = [&] { return f.orchestrator().is_currently_recording(); };
  switch (at) {
    case KillAt::PermissionWait: {
      auto manager = f.app().state<steps::request_permissions::RequestPermissionsManager>();
      ASSERT_TRUE(f.drive_until([&] { return manager->has_pending(); }));
      break;
    }
    case KillAt::TitleWait:
      ASSERT_TRUE(f.drive_until([&] { return f.backup_step() == "SessionCreation"; }, 2s));
      break;
    case KillAt::CaptureStarted:
      ASSERT_TRUE(f.drive_until(recording));
      ASSERT_EQ(f.backup_step(), "Recording");
      break;
    case KillAt::Recording:
      ASSERT_TRUE(f.drive_until(recording));
      f.rt().advance(10min);
      ASSERT_TRUE(recording());
      break;
    case KillAt::SavingBeforeHandOff:
    case KillAt::SavingAfterHandOff: {
      ASSERT_TRUE(f.drive_until(recording));
      ASSERT_TRUE(f.recording().signal_stop(std::nullopt));
      const std::size_t queued = at == KillAt::SavingAfterHandOff ? 1 : 0;
      ASSERT_TRUE(f.drive_until([&] { return f.backup_step() == "SaveRecording" && f.queued_paths().size() == queued; }));
      f.rt().advance(1s);
      ASSERT_EQ(f.queued_paths().size(), queued);
      break;
    }
  }
}

TEST(RecordingFlow, AKilledRecordingEndsInTheQueueOnceOrRecordsOn) {
  const std::vector<KillCase> cases = {
      {"permission wait", KillAt::PermissionWait, true},
      {"title wait", KillAt::TitleWait, true},
      {"capture just started", KillAt::CaptureStarted, true},
      {"recording", KillAt::Recording, true},
      {"recording, backend unreachable after", KillAt::Recording, false},
      {"saving, before the hand-off", KillAt::SavingBeforeHandOff, true},
      {"saving, after the hand-off", KillAt::SavingAfterHandOff, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    palvren::testing::TempHome home;
    auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
    auto sessions = std::make_shared<testing::ScriptedSessionApi>();
    {
      FlowAppOptions first{home.path(), queue, c.at != KillAt::PermissionWait, sessions};
      if (c.at == KillAt::SavingBeforeHandOff) first.hold_save = testing::SaveHold::BeforeHandOff;
      if (c.at == KillAt::SavingAfterHandOff) first.hold_save = testing::SaveHold::AfterHandOff;
      FlowApp before(first);
      run_until(before, c.at);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (!c.backend_reachable_after) {
      sessions->read = tl::unexpected(services::palvren_api::GetSessionError{std::nullopt, "connection refused"});
    }
    FlowApp after({home.path(), queue, true, sessions});
    const auto before_restart = recorded_segments(after);
    // The next start is signed in as the user who recorded.
    sign_in(after);
    auto resumed = after.rt().spawn(
        recording_recovery_task(after.orchestrator_ptr(), after.app().state<auth::AuthManager>()));
    ASSERT_TRUE(after.drive_until([&] { return after.orchestrator().is_currently_recording() || resumed.is_finished(); }));
    if (after.orchestrator().is_currently_recording()) {
      ASSERT_TRUE(after.recording().signal_stop(std::nullopt));
    }
    ASSERT_TRUE(after.drive_until([&] { return resumed.is_finished(); }));
    EXPECT_FALSE(after.orchestrator().is_recording_flow_active());
    EXPECT_FALSE(after.backup_step());
    // Nothing recorded before the restart is lost, and nothing is queued twice.
    const auto all = recorded_segments(after);
    for (const auto& p : before_restart) EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << p;
    auto queued = after.queued_paths();
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, all);
    EXPECT_TRUE(std::adjacent_find(queued.begin(), queued.end()) == queued.end());
  }
}

// Killed while recording; the next start decides at once, for the sign-in
// it starts with. The capture records on only for the user who recorded,
// minutes after the kill; signed out, for anyone else, or later, nothing is
// captured and the segments are queued at start for their own account, which
// a user who signs in later does not change.
TEST(RecordingFlow, ARecoveredCaptureRecordsOnOnlyForItsOwnUserMinutesAfterTheKill) {
  struct Case {
    std::string name;
    std::optional<std::string> user_at_start;
    std::chrono::hours clock_moved;  // on the wall clock only
    bool records_on;
  };
  const std::vector<Case> cases = {
      {"the same user", "42", 0h, true},
      {"another user", "7", 0h, false},
      {"the same user, seven hours on", "42", 7h, false},
      {"signed out, the same user signs in a minute later", std::nullopt, 0h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    palvren::testing::TempHome home;
    auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
    auto sessions = std::make_shared<testing::ScriptedSessionApi>();
    {
      FlowApp before({home.path(), queue, true, sessions});
      run_until(before, KillAt::Recording);
      if (::testing::Test::HasFatalFailure()) return;
    }
    FlowApp after({home.path(), queue, true, sessions});
    const auto crashed = recorded_segments(after);
    ASSERT_EQ(crashed.size(), 1u);
    if (c.user_at_start) sign_in(after, *c.user_at_start);
    const auto offset = c.clock_moved;
    auto recovery = after.rt().spawn(recording_recovery_task(
        after.orchestrator_ptr(), after.app().state<auth::AuthManager>(),
        [offset] { return wall_seconds() + std::chrono::duration_cast<std::chrono::seconds>(offset).count(); }));
    ASSERT_TRUE(after.drive_until([&] { return after.orchestrator().is_currently_recording() || recovery.is_finished(); }));
    EXPECT_EQ(after.orchestrator().is_currently_recording(), c.records_on);
    EXPECT_EQ(after.platform().active.has_value(), c.records_on);
    if (c.records_on) {
      ASSERT_TRUE(after.recording().signal_stop(std::nullopt));
      ASSERT_TRUE(after.drive_until([&] { return recovery.is_finished(); }));
      EXPECT_EQ(recorded_segments(after).size(), 2u);
      EXPECT_EQ(after.queued_paths(), recorded_segments(after));
    } else {
      // Queued before anyone signs in.
      EXPECT_EQ(after.queued_paths(), crashed);
      if (!c.user_at_start) {
        after.rt().advance(1min);
        sign_in(after, "42");
        after.rt().advance(1s);
      }
      EXPECT_FALSE(after.platform().active);
      EXPECT_EQ(recorded_segments(after), crashed) << "no new segment";
      EXPECT_EQ(after.queued_paths(), crashed);
      const auto item = after.queue().get_all_items()->front();
      EXPECT_TRUE(std::holds_alternative<upload_queue::OrphanRecovery>(*item.metadata.origin));
      EXPECT_EQ(item.metadata.session_id, "s1");
      // The account it was recorded under, whoever the start is signed in as.
      EXPECT_EQ(item.user_id, "42");
    }
    EXPECT_FALSE(after.backup_step());
    EXPECT_FALSE(after.orchestrator().is_recording_flow_active());
  }
}

// A backup written before owners were kept names nobody: it is not queued for
// nobody at start, but waits for the first user who signs in, however late.
TEST(RecordingFlow, ABackupWithoutAnOwnerWaitsForTheFirstSignedInUser) {
  palvren::testing::TempHome home;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  std::filesystem::path backup_file;
  {
    FlowApp before({home.path(), queue, true, sessions});
    run_until(before, KillAt::Recording);
    if (::testing::Test::HasFatalFailure()) return;
    backup_file = before.data_dir() / kBackupStoreName;
  }
  auto stored = apis::Json::parse(std::ifstream(backup_file));
  ASSERT_TRUE(stored.contains(kBackupKey)) << stored.dump();
  stored[kBackupKey].erase("sign_in");
  stored[kBackupKey].erase("user_id");
  std::ofstream(backup_file) << stored.dump();

  FlowApp after({home.path(), queue, true, sessions});
  const auto crashed = recorded_segments(after);
  auto recovery =
      after.rt().spawn(recording_recovery_task(after.orchestrator_ptr(), after.app().state<auth::AuthManager>()));
  after.rt().advance(1h);
  EXPECT_FALSE(recovery.is_finished());
  EXPECT_TRUE(after.queued_paths().empty());
  EXPECT_EQ(after.backup_step(), "Recording");
  sign_in(after, "7");
  ASSERT_TRUE(after.drive_until([&] { return recovery.is_finished(); }));
  EXPECT_FALSE(after.platform().active);
  EXPECT_EQ(after.queued_paths(), crashed);
  EXPECT_FALSE(after.backup_step());
}

// Killed in the first seconds of a capture, before any audio reached the
// file: the next start finds an empty m4a. When that start may not take the
// recording up (its one recovery attempt was used by a start that was killed
// too), the empty capture is all there is of the recording: it is discarded,
// and the session is ended rather than left active with nothing ever
// uploaded to it. (A start that may take it up records on in a new segment:
// StartingStep.RecoveryAddsASegmentAfterTheLastIntactOne.)
TEST(RecordingFlow, AnEmptyCaptureLeftByAKillIsDiscardedAndItsSessionEnded) {
  palvren::testing::TempHome home;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  std::vector<std::string> captured;
  std::filesystem::path backup_file;
  {
    FlowApp before({home.path(), queue, true, sessions});
    run_until(before, KillAt::CaptureStarted);
    if (::testing::Test::HasFatalFailure()) return;
    captured = recorded_segments(before);
    backup_file = before.data_dir() / kBackupStoreName;
  }
  ASSERT_EQ(captured.size(), 1u);
  std::filesystem::resize_file(captured[0], 0);
  // The recovery attempt was used by a start that was killed as early.
  auto stored = apis::Json::parse(std::ifstream(backup_file));
  ASSERT_TRUE(stored.contains(kBackupKey)) << stored.dump();
  stored[kBackupKey]["recovery_attempts_count"] = MAX_RECOVERY_ATTEMPTS;
  std::ofstream(backup_file) << stored.dump();

  FlowApp after({home.path(), queue, true, sessions});
  auto resumed = after.rt().spawn(recover_and_resume(after.orchestrator_ptr()));
  ASSERT_TRUE(after.drive_until([&] { return resumed.is_finished(); }));
  EXPECT_FALSE(after.orchestrator().is_recording_flow_active());
  EXPECT_FALSE(after.backup_step());
  EXPECT_TRUE(after.queued_paths().empty());
  EXPECT_FALSE(std::filesystem::exists(captured[0]));
  EXPECT_EQ(std::count(sessions->calls.begin(), sessions->calls.end(), "end s1"), 1);
}

// Killed right after the user's stop, before the save's backup (the
// stopped recording stored, the backup still naming the Recording step): the
// restart saves the stopped recording once and captures nothing more.
TEST(RecordingFlow, AKillBetweenTheStopAndTheSaveQueuesTheRecordingOnce) {
  palvren::testing::TempHome home;
  palvren::testing::TempHome snapshot;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto at_kill = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  std::vector<std::string> stopped_with;
  {
    FlowApp before({home.path(), queue, true, sessions});
    bool taken = false;
    before.app().listen("recording-state-changed", [&](const shell::Event& e) {
      if (taken || !e.payload.is_object() || !e.payload.contains("Stopped")) return;
      taken = true;
      std::filesystem::copy(home.path(), snapshot.path(),
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
      ASSERT_TRUE(at_kill->save_all_items(*queue->get_all_items()));
      stopped_with = recorded_segments(before);
    });
    sign_in(before);
    auto flow = start_flow(before);
    ASSERT_TRUE(before.recording().signal_stop("web"));
    ASSERT_TRUE(before.drive_until([&] { return flow.is_finished(); }));
    ASSERT_TRUE(taken);
  }
  ASSERT_EQ(stopped_with.size(), 1u);
  // The home as the kill left it: its stored paths name its own capture
  // folder (a store naming files elsewhere is never followed).
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry.path());
  std::filesystem::copy(snapshot.path(), home.path(), std::filesystem::copy_options::recursive);
  FlowApp after({home.path(), at_kill, true, sessions});
  ASSERT_EQ(after.backup_step(), "Recording");
  auto recovery =
      after.rt().spawn(recording_recovery_task(after.orchestrator_ptr(), after.app().state<auth::AuthManager>()));
  sign_in(after);
  ASSERT_TRUE(after.drive_until([&] { return after.orchestrator().is_currently_recording() || recovery.is_finished(); }));
  if (after.orchestrator().is_currently_recording()) {
    ASSERT_TRUE(after.recording().signal_stop(std::nullopt));
  }
  ASSERT_TRUE(after.drive_until([&] { return recovery.is_finished(); }));
  EXPECT_FALSE(after.backup_step());
  // Nothing new was captured.
  EXPECT_EQ(recorded_segments(after), stopped_with);
  EXPECT_EQ(after.queue().get_all_items()->size(), 1u);
  EXPECT_EQ(after.queued_paths(), stopped_with);
}

// Killed while recording; the user records another meeting in the next run
// before its recovery has run: the first recording's segments are queued
// before the new flow's backup replaces the one that named them, and the
// recovery finds nothing left to do.
TEST(RecordingFlow, ANewFlowQueuesTheSegmentsOfTheBackupItReplaces) {
  palvren::testing::TempHome home;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  std::vector<std::string> crashed;
  {
    FlowApp before({home.path(), queue, true, sessions});
    run_until(before, KillAt::Recording);
    crashed = recorded_segments(before);
  }
  ASSERT_EQ(crashed.size(), 1u);
  FlowApp after({home.path(), queue, true, sessions});
  auto flow = start_flow(after);
  ASSERT_TRUE(after.orchestrator().is_currently_recording());
  ASSERT_EQ(after.queued_paths(), crashed);
  const auto first = after.queue().get_all_items()->front();
  EXPECT_TRUE(std::holds_alternative<upload_queue::OrphanRecovery>(*first.metadata.origin));
  EXPECT_EQ(first.metadata.session_id, "s1");
  ASSERT_TRUE(after.recording().signal_stop(std::nullopt));
  ASSERT_TRUE(after.drive_until([&] { return flow.is_finished(); }));
  sign_in(after);
  auto recovery =
      after.rt().spawn(recording_recovery_task(after.orchestrator_ptr(), after.app().state<auth::AuthManager>()));
  ASSERT_TRUE(after.drive_until([&] { return recovery.is_finished(); }));
  EXPECT_FALSE(after.orchestrator().is_recording_flow_active());
  auto queued = after.queued_paths();
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, recorded_segments(after));
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(after.queue().get_all_items()->size(), 2u);
}

TEST(RecordingFlow, AUserStartWhileRecoveryRunsIsRefused) {
  palvren::testing::TempHome home;
  auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
  auto sessions = std::make_shared<testing::ScriptedSessionApi>();
  {
    FlowApp before({home.path(), queue, true, sessions});
    run_until(before, KillAt::Recording);
  }
  sessions->read_delay = 3s;
  FlowApp after({home.path(), queue, true, sessions});
  auto recovery = after.rt().spawn(recover_and_resume(after.orchestrator_ptr()));
  after.rt().poll();
  auto user = after.rt().run_value(after.orchestrator().start(std::nullopt, std::nullopt), 1s);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().debug(), "AlreadyRecording");
  ASSERT_TRUE(after.drive_until([&] { return after.orchestrator().is_currently_recording(); }));
  ASSERT_TRUE(after.platform().active);
  auto state = after.orchestrator().get_current_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->second.recording_file_paths.back(), *after.platform().active);
  EXPECT_EQ(state->second.recording_file_paths.size(), 2u);
}

}  // namespace
}  // namespace palvren::recording::orchestration
