/*
 * Answers who a process is and what it uses, from scripted maps in one implementation of
 * ProcessTable and from a /proc tree in the other. ProcessSnapshot works with either: it lists the
 * pids, reads each one, and on refresh() compares the new CPU totals with the ones it kept. The
 * /proc side reads small text files and hands them to free parse functions, which touch no files
 * and return nullopt on text they cannot use. Processes may end between the listing and the
 * reading, so an absent reading is an ordinary result and that pid is skipped. One shared default
 * table is kept behind a lock, created on first request unless one was installed.
 */
#include "platform/process_table/process_table.hpp"

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "utils/file_read.hpp"

namespace palvren::platform::process_table {
namespace {

// Turns a present but empty text into nullopt, so a record scripted with "" answers the same as
// one without a value.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_file(const std::string& path) { return util::read_whole_file(path); }

// Guards only the g_table pointer; calls on the table itself rely on that table's own locking.
std::mutex g_mutex;
std::shared_ptr<ProcessTable> g_table;

}  // namespace

// ---- simulated -----------------------------------------------------------------

void SimulatedProcessTable::add_process(ProcessRecord record) {
  std::lock_guard lock(mutex_);
  // Replaces a record already stored under this pid. std::move is only a cast and the assignment
  // runs after the key was used, so record.pid is still intact for the lookup.
  processes_[record.pid] = std::move(record);
}

void SimulatedProcessTable::remove_process(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Only the record goes. The entry in usage_ stays, so a process added again under this pid reads
  // the command line and usage set before.
  processes_.erase(pid);
}

void SimulatedProcessTable::set_frontmost(std::optional<FrontmostApplication> frontmost) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(frontmost);
}

void SimulatedProcessTable::set_os_version(std::optional<os_version::Version> version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

std::vector<ProcessRecord> SimulatedProcessTable::processes() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessRecord> out;
  for (const auto& [pid, record] : processes_) out.push_back(record);
  return out;
}

std::optional<std::string> SimulatedProcessTable::bundle_id_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : non_empty(it->second.bundle_id);
}

std::optional<std::string> SimulatedProcessTable::localized_name_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : non_empty(it->second.name);
}

std::optional<std::int32_t> SimulatedProcessTable::parent_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : it->second.parent_pid;
}

std::optional<FrontmostApplication> SimulatedProcessTable::frontmost_application() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

std::optional<os_version::Version> SimulatedProcessTable::os_version() {
  std::lock_guard lock(mutex_);
  return version_;
}

bool SimulatedProcessTable::process_exists(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  return processes_.contains(pid);
}

void SimulatedProcessTable::set_command_line(std::int32_t pid, std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  // Creates the usage entry if there is none, so the setters may run before add_process().
  // read_process() still returns nothing until the record exists.
  usage_[pid].command_line = std::move(arguments);
}

void SimulatedProcessTable::set_usage(std::int32_t pid, std::chrono::nanoseconds cpu_time,
                                      std::uint64_t resident_bytes) {
  std::lock_guard lock(mutex_);
  // cpu_time is the total since the process started, not an increment: to script 50% over 2 s,
  // raise it by 1 s and advance the reading time by 2 s. The command line and responsible pid of
  // the entry are left alone.
  auto& usage = usage_[pid];
  usage.cpu_time = cpu_time;
  usage.resident_bytes = resident_bytes;
}

void SimulatedProcessTable::set_responsible_pid(std::int32_t pid, std::optional<std::int32_t> responsible) {
  std::lock_guard lock(mutex_);
  usage_[pid].responsible = responsible;
}

void SimulatedProcessTable::set_logical_cpu_count(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  cpus_ = count;
}

void SimulatedProcessTable::set_current_pid(std::optional<std::int32_t> pid) {
  std::lock_guard lock(mutex_);
  current_pid_ = pid;
}

void SimulatedProcessTable::advance_reading_time(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // The simulated clock moves only here. A snapshot refreshed without advancing it sees no elapsed
  // time and reports 0% for the processes.
  now_ += by;
}

std::size_t SimulatedProcessTable::identity_reads() const {
  std::lock_guard lock(mutex_);
  return identity_reads_;
}

std::size_t SimulatedProcessTable::name_reads() const {
  std::lock_guard lock(mutex_);
  return name_reads_;
}

std::vector<std::int32_t> SimulatedProcessTable::list_pids() {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> out;
  for (const auto& [pid, record] : processes_) out.push_back(pid);
  return out;
}

std::optional<ProcessReading> SimulatedProcessTable::read_process(std::int32_t pid, unsigned kinds) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  // Returns before the counters below, so reads of an unknown pid are not counted.
  if (it == processes_.end()) return std::nullopt;
  ProcessReading reading;
  reading.pid = pid;
  auto usage = usage_.find(pid);
  if (kinds & kIdentity) {
    ++identity_reads_;
    reading.parent_pid = it->second.parent_pid;
    if (usage != usage_.end()) reading.command_line = usage->second.command_line;
  }
  // An equality test, not a bit test: kName combined with other kinds still fills the name below
  // but does not count as a name read.
  if (kinds == kName) ++name_reads_;
  if (kinds & (kIdentity | kName)) reading.name = it->second.name.value_or("");
  if ((kinds & kUsage) && usage != usage_.end()) {
    reading.cpu_time = usage->second.cpu_time;
    reading.resident_bytes = usage->second.resident_bytes;
  }
  return reading;
}

std::uint32_t SimulatedProcessTable::logical_cpu_count() {
  std::lock_guard lock(mutex_);
  return cpus_;
}

std::chrono::nanoseconds SimulatedProcessTable::reading_time() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::optional<std::int32_t> SimulatedProcessTable::responsible_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = usage_.find(pid);
  return it == usage_.end() ? std::nullopt : it->second.responsible;
}

std::optional<std::int32_t> SimulatedProcessTable::current_pid() {
  std::lock_guard lock(mutex_);
  return current_pid_;
}

// ---- snapshot ---------------------------------------------------------------------

namespace {

// A process first seen: no CPU use measured yet.
ProcessSnapshot::Process first_seen(ProcessReading&& reading) {
  // The values are positional and must follow the member order of ProcessSnapshot::Process; 0.0f
  // lands in cpu_usage. The CPU total is kept as the baseline for the next refresh().
  return ProcessSnapshot::Process{reading.pid,  reading.parent_pid,     std::move(reading.name),
                                  std::move(reading.command_line), 0.0f, reading.resident_bytes,
                                  reading.cpu_time};
}

}  // namespace

// The table must not be null, as it is used at once. The CPU count is read here only; refresh()
// does not update it.
ProcessSnapshot::ProcessSnapshot(std::shared_ptr<ProcessTable> table) : table_(std::move(table)) {
  cpu_count_ = table_->logical_cpu_count();
  taken_at_ = table_->reading_time();
  for (const auto pid : table_->list_pids()) {
    auto reading = table_->read_process(pid, kAllReadings);
    if (reading) processes_[pid] = first_seen(std::move(*reading));
  }
}

// Builds the new map beside the old one, so a pid that is no longer listed or no longer readable
// drops out by not being copied over.
void ProcessSnapshot::refresh() {
  const auto now = table_->reading_time();
  const auto elapsed = now - taken_at_;
  std::map<std::int32_t, Process> next;
  for (const auto pid : table_->list_pids()) {
    auto known = processes_.find(pid);
    if (known == processes_.end()) {
      auto reading = table_->read_process(pid, kAllReadings);
      if (reading) next[pid] = first_seen(std::move(*reading));
      continue;
    }
    // A known process is asked for usage alone; its name, parent and command line are carried over
    // from the first reading, which spares reading them on each refresh.
    auto reading = table_->read_process(pid, kUsage);
    if (!reading) continue;
    Process process = std::move(known->second);
    // Durations are signed, so a total lower than the last one gives a negative difference, which
    // ends as 0% below instead of wrapping to a huge value.
    const auto used = reading->cpu_time - process.cpu_time;
    // Example: a total going from 2.0 s to 2.5 s over 2 s elapsed gives 25. Two threads busy for
    // the whole interval give 200, as the figure is not divided by the CPU count. The elapsed
    // check also prevents a division by zero.
    process.cpu_usage = elapsed.count() > 0 && used.count() > 0
                            ? static_cast<float>(100.0 * static_cast<double>(used.count()) /
                                                 static_cast<double>(elapsed.count()))
                            : 0.0f;
    process.cpu_time = reading->cpu_time;
    process.resident_bytes = reading->resident_bytes;
    next[pid] = std::move(process);
  }
  // Replace the map only after the loop, since the loop still looks up and moves entries out of
  // the old one.
  processes_ = std::move(next);
  taken_at_ = now;
  ++refreshes_;
}

// The pointer refers into the map that refresh() replaces, so it must not be kept across a
// refresh.
const ProcessSnapshot::Process* ProcessSnapshot::find(std::int32_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

// ---- Linux ------------------------------------------------------------------------

std::vector<ExecutableRow> default_executable_rows() {
  // The lookup compares names exactly, including case, hence separate rows for "Discord" and
  // "discord". Several executables may share one identifier.
  return {
      {"zoom", "us.zoom.xos"},
      {"ZoomLauncher", "us.zoom.xos"},
      {"teams", "com.microsoft.teams2"},
      {"teams-for-linux", "com.microsoft.teams2"},
      {"chrome", "com.google.Chrome"},
      {"google-chrome", "com.google.Chrome"},
      {"chromium", "com.google.Chrome"},
      {"chromium-browser", "com.google.Chrome"},
      {"firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"msedge", "com.microsoft.edgemac"},
      {"microsoft-edge", "com.microsoft.edgemac"},
      {"Discord", "com.hnc.Discord"},
      {"discord", "com.hnc.Discord"},
      {"slack", "com.tinyspeck.slackmacgap"},
  };
}

std::optional<std::int32_t> parse_stat_parent(std::string_view stat) {
  // Search from the end, because the name may itself hold ")". In "42 (a) b) S 7 42" the last ")"
  // leaves " S 7 42", and the parent is 7.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " <state> <ppid> ..."
  auto skip_space = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_space();
  const auto state_end = rest.find(' ');
  if (state_end == std::string_view::npos || state_end == 0) return std::nullopt;
  rest.remove_prefix(state_end);
  // from_chars accepts no leading blanks, so they must be skipped before the number.
  skip_space();
  std::int32_t parent = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  // Parent 0 is accepted, as the first process has no parent; a negative one is not.
  if (ec != std::errc{} || ptr == rest.data() || parent < 0) return std::nullopt;
  return parent;
}

// Stricter than parse_stat_parent(): it needs the opening parenthesis, 13 fields after the name,
// and whole numbers in the three fields it uses, else there is no result at all.
std::optional<StatFields> parse_stat(std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.comm = std::string(stat.substr(open + 1, close - open - 1));
  // Fields after ")": state(3) ppid(4) pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime(14) stime(15).
  std::vector<std::string_view> rest;
  std::string_view tail = stat.substr(close + 1);
  // Stops at the 13th field, since nothing after stime is needed.
  while (!tail.empty() && rest.size() < 13) {
    while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\n')) tail.remove_prefix(1);
    if (tail.empty()) break;
    const auto end = tail.find_first_of(" \n");
    rest.push_back(tail.substr(0, end));
    tail = end == std::string_view::npos ? std::string_view{} : tail.substr(end);
  }
  if (rest.size() < 13) return std::nullopt;
  // The whole field must be digits that fit the type, so "12x" or an overflowing count fails
  // instead of yielding a partial value.
  auto number = [](std::string_view text, auto& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size();
  };
  // An index here is the field's number in the file minus 3: ppid is field 4 and so rest[1], utime
  // is 14 and rest[11], stime is 15 and rest[12].
  if (!number(rest[1], fields.parent_pid) || fields.parent_pid < 0) return std::nullopt;
  if (!number(rest[11], fields.utime) || !number(rest[12], fields.stime)) return std::nullopt;
  return fields;
}

// Returns pages, not bytes; the caller multiplies by the page size. "2500 640 300" gives 640.
std::optional<std::uint64_t> parse_statm_resident(std::string_view statm) {
  const auto first = statm.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = statm.substr(first + 1);
  const auto end = rest.find_first_of(" \n");
  rest = rest.substr(0, end);
  std::uint64_t pages = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
  if (ec != std::errc{} || ptr != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return pages;
}

// "ls\0-l\0" gives "ls" and "-l": the last NUL ends an argument and does not start an empty one.
// Empty arguments between two NULs are kept, and a last piece without a NUL is taken too.
std::vector<std::string> split_cmdline(std::string_view cmdline) {
  std::vector<std::string> out;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    out.emplace_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return out;
}

LinuxProcessTable::LinuxProcessTable(std::vector<ExecutableRow> rows, std::string proc_root)
    : rows_(std::move(rows)), root_(std::move(proc_root)) {}

void LinuxProcessTable::add_row(ExecutableRow row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(row));
}

std::optional<std::string> LinuxProcessTable::executable_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = root_ + "/" + std::to_string(pid);
  std::error_code ec;
  // The error_code form does not throw on a link that cannot be read, as with kernel threads or
  // processes of another user; the command line is tried instead.
  const auto target = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec && !target.empty()) {
    std::string name = target.filename().string();
    // A replaced executable reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // "foo (deleted)" becomes "foo". The strict size comparison keeps the result from becoming
    // empty.
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  auto cmdline = read_file(dir + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  // Cut at the first NUL for argv[0], then at the first space, for processes that write their
  // whole title into one argument: "/opt/x/chrome --type=renderer" gives "chrome".
  const std::string first = cmdline->substr(0, cmdline->find('\0'));
  std::string name = std::filesystem::path(first.substr(0, first.find(' '))).filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> LinuxProcessTable::bundle_id_for_pid(std::int32_t pid) {
  auto name = executable_name(pid);
  if (!name) return std::nullopt;
  // Taken only after the files were read: the mutex guards rows_, and holding it during file
  // access would make other callers wait.
  std::lock_guard lock(mutex_);
  // add_row() appends without replacing, so searching from the back lets the newest row for an
  // executable win.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->executable == *name) return it->bundle_id;
  }
  return name;
}

std::optional<std::string> LinuxProcessTable::localized_name_for_pid(std::int32_t pid) {
  return executable_name(pid);
}

std::optional<std::int32_t> LinuxProcessTable::parent_pid(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file(root_ + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parse_stat_parent(*stat);
}

std::optional<FrontmostApplication> LinuxProcessTable::frontmost_application() { return std::nullopt; }

std::optional<os_version::Version> LinuxProcessTable::os_version() {
  const auto& text = os_version::product_version();
  if (!text) return std::nullopt;
  return os_version::parse_version(*text);
}

bool LinuxProcessTable::process_exists(std::int32_t pid) {
  if (pid <= 0) return false;
  std::error_code ec;
  return std::filesystem::exists(root_ + "/" + std::to_string(pid) + "/stat", ec);
}

std::vector<std::int32_t> LinuxProcessTable::list_pids() {
  std::vector<std::int32_t> out;
  DIR* dir = ::opendir(root_.c_str());
  // A root that cannot be opened gives an empty list, which ProcessSnapshot::refresh() treats as
  // all processes having ended.
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    std::int32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole entry name must be a positive number, which leaves out entries such as "self" and
    // "..". The pids come in directory order, not sorted.
    if (ec == std::errc{} && ptr == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

namespace {

// The last component of argv[0] (a process that rewrote its title into one
// argument keeps the first word), else the kernel's 15-byte name.
std::string name_from(const std::vector<std::string>& command_line, const std::string& dir,
                      const std::optional<std::string>& stat_comm) {
  std::string name;
  if (!command_line.empty()) {
    const std::string& first = command_line.front();
    // A title such as "nginx: worker process" gives "nginx:".
    name = std::filesystem::path(first.substr(0, first.find(' '))).filename().string();
  }
  // Reached with an empty command line, as kernel threads have, or when argv[0] has no last
  // component. The name from stat serves only if the comm file cannot be read.
  if (name.empty()) {
    auto comm = read_file(dir + "/comm");
    name = comm ? comm->substr(0, comm->find('\n')) : stat_comm.value_or(std::string());
  }
  return name;
}

}  // namespace

std::optional<ProcessReading> LinuxProcessTable::read_process(std::int32_t pid, unsigned kinds) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = root_ + "/" + std::to_string(pid);
  ProcessReading reading;
  reading.pid = pid;
  // Holds for kName alone; combined with other kinds the name is filled further down, where stat
  // is read as well.
  if (kinds == kName) {
    // One file, where a listing of every process needs no more.
    auto cmdline = read_file(dir + "/cmdline");
    if (!cmdline) return std::nullopt;
    reading.name = name_from(split_cmdline(*cmdline), dir, std::nullopt);
    return reading;
  }
  auto stat_text = read_file(dir + "/stat");
  // For the kinds from here on stat is required, while a missing cmdline or statm merely leaves
  // its fields empty or 0.
  if (!stat_text) return std::nullopt;
  auto stat = parse_stat(*stat_text);
  if (!stat) return std::nullopt;
  if (kinds & (kIdentity | kName)) {
    if (auto cmdline = read_file(dir + "/cmdline")) reading.command_line = split_cmdline(*cmdline);
    reading.name = name_from(reading.command_line, dir, stat->comm);
  }
  // The command line was needed above to derive the name, so it is cleared again when identity was
  // not asked for.
  if (kinds & kIdentity) reading.parent_pid = stat->parent_pid;
  else reading.command_line.clear();
  if (kinds & kUsage) {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (ticks > 0) {
      const auto total = stat->utime + stat->stime;
      // Whole seconds are split off before scaling, because multiplying a large tick total by a
      // billion could overflow 64 bits. With 100 ticks per second, 12345 ticks give 123 s and a
      // remainder of 45, which is 450,000,000 ns.
      const auto seconds = total / static_cast<std::uint64_t>(ticks);
      const auto remainder = total % static_cast<std::uint64_t>(ticks);
      reading.cpu_time = std::chrono::seconds(seconds) +
                         std::chrono::nanoseconds(remainder * 1'000'000'000ull / static_cast<std::uint64_t>(ticks));
    }
    if (auto statm = read_file(dir + "/statm")) {
      if (auto pages = parse_statm_resident(*statm); pages && page > 0) {
        // For example, 640 pages of 4096 bytes are 2,621,440 bytes.
        reading.resident_bytes = *pages * static_cast<std::uint64_t>(page);
      }
    }
  }
  return reading;
}

std::uint32_t LinuxProcessTable::logical_cpu_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which becomes 0 for unknown instead of a huge unsigned number.
  return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

std::chrono::nanoseconds LinuxProcessTable::reading_time() {
  // The monotonic clock is unaffected by changes to the wall time, which would otherwise distort
  // the elapsed time between two refreshes.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::optional<std::int32_t> LinuxProcessTable::responsible_pid(std::int32_t) { return std::nullopt; }

std::optional<std::int32_t> LinuxProcessTable::current_pid() { return static_cast<std::int32_t>(::getpid()); }

std::shared_ptr<ProcessTable> default_process_table() {
  std::lock_guard lock(g_mutex);
  // Checked and created under the lock, so concurrent first callers get the same table.
  if (!g_table) g_table = std::make_shared<LinuxProcessTable>();
  return g_table;
}

void set_default_process_table(std::shared_ptr<ProcessTable> table) {
  std::lock_guard lock(g_mutex);
  // Installing null makes the next default_process_table() create a new LinuxProcessTable. Callers
  // that already hold the former table keep using it, as they share its ownership.
  g_table = std::move(table);
}

}  // namespace palvren::platform::process_table
