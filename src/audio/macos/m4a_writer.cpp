#include "audio/macos/m4a_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/types.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "utils/confined_path.hpp"
#include "utils/log_text.hpp"

namespace palvren::audio::macos {
namespace {

namespace media = platform::media;
namespace fs = std::filesystem;
using detail::FinishMessage;
using detail::FrameMessage;
using detail::WriterMessage;

constexpr std::string_view kTarget = "audio::macos::m4a_writer";
constexpr std::string_view kModulePath = "palvren_desktop::audio::macos::m4a_writer";
constexpr std::string_view kFailed = "[M4aWriter] Failed";

// The audio of one fragment of the file (the muxer cuts one every 5 s).
constexpr std::int64_t kFragmentSeconds = 5;

std::shared_ptr<RecordingDiskNotice> disk_notice(const shell::App& app) {
  if (auto notice = app.try_state<RecordingDiskNotice>()) return notice;
  app.manage<RecordingDiskNotice>(std::make_shared<RecordingDiskNotice>());
  return app.try_state<RecordingDiskNotice>();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The list of missing audio has its room on disk from the writer's start, so
// that a disk that fills during the recording still takes the list at its
// end: it is rewritten in place, padded with spaces (white space to a JSON
// reader).
constexpr std::size_t kGapsRoom = 8192;

// All of `text` at the start of `fd`, then to disk.
tl::expected<void, std::string> write_synced(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::make_unexpected(std::string(n < 0 ? std::strerror(errno) : "short write"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  return {};
}

// An empty list of the room's size, readable by the owner only.
tl::expected<void, std::string> reserve_gaps_file(const fs::path& path) {
  std::string text = nlohmann::json{{"gaps", nlohmann::json::array()}}.dump();
  text.resize(kGapsRoom, ' ');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  auto written = write_synced(fd, text);
  ::close(fd);
  if (!written) ::unlink(path.c_str());
  return written;
}

// Into the room kept for it when it fits; else written under a temporary
// name and renamed into place, readable by the owner only.
tl::expected<void, std::string> write_gaps_file(const fs::path& path, const nlohmann::json& content, bool reserved) {
  std::string text = content.dump();
  if (reserved && text.size() <= kGapsRoom) {
    text.resize(kGapsRoom, ' ');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      auto written = write_synced(fd, text);
      ::close(fd);
      if (written) return written;
    }
  }
  fs::path partial = path;
  partial += ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  auto written = write_synced(fd, text);
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(partial, path, ec);
  if (!written || ec) {
    ::unlink(partial.c_str());
    return tl::make_unexpected(written ? ec.message() : written.error());
  }
  return {};
}

void report_start_failure(const std::optional<shell::App>& app, std::string_view text) {
  nlohmann::json context = nlohmann::json::object();
  context["error"] = util::debug_quote(text);
  if (app) {
    reporting::report_failure(*app, kTarget, kModulePath, kFailed, std::move(context));
  } else {
    log::error(kTarget, "{} ({})", kFailed, context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

class WriterThread {
 public:
  WriterThread(fs::path path, fs::path capture_folder, std::uint32_t rate, std::uint16_t channels,
               rt::mpsc::Receiver<WriterMessage> rx, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
               M4aWriterOptions options)
      : path_(std::move(path)),
        capture_folder_(std::move(capture_folder)),
        rate_(rate),
        channels_(channels),
        rx_(std::move(rx)),
        dropped_(std::move(dropped)),
        options_(std::move(options)) {}

  void run() {
    pthread_setname_np(pthread_self(), "m4a-writer");
    if (auto started = start(); !started) {
      report_start_failure(options_.app, started.error());
      if (no_space_ && options_.app) {
        // Nothing of this file reaches the disk: the pages hear of the full
        // disk as of a refused fragment, and nothing more from this writer.
        auto notice = disk_notice(*options_.app);
        notice->refused(*options_.app, now_ms());
        notice->ended_waiting();
      }
      rx_ = {};  // closes the channel: later frames are lost, flush returns
      return;
    }
    loop();
    if (held_back_ && options_.app) {
      // Finished with audio still waiting: the file ends where the disk
      // stopped taking it, and the notice stays.
      if (writer_->held_back() || writer_->status() != media::WriterStatus::Completed) {
        disk_notice(*options_.app)->ended_waiting();
      } else {
        resume(frames_written_);
      }
    } else if (options_.app && writer_->status() == media::WriterStatus::Failed &&
               says_no_space(writer_->error().value_or(""))) {
      // The disk refused the first fragment only at the finish (the file is
      // shorter than a fragment): the file ends where the disk stopped
      // taking it, which the pages hear as of a refused fragment.
      const auto gaps = writer_->gaps();
      const std::int64_t kept = !gaps.empty() && !gaps.back().silent ? gaps.back().from : 0;
      auto notice = disk_notice(*options_.app);
      notice->refused(*options_.app, now_ms() - (frames_written_ - kept) * 1000 / rate_);
      notice->ended_waiting();
    }
    writer_.reset();
    log::info(kTarget, "[M4aWriter] Finished: {}", path_.string());
    rx_ = {};
  }

 private:
  tl::expected<void, std::string> start() {
    auto confined = util::confined_path(path_, capture_folder_);
    if (!confined) return tl::make_unexpected(std::string("output path outside the recordings folder"));
    path_ = *confined;
    std::error_code ec;
    if (path_.has_parent_path()) {
      fs::create_directories(path_.parent_path(), ec);
      if (ec) {
        no_space_ = ec == std::errc::no_space_on_device;
        return tl::make_unexpected(fmt::format("Failed to create directory: {}", ec.message()));
      }
    }
    // Only a regular file is replaced: never a link's target or a folder.
    const auto status = fs::symlink_status(path_, ec);
    if (!ec && fs::exists(status)) {
      if (!fs::is_regular_file(status)) return tl::make_unexpected(std::string("output path is not a regular file"));
      fs::remove(path_, ec);  // a failed deletion is ignored
    }
    writer_ = options_.make_writer ? options_.make_writer() : media::make_m4a_writer();
    if (!writer_) return tl::make_unexpected(std::string("AVAssetWriter init failed: no writer"));
    if (auto created = writer_->create(path_); !created) {
      no_space_ = says_no_space(created.error());
      return tl::make_unexpected(fmt::format("AVAssetWriter init failed: {}", created.error()));
    }
    media::WriterSettings settings{rate_, channels_, media::aac_bit_rate(channels_)};
    if (!writer_->add_input(settings)) return tl::make_unexpected(std::string("Cannot add audio input to AVAssetWriter"));
    if (auto writing = writer_->start_writing(); !writing) {
      no_space_ = writing.error() && says_no_space(*writing.error());
      return tl::make_unexpected(fmt::format("startWriting failed: {}", writing.error().value_or("Unknown")));
    }
    log::info(kTarget, "[M4aWriter] Started {}Hz {}ch → {}", rate_, channels_, path_.string());
    if (auto reserved = reserve_gaps_file(gaps_file_name(path_)); !reserved) {
      log::warn(kTarget, "[M4aWriter] No room is kept for the list of missing audio of {}: {}", path_.string(),
                reserved.error());
    } else {
      gaps_reserved_ = true;
    }
    return {};
  }

  // The writer's errors are texts: a full disk is told by the system's own.
  static bool says_no_space(std::string_view error) {
    return error.find(std::strerror(ENOSPC)) != std::string_view::npos;
  }

  // Frames that the queue dropped advance the timeline like written ones;
  // the file holds silence for them, and lists them as missing.
  void account_drops(std::uint64_t dropped_total) {
    if (dropped_total > dropped_seen_) {
      const auto dropped = static_cast<std::int64_t>(dropped_total - dropped_seen_);
      if (!drop_gaps_.empty() && drop_gaps_.back().to == frames_written_) {
        drop_gaps_.back().to += dropped;
      } else {
        drop_gaps_.push_back({frames_written_, frames_written_ + dropped, true});
      }
      frames_written_ += dropped;
      dropped_seen_ = dropped_total;
    }
  }

  void loop() {
    for (;;) {
      auto message = rx_.blocking_recv();
      if (!message) {
        account_drops(dropped_->load());
        finish_writer();
        log::info(kTarget, "[M4aWriter] Channel closed, finalized ({} frames)", frames_written_);
        return;
      }
      if (auto* batch = std::get_if<FrameMessage>(&*message)) {
        account_drops(batch->dropped_before);
        for (ProcessedFrame& frame : batch->frames) write_frame(frame);
        continue;
      }
      auto& finish = std::get<FinishMessage>(*message);
      account_drops(dropped_->load());
      finish_writer();
      log::info(kTarget, "[M4aWriter] Finalized: {} frames, {:.1f}s", frames_written_,
                static_cast<double>(frames_written_) / rate_);
      // No frame is accepted once the file is final.
      rx_.close();
      finish.reply.send(std::monostate{});
      return;
    }
  }

  void write_frame(ProcessedFrame& frame) {
    const std::size_t n = frame.samples.size();
    const std::size_t frames = n / channels_;
    if (frames > 0) {
      const std::span<const float> samples(frame.samples.data(), frames * channels_);
      if (writer_->ready_for_more()) {
        if (!writer_->append(samples, frames_written_)) {
          log::error(kTarget, "[M4aWriter] appendSampleBuffer failed: status={} err={}",
                     media::debug_name(writer_->status()), writer_->error().value_or("Unknown"));
        }
        note_held_back(frames_written_ + static_cast<std::int64_t>(frames));
      } else if (frames_written_ > 0 && frames_written_ % 48000 == 0) {
        log::warn(kTarget, "[M4aWriter] Writer not ready at frame {}", frames_written_);
      }
    } else if (frames_written_ == 0) {
      log::error(kTarget, "[M4aWriter] build_cm_sample_buffer returned None for first frame (len={})", n);
    }
    frames_written_ += static_cast<std::int64_t>(frames);
  }

  // A full disk: the file stays at its last complete fragment and the audio
  // after it waits in the writer until the disk takes it again.
  // `end` is the timeline's end after the last append.
  void note_held_back(std::int64_t end) {
    auto held = writer_->held_back();
    if (!held) on_disk_until_ = end;
    if (held && !held_back_) {
      held_back_ = true;
      // The file ends at the last fragment that was whole before the
      // refusal (as the writer records it; else estimated from the
      // fragments' length); the writer keeps up with the capture, so the
      // audio after it is what was captured since.
      const std::int64_t fragment = kFragmentSeconds * rate_;
      const std::int64_t kept = writer_->on_disk_until().value_or(on_disk_until_ / fragment * fragment);
      kept_until_ms_ = now_ms() - (end - kept) * 1000 / rate_;
      if (options_.app) disk_notice(*options_.app)->refused(*options_.app, kept_until_ms_);
      log::warn(kTarget,
                "[M4aWriter] The disk refused the next fragment of {} ({}): the file ends at its last complete "
                "fragment, the audio after it waits until the disk takes it",
                path_.string(), *held);
    }
    if (const auto losing = writer_->losing_from(); losing && !losing_) {
      losing_ = true;
      lost_from_ms_ = now_ms() - (end - *losing) * 1000 / rate_;
      if (options_.app) disk_notice(*options_.app)->losing(*options_.app, kept_until_ms_, lost_from_ms_);
      log::error(kTarget,
                 "[M4aWriter] The audio waiting for the disk has reached the writer's limit: {} keeps no audio from "
                 "{} on until the disk takes it again",
                 path_.string(), seconds_text(*losing));
    }
    if (!held && held_back_ && writer_->status() == media::WriterStatus::Writing) resume(end);
  }

  // The disk has taken the audio that waited: the pages hear it, with the
  // stretch that was not kept, if any.
  void resume(std::int64_t end) {
    held_back_ = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> lost;
    const auto gaps = writer_->gaps();
    if (std::exchange(losing_, false) && !gaps.empty()) {
      const auto& gap = gaps.back();
      lost = std::pair{lost_from_ms_, std::max(lost_from_ms_, now_ms() - (end - gap.to) * 1000 / rate_)};
    }
    if (options_.app) disk_notice(*options_.app)->resumed(*options_.app, lost);
    log::info(kTarget, "[M4aWriter] The disk takes {} again: the audio that waited is written", path_.string());
  }

  static std::string seconds_text(std::int64_t frames, std::uint32_t rate) {
    return fmt::format("{:.1f}s", static_cast<double>(frames) / rate);
  }
  std::string seconds_text(std::int64_t frames) const { return seconds_text(frames, rate_); }

  void finish_writer() {
    const auto status = writer_->status();
    if (status != media::WriterStatus::Writing && status != media::WriterStatus::Failed) return;
    writer_->finish(frames_written_);
    if (writer_->status() != media::WriterStatus::Completed) {
      log::error(kTarget, "[M4aWriter] finishWriting failed: status={} err={}", media::debug_name(writer_->status()),
                 writer_->error().value_or("Unknown"));
    }
    record_gaps();
  }

  struct Missing {
    media::AudioGap gap;
    bool disk = true;  // the disk did not take it (else the queue dropped it)
  };

  // What the writer could not keep and what the queue dropped, in order; a
  // drop inside the stretch the file lacks at its end is part of it.
  std::vector<Missing> missing() const {
    std::vector<Missing> all;
    const auto gaps = writer_->gaps();
    for (const auto& gap : gaps) all.push_back({gap, true});
    const std::int64_t end = !gaps.empty() && !gaps.back().silent ? gaps.back().from : frames_written_;
    for (auto gap : drop_gaps_) {
      gap.to = std::min(gap.to, end);
      if (gap.from < gap.to) all.push_back({gap, false});
    }
    std::sort(all.begin(), all.end(), [](const Missing& a, const Missing& b) { return a.gap.from < b.gap.from; });
    std::vector<Missing> merged;
    for (const Missing& m : all) {
      if (!merged.empty() && merged.back().gap.silent && m.gap.silent && m.gap.from <= merged.back().gap.to) {
        merged.back().gap.to = std::max(merged.back().gap.to, m.gap.to);
        merged.back().disk = merged.back().disk || m.disk;
      } else {
        merged.push_back(m);
      }
    }
    return merged;
  }

  // What is missing goes into the log and into the file beside the recording.
  void record_gaps() {
    const fs::path listed = gaps_file_name(path_);
    const auto gaps = missing();
    if (gaps.empty()) {
      std::error_code ec;
      if (gaps_reserved_) fs::remove(listed, ec);  // nothing is missing: no list
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [gap, disk] : gaps) {
      list.push_back({{"from_ms", gap.from * 1000 / rate_}, {"to_ms", gap.to * 1000 / rate_}, {"silent", gap.silent}});
      if (gap.silent) {
        log::warn(kTarget, "[M4aWriter] {} has no audio from {} to {} ({}): silence in its place", path_.string(),
                  seconds_text(gap.from), seconds_text(gap.to),
                  disk ? "the disk was full" : "the writer fell behind and frames were dropped");
      } else {
        log::error(kTarget, "[M4aWriter] {} lost the audio from {} to {}: the disk did not take it before the end",
                   path_.string(), seconds_text(gap.from), seconds_text(gap.to));
      }
    }
    if (auto written = write_gaps_file(listed, nlohmann::json{{"gaps", std::move(list)}}, gaps_reserved_); !written) {
      log::error(kTarget, "[M4aWriter] The list of missing audio of {} is not written: {}", path_.string(),
                 written.error());
    }
  }

  fs::path path_;
  fs::path capture_folder_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  rt::mpsc::Receiver<WriterMessage> rx_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  M4aWriterOptions options_;
  std::unique_ptr<media::AudioFileWriter> writer_;
  std::int64_t frames_written_ = 0;
  std::uint64_t dropped_seen_ = 0;
  std::vector<media::AudioGap> drop_gaps_;  // what the queue dropped, in order
  bool gaps_reserved_ = false;            // the list's room is on disk
  bool no_space_ = false;  // the start failed for a full disk
  bool held_back_ = false;
  bool losing_ = false;             // audio is not kept (told once per spell)
  std::int64_t kept_until_ms_ = 0;  // told at the last refusal
  std::int64_t lost_from_ms_ = 0;   // told when the audio was no longer kept
  std::int64_t on_disk_until_ = 0;  // the timeline's end when nothing last waited
};

}  // namespace

fs::path gaps_file_name(const fs::path& recording) {
  fs::path gaps = recording;
  gaps.replace_extension("gaps.json");
  return gaps;
}

std::shared_ptr<RecordingDiskNotice> recording_disk_notice(const shell::App& app) { return disk_notice(app); }

void RecordingDiskNotice::refused(const shell::App& app, std::int64_t kept_until_ms) {
  std::lock_guard lock(mutex_);
  if (waiting_++ > 0) return;
  losing_told_ = false;
  lost_.reset();
  told_full_ = true;
  if (std::exchange(told_elsewhere_, false)) return;  // the pages know already
  (void)app.emit(kRecordingDiskFullChanged, nlohmann::json{{"full", true}, {"kept_until_ms", kept_until_ms}});
}

void RecordingDiskNotice::losing(const shell::App& app, std::int64_t kept_until_ms, std::int64_t lost_from_ms) {
  std::lock_guard lock(mutex_);
  if (std::exchange(losing_told_, true)) return;
  (void)app.emit(kRecordingDiskFullChanged,
                 nlohmann::json{{"full", true}, {"kept_until_ms", kept_until_ms}, {"lost_from_ms", lost_from_ms}});
}

void RecordingDiskNotice::resumed(const shell::App& app, std::optional<std::pair<std::int64_t, std::int64_t>> lost) {
  std::lock_guard lock(mutex_);
  if (lost) {
    lost_ = lost_ ? std::pair{std::min(lost_->first, lost->first), std::max(lost_->second, lost->second)} : *lost;
  }
  if (waiting_ == 0 || --waiting_ > 0) return;
  nlohmann::json told{{"full", false}};
  if (lost_) {
    told["lost_from_ms"] = lost_->first;
    told["lost_until_ms"] = lost_->second;
  }
  losing_told_ = false;
  lost_.reset();
  told_full_ = told_elsewhere_ = false;
  (void)app.emit(kRecordingDiskFullChanged, told);
}

void RecordingDiskNotice::refused_elsewhere(const shell::App& app) {
  std::lock_guard lock(mutex_);
  if (waiting_ > 0 || told_full_) return;
  told_full_ = told_elsewhere_ = true;
  (void)app.emit(kRecordingDiskFullChanged, nlohmann::json{{"full", true}, {"kept_until_ms", now_ms()}});
}

void RecordingDiskNotice::accepted_elsewhere(const shell::App& app) {
  std::lock_guard lock(mutex_);
  if (waiting_ > 0 || !told_elsewhere_) return;
  told_full_ = told_elsewhere_ = false;
  (void)app.emit(kRecordingDiskFullChanged, nlohmann::json{{"full", false}});
}

void RecordingDiskNotice::ended_waiting() {
  std::lock_guard lock(mutex_);
  if (waiting_ > 0) --waiting_;
}

bool RecordingDiskNotice::full() const {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

M4aAudioConsumer::M4aAudioConsumer(fs::path output_path, fs::path capture_folder, std::uint32_t sample_rate,
                                   std::uint16_t channels, std::size_t queue_capacity, M4aWriterOptions options)
    : dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)), channels_(channels == 0 ? 1 : channels) {
  // The capacity counts frames; the queue holds batches of them.
  const std::size_t batches =
      (std::max<std::size_t>(queue_capacity, 1) + kM4aFramesPerHandoff - 1) / kM4aFramesPerHandoff;
  auto [tx, rx] = rt::mpsc::channel<WriterMessage>(batches);
  tx_ = std::move(tx);
  pending_.reserve(kM4aFramesPerHandoff);
  auto app = options.app;
  auto thread = std::make_shared<WriterThread>(std::move(output_path), std::move(capture_folder), sample_rate,
                                               channels_, std::move(rx), dropped_, std::move(options));
  try {
    std::thread([thread] { thread->run(); }).detach();
  } catch (const std::system_error&) {
    report_start_failure(app, "failed to spawn m4a-writer thread");
    tx_ = {};  // no writer: every frame is lost and logged
  }
}

M4aAudioConsumer::~M4aAudioConsumer() { hand_over(); }

void M4aAudioConsumer::hand_over() {
  if (pending_.empty()) return;
  std::uint64_t frames = 0;
  for (const ProcessedFrame& frame : pending_) frames += frame.samples.size() / channels_;
  const std::size_t count = pending_.size();
  const std::uint64_t dropped_before = dropped_->load(std::memory_order_relaxed);
  auto sent = tx_.try_send(WriterMessage{FrameMessage{std::move(pending_), dropped_before}});
  pending_ = {};
  pending_.reserve(kM4aFramesPerHandoff);
  if (sent) return;
  if (sent.error() == rt::TrySendError::Full) {
    dropped_->fetch_add(frames, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) log::warn(kTarget, "[M4aAudioConsumer] Channel full, dropping frame");
  } else {
    writer_gone();
  }
}

void M4aAudioConsumer::writer_gone() {
  if (std::exchange(writer_gone_logged_, true)) return;
  log::error(kTarget, "[M4aAudioConsumer] Writer thread has exited, frame lost");
}

rt::Task<void> M4aAudioConsumer::consume(ProcessedFrame frame) {
  if (tx_.is_closed()) {
    writer_gone();
    co_return;
  }
  pending_.push_back(std::move(frame));
  if (pending_.size() >= kM4aFramesPerHandoff) hand_over();
  co_return;
}

rt::Task<void> M4aAudioConsumer::flush() {
  // The last frames wait for room like the finish message does.
  if (!pending_.empty()) {
    const std::uint64_t dropped_before = dropped_->load(std::memory_order_relaxed);
    WriterMessage last{FrameMessage{std::move(pending_), dropped_before}};
    pending_ = {};
    auto send = tx_.send(std::move(last));
    if (!co_await std::move(send)) writer_gone();
  }
  auto [reply_tx, reply_rx] = rt::oneshot::channel<std::monostate>();
  WriterMessage message{FinishMessage{std::move(reply_tx)}};
  auto send = tx_.send(std::move(message));
  co_await std::move(send);
  auto reply = reply_rx.recv();
  co_await std::move(reply);
}

rt::Task<void> M4aAudioConsumer::close() { co_return; }

}  // namespace palvren::audio::macos
