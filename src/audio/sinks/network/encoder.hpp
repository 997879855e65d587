#pragma once
// 40 ms Opus packets from 10 ms frames of 48 kHz stereo 16-bit audio.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

struct OpusEncoder;

namespace palvren::audio::network {

// Clamped to [-1, 1], scaled by 32767, truncated toward zero; NaN gives 0.
std::int16_t f32_to_i16(float sample);
// Converts `in` into `out` (resized to match; no allocation once it is big
// enough).
void convert_f32_to_i16(std::span<const float> in, std::vector<std::int16_t>& out);

class OpusState {
 public:
  static constexpr std::size_t kPacketSamples = 3840;  // 40 ms of 48 kHz stereo
  static constexpr std::size_t kOutputBytes = 8000;
  static constexpr std::uint32_t kFramesPerPacket = 4;

  // 48 kHz, 2 channels, application VoIP; no other encoder setting.
  static tl::expected<OpusState, std::string> create();

  OpusState(OpusState&&) noexcept = default;
  OpusState& operator=(OpusState&&) noexcept = default;
  ~OpusState() = default;

  // Every fourth push encodes the first 3840 buffered samples (or all of
  // them when fewer) and empties the buffer; a failed encoding is logged
  // and gives nothing.
  std::optional<std::vector<std::uint8_t>> push_frame(std::span<const std::int16_t> samples);

  // The encoder's own answer to OPUS_GET_APPLICATION.
  int application() const;

 private:
  struct EncoderDeleter {
    void operator()(::OpusEncoder* encoder) const;
  };
  explicit OpusState(std::unique_ptr<::OpusEncoder, EncoderDeleter> encoder);

  std::unique_ptr<::OpusEncoder, EncoderDeleter> encoder_;
  std::vector<std::int16_t> pcm_;
  std::vector<std::uint8_t> output_;
  std::uint32_t frames_ = 0;
};

}  // namespace palvren::audio::network
