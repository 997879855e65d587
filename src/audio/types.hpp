#pragma once
// The records that the whole live audio path shares: packets from capture
// sources, processed frames, the pipeline's error, status, stop reasons,
// events, statistics and state, with their display and debug texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/frame_samples.hpp"
#include "audio/source.hpp"

namespace palvren::audio {

inline constexpr std::uint32_t kOutputSampleRate = 48000;
inline constexpr std::uint32_t kOutputChannels = 2;
// Sample frames per 10 ms frame, and values per frame.
inline constexpr std::size_t kFrameSampleFrames = 480;
inline constexpr std::size_t kFrameValues = kFrameSampleFrames * kOutputChannels;

// One block of captured audio, interleaved by channel.
struct AudioPacket {
  std::vector<float> samples;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  AudioSource source = AudioSource::Microphone;
  // When the packet's first sample was captured, in nanoseconds on the clock
  // the device layer stamps every capture with (the same for microphone and
  // system audio, unlike `timestamp_ns`); 0 when the device gives no time.
  std::uint64_t capture_time_ns = 0;
};

// One 10 ms frame of 48 kHz stereo audio as a consumer receives it; each
// consumer owns its copy.
struct ProcessedFrame {
  FrameSamples samples;
  std::uint64_t start_sample = 0;
  std::uint64_t sequence = 0;
  std::uint32_t sample_rate = kOutputSampleRate;
  std::uint32_t channels = kOutputChannels;
  std::optional<AudioSource> active_source;
};

// The error of every pipeline, producer and processor operation.
class AudioError {
 public:
  enum class Kind { AlreadyCapturing, NotCapturing, InputError, InvalidState, NoSourcesEnabled, AllProducersFailed, Other };

  static AudioError already_capturing() { return AudioError(Kind::AlreadyCapturing, {}); }
  static AudioError not_capturing() { return AudioError(Kind::NotCapturing, {}); }
  static AudioError input_error(std::string text) { return AudioError(Kind::InputError, std::move(text)); }
  static AudioError invalid_state(std::string text) { return AudioError(Kind::InvalidState, std::move(text)); }
  static AudioError no_sources_enabled() { return AudioError(Kind::NoSourcesEnabled, {}); }
  static AudioError all_producers_failed() { return AudioError(Kind::AllProducersFailed, {}); }
  static AudioError other(std::string text) { return AudioError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for the variants without one).
  const std::string& text() const { return text_; }
  // "already capturing", "input error: …", the text alone for Other, ...
  std::string display() const;

  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

enum class PipelineStatus : std::uint8_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3, Stopped = 4, Failed = 5 };
std::string_view to_string(PipelineStatus status);

// Why a pipeline stopped (distinct from the recording manager's stop reason).
namespace stop_reason {
struct UserRequested { bool operator==(const UserRequested&) const = default; };
struct ProducersEnded { bool operator==(const ProducersEnded&) const = default; };
struct ProducerFailed {
  AudioSource source = AudioSource::Microphone;
  std::string error;
  bool operator==(const ProducerFailed&) const = default;
};
struct ProcessorError {
  std::string error;
  bool operator==(const ProcessorError&) const = default;
};
struct SystemSleep { bool operator==(const SystemSleep&) const = default; };
struct DeviceDisconnected {
  std::string device;
  bool operator==(const DeviceDisconnected&) const = default;
};
struct PermissionRevoked { bool operator==(const PermissionRevoked&) const = default; };
struct Timeout { bool operator==(const Timeout&) const = default; };
}  // namespace stop_reason

using StopReason = std::variant<stop_reason::UserRequested, stop_reason::ProducersEnded, stop_reason::ProducerFailed,
                                stop_reason::ProcessorError, stop_reason::SystemSleep,
                                stop_reason::DeviceDisconnected, stop_reason::PermissionRevoked,
                                stop_reason::Timeout>;

// Counters of one processing run.
struct AudioPipelineStats {
  std::uint64_t mic_packets_received = 0;
  std::uint64_t sys_packets_received = 0;
  std::uint64_t frames_processed = 0;
  double estimated_drift_ms = 0.0;
  std::uint64_t buffer_underruns = 0;
  std::uint64_t packets_dropped = 0;
  std::uint32_t last_mic_sample_rate = 0;
  std::uint32_t last_sys_sample_rate = 0;
  double smoothed_drift_ms = 0.0;
  double max_drift_ms_observed = 0.0;
  std::uint64_t drift_soft_corrections = 0;
  std::uint64_t drift_hard_resets = 0;
  std::uint64_t mic_buffer_overflows = 0;
  std::uint64_t sys_buffer_overflows = 0;
  bool aec_enabled = false;
  std::uint64_t aec_frames_processed = 0;
  std::uint64_t mic_active_frames = 0;
  std::uint64_t sys_active_frames = 0;

  bool operator==(const AudioPipelineStats&) const = default;
};

// What a pipeline broadcasts to its subscribers.
namespace pipeline_event {
struct Started {
  bool mic_enabled = false;
  bool system_enabled = false;
  bool operator==(const Started&) const = default;
};
struct Stopped {
  StopReason reason;
  bool operator==(const Stopped&) const = default;
};
struct ProducerStarted {
  AudioSource source = AudioSource::Microphone;
  bool operator==(const ProducerStarted&) const = default;
};
struct ProducerStartFailed {
  AudioSource source = AudioSource::Microphone;
  std::string error;
  bool operator==(const ProducerStartFailed&) const = default;
};
struct ProducerStopped {
  AudioSource source = AudioSource::Microphone;
  std::optional<std::string> error;
  bool operator==(const ProducerStopped&) const = default;
};
struct StatsUpdate {
  AudioPipelineStats stats;
  bool operator==(const StatsUpdate&) const = default;
};
struct Warning {
  std::string message;
  bool operator==(const Warning&) const = default;
};
struct Error {
  std::string error;
  bool operator==(const Error&) const = default;
};
}  // namespace pipeline_event

using PipelineEvent = std::variant<pipeline_event::Started, pipeline_event::Stopped, pipeline_event::ProducerStarted,
                                   pipeline_event::ProducerStartFailed, pipeline_event::ProducerStopped,
                                   pipeline_event::StatsUpdate, pipeline_event::Warning, pipeline_event::Error>;

// The pipeline's life-cycle record.
struct PipelineState {
  std::optional<std::string> last_error;
  std::optional<StopReason> stop_reason;
  AudioPipelineStats stats;
  bool mic_enabled = false;
  bool system_enabled = false;
  PipelineStatus status = PipelineStatus::Idle;

  bool operator==(const PipelineState&) const = default;
};

// Debug forms as the log lines show them: `Name`, `Name { field: value, … }`,
// texts quoted and escaped, optionals as Some(…)/None, floats with a decimal
// point.
std::string debug_string(const StopReason& reason);
std::string debug_string(const PipelineEvent& event);
std::string debug_string(const AudioPipelineStats& stats);
std::string debug_string(const PipelineState& state);
std::string_view debug_string(PipelineStatus status);

// Pieces of the debug form, shared with the other audio records.
std::string debug_optional_text(const std::optional<std::string>& text);
std::string debug_float(double value);

}  // namespace palvren::audio
