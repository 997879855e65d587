#pragma once
// Asynchronous locks and notification.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

namespace detail {
class MutexState;
class MutexGrant;
class RwState;
class RwGrant;
}  // namespace detail

}  // namespace palvren::rt

#include "runtime/detail/sync_impl.hpp"

namespace palvren::rt {

// A mutex for tasks, guarding a value of type T. Waiters are served in FIFO
// order. The guard may be held across suspension points; it unlocks when
// destroyed (or by unlock()), from any thread. A lock() that is cancelled
// while waiting leaves the queue and never receives the lock. The Mutex must
// outlive its guards.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { grant_.release(); }
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() = default;

   private:
    friend class Mutex;
    Guard(T* value, detail::MutexGrant grant) : value_(value), grant_(std::move(grant)) {}
    T* value_;
    detail::MutexGrant grant_;
  };

  explicit Mutex(T value = T{}) : state_(std::make_shared<detail::MutexState>()), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock() {
    auto acquire = detail::mutex_acquire(state_);
    detail::MutexGrant grant = co_await std::move(acquire);
    co_return Guard(&value_, std::move(grant));
  }
  std::optional<Guard> try_lock() {
    if (!state_->try_lock()) return std::nullopt;
    return Guard(&value_, detail::MutexGrant(state_));
  }
  // Blocks a non-runtime thread until the lock is held.
  Guard blocking_lock() { return Guard(&value_, detail::mutex_acquire_blocking(state_)); }

 private:
  std::shared_ptr<detail::MutexState> state_;
  T value_;
};

// A read-write lock for tasks: any number of readers or one writer. A waiting
// writer blocks new readers (no writer starvation); grants are FIFO.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(const T* value, detail::RwGrant grant) : value_(value), grant_(std::move(grant)) {}
    const T* value_;
    detail::RwGrant grant_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(T* value, detail::RwGrant grant) : value_(value), grant_(std::move(grant)) {}
    T* value_;
    detail::RwGrant grant_;
  };

  explicit RwLock(T value = T{}) : state_(std::make_shared<detail::RwState>()), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read() {
    auto acquire = detail::rw_acquire(state_, false);
    detail::RwGrant grant = co_await std::move(acquire);
    co_return ReadGuard(&value_, std::move(grant));
  }
  Task<WriteGuard> write() {
    auto acquire = detail::rw_acquire(state_, true);
    detail::RwGrant grant = co_await std::move(acquire);
    co_return WriteGuard(&value_, std::move(grant));
  }
  std::optional<ReadGuard> try_read() {
    if (!state_->try_acquire(false)) return std::nullopt;
    return ReadGuard(&value_, detail::RwGrant(state_, false));
  }
  std::optional<WriteGuard> try_write() {
    if (!state_->try_acquire(true)) return std::nullopt;
    return WriteGuard(&value_, detail::RwGrant(state_, true));
  }

 private:
  std::shared_ptr<detail::RwState> state_;
  T value_;
};

// Wakes the tasks that wait at the moment notify_waiters() is called; a task
// that starts waiting afterwards waits for the next call. No permit is stored.
// Copies share the same waiters.
class Notify {
 public:
  Notify();
  ~Notify();
  Task<void> notified();
  void notify_waiters();
  std::size_t waiter_count() const;

 private:
  struct Impl;
  static Task<void> wait(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvren::rt
