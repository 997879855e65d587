#pragma once
// Linear-interpolation resampling of interleaved float PCM between any two
// sample rates and channel counts. Small and stateless; the live path uses
// the sinc resampler instead.

#include <cstdint>
#include <span>
#include <vector>

namespace palvren::audio {

// The caller guarantees input_channels >= 1 and positive rates whenever the
// rates or channel counts differ.
std::vector<float> resample_pcm(std::span<const float> input, std::uint32_t input_channels,
                                std::uint32_t input_rate, std::uint32_t output_channels,
                                std::uint32_t output_rate);

// The same into `output` (replaced), reusing its capacity.
void resample_pcm_into(std::span<const float> input, std::uint32_t input_channels, std::uint32_t input_rate,
                       std::uint32_t output_channels, std::uint32_t output_rate, std::vector<float>& output);

}  // namespace palvren::audio
