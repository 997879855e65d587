#pragma once
// States of the asynchronous locks. Ownership is handed over directly to
// the next waiter in FIFO order, as a grant object that gives the lock back
// when it is destroyed, also when the waiting task is torn down before it
// could resume.

#include <memory>
#include <utility>

#include "runtime/detail/wait.hpp"

namespace palvren::rt::detail {

// Ownership of a Mutex.
class MutexGrant {
 public:
  MutexGrant() = default;
  explicit MutexGrant(std::shared_ptr<MutexState> state) : state_(std::move(state)) {}
  MutexGrant(MutexGrant&&) noexcept = default;
  MutexGrant& operator=(MutexGrant&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MutexGrant() { release(); }
  // Gives the lock back (to the next waiter). Idempotent.
  void release();

 private:
  std::shared_ptr<MutexState> state_;
};

class MutexState final : public WaitOwner, public std::enable_shared_from_this<MutexState> {
 public:
  bool try_lock();
  void unlock();

  // Guarded by `mutex`.
  bool locked = false;
  Waiters<Waiter<MutexGrant>> waiters;
};

Task<MutexGrant> mutex_acquire(std::shared_ptr<MutexState> state);
MutexGrant mutex_acquire_blocking(std::shared_ptr<MutexState> state);

// Shared or exclusive ownership of a RwLock.
class RwGrant {
 public:
  RwGrant() = default;
  RwGrant(std::shared_ptr<RwState> state, bool write) : state_(std::move(state)), write_(write) {}
  RwGrant(RwGrant&&) noexcept = default;
  RwGrant& operator=(RwGrant&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      write_ = other.write_;
    }
    return *this;
  }
  ~RwGrant() { release(); }
  void release();

 private:
  std::shared_ptr<RwState> state_;
  bool write_ = false;
};

struct RwWaiter : Waiter<RwGrant> {
  explicit RwWaiter(bool w) : write(w) {}
  bool write;
};

class RwState final : public WaitOwner, public std::enable_shared_from_this<RwState> {
 public:
  bool try_acquire(bool write);
  void release(bool write);
  // A cancelled writer at the head may have held back readers behind it.
  bool withdraw(WaitBase& w) override;

  // Guarded by `mutex`.
  std::size_t readers = 0;
  bool writer = false;
  Waiters<RwWaiter> waiters;

  // Grants the waiters at the head that can hold the lock now (under the
  // mutex); they are completed after it is released.
  void grant_locked(std::vector<std::shared_ptr<RwWaiter>>& granted);
  void complete_granted(std::vector<std::shared_ptr<RwWaiter>>& granted);
};

Task<RwGrant> rw_acquire(std::shared_ptr<RwState> state, bool write);

}  // namespace palvren::rt::detail
