/*
 * Checks two promises of select() and timeout(): the losing branch is cancelled and destroyed
 * before the result is returned, and it has taken nothing from its channel, lock, timer or
 * notification. The first tests step single races on the manual clock and read Trace flags and
 * pending timers. A table of cases then runs through race_in_order() with the branches in both
 * orders, and compares the reported value plus whatever is left behind with what was sent. The
 * last test repeats such races for many rounds with values coming from other threads.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace palvren::rt::test {
namespace {

// Records whether its task ran to the end, and when its frame was destroyed.
struct Trace {
  bool finished = false;
  bool destroyed = false;
};

// The destructor dereferences trace without a check, so it must not be null.
struct DestroyMark {
  std::shared_ptr<Trace> trace;
  ~DestroyMark() { trace->destroyed = true; }
};

Task<int> value_after(Duration d, int value, std::shared_ptr<Trace> trace) {
  // Declared before the await so that a cancelled sleep destroys it too. If the body never starts,
  // no mark exists and destroyed stays false.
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
  // Read directly after the select, within the same task, so a loser that was cleaned up only
  // later would show as false.
  bool destroyed = r.index() == 0 ? tb->destroyed : ta->destroyed;
  co_return Outcome{r.index(), r.index() == 0 ? std::get<0>(r) : std::get<1>(r), destroyed};
}

Task<std::size_t> race_void(Duration a, Duration b) {
  auto op = select(nothing_after(a), nothing_after(b));
  auto r = co_await std::move(op);
  co_return r.index();
}

// The branch that throws is due at 1 s and the other at 5 s, so the exception leaves at the
// co_await and the last line is not reached.
Task<int> race_throwing() {
  auto op = select(throw_after(1s), value_after(5s, 2, std::make_shared<Trace>()));
  auto r = co_await std::move(op);
  co_return std::get<1>(r);
}

using SelectTest = ManualRuntime;

TEST_F(SelectTest, FirstToFinishWinsAndTheLoserIsCancelledAndAwaited) {
  for (bool first_wins : {true, false}) {
    auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
    // The 1 s branch wins from either position, so the result can't come from branch order alone.
    auto handle = runtime.spawn(first_wins ? race(1s, 5s, ta, tb) : race(5s, 1s, ta, tb));
    advance(1s);
    ASSERT_TRUE(handle.is_finished());
    auto outcome = *handle.wait();
    EXPECT_EQ(outcome.index, first_wins ? 0u : 1u);
    EXPECT_EQ(outcome.value, first_wins ? 1 : 2);
    EXPECT_TRUE(outcome.loser_destroyed_before_return);
    EXPECT_FALSE((first_wins ? tb : ta)->finished);
    // The loser's 5 s sleep must have taken its timer with it.
    EXPECT_EQ(clock->pending_timers(), 0u);
  }
}

TEST_F(SelectTest, VoidBranchesReportTheirIndex) {
  auto handle = runtime.spawn(race_void(3s, 2s));
  // The second branch is due at 2 s and the first only at 3 s, hence index 1.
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
  // Lets both branches reach their sleeps, so the abort has to pass through the select into two
  // suspended children.
  poll();
  handle.abort();
  poll();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.wait().error().is_cancelled());
  EXPECT_TRUE(ta->destroyed && tb->destroyed);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

// The send has room and completes at once; the task then hangs on an ack that the test does not
// send.
Task<void> send_then_wait_ack(mpsc::Sender<int> tx, oneshot::Receiver<int>* ack) {
  auto send = tx.send(1);
  co_await std::move(send);
  auto wait = ack->recv();
  co_await std::move(wait);
}

// The guard lives across the sleep, so the lock comes free only when the frame is destroyed.
Task<void> lock_then_sleep(Mutex<int>* m) {
  auto guard = co_await m->lock();
  co_await sleep(5s);
}

// The first receiver has a value ready, so the inner select is over at once and the outer deadline
// must end the sleep.
Task<void> select_then_sleep(mpsc::Receiver<int>* a, mpsc::Receiver<int>* never) {
  auto op = select(a->recv(), never->recv());
  co_await std::move(op);
  co_await sleep(5s);
}

// True means the deadline passed before the task was done.
Task<bool> elapsed_after(Duration d, Task<void> task) {
  auto op = timeout(d, std::move(task));
  auto r = co_await std::move(op);
  co_return !r.has_value();
}

// A branch that takes something and then waits for more is a longer task:
// what it took is its own, and the deadline still ends it at its next wait.
TEST_F(SelectTest, ATakeThatIsOneStepOfALongerBranchLeavesItCancellable) {
  auto [tx, rx] = mpsc::channel<int>(4);
  // ack_tx, and ntx below, must stay in scope: dropping either would close its channel and change
  // what the waiting branch sees.
  auto [ack_tx, ack_rx] = oneshot::channel<int>();
  auto [atx, arx] = mpsc::channel<int>(4);
  auto [ntx, nrx] = mpsc::channel<int>(4);
  Mutex<int> m(0);
  ASSERT_TRUE(atx.try_send(3));
  auto sent = runtime.spawn(elapsed_after(1s, send_then_wait_ack(tx, &ack_rx)));
  auto locked = runtime.spawn(elapsed_after(1s, lock_then_sleep(&m)));
  auto nested = runtime.spawn(elapsed_after(1s, select_then_sleep(&arx, &nrx)));
  advance(1s);
  for (auto* h : {&sent, &locked, &nested}) {
    ASSERT_TRUE(h->is_finished());
    EXPECT_EQ(h->wait(), true);
  }
  EXPECT_EQ(rx.try_recv(), 1) << "what the longer task sent stays sent";
  // Succeeds only if cancelling lock_then_sleep released its guard.
  EXPECT_TRUE(m.try_lock().has_value());
  EXPECT_EQ(arx.try_recv().error(), TryRecvError::Empty) << "what it received is its own";
  EXPECT_EQ(clock->pending_timers(), 0u);
}

// ---- a branch that completed is never discarded ------------------------------

// What a branch yields, as a number when it carries one.
std::optional<int> value_of(const std::optional<int>& v) { return v; }
// For receives that report errors, such as oneshot and broadcast; an error counts as no value.
template <class E>
std::optional<int> value_of(const tl::expected<int, E>& v) {
  return v ? std::optional<int>(*v) : std::nullopt;
}
// For a timeout around an mpsc recv. A passed deadline and a closed channel both become no value.
template <class E>
std::optional<int> value_of(const tl::expected<std::optional<int>, E>& v) {
  return v ? *v : std::nullopt;
}
// Takes results that carry no number, such as a watch change or the bool of a send. The more
// specific overloads above win where they match.
template <class T>
std::optional<int> value_of(const T&) {
  return std::nullopt;
}

struct Reported {
  std::size_t index = 0;
  std::optional<int> value;
};

template <class A, class B>
Task<Reported> race(Task<A> a, Task<B> b) {
  auto op = select(std::move(a), std::move(b));
  auto r = co_await std::move(op);
  if (r.index() == 0) co_return Reported{0, value_of(std::get<0>(r))};
  co_return Reported{1, value_of(std::get<1>(r))};
}

// Runs a select in the order given, or with its branches swapped; reports
// the index as if unswapped.
template <class A, class B>
Task<Reported> race_in_order(bool swap, Task<A> a, Task<B> b) {
  // Swapping lets the other branch look first, so a table entry covers both orders without being
  // written twice.
  if (!swap) {
    auto op = race(std::move(a), std::move(b));
    co_return co_await std::move(op);
  }
  auto op = race(std::move(b), std::move(a));
  Reported r = co_await std::move(op);
  // In a swapped run index 0 stands for b, so 1 - 0 = 1 gives b's place in the caller's order.
  r.index = 1 - r.index;
  co_return r;
}

// A runtime driven by the test on a manual clock, one per case.
struct Rig {
  // Must stay above runtime: members are initialized in declaration order, and the runtime's
  // options copy this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{RuntimeOptions{.worker_threads = 0, .max_blocking_threads = 1, .clock = clock, .name = "rt-race"}};

  // Polls once after spawning, so a task with something ready may already be finished, and another
  // one is suspended at its wait when the case goes on.
  template <class T>
  JoinHandle<T> start(Task<T> task) {
    auto handle = runtime.spawn(std::move(task));
    runtime.poll();
    return handle;
  }
  Reported finish(const JoinHandle<Reported>& handle) {
    runtime.poll();
    EXPECT_TRUE(handle.is_finished());
    // Returns an empty report instead of waiting, because nothing else drives this runtime and the
    // wait could not end.
    if (!handle.is_finished()) return {};
    auto r = handle.wait();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : Reported{};
  }
  // One poll decides: a task that finds something ready finishes, and one still waiting is aborted
  // and polled again so that it unwinds. A task that does finish has used up its change or tick,
  // so asking twice can give a different answer.
  bool finishes_at_once(Task<void> task) {
    auto handle = start(std::move(task));
    bool done = handle.is_finished();
    handle.abort();
    runtime.poll();
    return done;
  }
};

std::vector<int> left_in(mpsc::Receiver<int>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

// Every value sent is either reported or still in its channel, once.
bool expect_accounted(const Reported& r, std::vector<int> left, std::vector<int> sent) {
  // If 1 is reported and 2 is left, the list is {2, 1}, sorted to {1, 2} and equal to what was
  // sent. A lost value makes the list shorter, a duplicate longer.
  if (r.value) left.push_back(*r.value);
  std::sort(left.begin(), left.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(left, sent);
  return left == sent;
}

// Drops the result so that a task of another type fits finishes_at_once(), which takes a
// Task<void>.
template <class T>
Task<void> discard(Task<T> task) {
  (void)co_await std::move(task);
}

// The increment happens under the guard, so the stored number tells afterwards whether this branch
// ever got the lock.
Task<void> lock_and_mark(Mutex<int>* m) {
  auto guard = co_await m->lock();
  *guard += 1;
}

Task<void> write_and_mark(RwLock<int>* lock) {
  auto guard = co_await lock->write();
  *guard += 1;
}

Task<void> notified_then_mark(Notify notify, std::shared_ptr<bool> mark) {
  co_await notify.notified();
  *mark = true;
}

Task<std::optional<int>> join_pointer(JoinHandle<std::unique_ptr<int>> handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::nullopt;
  // The first star opens the join result, the second the pointer.
  co_return **joined;
}

Task<std::unique_ptr<int>> make_pointer(int v) { co_return std::make_unique<int>(v); }

// Waits for `c` with a deadline, and after it passed waits for `c` again:
// the deadline ends the inner select, not the outer one.
Task<std::optional<int>> timed_out_then_wait(mpsc::Receiver<int>* c) {
  auto first = timeout(1s, c->recv());
  auto r = co_await std::move(first);
  if (r) co_return *r;
  auto again = c->recv();
  co_return co_await std::move(again);
}

struct Case {
  std::string name;
  std::function<void(Rig&, bool swap)> run;
};

// Both branches have something to take at once, or are handed something at
// the same moment: the select reports one, and what the other would have
// taken is still where it was.
TEST(SelectRaces, ABranchThatLostTakesNothing) {
  const std::vector<Case> cases = {
      {"two ready channels",
       [](Rig& r, bool swap) {
         auto [atx, arx] = mpsc::channel<int>(4);
         auto [btx, brx] = mpsc::channel<int>(4);
         ASSERT_TRUE(atx.try_send(1));
         ASSERT_TRUE(btx.try_send(2));
         // Both receives are ready, so the first poll settles the race. Swapped, brx looks first
         // and wins, which is reported as index 1.
         auto got = r.finish(r.start(race_in_order(swap, arx.recv(), brx.recv())));
         EXPECT_EQ(got.index, swap ? 1u : 0u) << "the branch that looks first takes first";
         auto left = left_in(arx);
         for (int v : left_in(brx)) left.push_back(v);
         expect_accounted(got, left, {1, 2});
       }},
      {"a due timer and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         ASSERT_TRUE(tx.try_send(7));
         // The timer is due at once, so either branch may win. If it is the timer, no value is
         // reported and 7 must still be in rx.
         auto got = r.finish(r.start(race_in_order(swap, sleep_until(r.clock->now()), rx.recv())));
         expect_accounted(got, left_in(rx), {7});
       }},
      {"a timer that fires as a value arrives",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         auto handle = r.start(race_in_order(swap, sleep(1s), rx.recv()));
         // The events follow the branch order: timer first when unswapped, value first when
         // swapped. Both happen before the next poll, so both branches are due together.
         if (swap) {
           ASSERT_TRUE(tx.try_send(7));
         }
         r.clock->advance(1s);
         if (!swap) {
           ASSERT_TRUE(tx.try_send(7));
         }
         auto got = r.finish(handle);
         expect_accounted(got, left_in(rx), {7});
       }},
      {"a ready value racing a close",
       [](Rig& r, bool swap) {
         auto [atx, arx] = mpsc::channel<int>(4);
         auto [btx, brx] = mpsc::channel<int>(4);
         ASSERT_TRUE(atx.try_send(1));
         // Dropping the only sender makes brx.recv() ready with no value, so a win for it must
         // leave the 1 in arx.
         btx = {};
         auto got = r.finish(r.start(race_in_order(swap, brx.recv(), arx.recv())));
         expect_accounted(got, left_in(arx), {1});
       }},
      {"a oneshot value racing a dropped oneshot",
       [](Rig& r, bool swap) {
         auto [atx, arx] = oneshot::channel<int>();
         auto [btx, brx] = oneshot::channel<int>();
         ASSERT_TRUE(atx.send(1));
         btx = {};
         auto got = r.finish(r.start(race_in_order(swap, brx.recv(), arx.recv())));
         std::vector<int> left;
         // Finds the 1 only if the dropped oneshot won; if arx won, the value is in the report
         // instead.
         if (auto v = arx.try_recv()) left.push_back(*v);
         expect_accounted(got, left, {1});
       }},
      {"two broadcast receivers",
       [](Rig& r, bool swap) {
         auto [atx, arx] = broadcast::channel<int>(4);
         auto [btx, brx] = broadcast::channel<int>(4);
         ASSERT_TRUE(atx.send(1));
         ASSERT_TRUE(btx.send(2));
         auto got = r.finish(r.start(race_in_order(swap, arx.recv(), brx.recv())));
         std::vector<int> left;
         // A losing recv must not have moved its receiver's position, or its value would be
         // missing here.
         for (auto* rx : {&arx, &brx})
           while (auto v = rx->try_recv()) left.push_back(*v);
         expect_accounted(got, left, {1, 2});
       }},
      {"two watched changes",
       [](Rig& r, bool swap) {
         auto [atx, arx] = watch::channel<int>(0);
         auto [btx, brx] = watch::channel<int>(0);
         atx.send(1);
         btx.send(2);
         auto got = r.finish(r.start(race_in_order(swap, arx.changed(), brx.changed())));
         // The index is already mapped back by race_in_order(), so this choice holds for swapped
         // runs too.
         auto& loser = got.index == 0 ? brx : arx;
         auto& winner = got.index == 0 ? arx : brx;
         EXPECT_TRUE(r.finishes_at_once(discard(loser.changed()))) << "the loser's change is still to be seen";
         // The winner has seen its change and nothing newer was sent, so a second wait must stay
         // pending.
         EXPECT_FALSE(r.finishes_at_once(discard(winner.changed())));
       }},
      {"a watched value that matches and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         auto [wtx, wrx] = watch::channel<int>(0);
         ASSERT_TRUE(tx.try_send(1));
         wtx.send(5);
         auto matches = wrx.wait_for([](const int& v) { return v == 5; }, 1s);
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), std::move(matches))));
         if (got.index == 0) {
           EXPECT_TRUE(r.finishes_at_once(discard(wrx.changed()))) << "the change was not taken";
           expect_accounted(got, left_in(rx), {1});
         } else {
           // A match also marks the value as seen, so changed() now has nothing to report.
           EXPECT_FALSE(r.finishes_at_once(discard(wrx.changed())));
           EXPECT_EQ(left_in(rx), std::vector<int>{1});
         }
       }},
      {"a free lock and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         Mutex<int> m(0);
         ASSERT_TRUE(tx.try_send(1));
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), lock_and_mark(&m))));
         // lock_and_mark adds 1 once it has the lock, so 1 must be stored exactly when its branch
         // is reported. try_lock() also needs the guard to be gone by now.
         EXPECT_EQ(**m.try_lock(), got.index == 1 ? 1 : 0) << "the lock is held only by the branch reported";
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a lock handed over as a value arrives",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         Mutex<int> m(0);
         // Held before the race starts, so that the locking branch really has to wait.
         auto held = m.try_lock();
         auto handle = r.start(race_in_order(swap, rx.recv(), lock_and_mark(&m)));
         ASSERT_TRUE(tx.try_send(1));
         // The value and the unlock both come before the next poll, so each branch has been handed
         // something when the select resumes.
         held->unlock();
         auto got = r.finish(handle);
         EXPECT_EQ(**m.try_lock(), got.index == 1 ? 1 : 0);
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a write lock handed over as a value arrives",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         RwLock<int> lock(0);
         // One reader is enough to make the writer wait, and reset() below hands the lock over.
         std::optional<RwLock<int>::ReadGuard> held = lock.try_read();
         auto handle = r.start(race_in_order(swap, rx.recv(), write_and_mark(&lock)));
         ASSERT_TRUE(tx.try_send(1));
         held.reset();
         auto got = r.finish(handle);
         EXPECT_EQ(**lock.try_read(), got.index == 1 ? 1 : 0);
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a notification as a value arrives",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         Notify notify;
         auto mark = std::make_shared<bool>(false);
         auto handle = r.start(race_in_order(swap, rx.recv(), notified_then_mark(notify, mark)));
         ASSERT_TRUE(tx.try_send(1));
         // The race was started first, so the branch is already waiting when the notification goes
         // out.
         notify.notify_waiters();
         auto got = r.finish(handle);
         EXPECT_EQ(*mark, got.index == 1) << "only the branch reported was notified";
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a finished task's move-only result and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         auto task = r.start(make_pointer(2));
         ASSERT_TRUE(task.is_finished());
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), join_pointer(task))));
         std::vector<int> left = left_in(rx);
         if (got.index == 0) {
           // The channel won, so the join that lost must have left the pointer in place; a second
           // join has to find the 2.
           auto again = r.start(join_pointer(task));
           ASSERT_TRUE(again.is_finished());
           auto v = again.wait();
           ASSERT_TRUE(v && *v) << "the result is still there for the next join";
           left.push_back(**v);
         }
         expect_accounted(got, left, {1, 2});
       }},
      {"an interval's first tick and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         Interval ticks(10s);
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), ticks.tick())));
         // If the tick won, the next one is 10 s away on a clock that stands still, so asking
         // again must not finish at once.
         EXPECT_EQ(r.finishes_at_once(discard(ticks.tick())), got.index == 0) << "a tick is taken only by its winner";
         expect_accounted(got, left_in(rx), {1});
       }},
      {"an interval's tick that falls due and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         // The start is given as the present time, so the first tick falls due by the clock
         // instead of being free.
         Interval ticks(r.clock->now(), 10s);
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), ticks.tick())));
         EXPECT_EQ(r.finishes_at_once(discard(ticks.tick())), got.index == 0) << "a tick is taken only by its winner";
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a send with room and a ready channel",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         auto [out_tx, out_rx] = mpsc::channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         auto got = r.finish(r.start(race_in_order(swap, rx.recv(), out_tx.send(9))));
         EXPECT_EQ(left_in(out_rx), got.index == 1 ? std::vector<int>{9} : std::vector<int>{})
             << "sent only by the branch reported";
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a waiting send given room as a value arrives",
       [](Rig& r, bool swap) {
         auto [tx, rx] = mpsc::channel<int>(4);
         auto [out_tx, out_rx] = mpsc::channel<int>(1);
         // Fills the only place, so the send of 9 has to wait in the race.
         ASSERT_TRUE(out_tx.try_send(0));
         auto handle = r.start(race_in_order(swap, rx.recv(), out_tx.send(9)));
         ASSERT_TRUE(tx.try_send(1));
         // Taking the 0 makes room for the waiting send at the same moment as rx has a value.
         EXPECT_EQ(out_rx.try_recv(), 0);
         auto got = r.finish(handle);
         EXPECT_EQ(left_in(out_rx), got.index == 1 ? std::vector<int>{9} : std::vector<int>{});
         expect_accounted(got, left_in(rx), {1});
       }},
      {"a timeout around a ready channel and a ready channel",
       [](Rig& r, bool swap) {
         auto [atx, arx] = mpsc::channel<int>(4);
         auto [btx, brx] = mpsc::channel<int>(4);
         ASSERT_TRUE(atx.try_send(1));
         ASSERT_TRUE(btx.try_send(2));
         // The recv sits one level deeper here. If the timeout branch loses, the 1 inside it must
         // stay in arx all the same.
         auto got = r.finish(r.start(race_in_order(swap, timeout(1s, arx.recv()), brx.recv())));
         auto left = left_in(arx);
         for (int v : left_in(brx)) left.push_back(v);
         expect_accounted(got, left, {1, 2});
       }},
      {"a deadline inside a branch does not decide the select around it",
       [](Rig& r, bool swap) {
         auto [ctx, crx] = mpsc::channel<int>(4);
         auto [btx, brx] = mpsc::channel<int>(4);
         auto handle = r.start(race_in_order(swap, timed_out_then_wait(&crx), brx.recv()));
         // Passes the inner 1 s deadline. The branch then waits for crx again, so the outer select
         // must still be open.
         testing::advance_and_poll(r.runtime, *r.clock, 1s);
         ASSERT_FALSE(handle.is_finished());
         ASSERT_TRUE(btx.try_send(2));
         auto got = r.finish(handle);
         EXPECT_EQ(got.index, 1u);
         EXPECT_EQ(got.value, 2);
       }},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(c.name + (swap ? " (swapped)" : ""));
      // A new clock and runtime for each run keep timers and tasks of one case out of the next. A
      // failed ASSERT leaves only that case's function, and the remaining cases still run.
      Rig rig;
      c.run(rig, swap);
    }
  }
}

struct WorkerCase {
  std::string name;
  // False when something was not accounted for.
  std::function<bool(Runtime&, bool swap)> round;
};

// The same races with the values handed over by other threads while the
// select runs on the worker pool: every value is accounted for, each round.
TEST(SelectRacesOnWorkers, EveryValueIsReportedOrLeftBehind) {
  constexpr int kRounds = 1000;
  Runtime runtime({.worker_threads = 4, .name = "rt-select"});
  const std::vector<WorkerCase> cases = {
      {"two channels",
       [](Runtime& rt, bool swap) -> bool {
         auto [atx, arx] = mpsc::unbounded_channel<int>();
         auto [btx, brx] = mpsc::unbounded_channel<int>();
         auto a = rt.spawn_blocking([&atx] { (void)atx.try_send(1); });
         auto b = rt.spawn_blocking([&btx] { (void)btx.try_send(2); });
         auto got = rt.block_on(race_in_order(swap, arx.recv(), brx.recv()));
         // Both waits are needed before counting: a sender may still be running when the race is
         // over, and it refers to locals of this round.
         a.wait();
         b.wait();
         auto left = left_in(arx);
         for (int v : left_in(brx)) left.push_back(v);
         return expect_accounted(got, left, {1, 2});
       }},
      {"a due timer and a channel",
       [](Runtime& rt, bool swap) -> bool {
         auto [tx, rx] = mpsc::unbounded_channel<int>();
         auto a = rt.spawn_blocking([&tx] { (void)tx.try_send(7); });
         auto got = rt.block_on(race_in_order(swap, sleep_until(rt.clock().now()), rx.recv()));
         a.wait();
         return expect_accounted(got, left_in(rx), {7});
       }},
      {"a value racing a close",
       [](Runtime& rt, bool swap) -> bool {
         auto [atx, arx] = mpsc::unbounded_channel<int>();
         auto [btx, brx] = mpsc::unbounded_channel<int>();
         auto a = rt.spawn_blocking([&atx] {
           (void)atx.try_send(1);
           // The close follows the send on the same thread, so arx must still give out the 1
           // before it reports the end.
           atx = {};
         });
         auto b = rt.spawn_blocking([&btx] { btx = {}; });
         auto got = rt.block_on(race_in_order(swap, brx.recv(), arx.recv()));
         a.wait();
         b.wait();
         return expect_accounted(got, left_in(arx), {1});
       }},
      {"a timeout around a channel and a channel",
       [](Runtime& rt, bool swap) -> bool {
         auto [atx, arx] = mpsc::unbounded_channel<int>();
         auto [btx, brx] = mpsc::unbounded_channel<int>();
         auto a = rt.spawn_blocking([&atx] { (void)atx.try_send(1); });
         auto b = rt.spawn_blocking([&btx] { (void)btx.try_send(2); });
         // The short deadline may pass before, while or after the values arrive. If it ends the
         // branch without a value, both numbers must be left in their channels.
         auto inner = timeout(std::chrono::microseconds(50), arx.recv());
         auto handle = rt.spawn(race_in_order(swap, std::move(inner), brx.recv()));
         a.wait();
         b.wait();
         auto got = *handle.wait();
         auto left = left_in(arx);
         for (int v : left_in(brx)) left.push_back(v);
         return expect_accounted(got, left, {1, 2});
       }},
      {"a lock released on another thread as a value arrives",
       [](Runtime& rt, bool swap) -> bool {
         auto [tx, rx] = mpsc::unbounded_channel<int>();
         Mutex<int> m(0);
         auto held = m.try_lock();
         auto handle = rt.spawn(race_in_order(swap, rx.recv(), lock_and_mark(&m)));
         auto a = rt.spawn_blocking([&tx] { (void)tx.try_send(1); });
         // The guard moves into shared ownership so that the pool thread can release it; unlock()
         // is reached through the pointer, since the lambda's own captures are const.
         auto b = rt.spawn_blocking([g = std::make_shared<Mutex<int>::Guard>(std::move(*held))] { g->unlock(); });
         a.wait();
         b.wait();
         auto got = *handle.wait();
         // The race and both helpers are done by now, so the lock must be free, with 1 stored only
         // if the locking branch was reported.
         const bool held_by_winner = **m.try_lock() == (got.index == 1 ? 1 : 0);
         EXPECT_TRUE(held_by_winner) << "the lock was taken by the branch that lost";
         return expect_accounted(got, left_in(rx), {1}) && held_by_winner;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      // Even rounds run in the given order, odd ones swapped.
      if (!c.round(runtime, round % 2 == 1)) {
        // Ends only this case after its first failed round, so one fault does not fill the log and
        // the later cases still run.
        ADD_FAILURE() << "in round " << round;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace palvren::rt::test
