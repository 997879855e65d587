/*
 * Implements queued waiting for the mutex, the read-write lock and the notifier, with each
 * object's state under a short-held std::mutex. A lock attempt first tries to take the lock at
 * once; failing that, it queues a waiter and suspends. Releasing hands ownership straight to
 * waiters at the head of the queue, so the lock is already theirs when they resume. A grant object
 * carries that ownership and gives it back through release().
 */
#include "runtime/sync.hpp"

#include <vector>

namespace palvren::rt {

namespace detail {

// ---- Mutex ------------------------------------------------------------------

void MutexGrant::release() {
  // Emptying state_ first makes a second release() a no-op, and the local pointer keeps the state
  // alive through unlock().
  if (auto state = std::move(state_)) state->unlock();
}

bool MutexState::try_lock() {
  std::lock_guard<std::mutex> lock(mutex);
  // A non-empty queue also refuses, so a newcomer cannot overtake waiters.
  if (locked || !waiters.empty()) return false;
  locked = true;
  return true;
}

void MutexState::unlock() {
  std::shared_ptr<Waiter<MutexGrant>> next;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Past waiters whose select branch lost: they never hold the lock.
    next = pop_open(waiters);
    if (!next) locked = false;  // else the lock passes to `next`
  }
  // Completed after the mutex is let go: a grant dropped during completion calls unlock(), which
  // takes the same mutex.
  if (next) next->complete(ErrorCode{}, MutexGrant(shared_from_this()));
}

namespace {
auto mutex_enqueue(std::shared_ptr<MutexState> state) {
  return [state = std::move(state)](const std::shared_ptr<Waiter<MutexGrant>>& w) -> std::optional<MutexGrant> {
    // Checked again because the lock may have been released since try_lock() failed; queueing then
    // would leave a waiter that no unlock() wakes. The lambda does not lock, so it must run with
    // state->mutex held.
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      return MutexGrant(state);
    }
    state->waiters.push_back(w);
    return std::nullopt;
  };
}
}  // namespace

Task<MutexGrant> mutex_acquire(std::shared_ptr<MutexState> state) {
  MutexGrant grant;
  if (state->try_lock()) {
    grant = MutexGrant(state);
  } else {
    auto wait = async_wait<Waiter<MutexGrant>>(WaitTerms<MutexGrant>{state, nullptr, std::nullopt, std::nullopt},
                                                mutex_enqueue(state));
    grant = co_await std::move(wait);
  }
  // Inside a select the lock is kept only by a branch that may take it;
  // else the grant goes back (to the next waiter).
  auto claim = claim_here();
  co_await std::move(claim);
  co_return grant;
}

// Joins the same queue as mutex_acquire(), so blocked threads and tasks share one FIFO order.
MutexGrant mutex_acquire_blocking(std::shared_ptr<MutexState> state) {
  if (state->try_lock()) return MutexGrant(state);
  auto [ec, grant] = blocking_wait<Waiter<MutexGrant>>(
      WaitTerms<MutexGrant>{state, nullptr, std::nullopt, std::nullopt}, mutex_enqueue(state));
  return std::move(grant);
}

// ---- RwLock -----------------------------------------------------------------

void RwGrant::release() {
  if (auto state = std::move(state_)) state->release(write_);
}

bool RwState::try_acquire(bool write) {
  std::lock_guard<std::mutex> lock(mutex);
  if (writer || !waiters.empty() || (write && readers > 0)) return false;
  if (write)
    writer = true;
  else
    ++readers;
  return true;
}

// Needs the mutex held. Grants from the head until a waiter does not fit: with a free lock and the
// queue read, read, write, read, it grants two reads and stops at the write, since readers is 2.
// Once both release, the write is granted alone and the last read keeps waiting.
void RwState::grant_locked(std::vector<std::shared_ptr<RwWaiter>>& granted) {
  while (RwWaiter* front = waiters.front()) {
    // A waiter whose select branch lost never holds the lock.
    if (!claimable(front->claim_point())) {
      abort_locked(*waiters.pop_front());
      continue;
    }
    if (writer || (front->write && readers > 0)) break;
    if (front->write)
      writer = true;
    else
      ++readers;
    granted.push_back(waiters.pop_front());
    if (writer) break;
  }
}

// Call without the mutex, since a dropped grant re-enters release(). The lock state already counts
// these waiters as holders.
void RwState::complete_granted(std::vector<std::shared_ptr<RwWaiter>>& granted) {
  for (auto& w : granted) w->complete(ErrorCode{}, RwGrant(shared_from_this(), w->write));
}

void RwState::release(bool write) {
  std::vector<std::shared_ptr<RwWaiter>> granted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (write)
      writer = false;
    else
      --readers;
    grant_locked(granted);
  }
  complete_granted(granted);
}

// Removing a waiter can unblock those behind it: if a reader holds the lock and the queue is
// write, read, withdrawing the write grants the read at once. Returns false, granting nothing,
// when w was no longer queued.
bool RwState::withdraw(WaitBase& w) {
  std::vector<std::shared_ptr<RwWaiter>> granted;
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    removed = WaitList::unlink(w);
    if (removed) grant_locked(granted);
  }
  complete_granted(granted);
  return removed;
}

namespace {
Task<RwGrant> wait_for_rw(std::shared_ptr<RwState> state, bool write) {
  auto wait = async_wait<RwWaiter>(
      WaitTerms<RwGrant>{state, nullptr, std::nullopt, std::nullopt},
      [state](const std::shared_ptr<RwWaiter>& w) -> std::optional<RwGrant> {
        // Queued first so that grant_locked() applies the same rules to a newcomer, including
        // clearing lost waiters ahead of it.
        state->waiters.push_back(w);
        std::vector<std::shared_ptr<RwWaiter>> granted;
        state->grant_locked(granted);
        // Every change of the lock grants what it can, so only `w` (when it
        // is at the head) can be granted here.
        if (!granted.empty()) return RwGrant(state, w->write);
        return std::nullopt;
      },
      write);
  RwGrant grant = co_await std::move(wait);
  co_return grant;
}
}  // namespace

Task<RwGrant> rw_acquire(std::shared_ptr<RwState> state, bool write) {
  RwGrant grant;
  if (state->try_acquire(write)) {
    grant = RwGrant(state, write);
  } else {
    auto wait = wait_for_rw(state, write);
    grant = co_await std::move(wait);
  }
  auto claim = claim_here();
  co_await std::move(claim);
  co_return grant;
}

}  // namespace detail

// ---- Notify -----------------------------------------------------------------

struct Notify::Impl final : detail::WaitOwner {
  detail::Waiters<detail::Waiter<detail::Wake>> waiters;
};

Notify::Notify() : impl_(std::make_shared<Impl>()) {}

Notify::~Notify() = default;

// The coroutine gets its own reference to the state, so a suspended wait does not depend on this
// Notify object staying alive.
Task<void> Notify::notified() { return wait(impl_); }

Task<void> Notify::wait(std::shared_ptr<Impl> impl) {
  auto wait = detail::async_wait<detail::Waiter<detail::Wake>>(
      detail::WaitTerms<detail::Wake>{impl, nullptr, std::nullopt, std::nullopt},
      [impl](const std::shared_ptr<detail::Waiter<detail::Wake>>& w) -> std::optional<detail::Wake> {
        impl->waiters.push_back(w);
        return std::nullopt;
      });
  co_await std::move(wait);
  auto claim = detail::claim_here();
  co_await std::move(claim);
}

void Notify::notify_waiters() {
  // Held for the whole loop, so a woken task that waits again cannot join the queue being drained.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A waiter in a select branch that lost is not told (it ends as cancelled).
  while (auto w = detail::pop_open(impl_->waiters)) w->complete(detail::ErrorCode{}, detail::Wake::Ready);
}

// May include waiters whose select branch has lost but which have not yet left the queue.
std::size_t Notify::waiter_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->waiters.size();
}

}  // namespace palvren::rt
