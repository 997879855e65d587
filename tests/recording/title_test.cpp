/*
 * Sends the title command through the shell to a loopback server and checks which title stays
 * pending and which one reaches the saved recording. The fixture points one API client at that
 * server; set_title spawns the command without waiting, so two can be in flight, and saved_title
 * ends the recording and reads the newest queue item. Each test starts a recording before it uses
 * either helper.
 */
#include <gtest/gtest.h>

#include "http_client/client.hpp"
#include "recording/recording_fixture.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

using testing::LoopbackServer;
using testing::RecordingApp;
using testing::Response;

class PendingTitleTest : public ::testing::Test {
 protected:
  PendingTitleTest() {
    static std::once_flag trusted;
    // The fixture is built anew for each test; the static flag keeps the certificate from being
    // added again.
    std::call_once(trusted, [] { http::trust_extra_ca_for_testing(testing::TestCertificates::shared()->ca_pem()); });
    server_.start();
    client_ = services::palvren_api::PalvrenApiClient::create(app_.app(), server_.base_url());
    services::palvren_api::PalvrenApiClient::manage(app_.app(), client_);
  }
  rt::JoinHandle<shell::CommandResult> set_title(std::string title) {
    shell::InvokeRequest request;
    request.command = "cmd_set_recording_title";
    request.args = {{"title", std::move(title)}};
    request.window_label = "main";
    return app_.runtime().spawn(app_.app().invoke(request));
  }
  // Gives nullopt when the item carries no title, and an empty string when the title was set to
  // nothing. The stop must come before the save, which puts the item at the back of the queue.
  std::optional<std::string> saved_title() {
    EXPECT_TRUE(app_.run(app_.manager().stop_recording(false, std::nullopt)));
    EXPECT_TRUE(app_.run(app_.manager().save_recording("n")));
    auto items = app_.queue().get_all_items();
    return items->back().metadata.user_set_title;
  }

  RecordingApp app_{{.with_http = true}};
  LoopbackServer server_;
  std::shared_ptr<services::palvren_api::PalvrenApiClient> client_;
};

// A newer title given while the first one is still being sent is not lost
// when the first request succeeds.
TEST_F(PendingTitleTest, ANewerTitleSurvivesTheOlderOnesSuccess) {
  // The first request succeeds after 300 ms and the second gets a 500 without delay, so First's
  // success arrives when Second is already the pending title.
  server_.on_sequence("PATCH", "/sessions/s-1",
                      {Response::json("{}").with_delay(std::chrono::milliseconds(300)), Response::status_only(500)});
  ASSERT_TRUE(app_.start(std::string("s-1")));
  auto first = set_title("First");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // First must reach the server before Second is sent, or Second could take the delayed success.
  // Polling moves the spawned command on, and the limit turns a lost request into a failed
  // assertion instead of a hang.
  while (server_.requests_to("/sessions/s-1").empty() && std::chrono::steady_clock::now() < limit) {
    app_.runtime().poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server_.requests_to("/sessions/s-1").size(), 1u);
  auto second = set_title("Second");
  testing::drive_join(app_.runtime(), second);
  testing::drive_join(app_.runtime(), first);
  auto requests = server_.requests_to("/sessions/s-1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"title", "First"}}));
  EXPECT_EQ(app_.manager().pending_title(), (PendingTitle{"Second", "s-1"}));
  EXPECT_TRUE(app_.logs().contains("[pending_title] flush failed for session s-1: "));
  EXPECT_EQ(saved_title(), "Second");
}

TEST_F(PendingTitleTest, SentTitlesAreForgottenOfflineTitlesAreSaved) {
  server_.on("PATCH", "/sessions/s-1", Response::json("{}"));
  ASSERT_TRUE(app_.start(std::string("s-1")));
  testing::drive_join(app_.runtime(), set_title("Online"));
  EXPECT_EQ(app_.manager().pending_title(), std::nullopt);
  EXPECT_EQ(saved_title(), std::nullopt);

  ASSERT_TRUE(app_.start(std::nullopt, "b.m4a"));
  testing::drive_join(app_.runtime(), set_title(""));
  // Still the one request made for Online: a recording without a session sends nothing.
  EXPECT_EQ(server_.requests_to("/sessions/*").size(), 1u);
  EXPECT_EQ(saved_title(), "");
  // Still pending after the save; the next start forgets it.
  EXPECT_TRUE(app_.manager().pending_title());
  ASSERT_TRUE(app_.start(std::nullopt, "c.m4a"));
  EXPECT_EQ(app_.manager().pending_title(), std::nullopt);
}

}  // namespace
}  // namespace palvren::recording
