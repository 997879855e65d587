#include "diarization/accessibility/web/deviation.hpp"

#include <algorithm>
#include <map>

namespace palvren::diarization::accessibility::web {

SpeakerIdentity identity_of(const SpeakerCandidate& candidate) {
  return SpeakerIdentity{candidate.key, candidate.display_name, candidate.is_local_user};
}

std::string_view decision_label(SpeakerDecision::Kind kind) {
  switch (kind) {
    case SpeakerDecision::Kind::Speaker: return "speaker";
    case SpeakerDecision::Kind::NoSpeaker: return "no_speaker";
    case SpeakerDecision::Kind::Overlap: return "overlap";
  }
  return "no_speaker";
}

std::string_view to_string(StructureAlarm alarm) {
  switch (alarm) {
    case StructureAlarm::BaselineNotShared: return "BaselineNotShared";
    case StructureAlarm::UnexpectedDeviationCount: return "UnexpectedDeviationCount";
    case StructureAlarm::MissingClassData: return "MissingClassData";
  }
  return "MissingClassData";
}

std::string class_key(const std::vector<std::string>& classes) {
  std::vector<std::string> sorted = classes;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string key;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) key.push_back('\x1f');
    key += sorted[i];
  }
  return key;
}

std::size_t largest_shared_class_group(const std::vector<SpeakerCandidate>& candidates) {
  std::map<std::string, std::size_t> counts;
  std::size_t largest = 0;
  for (const auto& candidate : candidates) largest = std::max(largest, ++counts[class_key(candidate.classes)]);
  return largest;
}

std::set<std::string> baseline_tokens(const std::vector<SpeakerCandidate>& candidates) {
  if (candidates.empty()) return {};
  std::set<std::string> tokens(candidates.front().classes.begin(), candidates.front().classes.end());
  for (std::size_t i = 1; i < candidates.size() && !tokens.empty(); ++i) {
    const std::set<std::string> other(candidates[i].classes.begin(), candidates[i].classes.end());
    std::erase_if(tokens, [&](const std::string& token) { return !other.contains(token); });
  }
  return tokens;
}

std::vector<const SpeakerCandidate*> get_active_speakers(const std::vector<SpeakerCandidate>& candidates) {
  std::vector<const SpeakerCandidate*> active;
  if (candidates.empty()) return active;
  const std::set<std::string> baseline = baseline_tokens(candidates);
  for (const auto& candidate : candidates) {
    const bool extra = std::any_of(candidate.recurring_classes.begin(), candidate.recurring_classes.end(),
                                   [&](const std::string& token) { return !baseline.contains(token); });
    if (extra) active.push_back(&candidate);
  }
  return active;
}

namespace {

SpeakerDecision decision_of(const std::vector<const SpeakerCandidate*>& chosen) {
  if (chosen.empty()) return SpeakerDecision::no_speaker();
  if (chosen.size() == 1) return SpeakerDecision::speaker(identity_of(*chosen.front()));
  std::vector<SpeakerIdentity> identities;
  identities.reserve(chosen.size());
  for (const auto* candidate : chosen) identities.push_back(identity_of(*candidate));
  return SpeakerDecision::overlap(std::move(identities));
}

}  // namespace

DeviationAnalysis find_odd_class_out(const std::vector<SpeakerCandidate>& candidates) {
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const auto& candidate : candidates) keys.push_back(class_key(candidate.classes));
  if (std::all_of(keys.begin(), keys.end(), [](const std::string& key) { return key.empty(); })) {
    return {SpeakerDecision::no_speaker(), StructureAlarm::MissingClassData};
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& key : keys) ++counts[key];
  std::size_t largest = 0;
  for (const auto& [key, count] : counts) largest = std::max(largest, count);
  const std::string* baseline = nullptr;
  std::size_t holders = 0;
  for (const auto& [key, count] : counts) {
    if (count == largest) {
      baseline = &key;
      ++holders;
    }
  }
  if (holders != 1) {
    if (candidates.size() >= 3) return {SpeakerDecision::no_speaker(), StructureAlarm::BaselineNotShared};
    return {SpeakerDecision::no_speaker(), std::nullopt};
  }
  std::vector<const SpeakerCandidate*> deviating;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (keys[i] != *baseline) deviating.push_back(&candidates[i]);
  }
  std::optional<StructureAlarm> alarm;
  if (deviating.size() >= 2 && largest < deviating.size()) alarm = StructureAlarm::UnexpectedDeviationCount;
  return {decision_of(deviating), alarm};
}

DeviationAnalysis analyze(const std::vector<SpeakerCandidate>& candidates) {
  if (candidates.empty()) return {SpeakerDecision::no_speaker(), std::nullopt};
  const std::vector<const SpeakerCandidate*> active = get_active_speakers(candidates);
  if (!active.empty()) return {decision_of(active), std::nullopt};
  const bool any_recurring = std::any_of(candidates.begin(), candidates.end(),
                                         [](const SpeakerCandidate& c) { return !c.recurring_classes.empty(); });
  if (any_recurring) return {SpeakerDecision::no_speaker(), std::nullopt};
  return find_odd_class_out(candidates);
}

}  // namespace palvren::diarization::accessibility::web
