#pragma once
// Google Meet in a browser tab read as a web client: its page by address
// and tab title, its speaker grid and the participant tiles in it, and the
// name a tile shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/accessibility/web/signal.hpp"
#include "diarization/probe.hpp"

namespace palvren::diarization::clients::meet {

using accessibility::AxNode;
using accessibility::web::SpeakerCandidate;

// A Meet call's tab title, compiled once; null when it did not compile.
const util::Regex* meeting_title_pattern();
inline constexpr std::string_view MEETING_TITLE_PATTERN = "Meet - [a-z]{3}-[a-z]{4}-[a-z]{3}";

// The name a tile shows: its first non-blank static text, else the name in
// the first button label of a known form.
std::optional<std::string> first_name_label(const AxNode& tile);
// The name inside one button label ("Mute X's microphone", "Pin X to your
// main screen", "More options for X"), trimmed; none when empty.
std::optional<std::string> name_from_button_label(std::string_view label);
// The lower-cased label names the people panel.
bool is_panel_label(std::string_view label);
// The tile's classes that also occur below it, in order with repetitions.
std::vector<std::string> recurring_root_classes(const AxNode& tile);
// The tiles of the surface's speaker grid: among the nodes with no panel
// label in their subtree, the one with the most named tiles (the later on a
// tie); empty when it has fewer than two. One pass over the surface.
std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface);

}  // namespace palvren::diarization::clients::meet

namespace palvren::diarization::clients {

class MeetSignal final : public accessibility::web::WebClient, public HasLiveMeeting {
 public:
  DiarizationClient client() const override { return DiarizationClient::Meet; }
  accessibility::ClientTarget target() const override { return meet_target(); }
  std::vector<std::string> meeting_url_fragments() const override { return {kMeetHost}; }
  std::vector<accessibility::web::SpeakerCandidate> candidate_nodes(const accessibility::AxNode& surface) const override {
    return meet::candidate_nodes(surface);
  }
  accessibility::web::DeviationAnalysis analyze_candidates(
      const std::vector<accessibility::web::SpeakerCandidate>& candidates) override {
    return accessibility::web::analyze(candidates);
  }
  const util::Regex* meeting_title_pattern() const override { return meet::meeting_title_pattern(); }

  // Address on the Meet host, or a call's title within three levels, else a
  // structural grid.
  CandidateLiveness has_live_meeting(const accessibility::AxNode& root) override;
};

}  // namespace palvren::diarization::clients
