// Sample buffers and the scripted writer: the parts of the media layer that
// need no FFmpeg.

#include "platform/media/media.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

namespace palvren::platform::media {

// Renders stream descriptions as text, finds bytes in segmented buffers, fakes an audio writer for
// tests and trims fragmented MP4 files. The scripted writer applies its script's failures first,
// then passes the call to the inner writer, or answers from its own status when there is none.
// What it saw goes into a record shared with the test thread, so those fields are touched under
// the record's mutex; the script, status and ready counter have no lock and belong to the writer
// thread. The trimming function stands apart and works on a path alone.
std::string debug_string(const StreamDescription& d) {
  std::string rate = fmt::format("{}", d.sample_rate);
  // fmt prints 48000.0 as "48000", so ".0" is added to keep it recognisable as a double. Text that
  // already has a point or an exponent stays as it is, and the "n" catches both "nan" and "inf".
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
    // With segments of 4 and 6 bytes, offset 5 passes the first (start becomes 4) and gives byte 1
    // of the second, 5 contiguous bytes and a total of 10. Empty segments can never match, and an
    // offset equal to the total falls through to the error.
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
  // Never reset, so a release that comes before create lets it pass without waiting.
  record.released = true;
  record.changed.notify_all();
}

void ScriptedAudioWriter::refuse(Record& record, std::optional<std::string> reason) {
  std::lock_guard lock(record.mutex);
  record.refused = std::move(reason);
  record.changed.notify_all();
}

tl::expected<void, std::string> ScriptedAudioWriter::create(const std::filesystem::path& path) {
  {
    std::unique_lock lock(record_->mutex);
    // Announced before the wait, so a test can tell that create is being held and only then
    // release it.
    record_->create_entered = true;
    record_->changed.notify_all();
    // The wait gives up the mutex, which release() needs; the predicate covers spurious wakeups
    // and an earlier release.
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
    // An empty start_error gives a failure without a reason.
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
  // With not_ready_appends at 2, the first two calls answer false and the third gets the real
  // answer. The counter is mutable because this query is const.
  if (ready_checks_ < script_.not_ready_appends) {
    ++ready_checks_;
    return false;
  }
  return inner_ ? inner_->ready_for_more() : status_ == WriterStatus::Writing;
}

bool ScriptedAudioWriter::append(std::span<const float> interleaved, std::int64_t pts) {
  {
    std::lock_guard lock(record_->mutex);
    // Recorded before the scripted failure, so refused appends show up too. The size counts floats
    // over all channels: 480 stereo frames are stored as 960.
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
  // Set after the inner writer has finished, so a thread that sees it knows that call has
  // returned.
  record_->finished_at = end_pts;
  record_->changed.notify_all();
}

WriterStatus ScriptedAudioWriter::status() const { return inner_ ? inner_->status() : status_; }

std::optional<std::string> ScriptedAudioWriter::error() const {
  return inner_ ? inner_->error() : std::nullopt;
}

std::optional<std::string> ScriptedAudioWriter::held_back() const {
  if (inner_) return inner_->held_back();
  std::lock_guard lock(record_->mutex);
  return record_->refused;
}

std::optional<std::int64_t> ScriptedAudioWriter::losing_from() const {
  return inner_ ? inner_->losing_from() : std::nullopt;
}

std::optional<std::int64_t> ScriptedAudioWriter::on_disk_until() const {
  return inner_ ? inner_->on_disk_until() : std::nullopt;
}

std::vector<AudioGap> ScriptedAudioWriter::gaps() const { return inner_ ? inner_->gaps() : std::vector<AudioGap>{}; }

// ---- cutting a file back to its fragments ---------------------------------------------

namespace {

// Bytes 00 00 01 00 with a count of 4 give 256. A count above 8 would shift the leading bytes out.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// Hops from box header to box header without reading payloads, and touches the file only once the
// scan has found something to keep. If moov ends at 1000, a moof and mdat fill 1000 to 5000 and a
// second moof is followed by a truncated mdat, the file is cut to 5000.
tl::expected<std::optional<std::uintmax_t>, std::string> cut_to_last_whole_fragment(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return tl::make_unexpected("Operation failed: " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected(std::string("Operation failed: the file cannot be opened"));
  // Top-level boxes: ftyp and moov, then a moof and its mdat per fragment.
  std::uintmax_t at = 0;
  std::uintmax_t whole = 0;  // the end of the last box that leaves no fragment open
  bool header = false;
  bool in_fragment = false;
  std::size_t fragments = 0;
  // No box may pass the end of the file, so the subtraction cannot wrap. A tail under 8 bytes
  // cannot hold a header and ends the scan.
  while (size - at >= 8) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    // Must come before the size is interpreted: in a zero-filled tail, size 0 would otherwise
    // count as a box reaching to the end of the file.
    if (!std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) break;
    std::uint64_t box = big_endian(head, 4);
    std::uint64_t head_size = 8;
    // Size 1 means that the real size is in the 64-bit field after the type, making the header 16
    // bytes long.
    if (box == 1) {
      if (size - at < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      box = big_endian(head + 8, 8);
      head_size = 16;
    } else if (box == 0) {
      box = size - at;  // to the end of the file
    }
    // Rejecting sizes below the header's own also guarantees that each pass moves forward.
    if (box < head_size || box > size - at) break;  // cut short
    at += box;
    if (type == "moov") header = true;
    if (type == "moof") {
      in_fragment = true;
    } else if (type == "mdat" && in_fragment) {
      in_fragment = false;
      ++fragments;
    }
    // Stays behind from a moof until its mdat is complete, so a lone moof at the end is cut off as
    // well.
    if (!in_fragment) whole = at;
  }
  if (!header || fragments == 0) return tl::make_unexpected(std::string("no complete fragment to keep"));
  if (whole == size) return std::optional<std::uintmax_t>{};
  // Closed first because some platforms refuse to resize a file that is still open.
  in.close();
  std::filesystem::resize_file(path, whole, ec);
  if (ec) return tl::make_unexpected("Operation failed: " + ec.message());
  return std::optional<std::uintmax_t>{whole};
}

}  // namespace palvren::platform::media
