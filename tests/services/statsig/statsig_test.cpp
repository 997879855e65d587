/*
 * Follows a feature-gate check from its inputs to the network: the environment override, the OS
 * version string, the user built from the signed-in account, and the HTTP client that fetches gate
 * values. The service builds a user for each check and hands it to a gate client, which a
 * recording double replaces in the service test. The HTTP client keeps values per user and answers
 * false where it has none. Its tests talk to a loopback server and need a default runtime while
 * they run, which the fixture sets and clears.
 */
#include "services/statsig/statsig.hpp"

#include <gtest/gtest.h>

#include "auth/accounts_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace sg = palvren::services::statsig;
using palvren::testing::EnvVar;
using palvren::testing::LoopbackServer;
using palvren::testing::Response;

// Three outcomes matter: true, false and no override. Words such as "yes", other numbers, an empty
// or unset variable and a byte that is not valid UTF-8 give no override, which must not be
// confused with false.
TEST(EnvOverride, ReadsTrimmedBooleansInAnyCaseAndNothingElse) {
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {" TRUE ", true}, {"1", true}, {"False", false}, {"0", false}, {"yes", std::nullopt},
      {"2", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {std::string("\xff"), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EnvVar var("PALVREN_DESKTOP_NO_MICROPHONE_NOTIFICATION", value);
    EXPECT_EQ(sg::StatsigService::evaluate_env_override("PALVREN_DESKTOP_NO_MICROPHONE_NOTIFICATION"), expected)
        << value.value_or("(unset)");
  }
}

TEST(OsVersion, KeepsTheMajorVersionOnly) {
  // The text up to the first dot is kept, so "14.2.1" with its line break gives 14. Blank or
  // absent input gives "unknown".
  EXPECT_EQ(sg::os_version_string_from("14.2.1\n"), "macOS 14");
  EXPECT_EQ(sg::os_version_string_from("15"), "macOS 15");
  EXPECT_EQ(sg::os_version_string_from(std::string(" \n")), "macOS unknown");
  EXPECT_EQ(sg::os_version_string_from(std::nullopt), "macOS unknown");
  // Only the prefix is checked because the rest depends on the machine that runs the test.
  EXPECT_TRUE(sg::desktop_os_version().starts_with("macOS "));
}

// Turns on the gate "on" and no other, and stores a copy of each user, so a test can compare what
// the service passed at successive checks.
class RecordingGateClient final : public sg::FeatureGateClient {
 public:
  bool check_gate(const sg::StatsigUser& user, std::string_view gate) override {
    users.push_back(user);
    return gate == "on";
  }
  std::vector<sg::StatsigUser> users;
};

TEST(StatsigService, BuildsTheGateUserFromTheCurrentAccountForEveryCheck) {
  palvren::testing::AccountsApp app;
  auto client = std::make_shared<RecordingGateClient>();
  // The service is built once, before anyone signs in. The three checks then see no account, 42
  // and 43, which would fail if the user were kept from the first check.
  sg::StatsigService service(app.auth_ptr(), client);
  EXPECT_FALSE(service.check_feature_gate("desktop_dev_console"));
  app.auth().set_current_user(palvren::testing::make_user("42", false, std::nullopt));
  EXPECT_TRUE(service.check_feature_gate("on"));
  app.auth().set_current_user(palvren::testing::make_user("43"));
  // The answer is of no interest here; the call is made for the user it records.
  service.check_feature_gate("x");

  ASSERT_EQ(client->users.size(), 3u);
  EXPECT_EQ(client->users[0].user_id, "");
  EXPECT_EQ(client->users[0].email, std::nullopt);
  EXPECT_EQ(client->users[0].app_version, "1.44.0");
  EXPECT_EQ(client->users[0].custom.at("desktopOsVersion"), sg::desktop_os_version());
  EXPECT_EQ(client->users[1].user_id, "42");
  EXPECT_EQ(client->users[1].email, std::nullopt);
  EXPECT_EQ(client->users[2].email, "ada@example.com");
  EXPECT_EQ(client->users[2].to_json()["userID"], "43");
}

class StatsigHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    options_.api_base = server_.base_url();
    options_.client_key = "client-test-key";
    options_.environment = "staging";
    options_.extra_ca_pem = server_.ca_pem();
    palvren::rt::Runtime::set_default(&runtime_);
  }
  // The default is a plain pointer to a member of this fixture, so it must be cleared before the
  // fixture is destroyed or it would dangle.
  void TearDown() override { palvren::rt::Runtime::set_default(nullptr); }

  LoopbackServer server_;
  palvren::rt::Runtime runtime_{{.worker_threads = 1}};
  sg::StatsigClientOptions options_;
};

TEST_F(StatsigHttp, FetchesTheGatesOfAUserAndAnswersFromThem) {
  // The gate "broken" has the text "yes" where a boolean belongs. It must count as off without
  // spoiling the other gates of the reply.
  server_.on("POST", "/v1/initialize",
             Response::json(R"({"feature_gates":{"desktop_token_refresh_v2":{"name":"desktop_token_refresh_v2",
                 "value":true,"rule_id":"r"},"abc123":{"name":"desktop_dev_console","value":false},
                 "broken":{"value":"yes"}},"dynamic_configs":{}})"));
  auto client = sg::StatsigHttpClient::create(options_);
  const auto user = sg::build_statsig_user("42", "ada@example.com");
  auto initialized = runtime_.block_on(client->initialize(user));
  ASSERT_TRUE(initialized) << initialized.error();

  EXPECT_TRUE(client->check_gate(user, "desktop_token_refresh_v2"));
  EXPECT_FALSE(client->check_gate(user, "desktop_dev_console"));
  EXPECT_FALSE(client->check_gate(user, "broken"));
  EXPECT_FALSE(client->check_gate(user, "unknown"));

  const auto request = server_.last_request().value();
  EXPECT_EQ(request.header("STATSIG-API-KEY"), "client-test-key");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["user"]["userID"], "42");
  EXPECT_EQ(body["user"]["email"], "ada@example.com");
  EXPECT_EQ(body["user"]["custom"]["desktopOsVersion"], sg::desktop_os_version());
  EXPECT_EQ(body["user"]["statsigEnvironment"]["tier"], "staging");

  // Another user: answered false at once, fetched in the background.
  const auto other = sg::build_statsig_user("", std::nullopt);
  EXPECT_FALSE(client->check_gate(other, "desktop_token_refresh_v2"));
  ASSERT_TRUE(server_.wait_for_requests("/v1/initialize", 2));
  // The server having seen the request does not mean that the client has stored the reply, so the
  // test polls for the values. The deadline keeps a lost reply from hanging it; the check after
  // the loop then fails.
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::kDefaultWait;
  while (!client->has_values_for(other) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(client->check_gate(other, "desktop_token_refresh_v2"));
}

TEST_F(StatsigHttp, FailedInitialisationsAreErrorsAndLeaveEveryGateOff) {
  // The first attempt gets a 500, whose status appears in the error, and the second a reply that
  // is not JSON. Neither may leave values behind for the user.
  server_.on_sequence("POST", "/v1/initialize", {Response::status_only(500), Response::text("not json")});
  auto client = sg::StatsigHttpClient::create(options_);
  const auto user = sg::build_statsig_user("1", std::nullopt);
  EXPECT_EQ(runtime_.block_on(client->initialize(user)).error(), "feature-gate service answered 500");
  EXPECT_FALSE(runtime_.block_on(client->initialize(user)));
  EXPECT_FALSE(client->has_values_for(user));
  // An array is valid JSON, so this reaches the check for an object and not the parse error.
  EXPECT_EQ(sg::parse_initialize_reply("[]").error(), "the reply is not a JSON object");
}

}  // namespace
