#pragma once
// The shared remote-speaker slot: the display name of the remote participant
// who is speaking now, or nothing. Diarization writes it; the audio path and
// the live-transcription stream read it for every frame they send.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace palvren::diarization {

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

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const std::string> name;
  };
  std::shared_ptr<State> state_;
};

}  // namespace palvren::diarization
