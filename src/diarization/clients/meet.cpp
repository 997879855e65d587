#include "diarization/clients/meet.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>

#include "diarization/text.hpp"
#include "logging/log.hpp"
#include "utils/regex.hpp"

namespace palvren::diarization::clients::meet {
namespace {

constexpr const char* kTarget = "palvren_desktop::diarization::clients::meet";
constexpr std::array<std::string_view, 3> kPanelWords{"people", "participants", "contributors"};

bool is_button(const AxNode& node) {
  return node.role == "AXButton" || node.role == "AXMenuButton" || node.role == "AXPopUpButton";
}

// The trimmed static text of the node itself, if it has one.
std::optional<std::string_view> own_static_name(const AxNode& node) {
  if (node.role != "AXStaticText" || !node.label) return std::nullopt;
  const std::string_view trimmed = diarization::text::trim(*node.label);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> button_name_view(std::string_view label) {
  constexpr std::string_view kMute = "Mute ";
  constexpr std::string_view kMicrophone = "'s microphone";
  constexpr std::string_view kPin = "Pin ";
  constexpr std::string_view kMainScreen = " to your main screen";
  constexpr std::string_view kMoreOptions = "More options for ";
  if (label.size() >= 18 && label.starts_with(kMute) && label.ends_with(kMicrophone)) {
    const std::string_view inner =
        diarization::text::trim(label.substr(kMute.size(), label.size() - kMute.size() - kMicrophone.size()));
    if (!inner.empty()) return inner;
  }
  if (label.size() >= 24 && label.starts_with(kPin) && label.ends_with(kMainScreen)) {
    const std::string_view inner =
        diarization::text::trim(label.substr(kPin.size(), label.size() - kPin.size() - kMainScreen.size()));
    if (!inner.empty()) return inner;
  }
  if (label.size() >= 17 && label.starts_with(kMoreOptions)) {
    const std::string_view inner = diarization::text::trim(label.substr(kMoreOptions.size()));
    if (!inner.empty()) return inner;
  }
  return std::nullopt;
}

std::optional<std::string_view> own_button_name(const AxNode& node) {
  if (!is_button(node) || !node.label) return std::nullopt;
  return button_name_view(*node.label);
}

std::optional<std::string_view> first_name_view(const AxNode& tile) {
  accessibility::AxNodeIter first(tile);
  while (const AxNode* node = first.next()) {
    if (auto name = own_static_name(*node)) return name;
  }
  accessibility::AxNodeIter second(tile);
  while (const AxNode* node = second.next()) {
    if (auto name = own_button_name(*node)) return name;
  }
  return std::nullopt;
}

}  // namespace

const util::Regex* meeting_title_pattern() {
  // Kept for the process: a lifecycle thread may still use it at exit.
  static const util::Regex* pattern = [] {
    auto compiled = util::Regex::compile(kMeetingTitlePattern);
    if (!compiled) {
      log::warn(kTarget, "[diarization] meet title pattern did not compile: {}", compiled.error());
      return static_cast<const util::Regex*>(nullptr);
    }
    return static_cast<const util::Regex*>(new util::Regex(std::move(*compiled)));
  }();
  return pattern;
}

std::optional<std::string> name_from_button_label(std::string_view label) {
  auto name = button_name_view(label);
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> first_name_label(const AxNode& tile) {
  auto name = first_name_view(tile);
  if (!name) return std::nullopt;
  return std::string(*name);
}

bool is_panel_label(std::string_view label) {
  const std::string lower = diarization::text::to_lower(label);
  return std::any_of(kPanelWords.begin(), kPanelWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::vector<std::string> recurring_root_classes(const AxNode& tile) {
  std::set<std::string_view> below;
  for (const auto& child : tile.children) {
    accessibility::AxNodeIter it(child);
    while (const AxNode* node = it.next()) below.insert(node->dom_classes.begin(), node->dom_classes.end());
  }
  std::vector<std::string> out;
  for (const auto& token : tile.dom_classes) {
    if (below.contains(token)) out.push_back(token);
  }
  return out;
}

std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface) {
  // Pre-order list of the surface; in reverse order every node comes after
  // its whole subtree, so the facts of a node are made from its children's.
  std::vector<const AxNode*> order;
  {
    accessibility::AxNodeIter it(surface);
    while (const AxNode* node = it.next()) order.push_back(node);
  }
  struct Facts {
    std::size_t size = 1;           // nodes in the subtree
    bool panel = false;             // a panel label in the subtree
    std::optional<std::string_view> static_name;
    std::optional<std::string_view> button_name;
    std::size_t named_tiles = 0;
  };
  std::vector<Facts> facts(order.size());
  std::optional<std::size_t> grid;
  for (std::size_t i = order.size(); i-- > 0;) {
    const AxNode& node = *order[i];
    Facts& f = facts[i];
    f.panel = node.label && is_panel_label(*node.label);
    f.static_name = own_static_name(node);
    f.button_name = own_button_name(node);
    std::size_t child = i + 1;
    for (const auto& child_node : node.children) {
      const Facts& c = facts[child];
      f.size += c.size;
      f.panel = f.panel || c.panel;
      if (!f.static_name && c.static_name) f.static_name = c.static_name;
      if (!f.button_name && c.button_name) f.button_name = c.button_name;
      if (!child_node.dom_classes.empty() && (c.static_name || c.button_name)) ++f.named_tiles;
      child += c.size;
    }
    // The later node in walk order wins a tie: walking backwards, only a
    // strictly larger count replaces the node kept.
    if (!f.panel && (!grid || f.named_tiles > facts[*grid].named_tiles)) grid = i;
  }
  std::vector<SpeakerCandidate> out;
  if (!grid || facts[*grid].named_tiles < 2) return out;
  const AxNode& grid_node = *order[*grid];
  std::size_t child = *grid + 1;
  for (const auto& tile : grid_node.children) {
    const Facts& c = facts[child];
    child += c.size;
    if (tile.dom_classes.empty()) continue;
    const std::optional<std::string_view> name = c.static_name ? c.static_name : c.button_name;
    if (!name) continue;
    SpeakerCandidate candidate;
    candidate.key = std::string(*name);
    candidate.display_name = candidate.key;
    candidate.classes = tile.dom_classes;
    candidate.recurring_classes = recurring_root_classes(tile);
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace palvren::diarization::clients::meet

namespace palvren::diarization::clients {

CandidateLiveness MeetSignal::has_live_meeting(const accessibility::AxNode& root) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> fragments = meeting_url_fragments();
  CandidateLiveness answer;
  answer.url_matched = accessibility::web::has_meeting_url(root, fragments);
  const util::Regex* pattern = meeting_title_pattern();
  const bool title = pattern != nullptr && accessibility::web::title_matches_within_depth(root, *pattern, 3);
  answer.alive = answer.url_matched || title || accessibility::web::score_structural_grids(root, *this).has_value();
  accessibility::web::log_probe(fragments, root, answer.url_matched, title, answer.alive,
                                std::chrono::steady_clock::now() - started);
  return answer;
}

}  // namespace palvren::diarization::clients
