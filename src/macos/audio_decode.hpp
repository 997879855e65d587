#pragma once
// Turning captured sample buffers into interleaved 32-bit float samples:
// the raw path for float linear PCM and the fallback that decodes AAC (or
// whatever the format probe recognises). Progress and failure notes go to
// standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media.hpp"

namespace palvren::macos {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by channel
  std::uint32_t sample_rate = 0;
  std::uint16_t channel_count = 0;
  bool operator==(const DecodedAudio&) const = default;
};

// Sample rates as the unsigned 32-bit field: saturating, fraction dropped.
std::uint32_t saturating_rate(double rate);

// The samples of a 32-bit float linear-PCM buffer, or nothing.
std::optional<DecodedAudio> try_raw_lpcm(const platform::media::SampleBuffer& buffer);

// "Operation failed: {}" with the media layer's text of `av_error`.
std::string map_ns_error(int av_error);

namespace audio_decode {
// Decodes a compressed buffer: AAC explicitly, else through the format probe.
std::optional<DecodedAudio> decode_compressed_audio(const platform::media::SampleBuffer& buffer);
}  // namespace audio_decode

}  // namespace palvren::macos
