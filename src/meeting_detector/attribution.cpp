/*
 * Turns the audio hardware's list of processes running input into named applications.
 * tracked_processes_using_input drives the work: it lists the processes, names those with a known
 * bundle identifier, and searches the windows of the others and of their parents. Browser entries
 * then get a second window search that can change them to Meet. When the list itself cannot be
 * read, the system version decides between reporting a failure and guessing from the frontmost
 * application.
 */
#include "meeting_detector/attribution.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"

namespace palvren::meeting_detector {
namespace audio = platform::audio_devices;
namespace {

constexpr std::string_view kTarget = "macos::meeting_detector";

// The {:?} form quotes and escapes the text, so control characters in a name cannot break up the
// log line.
std::string debug_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::string debug_window(const std::optional<MeetingWindow>& window) {
  if (!window) return "None";
  return fmt::format("Some(MeetingWindow {{ owner_name: {}, owner_process_id: {}, is_meet: {} }})",
                     debug_text(window->owner_name), debug_text(window->owner_process_id), window->is_meet);
}

}  // namespace

// Decodes one sequence at a time. A bad sequence costs one byte and one U+FFFD, and decoding
// resumes at the very next byte, so C3 41 becomes U+FFFD followed by "A", and a cut-off E2 82
// becomes two U+FFFD.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80, and is replaced.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A length of 0 means a stray continuation byte or an impossible lead byte. Checking the end
    // first keeps the reads of p[i + k] inside the input.
    bool ok = len != 0 && i + len <= n;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

tl::expected<std::vector<ProcessInfo>, audio::Status> processes_using_input(audio::AudioHardware& hardware) {
  std::vector<audio::ObjectId> objects;
  // Only a failure of the list itself is an error. A failure on a single process drops that
  // process alone, since it may exit between being listed and being queried.
  if (const auto status = hardware.process_objects(objects); status != audio::kStatusOk) {
    return tl::unexpected(status);
  }
  std::vector<ProcessInfo> out;
  for (audio::ObjectId object : objects) {
    std::uint32_t running = 0;
    if (hardware.process_running_input(object, running) != audio::kStatusOk || running == 0) continue;
    std::int32_t pid = 0;
    if (hardware.process_pid(object, pid) != audio::kStatusOk || pid < 0) continue;
    std::optional<std::string> bundle;
    if (hardware.process_bundle_id(object, bundle) != audio::kStatusOk || !bundle) continue;
    out.push_back(ProcessInfo{sanitize_utf8(*bundle), pid});
  }
  return out;
}

DetectedApps refine_browser_entries_with(DetectedApps entries,
                                         const std::function<std::optional<MeetingWindow>(std::uint32_t)>& finder) {
  for (auto& [pid, app] : entries) {
    if (!meeting_detection::is_browser(app.app)) continue;
    auto window = finder(pid);
    // A browser with no window found, or with windows that are not Meet, stays in the list as the
    // browser.
    if (window && window->is_meet) app = DetectedApp{std::nullopt, std::nullopt, TrackedApplications::Meet};
  }
  return entries;
}

ProcessAttribution::ProcessAttribution(std::shared_ptr<audio::AudioHardware> hardware,
                                       std::shared_ptr<platform::process_table::ProcessTable> processes,
                                       std::shared_ptr<platform::accessibility::ElementSource> elements,
                                       std::shared_ptr<platform::accessibility::AccessibilityTrust> trust)
    : hardware_(std::move(hardware)),
      processes_(std::move(processes)),
      elements_(std::move(elements)),
      trust_(std::move(trust)) {}

std::vector<std::int32_t> ProcessAttribution::candidate_pids(std::int32_t pid) const {
  std::vector<std::int32_t> out{pid};
  // The microphone may be held by a helper process without windows of its own, whose parent has
  // them. The comparison avoids searching the same process twice.
  if (auto parent = processes_->parent_pid(pid); parent && *parent != pid) out.push_back(*parent);
  return out;
}

std::optional<MeetingWindow> ProcessAttribution::find_meeting_window(const std::vector<std::int32_t>& pids) const {
  for (std::int32_t pid : pids) {
    std::vector<std::string> titles;
    // Without both accessibility sources the titles stay empty, every process is passed over and
    // the result is nullopt.
    if (elements_ && trust_) titles = platform::accessibility::window_titles_for_pid(*elements_, *trust_, pid);
    if (titles.empty()) continue;
    MeetingWindow window;
    window.owner_name = localized_name_for_pid(pid);
    window.owner_process_id = bundle_id_for_pid(pid);
    for (const auto& title : titles) {
      if (meeting_detection::is_meet_title(title)) window.is_meet = true;
    }
    // Returned even when no title was a Meet title, so a parent is searched only if the process
    // itself gave no titles. One Meet title among several is enough to set is_meet.
    return window;
  }
  return std::nullopt;
}

std::optional<std::string> ProcessAttribution::bundle_id_for_pid(std::int32_t pid) const {
  auto id = processes_->bundle_id_for_pid(pid);
  if (!id || id->empty()) return std::nullopt;
  return sanitize_utf8(*id);
}

std::optional<std::string> ProcessAttribution::localized_name_for_pid(std::int32_t pid) const {
  auto name = processes_->localized_name_for_pid(pid);
  // An empty name counts as no name; otherwise classify_detected_app would report an Other
  // application with a blank name.
  if (!name || name->empty()) return std::nullopt;
  return sanitize_utf8(*name);
}

DetectedApps ProcessAttribution::refine_browser_entries(DetectedApps entries) const {
  return refine_browser_entries_with(std::move(entries), [this](std::uint32_t pid) {
    return find_meeting_window(candidate_pids(static_cast<std::int32_t>(pid)));
  });
}

InputSnapshot ProcessAttribution::tracked_processes_using_input(std::int32_t own_pid) const {
  auto listed = processes_using_input(*hardware_);
  if (listed) {
    DetectedApps apps;
    for (const auto& info : *listed) {
      if (info.pid == own_pid) continue;
      const auto pid = static_cast<std::uint32_t>(info.pid);
      const auto app = meeting_detection::from_bundle_id(info.bundle_id);
      if (app != TrackedApplications::Unknown) {
        apps.emplace_back(pid, DetectedApp{std::nullopt, std::nullopt, app});
        continue;
      }
      const auto candidates = candidate_pids(info.pid);
      // Only unrecognised holders reach this search. They come out as Meet, as Other with the
      // window's names, or are left out of the snapshot.
      auto window = find_meeting_window(candidates);
      log::debug(kTarget, "[meeting-detector] unmatched mic-holder pid={} bundle={:?} candidates={}: meeting window={}",
                 info.pid, info.bundle_id, fmt::format("{}", candidates), debug_window(window));
      if (auto classified = meeting_detection::classify_detected_app(TrackedApplications::Unknown, std::move(window))) {
        apps.emplace_back(pid, std::move(*classified));
      }
    }
    return InputSnapshot{InputSnapshot::Kind::Ok, refine_browser_entries(std::move(apps)), 0};
  }
  const audio::Status status = listed.error();
  const auto version = processes_->os_version();
  // From 14.2 on, a failed list is reported as Failed, so that callers can keep what they knew. An
  // older or unreadable version uses the frontmost application instead: 14.1 falls back, while
  // 14.2 and 15.0 do not.
  const bool attributes = version && (version->major > 14 || (version->major == 14 && version->minor >= 2));
  if (attributes) return InputSnapshot{InputSnapshot::Kind::Failed, {}, status};
  DetectedApps apps;
  if (auto front = processes_->frontmost_application()) {
    const auto app = meeting_detection::from_bundle_id(front->bundle_id.value_or(""));
    // The fallback list has at most one entry. An unrecognised frontmost application leaves it
    // empty, and its windows are not searched, because the refinement visits only browser entries.
    if (app != TrackedApplications::Unknown) apps.emplace_back(0u, DetectedApp{std::nullopt, std::nullopt, app});
    // A browser is refined with the frontmost application's real process,
    // then stored under 0 as every fallback entry is.
    apps = refine_browser_entries_with(std::move(apps), [this, real = front->pid](std::uint32_t) {
      return find_meeting_window(candidate_pids(real));
    });
  }
  return InputSnapshot{InputSnapshot::Kind::FrontmostFallback, std::move(apps), 0};
}

}  // namespace palvren::meeting_detector
