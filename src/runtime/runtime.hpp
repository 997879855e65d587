#pragma once
// The task runtime: a worker pool that runs tasks, a separate pool for
// blocking work, and the clock their timers use.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

struct RuntimeOptions {
  // Threads that run tasks. 0 means none: the runtime is driven by the
  // caller through poll() and block_on(), which makes tests deterministic.
  std::size_t worker_threads = 2;
  // Upper bound of threads running spawn_blocking work at once; more work
  // waits in FIFO order.
  std::size_t max_blocking_threads = 16;
  // Clock of every timer (sleep, interval, timeouts). Default: system_clock().
  std::shared_ptr<Clock> clock;
  // Thread name prefix (workers "<name>-w<i>", blocking "<name>-b<i>").
  std::string name = "palvren-rt";
};

// Each spawned task runs on a strand of its own: it never runs on two
// threads at once, and select() inside it needs no locking.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown(), then waits for the blocking work that is running, and
  // destroys what is left: tasks that ignored their cancellation are
  // destroyed while suspended (their JoinHandles report Cancelled). Never
  // destroy a runtime on one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker (or blocking) thread is calling, or inside
  // poll()/block_on() the runtime being driven; otherwise the process
  // default (see set_default). Aborts the process when there is none.
  static Runtime& current();
  // The runtime current() falls back to. The caller keeps ownership.
  static void set_default(Runtime* runtime);
  static Runtime* try_current();

  Clock& clock() const;
  std::shared_ptr<Clock> clock_ptr() const;
  // The worker pool's executor (for Asio objects such as sockets). Start
  // tasks with spawn(), not co_spawn on this executor: only spawned tasks
  // get a strand, a JoinHandle and cancellation at shutdown.
  boost::asio::any_io_executor executor() const;

  // Starts `task` on the worker pool.
  template <class T>
  JoinHandle<T> spawn(Task<T> task);

  // Runs `fn` on the blocking pool; its result (or exception) completes the
  // handle. abort() only stops work that has not started.
  template <class F, class R = std::invoke_result_t<F>>
  JoinHandle<R> spawn_blocking(F fn);

  // Runs `task` to completion and returns its result; rethrows what escapes
  // it (a cancelled task: boost::system::system_error(operation_aborted)).
  // Blocks the calling thread (which drives the runtime when it has no
  // workers). Throws std::logic_error on a thread that runs a runtime.
  template <class T>
  T block_on(Task<T> task);

  // Runs ready work on the calling thread until none is ready; returns the
  // number of handlers run. Only for runtimes with worker_threads == 0
  // (std::logic_error otherwise). See runtime/testing.hpp.
  std::size_t poll();

  // Number of spawned tasks (not blocking work) that have not finished.
  std::size_t live_tasks() const;

  // Stops the runtime early (the destructor does this too). Idempotent.
  // Refuses new tasks and blocking work (their handles report Cancelled),
  // drops blocking work that has not started, cancels every task and lets
  // the cancelled tasks finish (polling them when there are no workers;
  // waiting at most two seconds otherwise), then stops and joins the
  // workers. Called on a worker thread, it only cancels; the destructor
  // finishes the job.
  void shutdown();
  bool is_shut_down() const;
  // After shutdown(), waits for the blocking work that is still running (as
  // the destructor does), so that what it holds is let go before the caller
  // goes on. Does nothing before shutdown() or on the runtime's own threads.
  void join_blocking();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  // Queues `work` on the blocking pool: called with true on a pool thread,
  // or with false when the runtime shut down before it could run.
  void post_blocking(std::function<void(bool run)> work);
  template <class T>
  friend struct detail::JoinState;
};

// Shorthands on Runtime::current().
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return Runtime::current().spawn(std::move(task));
}
template <class F, class R = std::invoke_result_t<F>>
JoinHandle<R> spawn_blocking(F fn) {
  return Runtime::current().spawn_blocking(std::move(fn));
}

}  // namespace palvren::rt

#include "runtime/detail/runtime_impl.hpp"
