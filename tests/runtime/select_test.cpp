#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.hpp"
#include "runtime/time.hpp"

namespace palvren::rt::test {
namespace {

// Records whether its task ran to the end, and when its frame was destroyed.
struct Trace {
  bool finished = false;
  bool destroyed = false;
};

struct DestroyMark {
  std::shared_ptr<Trace> trace;
  ~DestroyMark() { trace->destroyed = true; }
};

Task<int> value_after(Duration d, int value, std::shared_ptr<Trace> trace) {
  DestroyMark mark{trace};
  co_await sleep(d);
  trace->finished = true;
  co_return value;
}

Task<void> nothing_after(Duration d) { co_await sleep(d); }

Task<int> throw_after(Duration d) {
  co_await sleep(d);
  throw std::runtime_error("lost connection");
}

struct Outcome {
  std::size_t index;
  int value;
  bool loser_destroyed_before_return;
};

Task<Outcome> race(Duration a, Duration b, std::shared_ptr<Trace> ta, std::shared_ptr<Trace> tb) {
  auto op = select(value_after(a, 1, ta), value_after(b, 2, tb));
  auto r = co_await std::move(op);
  bool destroyed = r.index() == 0 ? tb->destroyed : ta->destroyed;
  co_return Outcome{r.index(), r.index() == 0 ? std::get<0>(r) : std::get<1>(r), destroyed};
}

Task<std::size_t> race_void(Duration a, Duration b) {
  auto op = select(nothing_after(a), nothing_after(b));
  auto r = co_await std::move(op);
  co_return r.index();
}

Task<int> race_throwing() {
  auto op = select(throw_after(1s), value_after(5s, 2, std::make_shared<Trace>()));
  auto r = co_await std::move(op);
  co_return std::get<1>(r);
}

using SelectTest = ManualRuntime;

TEST_F(SelectTest, FirstToFinishWinsAndTheLoserIsCancelledAndAwaited) {
  for (bool first_wins : {true, false}) {
    auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
    auto handle = runtime.spawn(first_wins ? race(1s, 5s, ta, tb) : race(5s, 1s, ta, tb));
    advance(1s);
    ASSERT_TRUE(handle.is_finished());
    auto outcome = *handle.wait();
    EXPECT_EQ(outcome.index, first_wins ? 0u : 1u);
    EXPECT_EQ(outcome.value, first_wins ? 1 : 2);
    EXPECT_TRUE(outcome.loser_destroyed_before_return);
    EXPECT_FALSE((first_wins ? tb : ta)->finished);
    EXPECT_EQ(clock->pending_timers(), 0u);
  }
}

TEST_F(SelectTest, VoidBranchesReportTheirIndex) {
  auto handle = runtime.spawn(race_void(3s, 2s));
  advance(2s);
  EXPECT_EQ(handle.wait(), 1u);
}

TEST_F(SelectTest, ExceptionOfTheWinnerPropagates) {
  auto handle = runtime.spawn(race_throwing());
  advance(1s);
  ASSERT_TRUE(handle.is_finished());
  auto r = handle.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "lost connection");
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(SelectTest, AbortingTheSelectingTaskCancelsBothBranches) {
  auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
  auto handle = runtime.spawn(race(5s, 6s, ta, tb));
  poll();
  handle.abort();
  poll();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.wait().error().is_cancelled());
  EXPECT_TRUE(ta->destroyed && tb->destroyed);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

}  // namespace
}  // namespace palvren::rt::test
