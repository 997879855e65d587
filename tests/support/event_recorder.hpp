#pragma once
// Records the events a shell App delivers to native listeners, by name.
//
//   palvren::testing::EventRecorder events(app, {"auth-state-changed", "upload-queue-updated"});
//   ... run the code under test ...
//   EXPECT_EQ(events.count("auth-state-changed"), 1u);
//   auto update = events.wait_for("upload-queue-updated", std::chrono::seconds(5));
//   ASSERT_TRUE(update); EXPECT_EQ(update->payload["items"].size(), 2u);
//
// Header-only on purpose: only tests that use it link the shell.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/event.hpp"

namespace palvren::testing {

class EventRecorder {
 public:
  EventRecorder(shell::App app, std::vector<std::string> names) : app_(std::move(app)) {
    for (auto& name : names) listen(std::move(name));
  }
  ~EventRecorder() {
    for (shell::ListenerId id : ids_) app_.unlisten(id);
  }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Records `name` too from now on.
  void listen(std::string name) {
    std::shared_ptr<State> state = state_;
    ids_.push_back(app_.listen(std::move(name), [state](const shell::Event& event) { state->add(event); }));
  }

  // Every recorded event, in delivery order.
  std::vector<shell::Event> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<shell::Event> events(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<shell::Event> out;
    for (const auto& e : state_->events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The names of the recorded events, in delivery order.
  std::vector<std::string> names() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->events.size());
    for (const auto& e : state_->events) out.push_back(e.name);
    return out;
  }
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events(name)) out.push_back(std::move(e.payload));
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    return state_->count(name);
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->events.size();
  }
  std::optional<shell::Event> last(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->events.rbegin(); it != state_->events.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return std::nullopt;
  }
  // Waits until `nth` events called `name` were recorded and returns the
  // nth (1-based); nullopt on timeout. Events emitted on the waiting thread
  // itself must already have happened: this only waits for other threads.
  std::optional<shell::Event> wait_for(std::string_view name,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                       std::size_t nth = 1) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->count(name) >= nth; })) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& e : state_->events) {
      if (e.name == name && ++seen == nth) return e;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
  }

 private:
  // Shared with the listeners, so that a delivery racing with destruction
  // never touches a dead recorder.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<shell::Event> events;

    void add(const shell::Event& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
      cv.notify_all();
    }
    std::size_t count(std::string_view name) const {
      std::size_t n = 0;
      for (const auto& e : events) n += e.name == name ? 1 : 0;
      return n;
    }
  };

  shell::App app_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<shell::ListenerId> ids_;
};

}  // namespace palvren::testing
