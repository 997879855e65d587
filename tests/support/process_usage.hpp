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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace palvren::testing {

struct ProcessUsage {
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
  std::uint64_t rss_bytes = 0;
  // CPU seconds and context switches by thread name, over the whole tree
  // (a live child's threads under their own names).
  std::map<std::string, std::pair<double, std::uint64_t>> threads;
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

// Adds every thread of `pid` to `usage`: its context switches, and its CPU
// seconds and switches under its name.
inline void add_threads(pid_t pid, ProcessUsage& usage) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream status(read_proc_text(task.path() / "status"));
    std::string line, name;
    std::uint64_t switches = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
    }
    const std::string stat = read_proc_text(task.path() / "stat");
    double cpu = 0;
    if (const auto close = stat.rfind(')'); close != std::string::npos && close + 2 <= stat.size()) {
      std::istringstream in(stat.substr(close + 2));
      std::string field;
      for (int index = 3; index <= 15 && (in >> field); ++index) {
        if (index == 14 || index == 15) cpu += std::atof(field.c_str()) / ticks;
      }
    }
    usage.switches += switches;
    auto& entry = usage.threads[name];
    entry.first += cpu;
    entry.second += switches;
  }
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
    detail::add_threads(pid, usage);
    for (pid_t child : detail::children_of(pid)) pending.push_back(child);
  }
  return usage;
}

}  // namespace palvren::testing
