// The backend session of a recording that the user's own sign-out
// discards: its deletion goes out after the tokens are gone and is refused,
// so it waits in the upload queue for that account's next sign-in, against
// the loopback backend.

#include <gtest/gtest.h>

#include "recording_orchestration/steps/session_creation.hpp"
#include "services/session_identity/session_identity.hpp"
#include "support/temp_home.hpp"
#include "upload_queue/queue_fixture.hpp"

namespace palvren::recording::orchestration {
namespace {

using palvren::testing::Request;
using palvren::testing::Response;
using services::session_identity::SessionIdentity;

class FixedTitle final : public services::session_identity::ProvideSessionTitle {
 public:
  rt::Task<std::string> get_translated_title_from_frontend() override { co_return "Standup"; }
};

// Puts the account's tokens in place before naming it as the current user. The refresh token is
// built from the account, so u-A gets "ref-u-A" at both of its sign-ins while the access token
// differs.
void sign_in(palvren::testing::QueueApp& app, const std::string& account, const std::string& access_token) {
  app.auth().set_tokens(auth::AuthTokens{access_token, "ref-" + account});
  apis::ApiUser user;
  user.id = account;
  app.auth().set_current_user(user);
}

TEST(DiscardedSessionAfterSignOut, IsDeletedWithTheTokenOfItsAccountAtItsNextSignInOnly) {
  struct Case {
    const char* name;
    const char* account;
    const char* token;
    bool deleted;
  };
  const Case cases[] = {
      {"the same account signs in again", "u-A", "acc-A-again", true},
      {"another account signs in", "u-B", "acc-B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    palvren::testing::TempHome home;
    palvren::testing::LoopbackServer server;
    server.start();
    palvren::testing::serve_backend(server);
    // A request without a token is refused.
    server.on("DELETE", "/sessions/*", [](const Request& request) {
      // The answer depends only on whether the header is there, not on which token it holds, so
      // the token itself has to be compared further down.
      return Response::status_only(request.headers.contains("authorization") ? 204 : 401);
    });
    palvren::testing::QueueApp app(home.path(), server);
    auto identity = SessionIdentity::create(services::palvren_api::PalvrenApiClient::from_app(app.app()),
                                            std::make_shared<FixedTitle>(), app.app());
    SessionIdentity::manage(app.app(), identity);
    auto step = steps::session_creation::SessionCreationStep::setup(app.app());
    ASSERT_TRUE(step) << step.error();

    sign_in(app, "u-A", "acc-A");
    const StepOutcome started = app.run((*step)->start(RecordingState{}));
    ASSERT_TRUE(started.is_continue());
    ASSERT_EQ(started.state.session, Session::online("s-new"));

    // The user signs out while recording; the recording is discarded.
    ASSERT_TRUE(app.run(app.auth().clear_tokens(auth::LogoutReason::Kind::UserLogout)));
    // The clean-up reports success although the backend answers 401: a refused deletion is kept
    // for later and doesn't count as a failure of the abort.
    EXPECT_TRUE(app.run((*step)->cleanup_on_abort(started.state, AbortDisposition::Discard)));
    auto sent = server.requests_to("/sessions/s-new");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_FALSE(sent[0].headers.contains("authorization"));
    // The record names u-A as the session's account although nobody is signed in by now; without
    // the owner, the two cases could not be told apart at the next sign-in.
    const std::vector<upload_queue::PendingSessionDeletion> kept{{"s-new", "u-A", 0, 0}};
    EXPECT_EQ(*app.queue().pending_session_deletion_records(), kept);

    sign_in(app, c.account, c.token);
    ASSERT_TRUE(app.tick());
    sent = server.requests_to("/sessions/s-new");
    // For u-B the count stays at the one refused request, so the tick sent nothing with acc-B.
    if (!c.deleted) {
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    // For u-A the tick sends the deletion once more, now with the fresh token acc-A-again. The 204
    // it gets empties the queue, where the earlier 401 had left the record in place.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(sent[1].header("authorization"), std::string("Bearer ") + c.token);
    EXPECT_TRUE(app.queue().pending_session_deletions()->empty());
  }
}

}  // namespace
}  // namespace palvren::recording::orchestration
