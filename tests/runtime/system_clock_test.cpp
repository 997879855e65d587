#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace palvren::rt::test {
namespace {

using namespace std::chrono_literals;

// What the real clock's timers did, in the order they did it.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  Clock::Callback note(std::string name) {
    return [this, name](bool fired) {
      std::lock_guard lock(mutex);
      entries.push_back(name + (fired ? " fired" : " cancelled"));
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// The real clock sleeps until its earliest deadline: a timer scheduled
// after a later one still fires first, and a cancelled earliest timer
// holds back none of the others.
TEST(SystemClock, FiresInDeadlineOrderWhateverTheOrderOfSchedulingAndCancelling) {
  auto clock = system_clock();
  Journal journal;
  const TimePoint now = clock->now();
  clock->schedule(now + 400ms, journal.note("late"));
  clock->schedule(now + 100ms, journal.note("early"));
  const auto cancelled = clock->schedule(now + 50ms, journal.note("cancelled"));
  clock->schedule(now + 250ms, journal.note("middle"));
  EXPECT_TRUE(clock->cancel(cancelled));
  EXPECT_FALSE(clock->cancel(cancelled));
  clock->schedule(now - 1s, journal.note("past"));
  ASSERT_TRUE(journal.wait_for(5));
  EXPECT_EQ(journal.taken(),
            (std::vector<std::string>{"cancelled cancelled", "past fired", "early fired", "middle fired", "late fired"}));
  EXPECT_GE(clock->now(), now + 400ms);
}

// A clock left with nothing to do sleeps; a timer scheduled later wakes it.
TEST(SystemClock, ATimerScheduledAfterTheClockEmptiedStillFires) {
  auto clock = system_clock();
  Journal journal;
  clock->schedule(clock->now() + 10ms, journal.note("first"));
  ASSERT_TRUE(journal.wait_for(1));
  std::this_thread::sleep_for(50ms);
  const TimePoint at = clock->now() + 20ms;
  clock->schedule(at, journal.note("second"));
  ASSERT_TRUE(journal.wait_for(2));
  EXPECT_EQ(journal.taken(), (std::vector<std::string>{"first fired", "second fired"}));
  EXPECT_GE(clock->now(), at);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A runtime with workers keeps its timers itself: they fire in deadline
// order on its workers, sleeps end on them, and the timers still pending
// when it goes end as cancelled, once each.
TEST(RuntimeClock, TimersOfARuntimeWithWorkersFireOnItsWorkersAndEndWithIt) {
  Journal journal;
  std::string fired_on;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .name = "clock-test"});
    auto& clock = runtime.clock();
    const TimePoint now = clock.now();
    clock.schedule(now + 200ms, journal.note("late"));
    clock.schedule(now + 50ms, [&](bool fired) {
      fired_on = thread_name();
      journal.note("early")(fired);
    });
    const auto cancelled = clock.schedule(now + 20ms, journal.note("cancelled"));
    EXPECT_TRUE(clock.cancel(cancelled));
    clock.schedule(now - 1s, journal.note("past"));
    clock.schedule(now + 1h, journal.note("pending"));
    ASSERT_TRUE(journal.wait_for(4));
    const TimePoint before = clock.now();
    runtime.block_on([]() -> Task<void> { co_await sleep(30ms); }());
    EXPECT_GE(clock.now(), before + 30ms);
  }
  EXPECT_EQ(journal.taken(), (std::vector<std::string>{"cancelled cancelled", "past fired", "early fired", "late fired",
                                                       "pending cancelled"}));
  EXPECT_EQ(fired_on.rfind("clock-test-w", 0), 0u) << fired_on;
}

}  // namespace
}  // namespace palvren::rt::test
