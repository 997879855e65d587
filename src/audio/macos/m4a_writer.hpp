#pragma once
// The consumer that writes a capture segment's processed audio to an AAC
// file in the m4a container. Encoding runs on a thread of its own
// ("m4a-writer"): consume only queues the frame, flush finalises the file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/traits.hpp"
#include "platform/media/media.hpp"
#include "runtime/channel.hpp"
#include "shell/app.hpp"

namespace palvren::audio::macos {

// The queue's capacity in frames (5 seconds of 10-ms frames).
inline constexpr std::size_t kM4aQueueCapacity = 500;
// Frames are handed to the writer thread this many at a time (40 ms), so
// that the thread wakes once per batch, not once per frame.
inline constexpr std::size_t kM4aFramesPerHandoff = 4;

// The event that tells the pages the disk refuses the recording's audio, and
// again when it takes it: "recording-disk-full-changed" with {"full": true,
// "kept_until_ms": …} (the local time, in milliseconds since 1970, up to
// which the recording is on disk) or {"full": false}. Sent once per spell of
// a full disk, however many fragments or segment files it refuses (a file
// that cannot even be made, or whose first fragment is refused only at its
// finish, counts as refused); once
// more, with "lost_from_ms" (the local time from which the audio is not kept
// at all), when the audio that waits for the disk reaches the writer's
// limit. {"full": false} comes only once the audio that waited is on disk;
// after a loss it names the missing stretch ("lost_from_ms",
// "lost_until_ms"), which the file holds as silence.
inline constexpr const char* kRecordingDiskFullChanged = "recording-disk-full-changed";

// The file beside a recording that lists the stretches of its timeline
// whose audio is missing: "capture.gaps.json" for "capture.m4a", holding
// {"gaps": [{"from_ms": …, "to_ms": …, "silent": true|false}]} (offsets in
// the file; silent: the file holds silence there, else the file ends before
// it). Its room on disk is taken when the writer starts (an empty list,
// padded with spaces), so that a disk that fills later still takes the list;
// it is removed at the end when nothing is missing. Stretches the writer's
// queue dropped are listed too (silence in the file).
std::filesystem::path gaps_file_name(const std::filesystem::path& recording);

// Shared by the writers of one application: the disk counts as full while
// any of them waits for it.
class RecordingDiskNotice {
 public:
  // A writer's next fragment was refused; the file holds the recording up
  // to `kept_until_ms`.
  void refused(const shell::App& app, std::int64_t kept_until_ms);
  // That writer keeps no more audio from `lost_from_ms` on.
  void losing(const shell::App& app, std::int64_t kept_until_ms, std::int64_t lost_from_ms);
  // That writer's disk has taken its waiting audio again; the audio of
  // [lost_from_ms, lost_until_ms) was not kept (nothing: none was lost).
  void resumed(const shell::App& app, std::optional<std::pair<std::int64_t, std::int64_t>> lost = std::nullopt);
  // That writer ended while its audio still waited: nothing is written any
  // more, so nothing is announced; a later refusal is told again.
  void ended_waiting();
  // Something else a recording writes on the same disk (the frames kept
  // for upload) was refused, or taken again. Told as a refused fragment
  // only when the pages have not heard of the full disk yet, and its end
  // only when nothing else told them.
  void refused_elsewhere(const shell::App& app);
  void accepted_elsewhere(const shell::App& app);
  bool full() const;

 private:
  mutable std::mutex mutex_;
  int waiting_ = 0;  // writers whose audio waits for the disk
  bool losing_told_ = false;
  bool told_full_ = false;      // the last event said the disk is full
  bool told_elsewhere_ = false;  // ... and was told by refused_elsewhere
  std::optional<std::pair<std::int64_t, std::int64_t>> lost_;  // in this spell
};

// The application's one notice (made when first asked for).
std::shared_ptr<RecordingDiskNotice> recording_disk_notice(const shell::App& app);

struct M4aWriterOptions {
  // Where a start-up failure is reported (its error reporter); without one
  // the failure is only logged.
  std::optional<shell::App> app;
  // Makes the file writer; the default is the FFmpeg m4a writer.
  std::function<std::unique_ptr<platform::media::AudioFileWriter>()> make_writer;
};

namespace detail {
struct FrameMessage {
  std::vector<ProcessedFrame> frames;  // in order
  // Sample frames the queue had dropped before these frames were queued.
  std::uint64_t dropped_before = 0;
};
struct FinishMessage {
  rt::oneshot::Sender<std::monostate> reply;
};
using WriterMessage = std::variant<FrameMessage, FinishMessage>;
}  // namespace detail

class M4aAudioConsumer final : public AudioConsumer {
 public:
  // Starts the writer thread for `output_path` and returns without waiting
  // for it. The path must lie inside `capture_folder` (the folder every
  // capture is written under); `channels` must be at least 1.
  M4aAudioConsumer(std::filesystem::path output_path, std::filesystem::path capture_folder,
                   std::uint32_t sample_rate, std::uint16_t channels, std::size_t queue_capacity = kM4aQueueCapacity,
                   M4aWriterOptions options = {});

  // Frames still held are handed over: the writer finalises the file with
  // them when the channel closes.
  ~M4aAudioConsumer() override;
  M4aAudioConsumer(const M4aAudioConsumer&) = delete;
  M4aAudioConsumer& operator=(const M4aAudioConsumer&) = delete;

  rt::Task<void> consume(ProcessedFrame frame) override;
  std::string name() const override { return "M4aAudioConsumer"; }
  rt::Task<void> flush() override;
  rt::Task<void> close() override;

 private:
  // Queues the frames held so far without waiting; dropped when the queue
  // is full or the writer has ended.
  void hand_over();
  // Frames that reach no writer (it could not start, or it ended): logged
  // once for the recording, never per frame.
  void writer_gone();

  rt::mpsc::Sender<detail::WriterMessage> tx_;
  std::vector<ProcessedFrame> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::uint16_t channels_;
  bool writer_gone_logged_ = false;
};

}  // namespace palvren::audio::macos
