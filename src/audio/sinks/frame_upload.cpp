/*
 * Collects processed audio frames as 16-bit samples, with one speaker entry per frame, and passes
 * them to the uploader in chunks. consume() fills two parallel buffers and cuts off a chunk once
 * enough samples are present; flush() sends the shorter remainder. Both release the buffers before
 * store_chunk() reduces the entries to one source and one remote name per second and enqueues
 * everything. Samples and entries are matched by count alone, so they must be added and removed
 * together.
 */
#include "audio/sinks/frame_upload.hpp"

#include <algorithm>

#include "audio/types.hpp"
#include "logging/log.hpp"

namespace palvren::audio {
namespace {
constexpr std::string_view kTarget = "audio::sinks::frame_upload";

// Written without branches, so that the block conversion below vectorises.
inline std::int16_t pcm16(float v) {
  // Has to come before the clamps: comparisons with NaN are false, so it would pass both and reach
  // the integer cast, whose result is then undefined.
  v = v == v ? v : 0.0f;  // NaN
  v = v > 1.0f ? 1.0f : v;
  v = v < -1.0f ? -1.0f : v;
  // Within ±32767 after the clamp; the cast truncates toward zero.
  return static_cast<std::int16_t>(static_cast<int>(v * 32767.0f));
}

void append_pcm16(std::span<const float> samples, std::vector<std::int16_t>& out) {
  const std::size_t start = out.size();
  // Sizing once lets the loop write through a plain pointer; samples already in out stay in front.
  out.resize(start + samples.size());
  std::int16_t* dst = out.data() + start;
  for (std::size_t i = 0; i < samples.size(); ++i) dst[i] = pcm16(samples[i]);
}
}  // namespace

std::int16_t to_pcm16(float sample) { return pcm16(sample); }

// Picks the most frequent label in each group of kFramesPerSecond frames; a shorter last group
// still gets an entry, and no frames give an empty list.
std::vector<std::optional<AudioSource>> speakers_per_second(std::span<const FrameSpeaker> frames) {
  std::vector<std::optional<AudioSource>> out;
  for (std::size_t start = 0; start < frames.size(); start += kFramesPerSecond) {
    const auto group = frames.subspan(start, std::min(kFramesPerSecond, frames.size() - start));
    std::size_t mic = 0, sys = 0, none = 0;
    for (const FrameSpeaker& f : group) {
      if (!f.source) {
        ++none;
      } else if (*f.source == AudioSource::Microphone) {
        ++mic;
      } else {
        ++sys;
      }
    }
    // Silence wins its ties, and the microphone wins a tie with system audio. Counts of 4 mic, 4
    // sys and 2 none give Microphone; 4 mic, 2 sys and 4 none give no source.
    if (none >= mic && none >= sys) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(sys > mic ? AudioSource::SystemAudio : AudioSource::Microphone);
    }
  }
  return out;
}

std::vector<std::optional<std::string>> remote_names_per_second(std::span<const FrameSpeaker> frames) {
  std::vector<std::optional<std::string>> out;
  for (std::size_t start = 0; start < frames.size(); start += kFramesPerSecond) {
    const auto group = frames.subspan(start, std::min(kFramesPerSecond, frames.size() - start));
    // Searches backwards, so the latest name within the second wins. The grouping matches
    // speakers_per_second(), which makes entry i of both lists describe the same second.
    auto named = std::find_if(group.rbegin(), group.rend(), [](const FrameSpeaker& f) { return f.remote_name != nullptr; });
    if (named == group.rend()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(*named->remote_name);
    }
  }
  return out;
}

FrameUploadSink::FrameUploadSink(std::shared_ptr<services::FrameUploader> uploader,
                                 std::optional<std::string> session_id, diarization::RemoteSpeaker remote_speaker)
    : uploader_(std::move(uploader)),
      remote_speaker_(std::move(remote_speaker)),
      session_id_(std::move(session_id)) {
  // A constructor cannot await a lock, so it only tries; a miss would merely skip the reservation.
  if (auto buffer = buffer_.try_lock()) (*buffer)->reserve(kChunkSamples);
  if (auto speakers = speakers_.try_lock()) (*speakers)->reserve(kChunkFrames);
}

rt::Task<void> FrameUploadSink::consume(ProcessedFrame frame) {
  std::vector<std::int16_t> pcm;
  std::vector<FrameSpeaker> chunk_speakers;
  {
    // flush() takes the two locks in the same order; reversing it in one place could deadlock.
    auto buffer = co_await buffer_.lock();
    auto speakers = co_await speakers_.lock();
    // The samples are kept as they will be stored: 16-bit. A chunk's storage
    // leaves with the chunk; the next one is reserved only now, after the
    // uploader is done with the last, so the allocator can hand the same
    // memory back.
    if (buffer->capacity() < kChunkSamples) buffer->reserve(kChunkSamples);
    append_pcm16(frame.samples, *buffer);
    // The remote speaker is read as the frame arrives, not when the chunk is sent, so a change in
    // mid-chunk shows up at the right frame.
    speakers->push_back(FrameSpeaker{frame.active_source, remote_speaker_.current_shared()});
    if (buffer->size() < kChunkSamples) co_return;
    // An exact fit hands over the storage without copying. Otherwise the surplus samples move to
    // the front for the next chunk; at most one chunk leaves per call.
    if (buffer->size() == kChunkSamples) {
      pcm = std::move(*buffer);
      *buffer = std::vector<std::int16_t>();
    } else {
      pcm.assign(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(kChunkSamples));
      buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(kChunkSamples));
    }
    // The min keeps the range valid when fewer entries than a full chunk's worth have gathered.
    const std::size_t take = std::min(kChunkFrames, speakers->size());
    chunk_speakers.assign(speakers->begin(), speakers->begin() + static_cast<std::ptrdiff_t>(take));
    speakers->erase(speakers->begin(), speakers->begin() + static_cast<std::ptrdiff_t>(take));
    buffer.unlock();
  }
  co_await store_chunk(std::move(pcm), std::move(chunk_speakers));
}

rt::Task<void> FrameUploadSink::flush() {
  std::vector<std::int16_t> pcm;
  std::vector<FrameSpeaker> chunk_speakers;
  bool have_chunk = false;
  {
    auto buffer = co_await buffer_.lock();
    auto speakers = co_await speakers_.lock();
    // Nothing is enqueued for an empty buffer, so a repeated flush() sends no empty chunk, though
    // the log line is still written.
    if (!buffer->empty()) {
      pcm.assign(buffer->begin(), buffer->end());
      buffer->clear();
      chunk_speakers.assign(speakers->begin(), speakers->end());
      speakers->clear();
      have_chunk = true;
    }
    buffer.unlock();
  }
  if (have_chunk) co_await store_chunk(std::move(pcm), std::move(chunk_speakers));
  log::info(kTarget, "[FrameUploadSink] Flushed remaining buffer");
}

// Does not flush: to get the last partial chunk stored, call flush() first.
rt::Task<void> FrameUploadSink::close() { co_return; }

rt::Task<void> FrameUploadSink::store_chunk(std::vector<std::int16_t> pcm, std::vector<FrameSpeaker> speakers) {
  std::optional<std::string> session_id;
  {
    auto guard = co_await session_id_.lock();
    // Copied so that the lock is not held while the uploader is awaited; the chunk gets the
    // session id current at this point.
    session_id = *guard;
  }
  // The divisor is one second of interleaved 48 kHz stereo, so 480000 samples are logged as ~5.0s.
  log::info(kTarget, "[FrameUploadSink] Enqueueing chunk: {} i16 samples (~{:.1f}s) session={}", pcm.size(),
            static_cast<double>(pcm.size()) / 96000.0, debug_optional_text(session_id));
  auto per_second = speakers_per_second(speakers);
  auto names = remote_names_per_second(speakers);
  co_await uploader_->enqueue_pcm(std::move(session_id), std::move(pcm), std::move(per_second), std::move(names));
}

}  // namespace palvren::audio
