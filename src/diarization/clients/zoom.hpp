#pragma once
// The active remote speaker of a Zoom meeting window: an explicit "active
// speaker" label wins; else the one remote video tile on screen.

#include <optional>
#include <string>
#include <string_view>

#include "diarization/accessibility/tree.hpp"
#include "diarization/types.hpp"

namespace palvren::diarization::clients::zoom {

// The text before the first comma, trimmed of white space.
std::string first_segment(std::string_view text);

// The first node in pre-order whose lower-cased label holds "active
// speaker" and whose first segment is not empty. The user's own tile gives
// an identity with is_local_user set, so that it empties the slot.
std::optional<SpeakerIdentity> active_speaker_marker(const accessibility::AxNode& tree,
                                                     std::string_view local_user_name = {});

// The one remote participant among the "Video render" tiles.
std::optional<SpeakerIdentity> lone_video_participant(const accessibility::AxNode& tree,
                                                      std::string_view local_user_name);

// The root's label, or one of its direct children's, contains `title`
// (both lower-cased).
bool pinned_window_present(const accessibility::AxNode& root, std::string_view title);

// Both names trimmed of white space, ASCII letters compared without case.
bool is_local_name(std::string_view name, std::string_view local_user_name);

}  // namespace palvren::diarization::clients::zoom

namespace palvren::diarization::clients {

inline constexpr const char* kZoomMeetingTitle = "Zoom Meeting";

class ZoomSignal final : public SpeakerSignal, public HasLiveMeeting {
 public:
  explicit ZoomSignal(std::string local_user_name = {}) : local_user_name_(std::move(local_user_name)) {}
  std::optional<SpeakerIdentity> active_speaker(const accessibility::AxNode& tree) override;
  // Never url-matched; alive while the meeting window is shown.
  CandidateLiveness has_live_meeting(const accessibility::AxNode& root) override;
  const std::string& local_user_name() const { return local_user_name_; }

 private:
  std::string local_user_name_;
};

}  // namespace palvren::diarization::clients
