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
  if (authorization == "Bearer access" || authorization == "Bearer token-a2") return "user-a";
  if (authorization == "Bearer token-b") return "user-b";
  return std::nullopt;
}

class QueueOwnerTest : public ::testing::Test {
 protected:
  QueueOwnerTest() {
    server.start();
    t::serve_backend(server);
    server.on("GET", "/users/me", [](const t::Request& request) {
      auto account = account_of(request.header("authorization"));
      if (!account) return t::Response::status_only(401);
      return t::Response::json(nlohmann::json{{"id", *account}, {"gdpr", false}}.dump());
    });
    fs::create_directories(rec);
    app = std::make_unique<t::QueueApp>(home, server);
    wait_for_user("user-a");
  }
  ~QueueOwnerTest() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Runs the application's work until `done` holds (on the real clock: the
  // user fetch is a real request to the loopback backend).
  bool settle_until(const std::function<bool()>& done) {
    const auto deadline =
        std::chrono::steady_clock::now() + t::scaled_deadline(std::chrono::milliseconds(20000));
    while (!done()) {
      if (app->runtime().poll() > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void wait_for_user(const std::string& id) {
    ASSERT_TRUE(settle_until([&] {
      auto user = app->auth().get_current_user();
      return user && user->id == id;
    })) << "the backend never said who " << id << " is";
  }
  // The sign-in that the browser hands back, confirmed by the user (an
  // account is signed in already).
  void sign_in_from_link(const std::string& access, const std::string& user) {
    app->dialogs().answer_message("Sign In");
    auto link = deep_link::DeepLinkUrl::parse("palvren://auth/callback?access_token=" + access + "&refresh_token=r-" + access);
    ASSERT_TRUE(link);
    auto outcome = app->auth().handle_auth_callback(*link);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(*outcome, auth::CallbackOutcome::SignedIn);
    wait_for_user(user);
  }
  fs::path raw(const std::string& name) {
    std::ofstream(rec / name, std::ios::binary) << "AUDIO";
    return rec / name;
  }
  shell::CommandResult invoke(const std::string& command, nlohmann::json args) {
    return t::invoke_queue_command(*app, command, std::move(args));
  }
  nlohmann::json stored_queue() { return nlohmann::json::parse(t::slurp(uploads_file()))["upload_queue"]; }
  fs::path uploads_file() { return home / ".local/share/com.palvren.desktop/uploads.dat"; }
  // The requests of an upload (everything but the user fetches).
  std::vector<t::Request> upload_requests() {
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
    if (events.empty()) return ids;
    for (const auto& item : events.back().payload) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }

  t::LoopbackServer server;
  fs::path home = t::make_unique_temp_dir("upload-queue-owner");
  fs::path rec = home / ".local/share/com.palvren.desktop/rec";
  std::unique_ptr<t::QueueApp> app;
};

TEST_F(QueueOwnerTest, AnOfflineRecordingWaitsForItsAccountAndGoesUpOnceWithItsToken) {
  app->online().online = false;
  RecordingMetadata metadata;
  metadata.offline_id = "o1";
  metadata.user_set_title = "Board meeting";
  auto queued = app->queue().enqueue(Consolidated{raw("a.m4a").string()}, metadata);
  ASSERT_TRUE(queued) << queued.error();
  const std::string id = queued->id;
  ASSERT_EQ(stored_queue().size(), 1u);
  EXPECT_EQ(stored_queue()[0]["user_id"], "user-a");

  sign_in_from_link("token-b", "user-b");
  app->online().online = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->tick());
  // Nothing of the other account's recording went with this account's token.
  EXPECT_TRUE(upload_requests().empty());
  auto stored = stored_queue();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], id);
  EXPECT_EQ(stored[0]["status"], "Pending");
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
  auto own = app->queue().enqueue(Consolidated{raw("b.m4a").string()}, RecordingMetadata{});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(last_listed_ids(), std::vector<std::string>{own->id});
  ASSERT_TRUE(invoke("cmd_delete_pending_upload", {{"itemId", own->id}}));
  EXPECT_TRUE(upload_requests().empty());

  sign_in_from_link("token-a2", "user-a");
  for (int i = 0; i < 4 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(stored_queue(), nlohmann::json::array());
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  const auto requests = upload_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    if (r.path == "/bucket") continue;  // storage takes no bearer token
    EXPECT_EQ(r.header("authorization"), "Bearer token-a2") << r.method << " " << r.path;
  }
}

// An item written before accounts were kept belongs to whoever is signed in,
// as before; one whose account is not known yet (the backend has not said
// who signed in) waits.
TEST_F(QueueOwnerTest, ItemsWithoutAnAccountGoUpUnderAnyAndOwnedOnesWaitUntilTheUserIsKnown) {
  app->online().online = false;
  auto owned = app->queue().enqueue(Consolidated{raw("a.m4a").string()}, RecordingMetadata{});
  ASSERT_TRUE(owned);
  auto stored = stored_queue();
  nlohmann::json earlier = stored[0];
  earlier.erase("user_id");
  earlier["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  earlier["source"] = {{"Consolidated", raw("old.m4a").string()}};
  stored.push_back(earlier);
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
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], earlier["id"]);
  EXPECT_FALSE((*listed)[0].contains("user_id"));

  app->online().online = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  ASSERT_EQ(stored_queue().size(), 1u);
  EXPECT_EQ(stored_queue()[0]["id"], owned->id);
  for (const auto& r : upload_requests()) {
    if (r.path != "/bucket") {
      EXPECT_EQ(r.header("authorization"), "Bearer token-b") << r.path;
    }
  }

  // Its account signed in, but its profile not fetched yet: the owned item
  // waits until the backend has said who signed in.
  sign_in_from_link("token-a2", "user-a");
  const auto profile = app->auth().get_current_user();
  app->auth().set_current_user(std::nullopt);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  EXPECT_EQ(stored_queue().size(), 1u);
  app->auth().set_current_user(profile);
  for (int i = 0; i < 3 && !stored_queue().empty(); ++i) ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.requests_to("/recordings").size(), 2u);
  EXPECT_EQ(stored_queue(), nlohmann::json::array());
}

}  // namespace
}  // namespace palvren::upload_queue
