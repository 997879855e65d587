#pragma once
// select(): both tasks run as a parallel group on the calling task's
// executor; the first to finish wins and the group cancels and awaits the
// other.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace palvren::rt::detail {

// Runs one branch; its value travels in an optional so that results that
// cannot be default-constructed fit the group's completion.
template <class T>
Task<std::optional<SelectValue<T>>> select_branch(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }
}

}  // namespace palvren::rt::detail

namespace palvren::rt {

template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<SelectValue<A>, SelectValue<B>>;
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await expression: g++ 12 mishandles temporaries in
  // it.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, detail::select_branch<A>(std::move(a)), asio::deferred),
      asio::co_spawn(executor, detail::select_branch<B>(std::move(b)), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto done = co_await std::move(wait);
  auto& [order, error0, value0, error1, value1] = done;
  if (order[0] == 0) {
    if (error0) std::rethrow_exception(error0);
    co_return Result(std::in_place_index<0>, std::move(*value0));
  }
  if (error1) std::rethrow_exception(error1);
  co_return Result(std::in_place_index<1>, std::move(*value1));
}

}  // namespace palvren::rt
