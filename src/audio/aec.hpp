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

enum class AecSuppressionLevel { Moderate };
std::string_view debug_string(AecSuppressionLevel level);

struct AecConfig {
  bool hpf = true;
  bool ns = false;
  AecSuppressionLevel suppression = AecSuppressionLevel::Moderate;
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
  bool enabled_ = true;
};

}  // namespace palvren::audio
