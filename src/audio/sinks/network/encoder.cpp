/*
 * Converts float audio to 16-bit samples and groups pushed frames into Opus packets. An OpusState
 * comes from create, which hands over an encoder that is already initialised. After that,
 * push_frame gathers samples and returns a packet on the call that completes a group. The sample
 * buffer, call count and output buffer carry over between calls without a lock, so frames must be
 * pushed in order and by one caller at a time.
 */
#include "audio/sinks/network/encoder.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"

namespace palvren::audio::network {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::sinks::network::encoder";
}

std::int16_t f32_to_i16(float sample) {
  // NaN would pass through std::clamp, and converting it to an integer is undefined behaviour.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
  // 0.5 scales to 16383.5 and gives 16383; -1.0 gives -32767, so -32768 is never produced.
  return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

void convert_f32_to_i16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f32_to_i16(in[i]);
}

void OpusState::EncoderDeleter::operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

OpusState::OpusState(std::unique_ptr<::OpusEncoder, EncoderDeleter> encoder)
    : encoder_(std::move(encoder)), output_(kOutputBytes, 0) {
  pcm_.reserve(kPacketSamples);
}

tl::expected<OpusState, std::string> OpusState::create() {
  int error = OPUS_OK;
  ::OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return tl::unexpected(std::string("Opus encoder init failed: ") + opus_strerror(error));
  }
  return OpusState(std::unique_ptr<::OpusEncoder, EncoderDeleter>(encoder));
}

int OpusState::application() const {
  opus_int32 application = 0;
  if (opus_encoder_ctl(encoder_.get(), OPUS_GET_APPLICATION(&application)) != OPUS_OK) return -1;
  return application;
}

std::optional<std::vector<std::uint8_t>> OpusState::push_frame(std::span<const std::int16_t> samples) {
  pcm_.insert(pcm_.end(), samples.begin(), samples.end());
  // Calls are counted, not samples, so short frames still complete a packet on the fourth push.
  ++frames_;
  if (frames_ < kFramesPerPacket) return std::nullopt;
  const std::size_t used = std::min(pcm_.size(), kPacketSamples);
  // Opus counts samples per channel: 3840 interleaved stereo samples make a frame size of 1920.
  const int frame_size = static_cast<int>(used / 2);
  const opus_int32 n = opus_encode(encoder_.get(), pcm_.data(), frame_size, output_.data(),
                                   static_cast<opus_int32>(output_.size()));
  std::optional<std::vector<std::uint8_t>> packet;
  if (n < 0) {
    log::error(kTarget, "[NetworkSink] Opus encode error: {}", opus_strerror(n));
  } else {
    packet.emplace(output_.begin(), output_.begin() + n);
  }
  // Also reached after a failed encode, so the next packet starts from an empty buffer.
  pcm_.clear();
  frames_ = 0;
  return packet;
}

}  // namespace palvren::audio::network
