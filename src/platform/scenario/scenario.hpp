#pragma once
// The simulated machine of a scenario file (PALVREN_SIMULATED_SCENARIO):
// processes with their parents, bundle identifiers, names and window titles,
// audio input devices, the OS version and the frontmost application, plus a
// timeline of steps at given milliseconds on a runtime clock.
//
// {
//   "os_version": "14.5",
//   "frontmost": 4242,
//   "accessibility_trusted": true,
//   "devices": [{"name": "Built-in Microphone", "input_channels": 1, "default": true}],
//   "processes": [{"pid": 4242, "parent": 1, "bundle_id": "us.zoom.xos", "name": "zoom.us",
//                  "window_titles": ["Zoom Meeting"]}],
//   (a process may give its whole application element as "tree" in place
//    of "window_titles": {"attributes": {"AXRole": "AXApplication",
//    "AXWindows": [...]}}, the element format of the simulated
//    accessibility backend)
//   "timeline": [
//     {"at_ms": 2000, "input_starts": 4242, "device": "Built-in Microphone"},
//     {"at_ms": 40000, "input_stops": 4242},
//     {"at_ms": 50000, "device_added": {"name": "USB Mic"}},
//     {"at_ms": 51000, "device_removed": "USB Mic"},
//     {"at_ms": 52000, "window_titles": {"pid": 4242, "titles": ["Meet - abc-defg-hij"]}},
//     {"at_ms": 53000, "process_starts": {"pid": 77, "bundle_id": "com.example.app", "name": "Example"}},
//     {"at_ms": 54000, "process_exits": 77},
//     {"at_ms": 55000, "tree": {"pid": 4242, "tree": {"attributes": {...}}}}
//   ]
// }
//
// Every process has an audio process object, so any of them can start
// input. Steps run in time order (file order for equal times).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/processes.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "platform/process_table/process_table.hpp"
#include "runtime/clock.hpp"

namespace palvren::platform::scenario {

inline constexpr const char* kScenarioVariable = "PALVREN_SIMULATED_SCENARIO";

class Scenario : public std::enable_shared_from_this<Scenario> {
 public:
  // Fails with a text naming the fault; nothing is half built.
  static tl::expected<std::shared_ptr<Scenario>, std::string> parse(std::string_view json);
  static tl::expected<std::shared_ptr<Scenario>, std::string> load(const std::filesystem::path& path);

  // Schedules the timeline on `clock`, each step at_ms after now.
  void start(std::shared_ptr<rt::Clock> clock);
  // Applies the next `count` steps at once (tests without a clock).
  void apply_next(std::size_t count = 1);
  std::size_t steps_applied() const;
  std::size_t steps() const { return timeline_.size(); }

  const std::shared_ptr<audio_devices::SimulatedAudioHardware>& hardware() const { return hardware_; }
  const std::shared_ptr<process_table::SimulatedProcessTable>& processes() const { return processes_; }
  const std::shared_ptr<accessibility::ElementSource>& elements() const { return elements_; }
  const std::shared_ptr<accessibility::SimulatedAccessibilityTrust>& trust() const { return trust_; }
  // The same processes as the window readers list them ("<pid> <name>").
  const std::shared_ptr<accessibility::SimulatedProcessTable>& listed_processes() const { return listed_; }

 private:
  Scenario() = default;
  tl::expected<void, std::string> add_process(const nlohmann::json& process);
  void apply(const nlohmann::json& step);
  std::string fixture_locked() const;

  std::shared_ptr<audio_devices::SimulatedAudioHardware> hardware_;
  std::shared_ptr<process_table::SimulatedProcessTable> processes_;
  std::shared_ptr<accessibility::ElementSource> elements_;
  std::shared_ptr<accessibility::SimulatedAccessibilityTrust> trust_;
  std::shared_ptr<accessibility::SimulatedProcessTable> listed_;
  std::vector<nlohmann::json> timeline_;  // sorted by at_ms

  mutable std::mutex mutex_;
  std::map<std::int32_t, std::vector<std::string>> titles_;
  std::map<std::int32_t, nlohmann::json> trees_;
  std::map<std::int32_t, audio_devices::ObjectId> audio_objects_;
  std::size_t applied_ = 0;
  std::size_t next_ = 0;
  std::shared_ptr<rt::Clock> clock_;
};

// The scenario PALVREN_SIMULATED_SCENARIO names (nullptr when unset); a file
// that cannot be read or parsed is logged and gives nullptr. The file is
// read once per process: every caller gets the same simulated machine.
std::shared_ptr<Scenario> scenario_from_environment();

}  // namespace palvren::platform::scenario
