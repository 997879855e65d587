#pragma once
// The slot in which a step that waits for the user keeps the sending end of
// its one-shot channel. At most one wait at a time; the waiter removes its
// own sender on every way out (the flow being dropped included), so a
// decision given later is refused instead of going nowhere.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/channel.hpp"

namespace palvren::recording::steps {

template <class T>
class PendingSlot {
 public:
  // Stores `sender`; none (and nothing stored) when one waits already.
  std::optional<std::uint64_t> put(rt::oneshot::Sender<T> sender) {
    std::lock_guard lock(mutex_);
    if (pending_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    pending_.emplace(Entry{id, std::move(sender)});
    return id;
  }
  // Takes the stored sender out.
  std::optional<rt::oneshot::Sender<T>> take() {
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    auto sender = std::move(pending_->sender);
    pending_.reset();
    return sender;
  }
  // Drops the sender of wait `id` if it is still stored.
  void clear(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->id == id) pending_.reset();
  }
  bool has_pending() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
  }

  // Clears wait `id` when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<PendingSlot> slot, std::uint64_t id) : slot_(std::move(slot)), id_(id) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { slot_->clear(id_); }

   private:
    std::shared_ptr<PendingSlot> slot_;
    std::uint64_t id_;
  };

 private:
  struct Entry {
    std::uint64_t id;
    rt::oneshot::Sender<T> sender;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> pending_;
  std::uint64_t next_id_ = 1;
};

}  // namespace palvren::recording::steps
