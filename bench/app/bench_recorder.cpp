// What the real executable costs, idle and recording, on the headless shell
// against its loopback backend, with the simulated microphone and system
// audio playing speech. Everything the instance starts is counted: its own
// threads, its live descendants and the children it has already reaped.
//
//   idle signed out, idle signed in   CPU (percent of one core) and thread
//                                     wake-ups a second over 30 s
//   recording signed in (streaming)   CPU over PALVREN_BENCH_RECORD_SECONDS
//                                     (default 60) of recording
//
// Prints one line per figure ("bench-recorder <name> cpu_pct=... wakeups_per_s=...
// rss_mib=..."). A measured run, not a test: nothing is asserted about the
// figures, only that the recording took place.

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

struct Usage {
  double cpu_seconds = 0;      // utime + stime (+ reaped children)
  std::uint64_t switches = 0;  // voluntary + involuntary, every thread
  std::uint64_t rss_bytes = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields after the name of /proc/<pid>/stat (field 3 first).
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const auto fields = stat_fields(static_cast<pid_t>(pid));
    // Field 4 (index 1) is the parent.
    if (fields.size() > 1 && std::atol(fields[1].c_str()) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::istringstream status(read_text(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
    }
  }
  return total;
}

// The process and every live descendant.
Usage usage_of_tree(pid_t root) {
  Usage usage;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<pid_t> pending{root};
  std::set<pid_t> seen;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    const auto fields = stat_fields(pid);
    // utime 14, stime 15, cutime 16, cstime 17, rss 24 (indices from field 3).
    if (fields.size() > 21) {
      for (int index : {11, 12, 13, 14}) usage.cpu_seconds += std::atof(fields[index].c_str()) / ticks;
      usage.rss_bytes += std::strtoull(fields[21].c_str(), nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    usage.switches += context_switches(pid);
    for (pid_t child : children_of(pid)) pending.push_back(child);
  }
  return usage;
}

void report(const std::string& name, pid_t pid, const std::function<void()>& during) {
  const Usage before = usage_of_tree(pid);
  const auto from = Clock::now();
  during();
  const Usage after = usage_of_tree(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  std::printf("bench-recorder %s cpu_pct=%.2f wakeups_per_s=%.1f rss_mib=%.1f seconds=%.1f\n", name.c_str(),
              100.0 * (after.cpu_seconds - before.cpu_seconds) / wall,
              static_cast<double>(after.switches - before.switches) / wall,
              static_cast<double>(after.rss_bytes) / (1024.0 * 1024.0), wall);
  std::fflush(stdout);
}

void idle_for(std::chrono::seconds length) { std::this_thread::sleep_for(length); }

double record_seconds() {
  const char* value = std::getenv("PALVREN_BENCH_RECORD_SECONDS");
  return value != nullptr && std::atof(value) > 0 ? std::atof(value) : 60.0;
}

TEST(RecorderCost, IdleAndRecording) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  // Start-up's own work settles first.
  idle_for(std::chrono::seconds(15));
  report("idle_signed_out", run.full_pid(), [] { idle_for(std::chrono::seconds(30)); });

  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  idle_for(std::chrono::seconds(15));
  report("idle_signed_in", run.full_pid(), [] { idle_for(std::chrono::seconds(30)); });

  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  // The first seconds of a recording start its pieces; measure the steady
  // state.
  ASSERT_NO_FATAL_FAILURE(run.record_for(5));
  const double seconds = record_seconds();
  const std::size_t messages = run.backend.audio_messages();
  report("recording_streaming", run.full_pid(), [&] {
    ASSERT_TRUE(run.wait([&] { return run.backend.audio_messages() >= messages + static_cast<std::size_t>(seconds * 25); },
                         std::chrono::milliseconds(static_cast<long>(seconds * 4000) + 60000)));
  });
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return !run.backend.recordings_created().empty(); }, 240s)) << run.output();
  run.quit();
}

}  // namespace
}  // namespace palvren::e2e
