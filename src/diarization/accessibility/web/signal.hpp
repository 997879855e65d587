#pragma once
// What the web-rendered meeting clients share: finding the meeting surface
// in a scanned tree (by address, else by structure), turning it into
// participant tiles through the client, and one observation per poll.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diarization/accessibility/tree.hpp"
#include "diarization/accessibility/web/deviation.hpp"
#include "diarization/types.hpp"

namespace palvren::util {
class Regex;
}

namespace palvren::diarization::accessibility::web {

// A URL-matching node counts as a meeting surface for the liveness test
// from this many nodes on (the node included).
inline constexpr std::size_t kMeetingSurfaceMinNodes = 50;

// A browser-hosted client.
class WebClient {
 public:
  virtual ~WebClient() = default;
  virtual DiarizationClient client() const = 0;
  virtual ClientTarget target() const = 0;
  virtual std::vector<std::string> meeting_url_fragments() const = 0;
  // The participant tiles under `surface`.
  virtual std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface) const = 0;
  // May keep state between calls.
  virtual DeviationAnalysis analyze_candidates(const std::vector<SpeakerCandidate>& candidates) = 0;
  // The window or tab title of a meeting; null when there is none.
  virtual const util::Regex* meeting_title_pattern() const = 0;
};

struct WebObservation {
  enum class Kind { Decided, NoGrid };
  Kind kind = Kind::NoGrid;
  DeviationAnalysis analysis;  // for Decided

  static WebObservation decided(DeviationAnalysis analysis) { return {Kind::Decided, std::move(analysis)}; }
  static WebObservation no_grid() { return {}; }
};

// Some node whose address holds a fragment has a subtree of at least 50
// nodes.
bool has_meeting_url(const AxNode& root, const std::vector<std::string>& fragments);
// (nodes whose address holds a fragment, the largest subtree among them).
std::pair<std::size_t, std::size_t> surface_scan_diagnostics(const AxNode& root,
                                                             const std::vector<std::string>& fragments);
// The node's label matches `pattern` somewhere, or, while depth is left, a
// child's within one level less.
bool title_matches_within_depth(const AxNode& node, const util::Regex& pattern, unsigned depth);

struct StructuralGrid {
  const AxNode* surface = nullptr;
  std::vector<SpeakerCandidate> candidates;
};
// The best web area that looks like a participant grid: without address,
// "about:", or on the client's hosts; never another site.
std::optional<StructuralGrid> score_structural_grids(const AxNode& root, const WebClient& client);

WebObservation observe_web(WebClient& client, const AxNode& root);

// The probe's Debug line for one liveness test of a web client, written
// only when that level is enabled.
void log_probe(const std::vector<std::string>& fragments, const AxNode& root, bool url_matched, bool title_matched,
               bool alive, std::chrono::steady_clock::duration took);
// The texts in list form: ["a", "b"].
std::string list_form(const std::vector<std::string>& texts);

// A web client read as a speaker signal, with latches that write the
// "no grid" and "class drift" lines once per run of polls.
class WebSignal final : public SpeakerSignal {
 public:
  explicit WebSignal(std::unique_ptr<WebClient> client) : client_(std::move(client)) {}
  std::optional<SpeakerIdentity> active_speaker(const AxNode& tree) override;

  WebClient& client() { return *client_; }
  bool grid_absent_logged() const { return grid_absent_logged_; }
  bool drift_logged() const { return drift_logged_; }

 private:
  std::unique_ptr<WebClient> client_;
  bool grid_absent_logged_ = false;
  bool drift_logged_ = false;
};

}  // namespace palvren::diarization::accessibility::web
