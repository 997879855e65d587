#pragma once
// Waits for the first of two tasks; the other is cancelled.

#include <variant>

#include "runtime/task.hpp"

namespace palvren::rt {

// Monostate stands in for a void result.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs both tasks concurrently on the calling task's executor. Completes with
// index 0 or 1 for whichever finished first; the loser is cancelled and
// awaited before select returns, so nothing it holds outlives the call.
// An exception from the winner propagates.
template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select(Task<A> a, Task<B> b);

}  // namespace palvren::rt

#include "runtime/detail/select_impl.hpp"
