#pragma once
// Templates of runtime.hpp.

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/join_state.hpp"

namespace palvren::rt::detail {

// Admits a new task of the runtime: counts it and returns the executor
// (a strand of its own) it runs on. nullopt when the runtime is shut down;
// the state is then finished as cancelled.
std::optional<boost::asio::any_io_executor> admit_task(Runtime::Impl& rt,
                                                       const std::shared_ptr<JoinStateBase>& state);
// block_on(): refuses to run on a thread that runs a runtime (a worker, or
// inside poll()/block_on()): it would stall that runtime.
void check_can_block(Runtime::Impl& rt);
// block_on(): runs `rt` on the calling thread (no workers) or waits until
// `state` is done.
void drive_until_done(Runtime::Impl& rt, JoinStateBase& state);
[[noreturn]] void throw_cancelled();

// The body co_spawn runs: the task, its result or exception stored in the
// join state.
template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  // Aborted before it started: the body never runs.
  if (state->cancel_requested()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->set_value();
    } else {
      T value = co_await std::move(task);
      state->set_value(std::move(value));
    }
  } catch (...) {
    state->set_exception(std::current_exception());
  }
}

template <class T>
std::shared_ptr<JoinState<T>> spawn_on(Runtime::Impl& rt, Task<T> task) {
  auto state = std::make_shared<JoinState<T>>();
  if (auto executor = admit_task(rt, state)) {
    boost::asio::co_spawn(*executor, run_task<T>(std::move(task), state), JoinCompletion(state, *executor));
    state->started(*executor);
  }
  return state;
}

template <class T>
T unwrap_join(JoinResult<T> result) {
  if (!result) {
    if (result.error().is_cancelled() || !result.error().exception) throw_cancelled();
    std::rethrow_exception(result.error().exception);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace palvren::rt::detail

namespace palvren::rt {

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  return JoinHandle<T>(detail::spawn_on<T>(*impl_, std::move(task)));
}

template <class F, class R>
JoinHandle<R> Runtime::spawn_blocking(F fn) {
  auto state = std::make_shared<detail::JoinState<R>>();
  auto body = std::make_shared<F>(std::move(fn));
  post_blocking([state, body](bool run) {
    if (run && !state->cancel_requested()) {
      try {
        if constexpr (std::is_void_v<R>) {
          (*body)();
          state->set_value();
        } else {
          state->set_value((*body)());
        }
      } catch (...) {
        state->set_exception(std::current_exception());
      }
    }
    state->finish();
  });
  return JoinHandle<R>(std::move(state));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::check_can_block(*impl_);
  auto state = detail::spawn_on<T>(*impl_, std::move(task));
  detail::drive_until_done(*impl_, *state);
  if (!state->is_done()) detail::throw_cancelled();
  return detail::unwrap_join<T>(state->result());
}

}  // namespace palvren::rt
