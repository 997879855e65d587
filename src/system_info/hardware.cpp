/*
 * Gathers a machine's processor, memory, battery and disk facts from kernel text files and system
 * calls, normalizes them and sends them as one usage event. The parsing and rounding functions
 * work on plain strings and tables and never touch the machine; the Linux probe feeds the parsers
 * file contents. The collector turns the probe's raw answers into one record, and the functions at
 * the end convert that record to JSON for the usage service. A source file that cannot be opened
 * becomes nullopt, zero or an empty list, which the collector maps to an unknown or omitted value.
 */
#include "system_info/hardware.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"

namespace palvren::system_info {
namespace {

constexpr const char* kTarget = "palvren_desktop::system_info";

// Nullopt means the file could not be opened; an empty file gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to leave here: past this point at least one character is kept, so the second
  // search cannot come back empty-handed.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches by substring, so "GenuineIntel" gives "Intel" and "AuthenticAMD" gives "AMD". The first
// hit in the order tested wins.
std::optional<std::string> known_vendor(std::string_view text) {
  const std::string l = lower(text);
  if (l.find("apple") != std::string::npos) return "Apple";
  if (l.find("intel") != std::string::npos) return "Intel";
  if (l.find("amd") != std::string::npos) return "AMD";
  if (l.find("qualcomm") != std::string::npos || l.find("snapdragon") != std::string::npos) return "Qualcomm";
  return std::nullopt;
}

std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three more characters after the backslash. "\040" becomes byte 32, a space; a
    // backslash not followed by three octal digits is copied as it stands. The digit check also
    // keeps std::stoi from throwing.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether `prefix` is a leading part of `path` by whole components.
bool is_component_prefix(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = prefix.begin();
  auto q = path.begin();
  for (; p != prefix.end(); ++p, ++q) {
    if (p->empty()) continue;  // a trailing separator
    if (q == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::string_view form_factor_name(DeviceFormFactor form) {
  switch (form) {
    case DeviceFormFactor::Laptop: return "laptop";
    case DeviceFormFactor::Desktop: return "desktop";
    case DeviceFormFactor::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// Zero memory and "unknown" texts are still written, so just the three optional fields show a
// failed lookup by leaving out their key.
nlohmann::ordered_json HardwareInfo::to_json() const {
  nlohmann::ordered_json out;
  out["device_form_factor"] = std::string(form_factor_name(device_form_factor));
  out["memory_total_gb"] = memory_total_gb;
  out["cpu_model"] = cpu_model;
  out["cpu_vendor"] = cpu_vendor;
  out["cpu_arch"] = cpu_arch;
  if (cpu_physical_cores) out["cpu_physical_cores"] = *cpu_physical_cores;
  if (gpu_model) out["gpu_model"] = *gpu_model;
  if (storage_total_gb) out["storage_total_gb"] = *storage_total_gb;
  return out;
}

std::optional<std::string> sanitize_model_string(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string word;
  std::string out;
  while (in >> word) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An unrecognized vendor still gets a chance through the brand: vendor "0x51" with a brand
// containing "Snapdragon" gives "Qualcomm", while "0x41" with an unrecognized brand stays "0x41".
std::string cpu_vendor_label(std::string_view vendor, std::string_view brand) {
  if (auto known = known_vendor(vendor)) return *known;
  if (auto known = known_vendor(brand)) return *known;
  std::string trimmed = trim(vendor);
  return trimmed.empty() ? std::string("unknown") : trimmed;
}

// Adds half a unit before the shift by 30 bits cuts off the remainder: 16,710,123,520 bytes is
// about 15.56 GiB and gives 16.
std::uint64_t bytes_to_gib_rounded(std::uint64_t bytes) { return (bytes + 536'870'912ull) >> 30; }
std::uint64_t bytes_to_gb_rounded(std::uint64_t bytes) { return (bytes + 500'000'000ull) / 1'000'000'000ull; }

std::optional<std::uint64_t> storage_capacity_bytes(const std::vector<VolumeEntry>& volumes,
                                                    const std::optional<std::filesystem::path>& app_data_dir) {
  // Points into `volumes`, which must stay unchanged while these pointers are in use.
  std::vector<const VolumeEntry*> fixed;
  for (const auto& volume : volumes) {
    if (!volume.removable) fixed.push_back(&volume);
  }
  if (app_data_dir) {
    // For "/home/u/data" with volumes at "/" and "/home", both match and "/home" wins with length
    // 5 against 1. The >= test is what lets a later mount at the same point replace an earlier
    // one.
    const VolumeEntry* best = nullptr;
    std::size_t best_length = 0;
    for (const auto* volume : fixed) {
      if (volume->total_bytes == 0 || !is_component_prefix(volume->mount_point, *app_data_dir)) continue;
      const std::size_t length = volume->mount_point.native().size();
      if (!best || length >= best_length) {
        best = volume;
        best_length = length;
      }
    }
    if (best) return best->total_bytes;
  }
  std::uint64_t largest = 0;
  for (const auto* volume : fixed) largest = std::max(largest, volume->total_bytes);
  if (largest == 0) return std::nullopt;
  return largest;
}

// ---- parsers -------------------------------------------------------------------------

std::vector<ProcessorEntry> parse_cpuinfo(std::string_view text) {
  std::vector<ProcessorEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // True while lines belong to the current processor's block; a blank line ends the block, and
  // other lines without a colon are ignored.
  bool open = false;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (trim(line).empty()) open = false;
      continue;
    }
    const std::string key = trim(std::string_view(line).substr(0, colon));
    const std::string value = trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
      open = true;
      continue;
    }
    // Fields outside a block never start a second processor: they go to the last entry, and a new
    // one is made just when the list is empty, for text that has no "processor" line before its
    // fields.
    if (!open) {
      if (out.empty()) out.emplace_back();
      open = true;
    }
    if (key == "vendor_id" || key == "CPU implementer") {
      // The first non-empty value is kept, so a later line with another accepted key cannot
      // overwrite it.
      if (out.back().vendor.empty()) out.back().vendor = value;
    } else if (key == "model name" || key == "Processor" || key == "cpu model") {
      if (out.back().brand.empty()) out.back().brand = value;
    }
  }
  return out;
}

std::uint64_t parse_meminfo_total(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    // Skips the 9 characters of "MemTotal:" and reads the number, ignoring the unit after it. The
    // kernel counts in KiB: 16318480 becomes 16,710,123,520 bytes. A line without a number is
    // passed over, and the result is then 0.
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return 0;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word) words.push_back(word);
    // The number of optional fields before the lone "-" varies, so the type and source are found
    // relative to it and not by a fixed index. In "22 1 259:2 / /home rw shared:1 - ext4 /dev/sda2
    // rw" the device is "259:2", the mount point "/home" and the source "/dev/sda2". The distance
    // check guarantees both words after the dash exist.
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || dash == words.end() || std::distance(dash, words.end()) < 3) continue;
    MountEntry entry;
    entry.device = words[2];
    // Decoding has to follow the split into words; a space decoded earlier would break the mount
    // point in two.
    entry.mount_point = unescape_mount(words[4]);
    entry.fs_type = *(dash + 1);
    entry.source = unescape_mount(*(dash + 2));
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- the Linux probe -----------------------------------------------------------------------

LinuxHardwareProbe::LinuxHardwareProbe(std::filesystem::path proc, std::filesystem::path sys)
    : proc_(std::move(proc)), sys_(std::move(sys)) {}

std::vector<ProcessorEntry> LinuxHardwareProbe::processors() {
  auto text = read_file(proc_ / "cpuinfo");
  return text ? parse_cpuinfo(*text) : std::vector<ProcessorEntry>{};
}

std::uint64_t LinuxHardwareProbe::total_memory_bytes() {
  auto text = read_file(proc_ / "meminfo");
  return text ? parse_meminfo_total(*text) : 0;
}

std::string LinuxHardwareProbe::machine_arch() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  return name.machine;
}

std::optional<std::uint64_t> LinuxHardwareProbe::physical_cores() {
  // Logical processors sharing a package and core id collapse into one entry: two hardware threads
  // of core 0 count once, while core 0 of two packages counts twice.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys_ / "devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Accepts "cpu0" or "cpu12" but not "cpufreq". The size test is needed because std::all_of is
    // true for an empty range, which would let a bare "cpu" through.
    if (!name.starts_with("cpu") || name.size() == 3 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    auto package = read_file(entry.path() / "topology/physical_package_id");
    auto core = read_file(entry.path() / "topology/core_id");
    // A processor lacking either id is left out of the count; if that leaves none, the result is
    // nullopt and not zero.
    if (!package || !core) continue;
    cores.emplace(trim(*package), trim(*core));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::optional<bool> LinuxHardwareProbe::has_battery() {
  std::error_code ec;
  std::filesystem::directory_iterator it(sys_ / "class/power_supply", ec);
  if (ec) {
    log::warn("palvren_desktop::system_info::battery", "[system_info::battery]: power supply list unavailable");
    return std::nullopt;
  }
  for (const auto& entry : it) {
    auto type = read_file(entry.path() / "type");
    if (type && trim(*type) == "Battery") return true;
  }
  // A readable list without a battery is a definite no, which the collector reports as a desktop;
  // a list that cannot be opened gives an unknown form factor.
  return false;
}

std::vector<VolumeEntry> LinuxHardwareProbe::volumes() {
  std::vector<VolumeEntry> out;
  auto text = read_file(proc_ / "self/mountinfo");
  if (!text) return out;
  std::set<std::string> seen_devices;
  for (const auto& mount : parse_mountinfo(*text)) {
    // Disks only: block devices under /dev (no pseudo file systems).
    if (!mount.source.starts_with("/dev/")) continue;
    struct statvfs stats {};
    if (statvfs(mount.mount_point.c_str(), &stats) != 0) continue;
    VolumeEntry volume;
    volume.mount_point = mount.mount_point;
    // f_blocks is counted in units of f_frsize, not f_bsize. Widening both factors first keeps the
    // product in 64 bits.
    volume.total_bytes = static_cast<std::uint64_t>(stats.f_blocks) * static_cast<std::uint64_t>(stats.f_frsize);
    // The "major:minor" entry is a link into the device tree, so ".." in the fallback leads to the
    // directory above the link's target. When neither flag can be read, the volume counts as
    // fixed.
    const auto block = sys_ / "dev/block" / mount.device;
    auto removable = read_file(block / "removable");
    if (!removable) removable = read_file(block / "../removable");  // a partition: its disk's flag
    volume.removable = removable && trim(*removable) == "1";
    out.push_back(std::move(volume));
  }
  return out;
}

// ---- collector and event -----------------------------------------------------------------------

MachineHardwareCollector::MachineHardwareCollector(std::optional<std::filesystem::path> app_data_dir,
                                                   std::shared_ptr<HardwareProbe> probe)
    : app_data_dir_(std::move(app_data_dir)),
      probe_(probe ? std::move(probe) : std::make_shared<LinuxHardwareProbe>()) {}

HardwareInfo MachineHardwareCollector::collect() {
  HardwareInfo info;
  const auto cpus = probe_->processors();
  // Only the first processor describes the machine; with an empty list the record's "unknown"
  // defaults stay.
  if (!cpus.empty()) {
    info.cpu_model = sanitize_model_string(cpus.front().brand).value_or("unknown");
    info.cpu_vendor = cpu_vendor_label(cpus.front().vendor, cpus.front().brand);
  }
  const auto battery = probe_->has_battery();
  info.device_form_factor =
      !battery ? DeviceFormFactor::Unknown : (*battery ? DeviceFormFactor::Laptop : DeviceFormFactor::Desktop);
  info.cpu_arch = probe_->machine_arch();
  info.cpu_physical_cores = probe_->physical_cores();
  if (auto gpu = probe_->gpu_name()) info.gpu_model = sanitize_model_string(*gpu);
  info.memory_total_gb = bytes_to_gib_rounded(probe_->total_memory_bytes());
  if (auto bytes = storage_capacity_bytes(probe_->volumes(), app_data_dir_)) info.storage_total_gb = bytes_to_gb_rounded(*bytes);
  return info;
}

void track_hardware_snapshot(mixpanel::MixpanelService& service, CollectHardwareInfo& collector) {
  const HardwareInfo info = collector.collect();
  nlohmann::ordered_json properties;
  // An exception while the properties are built ends in a warning, and no event is sent.
  try {
    properties = info.to_json();
  } catch (const std::exception& e) {
    log::warn(kTarget, "[system_info] failed to serialize hardware snapshot: {}", e.what());
    return;
  }
  static const mixpanel::MixpanelEvent kSnapshot = mixpanel::native_event("desktop_hardware_snapshot");
  service.track(kSnapshot, std::move(properties));
}

// The shared pointers are taken by value so that the coroutine keeps the three objects alive while
// it is suspended waiting for the user.
rt::Task<void> emit_hardware_snapshot_after_user_fetch(std::shared_ptr<auth::AuthManager> auth,
                                                       std::shared_ptr<mixpanel::MixpanelService> service,
                                                       std::shared_ptr<CollectHardwareInfo> collector) {
  auto user = co_await auth::on_user_retrieved(auth);
  if (!user) {
    log::debug(kTarget, "[system_info] no user within timeout, skipping hardware snapshot");
    co_return;
  }
  track_hardware_snapshot(*service, *collector);
}

}  // namespace palvren::system_info
