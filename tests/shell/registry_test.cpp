#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell_fixture.hpp"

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

}  // namespace palvren::shell::test
