#include "services/background/background_service.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/power/power.hpp"
#include "runtime/time.hpp"
#include "services/background/power_monitor.hpp"
#include "support/test_runtime.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::background {
namespace {

using std::chrono::seconds;

struct Counter {
  int ticks = 0;
};

class SpawnerTest : public ::testing::Test {
 protected:
  // A loop whose tick counts and then works for `work` (on the runtime's
  // clock); `fail` makes every tick throw after counting.
  rt::JoinHandle<void> spawn(std::uint64_t period, rt::Duration work = {}, bool fail = false) {
    return spawn_background_process(rt_.runtime(), "test_service", period, counter_, stop_, power_,
                                    [work, fail](std::shared_ptr<Counter> c) -> rt::Task<void> {
                                      ++c->ticks;
                                      if (work > rt::Duration::zero()) co_await rt::sleep(work);
                                      if (fail) throw std::runtime_error("tick failed");
                                    });
  }

  palvren::testing::TestRuntime rt_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  StopFlag stop_ = make_stop_flag();
  std::shared_ptr<PowerStateService> power_ = std::make_shared<PowerStateService>();
};

TEST_F(SpawnerTest, FirstTickAtOnceThenEveryPeriod) {
  auto handle = spawn(5);
  rt_.advance(seconds(0));
  EXPECT_EQ(counter_->ticks, 1);
  rt_.advance(seconds(4));
  EXPECT_EQ(counter_->ticks, 1);
  rt_.advance(seconds(1));
  EXPECT_EQ(counter_->ticks, 2);
  rt_.advance(seconds(10));
  EXPECT_EQ(counter_->ticks, 4);
  EXPECT_FALSE(handle.is_finished());
}

TEST_F(SpawnerTest, NotFullyAwakeSkipsTicksButAStopStillEndsTheLoop) {
  for (PowerState state : {PowerState::Unattended, PowerState::Sleeping}) {
    counter_->ticks = 0;
    stop_ = make_stop_flag();
    power_->set(state);
    auto handle = spawn(5);
    rt_.advance(seconds(20));
    EXPECT_EQ(counter_->ticks, 0);
    stop_->store(true);
    rt_.advance(seconds(5));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(counter_->ticks, 0);
  }
  power_->set(PowerState::FullyAwake);
}

TEST_F(SpawnerTest, ALongTickIsFollowedByTheNextTickOnTheGridNotABurst) {
  // Only the first tick works long (12 s, period 5 s).
  auto handle = spawn_background_process(rt_.runtime(), "test_service", 5, counter_, stop_, power_,
                                         [](std::shared_ptr<Counter> c) -> rt::Task<void> {
                                           if (++c->ticks == 1) co_await rt::sleep(seconds(12));
                                         });
  rt_.advance(seconds(0));
  EXPECT_EQ(counter_->ticks, 1);
  // The tick ends at t = 12: the due times 5 and 10 were missed, neither
  // runs late; the next tick is the grid's 15.
  rt_.advance(seconds(14));
  EXPECT_EQ(counter_->ticks, 1);
  rt_.advance(seconds(1));  // t = 15
  EXPECT_EQ(counter_->ticks, 2);
  rt_.advance(seconds(4));
  EXPECT_EQ(counter_->ticks, 2);
  rt_.advance(seconds(1));  // t = 20
  EXPECT_EQ(counter_->ticks, 3);
}

TEST_F(SpawnerTest, FailingTicksAndAZeroPeriodNeverEndOrSpinTheLoop) {
  auto handle = spawn(0, {}, true);
  rt_.advance(seconds(0));
  EXPECT_EQ(counter_->ticks, 1);
  rt_.advance(seconds(3));
  EXPECT_EQ(counter_->ticks, 4);  // one a second
  EXPECT_FALSE(handle.is_finished());
  stop_->store(true);
  rt_.advance(seconds(1));
  EXPECT_TRUE(handle.is_finished());
}

TEST(PowerState, CapabilitiesAndTransitions) {
  EXPECT_EQ(power_state_from_capabilities(0x2), PowerState::FullyAwake);
  EXPECT_EQ(power_state_from_capabilities(0x3), PowerState::FullyAwake);
  EXPECT_EQ(power_state_from_capabilities(0x1), PowerState::Unattended);
  EXPECT_EQ(power_state_from_capabilities(0x18), PowerState::Sleeping);
  EXPECT_EQ(power_state_from_capabilities(0), PowerState::Sleeping);

  // The monitor's own table is in power_events_test.cpp.
  EXPECT_EQ(power_state_name(PowerState::Unattended), "Unattended");
}

}  // namespace
}  // namespace palvren::services::background
