/*
 * Four kinds of channel share one pattern: look at the state under its mutex, take what is there,
 * and otherwise queue a waiter and look again after waking. A wake-up is therefore only a hint,
 * and the loops in the receiving coroutines decide the result. Each taking step first claims the
 * select branch it runs in; a lost claim aborts the coroutine and a busy one yields and retries.
 * Senders change the state and wake waiters under the same mutex, so no change slips between a
 * check and a wait. The public handles at the end check for an empty handle and forward to these
 * functions.
 */
#pragma once
// Templates of channel.hpp. Each channel's state sits behind one mutex; a
// waiting receive is only woken and takes its value itself when it resumes,
// so a receive cancelled after its wake-up leaves the value queued. Inside a
// select a receive takes only after claiming its branch (claim.hpp), under
// the channel's mutex: a branch that lost leaves the value where it is.

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/detail/ring.hpp"
#include "runtime/detail/wait.hpp"

namespace palvren::rt::detail {

using Lock = std::lock_guard<std::mutex>;

// Deadline of a wait of `d` on the current clock.
struct Deadline {
  // `at` is computed from `clock`, so `clock` must stay declared first: members are initialised in
  // declaration order. A negative wait becomes zero, which means a deadline that has already
  // passed.
  explicit Deadline(Duration d) : clock(current_clock()), at(clock->now() + std::max(d, Duration::zero())) {}
  bool passed() const { return clock->now() >= at; }
  std::shared_ptr<Clock> clock;
  TimePoint at;
};

// Empties the list. Each woken waiter must check the state again, as another one may have taken
// the value first.
inline void wake_all_locked(Waiters<Waiter<Wake>>& waiters) {
  while (auto w = waiters.pop_front()) w->complete(ErrorCode{}, Wake::Ready);
}

// Every error becomes Closed, so callers must deal with Empty before they convert.
template <class T>
tl::expected<T, RecvError> to_recv_result(tl::expected<T, TryRecvError> r) {
  if (r) return std::move(*r);
  return tl::make_unexpected(RecvError::Closed);
}

// ---- point-to-point receive -------------------------------------------------
// For states S (oneshot, mpsc) with, under their mutex: try_recv_locked()
// (the next value, Empty or Closed), readable_locked() (a value or the end is
// there), has_value_locked(), pass_on_locked() (a receive that was woken
// takes nothing: the next one is woken in its place) and the list
// `receivers`.

template <class S>
using ValueOf = typename S::Value;

template <class S>
bool readable(const S& s) {
  return s.readable_locked();
}

template <class S>
tl::expected<ValueOf<S>, TryRecvError> try_recv(S& s) {
  Lock lock(s.mutex);
  return s.try_recv_locked();
}

// try_recv for the select branch at `point`. `claim` is Lost or Busy (and
// nothing is taken) when a value is there that the branch may not take, for
// good or for now.
template <class S>
tl::expected<ValueOf<S>, TryRecvError> claimed_try_recv(S& s, const ClaimPoint& point, Claim& claim) {
  Lock lock(s.mutex);
  // Without a value there is nothing to compete for, so the claim counts as taken and the call
  // below reports Empty or Closed.
  claim = s.has_value_locked() ? claim_take(point) : Claim::Taken;
  // This receive may have used up the wake-up for the value it leaves behind. Another waiter is
  // woken, or the value could sit there with receivers asleep. Busy needs no such step, because
  // the caller comes back for the value itself.
  if (claim == Claim::Lost) s.pass_on_locked();
  if (claim != Claim::Taken) return tl::make_unexpected(TryRecvError::Empty);
  return s.try_recv_locked();
}

// Receives within `limit` (none: no deadline), counted from when it starts.
template <class S>
Task<tl::expected<ValueOf<S>, RecvError>> recv_within(std::shared_ptr<S> st, std::optional<Duration> limit) {
  if (!st) co_return tl::make_unexpected(RecvError::Closed);
  // Plain locals: g++ 12 mishandles conditional expressions inside co_await.
  std::optional<Deadline> deadline;
  std::optional<TimePoint> at;
  std::shared_ptr<Clock> clock;
  if (limit) {
    // The deadline is fixed once, before the loop. With a limit of 100 ms, a receive woken after
    // 60 ms that finds the value gone waits only the remaining 40 ms.
    deadline.emplace(*limit);
    at = deadline->at;
    clock = deadline->clock;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  bool timed_out = false;
  for (;;) {
    Claim claim = Claim::Taken;
    auto r = claimed_try_recv(*st, point, claim);
    if (claim == Claim::Lost) throw_aborted();
    if (claim == Claim::Busy) {
      auto later = yield_now();
      co_await std::move(later);
      continue;
    }
    if (r || r.error() == TryRecvError::Closed) co_return to_recv_result(std::move(r));
    // Checked after the attempt to take, so a value that arrives just as time runs out is still
    // returned, and a limit of zero works as a single try.
    if (deadline && (timed_out || deadline->passed())) co_return tl::make_unexpected(RecvError::Timeout);
    WaitTerms<Wake> terms{st, clock, at, Wake::TimedOut};
    auto wait = async_wait<Waiter<Wake>>(std::move(terms), ready_enqueue(st, &S::receivers, readable<S>));
    timed_out = co_await std::move(wait) == Wake::TimedOut;
    // Cancelled after the wake-up: the value stays for the next receive.
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      Lock lock(st->mutex);
      // The wake-up meant for this receive would otherwise be lost along with it.
      st->pass_on_locked();
      throw_aborted();
    }
  }
}

// The same loop for a plain thread, which blocks instead of suspending. It belongs to no select
// branch, so it takes values without a claim.
template <class S>
tl::expected<ValueOf<S>, RecvError> blocking_recv_within(const std::shared_ptr<S>& st, std::optional<Duration> limit) {
  if (!st) return tl::make_unexpected(RecvError::Closed);
  std::optional<Deadline> deadline;
  if (limit) deadline.emplace(*limit);
  bool timed_out = false;
  for (;;) {
    auto r = try_recv(*st);
    if (r || r.error() == TryRecvError::Closed) return to_recv_result(std::move(r));
    // As in the coroutine, the last look at the state comes before the timeout is reported.
    if (deadline && (timed_out || deadline->passed())) return tl::make_unexpected(RecvError::Timeout);
    timed_out = blocking_wake_wait(st, &S::receivers, readable<S>,
                                   deadline ? std::optional<TimePoint>(deadline->at) : std::nullopt,
                                   deadline ? deadline->clock : nullptr) == Wake::TimedOut;
  }
}

// ---- oneshot --------------------------------------------------------------

template <class T>
struct OneshotState final : WaitOwner {
  using Value = T;

  std::optional<T> value;
  // Stays true after the value is taken. That is how a second receive learns that nothing more
  // will come, even while the sender is alive.
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waiters<Waiter<Wake>> receivers;

  // True for the end as well as for a value, so that waiting receives also wake up to report
  // Closed.
  bool readable_locked() const { return value || sent || !sender_alive; }
  bool has_value_locked() const { return value.has_value(); }
  void pass_on_locked() {
    if (value) wake_one_locked(receivers);
  }
  tl::expected<T, TryRecvError> try_recv_locked() {
    // The value is checked before the end: a value sent by a sender that has since gone is still
    // delivered, and only the next call reports Closed.
    if (value) {
      T v = std::move(*value);
      value.reset();
      return v;
    }
    if (sent || !sender_alive) return tl::make_unexpected(TryRecvError::Closed);
    return tl::make_unexpected(TryRecvError::Empty);
  }
};

// Everyone is woken, not just one, because the end concerns every waiting receive. A value already
// stored stays available.
struct OneshotSenderGone {
  template <class S>
  void operator()(S& s) const {
    Lock lock(s.mutex);
    s.sender_alive = false;
    wake_all_locked(s.receivers);
  }
};

struct OneshotReceiverGone {
  template <class S>
  void operator()(S& s) const {
    // Declared before the lock, so it is destroyed after the unlock. The destructor of the
    // unreceived value then runs without the mutex and may use the channel.
    decltype(s.value) dropped;
    Lock lock(s.mutex);
    s.receiver_alive = false;
    dropped.swap(s.value);
  }
};

// ---- mpsc -----------------------------------------------------------------

// A sender waiting for room. `value` points at the waiting sender's value;
// the receiver moves it into the queue while the sender is still queued.
template <class T>
struct SendWaiter : Waiter<bool> {
  explicit SendWaiter(T* v) : value(v) {}
  T* value;
};

template <class T>
struct MpscState final : WaitOwner {
  using Value = T;

  // A new state counts one sender, which stands for the handle that channel() returns.
  explicit MpscState(std::size_t cap) : capacity(cap) {}

  Ring<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  // Stops further sends only. Values already queued can still be received.
  bool closed = false;  // by the receiver: close() or dropped
  Waiters<Waiter<Wake>> receivers;
  Waiters<SendWaiter<T>> waiting_senders;

  // Also false while senders wait, so a newcomer cannot overtake them when a place becomes free.
  bool has_room_locked() const { return queue.size() < capacity && waiting_senders.empty(); }
  // The end is reached only once the queue is empty, whichever side ended the channel.
  bool drained_locked() const { return queue.empty() && (senders == 0 || closed); }
  bool readable_locked() const { return !queue.empty() || drained_locked(); }
  bool has_value_locked() const { return !queue.empty(); }
  void pass_on_locked() {
    if (!queue.empty()) wake_one_locked(receivers);
  }
  // Only wakes. `senders` must already be 0, or the woken receivers find no end and wait again.
  void senders_gone_locked() { wake_all_locked(receivers); }

  // Does not check the capacity; callers test has_room_locked() first under the same lock. One
  // value wakes one receiver, since only one can take it.
  void push_locked(T&& v) {
    queue.push_back(std::move(v));
    wake_one_locked(receivers);
  }

  tl::expected<T, TryRecvError> try_recv_locked() {
    if (queue.empty()) {
      if (drained_locked()) return tl::make_unexpected(TryRecvError::Closed);
      return tl::make_unexpected(TryRecvError::Empty);
    }
    T v = queue.pop_front();
    // Room was made: the first waiting sender (whose select branch, if any,
    // can still send) moves its value in.
    if (auto s = pop_claimed(waiting_senders)) {
      // With a capacity of 2, a queue of A, B and a sender waiting with C, taking A leaves B, C.
      // The queue stays full and the order of sending is kept. The value must be moved before the
      // sender is completed, because the pointer leads into the sender's own storage.
      queue.push_back(std::move(*s->value));
      s->complete(ErrorCode{}, true);
    }
    return v;
  }

  void close_locked() {
    // Set before anyone is woken. Waiting senders get false and keep their values, while receivers
    // drain the queue before they see the end.
    closed = true;
    while (auto s = waiting_senders.pop_front()) s->complete(ErrorCode{}, false);
    wake_all_locked(receivers);
  }

  // Under the lock: the value was pushed (nullopt) or why not.
  std::optional<TrySendError> try_push_locked(T& v) {
    if (closed) return TrySendError::Closed;
    if (!has_room_locked()) return TrySendError::Full;
    // The only place where the caller's value is moved from. After a refusal it is intact, and
    // blocking_send() relies on that to offer the same value again.
    push_locked(std::move(v));
    return std::nullopt;
  }
};

struct MpscReceiverGone {
  template <class S>
  void operator()(S& s) const {
    // Holds the unreceived values until the lock is gone, so their destructors run outside the
    // mutex.
    decltype(s.queue) dropped;
    Lock lock(s.mutex);
    s.close_locked();
    dropped.swap(s.queue);
  }
};

// Builds the step that runs just before a sender goes to sleep. It must run under the channel's
// mutex. Since the first attempt failed, the receiver may have closed the channel or made room, so
// both are tested again; without that the sender could wait for a wake-up that has already
// happened. A returned bool ends the send at once, and nullopt leaves the result to the waiter.
template <class T>
auto mpsc_send_enqueue(std::shared_ptr<MpscState<T>> st) {
  return [st = std::move(st)](const std::shared_ptr<SendWaiter<T>>& w) -> std::optional<bool> {
    if (st->closed) return false;
    if (st->has_room_locked()) {
      if (claim_take(w->claim_point()) == Claim::Lost) {
        abort_locked(*w);
        return std::nullopt;
      }
      st->push_locked(std::move(*w->value));
      return true;
    }
    st->waiting_senders.push_back(w);
    return std::nullopt;
  };
}

enum class Push { Pushed, Full, Closed, Lost, Busy };

// try_push for the select branch at `point`: Lost when its branch lost,
// Busy when it may not send yet.
template <class T>
Push claimed_push(MpscState<T>& s, T& value, const ClaimPoint& point) {
  Lock lock(s.mutex);
  if (s.closed) return Push::Closed;
  if (!s.has_room_locked()) return Push::Full;
  // Claimed last, once the channel is known to be open with room. A branch that claimed first and
  // then found the queue full would have won the select without being able to send.
  const Claim claim = claim_take(point);
  if (claim != Claim::Taken) return claim == Claim::Lost ? Push::Lost : Push::Busy;
  s.push_locked(std::move(value));
  return Push::Pushed;
}

template <class T>
std::optional<TrySendError> try_push(MpscState<T>& s, T& value) {
  Lock lock(s.mutex);
  return s.try_push_locked(value);
}

// Tries without waiting as long as the branch is merely busy, and leaves the loop to queue up only
// when the channel is full. The result is true once the value is in the queue, which does not mean
// that it was received.
template <class T>
Task<bool> mpsc_send(std::shared_ptr<MpscState<T>> st, T value) {
  if (!st) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  for (;;) {
    const Push push = claimed_push(*st, value, point);
    if (push == Push::Pushed) co_return true;
    if (push == Push::Closed) co_return false;
    if (push == Push::Lost) throw_aborted();
    if (push == Push::Full) break;
    auto later = yield_now();
    co_await std::move(later);
  }
  // The waiter keeps a pointer to `value`, which lives in this coroutine's frame and so stays
  // valid across the suspension.
  auto wait = async_wait<SendWaiter<T>>(WaitTerms<bool>{st, nullptr, std::nullopt, std::nullopt},
                                         mpsc_send_enqueue(st), &value);
  bool sent = co_await std::move(wait);
  co_return sent;
}

template <class T>
Task<std::optional<T>> mpsc_recv(std::shared_ptr<MpscState<T>> st) {
  auto recv = recv_within(std::move(st), std::nullopt);
  auto r = co_await std::move(recv);
  // No limit was given, so the only possible error is Closed and an empty optional loses no
  // information.
  if (!r) co_return std::nullopt;
  co_return std::optional<T>(std::move(*r));
}

// ---- broadcast --------------------------------------------------------------

template <class T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  // A ring in which the value with sequence number n sits in slot n % size. Values are never
  // removed, only overwritten, so a slow receiver does not hold up the sender.
  std::vector<std::optional<T>> slots;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  // Number of living cursors, kept by their constructor and destructor.
  std::size_t receivers = 0;
  Waiters<Waiter<Wake>> waiters;

  // Sequence number of the oldest value still stored. With 4 slots and a tail of 10 that is 6, as
  // slots hold 6 to 9; before the ring has filled up it is 0.
  std::uint64_t oldest_locked() const { return tail > slots.size() ? tail - slots.size() : 0; }
  void senders_gone_locked() { wake_all_locked(waiters); }
};

// One receiver's position; `next` is guarded by the state's mutex.
template <class T>
struct BroadcastCursor {
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> s, const BroadcastCursor* from) : state(std::move(s)) {
    Lock lock(state->mutex);
    ++state->receivers;
    // A copy continues where its source stands, while a new subscriber starts at the tail and sees
    // only later values. `from` must belong to the same state, because its position is read under
    // this state's mutex.
    next = from ? from->next : state->tail;
  }
  ~BroadcastCursor() {
    Lock lock(state->mutex);
    --state->receivers;
  }
  // Each cursor is counted once. A plain copy would skip the increment but still run the
  // decrement.
  BroadcastCursor(const BroadcastCursor&) = delete;
  BroadcastCursor& operator=(const BroadcastCursor&) = delete;

  // A receiver that fell behind is told so once and moved to the oldest value left. With 4 slots,
  // a tail of 10 and `next` at 3, it gets Lagged with 3 missed, and the following call returns
  // value 6. Closed comes only after all stored values have been read.
  tl::expected<T, broadcast::RecvError> try_recv_locked() {
    using Kind = broadcast::RecvError::Kind;
    std::uint64_t oldest = state->oldest_locked();
    if (next < oldest) {
      auto missed = static_cast<std::size_t>(oldest - next);
      next = oldest;
      return tl::make_unexpected(broadcast::RecvError{Kind::Lagged, missed});
    }
    // Returns a copy, since other receivers may still need the slot.
    if (next < state->tail) return *state->slots[next++ % state->slots.size()];
    if (state->senders == 0) return tl::make_unexpected(broadcast::RecvError{Kind::Closed, 0});
    return tl::make_unexpected(broadcast::RecvError{Kind::Empty, 0});
  }

  std::shared_ptr<BroadcastState<T>> state;
  std::uint64_t next = 0;
};

template <class T>
Task<tl::expected<T, broadcast::RecvError>> broadcast_recv(std::shared_ptr<BroadcastCursor<T>> cursor) {
  using Kind = broadcast::RecvError::Kind;
  if (!cursor) co_return tl::make_unexpected(broadcast::RecvError{Kind::Closed, 0});
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  for (;;) {
    std::optional<tl::expected<T, broadcast::RecvError>> r;
    Claim claim = Claim::Taken;
    {
      Lock lock(cursor->state->mutex);
      // A value, or the news of values missed, is taken only by a branch
      // that may take it.
      if (cursor->next < cursor->state->tail) claim = claim_take(point);
      if (claim == Claim::Taken) r.emplace(cursor->try_recv_locked());
    }
    if (claim == Claim::Lost) throw_aborted();
    if (claim == Claim::Busy) {
      auto later = yield_now();
      co_await std::move(later);
      continue;
    }
    // A lag is handed to the caller like a result, and only Empty leads to a wait.
    if (*r || r->error().kind != Kind::Empty) co_return std::move(*r);
    // The raw pointer stays valid during the wait because the `cursor` parameter lives in the
    // coroutine's frame.
    const BroadcastCursor<T>* c = cursor.get();
    auto wait = wake_wait(cursor->state, &BroadcastState<T>::waiters,
                          [c](const BroadcastState<T>& s) { return c->next < s.tail || s.senders == 0; });
    co_await std::move(wait);
  }
}

// ---- watch ------------------------------------------------------------------

template <class T>
struct WatchState final : WaitOwner {
  explicit WatchState(T v) : value(std::move(v)) {}

  T value;
  // Counts changes. Receivers compare it with the version they saw last, so the values themselves
  // need no comparison.
  std::uint64_t version = 1;
  std::size_t senders = 1;
  Waiters<Waiter<Wake>> waiters;

  void changed_locked() {
    // Raised before the waiters are woken, since that is the difference they look for.
    ++version;
    wake_all_locked(waiters);
  }
  void senders_gone_locked() { wake_all_locked(waiters); }
};

// One receiver's view; `seen` is guarded by the state's mutex.
template <class T>
struct WatchCursor {
  std::shared_ptr<WatchState<T>> state;
  std::uint64_t seen = 0;
};

template <class T>
std::shared_ptr<WatchCursor<T>> watch_cursor(const std::shared_ptr<WatchState<T>>& st, const WatchCursor<T>* from) {
  auto cursor = std::make_shared<WatchCursor<T>>();
  cursor->state = st;
  Lock lock(st->mutex);
  // A new receiver counts the current value as seen, so changed() waits for the next send. A copy
  // inherits what its source has seen, including a change still to be reported.
  cursor->seen = from ? from->seen : st->version;
  return cursor;
}

template <class T>
Task<tl::expected<void, RecvError>> watch_changed(std::shared_ptr<WatchCursor<T>> cursor) {
  if (!cursor) co_return tl::make_unexpected(RecvError::Closed);
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  for (;;) {
    std::optional<tl::expected<void, RecvError>> r;
    Claim claim = Claim::Taken;
    {
      Lock lock(cursor->state->mutex);
      // Checked before the senders, so a last change made just before they left is reported first
      // and Closed only by the next call.
      if (cursor->state->version != cursor->seen) {
        claim = claim_take(point);
        if (claim == Claim::Taken) {
          // Jumps to the latest version. If `seen` is 3 and two sends raise the version to 5, one
          // call reports both and the next one waits.
          cursor->seen = cursor->state->version;
          r.emplace();
        }
      } else if (cursor->state->senders == 0) {
        r.emplace(tl::make_unexpected(RecvError::Closed));
      }
    }
    if (claim == Claim::Lost) throw_aborted();
    if (claim == Claim::Busy) {
      auto later = yield_now();
      co_await std::move(later);
      continue;
    }
    if (r) co_return std::move(*r);
    std::uint64_t seen = cursor->seen;
    auto wait = wake_wait(cursor->state, &WatchState<T>::waiters,
                          [seen](const WatchState<T>& s) { return s.version != seen || s.senders == 0; });
    co_await std::move(wait);
  }
}

template <class T, class Pred>
Task<tl::expected<T, RecvError>> watch_wait_for(std::shared_ptr<WatchCursor<T>> cursor, Pred pred, Duration d) {
  if (!cursor) co_return tl::make_unexpected(RecvError::Closed);
  // One deadline covers the whole wait, however many values are looked at and rejected.
  Deadline deadline(d);
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  bool timed_out = false;
  for (;;) {
    std::optional<T> current;
    std::uint64_t version;
    bool closed;
    {
      Lock lock(cursor->state->mutex);
      // The value is copied so that `pred` runs without the mutex. It may take its time or use the
      // channel without blocking senders.
      current.emplace(cursor->state->value);
      version = cursor->state->version;
      closed = cursor->state->senders == 0;
    }
    if (pred(std::as_const(*current))) {
      Claim claim;
      {
        Lock lock(cursor->state->mutex);
        claim = claim_take(point);
        // Marks the version that `pred` accepted, not the newest. If version 5 arrives while
        // version 4 is tested, changed() still reports 5. The maximum keeps `seen` from going back
        // when the cursor is already further on.
        if (claim == Claim::Taken) cursor->seen = std::max(cursor->seen, version);
      }
      if (claim == Claim::Taken) co_return std::move(*current);
      if (claim == Claim::Lost) throw_aborted();
      // The claim is undecided, so the next round copies the value afresh and tests it again.
      auto later = yield_now();
      co_await std::move(later);
      continue;
    }
    // Tested after `pred`, so a final value that fits is returned even when the senders have gone.
    // The time limit comes last for the same reason.
    if (closed) co_return tl::make_unexpected(RecvError::Closed);
    if (timed_out || deadline.passed()) co_return tl::make_unexpected(RecvError::Timeout);
    // Compares with the version that was copied, so a send made while `pred` was running ends the
    // wait without delay.
    auto wait = wake_wait(
        cursor->state, &WatchState<T>::waiters,
        [version](const WatchState<T>& s) { return s.version != version || s.senders == 0; }, deadline.at,
        deadline.clock);
    timed_out = co_await std::move(wait) == Wake::TimedOut;
  }
}

}  // namespace palvren::rt::detail

namespace palvren::rt {

// ---- oneshot --------------------------------------------------------------
namespace oneshot {

template <class T>
bool Sender<T>::send(T value) {
  if (!state_) return false;
  detail::Lock lock(state_->mutex);
  // The channel carries a single value: a second send is refused even after the first was
  // received.
  if (state_->sent || !state_->receiver_alive) return false;
  state_->sent = true;
  state_->value.emplace(std::move(value));
  detail::wake_all_locked(state_->receivers);
  return true;
}

// Looks only at the receiver. A channel whose value was already sent is not closed for that
// reason.
template <class T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  detail::Lock lock(state_->mutex);
  return !state_->receiver_alive;
}

template <class T>
Task<tl::expected<T, RecvError>> Receiver<T>::recv() {
  return detail::recv_within(state_.shared(), std::nullopt);
}

template <class T>
tl::expected<T, TryRecvError> Receiver<T>::try_recv() {
  if (!state_) return tl::make_unexpected(TryRecvError::Closed);
  return detail::try_recv(*state_.shared());
}

template <class T>
tl::expected<T, RecvError> Receiver<T>::blocking_recv(std::optional<Duration> d) {
  return detail::blocking_recv_within(state_.shared(), d);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot

// ---- mpsc -----------------------------------------------------------------
namespace mpsc {

// Never waits: a full queue is reported as Full, and so is a free place that waiting senders are
// entitled to.
template <class T>
tl::expected<void, TrySendError> Sender<T>::try_send(T value) {
  if (!state_) return tl::make_unexpected(TrySendError::Closed);
  if (auto refused = detail::try_push(*state_.shared(), value)) return tl::make_unexpected(*refused);
  return {};
}

template <class T>
Task<bool> Sender<T>::send(T value) {
  return detail::mpsc_send<T>(state_.shared(), std::move(value));
}

template <class T>
bool Sender<T>::blocking_send(T value) {
  if (!state_) return false;
  // The quick attempt settles the open and the closed case without a waiter. Only Full goes on to
  // block, with `value` still untouched.
  auto refused = detail::try_push(*state_.shared(), value);
  if (!refused) return true;
  if (*refused == TrySendError::Closed) return false;
  // The waiter points at this function's parameter, which lives until the blocking wait has
  // returned.
  auto [ec, sent] = detail::blocking_wait<detail::SendWaiter<T>>(
      detail::WaitTerms<bool>{state_.shared(), nullptr, std::nullopt, std::nullopt},
      detail::mpsc_send_enqueue(state_.shared()), &value);
  return !ec && sent;
}

template <class T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  detail::Lock lock(state_->mutex);
  return state_->closed;
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv() {
  return detail::mpsc_recv<T>(state_.shared());
}

template <class T>
Task<tl::expected<T, RecvError>> Receiver<T>::recv_timeout(Duration d) {
  return detail::recv_within(state_.shared(), d);
}

template <class T>
tl::expected<T, TryRecvError> Receiver<T>::try_recv() {
  if (!state_) return tl::make_unexpected(TryRecvError::Closed);
  return detail::try_recv(*state_.shared());
}

// Blocks without a limit, so an empty result means that the channel has ended.
template <class T>
std::optional<T> Receiver<T>::blocking_recv() {
  auto r = detail::blocking_recv_within(state_.shared(), std::nullopt);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class T>
tl::expected<T, RecvError> Receiver<T>::blocking_recv_timeout(Duration d) {
  return detail::blocking_recv_within(state_.shared(), d);
}

template <class T>
void Receiver<T>::close() {
  if (!state_) return;
  detail::Lock lock(state_->mutex);
  // Closing twice is harmless: the second call finds no waiting senders and leaves the flag as it
  // is.
  state_->close_locked();
}

template <class T>
std::size_t Receiver<T>::len() const {
  if (!state_) return 0;
  detail::Lock lock(state_->mutex);
  // Counts queued values only. Those still held by waiting senders are left out.
  return state_->queue.size();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // With no capacity there would never be room, and senders would wait forever, since a value
  // enters from a waiting sender only when another is taken out.
  if (capacity == 0) throw std::invalid_argument("mpsc::channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  // The largest size is a limit the queue does not reach in practice, so the bounded code serves
  // here too and sends find room at once.
  auto state = std::make_shared<detail::MpscState<T>>(static_cast<std::size_t>(-1));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace mpsc

// ---- broadcast --------------------------------------------------------------
namespace broadcast {

template <class T>
tl::expected<std::size_t, SendError> Sender<T>::send(T value) const {
  if (!state_) return tl::make_unexpected(SendError::NoReceivers);
  detail::Lock lock(state_->mutex);
  // Without receivers the value is not stored and the tail stays put, so a later subscriber is not
  // affected.
  if (state_->receivers == 0) return tl::make_unexpected(SendError::NoReceivers);
  // With 4 slots and a tail of 10 this fills slot 2 and destroys value 6. Receivers that had not
  // read it find out through the lag count.
  state_->slots[state_->tail % state_->slots.size()].emplace(std::move(value));
  ++state_->tail;
  detail::wake_all_locked(state_->waiters);
  // The number of receivers at the moment of sending. Some of them may still miss the value if
  // they fall too far behind.
  return state_->receivers;
}

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  if (!state_) return Receiver<T>();
  return Receiver<T>(std::make_shared<detail::BroadcastCursor<T>>(state_.shared(), nullptr));
}

template <class T>
std::size_t Sender<T>::receiver_count() const {
  if (!state_) return 0;
  detail::Lock lock(state_->mutex);
  return state_->receivers;
}

// The copy gets a cursor of its own at the same position, so both receivers see every later value
// independently. Sharing the cursor would split the values between them.
template <class T>
Receiver<T>::Receiver(const Receiver& other)
    : cursor_(other.cursor_ ? std::make_shared<detail::BroadcastCursor<T>>(other.cursor_->state, other.cursor_.get())
                            : nullptr) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(const Receiver& other) {
  // The new cursor is built before the old one is given up.
  if (this != &other) *this = Receiver(other);
  return *this;
}

template <class T>
Task<tl::expected<T, RecvError>> Receiver<T>::recv() {
  // The coroutine shares the cursor, which keeps the position and the state alive while it runs.
  return detail::broadcast_recv<T>(cursor_);
}

template <class T>
tl::expected<T, RecvError> Receiver<T>::try_recv() {
  if (!cursor_) return tl::make_unexpected(RecvError{RecvError::Kind::Closed, 0});
  detail::Lock lock(cursor_->state->mutex);
  return cursor_->try_recv_locked();
}

template <class T>
bool Receiver<T>::is_empty() const {
  if (!cursor_) return true;
  detail::Lock lock(cursor_->state->mutex);
  // A receiver that lags counts as not empty, because its next call reports the lag.
  return cursor_->next >= cursor_->state->tail;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // Positions are taken modulo the number of slots, so zero slots would mean a division by zero.
  if (capacity == 0) throw std::invalid_argument("broadcast::channel needs a capacity of at least 1");
  Sender<T> sender(std::make_shared<detail::BroadcastState<T>>(capacity));
  // Subscribed before any send is possible, so this receiver starts at value 0.
  Receiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace broadcast

// ---- watch ------------------------------------------------------------------
namespace watch {

template <class T>
void Sender<T>::send(T value) const {
  if (!state_) return;
  detail::Lock lock(state_->mutex);
  state_->value = std::move(value);
  // Every send counts as a change, even one that stores an equal value. It works without receivers
  // too, and later subscribers can borrow the value.
  state_->changed_locked();
}

template <class T>
template <class F>
void Sender<T>::send_modify(F&& modify) const {
  if (!state_) return;
  detail::Lock lock(state_->mutex);
  // Runs under the channel's mutex, so `modify` must be short and must not call into this channel,
  // which would lock the same mutex again. Receivers are notified whether or not it changed
  // anything.
  std::forward<F>(modify)(state_->value);
  state_->changed_locked();
}

// Returns a copy made under the lock, so the caller may keep it while senders go on.
template <class T>
T Sender<T>::borrow() const {
  if (!state_) throw std::logic_error("borrow() on an empty watch::Sender");
  detail::Lock lock(state_->mutex);
  return state_->value;
}

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  if (!state_) return Receiver<T>();
  return Receiver<T>(detail::watch_cursor<T>(state_.shared(), nullptr));
}

template <class T>
Receiver<T>::Receiver(const Receiver& other)
    : cursor_(other.cursor_ ? detail::watch_cursor<T>(other.cursor_->state, other.cursor_.get()) : nullptr) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(const Receiver& other) {
  if (this != &other) *this = Receiver(other);
  return *this;
}

// Does not mark the value as seen: a change still to be reported by changed() remains so after
// this call.
template <class T>
T Receiver<T>::borrow() const {
  if (!cursor_) throw std::logic_error("borrow() on an empty watch::Receiver");
  detail::Lock lock(cursor_->state->mutex);
  return cursor_->state->value;
}

template <class T>
Task<tl::expected<void, RecvError>> Receiver<T>::changed() {
  return detail::watch_changed<T>(cursor_);
}

template <class T>
template <class Pred>
Task<tl::expected<T, RecvError>> Receiver<T>::wait_for(Pred pred, Duration d) {
  return detail::watch_wait_for<T, Pred>(cursor_, std::move(pred), d);
}

// The version starts at 1 and the first receiver has already seen it. The initial value is there
// to borrow, and changed() waits for the first send.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  Sender<T> sender(std::make_shared<detail::WatchState<T>>(std::move(initial)));
  Receiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace watch
}  // namespace palvren::rt
