#pragma once
// What the audio pipeline's frame-upload sink needs of the frame uploader:
// filing one chunk of audio in the replay buffer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/source.hpp"
#include "runtime/task.hpp"

namespace palvren::services {

class FrameUploader {
 public:
  virtual ~FrameUploader() = default;

  // Files one chunk: 16-bit PCM, interleaved stereo at 48 kHz; the sink's
  // backend session id when its recording has one; one speaker and one
  // remote-participant name per second of audio. Completes when the frame is
  // on disk or has failed (failures are logged by the buffer).
  virtual rt::Task<void> enqueue_pcm(std::optional<std::string> session_id, std::vector<std::int16_t> samples,
                                     std::vector<std::optional<audio::AudioSource>> speaker_per_second,
                                     std::vector<std::optional<std::string>> remote_name_per_second) = 0;

  // Whether frames of `session_id` wait in the replay buffer (shown with
  // the upload queue's items). Until the uploader exists: none.
  virtual bool has_pending_for_session(std::string_view /*session_id*/) const { return false; }
  // The backend session for the frames filed under `offline_id`: asks the
  // backend for one when the machine is online and moves the frames into
  // it. Until the uploader exists: none.
  virtual rt::Task<std::optional<std::string>> resolve_session_for_offline_id(std::string offline_id);
  // Discards the buffered frames of a session and/or an offline id (a
  // deleted recording or upload) and forgets them as the current
  // recording's ids. Until the uploader exists: nothing.
  virtual rt::Task<void> discard_session_data(std::optional<std::string> session_id,
                                              std::optional<std::string> offline_id);
  // discard_session_data() of a session alone.
  virtual rt::Task<void> discard_session(std::string session_id);
  // A recording was thrown away: removes those of its frames that can never
  // be uploaded (filed while nobody, or another sign-in, was signed in, and
  // those that have no session). Until the uploader exists: nothing.
  virtual rt::Task<void> discard_unsendable_frames(std::optional<std::string> session_id,
                                                   std::optional<std::string> offline_id);
};

inline rt::Task<std::optional<std::string>> FrameUploader::resolve_session_for_offline_id(std::string /*offline_id*/) {
  co_return std::nullopt;
}
inline rt::Task<void> FrameUploader::discard_session_data(std::optional<std::string> /*session_id*/,
                                                          std::optional<std::string> /*offline_id*/) {
  co_return;
}
inline rt::Task<void> FrameUploader::discard_unsendable_frames(std::optional<std::string> /*session_id*/,
                                                               std::optional<std::string> /*offline_id*/) {
  co_return;
}
inline rt::Task<void> FrameUploader::discard_session(std::string session_id) {
  auto discard = discard_session_data(std::move(session_id), std::nullopt);
  co_await std::move(discard);
}

}  // namespace palvren::services
