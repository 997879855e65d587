#pragma once
// Event listeners by name, shared by the native bus and the page side of
// each webview. Delivery works on a snapshot, so a handler may add or remove
// listeners (itself included) while it runs; a listener removed during a
// delivery is not called afterwards, one added during it waits for the next
// event. Handlers run without a lock held.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event.hpp"

namespace palvren::shell {

class ListenerList {
 public:
  ListenerId add(std::string event, EventHandler handler, bool once);
  bool remove(ListenerId id);
  void clear();
  // Calls every listener of `event.name`, in registration order, with
  // `event.listener` set to its id. A throwing handler is logged under
  // `log_target` and the others still run.
  void deliver(const Event& event, std::string_view log_target);

 private:
  struct Entry {
    ListenerId id;
    std::string event;
    EventHandler handler;
    bool once;
    std::atomic<bool> active{true};
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  ListenerId next_id_ = 1;
};

}  // namespace palvren::shell
