#pragma once
// The applications meeting detection names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvren::meeting_detection {

enum class TrackedApplications : std::uint8_t {
  Zoom = 0,
  Meet,
  Teams,
  Chrome,
  Safari,
  Firefox,
  Edge,
  Discord,
  Slack,
  FaceTime,
  Other,
  Unknown,  // 11
};

// The lower-case written name: "zoom", "meet", ..., "facetime", "other",
// "unknown".
std::string_view slug(TrackedApplications app);
std::optional<TrackedApplications> from_slug(std::string_view slug);
// The name shown to users: "Zoom", "Google Meet", "Microsoft Teams", ...,
// "Meeting" for Other, "Unknown".
std::string_view display_name(TrackedApplications app);

// The application of a bundle identifier: a row matches the identifier
// itself or the identifier followed by "." and any suffix (case-sensitive);
// no match gives Unknown.
TrackedApplications from_bundle_id(std::string_view bundle_id);

// What the windows of a process say. `owner_process_id` holds the owning
// application's bundle identifier, never a number.
struct MeetingWindow {
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_process_id;
  bool is_meet = false;
  bool operator==(const MeetingWindow&) const = default;
};

// One classified microphone holder; the names are filled only for Other.
struct DetectedApp {
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_process_id;
  TrackedApplications app = TrackedApplications::Unknown;
  bool operator==(const DetectedApp&) const = default;
};
using DetectedApps = std::vector<std::pair<std::uint32_t, DetectedApp>>;

// A known application keeps its value (the window is ignored); an Unknown
// one becomes Meet for a Meet window, Other with the window's names when the
// window has an owner name, else nothing.
std::optional<DetectedApp> classify_detected_app(TrackedApplications app, std::optional<MeetingWindow> window);

// Whether a window title looks like a Google Meet meeting.
bool is_meet_title(std::string_view title);
inline constexpr std::string_view kMeetHost = "meet.google.com";

// Zoom, Meet, Teams and the four browsers.
inline bool is_meeting_platform(TrackedApplications app) { return static_cast<std::uint8_t>(app) <= 6; }
inline bool is_browser(TrackedApplications app) {
  return app == TrackedApplications::Chrome || app == TrackedApplications::Safari ||
         app == TrackedApplications::Firefox || app == TrackedApplications::Edge;
}
// The variant's own name ("Zoom", ..., "Other", "Unknown").
std::string_view debug_name(TrackedApplications app);

}  // namespace palvren::meeting_detection
