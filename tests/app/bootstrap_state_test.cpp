/*
 * Checks two pieces of start-up state: a flag read through the application that manages it, and a
 * count of holds taken by guards or by set_blocking.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app_fixture.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shared/bootstrap/initialization_state.hpp"

namespace palvren::shared {
namespace {

TEST(InitializationStateTest, ReadsFalseUntilMarkedAndWhenBroken) {
  palvren::testing::AppFixture fixture;
  // With both hooks null the run only exits at Ready; the fixture's `last` keeps the application,
  // so state can still be managed afterwards.
  auto core = fixture.run(fixture.builder(), nullptr, nullptr);
  shell::App app(core);
  EXPECT_FALSE(get_app_initialization_state(app));  // not registered

  auto state = std::make_shared<InitializationState>();
  app.manage(state);
  EXPECT_FALSE(get_app_initialization_state(app));
  EXPECT_TRUE(state->mark_initialized());
  EXPECT_TRUE(get_app_initialization_state(app));

  // An exception leaving with_lock reaches the caller and breaks the state: marking then fails,
  // and the value reads as nullopt, not false.
  auto broken = std::make_shared<InitializationState>();
  EXPECT_THROW(broken->with_lock([](bool&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_TRUE(broken->is_broken());
  EXPECT_FALSE(broken->mark_initialized());
  EXPECT_EQ(broken->initialized(), std::nullopt);
}

TEST(ForcedUpdateBlockerTest, CountsHoldsAndNeverGoesBelowZero) {
  auto blocker = std::make_shared<ForcedUpdateBlocker>();
  // A release without a hold stays at zero.
  blocker->set_blocking(false);
  EXPECT_EQ(blocker->available_permits(), 0u);
  EXPECT_FALSE(blocker->is_blocking());
  {
    ForcedUpdateBlockerGuard first(blocker);
    std::thread other([blocker] { ForcedUpdateBlockerGuard second(blocker); EXPECT_GE(blocker->available_permits(), 1u); });
    other.join();
    EXPECT_EQ(blocker->available_permits(), 1u);
    EXPECT_TRUE(blocker->is_blocking());
  }
  EXPECT_EQ(blocker->available_permits(), 0u);
  // Calls add up, not switch: two holds less one release leave 1.
  blocker->set_blocking(true);
  blocker->set_blocking(true);
  blocker->set_blocking(false);
  EXPECT_EQ(blocker->available_permits(), 1u);
}

}  // namespace
}  // namespace palvren::shared
