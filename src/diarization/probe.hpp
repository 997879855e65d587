#pragma once
// Which meeting client shows a live meeting now, weighed against the
// microphone hint and the client already followed; and the tables that say
// how each client is found.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarization/accessibility/tree.hpp"
#include "diarization/deps.hpp"
#include "diarization/types.hpp"

namespace palvren::diarization {

enum class TeamsSurface { Desktop, Web };

struct DiarizationTarget {
  enum class Kind { Zoom, Meet, Teams };
  Kind kind = Kind::Zoom;
  TeamsSurface surface = TeamsSurface::Desktop;  // for Teams

  static DiarizationTarget zoom() { return {Kind::Zoom}; }
  static DiarizationTarget meet() { return {Kind::Meet}; }
  static DiarizationTarget teams(TeamsSurface surface) { return {Kind::Teams, surface}; }
  // Both Zoom, both Meet, or both Teams on the same surface.
  bool same_kind(const DiarizationTarget& other) const {
    return kind == other.kind && (kind != Kind::Teams || surface == other.surface);
  }
  bool operator==(const DiarizationTarget& other) const { return same_kind(other); }
};
// "Zoom", "Meet", "Teams(Desktop)", "Teams(Web)".
std::string to_string(const DiarizationTarget& target);

// The client targets.
inline constexpr const char* kZoomProcessName = "zoom.us";
const std::vector<std::string>& browser_names();
const std::vector<std::string>& browser_exe_names();
const std::vector<std::string>& browser_bundle_ids();
const std::vector<std::string>& teams_web_hosts();
inline constexpr const char* kMeetHost = "meet.google.com";
accessibility::ClientTarget zoom_target();
accessibility::ClientTarget teams_desktop_target();
accessibility::ClientTarget teams_web_target();
accessibility::ClientTarget meet_target();

struct Candidate {
  std::unique_ptr<HasLiveMeeting> liveness;
  std::unique_ptr<accessibility::AccessibilityReader> reader;
  DiarizationTarget target;
};

class MeetingProbe {
 public:
  virtual ~MeetingProbe() = default;
  virtual std::optional<DiarizationTarget> detect(std::optional<DiarizationTarget> current) = 0;
};

class AxMeetingProbe final : public MeetingProbe {
 public:
  // Zoom, Teams desktop, Meet, each with a reader from `reader_for`.
  AxMeetingProbe(std::shared_ptr<MicPlatformHint> hint, const accessibility::ReaderFactory& reader_for);
  // The candidates as given (tests script their liveness).
  AxMeetingProbe(std::shared_ptr<MicPlatformHint> hint, std::vector<Candidate> candidates);

  std::optional<DiarizationTarget> detect(std::optional<DiarizationTarget> current) override;
  const std::vector<Candidate>& candidates() const { return candidates_; }

 private:
  std::shared_ptr<MicPlatformHint> hint_;
  std::vector<Candidate> candidates_;
};

// Whether the hint lets a candidate of this target be followed.
bool choose_target(const PlatformHint& hint, const DiarizationTarget& target);

}  // namespace palvren::diarization
