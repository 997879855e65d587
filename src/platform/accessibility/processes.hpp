#pragma once
// The process table the window readers find their clients with: the
// system's process lister ("/bin/ps -axc -o pid=,comm="), a liveness probe
// (signal 0) and the bundle identifier of a process.
//
// Backends: SystemProcessTable runs the real lister (by absolute path, with
// an argument vector; never a shell or PATH) and probes with kill(pid, 0);
// it knows no bundle identifiers on this system. SimulatedProcessTable
// answers from what a test sets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace palvren::platform::accessibility {

// One run of the process lister.
struct ProcessListing {
  bool started = false;  // false: the lister could not be started
  int exit_status = 0;
  std::string output;  // its standard output, as bytes
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual ProcessListing list_processes() = 0;
  // The process exists (a signal-0 probe succeeds).
  virtual bool process_exists(std::int32_t pid) = 0;
  virtual std::optional<std::string> bundle_id_for_pid(std::int32_t pid) = 0;
};

class SystemProcessTable final : public ProcessTable {
 public:
  ProcessListing list_processes() override;
  bool process_exists(std::int32_t pid) override;
  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;
};

class SimulatedProcessTable final : public ProcessTable {
 public:
  // A running process. Its line in the listing is "<pid> <name>".
  void add_process(std::int32_t pid, std::string name, std::optional<std::string> bundle_id);
  void remove_process(std::int32_t pid);
  // The lister's output in place of the generated lines (nullopt: generate).
  void set_listing_output(std::optional<std::string> output);
  void set_exit_status(int status);
  void set_cannot_start(bool cannot_start);

  std::size_t listings() const;

  ProcessListing list_processes() override;
  bool process_exists(std::int32_t pid) override;
  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;

 private:
  struct Process {
    std::string name;
    std::optional<std::string> bundle_id;
  };
  mutable std::mutex mutex_;
  std::map<std::int32_t, Process> processes_;
  std::optional<std::string> output_;
  int exit_status_ = 0;
  bool cannot_start_ = false;
  std::size_t listings_ = 0;
};

}  // namespace palvren::platform::accessibility
