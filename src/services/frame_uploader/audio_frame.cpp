/*
 * Converts 16-bit little-endian PCM held in byte strings: stereo is averaged to mono, and mono is
 * decoded to floats, resampled and encoded again. Both conversions share the two byte helpers; the
 * downmix has to come first, because the resampling step treats its input as one channel.
 */
#include "services/frame_uploader/audio_frame.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/audio_resampler.hpp"

namespace palvren::services::audio_frame {
namespace {

// The bytes pass through uint8_t because char may be signed and its sign bits would spill into the
// high byte: fe ff gives 0xfffe, which is -2.
std::int16_t read_s16le(std::string_view bytes, std::size_t at) {
  const auto lo = static_cast<std::uint8_t>(bytes[at]);
  const auto hi = static_cast<std::uint8_t>(bytes[at + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

void write_s16le(std::string& out, std::int16_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string downmix_stereo_s16le_to_mono(std::string_view stereo) {
  std::string out;
  if (stereo.size() < 4) return out;
  const std::size_t frames = stereo.size() / 4;
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // The sum needs 32 bits: 32767 + 32767 is 65534, which halves back to 32767.
    const std::int32_t left = read_s16le(stereo, 4 * i);
    const std::int32_t right = read_s16le(stereo, 4 * i + 2);
    write_s16le(out, static_cast<std::int16_t>((left + right) / 2));
  }
  return out;
}

std::string resample_mono_to_s16le(std::string mono, std::uint32_t source_rate, std::uint32_t target_rate) {
  // Without a valid ratio nothing can be resampled; the bytes go as they are.
  if (source_rate == target_rate || source_rate == 0 || target_rate == 0) return mono;
  const std::size_t n = mono.size() / 2;
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(read_s16le(mono, 2 * i) / 32767.0);
  const std::vector<float> resampled = audio::resample_pcm(samples, 1, source_rate, 1, target_rate);
  std::string out;
  out.reserve(resampled.size() * 2);
  for (float value : resampled) {
    // -32768 decodes to about -1.00003; if it comes through unchanged, the clamp makes it -1.0 and
    // it is written as -32767.
    const double clamped = std::clamp(static_cast<double>(value), -1.0, 1.0);
    const double scaled = std::round(clamped * 32767.0);  // halves away from zero
    write_s16le(out, static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0)));
  }
  return out;
}

}  // namespace palvren::services::audio_frame
