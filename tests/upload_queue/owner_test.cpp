// Queued recordings belong to the account that made them: another account's
// sign-in neither uploads them with its token nor lists or changes them, and
// they go up once their own account signs in again.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "deep_link/deep_link_url.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/deadline.hpp"
#include "support/temp_home.hpp"
#include "upload_queue/queue_fixture.hpp"

namespace palvren::upload_queue {
namespace {

namespace fs = std::filesystem;
namespace t = palvren::testing;

// The account of each access token the backend knows ("access" is the one
// the queue's application signs in with).
std::optional<std::string> account_of(const std::string& authorization) {
  // Two tokens stand for user-a so that a test can tell which sign-in an upload used: "access" is
  // the one held when the recording was made, "token-a2" the one of a later sign-in.
  if (authorization == "Bearer access" || authorization == "Bearer token-a2") return "user-a";
  if (authorization == "Bearer token-b") return "user-b";
  // An unknown token yields no account, which the profile handlers below turn into a 401.
  return std::nullopt;
}

// Starts every test with user-a signed in and already known to the application, so app->owner()
// carries a user id from the first line of the test body.
class QueueOwnerTest : public ::testing::Test {
 protected:
  QueueOwnerTest() {
    // Started before serve_backend, which puts server.url("/bucket") into the text of the
    // presigned-post answer.
    server.start();
    t::serve_backend(server);
    // serve_backend has no answer for the profile, so it is added here. It looks at the token of
    // each request instead of using the fixed user of serve_user, because the tests switch
    // accounts on one server.
    server.on("GET", "/users/me", [](const t::Request& request) {
      auto account = account_of(request.header("authorization"));
      if (!account) return t::Response::status_only(401);
      return t::Response::json(nlohmann::json{{"id", *account}, {"gdpr", false}}.dump());
    });
    // An std::ofstream does not create folders, so raw() depends on this one being there.
    fs::create_directories(rec);
    app = std::make_unique<t::QueueApp>(home, server);
    wait_for_user("user-a");
  }
  ~QueueOwnerTest() override {
    // The application goes first, since it works on files under home. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // ASSERT macros return from the function they stand in, so they need a void helper; a
  // constructor cannot hold them. A failure here ends the helper and not its caller.
  void wait_for_user(const std::string& id) {
    ASSERT_TRUE(app->wait_for_user(id)) << "the backend never said who " << id << " is";
  }
  // Signs in over the current account, with no sign-out in between. The wait at the end matters:
  // until the profile is in, owner() has no user id to compare with the stored items.
  void sign_in_from_link(const std::string& access, const std::string& user) {
    auto outcome = app->sign_in_from_link(access);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(*outcome, auth::CallbackOutcome::SignedIn);
    wait_for_user(user);
  }
  // The temporary stream closes at the end of its statement, so the file is complete on disk
  // before its path is handed to the queue.
  fs::path raw(const std::string& name) {
    std::ofstream(rec / name, std::ios::binary) << "AUDIO";
    return rec / name;
  }
  shell::CommandResult invoke(const std::string& command, nlohmann::json args) {
    return t::invoke_queue_command(*app, command, std::move(args));
  }
  // Parsed from disk again at each call, so the tests check what a restart would find and not what
  // the queue holds in memory. An unreadable file gives empty text, on which parse throws.
  nlohmann::json stored_queue() { return nlohmann::json::parse(t::slurp(uploads_file()))["upload_queue"]; }
  fs::path uploads_file() { return home / ".local/share/com.palvren.desktop/uploads.dat"; }
  // The requests of an upload (everything but the user fetches).
  std::vector<t::Request> upload_requests() {
    // The result is grouped by pattern, sessions first, and not in order of arrival: callers may
    // check each request but not their sequence.
    std::vector<t::Request> out;
    for (const auto& pattern : {"/sessions*", "/recordings*", "/bucket"}) {
      for (auto& r : server.requests_to(pattern)) out.push_back(std::move(r));
    }
    return out;
  }
  // The ids in the last "upload-queue-updated" the page received.
  std::vector<std::string> last_listed_ids() {
    auto events = app->events().events("upload-queue-updated");
    std::vector<std::string> ids;
    // No event yet gives an empty list, the same as an event with no items; a test that must tell
    // them apart has to look at the events itself.
    if (events.empty()) return ids;
    for (const auto& item : events.back().payload) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }

  // Members are destroyed in reverse order, and QueueApp keeps a reference to the server, so the
  // server stays declared above app.
  t::LoopbackServer server;
  fs::path home = t::make_unique_temp_dir("upload-queue-owner");
  // Built from home, which therefore has to be declared before it.
  fs::path rec = home / ".local/share/com.palvren.desktop/rec";
  std::unique_ptr<t::QueueApp> app;
};

TEST_F(QueueOwnerTest, AnOfflineRecordingWaitsForItsAccountAndGoesUpOnceWithItsToken) {
  // Offline before the enqueue, so the recording is still in the queue when the other account
  // signs in.
  app->online().online = false;
  RecordingMetadata metadata;
  metadata.offline_id = "o1";
  metadata.user_set_title = "Board meeting";
  // The owner is taken at this moment and stored with the item; later sign-ins do not change whose
  // it is.
  auto queued = app->queue().enqueue(Consolidated{raw("a.m4a").string()}, metadata, app->owner());
  ASSERT_TRUE(queued) << queued.error();
  const std::string id = queued->id;
  ASSERT_EQ(stored_queue().size(), 1u);
  EXPECT_EQ(stored_queue()[0]["user_id"], "user-a");

  sign_in_from_link("token-b", "user-b");
  app->online().online = true;
  // Several ticks give the queue repeated chances to pick the item up. Each must also succeed:
  // passing over another account's item is no error.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->tick());
  // Nothing of the other account's recording went with this account's token.
  EXPECT_TRUE(upload_requests().empty());
  // Kept as a whole, so that the comparison after the refused commands covers every stored field
  // and not just those checked here.
  auto stored = stored_queue();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], id);
  EXPECT_EQ(stored[0]["status"], "Pending");
  // Waiting for its account does not count as a failed attempt, so the item loses none of its
  // retries.
  EXPECT_EQ(stored[0]["retry_count"], 0);
  EXPECT_EQ(stored[0]["user_id"], "user-a");
  // Nor is it shown, retried, renamed or deleted under this account.
  auto listed = invoke("cmd_get_upload_queue", {});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, nlohmann::json::array());
  const std::string refused = "item " + id + " belongs to another account than the signed-in one";
  const std::pair<std::string, nlohmann::json> changes[] = {
      {"cmd_retry_failed_upload", {{"itemId", id}}},
      {"cmd_rename_pending_upload", {{"itemId", id}, {"title", "Mine now"}}},
      {"cmd_delete_pending_upload", {{"itemId", id}}},
  };
  for (const auto& [command, args] : changes) {
    auto result = invoke(command, args);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), refused) << command;
  }
  EXPECT_EQ(stored_queue(), stored);
  EXPECT_TRUE(fs::exists(rec / "a.m4a"));
  // A recording of this account is listed, the other's is not.
  auto own = app->queue().enqueue(Consolidated{raw("b.m4a").string()}, RecordingMetadata{}, app->owner());
  ASSERT_TRUE(own) << own.error();
  // Two items are stored at this point, but the list sent to the page holds just the one of
  // user-b.
  EXPECT_EQ(last_listed_ids(), std::vector<std::string>{own->id});
  // Removed before the next tick. Left in the queue it would wait for user-b, and the check for an
  // empty queue under user-a at the end would fail.
  ASSERT_TRUE(invoke("cmd_delete_pending_upload", {{"itemId", own->id}}));
  EXPECT_TRUE(upload_requests().empty());

  sign_in_from_link("token-a2", "user-a");
  // The number of ticks an upload takes is not fixed here: the loop stops once the queue is empty
  // and gives up after four.
  for (int i = 0; i < 4 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(stored_queue(), nlohmann::json::array());
  // The pattern has no star, so it leaves out "/recordings/generate-presigned-post" and counts
  // finished recordings; a second one would mean a double upload.
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  const auto requests = upload_requests();
  // Without this, the loop below would pass with nothing to check.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    if (r.path == "/bucket") continue;  // storage takes no bearer token
    // The token is that of the sign-in under which the upload runs, not "access", which was
    // current when the recording was made.
    EXPECT_EQ(r.header("authorization"), "Bearer token-a2") << r.method << " " << r.path;
  }
}

// An item written before owners were kept belongs to whoever is signed in,
// as before; an owned one waits for its own account.
TEST_F(QueueOwnerTest, ItemsWithoutAnOwnerGoUpUnderAnyAndOwnedOnesWaitForTheirAccount) {
  app->online().online = false;
  auto owned = app->queue().enqueue(Consolidated{raw("a.m4a").string()}, RecordingMetadata{}, app->owner());
  ASSERT_TRUE(owned);
  auto stored = stored_queue();
  // Copied from a real stored item, so that it differs from what the queue writes just in the
  // fields changed below.
  nlohmann::json earlier = stored[0];
  earlier.erase("user_id");
  // Both keys have to be absent. An empty "sign_in" means something else: a recording made signed
  // out, which the next sign-in takes as its own, as a later test shows.
  earlier.erase("sign_in");
  earlier["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A file of its own, so that the upload of one item cannot use up the audio of the other.
  earlier["source"] = {{"Consolidated", raw("old.m4a").string()}};
  stored.push_back(earlier);
  // The queue's own list is emptied first; the two items are then put in place through the
  // application's store, where the running queue finds them.
  ASSERT_TRUE(app->queue().save_all_items({}));
  {
    auto s = shell::plugins::store::open_store(app->app(), kUploadsStoreName);
    ASSERT_TRUE(s);
    (*s)->set(kQueueKey, stored);
    ASSERT_TRUE((*s)->save());
  }
  sign_in_from_link("token-b", "user-b");
  auto listed = invoke("cmd_get_upload_queue", {});
  ASSERT_TRUE(listed);
  // Two items are stored, but user-b is shown just the one without an owner.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], earlier["id"]);
  // Being listed under user-b does not write user-b into the item.
  EXPECT_FALSE((*listed)[0].contains("user_id"));

  app->online().online = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->tick());
  // Requests are not cleared in this test, so the counts add up: one after user-b's ticks, two
  // after those of user-a.
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  ASSERT_EQ(stored_queue().size(), 1u);
  EXPECT_EQ(stored_queue()[0]["id"], owned->id);
  for (const auto& r : upload_requests()) {
    if (r.path != "/bucket") {
      EXPECT_EQ(r.header("authorization"), "Bearer token-b") << r.path;
    }
  }

  sign_in_from_link("token-a2", "user-a");
  for (int i = 0; i < 3 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.requests_to("/recordings").size(), 2u);
  EXPECT_EQ(stored_queue(), nlohmann::json::array());
}

// Whose a recording is, whenever the backend says who signed in: the table
// of when account A's profile arrives against who signs in next. A recording
// goes up once under A's token when A's sign-in learns that it is A's;
// otherwise it is kept, unlisted, and nothing of it goes with another token.
class OwnerTableTest : public ::testing::Test {
 protected:
  // Tells when "/users/me" first answers for user-a: before the recording is queued, after it is
  // queued, after the sign-out, or once the first application is gone.
  enum class Profile { KnownAtStart, ArrivesAfterTheStop, NeverBeforeTheSignOut, NeverBeforeACrash };
  enum class Next { SameAccount, OtherAccount };

  // Creates no application, since each case starts its own over an emptied home folder.
  OwnerTableTest() {
    server.start();
    t::serve_backend(server);
    server.on("GET", "/users/me", [this](const t::Request& request) {
      auto account = account_of(request.header("authorization"));
      if (!account) return t::Response::status_only(401);
      // A 503 leaves open who signed in without rejecting the token, as the 401 above does. user-b
      // is answered whatever the flag says.
      if (*account == "user-a" && !profile_a_answers.load()) return t::Response::status_only(503);
      return t::Response::json(nlohmann::json{{"id", *account}, {"gdpr", false}}.dump());
    });
    fs::create_directories(rec);
  }
  ~OwnerTableTest() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Expects app to be empty. make_unique builds the new application before the old one would be
  // destroyed, and the destructor of QueueApp calls log::install(nullptr), which would take away
  // the log capture the new one has just installed.
  void start(auth::AuthTokens tokens, bool restore) {
    t::QueueAppOptions options;
    options.keychain = keychain;
    options.tokens = std::move(tokens);
    options.restore = restore;
    app = std::make_unique<t::QueueApp>(home, server, options);
  }
  void wait_for_owner(const std::string& user) {
    ASSERT_TRUE(app->wait_for_user(user)) << "never learnt that " << user << " signed in";
  }
  void sign_in_from_link(const std::string& access, const std::string& user) {
    auto outcome = app->sign_in_from_link(access);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(*outcome, auth::CallbackOutcome::SignedIn);
    wait_for_owner(user);
  }
  nlohmann::json stored_queue() {
    std::ifstream in(home / ".local/share/com.palvren.desktop/uploads.dat", std::ios::binary);
    return nlohmann::json::parse(in)["upload_queue"];
  }

  t::LoopbackServer server;
  fs::path home = t::make_unique_temp_dir("upload-queue-owner-table");
  fs::path rec = home / ".local/share/com.palvren.desktop/rec";
  // Held by the test and shared with each application, so that a second start finds the refresh
  // token the first one left.
  std::shared_ptr<platform::keychain::SimulatedKeychain> keychain = std::make_shared<platform::keychain::SimulatedKeychain>();
  // Atomic because the test changes it while the server's handler may be reading it.
  std::atomic<bool> profile_a_answers{true};
  std::unique_ptr<t::QueueApp> app;
};

TEST_F(OwnerTableTest, ARecordingGoesUpOnceUnderItsOwnAccountOrStaysKeptAndUnsent) {
  struct Case {
    const char* name;
    Profile profile;
    Next next;
    bool arrives;
  };
  // The two "same account" rows that differ show the rule. Without a profile the item knows just
  // its sign-in: a restored sign-in is still that one and claims it, while a new sign-in of the
  // same user is another and cannot.
  const Case cases[] = {
      {"profile known at start, the same account next", Profile::KnownAtStart, Next::SameAccount, true},
      {"profile known at start, another account next", Profile::KnownAtStart, Next::OtherAccount, false},
      {"profile after the stop, the same account next", Profile::ArrivesAfterTheStop, Next::SameAccount, true},
      {"profile after the stop, another account next", Profile::ArrivesAfterTheStop, Next::OtherAccount, false},
      {"signed out before the profile, the same account next", Profile::NeverBeforeTheSignOut, Next::SameAccount, false},
      {"signed out before the profile, another account next", Profile::NeverBeforeTheSignOut, Next::OtherAccount, false},
      {"a crash before the profile, the same sign-in restored next", Profile::NeverBeforeACrash, Next::SameAccount, true},
      {"a crash before the profile, another account next", Profile::NeverBeforeACrash, Next::OtherAccount, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may carry over between cases: the application ends before its folder is removed, and
    // the requests, the keychain and the profile flag start afresh.
    app.reset();
    server.clear_requests();
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::create_directories(rec);
    keychain = std::make_shared<platform::keychain::SimulatedKeychain>();
    // Set before start(), because signing in already asks for the profile.
    profile_a_answers = c.profile == Profile::KnownAtStart;

    start({"access", "refresh"}, false);
    if (c.profile == Profile::KnownAtStart) {
      // A failed ASSERT inside a helper returns from the helper alone; this macro makes it end the
      // test as well.
      ASSERT_NO_FATAL_FAILURE(wait_for_owner("user-a"));
    }
    // The first profile request must have reached the server before the flag changes below.
    // Otherwise it could be answered late and tell the owner in a case meant to go without.
    ASSERT_TRUE(app->settle_until([&] { return !server.requests_to("/users/me").empty(); }));
    // Offline, so nothing goes before the next account signs in.
    app->online().online = false;
    const auth::RecordOwner owner = app->owner();
    // The sign-in has its id even while the user is unknown; it is what ties the recording to its
    // account later.
    ASSERT_FALSE(owner.sign_in.empty());
    std::ofstream(rec / "a.m4a", std::ios::binary) << "AUDIO";
    RecordingMetadata metadata;
    metadata.offline_id = "o1";
    auto queued = app->queue().enqueue(Consolidated{(rec / "a.m4a").string()}, metadata, owner);
    ASSERT_TRUE(queued) << queued.error();
    const std::string id = queued->id;

    switch (c.profile) {
      case Profile::KnownAtStart: break;
      case Profile::ArrivesAfterTheStop:
        // Queued before the profile, so the item has no user yet; the check after the switch shows
        // that the profile's arrival wrote it into the stored item.
        EXPECT_FALSE(stored_queue()[0].contains("user_id"));
        profile_a_answers = true;
        app->auth().spawn_fetch_current_user();
        ASSERT_NO_FATAL_FAILURE(wait_for_owner("user-a"));
        break;
      case Profile::NeverBeforeTheSignOut: {
        // Signed out before the backend starts to answer, so that no profile can arrive for this
        // sign-in any more.
        auto out = app->run(app->auth().clear_tokens(auth::LogoutReason::Kind::UserLogout));
        ASSERT_TRUE(out) << out.error();
        profile_a_answers = true;
        break;
      }
      case Profile::NeverBeforeACrash:
        // No sign-out takes place, so the home folder and the keychain keep the sign-in. The empty
        // app also tells the code below to start a second application.
        app.reset();
        profile_a_answers = true;
        break;
    }
    if (c.profile == Profile::KnownAtStart || c.profile == Profile::ArrivesAfterTheStop) {
      EXPECT_EQ(stored_queue()[0]["user_id"], "user-a");
    } else {
      EXPECT_FALSE(stored_queue()[0].contains("user_id"));
    }

    const bool same = c.next == Next::SameAccount;
    if (!app) {
      // The same account comes back by restoring its old sign-in; the other one starts with its
      // own tokens and restores nothing.
      start(same ? auth::AuthTokens{"access", "refresh"} : auth::AuthTokens{"token-b", "r-token-b"}, same);
      ASSERT_NO_FATAL_FAILURE(wait_for_owner(same ? "user-a" : "user-b"));
    } else if (same) {
      // A new sign-in of user-a with another token, not the old one continued.
      ASSERT_NO_FATAL_FAILURE(sign_in_from_link("token-a2", "user-a"));
    } else {
      ASSERT_NO_FATAL_FAILURE(sign_in_from_link("token-b", "user-b"));
    }
    app->online().online = true;
    // In the rows where the recording stays, the queue does not empty and all four ticks run.
    for (int i = 0; i < 4 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());

    // Checked in every row, including those where the recording arrives: not even a session
    // request may carry user-b's token.
    for (const auto& pattern : {"/sessions*", "/recordings*"}) {
      for (const auto& r : server.requests_to(pattern)) {
        EXPECT_NE(r.header("authorization"), "Bearer token-b") << r.method << " " << r.path;
      }
    }
    EXPECT_EQ(server.requests_to("/recordings").size(), c.arrives ? 1u : 0u);
    if (c.arrives) {
      EXPECT_EQ(stored_queue(), nlohmann::json::array());
      continue;
    }
    ASSERT_EQ(stored_queue().size(), 1u);
    EXPECT_EQ(stored_queue()[0]["id"], id);
    EXPECT_EQ(stored_queue()[0]["status"], "Pending");
    // The audio must stay along with the item, or there would be nothing left to upload later.
    EXPECT_TRUE(fs::exists(rec / "a.m4a"));
    auto listed = t::invoke_queue_command(*app, "cmd_get_upload_queue", {});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, nlohmann::json::array());
  }
}

// A recording made while nobody is signed in is the next sign-in's: it goes
// up once under that account's token, and the account after it neither sees
// it nor sends anything of it.
TEST_F(OwnerTableTest, ARecordingMadeSignedOutGoesUpOnceForTheNextSignInOnly) {
  struct Account {
    const char* token;
    const char* user;
  };
  const Account a{"token-a2", "user-a"};
  const Account b{"token-b", "user-b"};
  // Both orders are needed. user-a is signed in before each recording, so the second row shows
  // that it goes to user-b, who signs in next, and not back to the account that was there before.
  const std::pair<Account, Account> cases[] = {{a, b}, {b, a}};
  for (const auto& [first, then] : cases) {
    SCOPED_TRACE(std::string("made signed out, then ") + first.user + ", then " + then.user);
    app.reset();
    server.clear_requests();
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::create_directories(rec);
    keychain = std::make_shared<platform::keychain::SimulatedKeychain>();
    profile_a_answers = true;

    start({"access", "refresh"}, false);
    ASSERT_NO_FATAL_FAILURE(wait_for_owner("user-a"));
    // With nobody signed in, app->owner() falls back to an empty RecordOwner, which is what the
    // enqueue below stores.
    auto out = app->run(app->auth().clear_tokens(auth::LogoutReason::Kind::UserLogout));
    ASSERT_TRUE(out) << out.error();
    app->online().online = false;
    std::ofstream(rec / "a.m4a", std::ios::binary) << "AUDIO";
    RecordingMetadata metadata;
    metadata.offline_id = "o1";
    auto queued = app->queue().enqueue(Consolidated{(rec / "a.m4a").string()}, metadata, app->owner());
    ASSERT_TRUE(queued) << queued.error();
    // Stored as made signed out, in nobody's list.
    EXPECT_EQ(stored_queue()[0]["sign_in"], "");
    EXPECT_FALSE(stored_queue()[0].contains("user_id"));

    ASSERT_NO_FATAL_FAILURE(sign_in_from_link(first.token, first.user));
    // Signing in writes both its id and its user into the waiting item, while still offline and
    // before any tick.
    EXPECT_EQ(stored_queue()[0]["sign_in"], app->owner().sign_in);
    EXPECT_EQ(stored_queue()[0]["user_id"], first.user);
    auto listed = t::invoke_queue_command(*app, "cmd_get_upload_queue", {});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], queued->id);
    app->online().online = true;
    for (int i = 0; i < 4 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
    EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
    EXPECT_EQ(stored_queue(), nlohmann::json::array());

    out = app->run(app->auth().clear_tokens(auth::LogoutReason::Kind::UserLogout));
    ASSERT_TRUE(out) << out.error();
    ASSERT_NO_FATAL_FAILURE(sign_in_from_link(then.token, then.user));
    // Still online, so a leftover of the first account's recording would have its chance to go out
    // here.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(app->tick());
    EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
    for (const auto& pattern : {"/sessions*", "/recordings*"}) {
      for (const auto& r : server.requests_to(pattern)) {
        // The requests of both accounts' ticks are in this list, so a single one sent by the
        // second account would show.
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + first.token) << r.method << " " << r.path;
      }
    }
  }
}

// The stored records of a restored sign-in as a run that ended between two
// writes (or failed one) leaves them: the user stored with the sign-in and
// the queued item disagree. The start makes the missed write, and the
// profile's user is the one a record of that sign-in keeps.
TEST_F(OwnerTableTest, ARestoredSignInMakesTheOwnerWritesItsLastRunMissedAndTheRecordingArrivesOnce) {
  struct Case {
    const char* name;
    // None is written as a JSON null in "app_state.json", whereas a missing item_user removes the
    // key from the item.
    std::optional<std::string> stored_user;  // in "stored_sign_in"
    std::optional<std::string> item_user;    // in "uploads.dat"
    bool rewritten;                          // the warning names the item
  };
  // The profile says user-a in both rows. In the first the item just lacks its user, which is
  // filled in without a warning; in the second it says user-b, which is replaced by user-a and
  // logged.
  const Case cases[] = {
      {"stored user known, item without user", "user-a", std::nullopt, false},
      {"stored user another's, the profile's differs", "user-b", "user-b", true},
  };
  const fs::path data = home / ".local/share/com.palvren.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    server.clear_requests();
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::create_directories(rec);
    keychain = std::make_shared<platform::keychain::SimulatedKeychain>();
    profile_a_answers = true;

    start({"access", "refresh"}, false);
    ASSERT_NO_FATAL_FAILURE(wait_for_owner("user-a"));
    app->online().online = false;
    std::ofstream(rec / "a.m4a", std::ios::binary) << "AUDIO";
    auto queued = app->queue().enqueue(Consolidated{(rec / "a.m4a").string()}, RecordingMetadata{}, app->owner());
    ASSERT_TRUE(queued) << queued.error();
    const std::string id = queued->id;
    // Ended before the files are edited, so that it cannot write over the changes and the next
    // start reads them.
    app.reset();

    const auto edit = [](const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
      nlohmann::json stored = nlohmann::json::parse(t::slurp(file));
      change(stored);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << stored.dump();
    };
    const auto user_value = [](const std::optional<std::string>& user) {
      return user ? nlohmann::json(*user) : nlohmann::json(nullptr);
    };
    edit(data / "app_state.json", [&](nlohmann::json& stored) {
      // Fails on its own if the first run stored no sign-in; the assignment below would otherwise
      // create the entry and hide that.
      ASSERT_TRUE(stored.contains("stored_sign_in")) << stored.dump();
      stored["stored_sign_in"]["user_id"] = user_value(c.stored_user);
    });
    edit(data / "uploads.dat", [&](nlohmann::json& stored) {
      auto& item = stored["upload_queue"][0];
      if (c.item_user) {
        item["user_id"] = *c.item_user;
      } else {
        item.erase("user_id");
      }
    });

    // The same sign-in restored from the keychain; the profile says user-a.
    start({"access", "refresh"}, true);
    ASSERT_NO_FATAL_FAILURE(wait_for_owner("user-a"));
    // Knowing the user and correcting the stored item are two steps, so the item is waited for
    // separately. The size check comes first, and value() gives an empty string while the key is
    // missing.
    ASSERT_TRUE(app->settle_until([&] {
      const auto stored = stored_queue();
      return stored.size() == 1 && stored[0].value("user_id", std::string()) == "user-a";
    })) << stored_queue().dump();
    // The capture belongs to the second application, so messages of the first run are not counted.
    EXPECT_EQ(app->logs().count("written into the records of this sign-in: queued recording " + id), c.rewritten ? 1u : 0u);
    app->online().online = true;
    for (int i = 0; i < 4 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
    EXPECT_EQ(stored_queue(), nlohmann::json::array());
    EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
    for (const auto& pattern : {"/sessions*", "/recordings*"}) {
      for (const auto& r : server.requests_to(pattern)) {
        // The restored start goes on with the token "access"; no sign-in by link takes place in
        // this test.
        EXPECT_EQ(r.header("authorization"), "Bearer access") << r.method << " " << r.path;
      }
    }
  }
}

}  // namespace
}  // namespace palvren::upload_queue
