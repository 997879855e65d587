#include "runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace palvren::rt {

namespace asio = boost::asio;

namespace detail {

// The spawned tasks of a runtime that have not finished.
class TaskSet {
 public:
  // False once the runtime is shut down.
  bool add(const std::shared_ptr<JoinStateBase>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    live_.emplace(state.get(), state);
    return true;
  }
  void remove(JoinStateBase* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(state);
    if (live_.empty()) empty_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  std::vector<std::shared_ptr<JoinStateBase>> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<JoinStateBase>> out;
    out.reserve(live_.size());
    for (const auto& [raw, weak] : live_)
      if (auto state = weak.lock()) out.push_back(std::move(state));
    return out;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  void wait_empty_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    empty_.wait_for(lock, limit, [&] { return live_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<JoinStateBase*, std::weak_ptr<JoinStateBase>> live_;
  bool closed_ = false;
};

}  // namespace detail

namespace {

// How long the shutdown of a runtime with workers waits for its cancelled
// tasks to finish before it tears down what is left.
constexpr std::chrono::milliseconds kShutdownGrace{2000};
// Upper bound of poll rounds when a runtime without workers drains at
// shutdown (a task that keeps yielding must not hold it up for ever).
constexpr int kShutdownPollRounds = 10000;

// The runtime current() returns on this thread.
thread_local Runtime* t_current = nullptr;
// The runtime whose worker thread this is, or which this thread is driving
// through poll()/block_on().
thread_local Runtime::Impl* t_running = nullptr;
std::atomic<Runtime*> g_default{nullptr};

class CurrentScope {
 public:
  CurrentScope(Runtime* runtime, Runtime::Impl* running)
      : previous_(std::exchange(t_current, runtime)), previous_running_(std::exchange(t_running, running)) {}
  ~CurrentScope() {
    t_current = previous_;
    t_running = previous_running_;
  }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
  Runtime::Impl* previous_running_;
};

void set_thread_name(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Threads for blocking work, started on demand up to a limit; work beyond
// the limit waits in FIFO order.
class BlockingPool {
 public:
  BlockingPool(Runtime* runtime, std::size_t max_threads, std::string name)
      : runtime_(runtime), max_threads_(std::max<std::size_t>(1, max_threads)), name_(std::move(name)) {}
  ~BlockingPool() { join(); }

  // False when the pool is closed (the job was not taken).
  bool post(std::function<void(bool)>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && threads_.size() < max_threads_)
        threads_.emplace_back([this, index = threads_.size()] { run(index); });
    }
    wake_.notify_one();
    return true;
  }

  // Refuses new work; queued work that has not started is told so.
  void close() {
    std::deque<std::function<void(bool)>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& job : dropped) job(false);
  }

  // Closes and waits for the work that is running.
  void join() {
    close();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void run(std::size_t index) {
    set_thread_name(name_ + "-b" + std::to_string(index));
    CurrentScope scope(runtime_, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (queue_.empty() && !closed_) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job(true);
      job = nullptr;
      lock.lock();
    }
  }

  Runtime* runtime_;
  std::size_t max_threads_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(bool)>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// The default clock of a runtime with workers: the timers of its own
// context. A deadline wakes a worker straight from the reactor, and the
// worker runs what the timer wakes, where a clock thread of its own would
// wake first itself, then a worker. Callbacks run on the workers. close()
// ends every pending timer (as cancelled) before the context goes; a timer
// scheduled after that is cancelled at once.
class ContextClock final : public Clock {
 public:
  explicit ContextClock(asio::io_context& io) : io_(io), state_(std::make_shared<State>()) {}
  ~ContextClock() override { close(); }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool steady_time() const override { return true; }

  TimerId schedule(TimePoint deadline, Callback callback) override {
    TimerId id = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      id = state_->next_id++;
      if (!state_->closed) {
        // A timer is made, started and cancelled only under the lock (an
        // asio timer is not to be used from two threads at once), and only
        // while the context exists.
        auto timer = std::make_unique<asio::steady_timer>(
            io_, std::chrono::steady_clock::time_point(
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.time_since_epoch())));
        timer->async_wait([state = state_, id](const boost::system::error_code& ec) {
          if (!ec) state->fire(id);
        });
        state_->timers.emplace(id, Entry{std::move(callback), std::move(timer)});
        return id;
      }
    }
    callback(false);
    return id;
  }

  bool cancel(TimerId id) override {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto found = state_->timers.find(id);
      if (found == state_->timers.end()) return false;
      entry = std::move(found->second);
      state_->timers.erase(found);
      entry.timer->cancel();
    }
    entry.callback(false);
    return true;
  }

  void close() {
    std::map<TimerId, Entry> left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->closed = true;
      left.swap(state_->timers);
      for (auto& [id, entry] : left) entry.timer->cancel();
    }
    for (auto& [id, entry] : left) entry.callback(false);
  }

 private:
  struct Entry {
    Callback callback;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct State {
    void fire(TimerId id) {
      Callback callback;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = timers.find(id);
        if (found == timers.end()) return;  // cancelled meanwhile
        callback = std::move(found->second.callback);
        // The timer goes with its entry: its wait is over.
        timers.erase(found);
      }
      callback(true);
    }
    std::mutex mutex;
    std::map<TimerId, Entry> timers;
    TimerId next_id = 1;
    bool closed = false;
  };

  asio::io_context& io_;
  std::shared_ptr<State> state_;
};

// With workers, the context runs as if one thread ran it: what a worker
// posts (a task it wakes, a completion it hands on) waits in that worker's
// own queue and runs there after its current step, instead of waking the
// other worker for every hand-off; and taking a handler wakes no other
// worker. The other workers still take what outside threads post (devices,
// timers, the HTTP engine, the main thread) whenever one is busy, and what a
// step handed on moves to the shared queue when the step ends.
std::unique_ptr<asio::io_context> make_context(std::size_t worker_threads) {
  if (worker_threads == 0) return std::make_unique<asio::io_context>();
  return std::make_unique<asio::io_context>(1);
}

}  // namespace

struct Runtime::Impl {
  Impl(Runtime* self_, RuntimeOptions opts)
      : self(self_),
        options(std::move(opts)),
        io(make_context(options.worker_threads)),
        tasks(std::make_shared<detail::TaskSet>()),
        pool(self_, options.max_blocking_threads, options.name) {
    // Created before any strand, so that it is torn down after them and
    // abandons the waits that are left.
    detail::wait_registry(*io);
    if (options.clock) {
      clock = options.clock;
    } else if (options.worker_threads > 0) {
      context_clock = std::make_shared<ContextClock>(*io);
      clock = context_clock;
    } else {
      clock = system_clock();
    }
    work.emplace(io->get_executor());
    for (std::size_t i = 0; i < options.worker_threads; ++i) workers.emplace_back([this, i] { work_loop(i); });
  }

  void work_loop(std::size_t index) {
    set_thread_name(options.name + "-w" + std::to_string(index));
    CurrentScope scope(self, this);
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "palvren runtime: a handler threw: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "palvren runtime: a handler threw\n");
      }
    }
  }

  Runtime* self;
  RuntimeOptions options;
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ContextClock> context_clock;  // when it is the clock
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<detail::TaskSet> tasks;
  BlockingPool pool;
  std::atomic<bool> shut_down{false};
  std::mutex teardown_mutex;
  bool torn_down = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, std::move(options))) {}

Runtime::~Runtime() {
  shutdown();
  impl_->pool.join();
  {
    // Destroying the context destroys the handlers still queued and, through
    // the wait registry, the waits still pending: the coroutine frames they
    // own go with them.
    CurrentScope scope(this, impl_.get());
    // The context's timers end (as cancelled) while it still exists.
    if (impl_->context_clock) impl_->context_clock->close();
    impl_->io.reset();
  }
  Runtime* self = this;
  g_default.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  if (Runtime* rt = try_current()) return *rt;
  std::fprintf(stderr, "palvren runtime: no current runtime (call Runtime::set_default)\n");
  std::abort();
}

void Runtime::set_default(Runtime* runtime) { g_default.store(runtime); }

Runtime* Runtime::try_current() { return t_current ? t_current : g_default.load(); }

Clock& Runtime::clock() const { return *impl_->clock; }

std::shared_ptr<Clock> Runtime::clock_ptr() const { return impl_->clock; }

boost::asio::any_io_executor Runtime::executor() const { return impl_->io->get_executor(); }

std::size_t Runtime::poll() {
  if (!impl_->workers.empty()) throw std::logic_error("Runtime::poll() needs a runtime without worker threads");
  if (impl_->io->stopped()) return 0;
  CurrentScope scope(this, impl_.get());
  return impl_->io->poll();
}

std::size_t Runtime::live_tasks() const { return impl_->tasks->size(); }

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

void Runtime::shutdown() {
  Impl& im = *impl_;
  if (!im.shut_down.exchange(true)) {
    im.tasks->close();
    for (auto& state : im.tasks->snapshot()) state->request_cancel();
    im.pool.close();
  }
  // A worker cannot wait for itself: the destructor finishes the job.
  if (t_running == &im && !im.workers.empty()) return;

  std::lock_guard<std::mutex> lock(im.teardown_mutex);
  if (im.torn_down) return;
  im.torn_down = true;
  if (im.workers.empty()) {
    CurrentScope scope(this, &im);
    for (int round = 0; round < kShutdownPollRounds && im.tasks->size() > 0; ++round)
      if (im.io->poll() == 0) break;
  } else {
    im.tasks->wait_empty_for(kShutdownGrace);
  }
  im.work.reset();
  im.io->stop();
  for (auto& t : im.workers)
    if (t.joinable()) t.join();
}

void Runtime::join_blocking() {
  if (!impl_->shut_down.load() || t_current == this) return;
  impl_->pool.join();
}

void Runtime::post_blocking(std::function<void(bool)> work) {
  if (!impl_->pool.post(work)) work(false);
}

namespace detail {

std::shared_ptr<Clock> current_clock() {
  if (Runtime* rt = Runtime::try_current()) return rt->clock_ptr();
  return system_clock();
}

std::optional<boost::asio::any_io_executor> admit_task(Runtime::Impl& rt, const std::shared_ptr<JoinStateBase>& state) {
  state->track(rt.tasks);
  if (!rt.tasks->add(state)) {
    state->finish();
    return std::nullopt;
  }
  return boost::asio::any_io_executor(asio::make_strand(rt.io->get_executor()));
}

void check_can_block(Runtime::Impl&) {
  if (t_running) throw std::logic_error("block_on() called on a thread that runs a runtime");
}

void drive_until_done(Runtime::Impl& rt, JoinStateBase& state) {
  if (!rt.workers.empty()) {
    state.wait_done();
    return;
  }
  CurrentScope scope(rt.self, &rt);
  while (!state.is_done() && !rt.io->stopped()) rt.io->run_one();
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "task cancelled");
}

// ---- JoinStateBase ----------------------------------------------------------

JoinStateBase::~JoinStateBase() = default;

void JoinStateBase::track(std::shared_ptr<TaskSet> tasks) {
  std::lock_guard<std::mutex> lock(mutex);
  tasks_ = std::move(tasks);
}

void JoinStateBase::started(const boost::asio::any_io_executor& executor) {
  bool emit;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (done_) return;
    executor_ = executor;
    emit = cancel_requested_;
  }
  if (emit) asio::post(executor, [self = shared_from_this()] { self->emit_cancel(); });
}

void JoinStateBase::request_cancel() {
  std::optional<boost::asio::any_io_executor> executor;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (done_ || cancel_requested_) return;
    cancel_requested_ = true;
    executor = executor_;
  }
  // The signal belongs to the task's strand: emit there.
  if (executor) asio::post(*executor, [self = shared_from_this()] { self->emit_cancel(); });
}

void JoinStateBase::emit_cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (done_) return;
  }
  signal_.emit(asio::cancellation_type::terminal);
}

bool JoinStateBase::cancel_requested() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cancel_requested_;
}

bool JoinStateBase::is_done() const {
  std::lock_guard<std::mutex> lock(mutex);
  return done_;
}

void JoinStateBase::set_exception(std::exception_ptr e) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!exception_) exception_ = std::move(e);
}

void JoinStateBase::finish() {
  std::shared_ptr<TaskSet> tasks;
  std::optional<boost::asio::any_io_executor> executor;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (done_) return;
    done_ = true;
    if (!has_value_locked()) {
      if (exception_ && !cancel_requested_)
        error_ = JoinError{JoinError::Kind::Failed, describe(exception_), exception_};
      else
        error_ = JoinError{JoinError::Kind::Cancelled, "cancelled", nullptr};
    }
    tasks = std::move(tasks_);
    executor.swap(executor_);
    while (auto w = joiners.pop_front()) w->complete(ErrorCode{}, Wake::Ready);
  }
  if (tasks) tasks->remove(this);
}

namespace {
std::optional<Wake> enqueue_joiner(JoinStateBase& state, const std::shared_ptr<Waiter<Wake>>& w) {
  if (state.done_locked()) return Wake::Ready;
  state.joiners.push_back(w);
  return std::nullopt;
}
}  // namespace

void JoinStateBase::wait_done() {
  // Blocking a thread that runs tasks stalls them (and deadlocks a runtime
  // driven by poll()/block_on()).
  if (t_running && !is_done())
    throw std::logic_error("JoinHandle::wait() on a thread that runs a runtime; use co_await join()");
  auto self = shared_from_this();
  blocking_wait<Waiter<Wake>>(WaitTerms<Wake>{self, nullptr, std::nullopt, std::nullopt},
                              [self](const std::shared_ptr<Waiter<Wake>>& w) { return enqueue_joiner(*self, w); });
}

Task<void> join_wait(std::shared_ptr<JoinStateBase> state) {
  while (!state->is_done()) {
    auto wait = async_wait<Waiter<Wake>>(
        WaitTerms<Wake>{state, nullptr, std::nullopt, std::nullopt},
        [state](const std::shared_ptr<Waiter<Wake>>& w) { return enqueue_joiner(*state, w); });
    co_await std::move(wait);
  }
}

// ---- JoinCompletion ---------------------------------------------------------

JoinCompletion::~JoinCompletion() {
  if (state_) state_->finish();
}

void JoinCompletion::operator()(std::exception_ptr e) {
  auto state = std::move(state_);
  if (e) state->set_exception(std::move(e));
  state->finish();
  // The task's coroutine frames are still being unwound: release the state
  // (and the cancellation signal they are attached to) only after that.
  asio::post(executor_, [keep = std::move(state)] {});
}

}  // namespace detail
}  // namespace palvren::rt
