#pragma once
// What the audio pipeline's frame-upload sink needs of the frame uploader:
// filing one chunk of audio in the replay buffer.

#include <cstdint>
#include <optional>
#include <string>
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
};

}  // namespace palvren::services
