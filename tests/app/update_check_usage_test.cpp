// The update-check instance runs signed out: its usage event follows the
// choice of the account that last used the application, as the loopback
// analytics ingestion sees it.
#include <gtest/gtest.h>

#include "app/update_check.hpp"
#include "app_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "mixpanel/mixpanel.hpp"
#include "mixpanel/plugin.hpp"
#include "runtime/runtime.hpp"
#include "services/app_state/app_state.hpp"
#include "shared/app_settings.hpp"
#include "support/loopback_server.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren::app {
namespace {

using Json = nlohmann::ordered_json;

class OfferedUpdate final : public UpdateService {
 public:
  rt::Task<UpdateCheckResult> available_update_version(shell::App) override {
    co_return std::optional<AvailableUpdate>{AvailableUpdate{"1.44.0", "1.45.0"}};
  }
  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App, AvailableUpdate,
                                                                        std::string) override {
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<IdleInstall> install_idle_update(shell::App, std::string, bool, Proceed) override {
    co_return IdleInstall::Skipped;
  }
};

apis::ApiUser account(std::string id) {
  apis::ApiUser user;
  user.id = std::move(id);
  return user;
}

struct ChoiceCase {
  const char* name;
  // What the signed-in account chose, in order (none: never touched).
  std::vector<bool> choices;
  // A choice already in the account's settings, made by a build that kept
  // nothing for the signed-out state.
  std::optional<bool> stored;
  // Signed out again in the full application before it quit.
  bool signed_out;
  bool sent;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class UpdateCheckUsageEvent : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(UpdateCheckUsageEvent, FollowsTheLastAccountsChoice) {
  const ChoiceCase& c = GetParam();
  telemetry_testing::trust_loopback_ca();
  palvren::testing::LoopbackServer ingestion;
  ingestion.on("POST", "/track", palvren::testing::Response::text("1"));
  ingestion.start();
  palvren::testing::AppFixture fixture;

  {  // The full application, signed in: the account makes its choices.
    auto core = fixture.run(fixture.builder(), [](shell::App& app) {
      app.manage(auth::AuthManager::create(app));
      app.manage(services::app_state::PersistedDesktopAppState::create(app));
      shared::register_settings_service(app);
    }, nullptr);
    shell::App app(core);
    app.state<auth::AuthManager>()->set_current_user(account("42"));
    for (bool choice : c.choices) mixpanel::cmd_set_mixpanel_enabled(app, choice);
    if (c.stored) {
      auto store = shared::get_settings_store(app).value();
      store->set("user_settings:42", Json{{"mixpanel_enabled", *c.stored}});
      ASSERT_TRUE(store->save());
    }
    ASSERT_TRUE(app.state<shared::AppSettingsService>()->get_app_settings());
    if (c.signed_out) app.state<auth::AuthManager>()->set_current_user(std::nullopt);
  }

  // The next launch: the update-check instance, which never signs in.
  telemetry_testing::ScopedLogCapture logs;
  shell::Builder builder = fixture.builder({"palvren_desktop"}, false);
  builder.plugin(mixpanel::make_analytics_plugin({ingestion.url(""), "0123456789abcdef0123456789abcdef", "device-1"}));
  auto core = fixture.run(std::move(builder), [](shell::App& app) { ASSERT_TRUE(update_check_setup(app)); }, nullptr);
  shell::App app(core);
  ASSERT_FALSE(app.state<auth::AuthManager>()->get_current_user());
  app.runtime().block_on(run_update_task(app, {std::make_shared<OfferedUpdate>(), [](shell::App&) {}}));

  if (c.sent) {
    ASSERT_TRUE(ingestion.wait_for_requests("/track", 1));
    const auto body = Json::parse(ingestion.requests().back().body);
    EXPECT_EQ(body[0]["event"], "desktop_auto_update_started");
    EXPECT_EQ(body[0]["properties"]["new_version"], "1.45.0");
  } else {
    // Dropped before anything is spawned: nothing can still be on its way.
    EXPECT_EQ(logs->count("INFO mixpanel::mixpanel_ext: Mixpanel disabled, dropping direct event "
                          "'desktop_auto_update_started'"),
              1u)
        << logs->all();
    EXPECT_TRUE(ingestion.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UpdateCheckUsageEvent,
    ::testing::Values(ChoiceCase{"switched_off", {false}, std::nullopt, false, false},
                      ChoiceCase{"switched_off_then_signed_out", {false}, std::nullopt, true, false},
                      ChoiceCase{"switched_off_by_an_earlier_build", {}, false, false, false},
                      ChoiceCase{"never_touched", {}, std::nullopt, false, true},
                      ChoiceCase{"switched_back_on", {false, true}, std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::app
