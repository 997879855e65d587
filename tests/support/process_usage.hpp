#pragma once
// What a process and everything it started cost, read from /proc: CPU time
// (its own, that of the children it has reaped, and that of its live
// descendants), thread wake-ups (context switches of every thread) and
// resident memory. For measured runs of the real executable.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace palvren::testing {

struct ProcessUsage {
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
  std::uint64_t rss_bytes = 0;
};

namespace detail {

inline std::string read_proc_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields after the name of /proc/<pid>/stat, field 3 (the state) first.
inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return fields;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const auto fields = stat_fields(static_cast<pid_t>(pid));
    if (fields.size() > 1 && std::atol(fields[1].c_str()) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

inline std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream status(read_proc_text(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
    }
  }
  return total;
}

}  // namespace detail

// `root` and every live descendant of it.
inline ProcessUsage process_tree_usage(pid_t root) {
  ProcessUsage usage;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<pid_t> pending{root};
  std::set<pid_t> seen;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    const auto fields = detail::stat_fields(pid);
    // From field 3: utime (14), stime (15), cutime (16), cstime (17), rss (24).
    if (fields.size() > 21) {
      for (int index : {11, 12, 13, 14}) usage.cpu_seconds += std::atof(fields[index].c_str()) / ticks;
      usage.rss_bytes += std::strtoull(fields[21].c_str(), nullptr, 10) * page;
    }
    usage.switches += detail::context_switches(pid);
    for (pid_t child : detail::children_of(pid)) pending.push_back(child);
  }
  return usage;
}

}  // namespace palvren::testing
