#pragma once
// timeout(): the task raced against a sleep on the runtime's clock.

#include <utility>

#include "runtime/select.hpp"

namespace palvren::rt {

template <class T>
Task<tl::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
  auto race = select(std::move(task), sleep(d));
  auto result = co_await std::move(race);
  if (result.index() == 1) co_return tl::expected<T, Elapsed>(tl::unexpect, Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return tl::expected<void, Elapsed>();
  } else {
    co_return tl::expected<T, Elapsed>(std::move(std::get<0>(result)));
  }
}

}  // namespace palvren::rt
