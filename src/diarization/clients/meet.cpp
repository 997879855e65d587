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
    auto compiled = util::Regex::compile(MEETING_TITLE_PATTERN);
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

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) stands at `at` of the ASCII text, letters compared
// without case.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

bool is_panel_label(std::string_view label) {
  const bool ascii =
      std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    const std::string lower = diarization::text::to_lower(label);
    return std::any_of(kPanelWords.begin(), kPanelWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
  }
  // ASCII lower-cases byte by byte: one pass, without the copy.
  for (std::size_t at = 0; at < label.size(); ++at) {
    const char c = ascii_lower(label[at]);
    if (c == 'p' && (word_at(label, at, kPanelWords[0]) || word_at(label, at, kPanelWords[1]))) return true;
    if (c == 'c' && word_at(label, at, kPanelWords[2])) return true;
  }
  return false;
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

namespace {

// What the grid search needs of a subtree, made from its children's.
struct Facts {
  bool panel = false;  // a panel label somewhere in the subtree
  std::optional<std::string_view> static_name;
  std::optional<std::string_view> button_name;
  std::optional<std::string_view> name() const { return static_name ? static_name : button_name; }
};

struct GridSearch {
  const AxNode* grid = nullptr;
  std::size_t named = 0;
  std::size_t order = 0;  // pre-order index of the grid
  std::size_t next = 0;   // pre-order index of the next node visited

  // One visit per node: the node's pre-order index is taken on the way
  // down, its facts on the way up.
  Facts visit(const AxNode& node) {
    const std::size_t index = next++;
    Facts facts;
    facts.panel = node.label && is_panel_label(*node.label);
    facts.static_name = own_static_name(node);
    facts.button_name = own_button_name(node);
    std::size_t named_tiles = 0;
    for (const auto& child : node.children) {
      const Facts c = visit(child);
      facts.panel = facts.panel || c.panel;
      if (!facts.static_name) facts.static_name = c.static_name;
      if (!facts.button_name) facts.button_name = c.button_name;
      if (!child.dom_classes.empty() && c.name()) ++named_tiles;
    }
    // The later node in walk order wins a tie.
    if (!facts.panel && (grid == nullptr || named_tiles > named || (named_tiles == named && index > order))) {
      grid = &node;
      named = named_tiles;
      order = index;
    }
    return facts;
  }
};

}  // namespace

std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface) {
  GridSearch search;
  search.visit(surface);
  std::vector<SpeakerCandidate> out;
  if (search.grid == nullptr || search.named < 2) return out;
  for (const auto& tile : search.grid->children) {
    if (tile.dom_classes.empty()) continue;
    const std::optional<std::string_view> name = first_name_view(tile);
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
