/*
 * Resamples fixed-size blocks by evaluating a windowed-sinc filter at each output position,
 * interpolating linearly between precomputed table rows. make_sinc_resampler() checks the
 * settings, then the constructor fills the table and picks the stereo routine. Each process() call
 * appends a block behind the kept history, produces output while the filter has enough input
 * ahead, and lets compact() drop what no later frame needs. fill_ and position_ carry the stream
 * from call to call; both count input frames from the start of the buffers, so they must be
 * shifted together.
 */
#include "audio/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "audio/cpu_features.hpp"

// The inner loop is written with GCC vector extensions; on x86-64 an AVX2/FMA
// copy is chosen at run time when the processor has it.

namespace palvren::audio {
namespace {

using v8f = float __attribute__((vector_size(32)));

// Goes through memcpy because the input windows start at arbitrary floats, while dereferencing a
// vector pointer would require the vector's own alignment.
template <class V>
inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline float sum(V v) {
  float total = 0.0f;
  for (std::size_t i = 0; i < sizeof(V) / sizeof(float); ++i) total += v[i];
  return total;
}

inline v8f load8(const float* p) { return load<v8f>(p); }
inline float sum8(v8f v) { return sum(v); }

// Squared four-term window: the coefficients add up to 1 at the centre (u = 0.5) and nearly cancel
// at the edges, 0.00006 before squaring, so the truncated sinc fades out instead of stopping
// abruptly.
double blackman_harris2(double u) {  // u in [0, 1]
  const double two_pi = 2.0 * std::numbers::pi;
  const double w = 0.35875 - 0.48829 * std::cos(two_pi * u) + 0.14128 * std::cos(2.0 * two_pi * u) -
                   0.01168 * std::cos(3.0 * two_pi * u);
  return w * w;
}

double sinc(double x) {
  // The limit at zero, which the division below cannot give.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Where an output frame falls: input frame n, table row and the weight of
// the next row.
struct Phase {
  std::size_t n;
  std::size_t row;
  float w;
};

// Splits a non-negative position into whole frame, table row and remainder. With oversampling 128,
// position 70.3 gives n = 70 and phase 38.4, hence row 38 and w = 0.4. The min keeps the row
// inside the table should the product round up to oversampling; w then reaches 1, which selects
// the following row's values.
inline Phase phase_at(double position, std::size_t oversampling) {
  const double base = std::floor(position);
  const double phase = (position - base) * static_cast<double>(oversampling);
  const auto row = std::min(static_cast<std::size_t>(phase), oversampling - 1);
  return {static_cast<std::size_t>(base), row, static_cast<float>(phase - static_cast<double>(row))};
}

// One call's worth of stereo output: the filter table, the input windows and
// where the output goes. `position` moves on by `step` per output frame.
struct StereoJob {
  const float* table;
  const float* delta;
  std::size_t taps;
  std::size_t oversampling;
  const float* left;
  const float* right;
  // Valid frames in left and right; the kernel must not read at or beyond this index.
  std::size_t available;
  std::size_t half;
  double position;
  double step;
  float* out_left;
  float* out_right;
  // Room behind out_left and out_right, in frames.
  std::size_t max_out;
};

// Output frames of a stereo stream: the kernel for each is interpolated
// between two table rows and applied to both channels at once. Four
// accumulators per channel keep the multiply-adds independent.
template <class V>
inline __attribute__((always_inline)) std::size_t stereo_kernel(StereoJob& job) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  const std::size_t taps = job.taps;
  std::size_t produced = 0;
  while (produced < job.max_out) {
    const Phase ph = phase_at(job.position, job.oversampling);
    // The filter for frame n covers inputs n + 1 - half to n + half, so the last one must already
    // be there. With half = 64 and 543 frames available, n = 478 is the last that can be computed.
    // Stopping here leaves position untouched, and the next call resumes at the same output frame.
    if (ph.n + job.half >= job.available) break;
    const float* t = job.table + ph.row * taps;
    const float* d = job.delta + ph.row * taps;
    // Needs n to be at least half - 1, or the window would begin before the buffer; the
    // constructor and compact() both keep the position there.
    const float* a = job.left + (ph.n + 1 - job.half);
    const float* b = job.right + (ph.n + 1 - job.half);
    {
      // The next frame's rows lie anywhere in the table: fetch them now.
      const Phase next = phase_at(job.position + job.step, job.oversampling);
      const float* tn = job.table + next.row * taps;
      const float* dn = job.delta + next.row * taps;
      // 16 floats are 64 bytes, one cache line on common x86-64 processors.
      for (std::size_t j = 0; j < taps; j += 16) {
        __builtin_prefetch(tn + j);
        __builtin_prefetch(dn + j);
      }
    }
    const V wv = V{} + ph.w;
    V l0{}, l1{}, l2{}, l3{}, r0{}, r1{}, r2{}, r3{};
    // Handles four vectors per pass and has no loop for a remainder, so taps must be a multiple of
    // 32 with 8 lanes. make_sinc_resampler() enforces that.
    for (std::size_t j = 0; j < taps; j += 4 * kLanes) {
      const V k0 = load<V>(t + j) + wv * load<V>(d + j);
      const V k1 = load<V>(t + j + kLanes) + wv * load<V>(d + j + kLanes);
      const V k2 = load<V>(t + j + 2 * kLanes) + wv * load<V>(d + j + 2 * kLanes);
      const V k3 = load<V>(t + j + 3 * kLanes) + wv * load<V>(d + j + 3 * kLanes);
      l0 += k0 * load<V>(a + j);
      r0 += k0 * load<V>(b + j);
      l1 += k1 * load<V>(a + j + kLanes);
      r1 += k1 * load<V>(b + j + kLanes);
      l2 += k2 * load<V>(a + j + 2 * kLanes);
      r2 += k2 * load<V>(b + j + 2 * kLanes);
      l3 += k3 * load<V>(a + j + 3 * kLanes);
      r3 += k3 * load<V>(b + j + 3 * kLanes);
    }
    job.out_left[produced] = sum((l0 + l1) + (l2 + l3));
    job.out_right[produced] = sum((r0 + r1) + (r2 + r3));
    ++produced;
    job.position += job.step;
  }
  return produced;
}

// Any channel count: the kernel goes to a scratch row first.
struct GenericKernel {
  static void kernel(const float* table, const float* delta, std::size_t taps, const Phase& ph, float* out) {
    const float* t = table + ph.row * taps;
    const float* d = delta + ph.row * taps;
    const v8f wv = v8f{} + ph.w;
    // Same interpolation as in the stereo path, row plus w times the difference to the next row,
    // but stored so that one kernel serves all channels of the frame.
    for (std::size_t j = 0; j < taps; j += 8) {
      const v8f k = load8(t + j) + wv * load8(d + j);
      std::memcpy(out + j, &k, sizeof k);
    }
  }
  static float dot(const float* kernel, const float* x, std::size_t taps) {
    v8f s0{}, s1{};
    for (std::size_t j = 0; j < taps; j += 16) {
      s0 += load8(kernel + j) * load8(x + j);
      s1 += load8(kernel + j + 8) * load8(x + j + 8);
    }
    return sum8(s0 + s1);
  }
};

using StereoFn = std::size_t (*)(StereoJob&);

std::size_t stereo_default(StereoJob& job) { return stereo_kernel<v8f>(job); }

#if defined(__x86_64__) && defined(__GNUC__)
// The kernel is force-inlined, so its body is compiled here with AVX2 and FMA enabled. It may run
// only after the processor check in choose_stereo().
__attribute__((target("avx2,fma"))) std::size_t stereo_avx2(StereoJob& job) { return stereo_kernel<v8f>(job); }
#endif

// The AVX2 copy where the processor has it. (A 16-lane copy measured no
// faster: its loads of the unaligned input windows always straddle lines.)
StereoFn choose_stereo() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_has_avx2_fma()) return &stereo_avx2;
#endif
  return &stereo_default;
}

class WindowedSincResampler final : public SincResampler {
 public:
  explicit WindowedSincResampler(const SincSettings& s)
      : settings_(s),
        taps_(s.sinc_len),
        half_(s.sinc_len / 2),
        ratio_(s.base_ratio),
        stereo_(choose_stereo()) {
    // Uses taps_ and half_, which the initialiser list has set by now.
    build_table();
    // Room for the filter's history, one block and the unconsumed tail.
    const std::size_t room = taps_ * 2 + s.chunk_size * 2 + 16;
    buffers_.resize(s.channels);
    for (auto& buffer : buffers_) buffer.assign(room, 0.0f);
    // Start with half a filter of silence so that the first output frame
    // lines up with the first input frame.
    fill_ = half_ - 1;
    position_ = static_cast<double>(half_ - 1);
    kernel_.assign(taps_, 0.0f);
    // Upper bound for one call at the highest permitted ratio, plus a small margin: 480 frames at
    // base ratio 1 and limit 2 give 964. If the bound is ever reached, the remaining input stays
    // buffered for the next call.
    max_out_ = static_cast<std::size_t>(std::ceil(static_cast<double>(s.chunk_size) * s.base_ratio *
                                                  s.max_relative_ratio)) +
               4;
  }

  tl::expected<void, std::string> process(std::span<const float* const> input,
                                          std::span<std::vector<float>> output) override {
    const std::size_t channels = settings_.channels;
    // Checked before anything is copied, so a refused call leaves the stream state as it was.
    if (input.size() != channels || output.size() != channels) {
      return tl::make_unexpected(
          fmt::format("expected {} channels, got {} input and {} output", channels, input.size(), output.size()));
    }
    const std::size_t chunk = settings_.chunk_size;
    for (std::size_t c = 0; c < channels; ++c) {
      // An unconsumed tail can outgrow the initial room; resize keeps the history already stored.
      if (buffers_[c].size() < fill_ + chunk) buffers_[c].resize(fill_ + chunk);
      std::memcpy(buffers_[c].data() + fill_, input[c], chunk * sizeof(float));
    }
    fill_ += chunk;

    const double step = 1.0 / ratio_;
    std::size_t produced = 0;
    if (channels == 2) {
      auto& left = output[0];
      auto& right = output[1];
      const std::size_t start_left = left.size();
      const std::size_t start_right = right.size();
      // Makes room for the largest possible output, then trims to what was produced below. Both
      // resizes must come before the job takes raw pointers, since they may reallocate. Samples
      // already in the vectors are kept.
      left.resize(start_left + max_out_);
      right.resize(start_right + max_out_);
      StereoJob job{.table = table_.data(),
                    .delta = delta_.data(),
                    .taps = taps_,
                    .oversampling = settings_.oversampling,
                    .left = buffers_[0].data(),
                    .right = buffers_[1].data(),
                    .available = fill_,
                    .half = half_,
                    .position = position_,
                    .step = step,
                    .out_left = left.data() + start_left,
                    .out_right = right.data() + start_right,
                    .max_out = max_out_};
      produced = stereo_(job);
      // The job works on its own copy of the position, so it has to be written back before
      // compact() uses it.
      position_ = job.position;
      left.resize(start_left + produced);
      right.resize(start_right + produced);
    } else {
      produced = process_generic(output, step);
    }
    compact();
    return {};
  }

  tl::expected<void, std::string> set_resample_ratio(double ratio) override {
    const double low = settings_.base_ratio / settings_.max_relative_ratio;
    const double high = settings_.base_ratio * settings_.max_relative_ratio;
    // Written as a negated range test so that NaN is refused too. Base ratio 1 with limit 2
    // accepts 0.5 to 2.
    if (!(ratio >= low && ratio <= high)) {
      return tl::make_unexpected(
          fmt::format("ratio {} is outside the allowed range {} to {}", ratio, low, high));
    }
    // Takes effect at the next process() call as a new step. The position is counted in input
    // frames, so it stays valid and the stream continues without a jump; the table keeps the
    // cutoff derived from the base ratio.
    ratio_ = ratio;
    return {};
  }

  double resample_ratio() const override { return ratio_; }
  // Clamped because a large step can carry the position past the last stored frame.
  double unread_frames() const override { return std::max(0.0, static_cast<double>(fill_) - position_); }

 private:
  void build_table() {
    const std::size_t os = settings_.oversampling;
    // A downsampling filter must cut below the output's Nyquist frequency.
    const double cutoff = settings_.f_cutoff * std::min(1.0, settings_.base_ratio);
    std::vector<double> row(taps_);
    // One row more than oversampling, so that the last table row also has a successor to take a
    // difference from. That extra row stands for a whole frame of shift.
    std::vector<float> rows((os + 1) * taps_);
    const double half = static_cast<double>(half_);
    for (std::size_t p = 0; p <= os; ++p) {
      double sum = 0.0;
      for (std::size_t j = 0; j < taps_; ++j) {
        // Distance from the output point to input tap j.
        const double tau = static_cast<double>(p) / static_cast<double>(os) + (half - 1.0) - static_cast<double>(j);
        // Maps the filter's span to the window's range: with 128 taps, tau runs from -64 (last
        // tap, row 0) to 64 (first tap, extra row), giving u from 0 to 1.
        const double u = (tau + half) / static_cast<double>(taps_);
        row[j] = sinc(cutoff * tau) * blackman_harris2(u);
        sum += row[j];
      }
      // Dividing by the sum gives each row a total weight of 1, so a constant signal keeps its
      // level whichever row is used.
      for (std::size_t j = 0; j < taps_; ++j) rows[p * taps_ + j] = static_cast<float>(row[j] / sum);
    }
    table_.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(os * taps_));
    delta_.resize(os * taps_);
    // Storing the differences lets the kernels interpolate with one multiply-add per tap instead
    // of reading two rows and subtracting.
    for (std::size_t p = 0; p < os; ++p) {
      for (std::size_t j = 0; j < taps_; ++j) {
        delta_[p * taps_ + j] = rows[(p + 1) * taps_ + j] - rows[p * taps_ + j];
      }
    }
  }

  std::size_t process_generic(std::span<std::vector<float>> output, double step) {
    std::size_t produced = 0;
    while (produced < max_out_) {
      const Phase ph = phase_at(position_, settings_.oversampling);
      // Same look-ahead limit as in the stereo kernel; position_ is advanced directly here, so
      // there is nothing to write back.
      if (ph.n + half_ >= fill_) break;
      GenericKernel::kernel(table_.data(), delta_.data(), taps_, ph, kernel_.data());
      for (std::size_t c = 0; c < settings_.channels; ++c) {
        output[c].push_back(GenericKernel::dot(kernel_.data(), buffers_[c].data() + (ph.n + 1 - half_), taps_));
      }
      ++produced;
      position_ += step;
    }
    return produced;
  }

  // Moves the history still needed to the front of each buffer.
  void compact() {
    const auto n = static_cast<std::size_t>(std::floor(position_));
    // Guards the unsigned subtraction below from wrapping around.
    if (n + 1 < half_) return;
    // The next window starts at n + 1 - half_, so everything before it can go. With half_ 64,
    // position_ 479 and fill_ 543, 416 frames are dropped, 127 remain and the position returns to
    // 63.
    const std::size_t drop = n + 1 - half_;
    if (drop == 0) return;
    const std::size_t keep = fill_ > drop ? fill_ - drop : 0;
    // The kept range can overlap its destination, hence memmove.
    for (auto& buffer : buffers_) std::memmove(buffer.data(), buffer.data() + drop, keep * sizeof(float));
    fill_ = keep;
    position_ -= static_cast<double>(drop);
  }

  SincSettings settings_;
  std::size_t taps_;
  std::size_t half_;
  double ratio_;
  StereoFn stereo_;
  std::vector<float> table_;
  std::vector<float> delta_;
  std::vector<std::vector<float>> buffers_;
  std::vector<float> kernel_;
  std::size_t fill_ = 0;
  double position_ = 0.0;
  std::size_t max_out_ = 0;
};

}  // namespace

// Rejects bad settings with a message before construction, because the constructor itself checks
// nothing and relies on these limits for its sizes, divisions and loops.
tl::expected<std::unique_ptr<SincResampler>, std::string> make_sinc_resampler(const SincSettings& s) {
  if (!std::isfinite(s.base_ratio) || s.base_ratio <= 0.0) {
    return tl::make_unexpected(fmt::format("invalid resample ratio {}", s.base_ratio));
  }
  // A limit below 1 would put the lower end of the permitted ratio range above the upper end.
  if (!std::isfinite(s.max_relative_ratio) || s.max_relative_ratio < 1.0) {
    return tl::make_unexpected(fmt::format("invalid relative ratio limit {}", s.max_relative_ratio));
  }
  if (s.sinc_len == 0 || s.sinc_len % 32 != 0) {
    return tl::make_unexpected(fmt::format("sinc length {} is not a positive multiple of 32", s.sinc_len));
  }
  if (s.oversampling == 0) return tl::make_unexpected(std::string("oversampling factor must be positive"));
  if (!(s.f_cutoff > 0.0 && s.f_cutoff <= 1.0)) {
    return tl::make_unexpected(fmt::format("cutoff {} is outside (0, 1]", s.f_cutoff));
  }
  if (s.chunk_size == 0) return tl::make_unexpected(std::string("chunk size must be positive"));
  if (s.channels == 0) return tl::make_unexpected(std::string("channel count must be positive"));
  return std::unique_ptr<SincResampler>(new WindowedSincResampler(s));
}

}  // namespace palvren::audio
