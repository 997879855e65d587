#pragma once
// Which applications use the microphone: the audio process objects that run
// input, named by bundle identifier, by their windows (or their parent's)
// for unknown ones, and as Google Meet for a browser showing a Meet window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "meeting_detection/tracked_applications.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/audio_devices/hardware.hpp"
#include "platform/process_table/process_table.hpp"

namespace palvren::meeting_detector {

using meeting_detection::DetectedApp;
using meeting_detection::DetectedApps;
using meeting_detection::MeetingWindow;
using meeting_detection::TrackedApplications;

struct ProcessInfo {
  std::string bundle_id;
  std::int32_t pid = 0;
  bool operator==(const ProcessInfo&) const = default;
};

struct InputSnapshot {
  enum class Kind : std::uint8_t { Ok, FrontmostFallback, Failed };
  Kind kind = Kind::Ok;
  DetectedApps apps;  // Ok and FrontmostFallback
  platform::audio_devices::Status status = 0;  // Failed
};

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The process objects running input, in the hardware's order; a process
// whose running flag, pid or bundle identifier cannot be read is skipped.
tl::expected<std::vector<ProcessInfo>, platform::audio_devices::Status> processes_using_input(
    platform::audio_devices::AudioHardware& hardware);

// Browser entries whose window finder answers a Meet window become Meet;
// order and length are kept.
DetectedApps refine_browser_entries_with(DetectedApps entries,
                                         const std::function<std::optional<MeetingWindow>(std::uint32_t)>& finder);

// What attribution reads: the audio hardware, the process table and the
// accessibility elements.
class ProcessAttribution {
 public:
  ProcessAttribution(std::shared_ptr<platform::audio_devices::AudioHardware> hardware,
                     std::shared_ptr<platform::process_table::ProcessTable> processes,
                     std::shared_ptr<platform::accessibility::ElementSource> elements,
                     std::shared_ptr<platform::accessibility::AccessibilityTrust> trust);

  // The process itself, then its parent when that can be read and differs.
  std::vector<std::int32_t> candidate_pids(std::int32_t pid) const;
  // The first process of `pids` with any window decides.
  std::optional<MeetingWindow> find_meeting_window(const std::vector<std::int32_t>& pids) const;
  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) const;
  std::optional<std::string> localized_name_for_pid(std::int32_t pid) const;
  DetectedApps refine_browser_entries(DetectedApps entries) const;

  // One snapshot of the holders, the own process left out.
  InputSnapshot tracked_processes_using_input(std::int32_t own_pid) const;

  platform::audio_devices::AudioHardware& hardware() const { return *hardware_; }
  platform::process_table::ProcessTable& processes() const { return *processes_; }

 private:
  std::shared_ptr<platform::audio_devices::AudioHardware> hardware_;
  std::shared_ptr<platform::process_table::ProcessTable> processes_;
  std::shared_ptr<platform::accessibility::ElementSource> elements_;
  std::shared_ptr<platform::accessibility::AccessibilityTrust> trust_;
};

}  // namespace palvren::meeting_detector
