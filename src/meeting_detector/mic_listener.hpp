#pragma once
// Whether any microphone of the machine runs, without polling: listeners on
// every input device ('gone') and on the system object (device list,
// default input) recompute one boolean whenever one of them fires and send
// it over the activity channel. Devices that come and go get their
// per-device listener moved with them.
//
// The activity channel is unbounded; its receiver waits on a runtime clock
// (the system clock in the application, a manual clock in tests) and tells a
// WaitMonitor when it sleeps, so a test can advance time exactly when the
// detector waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/audio_devices/hardware.hpp"
#include "runtime/clock.hpp"

namespace palvren::meeting_detector {

using platform::audio_devices::AudioHardware;
using platform::audio_devices::ObjectId;
using platform::audio_devices::Status;

// Where a waiting thread tells that it sleeps until a deadline. The thing
// that wakes it (a value sent, a timer fired) clears the mark before it
// returns, so "waiting" always means nothing is pending for the sleeper.
class WaitMonitor {
 public:
  void enter(rt::TimePoint deadline);
  void leave();
  // Blocks until the sleeper waits (at most `limit`); its deadline, or
  // nullopt when it did not come to wait in time.
  std::optional<rt::TimePoint> wait_idle(std::chrono::milliseconds limit);
  std::uint64_t sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool waiting_ = false;
  rt::TimePoint deadline_{};
  std::uint64_t sleeps_ = 0;
};

// Sleeps on `clock` until `deadline`.
void sleep_until(rt::Clock& clock, const std::shared_ptr<WaitMonitor>& monitor, rt::TimePoint deadline);

struct ActivityState;

// The one sending end; the channel disconnects when it is destroyed.
class ActivitySender {
 public:
  explicit ActivitySender(std::shared_ptr<ActivityState> state) : state_(std::move(state)) {}
  ActivitySender(ActivitySender&&) noexcept = default;
  ActivitySender& operator=(ActivitySender&&) noexcept = default;
  ~ActivitySender();
  // Never waits; a value sent after the receiver is gone is dropped.
  void send(bool active);

 private:
  std::shared_ptr<ActivityState> state_;
};

class ActivityReceiver {
 public:
  enum class Outcome : std::uint8_t { Value, Timeout, Disconnected };
  struct Received {
    Outcome outcome = Outcome::Timeout;
    bool value = false;
  };
  explicit ActivityReceiver(std::shared_ptr<ActivityState> state) : state_(std::move(state)) {}
  ActivityReceiver(ActivityReceiver&&) noexcept = default;
  ActivityReceiver& operator=(ActivityReceiver&&) noexcept = default;
  ~ActivityReceiver();

  // The next value; Timeout once the clock reaches `deadline` first.
  Received recv_until(rt::TimePoint deadline);
  // A waiting value without blocking (Timeout: none waiting).
  Received try_recv();
  rt::Clock& clock() const;
  // Ends the wait in progress, or the next one when none is, at once
  // (Timeout, unless a value is waiting). Callable from any thread, also
  // once the receiver is gone; never blocks for longer than the channel's
  // lock.
  std::function<void()> interrupter() const;

 private:
  std::shared_ptr<ActivityState> state_;
};

std::pair<ActivitySender, ActivityReceiver> activity_channel(std::shared_ptr<rt::Clock> clock,
                                                             std::shared_ptr<WaitMonitor> monitor = nullptr);

// The devices with at least one input channel, in the hardware's order, or
// the status of a failed listing.
tl::expected<std::vector<ObjectId>, Status> list_input_devices(AudioHardware& hardware);
bool device_has_input(AudioHardware& hardware, ObjectId device);
// (added, removed); each id once, order unspecified.
std::pair<std::vector<ObjectId>, std::vector<ObjectId>> diff_devices(const std::vector<ObjectId>& previous,
                                                                     const std::vector<ObjectId>& current);

struct ListenerCtx;

// Owns the listeners' shared state; destroying it removes every listener and
// frees the state once no callback runs (waiting at most 100 ms; a state a
// stuck callback still uses stays allocated for the rest of the process).
class MicListenerHandle {
 public:
  MicListenerHandle() = default;
  explicit MicListenerHandle(ListenerCtx* ctx) : ctx_(ctx) {}
  MicListenerHandle(MicListenerHandle&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  MicListenerHandle& operator=(MicListenerHandle&& other) noexcept;
  ~MicListenerHandle();

 private:
  void drop();
  ListenerCtx* ctx_ = nullptr;
};

struct MicListener {
  ActivityReceiver receiver;
  MicListenerHandle handle;
};

// Registers the listeners and sends the initial state. Never fails;
// registration errors are logged.
MicListener create_mic_listener(std::shared_ptr<AudioHardware> hardware, std::shared_ptr<rt::Clock> clock,
                                std::shared_ptr<WaitMonitor> monitor = nullptr);

// Listener states kept alive because callbacks were still running.
std::size_t kept_listener_contexts();
// Tests only: how long a drop waits for the callbacks in flight (100 ms).
void set_drop_wait_for_testing(std::chrono::milliseconds limit);

}  // namespace palvren::meeting_detector
