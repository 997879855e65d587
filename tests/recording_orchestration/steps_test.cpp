// The five steps over a scripted recording service, scripted session calls
// and a manual clock: decisions and pipeline events of the running
// recording, the permission decision, sessions, capture start, names and
// the two kinds of abort clean-up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/directories.hpp"
#include "mixpanel/mixpanel.hpp"
#include "recording_orchestration/fake_recording_service.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "recording_orchestration/steps/save_recording.hpp"
#include "recording_orchestration/steps/session_creation.hpp"
#include "recording_orchestration/steps/starting_recording.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "http_client/drive.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"
#include "upload_queue/file_names.hpp"
#include "utils/confined_path.hpp"

namespace palvren::recording::orchestration {
namespace {

using namespace std::chrono_literals;
using palvren::testing::TestRuntime;
using testing::FakeRecordingService;
namespace cr = steps::currently_recording;
namespace pe = audio::pipeline_event;
namespace sr = audio::stop_reason;
using Calls = std::vector<std::string>;

// Keeps each tracked event twice. The copy in `events` is plain json, which sorts its members and
// suits comparisons by value; the copy in `texts` is dumped from the ordered form, so a test can
// also check the order in which the members are sent.
class RecordedMixpanel final : public mixpanel::MixpanelService {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> texts;  // the properties as sent, members in their order
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    // An event without properties is kept as a json null here and as "none" in `texts`.
    events.emplace_back(std::string(event.name), properties.value_or(nullptr));
    texts.push_back(properties ? properties->dump() : "none");
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}
};

// ---- the recording step ------------------------------------------------------

struct OutcomeCase {
  // One way for a recording to end. `act` runs once the step is waiting; `calls` is the exact list
  // the service must have seen by the end, so an empty list means that the step left the service
  // alone.
  std::string name;
  bool pipeline;
  std::function<void(cr::CurrentlyRecordingManager&, FakeRecordingService&)> act;
  Calls calls;
  std::optional<std::string> abort_reason;  // none: Continue
  AbortDisposition disposition = AbortDisposition::Keep;
};

TEST(RecordingStep, EachOutcomeMakesItsCallsAndEndsTheStepItsWay) {
  auto send = [](FakeRecordingService& s, audio::PipelineEvent e) { (void)s.pipeline->send(std::move(e)); };
  const std::vector<OutcomeCase> cases = {
      {"stop with a source", true, [](auto& m, auto&) { ASSERT_TRUE(m.signal_stop("toolbar")); },
       {"stop emit=true source=toolbar"}, std::nullopt},
      {"stop without a pipeline", false, [](auto& m, auto&) { ASSERT_TRUE(m.signal_stop(std::nullopt)); }, {},
       std::nullopt},
      {"the user's abort", true, [](auto& m, auto&) { ASSERT_TRUE(m.signal_abort()); },
       {"stop emit=true source=none", "reset"}, "Recording aborted: user aborted recording",
       AbortDisposition::Discard},
      {"the user's abort without a pipeline", false, [](auto& m, auto&) { ASSERT_TRUE(m.signal_abort()); }, {},
       "Recording aborted: user aborted recording", AbortDisposition::Discard},
      {"a lost device", true,
       [&](auto&, auto& s) { send(s, pe::Stopped{sr::DeviceDisconnected{"USB mic"}}); }, {},
       "Recording aborted: audio device disconnected: USB mic", AbortDisposition::Keep},
      {"sleep stops the pipeline", true,
       [&](auto&, auto& s) {
         // Neither the producer's stop without an error nor the warning may turn the outcome into
         // an abort. The closing Stopped with SystemSleep ends the step with Continue, and no stop
         // call is made because the pipeline has already stopped by itself.
         send(s, pe::ProducerStopped{audio::AudioSource::Microphone, std::nullopt});
         send(s, pe::Warning{"slow"});
         send(s, pe::Stopped{sr::SystemSleep{}});
       },
       {}, std::nullopt},
      {"the pipeline's channel closes", true, [](auto&, auto& s) { s.pipeline.reset(); }, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    auto service = std::make_shared<FakeRecordingService>();
    if (c.pipeline) service->run_pipeline();
    capture_state::Recording running;
    // The service has to look as if a recording were running before the step starts, in the cases
    // without a pipeline as well.
    running.recording_filepath = "a.m4a";
    service->state = running;
    auto manager = std::make_shared<cr::CurrentlyRecordingManager>(service);
    cr::CurrentlyRecordingStep step(manager);
    RecordingState state = RecordingStateBuilder().detected_platform("zoom").build().value();
    auto run = rt.spawn(step.start(state));
    // The step registers its pending outcome only when it is polled. Without this poll, `act`
    // would find nothing to signal and get "no pending recording outcome".
    rt.poll();
    ASSERT_TRUE(manager->has_pending());
    c.act(*manager, *service);
    rt.poll();
    ASSERT_TRUE(run.is_finished());
    StepOutcome outcome = std::move(*run.wait());
    EXPECT_EQ(service->calls, c.calls);
    // The step hands the state back unchanged whichever way it ends; the zoom platform set above
    // would show a state that was rebuilt or emptied.
    EXPECT_EQ(outcome.state, state);
    if (c.abort_reason) {
      ASSERT_TRUE(outcome.is_abort());
      EXPECT_EQ(outcome.reason, *c.abort_reason);
      EXPECT_EQ(outcome.disposition, c.disposition);
    } else {
      EXPECT_TRUE(outcome.is_continue());
    }
    // The end of the step clears the pending outcome, so a second decision is refused with an
    // error instead of being stored for the next recording.
    EXPECT_FALSE(manager->has_pending());
    EXPECT_EQ(manager->signal_stop(std::nullopt).error(), "no pending recording outcome");
  }
}

// A decision handed in while the pipeline's events queue up is taken, never
// lost behind them: whichever of the two the wait looks at first, the stop
// or abort ends it. Many rounds, since the order is chosen at random.
TEST(RecordingStep, ADecisionAmongQueuedPipelineEventsIsNeverLost) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "stop");
    for (int round = 0; round < 200; ++round) {
      TestRuntime rt;
      auto service = std::make_shared<FakeRecordingService>();
      service->run_pipeline();
      capture_state::Recording running;
      running.recording_filepath = "a.m4a";
      service->state = running;
      auto manager = std::make_shared<cr::CurrentlyRecordingManager>(service);
      auto wait = rt.spawn(manager->await_recording_outcome());
      rt.poll();
      ASSERT_TRUE(manager->has_pending());
      // Events are queued on both sides of the decision, five before and five after, and nothing
      // is polled in between. When the wait wakes, it finds all eleven things ready at once and
      // has to pick out the decision.
      for (int i = 0; i < 5; ++i) (void)service->pipeline->send(pe::StatsUpdate{});
      ASSERT_TRUE(abort ? manager->signal_abort() : manager->signal_stop("web"));
      for (int i = 0; i < 5; ++i) (void)service->pipeline->send(pe::Warning{"late"});
      rt.poll();
      ASSERT_TRUE(wait.is_finished()) << "round " << round;
      auto outcome = std::move(*wait.wait());
      // The manager's outcome holds a value for a stop and an error for an abort, hence the
      // comparison with the negated flag.
      EXPECT_EQ(static_cast<bool>(outcome), !abort) << "round " << round;
      // This has to be an ASSERT, since reading the front of an empty list on the next line would
      // be undefined.
      ASSERT_FALSE(service->calls.empty()) << "round " << round;
      EXPECT_EQ(service->calls.front(), abort ? "stop emit=true source=none" : "stop emit=true source=web");
      // Leaves at the first failing round, so that one defect isn't reported up to two hundred
      // times.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(RecordingStep, AWaitThatGoesAwayLeavesNoSenderBehind) {
  TestRuntime rt;
  auto service = std::make_shared<FakeRecordingService>();
  auto manager = std::make_shared<cr::CurrentlyRecordingManager>(service);
  // A signal before anyone waits is refused, not remembered for the wait that follows.
  EXPECT_EQ(manager->signal_abort().error(), "no pending recording outcome");
  auto run = rt.spawn(manager->await_recording_outcome());
  rt.poll();
  // A second wait fails at once and must not replace the first one's sender; it is the first that
  // is aborted below.
  auto second = rt.run_value(manager->await_recording_outcome());
  EXPECT_EQ(second.error().message, "a recording outcome is already pending");
  run.abort();
  // The aborted task gives up its pending outcome only when the runtime runs again, so the poll
  // must come before the check.
  rt.poll();
  EXPECT_FALSE(manager->has_pending());
  // A new wait must get past the "already pending" check and receive its own decision. A sender
  // left behind by the aborted wait would make it fail here.
  auto again = rt.spawn(manager->await_recording_outcome());
  rt.poll();
  ASSERT_TRUE(manager->signal_stop(std::nullopt));
  rt.poll();
  ASSERT_TRUE(again.is_finished());
  EXPECT_TRUE(again.wait()->has_value());
}

TEST(RecordingStep, PipelineFailuresAreDescribedAndOtherEventsAreNot) {
  using Mic = std::integral_constant<audio::AudioSource, audio::AudioSource::Microphone>;
  // Events that mean a failure get a text, and planned ends or mere progress get none.
  // ProducerStopped can be either: with the error "gone" it is described, without an error it
  // isn't. The text reaches the user's flow as the abort reason, after "Recording aborted: ", as
  // the lost device in the outcome table shows.
  const std::vector<std::pair<audio::PipelineEvent, std::optional<std::string>>> cases = {
      {pe::Stopped{sr::ProducerFailed{audio::AudioSource::SystemAudio, "tap lost"}}, "SystemAudio producer failed: tap lost"},
      {pe::Stopped{sr::ProcessorError{"nan"}}, "audio processor error: nan"},
      {pe::Stopped{sr::DeviceDisconnected{"AirPods"}}, "audio device disconnected: AirPods"},
      {pe::Stopped{sr::PermissionRevoked{}}, "audio capture permission revoked"},
      {pe::ProducerStartFailed{Mic::value, "busy"}, "Microphone producer failed to start: busy"},
      {pe::ProducerStopped{Mic::value, std::string("gone")}, "Microphone producer stopped: gone"},
      {pe::Error{"boom"}, "pipeline error: boom"},
      {pe::Stopped{sr::UserRequested{}}, std::nullopt},
      {pe::Stopped{sr::ProducersEnded{}}, std::nullopt},
      {pe::Stopped{sr::SystemSleep{}}, std::nullopt},
      {pe::Stopped{sr::Timeout{}}, std::nullopt},
      {pe::ProducerStopped{Mic::value, std::nullopt}, std::nullopt},
      {pe::Started{true, true}, std::nullopt},
      {pe::ProducerStarted{Mic::value}, std::nullopt},
      {pe::StatsUpdate{}, std::nullopt},
      {pe::Warning{"w"}, std::nullopt},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(cr::describe_pipeline_failure(event), text) << audio::debug_string(event);
  }
}

// ---- the permission step --------------------------------------------------------

TEST(PermissionsStep, AMissingPermissionWaitsForTheUsersDecision) {
  TestRuntime rt;
  const RecordingState nothing;
  // The manager's check captures this flag by reference, so setting it later in the test grants
  // the permission without building a new manager.
  bool granted = false;
  auto manager = std::make_shared<steps::request_permissions::RequestPermissionsManager>(
      [&granted]() -> rt::Task<bool> { co_return granted; });
  steps::request_permissions::RequestPermissionsStep step(manager);
  EXPECT_FALSE(rt.run_value(step.should_skip_step(nothing)));
  EXPECT_EQ(manager->complete_permissions().error(), "no pending recording permissions decision");

  auto completed = rt.spawn(step.start(nothing));
  rt.poll();
  // Completing uses up the pending decision at once, before the waiting step has been polled. That
  // is why the abort on the next line is already refused.
  ASSERT_TRUE(manager->complete_permissions());
  EXPECT_EQ(manager->abort_permissions().error(), "no pending recording permissions decision");
  rt.poll();
  EXPECT_TRUE(completed.wait()->is_continue());

  auto aborted = rt.spawn(step.start(nothing));
  rt.poll();
  ASSERT_TRUE(manager->abort_permissions());
  rt.poll();
  EXPECT_EQ(aborted.wait()->reason, "Permissions request aborted: user cancelled permissions request");

  // A flow that goes away while it waits takes its sender with it.
  auto dropped = rt.spawn(step.start(nothing));
  rt.poll();
  // Aborting the task stands for a flow that ends without any decision. The next start must wait
  // for a decision of its own and not finish on something the dropped one left behind.
  dropped.abort();
  rt.poll();
  EXPECT_FALSE(manager->has_pending());
  auto next = rt.spawn(step.start(nothing));
  rt.poll();
  EXPECT_FALSE(next.is_finished());
  ASSERT_TRUE(manager->complete_permissions());
  rt.poll();
  EXPECT_TRUE(next.wait()->is_continue());

  // Recovery asks nobody.
  auto recovered = rt.run_value(step.attempt_recovery(nothing));
  // With the permission still missing, recovery ends in an abort straight away and leaves nothing
  // pending. With it granted, the same call continues.
  EXPECT_TRUE(recovered.is_abort());
  EXPECT_FALSE(manager->has_pending());
  granted = true;
  EXPECT_TRUE(rt.run_value(step.should_skip_step(nothing)));
  EXPECT_TRUE(rt.run_value(step.attempt_recovery(nothing)).is_continue());
}

// ---- the session step -----------------------------------------------------------------

class ScriptedSessions final : public services::session_identity::ManageSessionCreation {
 public:
  // The log holds each call with its arguments in the order made, for example "associate s1 e1",
  // so one comparison checks the calls, their ids and their order.
  Calls calls;
  // What the next create and read calls answer. Tests overwrite these between calls; unless
  // changed, creation succeeds with s1 and the session reads as Active.
  tl::expected<std::string, services::palvren_api::CreateSessionError> created = std::string("s1");
  tl::expected<apis::SessionState, services::palvren_api::GetSessionError> read = apis::SessionState::Active;

  rt::Task<void> reset_for_new_recording() override {
    calls.push_back("reset");
    co_return;
  }
  rt::Task<tl::expected<std::string, services::palvren_api::CreateSessionError>> create_session() override {
    calls.push_back("create");
    co_return created;
  }
  rt::Task<void> associate_with_event(std::string session_id, std::string event_id) override {
    calls.push_back("associate " + session_id + " " + event_id);
    co_return;
  }
  rt::Task<tl::expected<apis::SessionState, services::palvren_api::GetSessionError>> get_session_state(
      std::string session_id) override {
    calls.push_back("get " + session_id);
    co_return read;
  }
  rt::Task<tl::expected<void, std::string>> delete_session(std::string session_id) override {
    calls.push_back("delete " + session_id);
    co_return tl::expected<void, std::string>{};
  }
};

// The id is always e1, which is what the association call is expected to carry; only the title
// differs between tests.
apis::UserEventGroup meeting(std::string title) {
  apis::UserEventGroup g;
  g.id = "e1";
  g.title = std::move(title);
  return g;
}

TEST(SessionStep, StartGivesOnlineOfflineOrAPolicyAbort) {
  TestRuntime rt;
  auto sessions = std::make_shared<ScriptedSessions>();
  steps::session_creation::SessionCreationStep step(sessions);
  int blocked = 0;
  // Counts the policy callbacks. It must end at one after three starts: neither the successful
  // start nor the one that went offline may trigger it.
  step.set_policy_block_callback([&] { ++blocked; });
  RecordingState with_event;
  with_event.associated_event = meeting("Standup");

  auto online = rt.run_value(step.start(with_event));
  EXPECT_EQ(online.state.session, Session::online("s1"));
  // The reset must come before the creation, and the event can be associated only afterwards
  // because the call needs the new session's id.
  EXPECT_EQ(sessions->calls, (Calls{"reset", "create", "associate s1 e1"}));

  sessions->calls.clear();
  // A creation that fails for any reason other than the policy lets the recording go on offline.
  // There is no session id then, so no association is attempted.
  sessions->created = tl::unexpected(services::palvren_api::CreateSessionError::other("status=500"));
  auto offline = rt.run_value(step.start(with_event));
  EXPECT_TRUE(offline.is_continue());
  EXPECT_EQ(offline.state.session, Session::offline());
  EXPECT_EQ(sessions->calls, (Calls{"reset", "create"}));

  sessions->created = tl::unexpected(services::palvren_api::CreateSessionError::recording_disabled());
  auto refused = rt.run_value(step.start(with_event));
  ASSERT_TRUE(refused.is_abort());
  EXPECT_EQ(refused.reason, "Recording is disabled for this workspace");
  // A refused start leaves the session unset, which differs from the offline session that a failed
  // creation sets.
  EXPECT_FALSE(refused.state.session);
  EXPECT_EQ(blocked, 1);
}

TEST(SessionStep, RecoveryAbortsOnlyForAnUnknownOrEndedSession) {
  using services::palvren_api::GetSessionError;
  // What the backend answers for the stored session and the reason recovery must abort with; no
  // reason means that it continues.
  struct Case {
    std::string name;
    tl::expected<apis::SessionState, GetSessionError> read;
    std::optional<std::string> abort;
  };
  // Only an answer that settles the session's fate aborts: 404, Ended or Uploaded. A timeout,
  // which carries no status, and a 503 leave it unknown, so the recording goes on rather than
  // being given up because the network is down.
  const std::vector<Case> cases = {
      {"active", apis::SessionState::Active, std::nullopt},
      {"manual", apis::SessionState::Manual, std::nullopt},
      {"not found", tl::unexpected(GetSessionError{404, "get_session failed: 404"}),
       "Session not found during recovery: get_session failed: 404"},
      {"offline at start-up", tl::unexpected(GetSessionError{std::nullopt, "get_session failed: timeout"}),
       std::nullopt},
      {"server error", tl::unexpected(GetSessionError{503, "get_session failed: 503"}), std::nullopt},
      {"ended", apis::SessionState::Ended, "Session is in terminal state Ended, aborting recovery"},
      {"uploaded", apis::SessionState::Uploaded, "Session is in terminal state Uploaded, aborting recovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    auto sessions = std::make_shared<ScriptedSessions>();
    sessions->read = c.read;
    steps::session_creation::SessionCreationStep step(sessions);
    RecordingState state;
    state.session = Session::online("s9");
    auto outcome = rt.run_value(step.attempt_recovery(state));
    EXPECT_EQ(outcome.state, state);
    if (c.abort) {
      ASSERT_TRUE(outcome.is_abort());
      EXPECT_EQ(outcome.reason, *c.abort);
    } else {
      EXPECT_TRUE(outcome.is_continue());
    }
    // Recovery only reads the session. It doesn't reset, create or delete one, even when it
    // aborts.
    EXPECT_EQ(sessions->calls, (Calls{"get s9"}));
  }
  TestRuntime rt;
  auto sessions = std::make_shared<ScriptedSessions>();
  steps::session_creation::SessionCreationStep step(sessions);
  RecordingState offline;
  // An offline session has no id to look up, so recovery continues without asking the backend.
  offline.session = Session::offline();
  EXPECT_TRUE(rt.run_value(step.attempt_recovery(offline)).is_continue());
  EXPECT_TRUE(sessions->calls.empty());
}

TEST(SessionStep, OnlyADiscardedRecordingLosesItsSession) {
  TestRuntime rt;
  auto sessions = std::make_shared<ScriptedSessions>();
  steps::session_creation::SessionCreationStep step(sessions);
  RecordingState state;
  state.session = Session::online("s1");
  // Keep runs first on purpose: the log must still be empty before Discard adds its single
  // deletion.
  ASSERT_TRUE(rt.run_value(step.cleanup_on_abort(state, AbortDisposition::Keep)));
  EXPECT_TRUE(sessions->calls.empty());
  ASSERT_TRUE(rt.run_value(step.cleanup_on_abort(state, AbortDisposition::Discard)));
  EXPECT_EQ(sessions->calls, (Calls{"delete s1"}));
}

// ---- names ---------------------------------------------------------------------------

TEST(Names, FileNameComponentsAreSafe) {
  // Only the last usable path part survives: "a/b/c" gives "c", and "Weekly/.." gives "Weekly"
  // because the dots are no name. Unsafe characters become underscores, and those at either end
  // are trimmed, so "tab", a tab, "here" and a control character give "tab_here". When nothing is
  // left, the name is "recording". The entry with the NUL passes its length, or the string would
  // end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "recording"},
      {"...", "recording"},
      {"___", "recording"},
      {"/", "recording"},
      {"a/b/c", "c"},
      {"Weekly/..", "Weekly"},
      {"..", "recording"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\x1f", "tab_here"},
      {"Q1.5 review", "Q1.5 review"},
      {"Weekly sync: Q3 plan", "Weekly sync_ Q3 plan"},
      {"<a|b>*?\"\\", "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upload_queue::sanitize_filename_component(in), out) << in;
}

TEST(Names, CaptureNamesKeepDottedTitlesTheTimeAndNeverCollide) {
  namespace st = steps::starting_recording;
  // A fixed UTC time, down to the millisecond. Capture names use it as it stands, so 14:03:09.026
  // becomes 14_03_09_026 in any time zone.
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 14h + 3min + 9s + 26ms;
  struct Case {
    std::optional<std::string> title;
    std::string name;
  };
  // A missing or empty title is replaced by "recording", but a title made only of unsafe
  // characters, such as ":::", leaves just the time. The length limit covers the whole name: 150
  // letters are cut to 120, and the time that would follow them is lost too.
  const std::vector<Case> cases = {
      {std::nullopt, "recording_Mar_05_2025_14_03_09_026"},
      {"", "recording_Mar_05_2025_14_03_09_026"},
      {"Weekly sync: Q3 plan", "Weekly sync_ Q3 plan_Mar_05_2025_14_03_09_026"},
      {"Q1/Q2 review", "Q2 review_Mar_05_2025_14_03_09_026"},
      {"Q1.5 review", "Q1.5 review_Mar_05_2025_14_03_09_026"},
      {":::", "Mar_05_2025_14_03_09_026"},
      {"..", "Mar_05_2025_14_03_09_026"},
      {std::string(150, 'a'), std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    RecordingState state;
    if (c.title) state.associated_event = meeting(*c.title);
    EXPECT_EQ(st::build_filename(state, at), c.name) << c.title.value_or("(none)");
  }
  palvren::testing::TempHome home;
  st::StartingRecordingManager manager(home.path(), nullptr);
  RecordingState dotted;
  dotted.associated_event = meeting("Q1.5 review");
  const auto first = manager.new_capture_path(dotted, at);
  // The title's own dot must not be taken for the start of an extension; the name keeps everything
  // after "Q1" and gets .m4a added at its end.
  EXPECT_EQ(first.filename(), "Q1.5 review_Mar_05_2025_14_03_09_026.m4a");
  // Asking for a path doesn't create the file, and a name counts as taken only once its file
  // exists. Each write therefore pushes the next request one number further, to (2) and then (3).
  std::ofstream(first) << "x";
  EXPECT_EQ(manager.new_capture_path(dotted, at).filename(), "Q1.5 review_Mar_05_2025_14_03_09_026 (2).m4a");
  std::ofstream(manager.new_capture_path(dotted, at)) << "x";
  EXPECT_EQ(manager.new_capture_path(dotted, at).filename(), "Q1.5 review_Mar_05_2025_14_03_09_026 (3).m4a");
}

TEST(Names, TheSaveNameUsesTheLocalTimeAndTheSanitisedTitle) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer that getenv returned may not
  // survive a change to the variable.
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  // In New York this is five hours earlier, as daylight saving hasn't begun on 5 March: 14:03:09.5
  // UTC gives 09_03_09. The save name has no milliseconds, so the half second is dropped.
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 14h + 3min + 9s + 500ms;
  RecordingState plain;
  EXPECT_EQ(steps::save_recording::recording_name(plain, at), "recording_Mar_05_2025_09_03_09");
  RecordingState titled;
  titled.associated_event = meeting("Team/Plan: Q3");
  // The slash cuts off "Team" and the colon becomes an underscore, leaving "Plan_ Q3" before the
  // time.
  EXPECT_EQ(steps::save_recording::recording_name(titled, at), "Plan_ Q3_Mar_05_2025_09_03_09");
  titled.associated_event = meeting("_._");
  // A title with nothing usable falls back to "recording" here, whereas the capture name keeps
  // only the time.
  EXPECT_EQ(steps::save_recording::recording_name(titled, at), "recording_Mar_05_2025_09_03_09");
  // Puts the process's time zone back for the tests that follow. A variable that wasn't set before
  // is removed, since an empty TZ isn't the same as none, and tzset makes the C library read the
  // change.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// ---- the starting step ------------------------------------------------------------------

TEST(StartingStep, TheMeetingPlatformComesFromTheTextOrTheFirstMatchingLink) {
  namespace st = steps::starting_recording;
  struct Case {
    std::optional<std::string> platform;
    std::vector<std::optional<std::string>> links;
    std::string expected;
  };
  // The platform's text is trimmed, compared without case and wins over the links; an unknown one,
  // like "skype", falls through to them. A link needs a scheme and a matching host. Subdomains
  // count for zoom.us and webex.com, so us02web.zoom.us is zoom, but notzoom.us and
  // zoom.us.evil.example are not. Google Meet's host must match exactly. The first link that
  // matches decides, and without one the result is "other".
  const std::vector<Case> cases = {
      {" ZOOM ", {"https://meet.google.com/abc"}, "zoom"},
      {"Teams", {}, "teams"},
      {"skype", {"https://acme.webex.com/j/1"}, "webex"},
      {std::nullopt, {std::nullopt, "not a url", "https://us02web.zoom.us/j/1?pwd=x"}, "zoom"},
      {std::nullopt, {"https://zoom.us.evil.example/j/1"}, "other"},
      {std::nullopt, {"https://notzoom.us/j/1"}, "other"},
      {std::nullopt, {"https://a.meet.google.com/x"}, "other"},
      {std::nullopt, {"meet.google.com/abc"}, "other"},
      {std::nullopt, {" https://MEET.GOOGLE.COM/abc "}, "meet"},
      {std::nullopt, {"https://teams.live.com/meet/1", "https://zoom.us/j/1"}, "teams"},
      {std::nullopt, {}, "other"},
  };
  for (const auto& c : cases) {
    apis::UserEventGroup g = meeting("x");
    g.meeting_platform = c.platform;
    g.meeting_links = c.links;
    EXPECT_EQ(st::vc_platform(g), c.expected) << c.platform.value_or("-") << " " << c.links.size();
  }
  // The comparison is made on the dumped text, so it also fixes the order of the members and
  // requires the event's fields to be sent as null instead of being left out.
  EXPECT_EQ(st::build_start_recording_properties(RecordingState{}).dump(),
            R"({"has_calendar_event":false,"vc_platform":null,"associated_event_id":null,"audio_sources":"Both"})");
}

// Records which frames the clean-up throws away.
class RecordedFrames final : public services::FrameUploader {
 public:
  // Pairs of session id and offline id, one for each discard call. Uploads are ignored by this
  // fake, as only the throwing away matters here.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> discarded;
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t>,
                             std::vector<std::optional<audio::AudioSource>>,
                             std::vector<std::optional<std::string>>) override {
    co_return;
  }
  rt::Task<void> discard_unsendable_frames(std::optional<std::string> session_id,
                                           std::optional<std::string> offline_id) override {
    discarded.emplace_back(std::move(session_id), std::move(offline_id));
    co_return;
  }
};

// The order of the members matters: the manager is built from `home`, `service` and `frames`, and
// the step from the manager and `mixpanel`. Members are initialised in the order they are
// declared, so each must stand after those it uses.
struct StartFixture {
  TestRuntime rt;
  palvren::testing::TempHome home;
  std::shared_ptr<FakeRecordingService> service = std::make_shared<FakeRecordingService>();
  std::shared_ptr<RecordedFrames> frames = std::make_shared<RecordedFrames>();
  std::shared_ptr<steps::starting_recording::StartingRecordingManager> manager =
      std::make_shared<steps::starting_recording::StartingRecordingManager>(home.path(), service, frames);
  std::shared_ptr<RecordedMixpanel> mixpanel = std::make_shared<RecordedMixpanel>();
  steps::starting_recording::StartingRecordingStep step{manager, mixpanel};
};

// Where the captures go: the application data folder, or the per-user data
// folder when that cannot be determined (never the system's temporary one).
TEST(StartingStep, CapturesGoToTheDataFolderOrThePerUserFallback) {
  TestRuntime rt;
  palvren::testing::TempHome home;
  // An empty identifier is how the test leaves the shell without an application data folder, which
  // makes the manager take the fallback.
  for (const std::string identifier : {"com.palvren.desktop", ""}) {
    SCOPED_TRACE(identifier.empty() ? "no data folder" : "data folder");
    shell::ShellOptions options;
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &rt.runtime();
    shell::Builder builder(std::move(options));
    shell::Context context;
    context.package.identifier = identifier;
    builder.context(std::move(context));
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    auto manager = steps::starting_recording::StartingRecordingManager::create(built->handle(), nullptr);
    const auto expected = identifier.empty() ? services::directories::default_base_dir() : home.app_data_dir();
    EXPECT_EQ(manager->base_dir(), expected);
    EXPECT_NE(manager->base_dir(), std::filesystem::temp_directory_path());
    // What the stores name there is the application's own recording.
    const auto folders = util::capture_folders(built->handle());
    // The folder chosen for captures must also be one that the confinement check accepts.
    // Otherwise a recording made in the fallback folder could not be used by its stored path
    // afterwards.
    auto confined = util::confined_recording_file(manager->base_dir() / "recording.m4a", folders);
    EXPECT_TRUE(confined) << confined.error();
  }
}

TEST(StartingStep, AStartWritesTheCaptureIntoTheStateAndAFailureIsDiscarded) {
  StartFixture f;
  RecordingState state;
  state.session = Session::online("s1");
  // A path left from before must not survive a fresh start: the list is replaced, not extended,
  // and the old file isn't passed on as a prior segment either.
  state.recording_file_paths = {"old.m4a"};
  auto started = f.rt.run_value(f.step.start(state));
  ASSERT_TRUE(started.is_continue());
  ASSERT_EQ(started.state.recording_file_paths.size(), 1u);
  EXPECT_EQ(started.state.recording_file_paths[0].parent_path(), f.home.path());
  // This is 5 March 2025, 14:03:09.026 UTC, in milliseconds since 1970, the same instant that the
  // name tests use.
  EXPECT_EQ(started.state.recording_start_time, 1741183389026);
  EXPECT_EQ(started.state.microphone_input_device->id, "mic-1");
  EXPECT_EQ(f.service->starts[0].prior_segment_filepaths.size(), 0u);
  ASSERT_EQ(f.mixpanel->events.size(), 2u);
  EXPECT_EQ(f.mixpanel->events[0].first, "desktop_start_recording");
  EXPECT_EQ(f.mixpanel->texts[0],
            R"({"has_calendar_event":false,"vc_platform":null,"associated_event_id":null,"audio_sources":"Both"})");
  EXPECT_EQ(f.mixpanel->events[1].first, "desktop_start_recording_success");

  // The second start begins from the original state, so the failed outcome can be compared with
  // it: no path or start time of the failed attempt may remain.
  f.service->fail_start = RecordingError::platform_error("no device");
  auto failed = f.rt.run_value(f.step.start(state));
  ASSERT_TRUE(failed.is_abort());
  EXPECT_EQ(failed.state, state);
  EXPECT_EQ(failed.disposition, AbortDisposition::Discard);
  EXPECT_TRUE(failed.reason.starts_with("Failed to start recording: recording manager failed to start (blocking_state=error"))
      << failed.reason;
  // The error event carries the same text as the abort's reason, so the two can be matched to each
  // other.
  EXPECT_EQ(f.mixpanel->events.back(), (std::pair<std::string, nlohmann::json>{"desktop_start_recording_error",
                                                                               {{"error", failed.reason}}}));
}

TEST(StartingStep, RecoveryAddsASegmentAfterTheLastIntactOne) {
  StartFixture f;
  // The file needs some content, because an empty segment is left out of the recovery.
  const auto before = f.home.write_file("before.m4a", "data");
  RecordingState state;
  state.recording_file_paths = {before};
  state.recording_start_time = 5;
  // This microphone is no longer there. Recovery must replace it with the one the new capture
  // really uses, mic-1, while the start time of 5 is kept from the original recording.
  state.microphone_input_device = AudioDevice{"gone", "Old mic", false, false};
  auto recovered = f.rt.run_value(f.step.attempt_recovery(state));
  ASSERT_TRUE(recovered.is_continue()) << recovered.reason;
  ASSERT_EQ(recovered.state.recording_file_paths.size(), 2u);
  EXPECT_EQ(recovered.state.recording_file_paths[0], before);
  EXPECT_EQ(recovered.state.recording_start_time, 5);
  EXPECT_EQ(recovered.state.microphone_input_device->id, "mic-1");
  EXPECT_EQ(f.service->starts[0].prior_segment_filepaths, std::vector<std::filesystem::path>{before});
  // The recording's start reaches the new segment's save.
  EXPECT_EQ(f.service->starts[0].recording_started_at_unix_ms, 5);

  // A segment the kill left empty (its capture had written no audio yet),
  // or one that is gone, holds nothing: the recording records on without
  // it, in a new segment of the same session, and the empty file goes.
  const auto empty = f.home.write_file("empty.m4a", "");
  // Two ways for the last segment to hold nothing: the file is there but empty, or it is missing
  // altogether. In both, the result is the intact segment plus a new one, so the list has two
  // entries again and not three.
  for (const auto& left_out : {empty, f.home.path() / "nope.m4a"}) {
    state.recording_file_paths = {before, left_out};
    auto resumed = f.rt.run_value(f.step.attempt_recovery(state));
    ASSERT_TRUE(resumed.is_continue()) << resumed.reason;
    ASSERT_EQ(resumed.state.recording_file_paths.size(), 2u);
    EXPECT_EQ(resumed.state.recording_file_paths[0], before);
    EXPECT_EQ(f.service->starts.back().prior_segment_filepaths, std::vector<std::filesystem::path>{before});
    EXPECT_FALSE(std::filesystem::exists(left_out)) << left_out;
  }
  // Killed before its first audio: only an empty segment; a new one takes over.
  const auto only = f.home.write_file("only.m4a", "");
  state.recording_file_paths = {only};
  auto fresh = f.rt.run_value(f.step.attempt_recovery(state));
  ASSERT_TRUE(fresh.is_continue()) << fresh.reason;
  ASSERT_EQ(fresh.state.recording_file_paths.size(), 1u);
  // With no intact segment left, the list holds only the new capture, which must not reuse the
  // empty file's path.
  EXPECT_NE(fresh.state.recording_file_paths[0], only);
  EXPECT_TRUE(f.service->starts.back().prior_segment_filepaths.empty());
  // No path at all is different from an unusable one: nothing shows that a capture ever ran, so
  // recovery aborts instead of starting a new segment.
  state.recording_file_paths = {};
  EXPECT_EQ(f.rt.run_value(f.step.attempt_recovery(state)).reason,
            "Failed to recover recording: no recording file paths on state to recover from");
}

TEST(StartingStep, ADiscardStopsAndDeletesOnlyThisRecordingsCapture) {
  StartFixture f;
  auto started = f.rt.run_value(f.step.start(RecordingState{}));
  RecordingState state = started.state;
  const auto earlier = f.home.write_file("earlier.m4a", "data");
  // An earlier segment goes in front, as after a recovery, so the discard has two files to delete
  // and not just the one being captured.
  state.recording_file_paths.insert(state.recording_file_paths.begin(), earlier);
  // Drops the calls made by the start, so that the comparison below sees only those of the
  // clean-up.
  f.service->calls.clear();
  ASSERT_TRUE(palvren::testing::drive(f.rt, f.step.cleanup_on_abort(state, AbortDisposition::Discard)));
  // The capture is stopped and the service reset, without a save in between, since the files are
  // about to be deleted.
  EXPECT_EQ(f.service->calls, (Calls{"stop emit=true source=orchestration_abort_cleanup", "reset"}));
  for (const auto& p : state.recording_file_paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;

  // Another flow's capture runs now: the late clean-up leaves it alone.
  auto next = f.rt.run_value(f.step.start(RecordingState{}));
  f.service->calls.clear();
  // The same old state is cleaned up again while the service records for someone else. Stopping
  // whatever happens to be running would end the other flow's capture, so the clean-up must make
  // no call at all.
  ASSERT_TRUE(palvren::testing::drive(f.rt, f.step.cleanup_on_abort(state, AbortDisposition::Discard)));
  EXPECT_TRUE(f.service->calls.empty());
  EXPECT_TRUE(std::filesystem::exists(next.state.recording_file_paths[0]));
  EXPECT_TRUE(std::holds_alternative<capture_state::Recording>(f.service->state));
}

// A thrown-away capture's frames that can never be uploaded go with it,
// named by the ids its stop reports; a kept one keeps them all.
TEST(StartingStep, ADiscardedCaptureDropsItsUnsendableFrames) {
  for (const auto disposition : {AbortDisposition::Discard, AbortDisposition::Keep}) {
    StartFixture f;
    // The fake service reports this id when the capture is stopped. The state carries only s1, so
    // finding both ids in the discard shows that the stop's own report was used.
    f.service->stop_offline_id = "offline-1";
    RecordingState state;
    state.session = Session::online("s1");
    auto started = f.rt.run_value(f.step.start(state));
    ASSERT_TRUE(palvren::testing::drive(f.rt, f.step.cleanup_on_abort(started.state, disposition)));
    using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
    if (disposition == AbortDisposition::Discard) {
      EXPECT_EQ(f.frames->discarded, (std::vector<Ids>{{"s1", "offline-1"}}));
    } else {
      EXPECT_TRUE(f.frames->discarded.empty());
    }
    // A late clean-up while another flow records touches none of its frames.
    f.frames->discarded.clear();
    (void)f.rt.run_value(f.step.start(RecordingState{}));
    // The service now records for the second start, so the old state no longer belongs to the
    // running capture. Even a Discard must drop nothing here.
    ASSERT_TRUE(palvren::testing::drive(f.rt, f.step.cleanup_on_abort(started.state, disposition)));
    EXPECT_TRUE(f.frames->discarded.empty());
  }
}

TEST(StartingStep, AKeptRecordingIsStoppedAndSavedAndNothingIsDeleted) {
  StartFixture f;
  RecordingState event_state;
  event_state.associated_event = meeting("Board");
  auto started = f.rt.run_value(f.step.start(event_state));
  f.service->calls.clear();
  ASSERT_TRUE(palvren::testing::drive(f.rt, f.step.cleanup_on_abort(started.state, AbortDisposition::Keep)));
  // Exactly two calls, the stop and then the save. The reset that a discard makes is missing here.
  ASSERT_EQ(f.service->calls.size(), 2u);
  EXPECT_EQ(f.service->calls[0], "stop emit=true source=orchestration_abort_cleanup");
  // Only the start of the name is compared, since the time that follows the title isn't fixed by
  // this test.
  EXPECT_TRUE(f.service->calls[1].starts_with("save Board_")) << f.service->calls[1];
  ASSERT_EQ(f.service->saved.size(), 1u);
  // The save receives the state's whole list of paths, and the captured file must still be on disk
  // afterwards.
  EXPECT_EQ(f.service->saved[0].second, started.state.recording_file_paths);
  EXPECT_TRUE(std::filesystem::exists(started.state.recording_file_paths[0]));
}

}  // namespace
}  // namespace palvren::recording::orchestration
