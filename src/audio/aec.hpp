#pragma once
// Acoustic echo cancellation of the microphone against the system audio, one
// 10 ms frame pair at a time (48 kHz, interleaved).

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "audio/types.hpp"

namespace palvren::audio {

// How hard the canceller suppresses what its filter leaves of the echo. A
// higher level removes more residual echo and more of the local voice while
// both sides talk: Low keeps more of the local speaker's words in double talk
// (about 3.5 dB median loss against 5 to 6 dB at Moderate). The processor
// uses Moderate, the library's own default.
enum class AecSuppressionLevel { Low, Moderate };
std::string_view debug_string(AecSuppressionLevel level);

// Latency one side of the echo path adds: the loudspeaker's output latency
// and the microphone's input latency, as the capture devices report them.
struct DeviceLatency {
  std::uint32_t output_ms = 0;
  std::uint32_t input_ms = 0;
  // The stream delay to hand the canceller: the sum of both.
  std::uint32_t stream_delay_ms() const { return output_ms + input_ms; }
};

struct AecConfig {
  bool hpf = true;
  bool ns = false;
  AecSuppressionLevel suppression = AecSuppressionLevel::Moderate;
  // Time from a render frame reaching the loudspeaker path to its echo
  // reaching the capture frame, beyond what the canceller measures itself.
  std::uint32_t stream_delay_ms = 0;
};

class EchoCancellerEngine {
 public:
  static tl::expected<EchoCancellerEngine, AudioError> create(const AecConfig& config, std::uint32_t channels);
  EchoCancellerEngine(EchoCancellerEngine&&) noexcept;
  EchoCancellerEngine& operator=(EchoCancellerEngine&&) noexcept;
  ~EchoCancellerEngine();

  // Far-end (system audio) frame of frame_len() values.
  tl::expected<void, AudioError> feed_render_frame(std::span<const float> frame);
  // Near-end (microphone) frame, replaced by the cancelled frame on success.
  tl::expected<void, AudioError> process_capture_frame(std::span<float> frame);

  // The delay hint for the following capture frames; larger values than the
  // canceller accepts are limited to kMaxStreamDelayMs. The filter keeps its
  // state: a delay far from the one it adapted to needs a new engine.
  void set_stream_delay_ms(std::uint32_t delay_ms);
  std::uint32_t stream_delay_ms() const { return stream_delay_ms_; }
  static constexpr std::uint32_t kMaxStreamDelayMs = 500;

  std::size_t frame_len() const { return frame_len_; }
  std::uint32_t channels() const { return channels_; }
  std::uint64_t frames_processed() const { return frames_processed_; }
  bool enabled() const { return enabled_; }

 private:
  struct Impl;
  EchoCancellerEngine(std::unique_ptr<Impl> impl, std::uint32_t channels);
  tl::expected<void, AudioError> check_length(std::size_t got) const;

  std::unique_ptr<Impl> impl_;
  std::vector<float> output_;
  std::size_t frame_len_;
  std::uint64_t frames_processed_ = 0;
  std::uint32_t channels_;
  std::uint32_t stream_delay_ms_ = 0;
  bool enabled_ = true;
};

}  // namespace palvren::audio
