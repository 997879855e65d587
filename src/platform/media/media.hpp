#pragma once
// The media layer: captured sample buffers, AAC encoding, m4a writing,
// probing, joining and decoding of audio files. The backend is FFmpeg
// (libavformat, libavcodec, libswresample); its headers stay in this
// library's .cpp files.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::media {

// ---- sample buffers -----------------------------------------------------------

// Four-character format identifiers.
inline constexpr std::uint32_t kFormatLinearPcm = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t kFormatMpeg4Aac = 0x61616320;   // 'aac '
// Format flags of linear PCM.
inline constexpr std::uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 0x20;

// The stream description of a buffer's audio format.
struct StreamDescription {
  double sample_rate = 0.0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  bool operator==(const StreamDescription&) const = default;
};
// Diagnostic form: StreamDescription { sample_rate: 48000.0, format_id: ..., ... }.
std::string debug_string(const StreamDescription& description);

struct FormatDescription {
  std::optional<StreamDescription> stream;
  std::vector<std::uint8_t> magic_cookie;  // empty: none
};

// Status of a failed data-pointer call.
inline constexpr std::int32_t kBlockBufferBadOffset = -12785;

// The bytes of a sample buffer, in one or more segments that need not be
// contiguous.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  explicit BlockBuffer(std::vector<std::vector<std::uint8_t>> segments) : segments_(std::move(segments)) {}

  struct DataPointer {
    const std::uint8_t* data = nullptr;
    std::size_t length_at_offset = 0;  // contiguous bytes from `data`
    std::size_t total_length = 0;
  };
  std::size_t data_length() const;
  // The contiguous run that holds byte `offset`; kBlockBufferBadOffset when
  // `offset` is not inside the data.
  tl::expected<DataPointer, std::int32_t> data_pointer(std::size_t offset) const;
  const std::vector<std::vector<std::uint8_t>>& segments() const { return segments_; }

 private:
  std::vector<std::vector<std::uint8_t>> segments_;
};

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

struct SampleBuffer {
  std::optional<FormatDescription> format;
  std::optional<BlockBuffer> data;
  MediaTime presentation_time;
};

// ---- errors -------------------------------------------------------------------

// "Operation failed: {}" with FFmpeg's text for `av_error`.
std::string describe_error(int av_error);

// ---- AAC encoding -------------------------------------------------------------

// Coder of libavcodec's native AAC encoder: Fast is the quick "fast" search,
// TwoLoop the default two-loop search.
enum class AacCoder { Fast, TwoLoop };

// The coder the m4a writer uses.
inline constexpr AacCoder kDefaultAacCoder = AacCoder::Fast;

// Bit rate of the m4a files: 64 kb/s below two channels, else 128 kb/s.
constexpr std::uint32_t aac_bit_rate(std::uint16_t channels) { return channels < 2 ? 64000 : 128000; }

struct EncodedPacket {
  std::span<const std::uint8_t> data;
  std::int64_t pts = 0;       // in samples, the first one is -priming
  std::int64_t duration = 0;  // samples
};

// libavcodec's "aac" fed from interleaved floats, re-chunked into its
// 1024-sample frames.
class AacEncoder {
 public:
  static tl::expected<std::unique_ptr<AacEncoder>, std::string> create(std::uint32_t sample_rate,
                                                                       std::uint16_t channels,
                                                                       std::uint32_t bit_rate,
                                                                       AacCoder coder = kDefaultAacCoder);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  using PacketFn = std::function<void(const EncodedPacket&)>;
  // Queues interleaved frames; hands every finished packet to `on_packet`.
  tl::expected<void, std::string> encode(std::span<const float> interleaved, const PacketFn& on_packet);
  // Queues `frames` sample frames of silence. A long silence costs about
  // what a second of it does: the encoder's own silent packet is repeated
  // for its middle.
  tl::expected<void, std::string> encode_silence(std::int64_t frames, const PacketFn& on_packet);
  // Encodes what is queued (a short last frame) and drains the encoder.
  tl::expected<void, std::string> finish(const PacketFn& on_packet);

  // The AudioSpecificConfig (the magic cookie of the stream).
  std::span<const std::uint8_t> extradata() const;
  std::int64_t priming() const;
  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;

  struct Impl;

 private:
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- m4a writer ---------------------------------------------------------------

struct WriterSettings {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::uint32_t bit_rate = 128000;
};

enum class WriterStatus { Unknown, Writing, Completed, Failed, Cancelled };

// A stretch of a file's timeline (in sample frames) whose audio is missing:
// written as silence when the writer could go on after it, else the file ends
// before it (`to` is where the audio would have ended).
struct AudioGap {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool silent = true;
  bool operator==(const AudioGap&) const = default;
};
// "Unknown", "Writing", "Completed", "Failed", "Cancelled".
const char* debug_name(WriterStatus status);

// Writes AAC audio into an m4a file. Use: create, add_input, start_writing,
// then append until finish. Not thread-safe: one writer thread uses it.
class AudioFileWriter {
 public:
  virtual ~AudioFileWriter() = default;
  // Creates the file. The error text is the reason ("Operation failed: …").
  virtual tl::expected<void, std::string> create(const std::filesystem::path& path) = 0;
  // False when the input cannot be added (no encoder for these settings).
  virtual bool add_input(const WriterSettings& settings) = 0;
  // Writes the header; on failure the reason, when the writer has one.
  virtual tl::expected<void, std::optional<std::string>> start_writing() = 0;
  virtual bool ready_for_more() const = 0;
  // Interleaved frames whose first frame is at `pts` (in sample frames from
  // the start). A gap before `pts` becomes silence; audio that would overlap
  // what was written goes after it.
  virtual bool append(std::span<const float> interleaved, std::int64_t pts) = 0;
  // Pads with silence up to `end_pts`, drains the encoder and completes the
  // file (a fragmented file is playable before this).
  virtual void finish(std::int64_t end_pts) = 0;
  virtual WriterStatus status() const = 0;
  virtual std::optional<std::string> error() const = 0;
  // While writing: why the file on disk lags behind what was appended (the
  // disk refused its next fragment), or nothing when it holds every finished
  // fragment. The audio that lags waits in memory and follows once the disk
  // takes it again.
  virtual std::optional<std::string> held_back() const { return std::nullopt; }
  // While the audio that waits has reached the writer's limit: the point of
  // the timeline from which appended audio is not kept (it becomes silence
  // once the disk takes the waiting audio again).
  virtual std::optional<std::int64_t> losing_from() const { return std::nullopt; }
  // The point of the timeline up to which the file on disk holds the audio
  // (where its last complete fragment ends), when the writer can tell.
  virtual std::optional<std::int64_t> on_disk_until() const { return std::nullopt; }
  // The stretches of the timeline whose audio is missing, in order; after
  // finish, a last one names what the disk never took.
  virtual std::vector<AudioGap> gaps() const { return {}; }
};

// The FFmpeg backend: the "ipod" muxer writing fragmented MP4 with 5-second
// fragments, so that a killed process leaves a file that plays up to its last
// complete fragment. Fragments reach the disk whole: one that the disk
// refuses (it is full) is cut off again, so the file still plays up to its
// last complete fragment, and it is written, with those after it, once the
// disk takes them. Once `hold_limit` bytes wait, later audio is not kept: the
// writer keeps trying the disk, and when it takes what waited the audio that
// was not kept becomes silence of its length (a gap), so that what follows
// keeps its time. Finished while the disk still refuses, the writer writes
// what it can and fails ("Operation failed: No space left on device"); the
// file then ends at its last complete fragment.
inline constexpr std::size_t kDefaultHoldLimit = std::size_t{32} << 20;  // some 30 minutes of stereo
std::unique_ptr<AudioFileWriter> make_m4a_writer(AacCoder coder = kDefaultAacCoder,
                                                 std::size_t hold_limit = kDefaultHoldLimit);

// A writer for tests, around an optional inner writer (which then does the
// real work). Thread-safe controls.
class ScriptedAudioWriter final : public AudioFileWriter {
 public:
  enum class Step { None, Create, AddInput, StartWriting };
  struct Script {
    Step fail_at = Step::None;
    std::optional<std::string> start_error;  // reason given when StartWriting fails
    bool hold_create = false;                // create waits until release()
    int not_ready_appends = 0;               // the first n ready checks answer false
    bool append_fails = false;
  };
  struct Append {
    std::int64_t pts = 0;
    std::size_t samples = 0;
  };

  ScriptedAudioWriter(Script script, std::unique_ptr<AudioFileWriter> inner = nullptr);

  tl::expected<void, std::string> create(const std::filesystem::path& path) override;
  bool add_input(const WriterSettings& settings) override;
  tl::expected<void, std::optional<std::string>> start_writing() override;
  bool ready_for_more() const override;
  bool append(std::span<const float> interleaved, std::int64_t pts) override;
  void finish(std::int64_t end_pts) override;
  WriterStatus status() const override;
  std::optional<std::string> error() const override;
  std::optional<std::string> held_back() const override;
  std::optional<std::int64_t> losing_from() const override;
  std::optional<std::int64_t> on_disk_until() const override;
  std::vector<AudioGap> gaps() const override;

  // Shared view of what happened, readable from the test thread.
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    bool create_entered = false;
    bool released = false;
    std::vector<Append> appends;
    std::optional<std::int64_t> finished_at;
    std::optional<WriterSettings> settings;
    // Without an inner writer: what held_back() answers (set with refuse()).
    std::optional<std::string> refused;
  };
  std::shared_ptr<Record> record() const { return record_; }
  // Lets a held create go on.
  static void release(Record& record);
  // Without an inner writer: the disk refuses the next fragment from now on
  // (a reason), or takes it again (nothing).
  static void refuse(Record& record, std::optional<std::string> reason);

 private:
  Script script_;
  std::unique_ptr<AudioFileWriter> inner_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  mutable int ready_checks_ = 0;
  WriterStatus status_ = WriterStatus::Unknown;
};

// ---- files --------------------------------------------------------------------

struct AudioFileInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::int64_t duration = 0;  // sample frames
};

// Opens the file, reads its stream information and its packets and gives the
// audio stream's duration. Errors are "Operation failed: …" texts, or
// "no audio stream" and "unusable duration".
tl::expected<AudioFileInfo, std::string> probe_audio_file(const std::filesystem::path& path);

enum class ProbeFailure { Unreadable, NoAudioStream, UnusableDuration };
struct ProbeError {
  ProbeFailure kind;
  std::string text;
};
tl::expected<AudioFileInfo, ProbeError> probe_audio_file_detailed(const std::filesystem::path& path);

struct DecodedPcm {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Decodes the first audio stream of a file to interleaved floats (what the
// player would output: the encoder's priming is skipped).
tl::expected<DecodedPcm, std::string> read_audio_file(const std::filesystem::path& path);
// The same, keeping only the frames [from, to) of that output; `frames` is
// how many it has in all.
struct DecodedRange {
  DecodedPcm pcm;
  std::int64_t frames = 0;
};
tl::expected<DecodedRange, std::string> read_audio_range(const std::filesystem::path& path, std::int64_t from,
                                                         std::int64_t to);

// Cuts a fragmented m4a file that ends inside a fragment (its writer was
// killed, or the disk refused the rest) back to the end of its last complete
// fragment. Gives the new size when the file was cut, nothing when it ends
// after a whole box; fails when it holds no complete fragment to keep or the
// cut fails.
tl::expected<std::optional<std::uintmax_t>, std::string> cut_to_last_whole_fragment(const std::filesystem::path& path);

// Joins readable audio files back to back into `output`: AAC packets are
// remuxed with shifted timestamps when every file has the first one's sample
// rate, channels and codec configuration, else everything is re-encoded to
// the first file's rate with the most channels of any file. Written under a
// temporary name beside `output` and renamed into place on success.
tl::expected<void, std::string> join_audio_files(const std::vector<std::filesystem::path>& inputs,
                                                 const std::filesystem::path& output);

// ---- decoding of compressed buffers ------------------------------------------

enum class DecodeFailure { NoDecoder, DecodeFailed, NotFloat, NoFormat, NoTrack, ReadFailed };
// Decodes one AAC packet with libavcodec; `extradata` is the magic cookie.
tl::expected<DecodedPcm, DecodeFailure> decode_aac_packet(std::span<const std::uint8_t> packet,
                                                          std::uint32_t sample_rate, std::uint16_t channels,
                                                          std::span<const std::uint8_t> extradata);
// Probes `data` as a stream (an in-memory seekable source read through a
// 64 KiB buffer, with the format hint `hint`) and decodes its first packet.
tl::expected<DecodedPcm, DecodeFailure> probe_and_decode_first_packet(std::span<const std::uint8_t> data,
                                                                      const char* hint);

}  // namespace palvren::platform::media
