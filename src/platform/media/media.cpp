// Sample buffers and the scripted writer: the parts of the media layer that
// need no FFmpeg.

#include "platform/media/media.hpp"

#include <fmt/format.h>

namespace palvren::platform::media {

std::string debug_string(const StreamDescription& d) {
  std::string rate = fmt::format("{}", d.sample_rate);
  if (rate.find_first_of(".eEn") == std::string::npos) rate += ".0";
  return fmt::format(
      "StreamDescription {{ sample_rate: {}, format_id: {}, format_flags: {}, bytes_per_packet: {}, "
      "frames_per_packet: {}, bytes_per_frame: {}, channels_per_frame: {}, bits_per_channel: {} }}",
      rate, d.format_id, d.format_flags, d.bytes_per_packet, d.frames_per_packet, d.bytes_per_frame,
      d.channels_per_frame, d.bits_per_channel);
}

std::size_t BlockBuffer::data_length() const {
  std::size_t total = 0;
  for (const auto& s : segments_) total += s.size();
  return total;
}

tl::expected<BlockBuffer::DataPointer, std::int32_t> BlockBuffer::data_pointer(std::size_t offset) const {
  const std::size_t total = data_length();
  std::size_t start = 0;
  for (const auto& s : segments_) {
    if (offset < start + s.size()) return DataPointer{s.data() + (offset - start), s.size() - (offset - start), total};
    start += s.size();
  }
  return tl::make_unexpected(kBlockBufferBadOffset);
}

const char* debug_name(WriterStatus status) {
  switch (status) {
    case WriterStatus::Unknown: return "Unknown";
    case WriterStatus::Writing: return "Writing";
    case WriterStatus::Completed: return "Completed";
    case WriterStatus::Failed: return "Failed";
    case WriterStatus::Cancelled: return "Cancelled";
  }
  return "Unknown";
}

// ---- scripted writer ------------------------------------------------------------

ScriptedAudioWriter::ScriptedAudioWriter(Script script, std::unique_ptr<AudioFileWriter> inner)
    : script_(std::move(script)), inner_(std::move(inner)) {}

void ScriptedAudioWriter::release(Record& record) {
  std::lock_guard lock(record.mutex);
  record.released = true;
  record.changed.notify_all();
}

tl::expected<void, std::string> ScriptedAudioWriter::create(const std::filesystem::path& path) {
  {
    std::unique_lock lock(record_->mutex);
    record_->create_entered = true;
    record_->changed.notify_all();
    if (script_.hold_create) record_->changed.wait(lock, [&] { return record_->released; });
  }
  if (script_.fail_at == Step::Create) return tl::make_unexpected(std::string("Operation failed: scripted create failure"));
  if (inner_) return inner_->create(path);
  return {};
}

bool ScriptedAudioWriter::add_input(const WriterSettings& settings) {
  {
    std::lock_guard lock(record_->mutex);
    record_->settings = settings;
  }
  if (script_.fail_at == Step::AddInput) return false;
  return inner_ ? inner_->add_input(settings) : true;
}

tl::expected<void, std::optional<std::string>> ScriptedAudioWriter::start_writing() {
  if (script_.fail_at == Step::StartWriting) {
    status_ = WriterStatus::Failed;
    return tl::make_unexpected(script_.start_error);
  }
  if (inner_) {
    auto started = inner_->start_writing();
    status_ = inner_->status();
    return started;
  }
  status_ = WriterStatus::Writing;
  return {};
}

bool ScriptedAudioWriter::ready_for_more() const {
  if (ready_checks_ < script_.not_ready_appends) {
    ++ready_checks_;
    return false;
  }
  return inner_ ? inner_->ready_for_more() : status_ == WriterStatus::Writing;
}

bool ScriptedAudioWriter::append(std::span<const float> interleaved, std::int64_t pts) {
  {
    std::lock_guard lock(record_->mutex);
    record_->appends.push_back({pts, interleaved.size()});
    record_->changed.notify_all();
  }
  if (script_.append_fails) return false;
  return inner_ ? inner_->append(interleaved, pts) : true;
}

void ScriptedAudioWriter::finish(std::int64_t end_pts) {
  if (inner_) {
    inner_->finish(end_pts);
    status_ = inner_->status();
  } else if (status_ == WriterStatus::Writing) {
    status_ = WriterStatus::Completed;
  }
  std::lock_guard lock(record_->mutex);
  record_->finished_at = end_pts;
  record_->changed.notify_all();
}

WriterStatus ScriptedAudioWriter::status() const { return inner_ ? inner_->status() : status_; }

std::optional<std::string> ScriptedAudioWriter::error() const {
  return inner_ ? inner_->error() : std::nullopt;
}

}  // namespace palvren::platform::media
