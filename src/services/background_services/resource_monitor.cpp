/*
 * Records CPU, memory, disk and network gauges on each tick while the gate is open. The process
 * family is found first through parent links and then by the responsible process, and each member
 * is sorted into native or webview by its command line and name. CPU needs two readings to
 * compare, so all ticks of a started monitor share one locked snapshot. The folder walk runs as a
 * blocking job after that lock is released, and a walk cut short by its bounds records no disk
 * gauge.
 */
#include "services/background_services/resource_monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "apis/middleware/track_network_io.hpp"
#include "logging/log.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "services/statsig/statsig.hpp"
#include "shared/app_settings.hpp"
#include "telemetry/otel.hpp"

namespace palvren::services::background_services {
namespace {

constexpr const char* kTarget = "services::background_services::resource_monitor";
using telemetry::MetricName;

// The order matches the slots in emit_per_view: native is 0, webview is 1.
constexpr std::array<ResourceView, 2> kViews = {ResourceView::Native, ResourceView::Webview};

// Only ASCII matters to the tests below, so bytes that are not valid text
// never match and need no replacing.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matched as substrings of a lowered name, so every entry must be in lower case.
constexpr std::array<std::string_view, 6> kWebviewNames = {
    "msedgewebview2", "web content", "com.apple.webkit",
    // The helpers of the web view on Linux.
    "webkitwebprocess", "webkitnetworkprocess", "webkitgpuprocess"};

// Compares whole components: /a/b/c is inside /a/b, but /a/bc is not, which a plain prefix test
// would accept. Equal paths count as inside, so the caller tests equality first.
bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// One walk's shared budget.
struct Walk {
  const DiskWalkLimits& limits;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t entries = 0;
  // Once set it stays set, so every level of the recursion and the loop over folders unwind.
  bool stopped = false;

  bool count_entry() {
    if (++entries > limits.max_entries) stopped = true;
    // The clock is read once per 256 entries to keep the count cheap, so a walk of fewer entries
    // has no time limit and a longer one can pass the deadline before it stops.
    if ((entries & 0xff) == 0 && std::chrono::steady_clock::now() > deadline) stopped = true;
    return !stopped;
  }
};

// Sums the directory open at `fd` (taken over and closed here).
std::uint64_t walk_directory(int fd, std::uint32_t depth, Walk& walk) {
  DIR* dir = ::fdopendir(fd);
  // fdopendir owns the descriptor only on success; after a failure it is still ours to close.
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (!walk.stopped) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!walk.count_entry()) break;
    struct stat info {};
    // A link reports its own length and is never taken for a directory, which also rules out loops
    // through links. An entry deleted since readdir is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The starting folder has depth 0. With max_depth 64 a folder at depth 64 is still read, and
      // a folder inside it stops the whole walk, not just this branch.
      if (depth + 1 > walk.limits.max_depth) {
        walk.stopped = true;
        break;
      }
      // O_NOFOLLOW: a directory swapped for a link after the stat above is
      // not entered.
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Each level keeps its directory open while a child is walked, so max_depth also bounds the
      // open descriptors: 65 at a depth of 64.
      if (child >= 0) total += walk_directory(child, depth + 1, walk);
      continue;
    }
    total += static_cast<std::uint64_t>(info.st_size);
  }
  ::closedir(dir);
  return total;
}

std::uint64_t size_of(const std::filesystem::path& dir, Walk& walk) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return walk_directory(fd, 0, walk);
}

}  // namespace

std::string_view view_label(ResourceView view) { return view == ResourceView::Webview ? "webview" : "native"; }

std::vector<std::filesystem::path> get_disk_dirs(shared::AppSettingsService* settings,
                                                 const std::vector<std::filesystem::path>& base) {
  std::vector<std::filesystem::path> dirs = base;
  if (settings) {
    auto read = settings->get_app_settings();
    if (read && read->settings.save_recordings_to_computer) dirs.push_back(read->settings.recording_location);
  }
  return dirs;
}

std::vector<std::filesystem::path> distinct_disk_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::filesystem::path> resolved;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // is_inside compares names only, so links and relative parts must be resolved first. The
    // error_code form lets a missing folder be dropped instead of throwing.
    auto canonical = std::filesystem::canonical(dir, ec);
    if (!ec) resolved.push_back(std::move(canonical));
  }
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < resolved.size() && !covered; ++j) {
      if (i == j) continue;
      // The same folder twice keeps its first place.
      if (resolved[i] == resolved[j]) covered = j < i;
      else covered = is_inside(resolved[i], resolved[j]);
    }
    if (!covered) out.push_back(resolved[i]);
  }
  return out;
}

DiskSize total_size_bytes(const std::vector<std::filesystem::path>& dirs, const DiskWalkLimits& limits) {
  Walk walk{limits, std::chrono::steady_clock::now() + limits.max_time};
  DiskSize size;
  for (const auto& dir : dirs) {
    size.bytes += size_of(dir, walk);
    if (walk.stopped) break;
  }
  size.complete = !walk.stopped;
  return size;
}

DiskSize dir_size_bytes(const std::filesystem::path& dir, const DiskWalkLimits& limits) {
  return total_size_bytes({dir}, limits);
}

std::vector<std::int32_t> collect_responsible_webkit_helpers(const ProcessSnapshot& snapshot, std::int32_t own_pid,
                                                             const std::set<std::int32_t>& collected) {
  std::vector<std::int32_t> out;
  for (const auto& [pid, process] : snapshot.processes()) {
    // The name is tested first, so the responsible process is looked up just for WebKit helpers.
    // On macOS these are started by launchd, so parent links do not lead to them.
    if (!lower_ascii(process.name).starts_with("com.apple.webkit")) continue;
    if (collected.contains(pid)) continue;
    if (snapshot.table().responsible_pid(pid) != own_pid) continue;
    out.push_back(pid);
  }
  return out;
}

std::vector<std::int32_t> collect_process_family(const ProcessSnapshot& snapshot, std::int32_t own_pid) {
  // Each process only names its parent, so the links are turned round once rather than searched
  // again for every member.
  std::map<std::int32_t, std::vector<std::int32_t>> children;
  for (const auto& [pid, process] : snapshot.processes()) {
    if (process.parent_pid) children[*process.parent_pid].push_back(pid);
  }
  std::vector<std::int32_t> result = {own_pid};
  std::set<std::int32_t> seen = {own_pid};
  std::vector<std::int32_t> pending = {own_pid};
  while (!pending.empty()) {
    const auto id = pending.back();
    pending.pop_back();
    auto it = children.find(id);
    if (it == children.end()) continue;
    for (const auto child : it->second) {
      // A process already seen is not queued again, so a loop in the parent links cannot keep the
      // walk going.
      if (!seen.insert(child).second) continue;
      result.push_back(child);
      pending.push_back(child);
    }
  }
  // Passing seen keeps a helper that is also a descendant from being counted twice.
  for (const auto helper : collect_responsible_webkit_helpers(snapshot, own_pid, seen)) result.push_back(helper);
  return result;
}

ResourceView determine_process_view(const ProcessSnapshot::Process& process) {
  for (const auto& argument : process.command_line) {
    // Chromium starts its helper processes with such an argument, --type=renderer for one, so they
    // are recognised whatever they are called.
    if (argument.starts_with("--type=")) return ResourceView::Webview;
  }
  const std::string name = lower_ascii(process.name);
  for (const auto needle : kWebviewNames) {
    if (name.find(needle) != std::string::npos) return ResourceView::Webview;
  }
  return ResourceView::Native;
}

namespace {

template <class Value>
void emit_per_view(telemetry::OtelService& otel, MetricName metric, const ProcessSnapshot& snapshot,
                   const std::vector<std::int32_t>& family, bool recording, double divisor, Value value) {
  std::array<double, 2> sums = {0.0, 0.0};
  for (const auto pid : family) {
    const auto* process = snapshot.find(pid);
    if (!process) continue;
    sums[determine_process_view(*process) == ResourceView::Webview ? 1 : 0] += value(*process);
  }
  for (std::size_t i = 0; i < kViews.size(); ++i) {
    telemetry::Attributes attributes = {{"is_recording", recording ? "true" : "false"},
                                        {"view", std::string(view_label(kViews[i]))}};
    otel.gauge_with_attributes(metric, sums[i] / divisor, std::move(attributes));
  }
}

}  // namespace

void emit_cpu_usage(telemetry::OtelService& otel, const ProcessSnapshot& snapshot,
                    const std::vector<std::int32_t>& family, bool recording) {
  const auto cpus = snapshot.cpu_count();
  // The count is the divisor below: with 8 CPUs a sum of 200 is recorded as 25, and with 0 no
  // gauge can be computed.
  if (cpus == 0) return;
  emit_per_view(otel, MetricName::CpuUsage, snapshot, family, recording, static_cast<double>(cpus),
                [](const ProcessSnapshot::Process& p) { return static_cast<double>(p.cpu_usage); });
}

void emit_memory_usage(telemetry::OtelService& otel, const ProcessSnapshot& snapshot,
                       const std::vector<std::int32_t>& family, bool recording) {
  emit_per_view(otel, MetricName::MemoryUsage, snapshot, family, recording, 1.0,
                [](const ProcessSnapshot::Process& p) { return static_cast<double>(p.resident_bytes); });
}

void emit_network_io(telemetry::OtelService& otel, apis::NetworkBytesAccumulator& network_bytes) {
  const auto sent = network_bytes.take_sent();
  const auto received = network_bytes.take_received();
  otel.gauge_with_attributes(MetricName::NetworkIo, static_cast<double>(sent), {{"direction", "send"}});
  otel.gauge_with_attributes(MetricName::NetworkIo, static_cast<double>(received), {{"direction", "receive"}});
}

ResourceMonitor::ResourceMonitor(rt::Runtime& runtime, ResourceMonitorDeps deps)
    : runtime_(runtime), deps_(std::move(deps)) {
  if (!deps_.processes) deps_.processes = platform::process_table::default_process_table();
}

std::shared_ptr<SystemSnapshot> ResourceMonitor::create_snapshot() const {
  return std::make_shared<SystemSnapshot>(deps_.processes);
}

rt::Task<void> ResourceMonitor::emit_disk_storage_usage() {
  auto dirs = distinct_disk_dirs(get_disk_dirs(deps_.settings.get(), deps_.disk_dirs));
  const DiskWalkLimits limits = deps_.walk_limits;
  // The walk can block for seconds, so it runs as a blocking job; it captures by value and so does
  // not depend on this object.
  auto job = runtime_.spawn_blocking([dirs = std::move(dirs), limits] { return total_size_bytes(dirs, limits); });
  auto joined = co_await job.join();
  if (joined && !joined->complete) {
    if (!walk_bound_warned_.exchange(true)) {
      log::warn(kTarget,
                "[resource_monitor] folder walk stopped at its bound ({} entries, depth {}, {} ms); no disk storage "
                "recorded while the folders stay this large",
                limits.max_entries, limits.max_depth, limits.max_time.count());
    }
    co_return;
  }
  // A job that failed to join records 0, unlike a walk that hit its bound, whose partial sum would
  // look like a real but smaller size.
  deps_.otel_service->gauge(MetricName::DiskStorage, joined ? static_cast<double>(joined->bytes) : 0.0);
}

rt::Task<void> ResourceMonitor::measure(std::shared_ptr<SystemSnapshot> system) {
  // Asked again on each tick and before the snapshot is refreshed, so a closed gate costs no
  // process scan.
  if (!deps_.otel_service || !deps_.statsig || !deps_.statsig->check_feature_gate(kResourceMonitorGate)) co_return;
  {
    std::lock_guard lock(system->mutex);
    auto& snapshot = system->snapshot;
    snapshot.refresh();
    const auto own = snapshot.table().current_pid();
    if (!own) {
      log::warn(kTarget, "[resource_monitor] could not get current PID");
      co_return;
    }
    const auto family = collect_process_family(snapshot, *own);
    const bool recording = deps_.orchestrator && deps_.orchestrator->is_currently_recording();
    // The first refresh only has the reading at start to compare with, a
    // moment earlier: no CPU figure yet.
    if (snapshot.cpu_measured()) emit_cpu_usage(*deps_.otel_service, snapshot, family, recording);
    emit_memory_usage(*deps_.otel_service, snapshot, family, recording);
  }
  auto disk = emit_disk_storage_usage();
  co_await std::move(disk);
  if (deps_.network_bytes) emit_network_io(*deps_.otel_service, *deps_.network_bytes);
}

void ResourceMonitor::start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
                            std::shared_ptr<background::PowerStateService> power) {
  struct State {
    std::shared_ptr<ResourceMonitor> monitor;
    std::shared_ptr<SystemSnapshot> snapshot;
  };
  auto monitor = std::static_pointer_cast<ResourceMonitor>(self);
  // Made once and copied as a pointer, so each refresh has the previous reading to compare with.
  State state{monitor, monitor->create_snapshot()};
  background::spawn_background_process(runtime_, "resource_monitor", kPeriodSeconds, std::move(state), std::move(stop),
                                       std::move(power), [](State s) -> rt::Task<void> {
                                         auto tick = s.monitor->measure(s.snapshot);
                                         co_await std::move(tick);
                                       });
}

}  // namespace palvren::services::background_services
