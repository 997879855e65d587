#pragma once
// Shared state of a spawned task: its result, the cancellation signal bound
// to its co_spawn, and the tasks and threads that wait for it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "runtime/detail/wait.hpp"

namespace palvren::rt::detail {

class TaskSet;

class JoinStateBase : public WaitOwner, public std::enable_shared_from_this<JoinStateBase> {
 public:
  ~JoinStateBase() override;

  // The task runs on `executor` (its strand). Emits a cancellation that was
  // requested before.
  void started(const boost::asio::any_io_executor& executor);
  // Counts the task in `tasks` until it finishes.
  void track(std::shared_ptr<TaskSet> tasks);
  // abort(): asks the task to stop at its next suspension point.
  void request_cancel();
  bool cancel_requested() const;
  bool is_done() const;
  void set_exception(std::exception_ptr e);
  // Records why the task ended, wakes every joiner and leaves the task set.
  // Later calls do nothing.
  void finish();

  // Blocks the calling thread until the task has finished.
  void wait_done();

  boost::asio::cancellation_signal& signal() { return signal_; }

  // Guarded by `mutex`.
  bool done_locked() const { return done_; }
  const JoinError& error_locked() const { return error_; }
  Waiters<Waiter<Wake>> joiners;

 protected:
  virtual bool has_value_locked() const = 0;

 private:
  void emit_cancel();

  bool done_ = false;
  bool cancel_requested_ = false;
  std::exception_ptr exception_;
  JoinError error_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<TaskSet> tasks_;
  // Used only on the task's executor.
  boost::asio::cancellation_signal signal_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct JoinState final : public JoinStateBase {
 public:
  template <class... A>
  void set_value(A&&... value) {
    std::lock_guard<std::mutex> lock(mutex);
    value_.emplace(std::forward<A>(value)...);
  }

  // The result once done. A move-only result can be taken once; later calls
  // report it as Failed.
  JoinResult<T> result() {
    std::lock_guard<std::mutex> lock(mutex);
    return result_locked();
  }

  // result() for the select branch at `point`: nullopt, with `claim` Lost
  // or Busy, when a move-only result is there that the branch may not take
  // (it stays for another join).
  std::optional<JoinResult<T>> claimed_result(const ClaimPoint& point, Claim& claim) {
    std::lock_guard<std::mutex> lock(mutex);
    claim = kTaken && value_ ? claim_take(point) : Claim::Taken;
    if (claim != Claim::Taken) return std::nullopt;
    return result_locked();
  }

 private:
  static constexpr bool kTaken = !std::is_void_v<T> && !std::is_copy_constructible_v<T>;

  JoinResult<T> result_locked() {
    if (!value_) {
      if (taken_) return tl::make_unexpected(JoinError{JoinError::Kind::Failed, "result already taken", nullptr});
      return tl::make_unexpected(error_locked());
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *value_;
    } else {
      taken_ = true;
      JoinResult<T> r(std::move(*value_));
      value_.reset();
      return r;
    }
  }

  bool has_value_locked() const override { return value_.has_value() || taken_; }
  std::optional<Stored<T>> value_;
  bool taken_ = false;
};

// The co_spawn completion handler of a task. Carries the task's
// cancellation slot. When destroyed without being called (the runtime tore
// the task down), the task ends as cancelled.
class JoinCompletion {
 public:
  JoinCompletion(std::shared_ptr<JoinStateBase> state, boost::asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  JoinCompletion(JoinCompletion&& other) noexcept = default;
  JoinCompletion& operator=(JoinCompletion&&) = delete;
  ~JoinCompletion();

  void operator()(std::exception_ptr e);

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state_->signal().slot(); }

 private:
  std::shared_ptr<JoinStateBase> state_;
  boost::asio::any_io_executor executor_;
};

// Suspends until `state` is done.
Task<void> join_wait(std::shared_ptr<JoinStateBase> state);

template <class T>
Task<JoinResult<T>> join_task(std::shared_ptr<JoinState<T>> state) {
  if (!state) throw std::logic_error("join() on an empty JoinHandle");
  auto wait = join_wait(state);
  co_await std::move(wait);
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  for (;;) {
    Claim claim = Claim::Taken;
    auto result = state->claimed_result(point, claim);
    if (result) co_return std::move(*result);
    if (claim == Claim::Lost) throw_aborted();
    auto later = yield_now();
    co_await std::move(later);
  }
}

}  // namespace palvren::rt::detail

namespace palvren::rt {

template <class T>
bool JoinHandle<T>::is_finished() const {
  return state_ && state_->is_done();
}

template <class T>
void JoinHandle<T>::abort() const {
  if (state_) state_->request_cancel();
}

template <class T>
Task<JoinResult<T>> JoinHandle<T>::join() const {
  return detail::join_task<T>(state_);
}

template <class T>
JoinResult<T> JoinHandle<T>::wait() const {
  if (!state_) throw std::logic_error("wait() on an empty JoinHandle");
  state_->wait_done();
  return state_->result();
}

}  // namespace palvren::rt
