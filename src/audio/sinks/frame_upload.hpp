#pragma once
// Cuts the processed audio into five-second chunks with a per-second record
// of who was speaking and files each chunk through the frame uploader.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/traits.hpp"
#include "diarization/remote_speaker.hpp"
#include "runtime/sync.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"

namespace palvren::audio {

// Who was speaking during one 10 ms frame.
struct FrameSpeaker {
  std::optional<AudioSource> source;
  std::shared_ptr<const std::string> remote_name;  // null: no remote speaker known
};

inline constexpr std::size_t kChunkSamples = 480000;  // 5 s of 48 kHz stereo
inline constexpr std::size_t kChunkFrames = 500;
inline constexpr std::size_t kFramesPerSecond = 100;

// Float to 16-bit: clamp to -1..1, scale by 32767, truncate toward zero.
std::int16_t to_pcm16(float sample);
// One source per started second: absent when nobody-frames are at least as
// many as either source's, else the larger source (a tie goes to the
// microphone).
std::vector<std::optional<AudioSource>> speakers_per_second(std::span<const FrameSpeaker> frames);
// One name per started second: the last named frame of that second.
std::vector<std::optional<std::string>> remote_names_per_second(std::span<const FrameSpeaker> frames);

class FrameUploadSink final : public AudioConsumer {
 public:
  FrameUploadSink(std::shared_ptr<services::FrameUploader> uploader, std::optional<std::string> session_id,
                  diarization::RemoteSpeaker remote_speaker);

  rt::Task<void> consume(ProcessedFrame frame) override;
  std::string name() const override { return "FrameUploadSink"; }
  rt::Task<void> flush() override;
  rt::Task<void> close() override;

 private:
  rt::Task<void> store_chunk(std::vector<std::int16_t> pcm, std::vector<FrameSpeaker> speakers);

  std::shared_ptr<services::FrameUploader> uploader_;
  diarization::RemoteSpeaker remote_speaker_;
  rt::Mutex<std::optional<std::string>> session_id_;
  // Samples not yet cut into a chunk, already converted to 16-bit.
  rt::Mutex<std::vector<std::int16_t>> buffer_;
  rt::Mutex<std::vector<FrameSpeaker>> speakers_;
};

}  // namespace palvren::audio
