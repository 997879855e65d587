/*
 * Holds logind inhibitor locks and follows its sleep signal from one thread that owns the bus
 * connection, the lock descriptors and the handlers. Other threads queue closures with post() or
 * call() and wake that thread through an eventfd. A lock lasts as long as its descriptor is open,
 * so closing it is the release. Before sleep the thread runs will_sleep and closes the delay lock
 * on done or at the deadline; after waking it takes a new one. Handlers run on this thread, so a
 * slow one holds up everything else.
 */
#include "platform/power/power_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "logging/log.hpp"

namespace palvren::platform::power {
namespace {

constexpr const char* kTarget = "palvren_desktop::platform::power";
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

struct LogindPowerManagement::Impl : std::enable_shared_from_this<Impl> {
  LogindOptions options;
  int wake_fd = -1;
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<bool> stopping{false};
  // The flags from here to delay_held mirror bus-thread state, so that other threads can query it
  // without a round trip.
  std::atomic<bool> is_connected{false};
  std::atomic<bool> login1_missing{false};
  std::atomic<bool> delay_held{false};

  std::mutex mutex;
  std::deque<std::function<void()>> queue;  // guarded by mutex

  // Owned by the bus thread.
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  std::map<AssertionId, int> assertions;
  AssertionId next_id = 1;
  int delay_fd = -1;
  std::uint64_t sleep_round = 0;
  std::optional<std::chrono::steady_clock::time_point> delay_deadline;
  SleepWakeHandlers handlers;

  explicit Impl(LogindOptions o) : options(std::move(o)) { wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void start() {
    // The thread holds its own reference, so the object lives until run() returns, which takes a
    // stop(). shared_from_this() also needs an existing shared_ptr, so this cannot move into the
    // constructor.
    thread = std::thread([self = shared_from_this()] { self->run(); });
    thread_id = thread.get_id();
  }

  void stop() {
    stopping.store(true);
    wake();
    if (thread.joinable()) thread.join();
  }

  void wake() const {
    const std::uint64_t one = 1;
    // The eventfd stays readable until it is drained, so a wake sent before the thread reaches
    // poll() is not lost.
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    wake();
  }

  // Runs `job` on the bus thread and waits for its result.
  template <class T>
  T call(std::function<T()> job, T when_stopped) {
    // A handler already on the bus thread has to run the job directly; queued, it would wait for
    // itself.
    if (std::this_thread::get_id() == thread_id) return job();
    if (stopping.load()) return when_stopped;
    // Shared because the job can still run after the caller has given up waiting.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, job = std::move(job)] { promise->set_value(job()); });
    // The extra second lets a bus call that uses up its own timeout still deliver its error.
    if (future.wait_for(options.call_timeout + std::chrono::seconds(1)) != std::future_status::ready) return when_stopped;
    return future.get();
  }

  bool connect() {
    int r = 0;
    if (options.bus_address.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, options.bus_address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      if (bus) sd_bus_unref(bus);
      bus = nullptr;
      log::debug(kTarget, "[power] no D-Bus connection for login1 ({}); sleep and wake are not reported",
                 std::string(strerror(-r)));
      return false;
    }
    // sd-bus takes microseconds, hence the factor of 1000.
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(options.call_timeout.count()) * 1000);
    return true;
  }

  tl::expected<int, std::string> inhibit(const char* what, const std::string& why, const char* mode) {
    if (!bus) return tl::unexpected(std::string("login1 is not reachable: no D-Bus connection"));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", what,
                               options.who.c_str(), why.c_str(), mode);
    if (r < 0) {
      if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        // Set when nobody owns the login1 name on the bus; it is not cleared again, so
        // has_manager() reports false from then on.
        login1_missing = true;
      }
      std::string text = error.message ? error.message : strerror(-r);
      sd_bus_error_free(&error);
      return tl::unexpected("login1 refused the inhibitor: " + text);
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor read from the reply belongs to the message and closes with it, so a duplicate
    // is made before the unref. The minimum of 3 keeps it off the standard streams. The caller
    // owns the result.
    int owned = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    sd_bus_message_unref(reply);
    if (owned < 0) return tl::unexpected(std::string("login1 answered without an inhibitor"));
    return owned;
  }

  void take_delay_lock() {
    if (delay_fd >= 0 || !bus) return;
    auto fd = inhibit("sleep", "Finishing work before sleep", "delay");
    if (!fd) {
      log::debug(kTarget, "[power] no sleep delay lock: {}", fd.error());
      return;
    }
    delay_fd = *fd;
    delay_held.store(true);
  }

  void release_delay_lock() {
    // Cleared even when no lock is held; an expired deadline left in place would make the loop
    // poll with a zero timeout over and over.
    delay_deadline.reset();
    if (delay_fd < 0) return;
    ::close(delay_fd);
    delay_fd = -1;
    delay_held.store(false);
  }

  static int on_prepare_for_sleep(sd_bus_message* message, void* user, sd_bus_error* /*error*/) {
    auto* self = static_cast<Impl*>(user);
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) < 0) return 0;
    self->prepare_for_sleep(going != 0);
    return 0;
  }

  void report_capabilities(std::uint32_t bits) {
    if (handlers.capability_change) {
      handlers.capability_change(bits, [] {});
    } else if (handlers.capabilities) {
      handlers.capabilities(bits);
    }
  }

  void prepare_for_sleep(bool going) {
    if (going) {
      report_capabilities(0);
      // Tells sleeps apart: once a second sleep has begun, a done from round 1 finds sleep_round
      // at 2 and leaves the lock alone.
      const std::uint64_t round = ++sleep_round;
      delay_deadline = std::chrono::steady_clock::now() + options.sleep_delay_limit;
      if (!handlers.will_sleep) {
        release_delay_lock();
        return;
      }
      // A weak reference lets the handler keep done for as long as it likes without keeping this
      // object alive.
      std::weak_ptr<Impl> weak = weak_from_this();
      auto once = std::make_shared<std::atomic<bool>>(false);
      handlers.will_sleep([weak, round, once] {
        if (once->exchange(true)) return;
        auto self = weak.lock();
        if (!self) return;
        // done may come from any thread, but delay_fd belongs to the bus thread, so the release is
        // queued.
        self->post([self, round] {
          if (self->sleep_round == round) self->release_delay_lock();
        });
      });
      return;
    }
    report_capabilities(0x3);
    if (handlers.did_wake) handlers.did_wake();
    // Released first because take_delay_lock() does nothing while a lock is held; this also drops
    // the old deadline. Without a new lock the next sleep would not wait for the handlers.
    release_delay_lock();
    take_delay_lock();
  }

  void do_subscribe(SleepWakeHandlers h) {
    handlers = std::move(h);
    // Later subscriptions only replace the handlers; the signal match and the delay lock are set
    // up once.
    if (!bus || match) return;
    const int r = sd_bus_match_signal(bus, &match, nullptr, kPath, kManager, "PrepareForSleep", &Impl::on_prepare_for_sleep,
                                      this);
    if (r < 0) {
      log::debug(kTarget, "[power] cannot follow PrepareForSleep: {}", std::string(strerror(-r)));
      match = nullptr;
      // No delay lock without the signal: nothing would tell this thread when to let go of it.
      return;
    }
    take_delay_lock();
  }

  void run_queue() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        // Moved out and run with the mutex free, so a job may post another one, which this same
        // loop then picks up.
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }

  void run() {
    is_connected.store(connect());
    while (!stopping.load()) {
      run_queue();
      if (bus) {
        int r = 0;
        // Drained before polling: messages that sd-bus has already read into its own queue would
        // not make the descriptor readable.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
          // The bus went away: from now on the source is silent.
          for (auto& [id, fd] : assertions) ::close(fd);
          // Ids from before the loss are gone, so releasing one later returns false.
          assertions.clear();
          release_delay_lock();
          if (match) sd_bus_slot_unref(match);
          match = nullptr;
          sd_bus_flush_close_unref(bus);
          bus = nullptr;
          is_connected.store(false);
        }
      }
      // Bounds the wait for a handler that does not call done.
      if (delay_deadline && std::chrono::steady_clock::now() >= *delay_deadline) release_delay_lock();

      pollfd fds[2];
      nfds_t count = 0;
      fds[count++] = pollfd{wake_fd, POLLIN, 0};
      int timeout_ms = -1;
      if (bus) {
        fds[count++] = pollfd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        std::uint64_t until = 0;
        // The timeout is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means
        // none. The wait is rounded up, so 1500 us left becomes 2 ms and poll() does not return
        // just short of it.
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
          timeout_ms = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
        }
      }
      if (delay_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*delay_deadline -
                                                                                std::chrono::steady_clock::now());
        const int left_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        // A negative timeout means wait without limit, so it must not win the minimum: -1 and 3
        // give 3, while 2 and 3 give 2.
        timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
      }
      (void)::poll(fds, count, timeout_ms);
      // The read resets the eventfd. Jobs are queued before the wake is sent, so whatever this
      // read consumes is found by run_queue() at the top of the loop.
      std::uint64_t drained = 0;
      (void)!::read(wake_fd, &drained, sizeof drained);
    }
    // Jobs queued before the stop still run while the bus is open, so callers waiting in call()
    // get their answer.
    run_queue();
    for (auto& [id, fd] : assertions) ::close(fd);
    assertions.clear();
    release_delay_lock();
    if (match) sd_bus_slot_unref(match);
    match = nullptr;
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

LogindPowerManagement::LogindPowerManagement(LogindOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

LogindPowerManagement::~LogindPowerManagement() { impl_->stop(); }

tl::expected<AssertionId, std::string> LogindPowerManagement::create_assertion(AssertionType /*type*/,
                                                                               std::string name) {
  auto impl = impl_;
  using Result = tl::expected<AssertionId, std::string>;
  return impl->call<Result>(
      [impl, name = std::move(name)]() -> Result {
        // Either assertion type takes the same idle lock.
        auto fd = impl->inhibit("idle", name, "block");
        if (!fd) return tl::unexpected(fd.error());
        const AssertionId id = impl->next_id++;
        impl->assertions.emplace(id, *fd);
        return id;
      },
      Result(tl::unexpected(std::string("power management has stopped"))));
}

bool LogindPowerManagement::release_assertion(AssertionId id) {
  auto impl = impl_;
  return impl->call<bool>(
      [impl, id] {
        auto it = impl->assertions.find(id);
        if (it == impl->assertions.end()) return false;
        ::close(it->second);
        impl->assertions.erase(it);
        return true;
      },
      false);
}

void LogindPowerManagement::subscribe(SleepWakeHandlers handlers) {
  auto impl = impl_;
  // Queued even from the bus thread, so a handler that subscribes anew does not replace the
  // function it is running in.
  impl->post([impl, handlers = std::move(handlers)]() mutable { impl->do_subscribe(std::move(handlers)); });
}

bool LogindPowerManagement::connected() const { return impl_->is_connected.load(); }
// Can be false just after construction, since connect() runs on the bus thread. A missing login1
// shows only once an inhibit call has failed.
bool LogindPowerManagement::has_manager() const { return impl_->is_connected.load() && !impl_->login1_missing.load(); }
bool LogindPowerManagement::holds_delay_lock() const { return impl_->delay_held.load(); }

}  // namespace palvren::platform::power
