// Start-up of the real executable, each run in a fresh home on the headless
// backend, against a loopback server that plays the feature-gate service and
// the error-reporting ingest:
//   Startup/*   exec -> Ready (the Ready handler's first log line)
//   Shutdown/*  exec -> Ready -> SIGTERM -> "[SHUTDOWN_CLEAN]"
// beside the bare "--check-screen-permission" probe of the same binary,
// which starts and ends the process without setting anything up (the
// floor). Counters, in ms per run: ready_ms (or shutdown_ms), probe_ms, and
// ratio = ready_ms / probe_ms.
//
// The gate server answers at once, or (SilentGate) accepts and never
// answers: that start costs the set-up's bounded wait for the gate.
// FullAppNoReporting starts without error reporting, so without the
// crash-reporter process.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "palvren/build_switches.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using palvren::testing::Subprocess;

// Printed by the full instance once set-up is done and Ready is handled.
constexpr const char* kReadyLine = "[CrashDetector::run_startup_detection]";
constexpr const char* kSetupDoneLine = "[macos][INFO] macos setup";
constexpr const char* kShutdownLine = "[SHUTDOWN_CLEAN]";
constexpr auto kLimit = std::chrono::seconds(60);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A plain-HTTP loopback server on its own thread. It answers every request
// with 200 and a JSON body (the gate service's initialize reply has no
// gates), or, when silent, reads requests and never answers.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 64) != 0) {
      std::perror("bench_startup: loopback server");
      std::abort();
    }
    socklen_t len = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int c : held_) ::close(c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      if (silent_) {
        std::lock_guard lock(mutex_);
        held_.push_back(c);  // never answered, closed at the end
        continue;
      }
      std::thread([c] { answer(c); }).detach();
    }
  }
  static void answer(int c) {
    std::string in;
    char buffer[4096];
    for (;;) {
      const auto head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t length = 0;
        if (auto at = in.find("ontent-Length:"); at != std::string::npos && at < head) {
          length = std::strtoul(in.c_str() + at + 14, nullptr, 10);
        }
        if (in.size() >= head + 4 + length) {
          const std::string body = R"({"feature_gates":{}})";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          in.erase(0, head + 4 + length);
          break;
        }
      }
      const ssize_t n = ::recv(c, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A fresh home and runtime folder for one run, removed afterwards.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "palvren-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // The app takes a runtime folder only when it is private to its user.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Sandbox() {
    // A full instance that a failed run left behind.
    if (auto pid = full_instance()) ::kill(*pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::map<std::string, std::string> env(const LoopbackHttp& server) const {
    const fs::path home = root_ / "home";
    return {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"DISABLE_KEYRING", "1"},
        {"PALVREN_SHELL_BACKEND", "headless"},
        {"PALVREN_TEST_NETWORK_GUARD", "1"},
        {"PALVREN_TEST_FEATURE_GATE_API_BASE", server.base()},
        {"PALVREN_TEST_ERROR_REPORTING_DSN",
         "http://00000000000000000000000000000000@127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1) +
             "/0"},
    };
  }
  // The process bound to the single-instance socket (the full instance).
  std::optional<pid_t> full_instance() const {
    const fs::path socket = root_ / "run" / "com.palvren.desktop-single-instance.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    std::optional<pid_t> pid;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    ::close(fd);
    return pid;
  }

 private:
  fs::path root_;
};

double probe_once(const LoopbackHttp& server) {
  Sandbox box;
  auto env = box.env(server);
  env["PALVREN_SIMULATED_SCREEN_PERMISSION"] = "granted";
  const auto start = Clock::now();
  Subprocess probe(PALVREN_DESKTOP, {"--check-screen-permission"}, env);
  if (!probe.wait(kLimit)) {
    std::fprintf(stderr, "bench_startup: the probe did not end\n");
    std::abort();
  }
  return ms_since(start);
}

struct Run {
  double ready_ms = 0;
  double shutdown_ms = 0;
};

// One start with `args`; with `stop`, SIGTERM at Ready and the time until
// the clean-shutdown line.
Run start_once(benchmark::State& state, const LoopbackHttp& server, const std::vector<std::string>& args, bool stop,
               bool reporting) {
  Sandbox box;
  auto env = box.env(server);
  if (!reporting) env["PALVREN_TEST_TRACKING_ENABLED"] = "0";
  const auto start = Clock::now();
  Subprocess run(PALVREN_DESKTOP, args, env);
  Run out;
  if (!run.wait_for_output(kReadyLine, kLimit) && !run.wait_for_output(kSetupDoneLine, std::chrono::seconds(1))) {
    state.SkipWithError("the application did not reach Ready");
    std::fprintf(stderr, "%s\n", run.output().c_str());
    return out;
  }
  out.ready_ms = ms_since(start);
  const auto pid = box.full_instance();
  if (!pid) {
    state.SkipWithError("no full instance holds the single-instance socket");
    return out;
  }
  ::kill(*pid, SIGTERM);
  if (!run.wait_for_output(kShutdownLine, kLimit)) {
    state.SkipWithError("no clean shutdown after SIGTERM");
    std::fprintf(stderr, "%s\n", run.output().c_str());
    return out;
  }
  if (stop) out.shutdown_ms = ms_since(start);
  run.drain(kLimit);
  return out;
}

void report(benchmark::State& state, const char* name, double total_ms, double probe_total_ms, int runs) {
  if (runs == 0) return;
  const double ms = total_ms / runs, probe = probe_total_ms / runs;
  state.counters[name] = ms;
  state.counters["probe_ms"] = probe;
  state.counters["ratio"] = probe > 0 ? ms / probe : 0;
}

// Each iteration: one probe, then one start (interleaved, so both see the
// same load).
void measure(benchmark::State& state, std::vector<std::string> args, bool silent_gate, bool stop,
             bool reporting = true) {
  LoopbackHttp server(silent_gate);
  double total = 0, probe_total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double probe = probe_once(server);
    const Run run = start_once(state, server, args, stop, reporting);
    if (run.ready_ms == 0) break;
    const double ms = stop ? run.shutdown_ms : run.ready_ms;
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    probe_total += probe;
    ++runs;
  }
  report(state, stop ? "shutdown_ms" : "ready_ms", total, probe_total, runs);
}

void BM_Startup_UserLaunch(benchmark::State& state) { measure(state, {}, false, false); }
void BM_Startup_FullApp(benchmark::State& state) { measure(state, {"--full-app"}, false, false); }
// Without error reporting (no crash-reporter process): what the reporter's
// start costs.
void BM_Startup_FullAppNoReporting(benchmark::State& state) { measure(state, {"--full-app"}, false, false, false); }
void BM_Startup_SilentGate(benchmark::State& state) { measure(state, {"--full-app"}, true, false); }
void BM_Shutdown_UserLaunch(benchmark::State& state) { measure(state, {}, false, true); }

BENCHMARK(BM_Startup_UserLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Startup_FullApp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Startup_FullAppNoReporting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Startup_SilentGate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Shutdown_UserLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // The runs point the executable at the loopback server and keep its
  // requests on this machine through the test switches; a build without them
  // (an optimised build type) would reach the deployment's hosts.
  if (!PALVREN_TEST_SWITCHES) {
    std::fprintf(stderr,
                 "bench_startup: refused: this build has no test switches (loopback feature gate and error "
                 "reporting, network guard), so the executable would leave the machine; build it in a Dev or "
                 "Debug build type\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
