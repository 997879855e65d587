// A recording flow that the run asks to end: another account signs in, the
// account signs out, or the application exits (Ctrl-C), at each point of the
// flow, and then the process is killed or stops cleanly and starts again.
// The real steps, set-up and background listeners over the scripted capture
// platform and backend session calls.

#include <gtest/gtest.h>

#include "deep_link/deep_link_url.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "recording_orchestration/recovery.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "services/app_state/app_state.hpp"
#include "services/background/manager.hpp"

namespace palvren::recording::orchestration {
namespace {

using testing::CleanupGate;
using testing::FlowApp;
using testing::FlowAppOptions;

enum class Event { AccountSwitch, SignOut, Exit };
enum class Point { Permissions, SessionCreation, CaptureStart, Recording };
enum class End { Crash, CleanStop };

const char* event_name(Event e) {
  switch (e) {
    case Event::AccountSwitch: return "another account signs in";
    case Event::SignOut: return "signed out";
    case Event::Exit: return "exit";
  }
  return "";
}
const char* point_name(Point p) {
  switch (p) {
    case Point::Permissions: return "at the permissions";
    case Point::SessionCreation: return "in the session creation";
    case Point::CaptureStart: return "as the capture starts";
    case Point::Recording: return "while recording";
  }
  return "";
}

std::string access_token(FlowApp& f) {
  return f.app().state<auth::AuthManager>()->get_access_token().value_or("");
}

void publish_user(FlowApp& f, const std::string& id) {
  apis::ApiUser user;
  user.id = id;
  f.app().state<auth::AuthManager>()->set_current_user(user);
}

// The background services' listeners, as the application wires them.
void listen_for_sign_ins(FlowApp& f) {
  f.app().manage(services::app_state::PersistedDesktopAppState::create(f.app()));
  auto services = services::background::BackgroundServiceManager::create(
      f.app(), {}, std::make_shared<services::background::PowerStateService>());
  f.app().manage(services);
  services->listen_for_auth_state_changes();
}

// Another account's sign-in from a link, confirmed by the user.
void switch_account(FlowApp& f) {
  f.dialogs().answer_message("Sign In");
  auto link = deep_link::DeepLinkUrl::parse("palvren://auth/callback?access_token=access-b&refresh_token=refresh-b");
  ASSERT_TRUE(link);
  auto outcome = f.app().state<auth::AuthManager>()->handle_auth_callback(*link);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(*outcome, auth::CallbackOutcome::SignedIn);
  publish_user(f, "user-b");
}

bool parked_at(FlowApp& f, Point point, const std::shared_ptr<CleanupGate>& gate) {
  auto current = f.orchestrator().get_current_state();
  if (!current) return false;
  switch (point) {
    case Point::Permissions:
      return current->first == RecordingStepKey::RequestPermissions &&
             f.app().state<steps::request_permissions::RequestPermissionsManager>()->has_pending();
    case Point::SessionCreation:
    case Point::CaptureStart: return gate->waiting();
    case Point::Recording: return f.orchestrator().is_currently_recording() && f.recording().has_pending();
  }
  return false;
}

TEST(EndedFlow, OneOwnerNothingWithAnotherTokenNoAudioAfterAnExitAndNothingTakenUpThatAnExitCut) {
  for (Event event : {Event::AccountSwitch, Event::SignOut, Event::Exit}) {
    for (Point point : {Point::Permissions, Point::SessionCreation, Point::CaptureStart, Point::Recording}) {
      for (End end : {End::Crash, End::CleanStop}) {
        SCOPED_TRACE(std::string(event_name(event)) + " " + point_name(point) + ", then " +
                     (end == End::Crash ? "a crash" : "a clean stop"));
        palvren::testing::TempHome home;
        auto queue = std::make_shared<palvren::testing::FakeUploadQueue>();
        auto gate = std::make_shared<CleanupGate>();
        FlowAppOptions options;
        options.home = home.path();
        options.queue = queue;
        options.permissions_granted = point != Point::Permissions;
        auto first = std::make_unique<FlowApp>(options);
        FlowApp& f = *first;
        if (point == Point::SessionCreation) f.sessions().create_gate = gate;
        if (point == Point::CaptureStart) f.platform().start_gate = gate;
        f.sessions().token = [&f] { return access_token(f); };
        listen_for_sign_ins(f);
        f.app().state<auth::AuthManager>()->set_tokens(auth::AuthTokens{"access-a", "refresh-a"});
        publish_user(f, "user-a");
        const auth::RecordOwner a = *f.app().state<auth::AuthManager>()->current_owner();
        ASSERT_EQ(a.user_id, "user-a");

        auto flow = f.rt().spawn(f.orchestrator().start(std::nullopt, std::nullopt));
        ASSERT_TRUE(f.drive_until([&] { return parked_at(f, point, gate) || flow.is_finished(); }));
        ASSERT_TRUE(parked_at(f, point, gate));
        ASSERT_EQ(f.orchestrator().flow_owner(), a);

        switch (event) {
          case Event::AccountSwitch:
            ASSERT_NO_FATAL_FAILURE(switch_account(f));
            // The question said that the starting recording is cancelled.
            if (point != Point::Recording) {
              EXPECT_EQ(f.dialogs().messages().back().message, auth::kConfirmSignInCancelsRecordingMessage);
            }
            break;
          case Event::SignOut: {
            // Not the user's own: a recording that runs is kept.
            auto out = f.run(f.app().state<auth::AuthManager>()->clear_tokens(
                auth::LogoutReason::Kind::TokenRefreshFailed401));
            ASSERT_TRUE(out) << out.error();
            break;
          }
          case Event::Exit:
            // What the held exit does.
            f.orchestrator().exit_pending();
            (void)f.recording().signal_stop(std::string("app_exit"));
            break;
        }
        if (end == End::CleanStop) {
          gate->open();
          ASSERT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
          auto outcome = flow.wait()->value();
          if (!outcome.is_completed()) {
            f.run(f.orchestrator().cleanup_after_abort(outcome.step, outcome.state, outcome.disposition));
          }
          EXPECT_FALSE(f.backup_step());
        } else if (auto store = shell::plugins::store::open_store(f.app(), kBackupStoreName)) {
          // The kill comes now: the backup names the flow's own owner.
          (void)(*store)->reload();
          if (auto value = (*store)->get(kBackupKey)) {
            EXPECT_EQ(value->value("sign_in", std::string()), a.sign_in) << value->dump();
          }
        }
        // The capture, when one started, is the flow's owner's, and none
        // records on after an exit.
        if (f.platform().starts.load() > 0 && point != Point::CaptureStart) {
          EXPECT_EQ(f.manager().recording_owner(), a);
        }
        if (event == Event::Exit && end == End::CleanStop) {
          EXPECT_FALSE(f.platform().active);
        }
        if (point != Point::Recording) {
          EXPECT_FALSE(f.platform().active && end == End::CleanStop);
        }
        auto first_sessions = f.sessions_ptr();
        first.reset();  // the process ends (torn down as by a kill)

        // The next start, for whoever holds the keychain's token now.
        FlowAppOptions again;
        again.home = home.path();
        again.queue = queue;
        again.sessions = first_sessions;
        FlowApp g(again);
        if (event == Event::AccountSwitch) {
          g.app().state<auth::AuthManager>()->set_tokens(auth::AuthTokens{"access-b", "refresh-b"});
          publish_user(g, "user-b");
        } else if (event == Event::Exit) {
          g.app().state<auth::AuthManager>()->set_tokens(auth::AuthTokens{"access-a", "refresh-a"});
          publish_user(g, "user-a");
        }
        first_sessions->token = [&g] { return access_token(g); };
        auto recovery = g.rt().spawn(recording_recovery_task(g.orchestrator_ptr(), g.app().state<auth::AuthManager>(),
                                                             {}, g.app().state<RecordingManager>()));
        ASSERT_TRUE(g.drive_until([&] { return recovery.is_finished() || g.platform().starts.load() > 0; }));
        ASSERT_EQ(g.platform().starts.load(), 0) << "a capture was taken up again";
        EXPECT_FALSE(g.orchestrator().is_recording_flow_active());
        EXPECT_FALSE(g.backup_step());

        // Exactly one owner: a recording that had started records is queued
        // once for the account it was made under; one that had not keeps
        // nothing.
        const auto items = *queue->get_all_items();
        if (point == Point::Recording) {
          ASSERT_EQ(items.size(), 1u);
          EXPECT_EQ(items[0].sign_in, a.sign_in);
          EXPECT_TRUE(!items[0].user_id || *items[0].user_id == "user-a");
        } else {
          EXPECT_TRUE(items.empty());
        }
        // Nothing of the session the flow made under A went with B's token.
        const auto& calls = first_sessions->calls;
        const auto& tokens = first_sessions->tokens;
        ASSERT_EQ(calls.size(), tokens.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
          EXPECT_NE(tokens[i], "access-b") << calls[i];
        }
      }
    }
  }
}

}  // namespace
}  // namespace palvren::recording::orchestration
