#pragma once
// Channels between tasks and threads.
//
//  oneshot   one value, once.
//  mpsc      multi-producer, single-consumer queue; bounded or unbounded;
//            closed for the receiver when every sender is gone.
//  broadcast fixed-capacity ring; every receiver sees every value sent after
//            it subscribed; a slow receiver is told how many it missed.
//  watch     one current value; receivers wait for changes.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

enum class RecvError { Closed, Timeout };
enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

// ---- oneshot --------------------------------------------------------------
namespace oneshot {
template <class T>
class Sender {
 public:
  // False when the receiver is gone (the value is dropped) or a value was
  // already sent.
  bool send(T value);
  bool is_closed() const;
};
template <class T>
class Receiver {
 public:
  // The value, or Closed when the sender was dropped without sending.
  Task<tl::expected<T, RecvError>> recv();
  tl::expected<T, TryRecvError> try_recv();
  // Blocks a non-runtime thread; Timeout after `d` (when given).
  tl::expected<T, RecvError> blocking_recv(std::optional<Duration> d = std::nullopt);
};
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
}  // namespace oneshot

// ---- mpsc -----------------------------------------------------------------
namespace mpsc {
template <class T>
class Sender {
 public:
  // Copies count as senders; the channel closes when the last copy is gone.
  Sender(const Sender&);
  Sender& operator=(const Sender&);
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  // Never waits: Full when the queue holds `capacity` values, Closed when
  // the receiver is gone.
  tl::expected<void, TrySendError> try_send(T value);
  // Waits for room; false when the receiver is gone.
  Task<bool> send(T value);
  // Blocks a non-runtime thread until there is room; false when closed.
  bool blocking_send(T value);
  bool is_closed() const;
};

template <class T>
class Receiver {
 public:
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
};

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

template <class T>
class Sender {
 public:
  // Number of receivers that will see the value; NoReceivers (value dropped)
  // when none exists.
  tl::expected<std::size_t, SendError> send(T value) const;
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const;
};

template <class T>
class Receiver {
 public:
  // The next value. When older values were overwritten before this receiver
  // read them, returns Lagged{missed} once and continues with the oldest
  // value still held. Closed when every sender is gone and all is read.
  Task<tl::expected<T, RecvError>> recv();
  tl::expected<T, RecvError> try_recv();
  bool is_empty() const;
};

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
  // Stores the value and wakes receivers. Works with or without receivers.
  void send(T value) const;
  template <class F>
  void send_modify(F&& modify) const;
  T borrow() const;
  Receiver<T> subscribe() const;
};

template <class T>
class Receiver {
 public:
  T borrow() const;
  // Waits until a value newer than the last one this receiver saw is sent;
  // Closed when the sender is gone.
  Task<tl::expected<void, RecvError>> changed();
  // Waits until the current value satisfies `pred` (checked at once first);
  // returns that value, or Timeout after `d`, or Closed.
  template <class Pred>
  Task<tl::expected<T, RecvError>> wait_for(Pred pred, Duration d);
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);
}  // namespace watch

}  // namespace palvren::rt

#include "runtime/detail/channel_impl.hpp"
