/*
 * Turns a Teams accessibility tree into speaker candidates and decides from their classes who is
 * speaking. candidate_nodes collects gallery tiles, or roster rows when there are none;
 * analyze_candidates sends roster rows to the shared class analysis and tiles to four heuristics,
 * tried in a fixed order until one decides. Those heuristics learn across polls through one
 * HeuristicState, which TeamsClient guards with its mutex. Its counters count calls, so each scan
 * should be analyzed once and in order.
 */
#include "diarization/clients/teams.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diarization/text.hpp"
#include "logging/log.hpp"

namespace palvren::diarization::clients::teams {
namespace {

constexpr const char* kTarget = "palvren_desktop::diarization::clients::teams::heuristics";

// The first node of the subtree (pre-order) for which `holds` is true.
template <class Predicate>
const AxNode* first_node(const AxNode& root, Predicate holds) {
  accessibility::AxNodeIter it(root);
  while (const AxNode* node = it.next()) {
    if (holds(*node)) return node;
  }
  return nullptr;
}

// The pointer subtraction needs trim to return a view into the same text. For "  Ann " the trimmed
// view starts at offset 2, so the result is "Ann " with its trailing space.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = diarization::text::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

SpeakerIdentity blank_identity() { return SpeakerIdentity{}; }

DeviationAnalysis decided(accessibility::web::SpeakerDecision decision) { return {std::move(decision), std::nullopt}; }

DeviationAnalysis no_speaker() { return decided(accessibility::web::SpeakerDecision::no_speaker()); }

DeviationAnalysis one_or_overlap(const std::vector<const SpeakerCandidate*>& chosen) {
  using accessibility::web::SpeakerDecision;
  if (chosen.empty()) return no_speaker();
  if (chosen.size() == 1) return decided(SpeakerDecision::speaker(accessibility::web::identity_of(*chosen.front())));
  std::vector<SpeakerIdentity> identities;
  for (const auto* candidate : chosen) identities.push_back(accessibility::web::identity_of(*candidate));
  return decided(SpeakerDecision::overlap(std::move(identities)));
}

}  // namespace

// Keys A, A, A count 1, 2, 3, and the third makes A the baseline. A different key starts again at
// 1, but the old baseline stays in force until the new key has been seen three times too.
void HeuristicState::observe_shared(const std::string& key) {
  if (!pending_shared || *pending_shared != key) {
    pending_shared = key;
    pending_count = 1;
    return;
  }
  if (pending_count < std::numeric_limits<std::uint32_t>::max()) ++pending_count;
  if (pending_count >= 3) idle_baseline = key;
}

// Only the first hover target is searched: if it holds no text, a later one is not tried.
std::optional<std::string> tile_badge_name(const AxNode& node) {
  const AxNode* hover = first_node(node, [](const AxNode& n) { return accessibility::has_dom_class(n, kHoverTargetClass); });
  if (hover == nullptr) return std::nullopt;
  const AxNode* text = first_node(*hover, [](const AxNode& n) {
    return n.role == "AXStaticText" && n.label && !diarization::text::is_blank(*n.label);
  });
  if (text == nullptr) return std::nullopt;
  return std::string(diarization::text::trim(*text->label));
}

namespace gallery {

std::vector<std::string> status_area_classes(const AxNode& tile, std::size_t badge_child) {
  std::vector<std::string> classes;
  for (std::size_t i = badge_child + 1; i < tile.children.size(); ++i) {
    accessibility::AxNodeIter it(tile.children[i]);
    while (const AxNode* node = it.next()) classes.insert(classes.end(), node->dom_classes.begin(), node->dom_classes.end());
  }
  return classes;
}

// A menu item counts as a tile only if its label begins with its own badge name, as "Ann Lee,
// muted" does for the badge "Ann Lee", and if some class follows the badge. The badge name is also
// the key, so two people of the same name share one.
std::optional<SpeakerCandidate> gallery_candidate(const AxNode& node) {
  if (node.role != "AXMenuItem" || !node.label) return std::nullopt;
  std::optional<std::string> badge = tile_badge_name(node);
  if (!badge) return std::nullopt;
  if (!trim_start(*node.label).starts_with(*badge)) return std::nullopt;
  std::optional<std::size_t> badge_child;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (tile_badge_name(node.children[i])) {
      badge_child = i;
      break;
    }
  }
  // The badge can be found in the whole node yet in no direct child alone; then there is no
  // position after which the status area could start.
  if (!badge_child) return std::nullopt;
  std::vector<std::string> classes = status_area_classes(node, *badge_child);
  if (classes.empty()) return std::nullopt;
  SpeakerCandidate candidate;
  candidate.key = *badge;
  candidate.display_name = std::move(*badge);
  candidate.classes = std::move(classes);
  return candidate;
}

std::vector<SpeakerCandidate> candidates(const AxNode& surface) {
  const AxNode* root = first_node(surface, [](const AxNode& n) { return n.subrole == "AXLandmarkMain"; });
  // Without a main landmark the whole surface is searched.
  if (root == nullptr) root = &surface;
  std::vector<SpeakerCandidate> out;
  accessibility::AxNodeIter it(*root);
  while (const AxNode* node = it.next()) {
    if (auto candidate = gallery_candidate(*node)) out.push_back(std::move(*candidate));
  }
  return out;
}

}  // namespace gallery

namespace roster {

bool is_roster_key(std::string_view key) { return key.size() >= kRosterItemPrefix.size() && key.starts_with(kRosterItemPrefix); }

// Cuts every "(You)" out of the name and flags the row as the local user's. In "Ann Lee (You)" the
// marker is found at 8, "Ann Lee " is kept, and the search resumes at 13, the end of the text,
// where append is still valid and adds nothing. The classes come from the styled name node alone,
// not from its subtree.
std::optional<SpeakerCandidate> read_roster_candidate(const AxNode& row) {
  if (!row.dom_id) return std::nullopt;
  const AxNode* name = first_node(row, [](const AxNode& n) { return accessibility::has_dom_class(n, kStyledTextClass); });
  if (name == nullptr) return std::nullopt;
  const AxNode* labelled =
      first_node(*name, [](const AxNode& n) { return n.label && !diarization::text::is_blank(*n.label); });
  const std::string text = labelled ? *labelled->label : std::string();
  std::string without_you;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(kYouMarker, at);
    without_you.append(text, at, found == std::string::npos ? std::string::npos : found - at);
    if (found == std::string::npos) break;
    at = found + kYouMarker.size();
  }
  SpeakerCandidate candidate;
  candidate.key = *row.dom_id;
  candidate.display_name = diarization::text::collapse_white_space(without_you);
  candidate.is_local_user = text.find(kYouMarker) != std::string::npos;
  candidate.classes = name->dom_classes;
  return candidate;
}

std::vector<SpeakerCandidate> candidates(const AxNode& surface) {
  std::vector<SpeakerCandidate> out;
  accessibility::AxNodeIter it(surface);
  while (const AxNode* node = it.next()) {
    if (!node->dom_id || !is_roster_key(*node->dom_id)) continue;
    if (auto candidate = read_roster_candidate(*node)) out.push_back(std::move(*candidate));
  }
  return out;
}

}  // namespace roster

// Decides whenever there is exactly one candidate, so the later heuristics don't see that case.
// The first scan without the voice marker reports no speaker, the second and later ones a blank
// identity; a marked scan, or any other number of candidates, sets the count back to 0.
std::optional<DeviationAnalysis> sole_remote(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates) {
  if (candidates.size() != 1) {
    state.sole_remote_misses = 0;
    return std::nullopt;
  }
  const SpeakerCandidate& only = candidates.front();
  if (std::find(only.classes.begin(), only.classes.end(), kVoiceMarkerClass) != only.classes.end()) {
    state.voice_marker_latch = true;
    state.sole_remote_misses = 0;
    return decided(accessibility::web::SpeakerDecision::speaker(accessibility::web::identity_of(only)));
  }
  if (state.sole_remote_misses < std::numeric_limits<std::uint32_t>::max()) ++state.sole_remote_misses;
  if (state.sole_remote_misses < 2) return no_speaker();
  // A longer silence: a blank name, which empties the slot.
  return decided(accessibility::web::SpeakerDecision::speaker(blank_identity()));
}

// Once a marker has been seen, the latch makes this decide on every call, so a scan with no marks
// means silence instead of a guess from other classes. With five tiles, three marked give an
// overlap of three; five marked single nobody out and give no speaker.
std::optional<DeviationAnalysis> voice_marker(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates) {
  std::vector<const SpeakerCandidate*> marked;
  for (const auto& candidate : candidates) {
    if (std::find(candidate.classes.begin(), candidate.classes.end(), kVoiceMarkerClass) != candidate.classes.end()) {
      marked.push_back(&candidate);
    }
  }
  if (marked.empty() && !state.voice_marker_latch) return std::nullopt;
  const bool was_set = state.voice_marker_latch;
  state.voice_marker_latch = true;
  log::debug(kTarget, "[diarization] teams gallery voice marker: {} of {} tiles marked (latch already set: {})",
             marked.size(), candidates.size(), was_set);
  if (marked.size() >= 2 && marked.size() == candidates.size()) return no_speaker();
  return one_or_overlap(marked);
}

// Equal keys mean neither tile stands out, and they feed the baseline. Once A is the baseline, a
// pair A and B names the second tile and B and A the first. A pair B and C matches nothing, so no
// speaker is reported.
std::optional<DeviationAnalysis> pair_baseline(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates) {
  if (candidates.size() != 2) return std::nullopt;
  const std::string first = accessibility::web::class_key(candidates[0].classes);
  const std::string second = accessibility::web::class_key(candidates[1].classes);
  if (first == second) {
    state.observe_shared(first);
    return no_speaker();
  }
  // A split pair breaks the run; the next shared key starts at 1 again, as observe_shared finds
  // nothing pending.
  state.pending_shared.reset();
  if (state.idle_baseline == first) {
    return decided(accessibility::web::SpeakerDecision::speaker(accessibility::web::identity_of(candidates[1])));
  }
  if (state.idle_baseline == second) {
    return decided(accessibility::web::SpeakerDecision::speaker(accessibility::web::identity_of(candidates[0])));
  }
  log::debug(kTarget,
             "[diarization] Teams gallery pair split but the idle baseline is unlearned or stale - holding NoSpeaker this scan");
  return no_speaker();
}

// Counts what each tile has beyond the classes common to all. Tiles {a, b}, {a, b} and {a, b, c,
// d, e, f} share {a, b}, so the extras are 0, 0 and 4, the threshold is 4 and only the third is
// lit. The quietest tile can never reach the threshold, so the tiles are never all lit.
std::optional<DeviationAnalysis> gallery_margin(const std::vector<SpeakerCandidate>& candidates) {
  if (candidates.size() < 3) return std::nullopt;
  std::vector<std::set<std::string>> sets;
  sets.reserve(candidates.size());
  for (const auto& candidate : candidates) sets.emplace_back(candidate.classes.begin(), candidate.classes.end());
  std::set<std::string> common = sets.front();
  for (std::size_t i = 1; i < sets.size(); ++i) {
    std::erase_if(common, [&](const std::string& token) { return !sets[i].contains(token); });
  }
  std::vector<std::size_t> extras;
  extras.reserve(sets.size());
  for (const auto& set : sets) {
    extras.push_back(static_cast<std::size_t>(
        std::count_if(set.begin(), set.end(), [&](const std::string& token) { return !common.contains(token); })));
  }
  const std::size_t quietest = *std::min_element(extras.begin(), extras.end());
  const std::size_t threshold = quietest + 4;
  log::debug(kTarget, "[diarization] teams gallery: {} tiles, status extras {}, quietest {}, lit >= {}",
             candidates.size(), extras, quietest, threshold);
  std::vector<const SpeakerCandidate*> lit;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (extras[i] >= threshold) lit.push_back(&candidates[i]);
  }
  return one_or_overlap(lit);
}

// The order matters: one candidate ends in sole_remote, and voice_marker comes before the two
// class comparisons so that a seen marker overrules them. Then two candidates go to pair_baseline
// and three or more to gallery_margin, which leaves the last line for an empty list.
DeviationAnalysis analyze_gallery_candidates(HeuristicState& state, const std::vector<SpeakerCandidate>& candidates) {
  if (auto result = sole_remote(state, candidates)) return std::move(*result);
  if (auto result = voice_marker(state, candidates)) return std::move(*result);
  if (auto result = pair_baseline(state, candidates)) return std::move(*result);
  if (auto result = gallery_margin(candidates)) return std::move(*result);
  return no_speaker();
}

}  // namespace palvren::diarization::clients::teams

namespace palvren::diarization::clients {

accessibility::ClientTarget TeamsClient::target() const {
  return surface_ == TeamsSurface::Desktop ? teams_desktop_target() : teams_web_target();
}

std::vector<std::string> TeamsClient::meeting_url_fragments() const { return teams_web_hosts(); }

std::vector<accessibility::web::SpeakerCandidate> TeamsClient::candidate_nodes(const accessibility::AxNode& surface) const {
  std::vector<accessibility::web::SpeakerCandidate> tiles = teams::gallery::candidates(surface);
  if (!tiles.empty()) return tiles;
  return teams::roster::candidates(surface);
}

accessibility::web::DeviationAnalysis TeamsClient::analyze_candidates(
    const std::vector<accessibility::web::SpeakerCandidate>& candidates) {
  const bool roster = std::any_of(candidates.begin(), candidates.end(),
                                  [](const auto& c) { return teams::roster::is_roster_key(c.key); });
  // Roster rows use none of the learned state, so they need no lock and leave it unchanged.
  if (roster) return accessibility::web::analyze(candidates);
  std::lock_guard lock(mutex_);
  return teams::analyze_gallery_candidates(state_, candidates);
}

teams::HeuristicState TeamsClient::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

CandidateLiveness TeamsClient::has_live_meeting(const accessibility::AxNode& root) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> fragments = meeting_url_fragments();
  CandidateLiveness answer;
  answer.url_matched = accessibility::web::has_meeting_url(root, fragments);
  // The structural search runs only when no address matched.
  answer.alive = answer.url_matched || accessibility::web::score_structural_grids(root, *this).has_value();
  accessibility::web::log_probe(fragments, root, answer.url_matched, false, answer.alive,
                                std::chrono::steady_clock::now() - started);
  return answer;
}

}  // namespace palvren::diarization::clients
