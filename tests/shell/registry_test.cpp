#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "shell_fixture.hpp"
#include "support/deadline.hpp"

namespace palvren::shell::test {

struct Counter {
  int value = 0;
};
struct NeverManaged {};

TEST(StateRegistry, SecondRegistrationIsRefusedAndFirstValueStays) {
  Application application = build_or_fail(Builder(headless_options()));
  App app = application.handle();

  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));

  EXPECT_EQ(app.state<Counter>(), first);
  EXPECT_EQ(app.state<Counter>()->value, 1);
  // Every handle reaches the same registry.
  EXPECT_EQ(App(app.core_ptr()).try_state<Counter>(), first);
}

TEST(StateRegistry, TryStateOfAnUnregisteredTypeIsNull) {
  Application application = build_or_fail(Builder(headless_options()));
  EXPECT_EQ(application.handle().try_state<NeverManaged>(), nullptr);
  EXPECT_FALSE(application.handle().manage(std::shared_ptr<Counter>()));  // null is no value
  EXPECT_EQ(application.handle().try_state<Counter>(), nullptr);
}

TEST(StateRegistryDeathTest, StateOfAnUnregisteredTypeEndsTheProcessNamingTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Application application = build_or_fail(Builder(headless_options()));
  App app = application.handle();
  EXPECT_DEATH(app.state<NeverManaged>(), "palvren::shell::test::NeverManaged");
}

TEST(StateRegistry, ConcurrentRegistrationsAdmitExactlyOne) {
  Application application = build_or_fail(Builder(headless_options()));
  App app = application.handle();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (app.manage(std::make_shared<Counter>(Counter{i}))) ++admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_NE(app.try_state<Counter>(), nullptr);
}

TEST(StateRegistry, StateIsReleasedWhenTheApplicationGoes) {
  // A service holding an App handle would otherwise keep the application alive.
  struct HoldsApp {
    App app;
  };
  std::weak_ptr<AppCore> core;
  {
    Application application = build_or_fail(Builder(headless_options()));
    App app = application.handle();
    core = app.core_ptr();
    app.manage(std::make_shared<HoldsApp>(HoldsApp{app}));
  }
  EXPECT_TRUE(core.expired());
}

TEST(StateRegistry, BlockingWorkHoldingTheAppLetsItGoBeforeTheApplicationEnds) {
  // Blocking work that uses a service holds an App handle through it, and
  // may run on after the state is released. The application's end waits for
  // it: were its handle the last, the core and the runtime with it would be
  // destroyed on the runtime's own thread (and the process would abort).
  class Released {
   public:
    explicit Released(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ~Released() { flag_->store(true); }

   private:
    std::shared_ptr<std::atomic<bool>> flag_;
  };
  std::weak_ptr<AppCore> core;
  std::atomic<bool> started{false};
  std::atomic<bool> let_go{false};
  {
    Application application = build_or_fail(Builder(headless_options()));
    App app = application.handle();
    core = app.core_ptr();
    auto released = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(app.manage(std::make_shared<Released>(released)));
    std::optional<App> held = app;
    (void)app.runtime().spawn_blocking([held = std::move(held), released, core, &started, &let_go]() mutable {
      started = true;
      const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
      while (!released->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A moment for the application's own handle to go first: the order
      // in which this handle would be the last.
      const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (core.use_count() > 1 && std::chrono::steady_clock::now() < moment) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      held.reset();
      let_go = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(core.expired());
}

}  // namespace palvren::shell::test
