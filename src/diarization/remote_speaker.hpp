#pragma once
// The shared remote-speaker slot: the display name of the remote participant
// who is speaking now, or nothing. Diarization writes it; the audio path and
// the live-transcription stream read it for every frame they send.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "diarization/types.hpp"

namespace palvren::diarization {

// The right of one diarization run to write the slot. Only the latest claim
// writes: a newer one makes it stale.
class SpeakerClaim {
 public:
  SpeakerClaim() = default;
  std::uint64_t id() const { return id_; }

 private:
  friend class RemoteSpeaker;
  explicit SpeakerClaim(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

class RemoteSpeaker {
 public:
  // A new slot holding none. Copies share the slot.
  RemoteSpeaker();

  // A copy of the current name; takes the shared lock only for the copy.
  std::optional<std::string> current() const;
  // The same without copying the text (null for none), for readers that keep
  // a name per 10 ms frame.
  std::shared_ptr<const std::string> current_shared() const;

  // Writers (diarization only). A name is trimmed of white space at both
  // ends; a blank or absent name empties the slot.
  void set_speaker(std::optional<std::string_view> name) const;
  void clear() const;

  // A new claim: every older one becomes stale and the slot is emptied.
  SpeakerClaim claim() const;
  bool is_current(const SpeakerClaim& claim) const;
  // As set_speaker()/clear(), only while `claim` is the latest; false (and
  // nothing changed) for a stale claim.
  bool set_speaker_as(const SpeakerClaim& claim, std::optional<std::string_view> name) const;
  bool clear_as(const SpeakerClaim& claim) const;
  // Ends `claim` while it is the latest: the slot is emptied and nothing
  // written under the claim lands any more (a writer that is still under
  // way finds it stale). False, and nothing changed, for a stale claim.
  bool release(const SpeakerClaim& claim) const;
  // What one reading does to the slot: a remote name is stored trimmed; the
  // local user, a blank name, Unavailable and PermissionDenied empty it;
  // Indeterminate leaves it.
  bool apply(const SpeakerClaim& claim, const SpeakerReading& reading) const;

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const std::string> name;
    std::uint64_t owner = 0;
    std::uint64_t next_claim = 1;
  };
  bool exchange(const SpeakerClaim* claim, std::optional<std::string_view> name) const;
  std::shared_ptr<State> state_;
};

}  // namespace palvren::diarization
