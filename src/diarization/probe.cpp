/*
 * Decides which meeting client, if any, shows a live meeting. The target functions describe where
 * a client is to be found, and the first constructor pairs a reader made from such a description
 * with a liveness check and the target to report. detect() scans through the readers, narrows the
 * candidates by the microphone hint and picks a winner in candidate order. The probe does not
 * store its answer: the caller passes the earlier one back in, and the choice depends on it.
 */
#include "diarization/probe.hpp"

#include "diarization/clients/meet.hpp"
#include "diarization/clients/teams.hpp"
#include "diarization/clients/zoom.hpp"

namespace palvren::diarization {

std::string to_string(const DiarizationTarget& target) {
  switch (target.kind) {
    case DiarizationTarget::Kind::Zoom: return "Zoom";
    case DiarizationTarget::Kind::Meet: return "Meet";
    case DiarizationTarget::Kind::Teams:
      return target.surface == TeamsSurface::Desktop ? "Teams(Desktop)" : "Teams(Web)";
  }
  return "Zoom";
}

// The client tables are never destroyed: a lifecycle thread that a dropped
// recording left running may still read them while the process exits.
const std::vector<std::string>& browser_names() {
  // A local static is initialised once, even when several threads race to the first call.
  static const auto* names = new std::vector<std::string>{"Google Chrome", "Chromium",         "Brave Browser",    "Microsoft Edge",
                                              "Arc",           "Vivaldi",          "Opera",            "Google Chrome Beta",
                                              "Google Chrome Dev", "Google Chrome Canary"};
  return *names;
}

// The Beta, Dev and Canary builds listed in browser_names have no entries of their own here.
const std::vector<std::string>& browser_exe_names() {
  static const auto* names = new std::vector<std::string>{"chrome.exe", "chromium.exe", "brave.exe", "msedge.exe",
                                              "arc.exe",    "vivaldi.exe",  "opera.exe"};
  return *names;
}

// Follows the order of browser_names. The browser targets carry both lists, so a browser added to
// one belongs in the other too.
const std::vector<std::string>& browser_bundle_ids() {
  static const auto* ids = new std::vector<std::string>{"com.google.Chrome",      "org.chromium.Chromium",
                                            "com.brave.Browser",      "com.microsoft.edgemac",
                                            "company.thebrowser.Browser", "com.vivaldi.Vivaldi",
                                            "com.operasoftware.Opera", "com.google.Chrome.beta",
                                            "com.google.Chrome.dev",  "com.google.Chrome.canary"};
  return *ids;
}

const std::vector<std::string>& teams_web_hosts() {
  static const auto* hosts = new std::vector<std::string>{"teams.microsoft.com", "teams.live.com"};
  return *hosts;
}

// Identified by its window title, where the other targets rely on a marker class in web content.
accessibility::ClientTarget zoom_target() {
  accessibility::ClientTarget target;
  target.app_names = {kZoomProcessName};
  target.windows_exe_names = {"zoom.exe"};
  target.window_title = clients::kZoomMeetingTitle;
  target.bundle_ids = {"us.zoom.xos"};
  return target;
}

// A desktop application that still sets web_content, with the same marker class as the web target.
// It has no url_fragments, as it is found by application and not by page address.
accessibility::ClientTarget teams_desktop_target() {
  accessibility::ClientTarget target;
  target.app_names = {"MSTeams"};
  target.windows_exe_names = {"ms-teams.exe"};
  target.dom_marker_class = "fui-StyledText";
  target.web_content = true;
  target.bundle_ids = {"com.microsoft.teams2"};
  return target;
}

accessibility::ClientTarget teams_web_target() {
  accessibility::ClientTarget target;
  target.app_names = browser_names();
  target.windows_exe_names = browser_exe_names();
  target.url_fragments = teams_web_hosts();
  target.dom_marker_class = "fui-StyledText";
  target.web_content = true;
  target.bundle_ids = browser_bundle_ids();
  return target;
}

// Searches the same browsers as teams_web_target; only the host and the marker class tell the two
// apart.
accessibility::ClientTarget meet_target() {
  accessibility::ClientTarget target;
  target.app_names = browser_names();
  target.windows_exe_names = browser_exe_names();
  target.url_fragments = {kMeetHost};
  target.dom_marker_class = "dkjMxf";
  target.web_content = true;
  target.bundle_ids = browser_bundle_ids();
  return target;
}

namespace {

// Readers answer Unavailable when no factory was given.
class NoReader final : public accessibility::AccessibilityReader {
 public:
  accessibility::ScanOutcome scan() override { return accessibility::ScanOutcome::unavailable(); }
  accessibility::ScanOutcome get_subtree(accessibility::SubtreeHandle, bool, bool) override {
    return accessibility::ScanOutcome::unavailable();
  }
  std::optional<accessibility::AxNode> find_node(bool, bool, bool, const accessibility::NodePredicate&) override {
    return std::nullopt;
  }
  accessibility::WalkStats take_walk_stats() override { return {}; }
};

// Covers both an empty factory and a factory that returns null, so the result is never null and
// detect() can call scan() without a check.
std::unique_ptr<accessibility::AccessibilityReader> make_reader(const accessibility::ReaderFactory& reader_for,
                                                                const accessibility::ClientTarget& target) {
  std::unique_ptr<accessibility::AccessibilityReader> reader;
  if (reader_for) reader = reader_for(target);
  if (!reader) reader = std::make_unique<NoReader>();
  return reader;
}

}  // namespace

AxMeetingProbe::AxMeetingProbe(std::shared_ptr<MicPlatformHint> hint, const accessibility::ReaderFactory& reader_for)
    : hint_(std::move(hint)) {
  // The order of these pushes is the tie-break in detect(): of several live candidates the
  // earliest wins, so Zoom comes before Teams and Teams before Meet.
  candidates_.push_back(
      Candidate{std::make_unique<clients::ZoomSignal>(), make_reader(reader_for, zoom_target()), DiarizationTarget::zoom()});
  candidates_.push_back(Candidate{std::make_unique<clients::TeamsClient>(TeamsSurface::Desktop),
                                  make_reader(reader_for, teams_desktop_target()),
                                  DiarizationTarget::teams(TeamsSurface::Desktop)});
  candidates_.push_back(
      Candidate{std::make_unique<clients::MeetSignal>(), make_reader(reader_for, meet_target()), DiarizationTarget::meet()});
}

AxMeetingProbe::AxMeetingProbe(std::shared_ptr<MicPlatformHint> hint, std::vector<Candidate> candidates)
    : hint_(std::move(hint)), candidates_(std::move(candidates)) {}

// Tells whether the hint lets `target` compete. A client hint keeps just its own target; for Teams
// the surface counts too, so Teams(Desktop) passes and Teams(Web) does not.
bool choose_target(const PlatformHint& hint, const DiarizationTarget& target) {
  switch (hint.kind) {
    case PlatformHint::Kind::NoMeetingApplication: return true;
    case PlatformHint::Kind::Browser: return false;
    case PlatformHint::Kind::Client:
      switch (hint.client) {
        case DiarizationClient::Zoom: return target.kind == DiarizationTarget::Kind::Zoom;
        case DiarizationClient::Meet: return target.kind == DiarizationTarget::Kind::Meet;
        case DiarizationClient::Teams:
          return target.kind == DiarizationTarget::Kind::Teams && target.surface == TeamsSurface::Desktop;
      }
  }
  // Reached when an enum holds a value outside the cases above, including an unknown client that
  // falls out of the inner switch.
  return false;
}

std::optional<DiarizationTarget> AxMeetingProbe::detect(std::optional<DiarizationTarget> current) {
  std::vector<CandidateLiveness> answers;
  answers.reserve(candidates_.size());
  for (auto& candidate : candidates_) {
    accessibility::ScanOutcome outcome = candidate.reader->scan();
    if (outcome.kind == accessibility::ScanOutcome::Kind::Tree && outcome.tree) {
      answers.push_back(candidate.liveness->has_live_meeting(*outcome.tree));
    } else {
      // A scan without a tree still adds an entry, because answers[i] must belong to
      // candidates_[i] in the loops below.
      answers.push_back({});
    }
  }
  const PlatformHint hint = hint_ ? hint_->current() : PlatformHint::none();
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (choose_target(hint, candidates_[i].target)) kept.push_back(i);
  }
  // A URL match outranks mere liveness and even the current target. With Zoom current and Meet
  // url-matched, both kept by the hint, Meet is returned and the supervisor switches adapters.
  for (std::size_t i : kept) {
    if (answers[i].url_matched) return candidates_[i].target;
  }
  if (!current) {
    for (std::size_t i : kept) {
      if (answers[i].alive) return candidates_[i].target;
    }
    return std::nullopt;
  }
  // Once a meeting is current, another candidate that is merely alive cannot replace it. If Zoom
  // is current but gone while Teams is alive, the answer is nullopt; after 60 such answers in a
  // row the supervisor drops Zoom and passes nullopt, and the next call can pick Teams.
  for (std::size_t i : kept) {
    if (answers[i].alive && candidates_[i].target.same_kind(*current)) return current;
  }
  return std::nullopt;
}

}  // namespace palvren::diarization
