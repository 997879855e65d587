#pragma once
// The applications meeting detection names.

#include <cstdint>
#include <optional>
#include <string_view>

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

// Zoom, Meet, Teams and the four browsers.
inline bool is_meeting_platform(TrackedApplications app) { return static_cast<std::uint8_t>(app) <= 6; }

}  // namespace palvren::meeting_detection
