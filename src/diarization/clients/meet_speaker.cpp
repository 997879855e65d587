/*
 * Works out who is speaking in a Meet window on each poll. find_current_speaker reads the grid
 * through a cached handle, takes the children that yield a name label as tiles, and turns the tile
 * picked by the heuristic chain into a name. Tiles are pointers into the tree of that one poll, so
 * nothing may keep them longer. Two things last between polls: the grid handle, dropped when the
 * grid can't be read or no longer fits, and the class SpeakerBorderDetection learns, guarded by
 * its mutex.
 */
#include "diarization/clients/meet_speaker.hpp"

#include <algorithm>
#include <map>

#include "diarization/clients/meet.hpp"
#include "diarization/clients/zoom.hpp"

namespace palvren::diarization::clients::meet {
namespace {

// The overlay child with the most classes (the later one on equal counts).
const AxNode* border_element(const AxNode& overlay) {
  const AxNode* best = nullptr;
  for (const auto& child : overlay.children) {
    if (best == nullptr || child.dom_classes.size() >= best->dom_classes.size()) best = &child;
  }
  return best;
}

}  // namespace

bool is_speaker_grid(const AxNode& node) {
  if (node.role != "AXGroup" || node.subrole != "AXLandmarkMain" || node.role_description != "main") return false;
  if (node.children.size() < 2) return false;
  return std::none_of(node.children.begin(), node.children.end(),
                      [](const AxNode& child) { return child.dom_id && !child.dom_id->empty(); });
}

bool tree_contains_heading(const AxNode& node) {
  accessibility::AxNodeIter it(node);
  while (const AxNode* n = it.next()) {
    if (n->role == "AXHeading") return true;
  }
  return false;
}

const AxNode* find_overlay_within(const AxNode& tile) {
  accessibility::AxNodeIter it(tile);
  while (const AxNode* n = it.next()) {
    if (n->children.size() > kOverlayMinChildren) return n;
  }
  return nullptr;
}

// Repeats count: a class on three nodes adds three, so the sum measures how much styling the tile
// carries, not how many distinct classes.
std::size_t sum_class_count_in_tree(const AxNode& node) {
  std::size_t sum = 0;
  accessibility::AxNodeIter it(node);
  while (const AxNode* n = it.next()) sum += n->dom_classes.size();
  return sum;
}

const AxNode* HardCodedBorderDetection::find_speaker(const std::vector<const AxNode*>& tiles) const {
  for (const AxNode* tile : tiles) {
    if (accessibility::has_dom_class(*tile, kBorderClass)) return tile;
  }
  return nullptr;
}

// Compares the tiles' border elements with each other. A class counted once over all of them marks
// its tile: borders {a, b}, {a, b} and {a, b, x} give 3, 3 and 1, so x is learned and the third
// tile wins. Later calls look for x alone, and null lets the chain move on when no border carries
// it. If no class is unique, nothing is stored and the next call tries again.
const AxNode* SpeakerBorderDetection::find_speaker(const std::vector<const AxNode*>& tiles) const {
  if (tiles.empty()) return nullptr;
  // A lone tile wins without a look at its classes, and nothing is learned from it.
  if (tiles.size() == 1) return tiles.front();
  std::vector<std::pair<const AxNode*, const AxNode*>> pairs;  // border element, tile
  for (const AxNode* tile : tiles) {
    const AxNode* overlay = find_overlay_within(*tile);
    if (overlay == nullptr) continue;
    if (const AxNode* border = border_element(*overlay)) pairs.emplace_back(border, tile);
  }
  std::string learned;
  {
    std::lock_guard lock(mutex_);
    if (!learned_class_) {
      // The keys are views into this poll's tree. The learned class must outlive that tree, so it
      // is copied into a string below.
      std::map<std::string_view, std::size_t> counts;
      for (const auto& [border, tile] : pairs) {
        for (const auto& token : border->dom_classes) ++counts[token];
      }
      const AxNode* richest = nullptr;
      std::string_view unique;
      for (const auto& [border, tile] : pairs) {
        auto it = std::find_if(border->dom_classes.begin(), border->dom_classes.end(),
                               [&](const std::string& token) { return counts[token] == 1; });
        if (it == border->dom_classes.end()) continue;
        if (richest == nullptr || border->dom_classes.size() >= richest->dom_classes.size()) {
          richest = border;
          unique = *it;
        }
      }
      if (richest == nullptr) return nullptr;
      learned_class_ = std::string(unique);
    }
    learned = *learned_class_;
  }
  for (const auto& [border, tile] : pairs) {
    if (accessibility::has_dom_class(*border, learned)) return tile;
  }
  return nullptr;
}

std::optional<std::string> SpeakerBorderDetection::learned_class() const {
  std::lock_guard lock(mutex_);
  return learned_class_;
}

const AxNode* RichOverlayDetection::find_speaker(const std::vector<const AxNode*>& tiles) const {
  const AxNode* rich = nullptr;
  std::size_t rich_count = 0;
  for (const AxNode* tile : tiles) {
    const AxNode* overlay = find_overlay_within(*tile);
    if (overlay == nullptr) continue;
    // The two largest class counts so far. Counts 3, 6, 4 give (3, 0), (6, 3), then (6, 4): 10
    // together, which reaches the limit of 9.
    std::size_t first = 0;
    std::size_t second = 0;
    for (const auto& child : overlay->children) {
      const std::size_t n = child.dom_classes.size();
      if (n > first) {
        second = first;
        first = n;
      } else if (n > second) {
        second = n;
      }
    }
    if (first + second >= kRichOverlayClasses) {
      rich = tile;
      ++rich_count;
    }
  }
  // Two rich overlays don't tell which tile speaks, so only a single one counts.
  return rich_count == 1 ? rich : nullptr;
}

const AxNode* OddOneOut::find_speaker(const std::vector<const AxNode*>& tiles) const {
  const AxNode* best = nullptr;
  std::size_t best_sum = 0;
  // Holds only against the current maximum: sums 12, 12, 15 set it and then clear it, so the third
  // tile wins, while 12, 15, 15 end in a tie and give null.
  bool tie = false;
  for (const AxNode* tile : tiles) {
    const std::size_t sum = sum_class_count_in_tree(*tile);
    if (sum > best_sum) {
      best = tile;
      best_sum = sum;
      tie = false;
    } else if (sum == best_sum && best != nullptr) {
      tie = true;
    }
  }
  if (best_sum == 0 || tie) return nullptr;
  return best;
}

ActiveSpeakerHeuristics ActiveSpeakerHeuristics::default_chain() {
  std::vector<std::unique_ptr<SpeakerHeuristic>> chain;
  chain.push_back(std::make_unique<HardCodedBorderDetection>());
  chain.push_back(std::make_unique<SpeakerBorderDetection>());
  chain.push_back(std::make_unique<RichOverlayDetection>());
  // Last, because a lead of a single class is enough for it to pick a tile.
  chain.push_back(std::make_unique<OddOneOut>());
  return ActiveSpeakerHeuristics(std::move(chain));
}

const AxNode* ActiveSpeakerHeuristics::find_speaker(const std::vector<const AxNode*>& tiles) const {
  for (const auto& heuristic : chain_) {
    if (const AxNode* tile = heuristic->find_speaker(tiles)) return tile;
  }
  return nullptr;
}

}  // namespace palvren::diarization::clients::meet

namespace palvren::diarization::clients {

MeetSpeakerIdentifier::MeetSpeakerIdentifier(std::unique_ptr<accessibility::AccessibilityReader> reader,
                                             std::string local_user_name, meet::ActiveSpeakerHeuristics heuristics)
    : heuristics_(std::move(heuristics)), reader_(std::move(reader)), local_user_name_(std::move(local_user_name)) {}

SpeakerReading MeetSpeakerIdentifier::find_current_speaker() {
  if (!grid_handle_) {
    std::optional<accessibility::AxNode> found = reader_->find_node(false, true, false, meet::is_speaker_grid);
    if (!found || !found->handle) return SpeakerReading::unavailable();
    grid_handle_ = std::move(found->handle);
  }
  accessibility::ScanOutcome outcome = reader_->get_subtree(*grid_handle_, false, false);
  if (outcome.kind == accessibility::ScanOutcome::Kind::PermissionDenied) {
    // Without the handle the next poll searches for the grid again. A poll that merely finds no
    // winner keeps it.
    grid_handle_.reset();
    return SpeakerReading::permission_denied();
  }
  if (outcome.kind != accessibility::ScanOutcome::Kind::Tree || !outcome.tree) {
    grid_handle_.reset();
    return SpeakerReading::unavailable();
  }
  const accessibility::AxNode& grid = *outcome.tree;
  // The grid search tested only the node and its direct children; this looks for a heading at any
  // depth, and one is enough to give the grid up.
  if (meet::tree_contains_heading(grid)) {
    grid_handle_.reset();
    return SpeakerReading::unavailable();
  }
  if (grid.children.empty()) {
    grid_handle_.reset();
    return SpeakerReading::indeterminate();
  }
  std::vector<const accessibility::AxNode*> tiles;
  for (const auto& child : grid.children) {
    if (meet::first_name_label(child)) tiles.push_back(&child);
  }
  const accessibility::AxNode* winner = heuristics_.find_speaker(tiles);
  if (winner == nullptr) return SpeakerReading::indeterminate();
  std::optional<std::string> name = meet::first_name_label(*winner);
  if (!name) return SpeakerReading::indeterminate();
  // Meet borders the user's own tile too: that is no remote speaker.
  const bool local = zoom::is_local_name(*name, local_user_name_);
  return SpeakerReading::speaker(SpeakerIdentity{*name, *name, local});
}

}  // namespace palvren::diarization::clients
