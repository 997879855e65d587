// The executable as real processes: the probe, the start phases and their
// arguments, the relaunch, the second launch, the log lines and the exit.

#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app_updater/update_fixture.hpp"
#include "palvren/deployment_settings.hpp"
#include "support/subprocess.hpp"
#include "short_dir.hpp"
#include "support/deadline.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "utils/regex.hpp"

namespace palvren::app {
namespace {

namespace fs = std::filesystem;
using palvren::testing::Subprocess;
using palvren::testing::scaled_deadline;

constexpr const char* kSocketName = "com.palvren.desktop-single-instance.sock";
constexpr std::chrono::seconds kStartBound{120};

// A private home, runtime folder and configuration for one run.
struct Sandbox {
  palvren::testing::TempHome home;
  palvren::testing::ShortDir runtime;

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> out = {
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
        {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
        {"XDG_STATE_HOME", (home.path() / ".local/state").string()},
        {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
        {"DISABLE_KEYRING", "1"},
        // No windows even where a display is present.
        {"PALVREN_SHELL_BACKEND", "headless"},
        // Error reports and the feature-gate fetch go to a closed loopback
        // port (refused at once), never beyond the machine.
        {"PALVREN_TEST_NETWORK_GUARD", "1"},
        {"PALVREN_TEST_ERROR_REPORTING_DSN", "http://00000000000000000000000000000000@127.0.0.1:1/0"},
        {"PALVREN_TEST_FEATURE_GATE_API_BASE", "http://127.0.0.1:1"},
        // The tests read the application's detail on its standard output.
        {"PALVREN_TERMINAL_LOG", "trace"},
    };
    for (auto& [k, v] : extra) out[k] = v;
    return out;
  }
  fs::path socket() const { return runtime.path() / kSocketName; }
  fs::path log_file() const { return home.app_log_dir() / "Palvren.log"; }

  // The process listening on the single-instance socket.
  std::optional<pid_t> listening_pid() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    std::optional<pid_t> pid;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    ::close(fd);
    return pid;
  }
};

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string part;
  while (std::getline(in, part, '\0')) out.push_back(part);
  return out;
}

// Ends the full instance (found by its socket) in order and waits until
// every process of the run has closed the output.
void stop_full_instance(const Sandbox& box, Subprocess& run) {
  auto pid = box.listening_pid();
  ASSERT_TRUE(pid) << run.output();
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(run.wait_for_output("[SHUTDOWN_CLEAN]")) << run.output();
  EXPECT_TRUE(run.drain(scaled_deadline(std::chrono::seconds(30)))) << run.output();
}

struct ProbeCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> argv0;
  const char* permission;
  const char* output;
  int code;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, AnswersAndExitsWithoutSettingAnythingUp) {
  const ProbeCase& c = GetParam();
  Sandbox box;
  std::map<std::string, std::string> simulated;
  if (c.permission != nullptr) simulated["PALVREN_SIMULATED_SCREEN_PERMISSION"] = c.permission;
  Subprocess probe(PALVREN_DESKTOP, c.args, box.env(std::move(simulated)), c.argv0);
  auto status = probe.wait();
  ASSERT_TRUE(status);
  probe.drain();
  EXPECT_EQ(probe.output(), c.output);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), c.code);
  // No log file, no store, no socket.
  EXPECT_TRUE(fs::is_empty(box.home.path()));
  EXPECT_TRUE(fs::is_empty(box.runtime.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTest,
    ::testing::Values(ProbeCase{"granted", {"--check-screen-permission"}, std::nullopt, "granted", "granted\n", 0},
                      // Nothing simulated: this system's own answer, which the
                      // application's permission check gives too.
                      ProbeCase{"this_system", {"--check-screen-permission"}, std::nullopt, nullptr, "granted\n", 0},
                      ProbeCase{"denied", {"--check-screen-permission"}, std::nullopt, "no", "denied\n", 1},
                      ProbeCase{"among_other_arguments", {"--full-app", "x", "--check-screen-permission"},
                                std::nullopt, "granted", "granted\n", 0},
                      ProbeCase{"as_the_program_path", {}, "--check-screen-permission", "denied", "denied\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct PhaseCase {
  const char* name;
  std::vector<std::string> args;
  bool update_check;
};

class PhaseTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseTest, TheArgumentsChooseThePhaseAndTheRelaunchKeepsThem) {
  const PhaseCase& c = GetParam();
  Sandbox box;
  Subprocess run(PALVREN_DESKTOP, c.args, box.env());
  // Two starts in a row on a loaded machine: a generous bound, never a
  // measure of speed.
  ASSERT_TRUE(run.wait_for_output("[macos][INFO] macos setup", kStartBound)) << run.output();
  // The phase's own outcome line tells whether it ran. (The full
  // application's status item asks for updates too, through the same
  // routine and its "Checking for updates..." line, at a time of its own.)
  const bool phase_ran = run.output().find("[palvren_desktop][INFO] No update found") != std::string::npos ||
                         run.output().find("Update check failed: ") != std::string::npos;
  EXPECT_EQ(phase_ran, c.update_check) << run.output();
  auto pid = box.listening_pid();
  ASSERT_TRUE(pid);
  std::vector<std::string> expected = {PALVREN_DESKTOP};
  expected.insert(expected.end(), c.args.begin(), c.args.end());
  if (c.update_check) {
    // The first instance relaunched this executable and ended with 0.
    auto status = run.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    // The manifest host is not reachable from a test (the network guard):
    // a failed check starts the full application as "no update" does.
    EXPECT_NE(run.output().find("[palvren_desktop][INFO] Spawned full app, exiting minimal app"), std::string::npos);
    expected.emplace_back("--full-app");
  } else {
    EXPECT_EQ(*pid, run.pid());
  }
  EXPECT_EQ(cmdline(*pid), expected);
  stop_full_instance(box, run);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PhaseTest,
    ::testing::Values(PhaseCase{"user_launch", {}, true},
                      PhaseCase{"login_item_launch", {"--from-autostart"}, true},
                      PhaseCase{"arguments_kept_in_order", {"b", "a", "--from-autostart"}, true},
                      PhaseCase{"full_app_by_hand", {"--full-app"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, LogsInTheLineLayoutToStandardOutputAndTheLogFileAndExitsCleanly) {
  Sandbox box;
  // As from a terminal: no level asked for.
  auto env = box.env();
  env.erase("PALVREN_TERMINAL_LOG");
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, env);
  ASSERT_TRUE(run.wait_for_output("macos setup")) << run.output();
  ::kill(run.pid(), SIGINT);
  auto status = run.wait(scaled_deadline(std::chrono::seconds(30)));
  ASSERT_TRUE(status) << run.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
  run.drain();

  auto layout = util::Regex::compile(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*)");
  ASSERT_TRUE(layout);
  auto file = box.home.read_file(box.log_file());
  ASSERT_TRUE(file) << box.log_file();
  for (const std::string* text : std::initializer_list<const std::string*>{&run.output(), &*file}) {
    std::istringstream lines(*text);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_TRUE(layout->full_match(line)) << line;
    }
    EXPECT_GT(count, 3u);
    EXPECT_NE(text->find("[macos][INFO] macos setup"), std::string::npos);
    EXPECT_NE(text->find("[telemetry::crash_detection][INFO] [SHUTDOWN_CLEAN]"), std::string::npos);
  }
  // The terminal shows INFO and above; the file keeps the detail.
  for (const char* level : {"[DEBUG] ", "[TRACE] "}) {
    EXPECT_EQ(run.output().find(level), std::string::npos) << run.output();
  }
  EXPECT_NE(file->find("[telemetry::crash_detection][DEBUG] "), std::string::npos) << *file;
  auto state = box.home.read_file(box.home.app_data_dir() / "app_state.json");
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("clean_shutdown"), std::string::npos);
  EXPECT_FALSE(fs::exists(box.socket()));
}

TEST(ProcessTest, ASecondLaunchForwardsToTheFirstAndEnds) {
  Sandbox box;
  Subprocess first(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(first.wait_for_output("macos setup")) << first.output();

  Subprocess second(PALVREN_DESKTOP, {"--full-app", "palvren://integration/callback"}, box.env());
  auto status = second.wait(scaled_deadline(std::chrono::seconds(30)));
  ASSERT_TRUE(status) << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
  second.drain();

  EXPECT_TRUE(first.wait_for_output(
      "[palvren_desktop][INFO] [init] Single instance callback called: a duplicate instance was opened and closed "
      "automatically"))
      << first.output();
  EXPECT_TRUE(first.wait_for_output("deep link event")) << first.output();
  EXPECT_EQ(box.listening_pid(), first.pid());
  stop_full_instance(box, first);
}

TEST(ProcessTest, ASocketLeftByACrashAndCorruptStoresDoNotStopTheStart) {
  Sandbox box;
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, box.socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  box.home.write_file(box.home.app_data_dir() / "uploads.dat", "\x01garbage");
  box.home.write_file(box.home.app_data_dir() / "recording_state_backup.dat", "[1,2");
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(run.wait_for_output("macos setup")) << run.output();
  EXPECT_EQ(box.listening_pid(), run.pid());
  stop_full_instance(box, run);
}

TEST(ProcessTest, AnUploadStoreThatCannotBeOpenedStopsTheStart) {
  Sandbox box;
  fs::create_directories(box.home.app_data_dir() / "uploads.dat" / "x");
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, box.env());
  auto status = run.wait(scaled_deadline(std::chrono::seconds(30)));
  ASSERT_TRUE(status) << run.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  run.drain();
  EXPECT_NE(run.output().find("failed to open uploads store"), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("macos setup"), std::string::npos);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The start after `box`'s last run tells whether that run ended in order.
void expect_next_start_sees_a_clean_exit(const Sandbox& box) {
  Subprocess next(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(next.wait_for_output("Did previous app run crash?", kStartBound)) << next.output();
  EXPECT_NE(next.output().find("Did previous app run crash? false"), std::string::npos) << next.output();
  stop_full_instance(box, next);
}

// A loopback HTTP peer that holds the first request it gets until the test
// answers it: the update check, or the download of an update, waits there
// while a later launch forwards its link.
class HeldAnswer {
 public:
  HeldAnswer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      throw std::runtime_error(std::string("HeldAnswer: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldAnswer() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // The request line of the first request, once its head has arrived.
  std::optional<std::string> wait_for_request(std::chrono::milliseconds limit = scaled_deadline(std::chrono::seconds(60))) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&until] {
      return static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) return std::nullopt;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client_, POLLIN, 0};
      if (::poll(&c, 1, left()) != 1) return std::nullopt;
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head.substr(0, head.find("\r\n"));
  }

  void answer(int status, std::string_view content_type, std::string_view body) {
    const std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                         status, status == 200 ? "OK" : "No Content", content_type, body.size());
    for (std::string_view rest : {std::string_view(head), body}) {
      while (!rest.empty()) {
        const ssize_t n = ::send(client_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::shutdown(client_, SHUT_WR);
    // Later requests are refused at once rather than left waiting.
    ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

// The processes of this machine whose command line holds `text`.
std::vector<pid_t> processes_showing(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    if (line.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// When a link reaches the application.
enum class Moment {
  FullStart,      // on the command line of a full application started by hand
  Relaunch,       // on the command line of a start, which relaunches the full application
  UpdateCheck,    // forwarded by a second launch while the start checks for an update
  UpdateInstall,  // forwarded by a second launch while the start installs an update, which restarts it
};

struct LinkCase {
  const char* name;
  Moment moment;
  std::vector<std::string> args;
  const char* forwarded;  // the second launch's link, or ""
  std::size_t handled;    // "deep link event" lines
  std::size_t sign_ins;   // sign-in links that reached the handler with both tokens
  const char* log_line;   // another line the run must show, or ""
};

class LaunchLinkTest : public ::testing::TestWithParam<LinkCase> {};

// "SECRET" in the links of a case, made unique to this run: no other
// process of the machine shows it by chance.
std::string with_run_secret(std::string text) {
  static int runs = 0;
  static const std::string secret = fmt::format("SECRET{}x{}", ::getpid(), runs++);
  for (auto at = text.find("SECRET"); at != std::string::npos; at = text.find("SECRET", at + secret.size())) {
    text.replace(at, 6, secret);
  }
  return text;
}

TEST_P(LaunchLinkTest, ALinkThatStartsTheApplicationIsHandledOnceOrDroppedWithAReason) {
  const LinkCase& c = GetParam();
#if PALVREN_SANITIZED
  if (c.moment == Moment::UpdateInstall) GTEST_SKIP() << "the installed update runs in the normal build only";
#endif
  Sandbox box;
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(with_run_secret(arg));
  std::string program = PALVREN_DESKTOP;
  std::map<std::string, std::string> env;
  std::optional<HeldAnswer> held;
  std::optional<update_fixture::InstalledBuild> build;
  std::optional<palvren::testing::LoopbackServer> manifests;
  if (c.moment == Moment::UpdateCheck) {
    held.emplace();
    env["PALVREN_TEST_UPDATER_ENDPOINT"] = held->url("/latest.json");
    // The check waits here on purpose while the second launch forwards.
    env["PALVREN_TEST_UPDATE_CHECK_LIMIT_MS"] = "600000";
  } else if (c.moment == Moment::UpdateInstall) {
    const std::string running = deployment::kAppVersion;
    const std::string newer = "9" + running.substr(1);
    build = update_fixture::install_build(PALVREN_DESKTOP, box.home.path() / "apps" / "palvren",
                                          box.home.path() / "keys", running, newer);
    program = build->program().string();
    held.emplace();
    manifests.emplace(palvren::testing::LoopbackServer::Options{.tls = false});
    manifests->start();
    // The newer build, then (to the restarted new one) nothing newer.
    const std::string offer = update_fixture::manifest(newer, held->url("/pkg.zip"), build->signature).dump();
    const std::string older = update_fixture::manifest(running, held->url("/pkg.zip"), build->signature).dump();
    manifests->on_sequence("GET", "/latest.json",
                           {palvren::testing::Response::json(offer), palvren::testing::Response::json(older)});
    env["PALVREN_TEST_UPDATER_ENDPOINT"] = manifests->url("/latest.json");
    env["PALVREN_TEST_UPDATER_PUBKEY"] = build->public_key;
  }
  // Whatever fails, the full application this run starts does not outlive
  // the test.
  struct StopLeftOver {
    const Sandbox& box;
    ~StopLeftOver() {
      if (auto pid = box.listening_pid()) ::kill(*pid, SIGKILL);
    }
  } stop_left_over{box};
  Subprocess run(program, args, box.env(env));
  if (held) {
    auto request = held->wait_for_request();
    ASSERT_TRUE(request) << run.output();
    Subprocess second(program, {with_run_secret(c.forwarded)}, box.env(env));
    auto status = second.wait(scaled_deadline(std::chrono::seconds(60)));
    ASSERT_TRUE(status) << second.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    if (build) {
      held->answer(200, "application/zip", build->package);
    } else {
      held->answer(204, "application/json", "");
    }
  }
  ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
  if (c.moment != Moment::FullStart) {
    // The start ended once the full application ran (the update's restart
    // was the same process).
    auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
  }
  if (build) {
    EXPECT_NE(run.output().find("Restarting application..."), std::string::npos) << run.output();
    EXPECT_EQ(std::hash<std::string>{}(update_fixture::read_file(build->program())), build->next_hash);
  }
  if (c.handled > 0) {
    ASSERT_TRUE(run.wait_for_output_times("deep link event", c.handled)) << run.output();
  }
  if (*c.log_line) {
    EXPECT_TRUE(run.wait_for_output(c.log_line)) << run.output();
  }
  // No process of the run shows a token: not the one the desktop started
  // with the link, nor anything this application started.
  std::vector<pid_t> showing = processes_showing(with_run_secret("SECRET"));
  for (const pid_t pid : showing) ADD_FAILURE() << "process " << pid << " shows a token: " << ::testing::PrintToString(cmdline(pid));
  // Nor does the full application keep the descriptor it got them through
  // for its own children to inherit.
  auto full = box.listening_pid();
  ASSERT_TRUE(full) << run.output();
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", *full))) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find("palvren-links"), std::string::npos) << fd.path();
  }
  stop_full_instance(box, run);
  EXPECT_EQ(count_of(run.output(), "deep link event"), c.handled) << run.output();
  EXPECT_EQ(count_of(run.output(), "deep link params present: access_token=true refresh_token=true"), c.sign_ins)
      << run.output();
  EXPECT_EQ(run.output().find("SECRET"), std::string::npos) << run.output();
}

// An update host that accepts the manifest request and never answers: the
// start gives up on the check at its limit and the full application starts.
TEST(ProcessTest, AnUpdateHostThatNeverAnswersDoesNotHoldTheStart) {
  Sandbox box;
  HeldAnswer silent;
  Subprocess run(PALVREN_DESKTOP, {}, box.env({{"PALVREN_TEST_UPDATER_ENDPOINT", silent.url("/latest.json")}}));
  ASSERT_TRUE(run.wait_for_output("[macos][INFO] macos setup", scaled_deadline(std::chrono::seconds(10)))) << run.output();
  EXPECT_NE(run.output().find("Update check failed: no answer within 5000 ms, launching full app"), std::string::npos)
      << run.output();
  EXPECT_NE(run.output().find("Spawned full app, exiting minimal app"), std::string::npos) << run.output();
  stop_full_instance(box, run);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LaunchLinkTest,
    ::testing::Values(
        LinkCase{"cold_start", Moment::FullStart, {"--full-app", "palvren://integration/callback?state=SECRET"}, "", 1, 0, ""},
        LinkCase{"with_fragment", Moment::FullStart, {"--full-app", "palvren://integration/callback#_=_"}, "", 1, 0, ""},
        LinkCase{"other_scheme",
                 Moment::FullStart,
                 {"--full-app", "https://example.com/p?access_token=SECRET"},
                 "",
                 0,
                 0,
                 "deep link dropped (not a scheme of this application): https://example.com/p"},
        LinkCase{"unknown_link",
                 Moment::FullStart,
                 {"--full-app", "palvren://nothing/here?access_token=SECRET"},
                 "",
                 1,
                 0,
                 "Failed to handle deep link"},
        LinkCase{"sign_in_at_a_start",
                 Moment::Relaunch,
                 {"--from-autostart", "palvren://auth/callback?access_token=SECRETa1&refresh_token=SECRETr1#_=_"},
                 "",
                 1,
                 1,
                 ""},
        LinkCase{"during_the_update_check",
                 Moment::UpdateCheck,
                 {"palvren://auth/callback?access_token=SECRETa1&refresh_token=SECRETr1"},
                 "palvren://auth/callback?access_token=SECRETa2&refresh_token=SECRETr2",
                 2,
                 2,
                 ""},
        LinkCase{"during_an_update_install",
                 Moment::UpdateInstall,
                 {"palvren://auth/callback?access_token=SECRETa1&refresh_token=SECRETr1"},
                 "palvren://integration/callback?state=SECRET",
                 2,
                 1,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The executable as an installation has it: a folder of its own, without
// the build tree's marker (a hard link where the file system allows one).
fs::path installed_copy(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "palvren_desktop";
  std::error_code ec;
  fs::create_hard_link(PALVREN_DESKTOP, program, ec);
  if (ec) fs::copy_file(PALVREN_DESKTOP, program, fs::copy_options::overwrite_existing);
  return program;
}

// What an installed build registers with the desktop at its first start,
// and that a build tree registers nothing of it.
TEST(ProcessTest, AnInstalledBuildRegistersWithTheDesktopAndABuildTreeDoesNot) {
  ASSERT_TRUE(fs::exists(fs::path(PALVREN_DESKTOP).parent_path() / ".palvren-build-tree"));
  const fs::path autostart = ".config/autostart/com.palvren.desktop.desktop";
  const fs::path entry_file = ".local/share/applications/com.palvren.desktop.desktop";
  {
    Sandbox tree;
    Subprocess run(PALVREN_DESKTOP, {"--full-app"}, tree.env());
    ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
    stop_full_instance(tree, run);
    for (const fs::path& written : {fs::path(".config/autostart"), fs::path(".config/mimeapps.list"),
                                    fs::path(".local/share/applications"), fs::path(".local/share/icons")}) {
      EXPECT_FALSE(fs::exists(tree.home.path() / written)) << written << "\n" << run.output();
    }
    EXPECT_NE(run.output().find("a build tree registers no link handler with the desktop"), std::string::npos)
        << run.output();
  }

  Sandbox box;
  const fs::path program = installed_copy(box.home.path() / "opt/palvren");
  Subprocess run(program, {"--full-app"}, box.env());
  ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
  stop_full_instance(box, run);
  auto mimeapps = box.home.read_file(box.home.path() / ".config/mimeapps.list");
  ASSERT_TRUE(mimeapps) << run.output();
  EXPECT_NE(mimeapps->find("x-scheme-handler/palvren=com.palvren.desktop.desktop"), std::string::npos) << *mimeapps;
  // "Open Palvren when I log in" is on at the first start.
  auto login = box.home.read_file(box.home.path() / autostart);
  ASSERT_TRUE(login) << run.output();
  EXPECT_NE(login->find("Exec=" + program.string() + " --from-autostart"), std::string::npos) << *login;

  // What a desktop needs to list the application: the entry, valid, and its
  // icon in the user's hicolor theme at every size.
  const fs::path entry = box.home.path() / entry_file;
  auto text = box.home.read_file(entry);
  ASSERT_TRUE(text) << run.output();
  for (const char* line : {"\nName=Palvren\n", "\nIcon=com.palvren.desktop\n", "\nCategories=Office;\n",
                           "\nMimeType=x-scheme-handler/palvren;\n", "\nStartupWMClass=Palvren\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << " in\n" << *text;
  }
  Subprocess validate("/usr/bin/desktop-file-validate", {entry.string()}, {});
  ASSERT_TRUE(validate.wait().has_value());
  validate.drain();
  EXPECT_EQ(validate.output(), "");
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto png = box.home.read_file(box.home.path() /
                                  fmt::format(".local/share/icons/hicolor/{0}x{0}/apps/com.palvren.desktop.png", size));
    ASSERT_TRUE(png && png->size() > 24) << size;
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << size;
    // IHDR's width, big-endian.
    const auto* bytes = reinterpret_cast<const unsigned char*>(png->data());
    EXPECT_EQ((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19], size);
  }
}

TEST(ProcessTest, AFreshHomeGetsNoLibraryAndAnEarlierBuildsTreesMoveAtStart) {
  {
    Sandbox fresh;
    Subprocess run(PALVREN_DESKTOP, {"--full-app"}, fresh.env());
    ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
    stop_full_instance(fresh, run);
    EXPECT_TRUE(fs::exists(fresh.home.app_data_dir() / "app_state.json")) << run.output();
    EXPECT_TRUE(fs::exists(fresh.log_file())) << run.output();
    EXPECT_FALSE(fs::exists(fresh.home.path() / "Library")) << run.output();
  }
  Sandbox earlier;
  const fs::path old_data = earlier.home.path() / "Library/Application Support/com.palvren.desktop";
  const fs::path old_logs = earlier.home.path() / "Library/Logs/com.palvren.desktop";
  earlier.home.write_file(old_data / "user_metadata.json", R"({"kept":true})");
  earlier.home.write_file(old_logs / "Palvren.log", "a line of the earlier build\n");
  // The crash reporter's folder of the earlier build goes beside the logs.
  earlier.home.write_file("Library/Application Support/Palvren/crash-reports/kept.txt", "kept");
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, earlier.env());
  ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
  stop_full_instance(earlier, run);
  EXPECT_NE(run.output().find("moved " + old_logs.string() + " of an earlier version to " +
                              earlier.home.app_log_dir().string()),
            std::string::npos)
      << run.output();
  EXPECT_EQ(earlier.home.read_file(earlier.home.app_data_dir() / "user_metadata.json"), R"({"kept":true})");
  EXPECT_EQ(earlier.home.read_file(earlier.home.app_log_dir() / "crash-reports/kept.txt"), "kept");
  auto log = earlier.home.read_file(earlier.log_file());
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->starts_with("a line of the earlier build\n")) << *log;
  EXPECT_NE(log->find("macos setup"), std::string::npos);
  EXPECT_FALSE(fs::exists(earlier.home.path() / "Library")) << run.output();
}

TEST(ProcessTest, FoldersAndFilesOfTheApplicationArePrivate) {
  Sandbox box;
  // An earlier version left the log open to everyone.
  box.home.write_file(box.log_file(), "old line\n");
  ::chmod(box.log_file().c_str(), 0644);
  ::chmod(box.log_file().parent_path().c_str(), 0755);
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
  stop_full_instance(box, run);
  std::size_t checked = 0;
  for (const fs::path& root : {box.home.app_data_dir(), box.home.app_log_dir()}) {
    EXPECT_EQ(mode_of(root), 0700u) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ++checked;
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    }
  }
  EXPECT_GT(checked, 2u);
}

TEST(ProcessTest, ASecondLaunchThatCannotForwardEndsWithCode1AndNeverBecomesASecondCopy) {
  Sandbox box;
  Subprocess first(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(first.wait_for_output("macos setup", kStartBound)) << first.output();
  // A local client that connects and stays silent changes nothing.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, box.socket().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  std::vector<std::string> args = {"--full-app"};
  for (int i = 0; i < 300; ++i) args.push_back(std::string(1024, 'a'));
  Subprocess second(PALVREN_DESKTOP, args, box.env());
  auto status = second.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status) << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << second.output();
  second.drain();
  EXPECT_NE(second.output().find("Palvren is already running but did not take this launch"), std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("macos setup"), std::string::npos) << second.output();

  Subprocess third(PALVREN_DESKTOP, {"--full-app"}, box.env());
  status = third.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status) << third.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << third.output();
  EXPECT_EQ(box.listening_pid(), first.pid());
  ::close(silent);
  stop_full_instance(box, first);
}

// One copy per user whatever the home folder's length, with or without a
// runtime folder: a second launch hands over and ends with code 0.
TEST(ProcessTest, ALaunchFindsTheRunningCopyWithAHomeOfAnyLength) {
  struct Case {
    std::size_t home_length;
    bool runtime_dir;
  };
  for (const Case& c : {Case{100, false}, Case{100, true}, Case{180, false}}) {
    SCOPED_TRACE(::testing::Message() << "HOME of " << c.home_length << ", runtime folder "
                                      << (c.runtime_dir ? "set" : "unset"));
    Sandbox box;
    fs::path home = box.home.path();
    while (home.string().size() < c.home_length) {
      home /= std::string(std::min<std::size_t>(c.home_length - home.string().size() - 1, 50), 'h');
    }
    fs::create_directories(home);
    ASSERT_EQ(home.string().size(), c.home_length);
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto env = box.env({{"HOME", home.string()},
                              {"XDG_RUNTIME_DIR", c.runtime_dir ? runtime.string() : ""},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"XDG_DATA_HOME", (home / ".local/share").string()},
                              {"XDG_STATE_HOME", (home / ".local/state").string()},
                              {"XDG_CACHE_HOME", (home / ".cache").string()}});
    Subprocess first(PALVREN_DESKTOP, {"--full-app"}, env);
    ASSERT_TRUE(first.wait_for_output("macos setup", kStartBound)) << first.output();
    Subprocess second(PALVREN_DESKTOP, {"--full-app"}, env);
    auto status = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << second.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    EXPECT_TRUE(first.wait_for_output("Single instance callback called")) << first.output();
    second.drain();
    EXPECT_EQ(second.output().find("macos setup"), std::string::npos) << second.output();
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(first.wait_for_output("[SHUTDOWN_CLEAN]")) << first.output();
    EXPECT_TRUE(first.drain(scaled_deadline(std::chrono::seconds(30)))) << first.output();
  }
}

TEST(ProcessTest, HangUpEndsTheApplicationInOrder) {
  Sandbox box;
  Subprocess run(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(run.wait_for_output("macos setup", kStartBound)) << run.output();
  ::kill(run.pid(), SIGHUP);
  auto status = run.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << run.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
  EXPECT_TRUE(run.drain(std::chrono::seconds(30)));
  EXPECT_NE(run.output().find("[SHUTDOWN_CLEAN]"), std::string::npos) << run.output();
  expect_next_start_sees_a_clean_exit(box);
}

// A killed run leaves "run_in_progress": the next start reports the crash
// once; after an orderly exit (SIGTERM through the run loop) it does not.
TEST(ProcessTest, AKilledRunIsReportedAsACrashAndAnOrderlyExitIsNot) {
  Sandbox box;
  {
    Subprocess run(PALVREN_DESKTOP, {"--full-app"}, box.env());
    ASSERT_TRUE(run.wait_for_output("Did previous app run crash? false", kStartBound)) << run.output();
    // The marker is written right after that line: wait until it is on disk.
    auto marker_written = [&box] {
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(box.home.path(), ec)) {
        if (entry.path().filename() != "app_state.json") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("run_in_progress") != std::string::npos) return true;
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::seconds(30));
    while (!marker_written() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(marker_written());
    ::kill(run.pid(), SIGKILL);
    ASSERT_TRUE(run.wait(std::chrono::seconds(30))) << run.output();
    run.drain(std::chrono::seconds(30));
    EXPECT_EQ(run.output().find("[SHUTDOWN_CLEAN]"), std::string::npos) << run.output();
  }
  {
    Subprocess next(PALVREN_DESKTOP, {"--full-app"}, box.env());
    ASSERT_TRUE(next.wait_for_output("Did previous app run crash?", kStartBound)) << next.output();
    EXPECT_NE(next.output().find("Did previous app run crash? true"), std::string::npos) << next.output();
    stop_full_instance(box, next);
  }
  expect_next_start_sees_a_clean_exit(box);
}

TEST(ProcessTest, AClosedStandardOutputDoesNotEndTheApplication) {
  Sandbox box;
  // `palvren_desktop --full-app | head -1`
  Subprocess shell("/bin/sh", {"-c", "\"$0\" --full-app | head -1", PALVREN_DESKTOP}, box.env());
  std::optional<pid_t> app;
  for (int i = 0; i < 1200 && !app; ++i) {
    app = box.listening_pid();
    if (!app) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(app) << shell.output();
  // head has ended after its line; the next lines of the application go to
  // a pipe nobody reads. A second launch makes it log some.
  ASSERT_TRUE(shell.wait_for_output("\n")) << shell.output();
  Subprocess second(PALVREN_DESKTOP, {"--full-app"}, box.env());
  ASSERT_TRUE(second.wait(std::chrono::seconds(60)));
  auto log = box.home.read_file(box.log_file());
  for (int i = 0; i < 600 && !(log && log->find("Single instance callback called") != std::string::npos); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = box.home.read_file(box.log_file());
  }
  ASSERT_TRUE(log && log->find("Single instance callback called") != std::string::npos);
  EXPECT_EQ(box.listening_pid(), app);  // still running
  ::kill(*app, SIGTERM);
  auto status = shell.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << shell.output();
  // The pipeline's status is head's; the application's own ended in order.
  for (int i = 0; i < 300 && !(log && log->find("[SHUTDOWN_CLEAN]") != std::string::npos); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = box.home.read_file(box.log_file());
  }
  EXPECT_NE(log->find("[SHUTDOWN_CLEAN]"), std::string::npos) << *log;
  EXPECT_TRUE(shell.drain(std::chrono::seconds(30)));
  expect_next_start_sees_a_clean_exit(box);
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* out;  // standard output, exactly
  const char* err;  // in standard error
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

// Answered before anything starts: no instance, no window, nothing written.
TEST_P(OptionTest, HelpAndVersionAnswerAndAnUnknownOptionIsRefused) {
  const OptionCase& c = GetParam();
  Sandbox box;
  // Standard output alone, then both streams together.
  std::vector<std::string> quiet = {"-c", "\"$0\" \"$@\" 2>/dev/null", PALVREN_DESKTOP};
  quiet.insert(quiet.end(), c.args.begin(), c.args.end());
  Subprocess out("/bin/sh", quiet, box.env({{"PALVREN_SHELL_BACKEND", "gtk"}}));
  Subprocess both(PALVREN_DESKTOP, c.args, box.env({{"PALVREN_SHELL_BACKEND", "gtk"}}));
  for (Subprocess* run : {&out, &both}) {
    auto status = run->wait(scaled_deadline(std::chrono::seconds(30)));
    ASSERT_TRUE(status) << run->output();
    run->drain();
    ASSERT_TRUE(WIFEXITED(*status)) << run->output();
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << run->output();
  }
  EXPECT_EQ(out.output(), c.out);
  EXPECT_NE(both.output().find(c.err), std::string::npos) << both.output();
  EXPECT_TRUE(fs::is_empty(box.home.path())) << both.output();
  EXPECT_TRUE(fs::is_empty(box.runtime.path())) << both.output();
}

const char* const kUsage =
    "Usage: palvren_desktop [palvren://LINK]\n"
    "Starts Palvren, or brings its window forward when it runs already, and\n"
    "opens the palvren:// link given.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OptionTest,
    ::testing::Values(
        OptionCase{"help", {"--help"}, 0, kUsage, ""},
        OptionCase{"help_short", {"-h"}, 0, kUsage, ""},
        OptionCase{"help_with_a_link", {"palvren://auth/callback", "--help"}, 0, kUsage, ""},
        OptionCase{"version", {"--version"}, 0, "Palvren " PALVREN_VERSION "\n", ""},
        OptionCase{"version_short", {"-V"}, 0, "Palvren " PALVREN_VERSION "\n", ""},
        OptionCase{"unknown", {"--frobnicate"}, 2, "",
                   "palvren_desktop: unknown option '--frobnicate'\nTry 'palvren_desktop --help' for more information.\n"},
        OptionCase{"unknown_beside_a_link", {"palvren://integration/callback", "-x"}, 2, "", "unknown option '-x'"},
        OptionCase{"a_prefix_of_the_flag", {"--full-apps"}, 2, "", "unknown option '--full-apps'"},
        OptionCase{"the_flag_in_other_case", {"--FULL-APP"}, 2, "", "unknown option '--FULL-APP'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link, the application's own arguments and plain words start it as ever.
TEST(ProcessTest, ALinkAndTheApplicationsOwnArgumentsStillStartIt) {
  Sandbox box;
  Subprocess run(PALVREN_DESKTOP, {"--from-autostart", "word", "palvren://integration/callback"}, box.env());
  ASSERT_TRUE(run.wait_for_output("deep link event", kStartBound)) << run.output();
  stop_full_instance(box, run);
}

// The runner of `make run` ends with the application: a SIGTERM or SIGINT
// sent to it (as make's end sends) reaches the relaunched full application,
// which ends in order, and the runner exits with its status.
TEST(ProcessTest, TheDevelopmentRunnerPassesTerminationOnAndExitsWithTheApplication) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Sandbox box;
    Subprocess runner(PALVREN_DEV_RUN, {PALVREN_DESKTOP}, box.env());
    ASSERT_TRUE(runner.wait_for_output("[macos][INFO] macos setup", kStartBound)) << runner.output();
    auto app = box.listening_pid();
    ASSERT_TRUE(app) << runner.output();
    ASSERT_NE(*app, runner.pid());  // the relaunched instance
    ::kill(runner.pid(), signal);
    auto status = runner.wait(scaled_deadline(std::chrono::seconds(60)));
    ASSERT_TRUE(status) << runner.output();
    runner.drain();
    ASSERT_TRUE(WIFEXITED(*status)) << runner.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << runner.output();
    EXPECT_NE(runner.output().find("[SHUTDOWN_CLEAN]"), std::string::npos) << runner.output();
    EXPECT_FALSE(box.listening_pid());
    EXPECT_NE(::kill(*app, 0), 0);  // gone
  }
}

}  // namespace
}  // namespace palvren::app
