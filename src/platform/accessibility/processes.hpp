#pragma once
// The process table the window readers find their clients with: a listing
// of every process as "<pid> <name>" lines, a liveness probe and the bundle
// identifier of a process.
//
// Backends: SystemProcessTable answers from the system's process table
// (process_table::ProcessTable: /proc on Linux) and starts no process; one
// listing serves every reader for `listing_reuse` (a share of the poll
// period), so one poll reads the table once however many clients and names
// it looks for. SimulatedProcessTable answers from what a test sets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace palvren::platform::process_table {
class ProcessTable;
}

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

// How long one listing of the system's table is reused: below the readers'
// 500-ms poll period, so each poll reads the table once.
inline constexpr std::chrono::milliseconds kListingReuse{400};
// How long a process's name is trusted before it is read again: a listing
// reads the names of new processes, and of each known one at most this
// often (a process that runs another program keeps its id).
inline constexpr std::chrono::milliseconds kNameReuse{5000};

class SystemProcessTable final : public ProcessTable {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // The system's table (process_table::default_process_table()) unless one
  // is given.
  explicit SystemProcessTable(std::shared_ptr<process_table::ProcessTable> table = nullptr,
                              std::chrono::milliseconds listing_reuse = kListingReuse, Now now = nullptr,
                              std::chrono::milliseconds name_reuse = kNameReuse);

  ProcessListing list_processes() override;
  bool process_exists(std::int32_t pid) override;
  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;

  // How many times the system's table was read for a listing.
  std::size_t table_reads() const;

 private:
  struct KnownName {
    std::string name;  // empty: the process has none
    std::chrono::steady_clock::time_point read_at;
  };
  std::shared_ptr<process_table::ProcessTable> table_;
  std::chrono::milliseconds reuse_;
  Now now_;
  std::chrono::milliseconds name_reuse_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
  ProcessListing listing_;
  std::map<std::int32_t, KnownName> names_;
  std::size_t table_reads_ = 0;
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
