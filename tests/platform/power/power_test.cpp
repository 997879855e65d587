#include "platform/power/power.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/power/power_logind.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace palvren::platform::power {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 2 ms until pred holds or the limit has passed. The predicate runs before the clock
// is checked, so it is tried at least once, and again after the last sleep. A passing test doesn't
// spend the full limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A private message bus of the test's own, stopped by its pid.
class PrivateBus {
 public:
  // ready_ stays false if the pipe or the spawn fails, or if no address line arrives; SetUp turns
  // that into a test failure.
  explicit PrivateBus(const fs::path& dir) {
    const fs::path socket = dir / "bus";
    const fs::path config = dir / "bus.conf";
    {
      std::FILE* f = std::fopen(config.c_str(), "w");
      std::fprintf(f,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                   socket.c_str());
      std::fclose(f);
    }
    // The daemon prints its address once it accepts connections; the socket
    // file alone shows up before that.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const std::string config_arg = "--config-file=" + config.string();
    std::vector<std::string> args = {"/usr/bin/dbus-daemon", config_arg, "--nofork", "--nopidfile",
                                     "--print-address=3"};
    // These pointers refer into the strings of args, so args must stay alive and unchanged until
    // the spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end is closed before the write end is copied to descriptor 3. If the read end were
    // itself number 3, closing it afterwards would shut the copy the daemon prints to.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    address_ = "unix:path=" + socket.string();
    // The parent's write end is closed by now, so a daemon that dies early ends the pipe and the
    // read returns 0 at once instead of waiting out the deadline.
    ready_ = pid_ > 0 && printed_address(pipe_fds[0]);
    ::close(pipe_fds[0]);
  }
  ~PrivateBus() {
    // pid_ is 0 when nothing was started, and kill with pid 0 would signal the test's own process
    // group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  // Waits for a complete line without parsing it. Each poll gets only the time left, so many short
  // reads still share one 30-second deadline. Timeout, error and end of file all give false.
  static bool printed_address(int fd) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      printed.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = 0;
  std::string address_;
  bool ready_ = false;
};

// Stands in for systemd-logind on the private bus: Inhibit answers with the
// write end of a pipe (the lock is held until every copy of it is closed)
// and the test emits PrepareForSleep.
class StandInLogin1 {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  // Each early return leaves ok_ false and no thread running. The thread starts last, so the setup
  // calls need no lock.
  explicit StandInLogin1(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    // Inhibit takes four strings and returns a descriptor ("h"). The table is static because
    // sd-bus goes on using it after it has been registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogin1::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this) < 0)
      return;
    // The name is claimed after the object is added, so a client that sees the name also finds
    // Inhibit there.
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    fd_ = sd_bus_get_fd(bus_);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
  }
  // The thread uses the bus and inhibitors_, so it is joined before either is torn down. Its poll
  // lasts at most 20 ms, which keeps the join short.
  ~StandInLogin1() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& i : inhibitors_) ::close(i.read_end);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  void prepare_for_sleep(bool going) {
    std::lock_guard lock(mutex_);
    // sd-bus reads a "b" argument as an int, so the bool is converted first.
    int value = going ? 1 : 0;
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       value);
    // Sends the signal now, without waiting for the thread's next round.
    sd_bus_flush(bus_);
  }

  // Returns a copy, so callers can look through it without holding the mutex.
  std::vector<Inhibitor> inhibitors() {
    std::lock_guard lock(mutex_);
    return inhibitors_;
  }
  // Whether inhibitor `index` is still held (its holder has not closed it).
  bool held(std::size_t index) {
    auto all = inhibitors();
    if (index >= all.size()) return false;
    pollfd pfd{all[index].read_end, POLLIN, 0};
    // Nothing is ever written to the pipe, so poll returns 0 while a write end is open. Once the
    // last one closes, the hang-up makes it return 1.
    return ::poll(&pfd, 1, 0) == 0;
  }
  std::size_t count(const std::string& what) {
    std::size_t n = 0;
    for (auto& i : inhibitors()) n += i.what == what ? 1 : 0;
    return n;
  }

 private:
  // Called by sd_bus_process inside run(), which already holds mutex_. It therefore changes
  // inhibitors_ without locking; taking the mutex again here would deadlock.
  static int inhibit(sd_bus_message* m, void* user, sd_bus_error* /*error*/) {
    auto* self = static_cast<StandInLogin1*>(user);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int p[2];
    // Close-on-exec keeps a spawned program from inheriting a write end, which would make a
    // released lock look held.
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    self->inhibitors_.push_back(Inhibitor{what, who, why, mode, p[0]});
    r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }

  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
      }
      // Waits outside the lock so the test thread can emit signals and read the list. The 20 ms
      // timeout lets the loop notice stop_ on a quiet bus.
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  sd_bus* bus_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;  // the bus and inhibitors_
  std::vector<Inhibitor> inhibitors_;
};

class LogindBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = palvren::testing::make_unique_temp_dir("power");
    bus_ = std::make_unique<PrivateBus>(dir_);
    ASSERT_TRUE(bus_->ready()) << "dbus-daemon did not start";
  }
  void TearDown() override {
    // Stops and reaps the daemon before its folder is removed.
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  LogindOptions options() {
    LogindOptions o;
    o.bus_address = bus_->address();
    return o;
  }

  fs::path dir_;
  std::unique_ptr<PrivateBus> bus_;
};

// Records what the backend reports, under one mutex because callbacks may come from another
// thread. The handlers capture this, so a Seen must still exist whenever one is called; the logind
// tests declare it before the backend, which is then destroyed first.
struct Seen {
  std::mutex mutex;
  std::vector<std::uint32_t> capabilities;
  std::vector<std::function<void()>> dones;
  int wakes = 0;

  SleepWakeHandlers handlers() {
    SleepWakeHandlers h;
    h.capabilities = [this](std::uint32_t bits) {
      std::lock_guard lock(mutex);
      capabilities.push_back(bits);
    };
    h.will_sleep = [this](std::function<void()> done) {
      std::lock_guard lock(mutex);
      // Kept rather than called, so the test decides when the sleep is acknowledged.
      dones.push_back(std::move(done));
    };
    h.did_wake = [this] {
      std::lock_guard lock(mutex);
      ++wakes;
    };
    return h;
  }
  std::size_t sleeps() {
    std::lock_guard lock(mutex);
    return dones.size();
  }
  std::vector<std::uint32_t> caps() {
    std::lock_guard lock(mutex);
    return capabilities;
  }
  int wake_count() {
    std::lock_guard lock(mutex);
    return wakes;
  }
  void finish(std::size_t i) {
    // Copied out and called after the mutex is released, so a done that leads straight to another
    // handler can't deadlock. The entry stays in the list, which lets a test call it twice; a bad
    // index throws.
    std::function<void()> done;
    {
      std::lock_guard lock(mutex);
      done = dones.at(i);
    }
    done();
  }
};

TEST_F(LogindBackend, AnAssertionIsAnIdleBlockInhibitorHeldUntilReleased) {
  StandInLogin1 login1(bus_->address());
  ASSERT_TRUE(login1.ok());
  LogindPowerManagement power(options());
  auto id = power.create_assertion(AssertionType::PreventUserIdleSystemSleep, "Recording in progress");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(power.has_manager());
  auto inhibitors = login1.inhibitors();
  ASSERT_EQ(inhibitors.size(), 1u);
  EXPECT_EQ(inhibitors[0].what, "idle");
  EXPECT_EQ(inhibitors[0].mode, "block");
  EXPECT_EQ(inhibitors[0].who, "Palvren");
  EXPECT_EQ(inhibitors[0].why, "Recording in progress");
  EXPECT_TRUE(login1.held(0));
  EXPECT_TRUE(power.release_assertion(*id));
  EXPECT_TRUE(eventually([&] { return !login1.held(0); }));
  EXPECT_FALSE(power.release_assertion(*id));
}

TEST_F(LogindBackend, TheSleepDelayLockIsFreedWhenWillSleepIsDoneAndTakenAgainAfterWake) {
  StandInLogin1 login1(bus_->address());
  ASSERT_TRUE(login1.ok());
  LogindOptions o = options();
  o.sleep_delay_limit = 60s;  // only the done call frees it here
  Seen seen;
  LogindPowerManagement power(o);
  power.subscribe(seen.handlers());
  ASSERT_TRUE(eventually([&] { return login1.count("sleep") == 1 && power.holds_delay_lock(); }));
  EXPECT_EQ(login1.inhibitors()[0].mode, "delay");

  login1.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return seen.sleeps() == 1; }));
  // Checked as soon as will_sleep is seen, so the capability change to 0 must be reported before
  // it.
  EXPECT_EQ(seen.caps(), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(login1.held(0));
  seen.finish(0);
  seen.finish(0);  // a second call changes nothing
  EXPECT_TRUE(eventually([&] { return !login1.held(0); }));

  login1.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return seen.wake_count() == 1 && login1.count("sleep") == 2; }));
  EXPECT_EQ(seen.caps(), (std::vector<std::uint32_t>{0, 0x3}));
  EXPECT_TRUE(login1.held(1));
}

TEST_F(LogindBackend, SleepWaitsForTheHandlersAtMostTheLimit) {
  StandInLogin1 login1(bus_->address());
  ASSERT_TRUE(login1.ok());
  LogindOptions o = options();
  o.sleep_delay_limit = 200ms;
  Seen seen;
  LogindPowerManagement power(o);
  power.subscribe(seen.handlers());
  ASSERT_TRUE(eventually([&] { return login1.count("sleep") == 1; }));
  login1.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return seen.sleeps() == 1; }));
  // Nobody calls done: the lock goes anyway.
  EXPECT_TRUE(eventually([&] { return !login1.held(0); }));
}

TEST_F(LogindBackend, WithoutLogin1TheSourceIsSilent) {
  Seen seen;
  LogindPowerManagement power(options());
  auto id = power.create_assertion(AssertionType::PreventUserIdleSystemSleep, "x");
  EXPECT_FALSE(id);
  // No owner of login1's name: this system has no power manager.
  EXPECT_FALSE(power.has_manager());
  power.subscribe(seen.handlers());
  EXPECT_FALSE(power.holds_delay_lock());

  // No socket exists at this path, so even the connection fails, unlike the case above.
  LogindOptions nowhere;
  nowhere.bus_address = "unix:path=" + (dir_ / "no-bus").string();
  LogindPowerManagement unreachable(nowhere);
  EXPECT_FALSE(unreachable.create_assertion(AssertionType::PreventUserIdleDisplaySleep, "x"));
  EXPECT_FALSE(unreachable.connected());
  EXPECT_FALSE(unreachable.has_manager());
  EXPECT_TRUE(seen.caps().empty());
}

TEST(SimulatedPower, CountsAssertionsAndRaisesEvents) {
  SimulatedPowerManagement power;
  auto a = power.create_assertion(AssertionType::PreventUserIdleSystemSleep, "a");
  auto b = power.create_assertion(AssertionType::PreventUserIdleDisplaySleep, "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(power.release_assertion(*a));
  EXPECT_FALSE(power.release_assertion(*a));
  EXPECT_EQ(power.created(), 2u);
  EXPECT_EQ(power.released(), 1u);
  ASSERT_EQ(power.active().size(), 1u);
  EXPECT_EQ(power.active().begin()->second.name, "b");

  Seen seen;
  power.subscribe(seen.handlers());
  // The recorded handler holds on to done, so the sleep stays unacknowledged until finish(0) calls
  // it.
  EXPECT_FALSE(power.raise_will_sleep());
  EXPECT_FALSE(power.sleep_acknowledged());
  seen.finish(0);
  EXPECT_TRUE(power.sleep_acknowledged());
  power.raise_capabilities(0x1);
  power.raise_did_wake();
  EXPECT_EQ(seen.caps(), (std::vector<std::uint32_t>{0x1}));
  EXPECT_EQ(seen.wake_count(), 1);
}

}  // namespace
}  // namespace palvren::platform::power
