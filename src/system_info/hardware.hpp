#pragma once
// The hardware snapshot: once per start, after the signed-in user is known,
// the usage event "desktop_hardware_snapshot" describes the machine (form
// factor, memory, processor, storage). The machine is read through a
// HardwareProbe: LinuxHardwareProbe reads /proc, /sys, uname and statvfs;
// tests hand in their own tables.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"

namespace palvren::auth {
class AuthManager;
}
namespace palvren::mixpanel {
class MixpanelService;
}

namespace palvren::system_info {

enum class DeviceFormFactor { Laptop, Desktop, Unknown };
// "laptop", "desktop", "unknown".
std::string_view form_factor_name(DeviceFormFactor form);

struct HardwareInfo {
  DeviceFormFactor device_form_factor = DeviceFormFactor::Unknown;
  std::uint64_t memory_total_gb = 0;
  std::string cpu_model = "unknown";
  std::string cpu_vendor = "unknown";
  std::string cpu_arch;
  std::optional<std::uint64_t> cpu_physical_cores;
  std::optional<std::string> gpu_model;
  std::optional<std::uint64_t> storage_total_gb;

  // The keys in this order; absent optional keys are left out.
  nlohmann::ordered_json to_json() const;
};

struct ProcessorEntry {
  std::string vendor;
  std::string brand;
};

struct VolumeEntry {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  bool removable = false;  // ejectable, removable or not internal
};

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual std::vector<ProcessorEntry> processors() = 0;
  virtual std::uint64_t total_memory_bytes() = 0;
  virtual std::string machine_arch() = 0;
  virtual std::optional<std::uint64_t> physical_cores() = 0;
  // true: a battery; false: none; nullopt: the lookup failed.
  virtual std::optional<bool> has_battery() = 0;
  // The graphics processor's name; none here.
  virtual std::optional<std::string> gpu_name() = 0;
  virtual std::vector<VolumeEntry> volumes() = 0;
};

// /proc/cpuinfo, /proc/meminfo, /proc/self/mountinfo with statvfs, uname,
// /sys/devices/system/cpu (topology), /sys/class/power_supply and the block
// devices' "removable" flag. No graphics processor name.
class LinuxHardwareProbe final : public HardwareProbe {
 public:
  explicit LinuxHardwareProbe(std::filesystem::path proc = "/proc", std::filesystem::path sys = "/sys");
  std::vector<ProcessorEntry> processors() override;
  std::uint64_t total_memory_bytes() override;
  std::string machine_arch() override;
  std::optional<std::uint64_t> physical_cores() override;
  std::optional<bool> has_battery() override;
  std::optional<std::string> gpu_name() override { return std::nullopt; }
  std::vector<VolumeEntry> volumes() override;

 private:
  std::filesystem::path proc_;
  std::filesystem::path sys_;
};

// The parsers behind the probe.
std::vector<ProcessorEntry> parse_cpuinfo(std::string_view text);
std::uint64_t parse_meminfo_total(std::string_view text);
struct MountEntry {
  std::filesystem::path mount_point;
  std::string device;  // "major:minor"
  std::string source;  // "/dev/nvme0n1p2"
  std::string fs_type;
};
// Octal escapes (\040 ...) in mount points are decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

class CollectHardwareInfo {
 public:
  virtual ~CollectHardwareInfo() = default;
  virtual HardwareInfo collect() = 0;
};

class MachineHardwareCollector final : public CollectHardwareInfo {
 public:
  // Null probe: LinuxHardwareProbe.
  explicit MachineHardwareCollector(std::optional<std::filesystem::path> app_data_dir,
                                    std::shared_ptr<HardwareProbe> probe = nullptr);
  HardwareInfo collect() override;

 private:
  std::optional<std::filesystem::path> app_data_dir_;
  std::shared_ptr<HardwareProbe> probe_;
};

// Words joined by single spaces; nullopt when nothing is left.
std::optional<std::string> sanitize_model_string(std::string_view text);
// "Apple", "Intel", "AMD", "Qualcomm" from the vendor, then the brand; else
// the trimmed vendor, or "unknown".
std::string cpu_vendor_label(std::string_view vendor, std::string_view brand);
// Bytes to GiB rounded to the nearest (half a GiB rounds up).
std::uint64_t bytes_to_gib_rounded(std::uint64_t bytes);
// Bytes to decimal gigabytes rounded to the nearest.
std::uint64_t bytes_to_gb_rounded(std::uint64_t bytes);
// The capacity of the volume holding `app_data_dir` (longest mount point
// that is a leading part of it, by whole components; a later entry wins a
// tie), else the largest; removable volumes and zero capacities never count.
std::optional<std::uint64_t> storage_capacity_bytes(const std::vector<VolumeEntry>& volumes,
                                                    const std::optional<std::filesystem::path>& app_data_dir);

// Collects and sends "desktop_hardware_snapshot" through the service.
void track_hardware_snapshot(mixpanel::MixpanelService& service, CollectHardwareInfo& collector);
// Waits for the signed-in user (on_user_retrieved) and then sends the
// snapshot once; without a user: a Debug line and nothing is sent.
rt::Task<void> emit_hardware_snapshot_after_user_fetch(std::shared_ptr<auth::AuthManager> auth,
                                                       std::shared_ptr<mixpanel::MixpanelService> service,
                                                       std::shared_ptr<CollectHardwareInfo> collector);

}  // namespace palvren::system_info
