#pragma once
// Microsoft Teams (its desktop application or the web page) read as a web
// client: gallery tiles (menu items with a name badge and a status area)
// go to the gallery heuristics with their state kept across polls; roster
// rows (a DOM identifier and a styled name) to the class-deviation
// analysis.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/accessibility/web/signal.hpp"
#include "diarization/probe.hpp"

namespace palvren::diarization::clients::teams {

using accessibility::AxNode;
using accessibility::web::DeviationAnalysis;
using accessibility::web::SpeakerCandidate;

inline constexpr std::string_view kHoverTargetClass = "lpcCommonWeb-hoverTarget";
inline constexpr std::string_view kStyledTextClass = "fui-StyledText";
inline constexpr std::string_view kRosterItemPrefix = "calling-roster-item-";
inline constexpr std::string_view kVoiceMarkerClass = "vdi-frame-occlusion";
inline constexpr std::string_view kYouMarker = "(You)";

// What the gallery heuristics learn from one poll to the next.
struct HeuristicState {
  std::optional<std::string> idle_baseline;
  std::optional<std::string> pending_shared;
  std::uint32_t pending_count = 0;
  std::uint32_t sole_remote_misses = 0;  // saturating
  bool voice_marker_latch = false;        // never cleared

  // A pair scan whose two tiles share `key`; the third in a row learns it.
  void observe_shared(const std::string& key);
};

// The badge text of a tile: the first non-blank static text inside its
// first hover-target node, trimmed.
std::optional<std::string> tile_badge_name(const AxNode& node);

namespace gallery {
// The status-area classes: every class, in walk order, of the subtrees of
// the children after the badge child.
std::vector<std::string> status_area_classes(const AxNode& tile, std::size_t badge_child);
std::optional<SpeakerCandidate> gallery_candidate(const AxNode& node);
std::vector<SpeakerCandidate> candidates(const AxNode& surface);
}  // namespace gallery

namespace roster {
std::optional<SpeakerCandidate> read_roster_candidate(const AxNode& row);
std::vector<SpeakerCandidate> candidates(const AxNode& surface);
bool is_roster_key(std::string_view key);
}  // namespace roster

// The gallery heuristics, each declining (none) or deciding.
std::optional<DeviationAnalysis> sole_remote(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates);
std::optional<DeviationAnalysis> voice_marker(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates);
std::optional<DeviationAnalysis> pair_baseline(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates);
std::optional<DeviationAnalysis> gallery_margin(const std::vector<SpeakerCandidate>& candidates);
// The first of the four that decides; NoSpeaker when all decline.
DeviationAnalysis analyze_gallery_candidates(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates);

}  // namespace palvren::diarization::clients::teams

namespace palvren::diarization::clients {

class TeamsClient final : public accessibility::web::WebClient, public HasLiveMeeting {
 public:
  explicit TeamsClient(TeamsSurface surface) : surface_(surface) {}

  DiarizationClient client() const override { return DiarizationClient::Teams; }
  accessibility::ClientTarget target() const override;
  std::vector<std::string> meeting_url_fragments() const override;
  // Gallery tiles; the roster rows when there are none.
  std::vector<accessibility::web::SpeakerCandidate> candidate_nodes(const accessibility::AxNode& surface) const override;
  accessibility::web::DeviationAnalysis analyze_candidates(
      const std::vector<accessibility::web::SpeakerCandidate>& candidates) override;
  const util::Regex* meeting_title_pattern() const override { return nullptr; }

  // Address on a Teams host, else a structural grid.
  CandidateLiveness has_live_meeting(const accessibility::AxNode& root) override;

  TeamsSurface surface() const { return surface_; }
  teams::HeuristicState state() const;

 private:
  TeamsSurface surface_;
  mutable std::mutex mutex_;
  teams::HeuristicState state_;
};

}  // namespace palvren::diarization::clients
