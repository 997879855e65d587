/*
 * Maps applications to and from their written names and bundle identifiers, and decides what a
 * microphone holder counts as when its identifier is not recognised. The name functions index
 * constant tables with the enumerator's number, so the tables must keep the order of the enum.
 * from_bundle_id gives the first answer; classify_detected_app combines an Unknown answer with
 * what the process's windows show. Nothing here keeps state between calls.
 */
#include "meeting_detection/tracked_applications.hpp"

#include <array>

namespace palvren::meeting_detection {
namespace {

// A new enumerator needs an entry at its own position in all three name tables. An entry left out
// would still compile and leave an empty string at the end.
constexpr std::array<std::string_view, 12> kSlugs = {"zoom",    "meet",  "teams",   "chrome",   "safari", "firefox",
                                                     "edge",    "discord", "slack", "facetime", "other",  "unknown"};
constexpr std::array<std::string_view, 12> kDisplayNames = {
    "Zoom",    "Google Meet", "Microsoft Teams", "Google Chrome", "Safari",  "Firefox",
    "Microsoft Edge", "Discord", "Slack", "FaceTime", "Meeting", "Unknown"};

constexpr std::array<std::string_view, 12> kDebugNames = {"Zoom",    "Meet",  "Teams",   "Chrome",   "Safari", "Firefox",
                                                          "Edge",    "Discord", "Slack", "FaceTime", "Other",  "Unknown"};

struct BundleRow {
  std::string_view bundle_id;
  TrackedApplications app;
};
// Meet and Other have no row because they are concluded from windows.
constexpr std::array<BundleRow, 9> kBundleTable = {{
    {"us.zoom.xos", TrackedApplications::Zoom},
    {"com.microsoft.teams2", TrackedApplications::Teams},
    {"com.google.Chrome", TrackedApplications::Chrome},
    {"com.apple.Safari", TrackedApplications::Safari},
    {"org.mozilla.firefox", TrackedApplications::Firefox},
    {"com.microsoft.edgemac", TrackedApplications::Edge},
    {"com.hnc.Discord", TrackedApplications::Discord},
    {"com.tinyspeck.slackmacgap", TrackedApplications::Slack},
    {"com.apple.FaceTime", TrackedApplications::FaceTime},
}};

}  // namespace

std::string_view debug_name(TrackedApplications app) { return kDebugNames[static_cast<std::size_t>(app)]; }

TrackedApplications from_bundle_id(std::string_view bundle_id) {
  for (const auto& row : kBundleTable) {
    if (bundle_id == row.bundle_id) return row.app;
    // The dot keeps "com.google.Chrome.helper" with Chrome but rejects "com.google.Chromex". The
    // size test keeps the index in range.
    if (bundle_id.size() > row.bundle_id.size() && bundle_id.starts_with(row.bundle_id) &&
        bundle_id[row.bundle_id.size()] == '.') {
      return row.app;
    }
  }
  return TrackedApplications::Unknown;
}

std::optional<DetectedApp> classify_detected_app(TrackedApplications app, std::optional<MeetingWindow> window) {
  if (app != TrackedApplications::Unknown) return DetectedApp{std::nullopt, std::nullopt, app};
  if (!window) return std::nullopt;
  // Tested before the owner name, or a Meet window with a named owner would become Other.
  if (window->is_meet) return DetectedApp{std::nullopt, std::nullopt, TrackedApplications::Meet};
  if (window->owner_name) {
    return DetectedApp{std::move(window->owner_name), std::move(window->owner_process_id), TrackedApplications::Other};
  }
  return std::nullopt;
}

bool is_meet_title(std::string_view title) {
  return title.starts_with("Meet - ") || title.starts_with("Meet \xE2\x80\x94 ") ||
         title.find("Google Meet") != std::string_view::npos || title.find(kMeetHost) != std::string_view::npos;
}

std::string_view slug(TrackedApplications app) { return kSlugs[static_cast<std::size_t>(app)]; }

std::string_view display_name(TrackedApplications app) { return kDisplayNames[static_cast<std::size_t>(app)]; }

std::optional<TrackedApplications> from_slug(std::string_view text) {
  for (std::size_t i = 0; i < kSlugs.size(); ++i) {
    // Position equals enumerator value: "teams" is found at 2, which is Teams.
    if (kSlugs[i] == text) return static_cast<TrackedApplications>(i);
  }
  return std::nullopt;
}

}  // namespace palvren::meeting_detection
