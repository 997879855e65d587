#pragma once
// The building block of every waiting operation of the runtime kit.
//
// A waiter stands for one suspended operation: a task's completion handler
// (BoundWaiter) or a plain thread blocked on a condition variable
// (BlockingWaiter). It sits in a wait list of the primitive it waits on, its
// owner (a channel, a lock, a task's join state), and ends exactly once:
//   - woken by the owner (complete()),
//   - by its deadline on the runtime's clock,
//   - cancelled through the handler's cancellation slot (abort(), select,
//     timeout): it is taken out of the owner's list first, so a cancelled
//     waiter never receives what it waited for,
//   - or abandoned when its execution context is torn down: the handler, and
//     with it the coroutine frames it owns, is destroyed without running.
//
// Rules: wait lists change only under the owner's mutex; a task's completion
// is always posted to the handler's executor, never run inline; waiters whose
// payload has side effects when destroyed (lock grants) are completed after
// the owner's mutex is released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/detail/claim.hpp"

namespace boost::asio {
class execution_context;
}

namespace palvren::rt::detail {

using ErrorCode = boost::system::error_code;
// runtime::Task (task.hpp includes this header through join_state.hpp).
template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// Payload of waits that only need to know why they ended.
enum class Wake : unsigned char { Ready, TimedOut };

// The clock waits use: the current runtime's, else the system clock (plain
// threads without a runtime).
std::shared_ptr<Clock> current_clock();

class WaitList;
class WaitRegistry;

class WaitBase : public std::enable_shared_from_this<WaitBase> {
 public:
  WaitBase() = default;
  WaitBase(const WaitBase&) = delete;
  WaitBase& operator=(const WaitBase&) = delete;
  virtual ~WaitBase() = default;

  // Ends the wait without completing it: the execution context is going
  // away. Leaves the owner's list and destroys the handler.
  virtual void abandon() = 0;

  // The select branch the waiting task runs in (empty for plain threads and
  // outside selects). Owners pass over waiters whose branch lost, and claim
  // the branch of a waiting sender whose value they move in; see claim.hpp.
  const ClaimPoint& claim_point() const { return claim_point_; }

 protected:
  // Set before the waiter is published.
  void set_claim_point(ClaimPoint point) { claim_point_ = std::move(point); }

 private:
  ClaimPoint claim_point_;
  friend class WaitList;
  friend class WaitRegistry;
  // Membership of an owner's wait list; guarded by the owner's mutex.
  WaitList* list_ = nullptr;
  WaitBase* prev_ = nullptr;
  WaitBase* next_ = nullptr;
  std::shared_ptr<WaitBase> list_ref_;
  // Membership of the execution context's registry; guarded by its mutex.
  WaitBase* reg_prev_ = nullptr;
  WaitBase* reg_next_ = nullptr;
  std::shared_ptr<WaitBase> reg_ref_;
};

// Intrusive FIFO of waiters; keeps each queued waiter alive. Not locked
// itself: its owner's mutex guards it.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { clear(); }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaitBase* front() const { return head_; }

  void push_back(std::shared_ptr<WaitBase> w) {
    WaitBase* raw = w.get();
    raw->list_ = this;
    raw->prev_ = tail_;
    raw->next_ = nullptr;
    raw->list_ref_ = std::move(w);
    (tail_ ? tail_->next_ : head_) = raw;
    tail_ = raw;
    ++size_;
  }

  std::shared_ptr<WaitBase> pop_front() {
    if (!head_) return nullptr;
    return erase(*head_);
  }

  // Removes `w` from the list that holds it; false when it is in none.
  static bool unlink(WaitBase& w) {
    if (!w.list_) return false;
    auto ref = w.list_->erase(w);
    return true;
  }

  void clear() {
    while (head_) erase(*head_);
  }

 private:
  std::shared_ptr<WaitBase> erase(WaitBase& w) {
    (w.prev_ ? w.prev_->next_ : head_) = w.next_;
    (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.list_ = nullptr;
    --size_;
    return std::move(w.list_ref_);
  }

  WaitBase* head_ = nullptr;
  WaitBase* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A WaitList of one waiter type.
template <class W>
class Waiters : public WaitList {
 public:
  void push_back(std::shared_ptr<W> w) { WaitList::push_back(std::move(w)); }
  std::shared_ptr<W> pop_front() { return std::static_pointer_cast<W>(WaitList::pop_front()); }
  W* front() const { return static_cast<W*>(WaitList::front()); }
};

// Shared state of a primitive that tasks and threads wait on.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Takes `w` out of the wait list it is queued on. False when it is not
  // queued any more (it was woken, or never queued).
  virtual bool withdraw(WaitBase& w) {
    std::lock_guard<std::mutex> lock(mutex);
    return WaitList::unlink(w);
  }
  mutable std::mutex mutex;
};

// The waits pending on one execution context, so that tearing the context
// down destroys their handlers while the context still exists.
class WaitRegistry {
 public:
  // False when the context is being torn down (the wait must not start).
  bool add(std::shared_ptr<WaitBase> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    WaitBase* raw = w.get();
    raw->reg_ref_ = std::move(w);
    raw->reg_prev_ = nullptr;
    raw->reg_next_ = head_;
    if (head_) head_->reg_prev_ = raw;
    head_ = raw;
    return true;
  }

  // Unregisters `w` and runs `post` (which hands its handler to the
  // executor) under the registry's lock, unless the context is being torn
  // down. Returns the registry's reference to `w` (empty when torn down), so
  // the caller can keep `w` alive to the end of its own call.
  template <class F>
  std::shared_ptr<WaitBase> unlink_and_run(WaitBase& w, F&& post) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    (w.reg_prev_ ? w.reg_prev_->reg_next_ : head_) = w.reg_next_;
    if (w.reg_next_) w.reg_next_->reg_prev_ = w.reg_prev_;
    w.reg_prev_ = w.reg_next_ = nullptr;
    std::forward<F>(post)();
    return std::move(w.reg_ref_);
  }

  // Refuses new waits and abandons every pending one.
  void close() {
    WaitBase* pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      pending = std::exchange(head_, nullptr);
    }
    while (pending) {
      WaitBase* next = pending->reg_next_;
      auto keep = std::move(pending->reg_ref_);
      pending->reg_prev_ = pending->reg_next_ = nullptr;
      keep->abandon();
      pending = next;
    }
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  WaitBase* head_ = nullptr;
};

// The registry of an execution context (created on first use).
std::shared_ptr<WaitRegistry> wait_registry(boost::asio::execution_context& context);

template <class P>
class Waiter : public WaitBase {
 public:
  using Payload = P;

  // Set before the waiter is published. `owner` is null for a pure timer;
  // `clock` is needed when a deadline is armed; `on_deadline` is the payload
  // the deadline completes with.
  void configure(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Clock> clock,
                 std::optional<P> on_deadline) {
    owner_ = std::move(owner);
    clock_ = std::move(clock);
    on_deadline_ = std::move(on_deadline);
  }

  // Ends the wait with `ec` and `payload`; later calls do nothing. The
  // caller must have taken the waiter out of its owner's list.
  void complete(ErrorCode ec, P payload) {
    Clock::TimerId timer;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (done_) return;
      done_ = true;
      timer = std::exchange(timer_, 0);
    }
    if (timer != 0) clock_->cancel(timer);
    deliver(ec, std::move(payload));
  }

  // Cancellation: leaves the owner's list and completes as aborted, unless
  // the waiter was already woken.
  void cancel() {
    if (owner_) {
      if (owner_->withdraw(*this)) complete(boost::asio::error::operation_aborted, P{});
      return;
    }
    Clock::TimerId timer;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (done_) return;
      timer = timer_;
    }
    // The clock runs the timer callback with fired == false: on_timer().
    if (timer != 0) clock_->cancel(timer);
  }

  // Arms the deadline. Called after the waiter was queued.
  void arm_timer(TimePoint deadline) {
    std::weak_ptr<Waiter> weak = std::static_pointer_cast<Waiter>(shared_from_this());
    Clock::TimerId id = clock_->schedule(deadline, [weak](bool fired) {
      if (auto self = weak.lock()) self->on_timer(fired);
    });
    bool late;
    {
      std::lock_guard<std::mutex> lock(m_);
      late = done_;
      if (!late) timer_ = id;
    }
    if (late) clock_->cancel(id);
  }

  void abandon() final {
    Clock::TimerId timer;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (done_) return;
      done_ = true;
      timer = std::exchange(timer_, 0);
    }
    if (owner_) owner_->withdraw(*this);
    if (timer != 0) clock_->cancel(timer);
    drop();
  }

 protected:
  // Hands the result to whoever waits; called once, without the owner's lock
  // when the payload has side effects.
  virtual void deliver(ErrorCode ec, P payload) = 0;
  // Destroys the handler without running it.
  virtual void drop() = 0;

  // Marks a waiter that never started as done.
  void mark_done() {
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
  }

 private:
  void on_timer(bool fired) {
    if (!owner_) {
      if (fired)
        complete(ErrorCode{}, deadline_payload());
      else
        complete(boost::asio::error::operation_aborted, P{});
      return;
    }
    if (fired && owner_->withdraw(*this)) complete(ErrorCode{}, deadline_payload());
  }

  P deadline_payload() { return on_deadline_ ? std::move(*on_deadline_) : P{}; }

  std::shared_ptr<WaitOwner> owner_;
  std::shared_ptr<Clock> clock_;
  std::optional<P> on_deadline_;
  std::mutex m_;
  bool done_ = false;
  Clock::TimerId timer_ = 0;
};

// Under the owner's mutex: takes `w` out of the owner's list (when it is
// queued) and ends it as cancelled, because its select branch lost (see
// claim.hpp). Only for payloads without side effects.
template <class P>
void abort_locked(Waiter<P>& w) {
  WaitList::unlink(w);
  w.complete(boost::asio::error::operation_aborted, P{});
}

// Under the owner's mutex: the first waiter of `list` whose select branch
// (if any) has not lost, for a hand-over it claims itself when it resumes;
// the waiters met before it whose branch lost are aborted. Null when none is
// left.
template <class W>
std::shared_ptr<W> pop_open(Waiters<W>& list) {
  while (auto w = list.pop_front()) {
    if (claimable(w->claim_point())) return w;
    abort_locked(*w);
  }
  return nullptr;
}

// The same for a hand-over that takes at once on the waiter's behalf (a
// waiting sender's value moving into the queue): claimed here.
template <class W>
std::shared_ptr<W> pop_claimed(Waiters<W>& list) {
  while (auto w = list.pop_front()) {
    // Busy: another branch's take is on its way out; the hand-over goes
    // ahead (what was sent is delivered, never lost).
    if (claim_take(w->claim_point()) != Claim::Lost) return w;
    abort_locked(*w);
  }
  return nullptr;
}

// Under the owner's mutex: wakes the first waiter that may still take (it
// takes, and claims, itself when it resumes).
inline void wake_one_locked(Waiters<Waiter<Wake>>& list) {
  if (auto w = pop_open(list)) w->complete(ErrorCode{}, Wake::Ready);
}

// Yields to the other work of the strand.
inline Task<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Claims the calling task's select branch, if it runs in one, for something
// it has taken already and gives back by dropping it (a lock grant, a
// notification, a tick): throws operation_aborted when the branch lost.
inline Task<void> claim_here() {
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  if (!point) co_return;
  for (;;) {
    const Claim claim = claim_take(point);
    if (claim == Claim::Taken) co_return;
    if (claim == Claim::Lost) throw_aborted();
    auto later = yield_now();
    co_await std::move(later);
  }
}

// Installed in the handler's cancellation slot while a task waits.
template <class P>
class CancelHook {
 public:
  explicit CancelHook(std::weak_ptr<Waiter<P>> waiter) : waiter_(std::move(waiter)) {}
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto w = waiter_.lock()) w->cancel();
  }

 private:
  std::weak_ptr<Waiter<P>> waiter_;
};

// A waiter that resumes a task: owns its completion handler.
template <class W, class Handler>
class BoundWaiter final : public W {
 public:
  using P = typename W::Payload;

  template <class... A>
  explicit BoundWaiter(Handler handler, A&&... args)
      : W(std::forward<A>(args)...), handler_(std::move(handler)) {}

  // Registers the wait with its execution context and hooks up
  // cancellation. False when the context is being torn down: the handler is
  // then destroyed and the wait must not start.
  bool attach() {
    auto executor = boost::asio::get_associated_executor(*handler_);
    if constexpr (std::is_same_v<decltype(executor), boost::asio::any_io_executor>)
      this->set_claim_point(claim_point_of(executor));
    registry_ = wait_registry(boost::asio::query(executor, boost::asio::execution::context));
    if (!registry_->add(this->shared_from_this())) {
      this->mark_done();
      handler_.reset();
      return false;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<Waiter<P>> weak = std::static_pointer_cast<Waiter<P>>(this->shared_from_this());
      slot.template emplace<CancelHook<P>>(std::move(weak));
    }
    return true;
  }

 private:
  void deliver(ErrorCode ec, P payload) override {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto executor = boost::asio::get_associated_executor(handler);
    auto keep = registry_->unlink_and_run(*this, [&] {
      boost::asio::post(executor, [h = std::move(handler), ec, p = std::move(payload)]() mutable {
        std::move(h)(ec, std::move(p));
      });
    });
    // Torn down: the handler and payload are destroyed here.
  }

  void drop() override { handler_.reset(); }

  std::optional<Handler> handler_;
  std::shared_ptr<WaitRegistry> registry_;
};

// A waiter that blocks a plain thread.
template <class W>
class BlockingWaiter final : public W {
 public:
  using P = typename W::Payload;

  template <class... A>
  explicit BlockingWaiter(A&&... args) : W(std::forward<A>(args)...) {}

  std::pair<ErrorCode, P> wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  // The thread is told after the lock is let go, so that it does not wake
  // only to wait for it. Whoever delivers holds the waiter.
  void deliver(ErrorCode ec, P payload) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      result_.emplace(ec, std::move(payload));
    }
    cv_.notify_one();
  }
  void drop() override {
    std::lock_guard<std::mutex> lock(m_);
    result_.emplace(boost::asio::error::operation_aborted, P{});
    cv_.notify_one();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::pair<ErrorCode, P>> result_;
};

// What one wait waits on.
template <class P>
struct WaitTerms {
  std::shared_ptr<WaitOwner> owner;  // null: a pure timer
  std::shared_ptr<Clock> clock;      // needed with a deadline
  std::optional<TimePoint> deadline;
  std::optional<P> on_deadline;  // payload of the deadline (default P{})
};

// Queues `w` with its owner, or completes it at once. `enqueue(w)` runs under
// the owner's mutex: it returns the payload when the wait is already
// satisfied, or links `w` into one of the owner's lists and returns nullopt.
template <class W, class P, class Enqueue>
void start_wait(const std::shared_ptr<W>& w, const WaitTerms<P>& terms, Enqueue& enqueue) {
  if (terms.owner) {
    std::optional<P> ready;
    {
      std::lock_guard<std::mutex> lock(terms.owner->mutex);
      ready = enqueue(w);
    }
    if (ready) {
      w->complete(ErrorCode{}, std::move(*ready));
      return;
    }
  }
  if (terms.deadline) w->arm_timer(*terms.deadline);
}

// Suspends the calling task until the wait ends; yields its payload, or
// throws boost::system::system_error(operation_aborted) when cancelled.
// `args` construct the waiter of type W (a Waiter<P> or a class derived from
// it).
template <class W, class Enqueue, class... A>
Task<typename W::Payload> async_wait(WaitTerms<typename W::Payload> terms, Enqueue enqueue, A... args) {
  using P = typename W::Payload;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ErrorCode, P)>(
      [](auto handler, WaitTerms<P> s, Enqueue e, A... a) {
        using H = std::decay_t<decltype(handler)>;
        auto w = std::allocate_shared<BoundWaiter<W, H>>(boost::asio::recycling_allocator<void>(),
                                                         std::move(handler), std::move(a)...);
        w->configure(s.owner, s.clock, std::move(s.on_deadline));
        if (!w->attach()) return;
        start_wait(w, s, e);
      },
      boost::asio::use_awaitable, std::move(terms), std::move(enqueue), std::move(args)...);
}

// The same for a plain thread: blocks until the wait ends.
template <class W, class Enqueue, class... A>
std::pair<ErrorCode, typename W::Payload> blocking_wait(WaitTerms<typename W::Payload> terms, Enqueue enqueue,
                                                        A&&... args) {
  auto w = std::make_shared<BlockingWaiter<W>>(std::forward<A>(args)...);
  w->configure(terms.owner, terms.clock, std::move(terms.on_deadline));
  start_wait(w, terms, enqueue);
  return w->wait();
}

// Throws operation_aborted when the calling task was cancelled. Waits that
// only wake their task call it before taking what they waited for, so a task
// cancelled after being woken leaves the value for the next receiver.
inline Task<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace palvren::rt::detail

namespace palvren::rt::detail {

// Suspends until `ready(owner)` holds (checked under the owner's mutex; the
// waiter queues on `owner.*list` otherwise), or until `deadline`
// (Wake::TimedOut). Throws operation_aborted when the task is cancelled, also
// when it was cancelled after being woken, so that what it waited for stays
// in the owner.
template <class Owner, class Ready>
auto ready_enqueue(std::shared_ptr<Owner> owner, Waiters<Waiter<Wake>> Owner::*list, Ready ready) {
  return [owner = std::move(owner), list, ready](const std::shared_ptr<Waiter<Wake>>& w) -> std::optional<Wake> {
    if (ready(std::as_const(*owner))) return Wake::Ready;
    ((*owner).*list).push_back(w);
    return std::nullopt;
  };
}

template <class Owner, class Ready>
Task<Wake> wake_wait(std::shared_ptr<Owner> owner, Waiters<Waiter<Wake>> Owner::*list, Ready ready,
                     std::optional<TimePoint> deadline = std::nullopt, std::shared_ptr<Clock> clock = nullptr) {
  WaitTerms<Wake> terms{owner, std::move(clock), deadline, Wake::TimedOut};
  auto wait = async_wait<Waiter<Wake>>(std::move(terms), ready_enqueue(std::move(owner), list, ready));
  Wake wake = co_await std::move(wait);
  auto check = throw_if_cancelled();
  co_await std::move(check);
  co_return wake;
}

// The same for a plain thread.
template <class Owner, class Ready>
Wake blocking_wake_wait(std::shared_ptr<Owner> owner, Waiters<Waiter<Wake>> Owner::*list, Ready ready,
                        std::optional<TimePoint> deadline = std::nullopt, std::shared_ptr<Clock> clock = nullptr) {
  WaitTerms<Wake> terms{owner, std::move(clock), deadline, Wake::TimedOut};
  return blocking_wait<Waiter<Wake>>(std::move(terms), ready_enqueue(std::move(owner), list, ready)).second;
}

}  // namespace palvren::rt::detail
