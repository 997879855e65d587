#pragma once
// One PulseAudio context on libpulse's threaded main loop, as the backends of
// this layer use it: connected without spawning a server, subscribed to the
// changes a backend follows, closed by stopping the loop before the context
// and the loop are freed. Every libpulse callback runs on the loop's thread
// with the loop lock held; code outside that thread takes the lock
// (LoopLock) before it touches the context.
//
// With it the two pieces every backend builds on it: RefreshGate (one read
// of the server's state at a time, a change during a read asking for one
// more) and NotifierThread (changes handed to listeners on a thread of
// their own, so that no listener runs on the loop's thread).
//
// Private to the layer: only its .cpp files include it.

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::audio_devices {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseConnection {
 public:
  PulseConnection() = default;
  ~PulseConnection() { close(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects as `application` (its "application.name"), waits until the
  // context is ready, subscribes to `mask` with `on_event(data)` and runs
  // `first_read` under the loop lock, so that no change is handled before
  // it starts; `first_read` says whether it got the server's state. On
  // failure, close() frees what was made.
  tl::expected<void, std::string> connect(const std::string& application, pa_subscription_mask_t mask,
                                          pa_context_subscribe_cb_t on_event, void* data,
                                          const std::function<bool()>& first_read);
  // Stops the loop (no callback runs afterwards), then disconnects and frees
  // the context and the loop. Safe to call again.
  void close();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // With the loop lock held, from outside the loop thread: waits until `op`
  // has ended and releases it (null: nothing to wait for).
  void wait(pa_operation* op);
  // With the loop lock held, from outside the loop thread: waits until
  // `done()` holds or the context has failed; whether `done()` holds.
  bool wait_until(const std::function<bool()>& done);
  // Wakes the waiter of wait(), wait_until() or pa_threaded_mainloop_wait().
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  static void on_state(pa_context*, void* self);
  static void on_success(pa_context*, int, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Loop thread only (or under the loop lock). `begin` starts one read and
// says whether it could; the backend calls finished() when a read ended
// and failed() when a step of it could not be started.
class RefreshGate {
 public:
  explicit RefreshGate(std::function<bool()> begin) : begin_(std::move(begin)) {}

  // A change on the server: a read now, or one more after the current one.
  void changed() {
    if (in_flight_) {
      again_ = true;
      return;
    }
    begin();
  }
  // Starts a read whatever came before.
  void begin() {
    in_flight_ = true;
    again_ = false;
    if (!begin_()) in_flight_ = false;
  }
  void finished() {
    in_flight_ = false;
    if (again_) begin();
  }
  void failed() { in_flight_ = false; }
  bool in_flight() const { return in_flight_; }

 private:
  std::function<bool()> begin_;
  bool in_flight_ = false;
  bool again_ = false;
};

// Hands queued items to `deliver`, one at a time and in order, on a thread
// of its own; no lock of the queue is held while `deliver` runs. stop()
// (or the destructor) ends the thread; what is still queued is dropped.
template <class T>
class NotifierThread {
 public:
  NotifierThread() = default;
  ~NotifierThread() { stop(); }
  NotifierThread(const NotifierThread&) = delete;
  NotifierThread& operator=(const NotifierThread&) = delete;

  void start(std::function<void(const T&)> deliver) {
    thread_ = std::thread([this, deliver = std::move(deliver)] { run(deliver); });
  }
  void push(std::vector<T> items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& item : items) queue_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const std::function<void(const T&)>& deliver) {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      T item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deliver(item);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace palvren::platform::audio_devices
