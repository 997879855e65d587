#pragma once
// The Meet speaker identifier: finds Meet's speaker grid once with the
// reader's node search, keeps a handle to it and re-reads only the grid on
// every poll; an ordered chain of heuristics picks the speaking tile.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/accessibility/tree.hpp"
#include "diarization/types.hpp"

namespace palvren::diarization::clients::meet {

using accessibility::AxNode;

inline constexpr std::string_view kBorderClass = "kssMZb";
// An overlay has more than this many children.
inline constexpr std::size_t kOverlayMinChildren = 4;
// Its two richest children hold this many classes together: rich.
inline constexpr std::size_t kRichOverlayClasses = 9;

class SpeakerHeuristic {
 public:
  virtual ~SpeakerHeuristic() = default;
  // One of `tiles`, or null.
  virtual const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const = 0;
};

// The first tile carrying Meet's speaking border class.
class HardCodedBorderDetection final : public SpeakerHeuristic {
 public:
  const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const override;
};

// Learns, once per run, the class that only the speaking tile's border
// element carries.
class SpeakerBorderDetection final : public SpeakerHeuristic {
 public:
  const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const override;
  std::optional<std::string> learned_class() const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::string> learned_class_;
};

// The one tile whose overlay's two richest children hold 9 classes or more.
class RichOverlayDetection final : public SpeakerHeuristic {
 public:
  const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const override;
};

// The one tile whose subtree holds the most classes.
class OddOneOut final : public SpeakerHeuristic {
 public:
  const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const override;
};

class ActiveSpeakerHeuristics {
 public:
  // HardCodedBorderDetection, SpeakerBorderDetection, RichOverlayDetection,
  // OddOneOut.
  static ActiveSpeakerHeuristics default_chain();
  explicit ActiveSpeakerHeuristics(std::vector<std::unique_ptr<SpeakerHeuristic>> chain) : chain_(std::move(chain)) {}
  // The first heuristic's tile, or null when none picks one.
  const AxNode* find_speaker(const std::vector<const AxNode*>& tiles) const;

 private:
  std::vector<std::unique_ptr<SpeakerHeuristic>> chain_;
};

// An "AXGroup" / "AXLandmarkMain" / "main" node with two or more children,
// none with a DOM identifier (the node and its direct children only).
bool is_speaker_grid(const AxNode& node);
bool tree_contains_heading(const AxNode& node);
// The first node of the tile (pre-order) with more than four children.
const AxNode* find_overlay_within(const AxNode& tile);
std::size_t sum_class_count_in_tree(const AxNode& node);

}  // namespace palvren::diarization::clients::meet

namespace palvren::diarization::clients {

class MeetSpeakerIdentifier final : public SpeakerIdentifier {
 public:
  // `local_user_name`: the signed-in user's display name (may be empty); a
  // winning tile of that name is the user's own and empties the slot.
  MeetSpeakerIdentifier(std::unique_ptr<accessibility::AccessibilityReader> reader, std::string local_user_name = {},
                        meet::ActiveSpeakerHeuristics heuristics = meet::ActiveSpeakerHeuristics::default_chain());
  SpeakerReading find_current_speaker() override;

  accessibility::AccessibilityReader& reader() { return *reader_; }
  bool has_grid_handle() const { return grid_handle_.has_value(); }

 private:
  meet::ActiveSpeakerHeuristics heuristics_;
  std::optional<accessibility::SubtreeHandle> grid_handle_;
  std::unique_ptr<accessibility::AccessibilityReader> reader_;
  std::string local_user_name_;
};

}  // namespace palvren::diarization::clients
