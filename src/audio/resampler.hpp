#pragma once
// Converts the packets of one capture source, whatever their rate and channel
// count, into interleaved 48 kHz stereo; the microphone's converter also
// carries the drift compensation (a ratio change in parts per million).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/sinc_resampler.hpp"

namespace palvren::audio {

class SourceResampler {
 public:
  // `factory` builds the sinc resampler (the built-in one when empty).
  explicit SourceResampler(std::uint32_t output_rate = 48000, std::uint32_t output_channels = 2,
                           SincResamplerFactory factory = {});

  // Converts one packet. The returned samples (possibly none) stay valid
  // until the next call.
  std::span<const float> process(std::span<const float> samples, std::uint32_t rate, std::uint32_t channels);
  void set_drift_compensation_ppm(double ppm);
  // (Re)creates the sinc resampler for the current input rate.
  void init_resampler();

  bool has_resampler() const { return resampler_ != nullptr; }
  // Ratio of the sinc resampler, 0 without one.
  double current_ratio() const { return resampler_ ? resampler_->resample_ratio() : 0.0; }
  std::size_t chunk_size() const { return chunk_size_; }
  double drift_ppm() const { return drift_ppm_; }
  std::uint32_t input_rate() const { return input_rate_; }
  // Input frames waiting for a full block.
  std::size_t pending_frames() const { return pending_.empty() ? 0 : pending_[0].size(); }
  // How long the audio given to it runs ahead of what it has handed out, in
  // nanoseconds: the frames waiting for a block and the sinc filter's
  // look-ahead (0 when the samples pass through).
  double held_back_ns() const;

 private:
  void apply_ratio();
  // Linear interpolation across packets, used while no sinc resampler could
  // be built for a foreign rate.
  void interpolate_linear(std::span<const float> mapped);

  std::vector<std::vector<float>> pending_;
  std::unique_ptr<SincResampler> resampler_;
  std::size_t chunk_size_ = 0;
  double drift_ppm_ = 0.0;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_;
  std::uint32_t output_channels_;
  SincResamplerFactory factory_;
  bool construction_failed_ = false;
  // Interpolation state: the next output position, in input frames times
  // output_rate_ from the start of the next packet (negative: between the
  // previous packet's last frame and the next packet's first), and that
  // last frame.
  std::int64_t linear_position_ = 0;
  std::vector<float> linear_last_;
  // Reused buffers: mapped input, per-channel block output, the result.
  std::vector<float> mapped_;
  std::vector<std::vector<float>> block_out_;
  std::vector<const float*> block_in_;
  std::vector<float> result_;
};

// Interleaves per-channel lists; the first list gives the frame count and
// shorter lists are padded with 0.0.
std::vector<float> interleave(std::span<const std::vector<float>> channels);
void interleave_append(std::span<const std::vector<float>> channels, std::vector<float>& out);

}  // namespace palvren::audio
