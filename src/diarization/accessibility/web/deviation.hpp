#pragma once
// Who speaks among a web client's participant tiles, told only from their
// CSS classes: tiles at rest share their class tokens, the speaking tile
// carries extra or different ones. Pure functions, no state, no logging.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/types.hpp"

namespace palvren::diarization::accessibility::web {

// One participant tile.
struct SpeakerCandidate {
  std::string key;
  std::string display_name;
  bool is_local_user = false;
  // The class tokens the analysis compares.
  std::vector<std::string> classes;
  // Tokens of the tile's root that also occur below it (Meet tiles only).
  std::vector<std::string> recurring_classes;
  bool operator==(const SpeakerCandidate&) const = default;
};

SpeakerIdentity identity_of(const SpeakerCandidate& candidate);

// The outcome of one analysis.
struct SpeakerDecision {
  enum class Kind { Speaker, NoSpeaker, Overlap };
  Kind kind = Kind::NoSpeaker;
  std::vector<SpeakerIdentity> speakers;  // one for Speaker, two or more for Overlap

  static SpeakerDecision speaker(SpeakerIdentity identity) { return {Kind::Speaker, {std::move(identity)}}; }
  static SpeakerDecision no_speaker() { return {}; }
  static SpeakerDecision overlap(std::vector<SpeakerIdentity> identities) {
    return {Kind::Overlap, std::move(identities)};
  }
  bool operator==(const SpeakerDecision&) const = default;
};
// "speaker", "no_speaker", "overlap".
std::string_view decision_label(SpeakerDecision::Kind kind);

enum class StructureAlarm { BaselineNotShared, UnexpectedDeviationCount, MissingClassData };
// The case name exactly.
std::string_view to_string(StructureAlarm alarm);

struct DeviationAnalysis {
  SpeakerDecision decision;
  std::optional<StructureAlarm> alarm;
  bool operator==(const DeviationAnalysis&) const = default;
};

// The sorted distinct tokens joined by U+001F; empty for no tokens.
std::string class_key(const std::vector<std::string>& classes);
// The largest number of candidates that share one class key (0 for none).
std::size_t largest_shared_class_group(const std::vector<SpeakerCandidate>& candidates);
// The first candidate's tokens that every other candidate also carries.
std::set<std::string> baseline_tokens(const std::vector<SpeakerCandidate>& candidates);
// Candidates whose recurring classes hold a token outside the baseline, in
// candidate order.
std::vector<const SpeakerCandidate*> get_active_speakers(const std::vector<SpeakerCandidate>& candidates);
DeviationAnalysis find_odd_class_out(const std::vector<SpeakerCandidate>& candidates);
DeviationAnalysis analyze(const std::vector<SpeakerCandidate>& candidates);

}  // namespace palvren::diarization::accessibility::web
