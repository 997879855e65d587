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
//
// Readings for the resource monitor: list_pids() and read_process() give a
// process's parent, name and command line (identity) and its CPU time and
// resident memory (usage); ProcessSnapshot turns two readings into a CPU
// percentage. On Linux the CPU time is utime+stime of /proc/<pid>/stat, the
// memory the resident pages of /proc/<pid>/statm times the page size, the
// name the last component of argv[0] (else "comm"), and the logical CPUs
// come from sysconf. There is no responsible-process query on Linux: the
// web-content helpers of the web view are our own descendants.

#include <chrono>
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

// What read_process() fills: the parent, name and command line
// (kIdentity), the CPU time and resident memory (kUsage), or the name alone
// (kName: the cheapest reading, for listings of every process).
enum ReadingKinds : unsigned { kIdentity = 1u, kUsage = 2u, kAllReadings = 3u, kName = 4u };

// One process as read at one moment.
struct ProcessReading {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent_pid;
  std::string name;                       // raw bytes, may be empty
  std::vector<std::string> command_line;  // raw bytes per argument
  std::chrono::nanoseconds cpu_time{0};   // user + system since it started
  std::uint64_t resident_bytes = 0;
  bool operator==(const ProcessReading&) const = default;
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

  // Every running process's id.
  virtual std::vector<std::int32_t> list_pids() = 0;
  // The `kinds` of one process; absent when it has ended or cannot be read.
  virtual std::optional<ProcessReading> read_process(std::int32_t pid, unsigned kinds) = 0;
  // The number of logical CPUs (0: unknown).
  virtual std::uint32_t logical_cpu_count() = 0;
  // A monotonic clock the CPU times are measured against.
  virtual std::chrono::nanoseconds reading_time() = 0;
  // The process the system holds responsible for `pid` (absent: none known).
  virtual std::optional<std::int32_t> responsible_pid(std::int32_t pid) = 0;
  // This process's own id (absent: it cannot be obtained).
  virtual std::optional<std::int32_t> current_pid() = 0;
};

// The processes of the system with a CPU percentage per process: created
// with every reading of every process, then refresh() reads the CPU time and
// memory of the known processes, the whole of new ones, and drops ended
// ones. A process's CPU use is the percentage of one CPU it used between the
// two last refreshes; it is 0 until the process has been seen twice, and
// cpu_measured() is false until a refresh followed another one (the reading
// at creation only gives a baseline and the first refresh usually comes a
// moment later). Not thread-safe.
class ProcessSnapshot {
 public:
  struct Process {
    std::int32_t pid = 0;
    std::optional<std::int32_t> parent_pid;
    std::string name;
    std::vector<std::string> command_line;
    float cpu_usage = 0.0f;  // percent of one CPU
    std::uint64_t resident_bytes = 0;
    std::chrono::nanoseconds cpu_time{0};
  };

  explicit ProcessSnapshot(std::shared_ptr<ProcessTable> table);
  void refresh();

  const std::map<std::int32_t, Process>& processes() const { return processes_; }
  const Process* find(std::int32_t pid) const;
  std::uint32_t cpu_count() const { return cpu_count_; }
  bool cpu_measured() const { return refreshes_ >= 2; }
  ProcessTable& table() const { return *table_; }

 private:
  std::shared_ptr<ProcessTable> table_;
  std::map<std::int32_t, Process> processes_;
  std::uint32_t cpu_count_ = 0;
  std::chrono::nanoseconds taken_at_{0};
  unsigned refreshes_ = 0;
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

  // Readings: a process added above reads its record's parent and name with
  // no command line, no CPU time and no memory until these set them.
  void set_command_line(std::int32_t pid, std::vector<std::string> arguments);
  void set_usage(std::int32_t pid, std::chrono::nanoseconds cpu_time, std::uint64_t resident_bytes);
  void set_responsible_pid(std::int32_t pid, std::optional<std::int32_t> responsible);
  void set_logical_cpu_count(std::uint32_t count);
  void set_current_pid(std::optional<std::int32_t> pid);
  void advance_reading_time(std::chrono::nanoseconds by);
  // How many read_process() calls asked for kIdentity, and for kName alone.
  std::size_t identity_reads() const;
  std::size_t name_reads() const;

  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;
  std::optional<std::string> localized_name_for_pid(std::int32_t pid) override;
  std::optional<std::int32_t> parent_pid(std::int32_t pid) override;
  std::optional<FrontmostApplication> frontmost_application() override;
  std::optional<os_version::Version> os_version() override;
  bool process_exists(std::int32_t pid) override;
  std::vector<std::int32_t> list_pids() override;
  std::optional<ProcessReading> read_process(std::int32_t pid, unsigned kinds) override;
  std::uint32_t logical_cpu_count() override;
  std::chrono::nanoseconds reading_time() override;
  std::optional<std::int32_t> responsible_pid(std::int32_t pid) override;
  std::optional<std::int32_t> current_pid() override;

 private:
  struct Usage {
    std::vector<std::string> command_line;
    std::chrono::nanoseconds cpu_time{0};
    std::uint64_t resident_bytes = 0;
    std::optional<std::int32_t> responsible;
  };
  mutable std::mutex mutex_;
  std::map<std::int32_t, ProcessRecord> processes_;
  std::map<std::int32_t, Usage> usage_;
  std::uint32_t cpus_ = 1;
  std::optional<std::int32_t> current_pid_ = 1;
  std::chrono::nanoseconds now_{0};
  std::size_t identity_reads_ = 0;
  std::size_t name_reads_ = 0;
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
  std::vector<std::int32_t> list_pids() override;
  std::optional<ProcessReading> read_process(std::int32_t pid, unsigned kinds) override;
  std::uint32_t logical_cpu_count() override;
  std::chrono::nanoseconds reading_time() override;
  std::optional<std::int32_t> responsible_pid(std::int32_t pid) override;
  std::optional<std::int32_t> current_pid() override;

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

// The fields of /proc/<pid>/stat the readings use.
struct StatFields {
  std::string comm;  // between the first "(" and the last ")"
  std::int32_t parent_pid = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
};
std::optional<StatFields> parse_stat(std::string_view stat);
// The resident pages (second field) of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident(std::string_view statm);
// The arguments of /proc/<pid>/cmdline (NUL-separated, a trailing NUL).
std::vector<std::string> split_cmdline(std::string_view cmdline);

// The process's table: the one installed last, else /proc on Linux.
std::shared_ptr<ProcessTable> default_process_table();
void set_default_process_table(std::shared_ptr<ProcessTable> table);

}  // namespace palvren::platform::process_table
