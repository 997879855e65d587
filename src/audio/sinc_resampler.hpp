#pragma once
// Band-limited sinc resampling with a fixed input block per call and a ratio
// that may change between calls. The filter keeps its history, so blocks join
// without gaps.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::audio {

enum class SincInterpolation { Linear };
enum class SincWindow { BlackmanHarris2 };

struct SincSettings {
  double base_ratio = 1.0;           // output rate ÷ input rate
  double max_relative_ratio = 2.0;   // allowed ratio change, either way
  std::size_t sinc_len = 128;
  double f_cutoff = 0.95;            // relative to the Nyquist frequency
  std::size_t oversampling = 128;
  SincInterpolation interpolation = SincInterpolation::Linear;
  SincWindow window = SincWindow::BlackmanHarris2;
  std::size_t chunk_size = 480;      // input frames per call
  std::size_t channels = 2;
};

class SincResampler {
 public:
  virtual ~SincResampler() = default;
  // Resamples one block: `input` holds one pointer per channel to exactly
  // `chunk_size` frames; the output of each channel is appended to the
  // matching vector of `output`.
  virtual tl::expected<void, std::string> process(std::span<const float* const> input,
                                                  std::span<std::vector<float>> output) = 0;
  // Changes the ratio at once; refused outside the allowed range.
  virtual tl::expected<void, std::string> set_resample_ratio(double ratio) = 0;
  virtual double resample_ratio() const = 0;
  // Input frames given but not yet reached by the output (the filter's
  // look-ahead): the output lags the input by this much.
  virtual double unread_frames() const { return 0.0; }
};

using SincResamplerFactory =
    std::function<tl::expected<std::unique_ptr<SincResampler>, std::string>(const SincSettings&)>;

// The built-in windowed-sinc resampler.
tl::expected<std::unique_ptr<SincResampler>, std::string> make_sinc_resampler(const SincSettings& settings);

}  // namespace palvren::audio
