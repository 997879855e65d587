/*
 * Finds the speaker and the meeting window in a Zoom accessibility tree by reading node labels.
 * ZoomSignal first looks for a label that mentions the active speaker, then falls back on the only
 * remote name among the video tiles. Nothing is kept from one call to the next except the local
 * user's name.
 */
#include "diarization/clients/zoom.hpp"

#include <algorithm>
#include <vector>

#include "diarization/text.hpp"

namespace palvren::diarization::clients::zoom {
namespace {

SpeakerIdentity identity_of(std::string name, bool is_local_user) {
  return SpeakerIdentity{name, name, is_local_user};
}

}  // namespace

// "Ann Lee, muted" gives "Ann Lee", a text without a comma is kept whole, and ", muted" gives an
// empty string, which the callers skip.
std::string first_segment(std::string_view text) {
  return std::string(diarization::text::trim(text.substr(0, std::min(text.find(','), text.size()))));
}

// A blank local name matches nobody. Case is ignored for ASCII letters only.
bool is_local_name(std::string_view name, std::string_view local_user_name) {
  const std::string_view local = diarization::text::trim(local_user_name);
  if (local.empty()) return false;
  return diarization::text::equals_ascii_ignore_case(diarization::text::trim(name), local);
}

bool pinned_window_present(const accessibility::AxNode& root, std::string_view title) {
  const std::string wanted = diarization::text::to_lower(title);
  auto holds = [&](const accessibility::AxNode& node) {
    return node.label && diarization::text::to_lower(*node.label).find(wanted) != std::string::npos;
  };
  if (holds(root)) return true;
  // Only the root and its direct children are tested, not the whole tree.
  for (const auto& child : root.children) {
    if (holds(child)) return true;
  }
  return false;
}

std::optional<SpeakerIdentity> active_speaker_marker(const accessibility::AxNode& tree,
                                                     std::string_view local_user_name) {
  accessibility::AxNodeIter it(tree);
  while (const accessibility::AxNode* node = it.next()) {
    if (!node->label) continue;
    if (diarization::text::to_lower(*node->label).find("active speaker") == std::string::npos) continue;
    std::string segment = first_segment(*node->label);
    if (segment.empty()) continue;
    // The local user is flagged but still returned here, whereas lone_video_participant leaves
    // that name out.
    const bool local = is_local_name(segment, local_user_name);
    return identity_of(std::move(segment), local);
  }
  return std::nullopt;
}

std::optional<SpeakerIdentity> lone_video_participant(const accessibility::AxNode& tree,
                                                      std::string_view local_user_name) {
  std::vector<std::string> names;
  accessibility::AxNodeIter it(tree);
  while (const accessibility::AxNode* node = it.next()) {
    if (node->role_description != "Video render" || !node->label) continue;
    std::string segment = first_segment(*node->label);
    if (segment.empty() || is_local_name(segment, local_user_name)) continue;
    names.push_back(std::move(segment));
  }
  // Sorting puts equal names side by side for unique. "Ann" on two video nodes is still one
  // participant; "Ann" and "Bob" are two and give no answer.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() != 1) return std::nullopt;
  return identity_of(std::move(names.front()), false);
}

}  // namespace palvren::diarization::clients::zoom

namespace palvren::diarization::clients {

std::optional<SpeakerIdentity> ZoomSignal::active_speaker(const accessibility::AxNode& tree) {
  if (auto marked = zoom::active_speaker_marker(tree, local_user_name_)) return marked;
  return zoom::lone_video_participant(tree, local_user_name_);
}

CandidateLiveness ZoomSignal::has_live_meeting(const accessibility::AxNode& root) {
  return CandidateLiveness{false, zoom::pinned_window_present(root, kZoomMeetingTitle)};
}

}  // namespace palvren::diarization::clients
