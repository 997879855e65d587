#include "diarization/accessibility/web/signal.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "utils/regex.hpp"

namespace palvren::diarization::accessibility::web {
namespace {

constexpr const char* kTarget = "palvren_desktop::diarization::accessibility::web::signal";

bool url_matches(const AxNode& node, const std::vector<std::string>& fragments) {
  if (!node.url) return false;
  return std::any_of(fragments.begin(), fragments.end(), [&](const std::string& fragment) {
    return node.url->find(fragment) != std::string::npos;
  });
}

std::string_view debug_name(const WebClient& client) { return to_string(client.client()); }

}  // namespace

bool has_meeting_url(const AxNode& root, const std::vector<std::string>& fragments) {
  if (fragments.empty()) return false;
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) {
    if (url_matches(*node, fragments) && node_count(*node) >= kMeetingSurfaceMinNodes) return true;
  }
  return false;
}

std::pair<std::size_t, std::size_t> surface_scan_diagnostics(const AxNode& root,
                                                             const std::vector<std::string>& fragments) {
  std::size_t matching = 0;
  std::size_t largest = 0;
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) {
    if (!url_matches(*node, fragments)) continue;
    ++matching;
    largest = std::max(largest, node_count(*node));
  }
  return {matching, largest};
}

bool title_matches_within_depth(const AxNode& node, const util::Regex& pattern, unsigned depth) {
  if (node.label && pattern.is_match(*node.label)) return true;
  if (depth == 0) return false;
  for (const auto& child : node.children) {
    if (title_matches_within_depth(child, pattern, depth - 1)) return true;
  }
  return false;
}

std::optional<StructuralGrid> score_structural_grids(const AxNode& root, const WebClient& client) {
  const std::vector<std::string> fragments = client.meeting_url_fragments();
  std::optional<StructuralGrid> best;
  bool best_active = false;
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) {
    if (node->role != "AXWebArea") continue;
    const bool candidate_surface = !node->url || (node->url->size() >= 6 && node->url->starts_with("about:")) ||
                                   url_matches(*node, fragments);
    if (!candidate_surface) continue;
    std::vector<SpeakerCandidate> candidates = client.candidate_nodes(*node);
    const bool active = !get_active_speakers(candidates).empty();
    if (!active && largest_shared_class_group(candidates) < 2) continue;
    // Active speakers first, then more tiles; the later surface on a tie.
    if (best && std::pair{best_active, best->candidates.size()} > std::pair{active, candidates.size()}) continue;
    best = StructuralGrid{node, std::move(candidates)};
    best_active = active;
  }
  return best;
}

WebObservation observe_web(WebClient& client, const AxNode& root) {
  const std::vector<std::string> fragments = client.meeting_url_fragments();
  std::size_t url_surfaces = 0;
  const AxNode* kept = nullptr;
  std::vector<SpeakerCandidate> kept_candidates;
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) {
    if (!url_matches(*node, fragments)) continue;
    ++url_surfaces;
    std::vector<SpeakerCandidate> candidates = client.candidate_nodes(*node);
    if (kept == nullptr || candidates.size() >= kept_candidates.size()) {
      kept = node;
      kept_candidates = std::move(candidates);
    }
  }
  const char* via = "url";
  if (kept == nullptr || kept_candidates.empty()) {
    via = "structure";
    kept = nullptr;
    kept_candidates.clear();
    if (auto grid = score_structural_grids(root, client)) {
      kept = grid->surface;
      kept_candidates = std::move(grid->candidates);
    }
  }
  const bool debug = log::enabled(kTarget, log::Level::Debug);
  if (kept == nullptr) {
    if (debug) {
      log::debug(kTarget, "[diarization] {} observe_web: {} URL-match surface(s), no readable grid (url or structural) - {} nodes walked",
                 debug_name(client), url_surfaces, node_count(root));
    }
    return WebObservation::no_grid();
  }
  DeviationAnalysis analysis = client.analyze_candidates(kept_candidates);
  if (debug) {
    log::debug(kTarget,
               "[diarization] {} observe_web: selected surface ({} nodes) via {} of {} URL-match, {} candidates, outcome={} - {} nodes walked",
               debug_name(client), node_count(*kept), via, url_surfaces, kept_candidates.size(),
               decision_label(analysis.decision.kind), node_count(root));
  }
  return WebObservation::decided(std::move(analysis));
}

std::string list_form(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "]";
  return out;
}

void log_probe(const std::vector<std::string>& fragments, const AxNode& root, bool url_matched, bool title_matched,
               bool alive, std::chrono::steady_clock::duration took) {
  constexpr const char* kProbeTarget = "palvren_desktop::diarization::lifecycle::probe";
  if (!log::enabled(kProbeTarget, log::Level::Debug)) return;
  const auto [matching, largest] = surface_scan_diagnostics(root, fragments);
  log::debug(kProbeTarget,
             "[diarization] {} probe: {} url-match, max {} nodes, url_matches={}, title_matches={}, alive={}, scan took {}ms",
             list_form(fragments), matching, largest, url_matched, title_matched, alive,
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

std::optional<SpeakerIdentity> WebSignal::active_speaker(const AxNode& tree) {
  WebObservation observation = observe_web(*client_, tree);
  if (observation.kind == WebObservation::Kind::NoGrid) {
    if (!grid_absent_logged_) {
      log::info(kTarget,
                "[diarization] {} no readable speaker grid - surface absent or its participant subtree not materialized (background tab / Chrome a11y blink)",
                debug_name(*client_));
    }
    grid_absent_logged_ = true;
  } else {
    grid_absent_logged_ = false;
  }
  const std::optional<StructureAlarm> alarm =
      observation.kind == WebObservation::Kind::Decided ? observation.analysis.alarm : std::nullopt;
  if (alarm) {
    if (!drift_logged_) {
      log::warn(kTarget, "[diarization] {} class drift: {} - speaker attribution may be unreliable",
                debug_name(*client_), to_string(*alarm));
    }
    drift_logged_ = true;
  } else {
    drift_logged_ = false;
  }
  if (observation.kind == WebObservation::Kind::Decided &&
      observation.analysis.decision.kind == SpeakerDecision::Kind::Speaker &&
      !observation.analysis.decision.speakers.empty()) {
    return observation.analysis.decision.speakers.front();
  }
  return std::nullopt;
}

}  // namespace palvren::diarization::accessibility::web
