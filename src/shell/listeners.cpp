/*
 * Keeps event handlers in registration order and calls those whose name matches. The mutex guards
 * the list and the id counter, while each entry's atomic flag tells a running delivery that the
 * entry was removed. Shared pointers keep an entry alive in a snapshot after it has left the list.
 */
#include "shell/listeners.hpp"

#include <algorithm>
#include <exception>

#include "logging/log.hpp"

namespace palvren::shell {

ListenerId ListenerList::add(std::string event, EventHandler handler, bool once) {
  auto entry = std::make_shared<Entry>();
  entry->event = std::move(event);
  entry->handler = std::move(handler);
  entry->once = once;
  std::lock_guard lock(mutex_);
  entry->id = next_id_++;
  entries_.push_back(entry);
  return entry->id;
}

bool ListenerList::remove(ListenerId id) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
    if (it == entries_.end()) return false;
    // Moving the pointer out lets the entry, and whatever its handler holds, be destroyed after
    // the lock is released.
    removed = std::move(*it);
    entries_.erase(it);
  }
  removed->active = false;
  return true;
}

void ListenerList::clear() {
  std::vector<std::shared_ptr<Entry>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(entries_);
  }
  for (auto& entry : removed) entry->active = false;
}

void ListenerList::deliver(const Event& event, std::string_view log_target) {
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry->event == event.name) snapshot.push_back(entry);
    }
  }
  if (snapshot.empty()) return;
  // A single copy serves all handlers, with only its listener id changing between calls.
  Event delivery = event;
  for (const auto& entry : snapshot) {
    if (entry->once) {
      // Claimed by exactly one delivery, even when two threads emit at once.
      if (!entry->active.exchange(false)) continue;
      // The lock is free here, as remove takes it again and std::mutex is not recursive.
      remove(entry->id);
    } else if (!entry->active) {
      continue;
    }
    delivery.listener = entry->id;
    try {
      entry->handler(delivery);
    } catch (const std::exception& e) {
      log::error(log_target, "listener {} of \"{}\" failed: {}", entry->id, event.name, e.what());
    } catch (...) {
      log::error(log_target, "listener {} of \"{}\" failed", entry->id, event.name);
    }
  }
}

}  // namespace palvren::shell
