#pragma once
// Tasks are Boost.Asio C++20 coroutines: a function returning Task<T> is a
// coroutine that runs when it is spawned on a Runtime or awaited by another
// task. Results travel as values; an exception escaping a spawned task is
// caught and reported through its JoinHandle, never lost.
//
// g++ 12 destroys some temporaries of a co_await expression twice: a braced
// aggregate or a lambda passed as an argument of the awaited call
// (`co_await f(Options{...})`, `co_await g([p] {...})`). Build such an
// awaitable in its own statement and await it then:
//   auto op = f(Options{...});
//   co_await std::move(op);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace palvren::rt {

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// Why a spawned task has no result.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  // The exception's what() for Failed, "cancelled" for Cancelled.
  std::string message;
  std::exception_ptr exception;  // set for Failed

  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

template <class T>
using JoinResult = tl::expected<T, JoinError>;

namespace detail {
template <class T>
struct JoinState;
}

// Handle of a spawned task. Copyable; dropping every copy detaches the task,
// which keeps running. abort() asks the task to stop at its next suspension
// point: the awaited operation ends as cancelled and the task finishes with
// JoinError::Kind::Cancelled (unless it completes first).
template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const;
  void abort() const;
  // Waits for the task from another task.
  Task<JoinResult<T>> join() const;
  // Blocks the calling thread until the task ends. On a thread that runs a
  // runtime (a worker, or inside poll()/block_on()) it throws
  // std::logic_error unless the task has already finished.
  JoinResult<T> wait() const;

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace palvren::rt

#include "runtime/detail/join_state.hpp"
