/*
 * Converts a block of PCM by stepping through the input at the ratio of the two rates and blending
 * the two input frames around each position. Each call stands alone, with no samples carried over
 * from the block before. The input must not point into the output vector, which is rewritten.
 */
#include "audio/audio_resampler.hpp"

#include <cmath>
#include <limits>

namespace palvren::audio {

void resample_pcm_into(std::span<const float> input, std::uint32_t input_channels, std::uint32_t input_rate,
                       std::uint32_t output_channels, std::uint32_t output_rate, std::vector<float>& output) {
  if (input_rate == output_rate && input_channels == output_channels) {
    output.assign(input.begin(), input.end());
    return;
  }
  output.clear();
  if (input_channels == 0 || input_rate == 0 || output_rate == 0 || output_channels == 0) return;

  const double ratio = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  const std::size_t in_ch = input_channels;
  const std::size_t in_frames = input.size() / in_ch;
  // Rounded up so the tail is covered: 5 frames from 96 kHz to 48 kHz give 2.5, hence 3 output
  // frames, read at positions 0, 2 and 4.
  const double wanted = std::ceil(static_cast<double>(in_frames) / ratio);
  std::uint64_t out_frames = 0;
  if (wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    out_frames = std::numeric_limits<std::uint64_t>::max();
  } else if (wanted > 0.0) {
    out_frames = static_cast<std::uint64_t>(wanted);
  }
  const std::size_t out_ch = output_channels;
  output.assign(static_cast<std::size_t>(out_frames) * out_ch, 0.0f);

  // Frames past the end read as silence, since interpolation at the last input frame still asks
  // for the one after it.
  auto sample = [&](std::size_t frame, std::size_t channel) -> double {
    return frame < in_frames ? static_cast<double>(input[frame * in_ch + channel]) : 0.0;
  };
  auto interpolate = [&](std::size_t k, double f, std::size_t channel) -> float {
    return static_cast<float>(f * sample(k + 1, channel) + (1.0 - f) * sample(k, channel));
  };

  for (std::size_t i = 0; i < out_frames; ++i) {
    // From 24 kHz to 48 kHz the ratio is 0.5, so output frame 3 sits at 1.5: half of input frame 1
    // plus half of frame 2.
    const double t = static_cast<double>(i) * ratio;
    const double base = std::floor(t);
    const auto k = static_cast<std::size_t>(base);
    const double f = t - base;
    float* out = output.data() + i * out_ch;
    if (out_ch == 2) {
      const float left = interpolate(k, f, 0);
      out[0] = left;
      out[1] = in_ch >= 2 ? interpolate(k, f, 1) : left;
    } else {
      out[0] = interpolate(k, f, 0);
    }
  }
}

std::vector<float> resample_pcm(std::span<const float> input, std::uint32_t input_channels,
                                std::uint32_t input_rate, std::uint32_t output_channels,
                                std::uint32_t output_rate) {
  std::vector<float> output;
  resample_pcm_into(input, input_channels, input_rate, output_channels, output_rate, output);
  return output;
}

}  // namespace palvren::audio
