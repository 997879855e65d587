#pragma once
// What the client heuristics hand to the adapters, the slot and the
// metrics: the client being read, who was identified, what one poll found.

#include <optional>
#include <string>
#include <string_view>

namespace palvren::diarization {

namespace accessibility {
struct AxNode;
}

enum class DiarizationClient { Zoom = 0, Teams = 1, Meet = 2 };
// "Zoom", "Teams", "Meet".
std::string_view to_string(DiarizationClient client);
// "zoom", "teams", "meet" (metrics and usage events).
std::string_view platform_label(DiarizationClient client);

struct SpeakerIdentity {
  std::string key;
  std::string display_name;
  bool is_local_user = false;
  bool operator==(const SpeakerIdentity&) const = default;
};

// The result of one poll.
struct SpeakerReading {
  enum class Kind { Speaker, Indeterminate, Unavailable, PermissionDenied };
  Kind kind = Kind::Indeterminate;
  std::optional<SpeakerIdentity> identity;  // set for Speaker

  static SpeakerReading speaker(SpeakerIdentity identity) { return {Kind::Speaker, std::move(identity)}; }
  static SpeakerReading indeterminate() { return {Kind::Indeterminate, std::nullopt}; }
  static SpeakerReading unavailable() { return {Kind::Unavailable, std::nullopt}; }
  static SpeakerReading permission_denied() { return {Kind::PermissionDenied, std::nullopt}; }
  bool operator==(const SpeakerReading&) const = default;
};
// "speaker", "indeterminate", "unavailable", "permission_denied".
std::string_view reading_label(SpeakerReading::Kind kind);

// Reads the active speaker from one snapshot; may keep state between
// snapshots.
class SpeakerSignal {
 public:
  virtual ~SpeakerSignal() = default;
  virtual std::optional<SpeakerIdentity> active_speaker(const accessibility::AxNode& tree) = 0;
};

// One client's answer for one tick: its meeting address is on screen
// (strong evidence), and whether it shows a meeting by any test.
struct CandidateLiveness {
  bool url_matched = false;
  bool alive = false;
  bool operator==(const CandidateLiveness&) const = default;
};

class HasLiveMeeting {
 public:
  virtual ~HasLiveMeeting() = default;
  virtual CandidateLiveness has_live_meeting(const accessibility::AxNode& root) = 0;
};

// One poll of a client.
class SpeakerIdentifier {
 public:
  virtual ~SpeakerIdentifier() = default;
  virtual SpeakerReading find_current_speaker() = 0;
};

}  // namespace palvren::diarization
