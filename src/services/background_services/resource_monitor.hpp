#pragma once
// What the application costs the machine, measured once a minute while the
// gate "desktop_otel_metric_tracking" is on, signed in or not: CPU and
// resident memory of the application's process family split into the
// native part and the web content, the bytes in the application's folders,
// and the backend client's traffic since the previous measurement.
//
//   ResourceMonitorDeps deps;          // metrics, gates, settings, folders, ...
//   auto monitor = std::make_shared<ResourceMonitor>(runtime, std::move(deps));
//   monitor->start(monitor, stop, power);
//
// The family is this process, its descendants and the web-content helpers
// the system holds this process responsible for. The first measurement
// records no CPU gauge (it only has a baseline). The folders are
// canonicalised and a folder inside another is measured once; the walk never
// follows a symbolic link and stops at a bound of entries, depth and time, in
// which case that tick records no disk gauge (one warning per run).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/process_table/process_table.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "services/background/background_service.hpp"

namespace palvren::apis {
class NetworkBytesAccumulator;
}
namespace palvren::recording::orchestration {
class OrchestrateRecordingFlow;
}
namespace palvren::services::statsig {
class StatsigGateChecker;
}
namespace palvren::shared {
class AppSettingsService;
}
namespace palvren::telemetry {
class OtelService;
}

namespace palvren::services::background_services {

inline constexpr const char* kResourceMonitorGate = "desktop_otel_metric_tracking";

enum class ResourceView { Native, Webview };
// "native" or "webview".
std::string_view view_label(ResourceView view);

// Bounds of one tick's folder walk, over all folders together.
struct DiskWalkLimits {
  std::uint64_t max_entries = 500'000;
  std::uint32_t max_depth = 64;
  std::chrono::milliseconds max_time{10'000};
};

// The bytes a walk counted; `complete` is false when it stopped at a bound.
struct DiskSize {
  std::uint64_t bytes = 0;
  bool complete = true;
};

// The base folders, then `recording_location` when the settings can be read
// and save_recordings_to_computer is on.
std::vector<std::filesystem::path> get_disk_dirs(shared::AppSettingsService* settings,
                                                 const std::vector<std::filesystem::path>& base);
// Each folder canonicalised; folders that do not resolve, repeats and
// folders inside another of the list are dropped. Order kept otherwise.
std::vector<std::filesystem::path> distinct_disk_dirs(const std::vector<std::filesystem::path>& dirs);
// The size of everything under `dir`: a directory is walked (never through a
// symbolic link), anything else counts its own length (a link its own).
// Unreadable directories and entries count 0.
DiskSize dir_size_bytes(const std::filesystem::path& dir, const DiskWalkLimits& limits = {});
// The sum over `dirs` under one shared bound.
DiskSize total_size_bytes(const std::vector<std::filesystem::path>& dirs, const DiskWalkLimits& limits = {});

using platform::process_table::ProcessSnapshot;

std::vector<std::int32_t> collect_process_family(const ProcessSnapshot& snapshot, std::int32_t own_pid);
std::vector<std::int32_t> collect_responsible_webkit_helpers(const ProcessSnapshot& snapshot, std::int32_t own_pid,
                                                             const std::set<std::int32_t>& collected);
ResourceView determine_process_view(const ProcessSnapshot::Process& process);

void emit_cpu_usage(telemetry::OtelService& otel, const ProcessSnapshot& snapshot,
                    const std::vector<std::int32_t>& family, bool recording);
void emit_memory_usage(telemetry::OtelService& otel, const ProcessSnapshot& snapshot,
                       const std::vector<std::int32_t>& family, bool recording);
void emit_network_io(telemetry::OtelService& otel, apis::NetworkBytesAccumulator& network_bytes);

struct ResourceMonitorDeps {
  std::shared_ptr<telemetry::OtelService> otel_service;
  std::shared_ptr<statsig::StatsigGateChecker> statsig;
  std::shared_ptr<shared::AppSettingsService> settings;  // may be null
  std::vector<std::filesystem::path> disk_dirs;
  std::shared_ptr<apis::NetworkBytesAccumulator> network_bytes;
  std::shared_ptr<recording::orchestration::OrchestrateRecordingFlow> orchestrator;  // may be null
  // Null: the process's own table (/proc on Linux).
  std::shared_ptr<platform::process_table::ProcessTable> processes;
  DiskWalkLimits walk_limits;
};

// The snapshot the ticks share, behind its lock.
struct SystemSnapshot {
  explicit SystemSnapshot(std::shared_ptr<platform::process_table::ProcessTable> table) : snapshot(std::move(table)) {}
  std::mutex mutex;
  ProcessSnapshot snapshot;
};

class ResourceMonitor final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 60;

  ResourceMonitor(rt::Runtime& runtime, ResourceMonitorDeps deps);

  // Reads every process once (on the calling thread), then ticks every 60 s.
  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return false; }

  std::shared_ptr<SystemSnapshot> create_snapshot() const;
  // One tick.
  rt::Task<void> measure(std::shared_ptr<SystemSnapshot> snapshot);
  rt::Task<void> emit_disk_storage_usage();

 private:
  rt::Runtime& runtime_;
  ResourceMonitorDeps deps_;
  std::atomic<bool> walk_bound_warned_{false};
};

}  // namespace palvren::services::background_services
