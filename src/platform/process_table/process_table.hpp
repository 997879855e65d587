#pragma once
// The process table meeting detection names microphone holders with: the
// bundle identifier, localized name and parent of a process, the frontmost
// application and the operating-system version.
//
// Backends: LinuxProcessTable reads /proc (the parent from the fields after
// the last ")" of /proc/<pid>/stat, the name from the executable's path,
// never the 15-byte "comm"); bundle identifiers come from a small table of
// Linux executables mapped onto the bundle identifiers of the tracked
// applications (else the executable's name). It knows no frontmost
// application. SimulatedProcessTable answers from what a test or a scenario
// file scripts.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_version/os_version.hpp"

namespace palvren::platform::process_table {

// One process as the table knows it.
struct ProcessRecord {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent_pid;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;  // the localized application name
  bool operator==(const ProcessRecord&) const = default;
};

// The frontmost application: its process and bundle identifier.
struct FrontmostApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  bool operator==(const FrontmostApplication&) const = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Absent when there is no such process or it has none (an empty text
  // counts as none).
  virtual std::optional<std::string> bundle_id_for_pid(std::int32_t pid) = 0;
  virtual std::optional<std::string> localized_name_for_pid(std::int32_t pid) = 0;
  // The parent process, absent when the process's information cannot be
  // read.
  virtual std::optional<std::int32_t> parent_pid(std::int32_t pid) = 0;
  virtual std::optional<FrontmostApplication> frontmost_application() = 0;
  // The operating-system version (absent: unknown).
  virtual std::optional<os_version::Version> os_version() = 0;
  // Whether a process of that id runs.
  virtual bool process_exists(std::int32_t pid) = 0;
};

// A scripted process table. Thread-safe.
class SimulatedProcessTable final : public ProcessTable {
 public:
  SimulatedProcessTable() = default;
  explicit SimulatedProcessTable(os_version::Version version) : version_(version) {}

  void add_process(ProcessRecord record);
  void remove_process(std::int32_t pid);
  void set_frontmost(std::optional<FrontmostApplication> frontmost);
  void set_os_version(std::optional<os_version::Version> version);
  std::vector<ProcessRecord> processes() const;

  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;
  std::optional<std::string> localized_name_for_pid(std::int32_t pid) override;
  std::optional<std::int32_t> parent_pid(std::int32_t pid) override;
  std::optional<FrontmostApplication> frontmost_application() override;
  std::optional<os_version::Version> os_version() override;
  bool process_exists(std::int32_t pid) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::int32_t, ProcessRecord> processes_;
  std::optional<FrontmostApplication> frontmost_;
  std::optional<os_version::Version> version_ = os_version::Version{14, 5, 0};
};

// A Linux executable's name (the last component of its path) mapped onto a
// bundle identifier.
struct ExecutableRow {
  std::string executable;
  std::string bundle_id;
};
// zoom, chrome/chromium, firefox, msedge, Discord, slack, teams.
std::vector<ExecutableRow> default_executable_rows();

// /proc. The OS version is the product version (os_version), so the code
// paths of systems that attribute processes run.
class LinuxProcessTable final : public ProcessTable {
 public:
  explicit LinuxProcessTable(std::vector<ExecutableRow> rows = default_executable_rows(),
                             std::string proc_root = "/proc");
  // Rows added later win over earlier ones (tests map their own children).
  void add_row(ExecutableRow row);

  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;
  std::optional<std::string> localized_name_for_pid(std::int32_t pid) override;
  std::optional<std::int32_t> parent_pid(std::int32_t pid) override;
  std::optional<FrontmostApplication> frontmost_application() override;
  std::optional<os_version::Version> os_version() override;
  bool process_exists(std::int32_t pid) override;

  // The executable's file name of a process (from the /proc/<pid>/exe link,
  // else the first word of its command line).
  std::optional<std::string> executable_name(std::int32_t pid);

 private:
  mutable std::mutex mutex_;
  std::vector<ExecutableRow> rows_;
  std::string root_;
};

// The parent pid in the text of a /proc/<pid>/stat file: the second field
// after the last ")" (the name in parentheses may hold spaces and ")").
std::optional<std::int32_t> parse_stat_parent(std::string_view stat);

// The process's table: the one installed last, else /proc on Linux.
std::shared_ptr<ProcessTable> default_process_table();
void set_default_process_table(std::shared_ptr<ProcessTable> table);

}  // namespace palvren::platform::process_table
