#include "meeting_detection/tracked_applications.hpp"

#include <array>

namespace palvren::meeting_detection {
namespace {

constexpr std::array<std::string_view, 12> kSlugs = {"zoom",    "meet",  "teams",   "chrome",   "safari", "firefox",
                                                     "edge",    "discord", "slack", "facetime", "other",  "unknown"};
constexpr std::array<std::string_view, 12> kDisplayNames = {
    "Zoom",    "Google Meet", "Microsoft Teams", "Google Chrome", "Safari",  "Firefox",
    "Microsoft Edge", "Discord", "Slack", "FaceTime", "Meeting", "Unknown"};

}  // namespace

std::string_view slug(TrackedApplications app) { return kSlugs[static_cast<std::size_t>(app)]; }

std::string_view display_name(TrackedApplications app) { return kDisplayNames[static_cast<std::size_t>(app)]; }

std::optional<TrackedApplications> from_slug(std::string_view text) {
  for (std::size_t i = 0; i < kSlugs.size(); ++i) {
    if (kSlugs[i] == text) return static_cast<TrackedApplications>(i);
  }
  return std::nullopt;
}

}  // namespace palvren::meeting_detection
