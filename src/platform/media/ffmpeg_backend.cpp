// The FFmpeg backend of the media layer: AAC encoding, the fragmented m4a
// writer, probing, decoding and joining of files, and the decoding of
// compressed sample buffers.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/media/media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace palvren::platform::media {
namespace {

// ---- owning handles ---------------------------------------------------------------

struct CodecCtxDeleter {
  // The FFmpeg release functions take the address of a pointer and set it to null. Here that
  // pointer is the by-value parameter, which is enough because unique_ptr gives up its own copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct InputDeleter {
  // Closing the input also closes the file it reads, except when the context is flagged as having
  // custom I/O; then the AVIOContext stays with whoever made it.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using CodecCtx = std::unique_ptr<AVCodecContext, CodecCtxDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Swr = std::unique_ptr<SwrContext, SwrDeleter>;
using Input = std::unique_ptr<AVFormatContext, InputDeleter>;

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// FFmpeg's own diagnostics stay off standard error: every failure comes back
// as a value with its text.
void quiet_library() {
  // The log level is global to the process, so setting it once serves every later call from any
  // thread.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// The old layout is released first because it may own a channel map. The argument must therefore
// already be initialised, as the fields of contexts allocated by FFmpeg are.
void set_layout(AVChannelLayout& layout, int channels) {
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&layout, channels);
}

// The file of the fragmented writer. Its bytes reach the disk as whole
// fragments: what the muxer emits is held in memory, and after each packet
// the writer commits it, writing the finished fragments at the end of the
// file. A write that the disk refuses (it is full) is cut off again, so the
// file always ends after its last complete fragment and stays playable; the
// refused fragments stay held and are written from that end on at the next
// commit, once the disk takes them again. The muxer's offsets are the file's:
// fragments are only delayed, never skipped, and the muxer never sees a
// failed write for them (its errors are sticky): how much may wait is the
// writer's to bound (held_bytes).
class FragmentFile {
 public:
  FragmentFile() = default;
  FragmentFile(const FragmentFile&) = delete;
  FragmentFile& operator=(const FragmentFile&) = delete;
  ~FragmentFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  tl::expected<void, std::string> open(const std::filesystem::path& path) {
    // An existing file is emptied right here, before anything is known about the stream.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return tl::make_unexpected(describe_error(AVERROR(errno)));
    return {};
  }

  // FFmpeg calls these two functions with the opaque pointer given to avio_alloc_context, which is
  // the FragmentFile itself. The object must therefore stay at its address for as long as the
  // AVIOContext exists.
  static int write_packet(void* opaque, std::uint8_t* data, int size) {
    return static_cast<FragmentFile*>(opaque)->write(data, static_cast<std::size_t>(std::max(size, 0)));
  }
  static std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
    return static_cast<FragmentFile*>(opaque)->seek(offset, whence);
  }

  // Writes the held fragments. Without `retry` a disk that refused the last
  // attempt is tried again only once more has been emitted since. `mark` is
  // the timeline's position at the end of what was emitted so far.
  bool commit(bool retry, std::int64_t mark) {
    if (held_.empty()) return true;
    // An unchanged size means that nothing was emitted since the refusal, so without retry the
    // disk is left alone.
    if (!retry && refused_ && held_.size() == attempted_) return false;
    // The caller flushes the muxer first, so the current end of held_ is a fragment boundary. It
    // is recorded only if held_ has grown since the last recorded end; a plain retry thus keeps
    // the mark that was noted when the fragment was finished.
    if (ends_.empty() || ends_.back().bytes != held_.size()) ends_.push_back({held_.size(), mark});
    std::size_t written = 0;
    // Fragments are written one by one so that a refusal costs only the one in progress. Say
    // committed_ is 1000 and the ends are 100, 250 and 400. If the second write fails, written is
    // 100, the file is cut to 1100 bytes, and keep_from leaves 300 held bytes with ends at 150 and
    // 300.
    for (const End end : ends_) {
      if (!write_at(held_.data() + written, end.bytes - written, committed_ + written)) {
        // errno has to be read before any other call, since the truncation below may overwrite it.
        refused_ = describe_error(AVERROR(errno));
        // The fragment written in part is cut off: the file ends after the
        // last one that is whole.
        while (::ftruncate(fd_, static_cast<off_t>(committed_ + written)) != 0 && errno == EINTR) {
        }
        keep_from(written);
        attempted_ = held_.size();
        return false;
      }
      written = end.bytes;
      // The mark moves forward only after the whole fragment is written, so it does not promise
      // audio that is still waiting.
      committed_mark_ = end.mark;
    }
    keep_from(written);
    refused_.reset();
    attempted_ = 0;
    if (held_.capacity() > kReleaseAbove) held_ = {};
    return true;
  }

  // Why the file lags behind what was emitted, or nothing.
  const std::optional<std::string>& refused() const { return refused_; }
  // Bytes that wait for the disk.
  std::size_t held_bytes() const { return held_.size(); }
  // The mark of the last fragment in the file.
  std::int64_t committed_mark() const { return committed_mark_; }

  // The descriptor is given up before it is closed, so neither a second call nor the destructor
  // closes it again, even when close reports an error.
  tl::expected<void, std::string> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return tl::make_unexpected(describe_error(AVERROR(errno)));
    return {};
  }

 private:
  static constexpr std::size_t kReleaseAbove = std::size_t{1} << 20;

  // The muxer's write callback. Bytes that fall under the committed end go straight to the file,
  // the others into held_, and only the first part can fail. The full size is reported as taken
  // although the disk may not have seen it yet.
  int write(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    // What lies under the committed end is already on disk: rewritten in
    // place (the fragmented muxer does not go back, but may).
    if (pos_ < committed_) {
      done = std::min<std::size_t>(size, committed_ - pos_);
      if (!write_at(data, done, pos_)) return AVERROR(errno);
    }
    if (done < size) {
      // The index into held_ counts from the committed end. With committed_ at 1000, pos_ at 900
      // and 300 bytes to write, 100 bytes go to the file, at is 0 and 200 bytes are held. A write
      // that starts past the held end leaves zeros in between, because resize fills with zeros.
      const std::size_t at = pos_ + done - committed_;
      const std::size_t rest = size - done;
      if (held_.size() < at + rest) held_.resize(at + rest);
      std::memcpy(held_.data() + at, data + done, rest);
    }
    pos_ += size;
    return static_cast<int>(size);
  }

  std::int64_t seek(std::int64_t offset, int whence) {
    // The size includes the bytes that still wait, so the muxer sees the file as it would be if
    // the disk had taken everything.
    const auto size = static_cast<std::int64_t>(committed_ + held_.size());
    // This request only asks for the size and must leave the position alone.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = static_cast<std::int64_t>(pos_) + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // The position may lie beyond the current end; write then extends held_ up to it.
    pos_ = static_cast<std::size_t>(target);
    return target;
  }

  // All of `size` bytes at `offset`; false with errno set.
  bool write_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
      if (n < 0) {
        // An interrupted call is repeated, and a short write goes round the loop with the
        // remainder.
        if (errno == EINTR) continue;
        return false;
      }
      // A write that makes no progress becomes an error, since the loop would otherwise not end.
      if (n == 0) {
        errno = EIO;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The first `written` held bytes are in the file now.
  void keep_from(std::size_t written) {
    // Dropping the front moves the origin of held_, so committed_ grows by the same amount and the
    // remaining ends are counted from the new front. Their sum, the muxer's file size, stays the
    // same.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(written));
    committed_ += written;
    std::vector<End> ends;
    for (const End end : ends_) {
      if (end.bytes > written) ends.push_back({end.bytes - written, end.mark});
    }
    ends_ = std::move(ends);
  }

  struct End {
    std::size_t bytes;  // in held_
    std::int64_t mark;
  };

  int fd_ = -1;
  // committed_ plus the size of held_ is the length of the muxer's file. Changing one without the
  // other would shift every later offset.
  std::size_t committed_ = 0;      // bytes [0, committed_) are in the file
  std::int64_t committed_mark_ = 0;
  std::vector<std::uint8_t> held_;  // the bytes from committed_ on
  std::vector<End> ends_;          // ends of the complete fragments in held_
  std::size_t pos_ = 0;            // the muxer's position
  std::size_t attempted_ = 0;      // held_'s size at the refused attempt
  std::optional<std::string> refused_;
};

// An output file with one audio stream.
class Muxer {
 public:
  static constexpr int kIoBufferSize = 32768;

  ~Muxer() { close(); }

  // Opens a plain output that FFmpeg writes itself. file_ stays null, which is how the other
  // methods tell it from a fragmented one.
  tl::expected<void, std::string> create(const std::filesystem::path& path) {
    quiet_library();
    AVFormatContext* ctx = nullptr;
    int rc = avformat_alloc_output_context2(&ctx, nullptr, "ipod", path_text(path).c_str());
    if (rc < 0 || !ctx) return tl::make_unexpected(describe_error(rc < 0 ? rc : AVERROR(ENOMEM)));
    ctx_ = ctx;
    rc = avio_open(&ctx_->pb, path_text(path).c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      // The format context exists already, so it is released here; the caller gets a muxer without
      // one.
      close();
      return tl::make_unexpected(describe_error(rc));
    }
    return {};
  }

  // The file of a recording: its bytes reach the disk as whole fragments
  // (FragmentFile).
  tl::expected<void, std::string> create_fragmented(const std::filesystem::path& path) {
    quiet_library();
    // The local pointer owns the file until the AVIOContext is complete. If a step before that
    // fails, the descriptor is closed on return and file_ stays null, which tells close() that
    // there is no custom I/O to release.
    auto file = std::make_unique<FragmentFile>();
    if (auto opened = file->open(path); !opened) return opened;
    AVFormatContext* ctx = nullptr;
    const int rc = avformat_alloc_output_context2(&ctx, nullptr, "ipod", path_text(path).c_str());
    if (rc < 0 || !ctx) return tl::make_unexpected(describe_error(rc < 0 ? rc : AVERROR(ENOMEM)));
    ctx_ = ctx;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, file.get(), nullptr,
                                                  &FragmentFile::write_packet, &FragmentFile::seek_packet)
                             : nullptr;
    if (!io) {
      av_free(buffer);
      close();
      return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
    }
    io->seekable = AVIO_SEEKABLE_NORMAL;
    ctx_->pb = io;
    // The flag tells libavformat that the AVIOContext belongs to the caller. close() releases it
    // by hand.
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    file_ = std::move(file);
    return {};
  }

  // The stream of the file, described by an encoder or copied from an input.
  bool add_stream(const AVCodecParameters& params) {
    if (!ctx_) return false;
    stream_ = avformat_new_stream(ctx_, nullptr);
    if (!stream_) return false;
    if (avcodec_parameters_copy(stream_->codecpar, &params) < 0) return false;
    // A tag copied from another container may not be valid in this one. Zero lets the muxer choose
    // its own.
    stream_->codecpar->codec_tag = 0;
    // This is only a proposal: writing the header may change the time base, which is why start()
    // reads it back.
    stream_->time_base = AVRational{1, params.sample_rate};
    return true;
  }

  tl::expected<void, std::string> start(bool fragmented) {
    AVDictionary* options = nullptr;
    if (fragmented) {
      // The file gets an index without samples followed by self-contained fragments, so it can be
      // played without a trailer. The index itself is held back until the first fragment is cut,
      // and offsets count from the start of each fragment. frag_duration is in microseconds, so a
      // fragment lasts about five seconds.
      av_dict_set(&options, "movflags", "+empty_moov+delay_moov+default_base_moof", 0);
      av_dict_set(&options, "frag_duration", "5000000", 0);
    }
    const int rc = avformat_write_header(ctx_, &options);
    // avformat_write_header leaves the options it did not use in the dictionary, so it has to be
    // freed on success and failure alike.
    av_dict_free(&options);
    if (rc < 0) return tl::make_unexpected(describe_error(rc));
    started_ = true;
    fragmented_ = fragmented;
    time_base_ = stream_->time_base;
    if (file_) {
      // Whatever the header produced leaves FFmpeg's buffer and is committed with mark 0, as no
      // audio is in it. If nothing was emitted yet, commit returns at once.
      avio_flush(ctx_->pb);
      file_->commit(false, 0);
    }
    return {};
  }

  // Timestamps in samples.
  tl::expected<void, std::string> write(const std::uint8_t* data, std::size_t size, std::int64_t pts,
                                        std::int64_t duration) {
    // One packet is allocated on first use and reused; av_packet_unref below drops its data after
    // each write.
    if (!packet_) packet_.reset(av_packet_alloc());
    AVPacket* p = packet_.get();
    if (av_new_packet(p, static_cast<int>(size)) < 0) return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
    std::memcpy(p->data, data, size);
    const AVRational samples{1, stream_->codecpar->sample_rate};
    // AAC packets are not reordered, so the decoding and presentation times are equal. The time
    // may be negative for the encoder's priming.
    p->pts = p->dts = av_rescale_q(pts, samples, time_base_);
    p->duration = av_rescale_q(duration, samples, time_base_);
    p->stream_index = 0;
    p->flags |= AV_PKT_FLAG_KEY;
    const int rc = av_write_frame(ctx_, p);
    av_packet_unref(p);
    if (rc < 0) return tl::make_unexpected(describe_error(rc));
    // A finished fragment reaches the file at once. The fragment that the
    // muxer closes for this packet ends where the packet begins.
    if (fragmented_) avio_flush(ctx_->pb);
    // The result is ignored on purpose: a full disk is no write error here but shows in
    // held_back() and held_bytes(). The mark is this packet's start. At 48 kHz, a packet at 240000
    // that closes a fragment marks five seconds as being on disk.
    if (file_) file_->commit(false, pts);
    // max keeps end_ from going back, and its start at 0 means that priming packets before time 0
    // do not count.
    end_ = std::max(end_, pts + duration);
    return {};
  }

  tl::expected<void, std::string> finish() {
    if (!started_) return tl::make_unexpected(std::string("Operation failed: the file was not started"));
    const int rc = av_write_trailer(ctx_);
    // Cleared even when the trailer fails, so a second finish() returns an error and does not
    // write another trailer.
    started_ = false;
    if (file_) {
      // A disk still full leaves the file at its last complete fragment.
      avio_flush(ctx_->pb);
      if (rc < 0) return tl::make_unexpected(describe_error(rc));
      // A forced retry writes the last, shorter fragment and whatever else waits. If it fails,
      // refused() holds a text, because commit sets one before it returns false.
      if (!file_->commit(true, end_)) return tl::make_unexpected(*file_->refused());
      return file_->close();
    }
    // The file is closed before either result is examined, so a failed trailer does not leave it
    // open. The trailer's error takes precedence.
    const int closed = avio_closep(&ctx_->pb);
    if (rc < 0) return tl::make_unexpected(describe_error(rc));
    if (closed < 0) return tl::make_unexpected(describe_error(closed));
    return {};
  }

  void close() {
    // The order of release matters. The buffer is taken from the AVIOContext because FFmpeg may
    // have replaced the one it was given, then the context goes, then the format context. file_
    // comes last, since the AVIOContext refers to it. Calling this twice does nothing the second
    // time.
    if (!ctx_) return;
    if (ctx_->pb && file_) {
      av_freep(&ctx_->pb->buffer);
      avio_context_free(&ctx_->pb);
    } else if (ctx_->pb) {
      avio_closep(&ctx_->pb);
    }
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    stream_ = nullptr;
    file_.reset();
  }

  // Why the file lags behind what was written (the disk refused it), or nothing.
  std::optional<std::string> held_back() const { return file_ ? file_->refused() : std::nullopt; }
  std::size_t held_bytes() const { return file_ ? file_->held_bytes() : 0; }
  // Tries the disk again with what waits; true when nothing waits any more.
  bool retry() { return !file_ || file_->commit(true, end_); }
  // Where the audio in the file ends (in samples; the fragments that wait
  // are not counted).
  std::int64_t on_disk_until() const { return file_ ? file_->committed_mark() : end_; }

 private:
  std::unique_ptr<FragmentFile> file_;
  AVFormatContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;
  AVRational time_base_{1, 1};
  Packet packet_;
  std::int64_t end_ = 0;  // in samples, of the packets written
  bool started_ = false;
  bool fragmented_ = false;
};

}  // namespace

// Gives media errors their common form, such as "Operation failed: Invalid argument" for
// AVERROR(EINVAL). A code that FFmpeg has no text for is shown as its number.
std::string describe_error(int av_error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(av_error, text, sizeof text) < 0) {
    return fmt::format("Operation failed: error {}", av_error);
  }
  return fmt::format("Operation failed: {}", text);
}

// ---- AAC encoder ---------------------------------------------------------------------

struct AacEncoder::Impl {
  // Whole frames of silence in a row after which the encoder holds nothing
  // but silence: its transform window and look-ahead span fewer frames.
  static constexpr int kSilentFrames = 4;

  CodecCtx ctx;
  Frame frame;
  Packet packet;
  // Counts sample frames per channel. create() replaces this default with the encoder's own value
  // when it reports one.
  int frame_size = 1024;
  int filled = 0;       // sample frames in `frame`
  bool filled_silent = true;  // what `frame` holds so far is silence
  // The timeline position of the next frame to be sent, in samples. It also moves over skipped
  // silence, so it can run ahead of what the encoder has seen.
  std::int64_t next_pts = 0;
  std::uint16_t channels = 0;
  int silent_run = 0;  // whole silent frames sent in a row
  // A packet this encoder made while it held only silence: it decodes to
  // silence whatever comes before or after it.
  std::vector<std::uint8_t> silent_packet;
  // Frames of a long silence that the encoder never saw: `silent_packet`
  // stands for each of them, between the encoder's packets before `pts`
  // and those from `pts + frames * frame_size` on.
  struct Skipped {
    std::int64_t pts = 0;
    std::int64_t frames = 0;
  };
  std::optional<Skipped> skipped;

  void emit_skipped(const PacketFn& on_packet) {
    // The run is cleared before the callbacks, so it is delivered once. A run at 8192 with three
    // frames of 1024 gives packets at 8192, 9216 and 10240, all with the same bytes.
    const Skipped run = *std::exchange(skipped, std::nullopt);
    const std::span<const std::uint8_t> data(silent_packet);
    for (std::int64_t i = 0; i < run.frames; ++i) on_packet(EncodedPacket{data, run.pts + i * frame_size, frame_size});
  }

  // Hands over the packets that are ready, until the encoder wants more input or has ended. The
  // encoder lags behind its input, so packets from before a skipped run still come out after the
  // run was noted; the run is slipped in where its time belongs.
  tl::expected<void, std::string> drain(const PacketFn& on_packet) {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
        // At the end of the stream no later packet can trigger a run that is still pending, so it
        // is delivered here.
        if (rc == AVERROR_EOF && skipped) emit_skipped(on_packet);
        return {};
      }
      if (rc < 0) return tl::make_unexpected(describe_error(rc));
      // The first packet stamped at or after the start of the run stems from audio behind it, so
      // the run has to go out first to keep the times rising.
      if (skipped && packet->pts >= skipped->pts) emit_skipped(on_packet);
      const std::span<const std::uint8_t> data(packet->data, static_cast<std::size_t>(packet->size));
      // After this many silent frames the packet holds nothing but silence and can stand in for
      // others. It is copied because the packet's own data is released below.
      if (silent_run >= kSilentFrames) silent_packet.assign(data.begin(), data.end());
      on_packet(EncodedPacket{data, packet->pts, packet->duration});
      av_packet_unref(packet.get());
    }
  }

  tl::expected<void, std::string> send_frame(const PacketFn& on_packet) {
    // A frame counts only if it is full and silent throughout; any other, including a short last
    // one, starts the count again.
    silent_run = filled == frame_size && filled_silent ? silent_run + 1 : 0;
    frame->nb_samples = filled;
    frame->pts = next_pts;
    // The state is reset for the next frame before the encoder is called. An empty frame counts as
    // silent until something audible is added.
    next_pts += filled;
    filled = 0;
    filled_silent = true;
    const int rc = avcodec_send_frame(ctx.get(), frame.get());
    if (rc < 0) return tl::make_unexpected(describe_error(rc));
    return drain(on_packet);
  }

  // The frame's planes may be written (the encoder dropped its reference).
  tl::expected<void, std::string> writable() {
    // The check is needed only at the start of a frame, as nothing else refers to a half-filled
    // one. The sample count is restored first because sending sets it to what was filled, and a
    // copy made here must have room for a whole frame.
    if (filled == 0) {
      frame->nb_samples = frame_size;
      const int rc = av_frame_make_writable(frame.get());
      if (rc < 0) return tl::make_unexpected(describe_error(rc));
    }
    return {};
  }

  // Cuts input of any length into encoder frames and sends each one that becomes full; a remainder
  // waits for the next call. fill gets the write position in one channel's plane, the channel, the
  // offset from the start of this input, and a count. With 1000 of 1024 samples filled, 100 more
  // are split into 24, which complete the frame, and 76, which start the next.
  template <class Fill>
  tl::expected<void, std::string> push(std::int64_t frames, const PacketFn& on_packet, bool silent, Fill fill) {
    std::int64_t done = 0;
    while (done < frames) {
      if (auto w = writable(); !w) return w;
      const int n = static_cast<int>(std::min<std::int64_t>(frame_size - filled, frames - done));
      for (int c = 0; c < channels; ++c) {
        float* plane = reinterpret_cast<float*>(frame->extended_data[c]) + filled;
        fill(plane, c, done, n);
      }
      filled += n;
      // One audible piece makes the whole frame count as audible.
      filled_silent = filled_silent && silent;
      done += n;
      if (filled == frame_size) {
        if (auto s = send_frame(on_packet); !s) return s;
      }
    }
    return {};
  }

  tl::expected<void, std::string> push_silence(std::int64_t frames, const PacketFn& on_packet) {
    return push(frames, on_packet, true, [](float* plane, int, std::int64_t, int n) { std::fill(plane, plane + n, 0.0f); });
  }

  // Only the first and last frames of a long silence go through the encoder;
  // for the whole frames between them it repeats its own silent packet, so
  // that an hour of silence costs what a second of it does.
  tl::expected<void, std::string> silence(std::int64_t frames, const PacketFn& on_packet) {
    // With frames of 1024 and 300 samples already filled, 48000 frames of silence split up so:
    // edge is 4096 and lead 724 + 4096 = 4820, which ends on a frame boundary with four silent
    // frames sent. 43180 remain, of which (43180 - 4096) / 1024 = 38 whole frames are skipped, and
    // the last 4268 are encoded.
    const std::int64_t edge = std::int64_t{kSilentFrames} * frame_size;
    const std::int64_t lead = (frame_size - filled) % frame_size + edge;
    // Short silence goes through the encoder completely, as there would be little to skip.
    if (frames <= lead + 2 * edge) return push_silence(frames, on_packet);
    if (auto s = push_silence(lead, on_packet); !s) return s;
    std::int64_t rest = frames - lead;
    // If the encoder has not yet produced a packet of pure silence, there is nothing to repeat and
    // the rest is encoded normally.
    if (silent_run >= kSilentFrames && !silent_packet.empty()) {
      const std::int64_t skip = (rest - edge) / frame_size;
      skipped = Skipped{next_pts, skip};
      // Moving the clock keeps the audio after the gap at its right time. At least edge samples
      // remain to be encoded, so the encoder has settled into silence again before new sound
      // arrives.
      next_pts += skip * frame_size;
      rest -= skip * frame_size;
    }
    return push_silence(rest, on_packet);
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::~AacEncoder() = default;

tl::expected<std::unique_ptr<AacEncoder>, std::string> AacEncoder::create(std::uint32_t sample_rate,
                                                                         std::uint16_t channels,
                                                                         std::uint32_t bit_rate, AacCoder coder) {
  quiet_library();
  if (channels == 0 || sample_rate == 0) return tl::make_unexpected(std::string("Operation failed: Invalid argument"));
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return tl::make_unexpected(describe_error(AVERROR_ENCODER_NOT_FOUND));
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(avcodec_alloc_context3(codec));
  if (!impl->ctx) return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  AVCodecContext* c = impl->ctx.get();
  // Planar floats: each channel has its own plane, which is why encode() has to separate
  // interleaved input.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(sample_rate);
  set_layout(c->ch_layout, channels);
  c->bit_rate = bit_rate;
  // With a time base of one sample, packet times and durations are sample counts.
  c->time_base = AVRational{1, static_cast<int>(sample_rate)};
  // Puts the decoder configuration in extradata, where an m4a header needs it, and not in the
  // packets.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", coder == AacCoder::Fast ? "fast" : "twoloop", 0);
  const int rc = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (rc < 0) return tl::make_unexpected(describe_error(rc));
  impl->channels = channels;
  impl->frame_size = c->frame_size > 0 ? c->frame_size : 1024;
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  AVFrame* f = impl->frame.get();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = c->sample_rate;
  f->nb_samples = impl->frame_size;
  // The format, layout and sample count must be set before this call, because they decide how
  // large the buffers are.
  if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
    return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  }
  return std::unique_ptr<AacEncoder>(new AacEncoder(std::move(impl)));
}

tl::expected<void, std::string> AacEncoder::encode(std::span<const float> interleaved, const PacketFn& on_packet) {
  const int ch = impl_->channels;
  // Integer division drops an incomplete frame at the end: 2049 floats in stereo are 1024 frames.
  // The input is treated as audible even if it is all zeros; only encode_silence() can take the
  // shortcut.
  const std::int64_t frames = static_cast<std::int64_t>(interleaved.size() / ch);
  return impl_->push(frames, on_packet, false, [&](float* plane, int c, std::int64_t from, int n) {
    // Samples of one channel lie ch apart. In stereo, channel 1 of frame 10 is at index 21, the
    // next one at 23.
    const float* src = interleaved.data() + from * ch + c;
    for (int i = 0; i < n; ++i) plane[i] = src[static_cast<std::size_t>(i) * ch];
  });
}

tl::expected<void, std::string> AacEncoder::encode_silence(std::int64_t frames, const PacketFn& on_packet) {
  return impl_->silence(frames, on_packet);
}

tl::expected<void, std::string> AacEncoder::finish(const PacketFn& on_packet) {
  // Only the last frame of a stream may be shorter than the frame size, so a partial frame is sent
  // here and nowhere else. The null frame then asks the encoder for what it still holds, after
  // which it takes no more audio.
  if (impl_->filled > 0) {
    if (auto s = impl_->send_frame(on_packet); !s) return s;
  }
  const int rc = avcodec_send_frame(impl_->ctx.get(), nullptr);
  // End of file means that the encoder was flushed before, which is harmless.
  if (rc < 0 && rc != AVERROR_EOF) return tl::make_unexpected(describe_error(rc));
  return impl_->drain(on_packet);
}

std::span<const std::uint8_t> AacEncoder::extradata() const {
  const AVCodecContext* c = impl_->ctx.get();
  return {c->extradata, static_cast<std::size_t>(std::max(c->extradata_size, 0))};
}
// The samples the encoder puts before the real audio. They are recorded in the stream parameters
// so that players can leave them out.
std::int64_t AacEncoder::priming() const { return impl_->ctx->initial_padding; }
std::uint32_t AacEncoder::sample_rate() const { return static_cast<std::uint32_t>(impl_->ctx->sample_rate); }
std::uint16_t AacEncoder::channels() const { return impl_->channels; }

namespace {

// Stream parameters of an encoder's output.
struct EncoderParams {
  AVCodecParameters* params = avcodec_parameters_alloc();
  ~EncoderParams() { avcodec_parameters_free(&params); }
};

// Fills in what the muxer needs to describe the stream. It returns false only when memory for the
// extradata runs out. The bit rate is the default for the channel count; a caller with another
// setting replaces it afterwards.
bool describe_encoder(const AacEncoder& encoder, AVCodecParameters& p) {
  p.codec_type = AVMEDIA_TYPE_AUDIO;
  p.codec_id = AV_CODEC_ID_AAC;
  p.sample_rate = static_cast<int>(encoder.sample_rate());
  set_layout(p.ch_layout, encoder.channels());
  p.frame_size = 1024;
  p.initial_padding = static_cast<int>(encoder.priming());
  p.bit_rate = aac_bit_rate(encoder.channels());
  const auto extra = encoder.extradata();
  av_freep(&p.extradata);
  p.extradata_size = 0;
  if (!extra.empty()) {
    // FFmpeg requires zeroed padding behind extradata because its readers may look past the end.
    // The size recorded below leaves the padding out.
    p.extradata = static_cast<std::uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p.extradata) return false;
    std::memcpy(p.extradata, extra.data(), extra.size());
    p.extradata_size = static_cast<int>(extra.size());
  }
  return true;
}

// ---- the m4a writer ----------------------------------------------------------------------

class M4aFileWriter final : public AudioFileWriter {
 public:
  M4aFileWriter(AacCoder coder, std::size_t hold_limit) : coder_(coder), hold_limit_(hold_limit) {}

  tl::expected<void, std::string> create(const std::filesystem::path& path) override {
    return muxer_.create_fragmented(path);
  }

  bool add_input(const WriterSettings& settings) override {
    auto encoder = AacEncoder::create(settings.sample_rate, settings.channels, settings.bit_rate, coder_);
    if (!encoder) return false;
    encoder_ = std::move(*encoder);
    EncoderParams p;
    if (!p.params || !describe_encoder(*encoder_, *p.params)) return false;
    // describe_encoder filled in the default rate; the file should state the one the encoder was
    // given.
    p.params->bit_rate = settings.bit_rate;
    return muxer_.add_stream(*p.params);
  }

  tl::expected<void, std::optional<std::string>> start_writing() override {
    if (!encoder_) {
      // Without an encoder there is no library error to report, so the failure carries no text.
      status_ = WriterStatus::Failed;
      return tl::make_unexpected(std::nullopt);
    }
    auto started = muxer_.start(true);
    if (!started) {
      status_ = WriterStatus::Failed;
      error_ = started.error();
      return tl::make_unexpected(error_);
    }
    status_ = WriterStatus::Writing;
    // The encoder's callback cannot return an error, so the first one is remembered here and later
    // packets are dropped. check() picks it up after the encoder call. The lambda refers to this
    // object, which therefore must not move.
    on_packet_ = [this](const EncodedPacket& p) {
      if (!write_error_) {
        if (auto w = muxer_.write(p.data.data(), p.data.size(), p.pts, p.duration); !w) write_error_ = w.error();
      }
    };
    return {};
  }

  bool ready_for_more() const override { return status_ == WriterStatus::Writing; }

  bool append(std::span<const float> interleaved, std::int64_t pts) override {
    if (status_ != WriterStatus::Writing) return false;
    const auto frames = static_cast<std::int64_t>(interleaved.size() / encoder_->channels());
    // While audio is being lost nothing is encoded, so the amount of held data stops growing. The
    // result is still true because the writer has not failed.
    if (losing_from_ && !take_again(pts)) return true;  // not kept: it falls in the gap
    // A jump in the timeline becomes silence: with queued_ at 48000 and pts at 50000, 2000 silent
    // frames go in first. A pts before queued_ does not go back; its samples simply follow on.
    if (pts > queued_) {
      if (!check(encoder_->encode_silence(pts - queued_, on_packet_))) return false;
      queued_ = pts;
    }
    if (!check(encoder_->encode(interleaved, on_packet_))) return false;
    queued_ += frames;
    // The limit is tested after the append, so the block that crosses it is still kept and the
    // loss begins behind it.
    if (muxer_.held_bytes() >= hold_limit_) {
      losing_from_ = queued_;
      last_try_ = queued_;
    }
    return true;
  }

  void finish(std::int64_t end_pts) override {
    // The disk gets one last chance regardless of the pacing. If it still refuses, the encoder is
    // not flushed, and the muxer's finish below reports the failure.
    if (status_ == WriterStatus::Writing && (!losing_from_ || take_again(end_pts, true))) {
      if (end_pts > queued_ && check(encoder_->encode_silence(end_pts - queued_, on_packet_))) queued_ = end_pts;
      // The padding may just have failed and changed the status, so it is tested again before the
      // encoder is flushed.
      if (status_ == WriterStatus::Writing) check(encoder_->finish(on_packet_));
    }
    if (status_ != WriterStatus::Writing && status_ != WriterStatus::Failed) return;
    // A writer that failed still writes what the muxer holds.
    auto finished = muxer_.finish();
    // A writer that had already failed keeps its first error, which is closer to the cause.
    if (!finished && (status_ == WriterStatus::Writing || !error_)) fail(finished.error());
    if (status_ == WriterStatus::Writing) {
      status_ = WriterStatus::Completed;
      return;
    }
    finish_failed(end_pts);
  }

  WriterStatus status() const override { return status_; }
  std::optional<std::string> error() const override { return error_; }
  std::optional<std::string> held_back() const override {
    if (status_ == WriterStatus::Writing || (status_ == WriterStatus::Failed && muxer_.held_bytes() > 0)) {
      return muxer_.held_back();
    }
    return std::nullopt;
  }
  std::optional<std::int64_t> losing_from() const override { return losing_from_; }
  // The first mark can be the negative time of a priming packet, which is not audio on the
  // timeline, hence the lower bound of 0.
  std::optional<std::int64_t> on_disk_until() const override { return std::max<std::int64_t>(muxer_.on_disk_until(), 0); }
  std::vector<AudioGap> gaps() const override { return gaps_; }

 private:
  // While audio is not kept: tries the disk again (once a second of the
  // timeline). True when it took what waited; the audio not kept up to
  // `pts` is then a gap that the next append fills with silence.
  bool take_again(std::int64_t pts, bool now = false) {
    const std::int64_t rate = encoder_->sample_rate();
    // At a rate of 48000 and a last attempt at 96000, a block at 100000 is turned away and one at
    // 144000 tries again. A pts at or before the last attempt also tries, so a block right behind
    // the loss point does not have to wait.
    if (!now && pts < last_try_ + rate && pts > last_try_) return false;
    last_try_ = pts;
    if (!muxer_.retry()) return false;
    // queued_ is left at the start of the loss, and that is what makes append() or finish() encode
    // silence up to pts. The gap is marked true because the file covers it, unlike the missing end
    // in finish_failed().
    if (pts > *losing_from_) gaps_.push_back({*losing_from_, pts, true});
    losing_from_.reset();
    return true;
  }

  // The file ends where the disk stopped taking it: the rest is missing.
  void finish_failed(std::int64_t end_pts) {
    const std::int64_t on_disk = std::max<std::int64_t>(muxer_.on_disk_until(), 0);
    // Gaps are reported only as far as the file reaches. If 200000 is on disk, a gap from 190000
    // to 210000 is cut to end at 200000 and one from 220000 is dropped. The missing end, from
    // 200000 to end_pts, then covers both.
    std::erase_if(gaps_, [&](const AudioGap& gap) { return gap.from >= on_disk; });
    if (!gaps_.empty() && gaps_.back().to > on_disk) gaps_.back().to = on_disk;
    if (end_pts > on_disk) gaps_.push_back({on_disk, end_pts, false});
  }

  bool check(const tl::expected<void, std::string>& r) {
    if (!r) {
      fail(r.error());
      return false;
    }
    // The encoder reports success even if the muxer refused a packet in the callback, so the
    // remembered error has to be checked as well.
    if (write_error_) {
      fail(*write_error_);
      return false;
    }
    return true;
  }
  void fail(std::string text) {
    status_ = WriterStatus::Failed;
    error_ = std::move(text);
  }

  AacCoder coder_;
  std::size_t hold_limit_;
  Muxer muxer_;
  std::unique_ptr<AacEncoder> encoder_;
  AacEncoder::PacketFn on_packet_;
  std::optional<std::string> write_error_;
  // The timeline position up to which audio or silence has been handed to the encoder, in samples.
  std::int64_t queued_ = 0;
  std::optional<std::int64_t> losing_from_;  // audio from here on is not kept
  std::int64_t last_try_ = 0;
  std::vector<AudioGap> gaps_;
  WriterStatus status_ = WriterStatus::Unknown;
  std::optional<std::string> error_;
};

// ---- reading files -----------------------------------------------------------------------

struct OpenedInput {
  Input fmt;
  int stream = -1;
  AVStream* st = nullptr;
};

tl::expected<OpenedInput, ProbeError> open_input(const std::filesystem::path& path) {
  quiet_library();
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path_text(path).c_str(), nullptr, nullptr);
  if (rc < 0) return tl::make_unexpected(ProbeError{ProbeFailure::Unreadable, describe_error(rc)});
  OpenedInput in;
  // Ownership starts here: avformat_open_input frees the context itself when it fails, and from
  // now on an early return closes the input.
  in.fmt.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) return tl::make_unexpected(ProbeError{ProbeFailure::Unreadable, describe_error(rc)});
  in.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (in.stream < 0) return tl::make_unexpected(ProbeError{ProbeFailure::NoAudioStream, "no audio stream"});
  in.st = raw->streams[in.stream];
  // A stream without a rate or channels counts as no audio, because the time conversions and
  // buffer sizes below depend on both.
  if (in.st->codecpar->sample_rate <= 0 || in.st->codecpar->ch_layout.nb_channels <= 0) {
    return tl::make_unexpected(ProbeError{ProbeFailure::NoAudioStream, "no audio stream"});
  }
  return in;
}

// Reads the audio stream's packets in order; stops at the end, at the first
// read error and before a truncated packet. `fn` returns false to stop.
template <class Fn>
void for_each_packet(OpenedInput& in, Fn fn) {
  Packet pkt(av_packet_alloc());
  // A negative result covers both the end of the file and a read error, so callers cannot tell
  // which of them ended the loop.
  while (av_read_frame(in.fmt.get(), pkt.get()) >= 0) {
    const bool mine = pkt->stream_index == in.stream;
    const bool truncated = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
    bool go_on = !truncated;
    if (mine && !truncated) go_on = fn(pkt.get());
    // The packet is released before the loop is left, whichever way fn decided. fn must copy what
    // it wants to keep.
    av_packet_unref(pkt.get());
    if (!go_on) break;
  }
}

// Converts a time from the stream's time base to samples: 500 in a base of 1/1000 is 24000 at 48
// kHz.
std::int64_t to_samples(std::int64_t ts, AVRational tb, int rate) {
  return av_rescale_q(ts, tb, AVRational{1, rate});
}

// Decodes the audio stream of `in`, converted to interleaved floats at
// `out_rate` with `out_channels` (0: the stream's own).
tl::expected<void, std::string> decode_input(OpenedInput& in, int out_rate, int out_channels,
                                             const std::function<void(const float*, int)>& on_samples) {
  const AVCodecParameters* par = in.st->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return tl::make_unexpected(describe_error(AVERROR_DECODER_NOT_FOUND));
  CodecCtx dec(avcodec_alloc_context3(codec));
  if (!dec) return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(dec.get(), par);
  if (rc >= 0) {
    // The decoder needs the packets' time base to adjust timestamps and durations when it drops
    // samples itself.
    dec->pkt_timebase = in.st->time_base;
    rc = avcodec_open2(dec.get(), codec, nullptr);
  }
  if (rc < 0) return tl::make_unexpected(describe_error(rc));
  if (out_rate == 0) out_rate = dec->sample_rate;
  if (out_channels == 0) out_channels = dec->ch_layout.nb_channels;

  Frame frame(av_frame_alloc());
  Swr swr;
  std::vector<float> out;
  std::string failure;
  // Converts one decoded frame and passes it on. The resampler is set up from the first frame,
  // because the actual sample format and layout are certain only then. A false result stops
  // decoding, with the reason in failure.
  auto convert = [&](AVFrame* f) -> bool {
    if (!swr) {
      SwrContext* s = nullptr;
      AVChannelLayout out_layout;
      av_channel_layout_default(&out_layout, out_channels);
      AVChannelLayout in_layout;
      // A stream may give a channel count without saying which channels they are. The default
      // layout for that count is used, since the resampler needs a definite one.
      if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0) {
        av_channel_layout_default(&in_layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : out_channels);
      } else {
        av_channel_layout_copy(&in_layout, &f->ch_layout);
      }
      rc = swr_alloc_set_opts2(&s, &out_layout, AV_SAMPLE_FMT_FLT, out_rate, &in_layout,
                               static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      av_channel_layout_uninit(&in_layout);
      if (rc < 0 || swr_init(s) < 0) {
        swr_free(&s);
        failure = describe_error(rc < 0 ? rc : AVERROR(EINVAL));
        return false;
      }
      swr.reset(s);
    }
    // Only what is presented: samples before time 0 (the encoder's priming)
    // and past the packet's duration (the padding of the last frame) are not.
    int first = 0;
    // Both limits count from the start of the frame. A 1024-sample frame at -1024 has first equal
    // to 1024 and is dropped whole. A last frame with a duration of 500 keeps its first 500
    // samples.
    int count = f->nb_samples;
    if (f->pts != AV_NOPTS_VALUE) {
      const std::int64_t pos = to_samples(f->pts, in.st->time_base, f->sample_rate);
      if (pos < 0) first = static_cast<int>(std::min<std::int64_t>(-pos, count));
      if (f->pkt_duration > 0) {
        const std::int64_t presented = to_samples(f->pkt_duration, in.st->time_base, f->sample_rate);
        count = static_cast<int>(std::min<std::int64_t>(count, std::max<std::int64_t>(presented, 0)));
      }
    }
    if (count <= first) return true;
    const auto format = static_cast<AVSampleFormat>(f->format);
    const int bytes = av_get_bytes_per_sample(format);
    const int planes = av_sample_fmt_is_planar(format) ? f->ch_layout.nb_channels : 1;
    // The distance in bytes between two samples of a plane. Planar data has one channel per plane,
    // packed data has them all in one. For packed 16-bit stereo the stride is 4, so skipping 10
    // frames moves the pointer by 40 bytes.
    const int stride = av_sample_fmt_is_planar(format) ? bytes : bytes * f->ch_layout.nb_channels;
    std::vector<const std::uint8_t*> src(static_cast<std::size_t>(std::max(planes, 1)));
    for (int c = 0; c < planes; ++c) src[static_cast<std::size_t>(c)] = f->extended_data[c] + static_cast<std::ptrdiff_t>(first) * stride;
    const int frames_in = count - first;
    // An upper bound that includes what the resampler kept from earlier frames; n below is the
    // number actually produced.
    const int cap = swr_get_out_samples(swr.get(), frames_in);
    out.resize(static_cast<std::size_t>(std::max(cap, 0)) * out_channels);
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const int n = swr_convert(swr.get(), &dst, cap, src.data(), frames_in);
    if (n < 0) {
      failure = describe_error(n);
      return false;
    }
    if (n > 0) on_samples(out.data(), n);
    return true;
  };
  auto receive = [&]() -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return true;  // a damaged frame is skipped
      const bool ok = convert(frame.get());
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
  };
  bool ok = true;
  // ok carries the result out of the loop, because for_each_packet stops on false without saying
  // why.
  for_each_packet(in, [&](AVPacket* p) {
    if (avcodec_send_packet(dec.get(), p) < 0) return true;  // skip a damaged packet
    ok = receive();
    return ok;
  });
  if (!ok) return tl::make_unexpected(failure);
  // A null packet tells the decoder that the input is over, so it releases the frames it had
  // delayed.
  avcodec_send_packet(dec.get(), nullptr);
  if (!receive()) return tl::make_unexpected(failure);
  if (swr) {
    // What the resampler still holds.
    for (;;) {
      const int cap = 4096;
      out.resize(static_cast<std::size_t>(cap) * out_channels);
      std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data());
      // Without input the resampler gives out its remaining samples, up to cap at a time, until
      // none are left.
      const int n = swr_convert(swr.get(), &dst, cap, nullptr, 0);
      if (n <= 0) break;
      on_samples(out.data(), n);
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<AudioFileWriter> make_m4a_writer(AacCoder coder, std::size_t hold_limit) {
  return std::make_unique<M4aFileWriter>(coder, hold_limit);
}

// Reads through all packets to measure the duration, so the result reflects the audio that can be
// read and not what a header states. This also gives a length for a recording that ended without a
// trailer.
tl::expected<AudioFileInfo, ProbeError> probe_audio_file_detailed(const std::filesystem::path& path) {
  auto in = open_input(path);
  if (!in) return tl::make_unexpected(in.error());
  AudioFileInfo info;
  info.sample_rate = static_cast<std::uint32_t>(in->st->codecpar->sample_rate);
  info.channels = static_cast<std::uint16_t>(in->st->codecpar->ch_layout.nb_channels);
  const AVRational tb = in->st->time_base;
  const int rate = in->st->codecpar->sample_rate;
  std::int64_t end = 0;
  for_each_packet(*in, [&](AVPacket* p) {
    const std::int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    // The end is the latest packet end and not the sum of the durations, so priming before time 0
    // adds nothing and holes count as time.
    if (pts != AV_NOPTS_VALUE) end = std::max(end, to_samples(pts + p->duration, tb, rate));
    return true;
  });
  if (end <= 0) return tl::make_unexpected(ProbeError{ProbeFailure::UnusableDuration, "unusable duration"});
  info.duration = end;
  return info;
}

tl::expected<AudioFileInfo, std::string> probe_audio_file(const std::filesystem::path& path) {
  auto info = probe_audio_file_detailed(path);
  if (!info) return tl::make_unexpected(info.error().text);
  return *info;
}

tl::expected<DecodedRange, std::string> read_audio_range(const std::filesystem::path& path, std::int64_t from,
                                                         std::int64_t to) {
  auto in = open_input(path);
  if (!in) return tl::make_unexpected(in.error().text);
  DecodedRange range;
  DecodedPcm& pcm = range.pcm;
  pcm.sample_rate = static_cast<std::uint32_t>(in->st->codecpar->sample_rate);
  pcm.channels = static_cast<std::uint16_t>(in->st->codecpar->ch_layout.nb_channels);
  // The range is half open, and range.frames is the position of the current block. For 1000 to
  // 3000 with blocks of 1024, the first three blocks give 24, 1024 and 952 frames, 2000 in total.
  // Decoding goes on past the range, so range.frames ends up as the length of the whole audio.
  auto decoded = decode_input(*in, 0, 0, [&](const float* s, int frames) {
    const std::int64_t first = std::max(from, range.frames), last = std::min(to, range.frames + frames);
    if (first < last) {
      pcm.samples.insert(pcm.samples.end(), s + (first - range.frames) * pcm.channels,
                         s + (last - range.frames) * pcm.channels);
    }
    range.frames += frames;
  });
  if (!decoded) return tl::make_unexpected(decoded.error());
  return range;
}

tl::expected<DecodedPcm, std::string> read_audio_file(const std::filesystem::path& path) {
  auto whole = read_audio_range(path, 0, std::numeric_limits<std::int64_t>::max());
  if (!whole) return tl::make_unexpected(whole.error());
  return std::move(whole->pcm);
}

// ---- joining --------------------------------------------------------------------------------

namespace {

// Packets can be copied into one file only if a single decoder configuration fits them all. That
// is why the extradata must be equal byte for byte, and not just the rate and the channel count.
bool same_stream(const AVCodecParameters& a, const AVCodecParameters& b) {
  if (a.codec_id != AV_CODEC_ID_AAC || b.codec_id != AV_CODEC_ID_AAC) return false;
  if (a.sample_rate != b.sample_rate || a.ch_layout.nb_channels != b.ch_layout.nb_channels) return false;
  if (a.extradata_size != b.extradata_size) return false;
  return a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0;
}

// Joins without decoding: packets are copied with their times shifted behind the previous file.
// The first input supplies the stream description, so inputs must not be empty and must have
// passed same_stream.
tl::expected<void, std::string> remux(std::vector<OpenedInput>& inputs, Muxer& muxer) {
  if (!muxer.add_stream(*inputs.front().st->codecpar)) return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  if (auto s = muxer.start(false); !s) return s;
  const int rate = inputs.front().st->codecpar->sample_rate;
  std::int64_t offset = 0;
  // The lowest value lets the first packet through even with a negative time, so the priming of
  // the first file is kept.
  std::int64_t last_dts = INT64_MIN;
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < inputs.size() && !failure; ++i) {
    auto& in = inputs[i];
    const AVRational tb = in.st->time_base;
    std::int64_t end = offset;
    for_each_packet(in, [&](AVPacket* p) {
      const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (ts == AV_NOPTS_VALUE) return true;
      const std::int64_t pts = to_samples(ts, tb, rate);
      const std::int64_t duration = to_samples(p->duration, tb, rate);
      // The priming of later files would overlap the audio before them.
      if (i > 0 && pts < 0) return true;
      const std::int64_t out_pts = offset + pts;
      // Times in the output have to rise. A packet that would not come after the last one written
      // is left out.
      if (out_pts <= last_dts) return true;
      if (auto w = muxer.write(p->data, static_cast<std::size_t>(p->size), out_pts, duration); !w) {
        failure = w.error();
        return false;
      }
      last_dts = out_pts;
      end = std::max(end, out_pts + duration);
      return true;
    });
    // If the first file ends at 48000, the packet at 0 of the second lands at 48000. end covers
    // the last packet's duration, so the files meet without overlapping.
    offset = end;
  }
  if (failure) return tl::make_unexpected(*failure);
  return muxer.finish();
}

// Decodes the files in turn into a single encoder. The seams thus have no priming or padding of
// their own, and the times run on by themselves. The output takes the rate of the first file and
// the largest channel count; the others are converted to that.
tl::expected<void, std::string> reencode(std::vector<OpenedInput>& inputs, Muxer& muxer) {
  const int rate = inputs.front().st->codecpar->sample_rate;
  int channels = 0;
  for (const auto& in : inputs) channels = std::max(channels, in.st->codecpar->ch_layout.nb_channels);
  const auto ch16 = static_cast<std::uint16_t>(channels);
  auto encoder = AacEncoder::create(static_cast<std::uint32_t>(rate), ch16, aac_bit_rate(ch16));
  if (!encoder) return tl::make_unexpected(encoder.error());
  EncoderParams p;
  if (!p.params || !describe_encoder(**encoder, *p.params) || !muxer.add_stream(*p.params)) {
    return tl::make_unexpected(describe_error(AVERROR(ENOMEM)));
  }
  if (auto s = muxer.start(false); !s) return s;
  std::optional<std::string> failure;
  auto on_packet = [&](const EncodedPacket& pkt) {
    // Neither callback can stop the decoder, so after a failure they only ignore the rest, and the
    // error is returned once the current file has been read.
    if (failure) return;
    if (auto w = muxer.write(pkt.data.data(), pkt.data.size(), pkt.pts, pkt.duration); !w) failure = w.error();
  };
  for (auto& in : inputs) {
    auto decoded = decode_input(in, rate, channels, [&](const float* s, int frames) {
      if (failure) return;
      auto e = (*encoder)->encode(std::span<const float>(s, static_cast<std::size_t>(frames) * channels), on_packet);
      if (!e) failure = e.error();
    });
    if (!decoded) return tl::make_unexpected(decoded.error());
    if (failure) return tl::make_unexpected(*failure);
  }
  // The last packets come out here, so failure is checked again before the file is finished.
  if (auto f = (*encoder)->finish(on_packet); !f) return f;
  if (failure) return tl::make_unexpected(*failure);
  return muxer.finish();
}

}  // namespace

tl::expected<void, std::string> join_audio_files(const std::vector<std::filesystem::path>& paths,
                                                 const std::filesystem::path& output) {
  if (paths.empty()) return tl::make_unexpected(std::string("Operation failed: nothing to join"));
  std::vector<OpenedInput> inputs;
  for (const auto& path : paths) {
    // All inputs are opened before the output is touched, so an unreadable one leaves nothing
    // behind.
    auto in = open_input(path);
    if (!in) return tl::make_unexpected(in.error().text);
    inputs.push_back(std::move(*in));
  }
  bool matching = true;
  // Comparing with the first is enough, as equality carries over to the others. One file that
  // differs sends all of them through the encoder.
  for (const auto& in : inputs) matching = matching && same_stream(*inputs.front().st->codecpar, *in.st->codecpar);

  std::filesystem::path temporary = output;
  // Writing beside the output and renaming at the end means that an existing output is replaced
  // only by a complete file. A leftover from an earlier run is removed first.
  temporary += ".partial";
  std::error_code ec;
  std::filesystem::remove(temporary, ec);
  tl::expected<void, std::string> written;
  {
    // The block ends the muxer's life, and with it any open handle, before the temporary file is
    // renamed or removed.
    Muxer muxer;
    written = muxer.create(temporary);
    if (written) written = matching ? remux(inputs, muxer) : reencode(inputs, muxer);
  }
  if (!written) {
    std::filesystem::remove(temporary, ec);
    return written;
  }
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return tl::make_unexpected(fmt::format("Operation failed: {}", ec.message()));
  }
  return {};
}

// ---- decoding of compressed buffers ---------------------------------------------------------

namespace {

// Changes only the sample format: the rate and layout are the same on both sides, so the resampler
// neither mixes channels nor changes the length.
tl::expected<DecodedPcm, DecodeFailure> to_interleaved(AVFrame* f) {
  DecodedPcm pcm;
  pcm.sample_rate = static_cast<std::uint32_t>(f->sample_rate);
  const int ch = f->ch_layout.nb_channels;
  pcm.channels = static_cast<std::uint16_t>(ch);
  if (ch <= 0 || f->nb_samples < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  AVChannelLayout layout;
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, ch);
  } else {
    av_channel_layout_copy(&layout, &f->ch_layout);
  }
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &layout,
                               static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  // The handle takes over before the result is checked, so the failure path below frees the
  // context as well.
  Swr swr(raw);
  if (rc < 0 || swr_init(raw) < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  pcm.samples.resize(static_cast<std::size_t>(f->nb_samples) * ch);
  std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(pcm.samples.data());
  const int n = swr_convert(raw, &dst, f->nb_samples, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
  if (n < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  pcm.samples.resize(static_cast<std::size_t>(n) * ch);
  return pcm;
}

// Lets FFmpeg read from memory as if it were a file. It only refers to the bytes, so they must
// outlive the AVIOContext that uses it.
struct MemorySource {
  std::span<const std::uint8_t> data;
  std::int64_t position = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<MemorySource*>(opaque);
    const std::int64_t left = static_cast<std::int64_t>(s->data.size()) - s->position;
    // The end has to be reported as an error code, since FFmpeg does not take 0 as the end of the
    // data.
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buf, s->data.data() + s->position, static_cast<std::size_t>(n));
    s->position += n;
    return n;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<std::int64_t>(s->data.size());
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = s->position + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    // The position right at the end is allowed, and the next read then reports the end. Anything
    // beyond is refused, as there is nothing to read there.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    s->position = target;
    return target;
  }
};

}  // namespace

tl::expected<DecodedPcm, DecodeFailure> decode_aac_packet(std::span<const std::uint8_t> packet,
                                                          std::uint32_t sample_rate, std::uint16_t channels,
                                                          std::span<const std::uint8_t> extradata) {
  quiet_library();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return tl::make_unexpected(DecodeFailure::NoDecoder);
  CodecCtx ctx(avcodec_alloc_context3(codec));
  if (!ctx) return tl::make_unexpected(DecodeFailure::NoDecoder);
  ctx->sample_rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, INT32_MAX));
  // Other channel counts are not turned into a guessed layout; the decoder has to learn them from
  // the extradata or the packet.
  if (channels == 1 || channels == 2) {
    set_layout(ctx->ch_layout, channels);
  }
  if (!extradata.empty()) {
    // The copy belongs to the codec context and is freed together with it. The zeroed padding is
    // required by FFmpeg.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return tl::make_unexpected(DecodeFailure::NoDecoder);
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = static_cast<int>(extradata.size());
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return tl::make_unexpected(DecodeFailure::NoDecoder);
  Packet pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), static_cast<int>(packet.size())) < 0) {
    return tl::make_unexpected(DecodeFailure::DecodeFailed);
  }
  if (!packet.empty()) std::memcpy(pkt->data, packet.data(), packet.size());
  pkt->pts = 0;
  pkt->duration = 0;
  Frame frame(av_frame_alloc());
  if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  int rc = avcodec_receive_frame(ctx.get(), frame.get());
  // The decoder may hold back its first frame until it sees more input. A null packet says that
  // none will come, so the frame is handed out.
  if (rc == AVERROR(EAGAIN)) {
    avcodec_send_packet(ctx.get(), nullptr);
    rc = avcodec_receive_frame(ctx.get(), frame.get());
  }
  if (rc < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  // Only decoders with float output are accepted here, packed or planar; to_interleaved() then
  // brings both into the same form.
  if (frame->format != AV_SAMPLE_FMT_FLT && frame->format != AV_SAMPLE_FMT_FLTP) {
    return tl::make_unexpected(DecodeFailure::NotFloat);
  }
  return to_interleaved(frame.get());
}

tl::expected<DecodedPcm, DecodeFailure> probe_and_decode_first_packet(std::span<const std::uint8_t> data,
                                                                      const char* hint) {
  quiet_library();
  constexpr int kBufferSize = 65536;
  MemorySource source{data, 0};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  if (!buffer) return tl::make_unexpected(DecodeFailure::NoFormat);
  AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, &source, &MemorySource::read, nullptr,
                                       &MemorySource::seek);
  if (!io) {
    // The buffer changes hands only when the AVIOContext is created, so it is freed here by hand.
    av_free(buffer);
    return tl::make_unexpected(DecodeFailure::NoFormat);
  }
  struct IoDeleter {
    void operator()(AVIOContext* c) const {
      av_freep(&c->buffer);
      avio_context_free(&c);
    }
  };
  // Declared before the format context's handle, so it is destroyed after it: closing the input
  // may still use the I/O. The buffer is freed through the context because FFmpeg may have
  // replaced it.
  std::unique_ptr<AVIOContext, IoDeleter> io_owner(io);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return tl::make_unexpected(DecodeFailure::NoFormat);
  raw->pb = io;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension of the name is the probe's hint.
  const std::string name = fmt::format("buffer.{}", hint ? hint : "");
  if (avformat_open_input(&raw, name.c_str(), nullptr, nullptr) < 0) {
    return tl::make_unexpected(DecodeFailure::NoFormat);  // `raw` is freed on failure
  }
  Input fmt(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return tl::make_unexpected(DecodeFailure::NoFormat);
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return tl::make_unexpected(DecodeFailure::NoTrack);
  const AVCodecParameters* par = raw->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return tl::make_unexpected(DecodeFailure::NoDecoder);
  CodecCtx ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0 || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    return tl::make_unexpected(DecodeFailure::NoDecoder);
  }
  Packet pkt(av_packet_alloc());
  for (;;) {
    // The data may end before a packet of the chosen stream turns up; this counts as a failed read
    // too.
    if (av_read_frame(raw, pkt.get()) < 0) return tl::make_unexpected(DecodeFailure::ReadFailed);
    if (pkt->stream_index == index) break;
    // Packets of other streams are released before the next read reuses the packet.
    av_packet_unref(pkt.get());
  }
  Frame frame(av_frame_alloc());
  if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  int rc = avcodec_receive_frame(ctx.get(), frame.get());
  if (rc == AVERROR(EAGAIN)) {
    avcodec_send_packet(ctx.get(), nullptr);
    rc = avcodec_receive_frame(ctx.get(), frame.get());
  }
  if (rc < 0) return tl::make_unexpected(DecodeFailure::DecodeFailed);
  return to_interleaved(frame.get());
}

}  // namespace palvren::platform::media
