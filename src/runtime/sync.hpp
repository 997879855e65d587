#pragma once
// Asynchronous locks and notification.

#include <cstddef>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

// A mutex for tasks, guarding a value of type T. Waiters are served in FIFO
// order. The guard may be held across suspension points; it unlocks when
// destroyed (or by unlock()), from any thread.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const;
    T* operator->() const;
    void unlock();
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
  };

  explicit Mutex(T value = T{});
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Blocks a non-runtime thread until the lock is held.
  Guard blocking_lock();
};

// A read-write lock for tasks: any number of readers or one writer. A waiting
// writer blocks new readers (no writer starvation); grants are FIFO.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const;
    const T* operator->() const;
  };
  class WriteGuard {
   public:
    T& operator*() const;
    T* operator->() const;
  };

  explicit RwLock(T value = T{});
  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
};

// Wakes the tasks that wait at the moment notify_waiters() is called; a task
// that starts waiting afterwards waits for the next call. No permit is stored.
class Notify {
 public:
  Notify();
  ~Notify();
  Task<void> notified();
  void notify_waiters();
  std::size_t waiter_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvren::rt

#include "runtime/detail/sync_impl.hpp"
