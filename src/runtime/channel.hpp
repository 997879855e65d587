#pragma once
// Channels between tasks and threads.
//
//  oneshot   one value, once.
//  mpsc      multi-producer, single-consumer queue; bounded or unbounded;
//            closed for the receiver when every sender is gone.
//  broadcast fixed-capacity ring; every receiver sees every value sent after
//            it subscribed; a slow receiver is told how many it missed.
//  watch     one current value; receivers wait for changes.
//
// Every end may be used from any task or thread. Async operations may be
// cancelled (abort(), select, timeout): a cancelled receive leaves its value
// in the channel for the next receive. A default-constructed end is empty:
// it behaves as the end of a closed channel. Timeouts run on the current
// runtime's clock (the system clock on a thread without a runtime); the
// blocking_* calls are for threads that run no tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/detail/channel_refs.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

enum class RecvError { Closed, Timeout };
enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {
template <class T>
struct OneshotState;
template <class T>
struct MpscState;
template <class T>
struct BroadcastState;
template <class T>
struct BroadcastCursor;
template <class T>
struct WatchState;
template <class T>
struct WatchCursor;
struct OneshotSenderGone;
struct OneshotReceiverGone;
struct MpscReceiverGone;
}  // namespace detail

// ---- oneshot --------------------------------------------------------------
namespace oneshot {
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  // False when the receiver is gone (the value is dropped) or a value was
  // already sent.
  bool send(T value);
  bool is_closed() const;

 private:
  detail::UniqueRef<detail::OneshotState<T>, detail::OneshotSenderGone> state_;
};
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  // The value, or Closed when the sender was dropped without sending.
  Task<tl::expected<T, RecvError>> recv();
  tl::expected<T, TryRecvError> try_recv();
  // Blocks a non-runtime thread; Timeout after `d` (when given).
  tl::expected<T, RecvError> blocking_recv(std::optional<Duration> d = std::nullopt);

 private:
  detail::UniqueRef<detail::OneshotState<T>, detail::OneshotReceiverGone> state_;
};
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
}  // namespace oneshot

// ---- mpsc -----------------------------------------------------------------
namespace mpsc {
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  // Copies count as senders; the channel closes when the last copy is gone.
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Never waits: Full when the queue holds `capacity` values, Closed when
  // the receiver is gone.
  tl::expected<void, TrySendError> try_send(T value);
  // Waits for room; false when the receiver is gone.
  Task<bool> send(T value);
  // Blocks a non-runtime thread until there is room; false when closed.
  bool blocking_send(T value);
  bool is_closed() const;

 private:
  detail::SenderRef<detail::MpscState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  // Dropping the receiver closes the channel: senders see it closed, queued
  // values are dropped.

  // The next value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv();
  // Closed, or Timeout when nothing arrived within `d`.
  Task<tl::expected<T, RecvError>> recv_timeout(Duration d);
  tl::expected<T, TryRecvError> try_recv();
  std::optional<T> blocking_recv();
  tl::expected<T, RecvError> blocking_recv_timeout(Duration d);
  // Stops senders from adding values; queued values can still be received.
  void close();
  std::size_t len() const;

 private:
  detail::UniqueRef<detail::MpscState<T>, detail::MpscReceiverGone> state_;
};

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();
}  // namespace mpsc

// ---- broadcast ------------------------------------------------------------
namespace broadcast {
struct RecvError {
  enum class Kind { Lagged, Closed, Empty };  // Empty: only from try_recv
  Kind kind;
  std::size_t missed = 0;  // for Lagged: values the receiver skipped
};
enum class SendError { NoReceivers };

template <class T>
class Receiver;

// T must be copyable: every receiver gets its own copy.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  // Copies count as senders; receivers see Closed when the last is gone.
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Number of receivers that will see the value; NoReceivers (value dropped)
  // when none exists.
  tl::expected<std::size_t, SendError> send(T value) const;
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const;

 private:
  detail::SenderRef<detail::BroadcastState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::BroadcastCursor<T>> cursor) : cursor_(std::move(cursor)) {}
  // A copy is a new receiver at the same position.
  Receiver(const Receiver&);
  Receiver& operator=(const Receiver&);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next value. When older values were overwritten before this receiver
  // read them, returns Lagged{missed} once and continues with the oldest
  // value still held. Closed when every sender is gone and all is read.
  Task<tl::expected<T, RecvError>> recv();
  tl::expected<T, RecvError> try_recv();
  bool is_empty() const;

 private:
  std::shared_ptr<detail::BroadcastCursor<T>> cursor_;
};

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
}  // namespace broadcast

// ---- watch ----------------------------------------------------------------
namespace watch {
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  // Copies count as senders; receivers see Closed when the last is gone.
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Stores the value and wakes receivers. Works with or without receivers.
  void send(T value) const;
  // Changes the value in place (under the channel's lock: `modify` must not
  // use the channel) and wakes receivers.
  template <class F>
  void send_modify(F&& modify) const;
  T borrow() const;
  Receiver<T> subscribe() const;

 private:
  detail::SenderRef<detail::WatchState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::WatchCursor<T>> cursor) : cursor_(std::move(cursor)) {}
  // A copy is a new receiver that has seen what this one has seen.
  Receiver(const Receiver&);
  Receiver& operator=(const Receiver&);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  T borrow() const;
  // Waits until a value newer than the last one this receiver saw is sent;
  // Closed when the sender is gone.
  Task<tl::expected<void, RecvError>> changed();
  // Waits until the current value satisfies `pred` (checked at once first);
  // returns that value, or Timeout after `d`, or Closed. `pred` is called
  // with a const T& outside the channel's lock.
  template <class Pred>
  Task<tl::expected<T, RecvError>> wait_for(Pred pred, Duration d);

 private:
  std::shared_ptr<detail::WatchCursor<T>> cursor_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);
}  // namespace watch

}  // namespace palvren::rt

#include "runtime/detail/channel_impl.hpp"
