#pragma once
// Waits for the first of two tasks; the other is cancelled.

#include <variant>

#include "runtime/task.hpp"

namespace palvren::rt {

// Monostate stands in for a void result.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs both tasks concurrently on the calling task's strand. Completes with
// index 0 or 1 for the branch that won: the first to take something from the
// runtime's channels, locks, notifications or intervals as its last step, or
// else the first to finish. A branch that lost never takes: a value ready
// for it stays in its channel, a lock goes to the next waiter. The loser is
// cancelled and awaited before select returns, so nothing it holds outlives
// the call. A branch that takes something and then waits for more is an
// ordinary longer task: what it took is its own, and it is cancelled at its
// next wait when the other branch wins. An exception from the winner
// propagates.
template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select(Task<A> a, Task<B> b);

}  // namespace palvren::rt

#include "runtime/detail/select_impl.hpp"
