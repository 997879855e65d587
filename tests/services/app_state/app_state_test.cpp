/*
 * Drives the persisted key-value state against a file in a temporary home. With the store plugin
 * present, two instances share their values and each write reaches app_state.json; in an
 * application built without that plugin, reads give nullopt and writes return false.
 */
#include "services/app_state/app_state.hpp"

#include <gtest/gtest.h>

#include "auth/accounts_fixture.hpp"

namespace {

using palvren::services::app_state::PersistedDesktopAppState;
using Value = palvren::services::app_state::Value;

TEST(PersistedDesktopAppState, FirstRunLeavesAnEmptyFileAndValuesAreSharedAndSaved) {
  palvren::testing::AccountsApp app;  // registers one store already
  const auto file = app.home().app_data_dir() / "app_state.json";
  EXPECT_EQ(app.home().read_file(file), "{}\n");

  auto first = app.app().state<PersistedDesktopAppState>();
  // A second instance over the same store: what one of them sets, the other must read without
  // opening the file again or being told.
  auto second = PersistedDesktopAppState::create(app.app());
  EXPECT_EQ(first->get("missing"), std::nullopt);
  ASSERT_TRUE(first->set("k", Value::parse(R"({"a":[1,2]})")));
  EXPECT_EQ(second->get("k"), Value::parse(R"({"a":[1,2]})"));
  ASSERT_TRUE(second->set("k", "replaced"));
  EXPECT_EQ(first->get("k"), Value("replaced"));
  EXPECT_NE(app.home().read_file(file)->find("replaced"), std::string::npos);

  ASSERT_TRUE(first->remove("k"));
  // Removing a key that was never set still succeeds, so a caller need not look first.
  ASSERT_TRUE(first->remove("never-there"));
  EXPECT_EQ(app.home().read_file(file), "{}\n");
}

TEST(PersistedDesktopAppState, AStoreThatCannotBeOpenedReadsAsAbsentAndFailsWrites) {
  palvren::testing::TempHome home;
  palvren::testing::TestRuntime runtime;
  palvren::shell::ShellOptions options;
  options.home = home.path();
  options.external_runtime = &runtime.runtime();
  palvren::shell::Builder builder(std::move(options));  // no store plugin
  auto application = builder.build().value();
  // The capture has to be installed before create, because the failure to open the store is logged
  // during that call.
  auto logs = std::make_shared<palvren::testing::LogCapture>();
  palvren::log::install(logs);
  auto state = PersistedDesktopAppState::create(application.handle());
  palvren::log::install(nullptr);
  EXPECT_TRUE(logs->contains("app_state store init: "));
  EXPECT_EQ(state->get("api_host"), std::nullopt);
  EXPECT_FALSE(state->set("api_host", "x"));
  EXPECT_FALSE(state->remove("api_host"));
}

}  // namespace
