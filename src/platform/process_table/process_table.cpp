#include "platform/process_table/process_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palvren::platform::process_table {
namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::mutex g_mutex;
std::shared_ptr<ProcessTable> g_table;

}  // namespace

// ---- simulated -----------------------------------------------------------------

void SimulatedProcessTable::add_process(ProcessRecord record) {
  std::lock_guard lock(mutex_);
  processes_[record.pid] = std::move(record);
}

void SimulatedProcessTable::remove_process(std::int32_t pid) {
  std::lock_guard lock(mutex_);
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

// ---- Linux ------------------------------------------------------------------------

std::vector<ExecutableRow> default_executable_rows() {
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
  skip_space();
  std::int32_t parent = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc{} || ptr == rest.data() || parent < 0) return std::nullopt;
  return parent;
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
  const auto target = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec && !target.empty()) {
    std::string name = target.filename().string();
    // A replaced executable reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  auto cmdline = read_file(dir + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  const std::string first = cmdline->substr(0, cmdline->find('\0'));
  std::string name = std::filesystem::path(first.substr(0, first.find(' '))).filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> LinuxProcessTable::bundle_id_for_pid(std::int32_t pid) {
  auto name = executable_name(pid);
  if (!name) return std::nullopt;
  std::lock_guard lock(mutex_);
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

std::shared_ptr<ProcessTable> default_process_table() {
  std::lock_guard lock(g_mutex);
  if (!g_table) g_table = std::make_shared<LinuxProcessTable>();
  return g_table;
}

void set_default_process_table(std::shared_ptr<ProcessTable> table) {
  std::lock_guard lock(g_mutex);
  g_table = std::move(table);
}

}  // namespace palvren::platform::process_table
