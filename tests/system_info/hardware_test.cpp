// The hardware snapshot over a scripted probe: rounding, vendor and model
// texts, the volume that holds the data folder, and the event it sends.
#include <gtest/gtest.h>

#include "mixpanel/mixpanel.hpp"
#include "system_info/hardware.hpp"
#include "system_info/os_version.hpp"

namespace palvren {
namespace {

using namespace system_info;

// Each override hands back the field behind it, so a test shapes the machine by setting fields
// before the collector runs. The defaults stand for a laptop with one processor, no GPU name and
// no volumes. Only the architecture is fixed.
class ScriptedProbe final : public HardwareProbe {
 public:
  // The extra spaces and the tab are deliberate: the event test expects them collapsed to
  // "Intel(R) Core(TM) i7".
  std::vector<ProcessorEntry> cpus = {{"GenuineIntel", "  Intel(R)   Core(TM)\ti7  "}};
  // Exactly 16 x 2^30 bytes, which the event reports as 16.
  std::uint64_t memory = 17'179'869'184;
  std::optional<std::uint64_t> cores = 8;
  std::optional<bool> battery = true;
  std::optional<std::string> gpu;
  std::vector<VolumeEntry> disks;
  std::vector<ProcessorEntry> processors() override { return cpus; }
  std::uint64_t total_memory_bytes() override { return memory; }
  std::string machine_arch() override { return "x86_64"; }
  std::optional<std::uint64_t> physical_cores() override { return cores; }
  std::optional<bool> has_battery() override { return battery; }
  std::optional<std::string> gpu_name() override { return gpu; }
  std::vector<VolumeEntry> volumes() override { return disks; }
};

TEST(HardwareSnapshot, RoundingAndTexts) {
  // Memory is counted in binary units and rounds half up: 16.5 x 1,073,741,824 is 17,716,740,096,
  // which gives 17, while one byte less gives 16.
  EXPECT_EQ(bytes_to_gib_rounded(17'179'869'184), 16u);
  EXPECT_EQ(bytes_to_gib_rounded(17'716'740'095), 16u);
  EXPECT_EQ(bytes_to_gib_rounded(17'716'740'096), 17u);
  // Storage uses decimal units instead, so half of 1,000,000,000 bytes is the first value that
  // rounds up to 1.
  EXPECT_EQ(bytes_to_gb_rounded(499'999'999), 0u);
  EXPECT_EQ(bytes_to_gb_rounded(500'000'000), 1u);
  EXPECT_EQ(sanitize_model_string(" a \t b  c "), "a b c");
  // Text that is blank after trimming gives no value rather than an empty string, which lets
  // callers choose between "unknown" and leaving a key out.
  EXPECT_EQ(sanitize_model_string(" \t "), std::nullopt);
  struct Row {
    const char* vendor;
    const char* brand;
    const char* label;
  };
  // The brand can overrule the vendor id: "Snapdragon X" gives Qualcomm although the vendor says
  // Acme. With no telling brand the trimmed vendor id is used as it stands, and a blank one
  // becomes "unknown".
  for (const Row& row : {Row{"GenuineIntel", "x", "Intel"}, Row{"AuthenticAMD", "", "AMD"}, Row{"", "Apple M2", "Apple"},
                         Row{"  Acme  ", "Snapdragon X", "Qualcomm"}, Row{"  Acme  ", "Zen", "Acme"},
                         Row{"   ", "Zen", "unknown"}}) {
    EXPECT_EQ(cpu_vendor_label(row.vendor, row.brand), row.label) << row.vendor << "/" << row.brand;
  }
  // Just the major number survives, and the trailing newline does no harm.
  EXPECT_EQ(os_version_string_from("15.0.1\n"), "macOS 15");
  EXPECT_EQ(os_version_string_from(std::nullopt), "macOS unknown");
  EXPECT_EQ(os_version_string_from("  "), "macOS unknown");
}

TEST(HardwareSnapshot, TheVolumeHoldingTheDataFolderCounts) {
  const std::vector<VolumeEntry> disks = {
      {"/", 500'000'000'000, false},
      {"/home", 1'000'000'000'000, false},
      {"/home/user/data", 250'000'000'000, true},  // external: never counts
      {"/hom", 9'000'000'000'000, false},          // not a whole component of /home
      {"/home", 2'000'000'000'000, false},         // same length, later wins
      {"/srv", 0, false},
  };
  // The longest mount point that is a parent of the folder decides. The external volume would be
  // the closest match but is skipped, and of the two /home entries the second gives the 2 TB.
  EXPECT_EQ(storage_capacity_bytes(disks, std::filesystem::path("/home/user/data/palvren")), 2'000'000'000'000u);
  EXPECT_EQ(storage_capacity_bytes(disks, std::filesystem::path("/opt/x")), 500'000'000'000u);
  // Without a data folder the largest volume that is not external is taken, here the 9 TB one that
  // matched no path above.
  EXPECT_EQ(storage_capacity_bytes(disks, std::nullopt), 9'000'000'000'000u);
  // A capacity of zero counts as unknown and the other volume is external, so no candidate is
  // left.
  EXPECT_EQ(storage_capacity_bytes({{"/", 0, false}, {"/media/usb", 5, true}}, std::nullopt), std::nullopt);
}

TEST(HardwareSnapshot, ParsesTheProcFiles) {
  // A blank line ends one processor's block, so two blocks give two entries in file order.
  auto cpus = parse_cpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\n\n"
                            "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: other\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].brand, "Intel(R) Xeon(R)");
  // The total is found by its key, not by its place in the text, and kB here means 1024 bytes.
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\nMemTotal:       16384 kB\n"), 16384u * 1024);
  auto mounts = parse_mountinfo(
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "40 22 8:17 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
      "50 22 0:45 / /proc rw - proc proc rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  // The kernel writes a space in a mount path as the octal escape \040; the parser has to undo it
  // or the path would match no real folder.
  EXPECT_EQ(mounts[1].mount_point, "/media/My Disk");
  EXPECT_EQ(mounts[1].device, "8:17");
  // The source stands after the lone dash. The first line has an optional field before that dash
  // and the others have none, so the source cannot be found by counting columns from the left.
  EXPECT_EQ(mounts[2].source, "proc");
  // The machine itself: at least the memory and the architecture.
  LinuxHardwareProbe probe;
  EXPECT_GT(probe.total_memory_bytes(), 0u);
  EXPECT_FALSE(probe.machine_arch().empty());
}

// Keeps just the latest event, so a test reads it before the next call overwrites it.
class Capturing final : public mixpanel::MixpanelService {
 public:
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    name = event.name;
    tags = event.tags;
    // Missing properties become a JSON null, which no expected text below equals.
    sent = std::move(properties).value_or(nullptr);
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}
  std::string name;
  std::vector<mixpanel::MixpanelEventTag> tags;
  nlohmann::ordered_json sent;
};

TEST(HardwareSnapshot, TheEventCarriesTheKeysInOrder) {
  struct Row {
    std::optional<bool> battery;
    std::optional<std::string> gpu;
    bool with_disk;
    const char* expected;
  };
  // The texts are compared whole, so key order counts as well as values. An unknown GPU, storage
  // size or core count drops its key, while an unknown battery still sends "unknown" as the form
  // factor.
  for (const Row& row : {
           Row{true, std::nullopt, true,
               R"({"device_form_factor":"laptop","memory_total_gb":16,"cpu_model":"Intel(R) Core(TM) i7","cpu_vendor":"Intel","cpu_arch":"x86_64","cpu_physical_cores":8,"storage_total_gb":512})"},
           Row{false, " Virtual  GPU ", false,
               R"({"device_form_factor":"desktop","memory_total_gb":16,"cpu_model":"Intel(R) Core(TM) i7","cpu_vendor":"Intel","cpu_arch":"x86_64","cpu_physical_cores":8,"gpu_model":"Virtual GPU"})"},
           Row{std::nullopt, std::nullopt, false,
               R"({"device_form_factor":"unknown","memory_total_gb":16,"cpu_model":"Intel(R) Core(TM) i7","cpu_vendor":"Intel","cpu_arch":"x86_64","cpu_physical_cores":8})"},
       }) {
    auto probe = std::make_shared<ScriptedProbe>();
    probe->battery = row.battery;
    probe->gpu = row.gpu;
    // The root volume holds the collector's data folder, and 512,400,000,000 bytes round to 512.
    if (row.with_disk) probe->disks = {{"/", 512'400'000'000, false}};
    MachineHardwareCollector collector(std::filesystem::path("/home/u/.local/share/palvren"), probe);
    Capturing service;
    track_hardware_snapshot(service, collector);
    EXPECT_EQ(service.name, "desktop_hardware_snapshot");
    EXPECT_EQ(service.sent.dump(), row.expected);
  }
  // With no processor entry the model and vendor fall back to "unknown", but a missing core count
  // has no such text and leaves its key out.
  auto empty = std::make_shared<ScriptedProbe>();
  empty->cpus.clear();
  empty->cores.reset();
  auto info = MachineHardwareCollector(std::nullopt, empty).collect();
  EXPECT_EQ(info.cpu_model, "unknown");
  EXPECT_EQ(info.cpu_vendor, "unknown");
  EXPECT_FALSE(info.to_json().contains("cpu_physical_cores"));
}

}  // namespace
}  // namespace palvren
