/*
 * Turns a live mono signal into a few level bars between 0 and 1, one per frequency band.
 * feed_mono_f32() resamples blocks to the analysis rate and keeps the most recent window;
 * compute_levels_snapshot() runs an FFT over its newest samples and stores the loudest bin of each
 * band. Samples, levels and feed time have separate locks, so feeding and reading can come from
 * different threads. Where locks nest, levels come before samples and scratch before samples; keep
 * that order to avoid a deadlock.
 */
#include "audio/level_analyzer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include <fftw3.h>

#include "audio/audio_resampler.hpp"

namespace palvren::audio {
namespace {

constexpr std::size_t kBands = 10;
constexpr float kDefaultUpperHz = 2000.0f;

// FFTW's planner is not thread-safe across plans; every plan is made and
// destroyed under this one lock.
std::mutex& fftw_planner_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

struct RealtimeAudioAnalyzer::Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (plan == nullptr) return;
    std::lock_guard lock(fftw_planner_lock());
    fftwf_destroy_plan(plan);
  }
};

RealtimeAudioAnalyzer::RealtimeAudioAnalyzer(NowFn now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  samples_.reserve(1000);
  levels_.assign(16, 0.0f);
}

RealtimeAudioAnalyzer::~RealtimeAudioAnalyzer() = default;

void RealtimeAudioAnalyzer::feed_mono_f32(std::uint32_t sample_rate, std::span<const float> samples) {
  // Ignored input doesn't renew the feed time either, so the levels go stale and drop to zero.
  if (!active_.load() || sample_rate == 0 || samples.empty()) return;
  {
    std::lock_guard scratch_lock(scratch_mutex_);
    resample_pcm_into(samples, 1, sample_rate, 1, kAnalysisRate, scratch_);
    std::span<const float> block = scratch_;
    if (block.size() > kWindow) block = block.subspan(block.size() - kWindow);
    // Taken only after resampling, so a reader waits no longer than the append and trim.
    std::lock_guard lock(samples_mutex_);
    samples_.insert(samples_.end(), block.begin(), block.end());
    if (samples_.size() > kWindow) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - kWindow));
    }
  }
  std::lock_guard lock(feed_at_mutex_);
  last_feed_at_ = now_();
}

void RealtimeAudioAnalyzer::clear() {
  {
    std::lock_guard lock(samples_mutex_);
    samples_.clear();
  }
  {
    std::lock_guard lock(levels_mutex_);
    std::fill(levels_.begin(), levels_.end(), 0.0f);
  }
  std::lock_guard lock(feed_at_mutex_);
  last_feed_at_.reset();
}

// Accepts plain digits with an optional plus sign and limits the result to 500 to 8000: "+3000"
// gives 3000, "100" gives 500, "2k" the default. The range test after each digit stops long input
// before the 64-bit value can overflow.
float RealtimeAudioAnalyzer::upper_frequency_from(const char* value) {
  if (value == nullptr) return kDefaultUpperHz;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultUpperHz;
  std::uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultUpperHz;
    parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    if (parsed > 0xFFFFFFFFull) return kDefaultUpperHz;
  }
  return std::clamp(static_cast<float>(parsed), 500.0f, 8000.0f);
}

std::vector<float> RealtimeAudioAnalyzer::compute_levels_snapshot() {
  bool stale = true;
  {
    std::lock_guard lock(feed_at_mutex_);
    if (last_feed_at_) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - *last_feed_at_);
      stale = age.count() > 150;
    }
  }
  // Also taken when nothing was fed since the start or clear(). Dropping the samples keeps audio
  // from before the gap out of the next spectrum.
  if (stale) {
    std::lock_guard levels_lock(levels_mutex_);
    std::fill(levels_.begin(), levels_.end(), 0.0f);
    {
      std::lock_guard samples_lock(samples_mutex_);
      samples_.clear();
    }
    return levels_;
  }

  std::array<float, kFftSize> window{};
  bool enough = false;
  {
    std::lock_guard lock(samples_mutex_);
    enough = samples_.size() >= kFftSize;
    if (enough) std::copy(samples_.end() - static_cast<std::ptrdiff_t>(kFftSize), samples_.end(), window.begin());
  }
  if (!enough) {
    std::lock_guard levels_lock(levels_mutex_);
    return levels_;
  }

  fftwf_plan plan = nullptr;
  std::array<fftwf_complex, kFftSize / 2 + 1> spectrum{};
  {
    std::lock_guard lock(planner_mutex_);
    auto& slot = plans_[kFftSize];
    if (slot == nullptr) {
      slot = std::make_unique<Plan>();
      std::lock_guard planner(fftw_planner_lock());
      std::array<float, kFftSize> in{};
      // FFTW_ESTIMATE plans without measuring, and FFTW_UNALIGNED lets the plan run later on
      // arrays with other alignment. That is why the temporary input array may go away while the
      // plan is kept for later calls.
      slot->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in.data(), spectrum.data(),
                                         FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    plan = slot->plan;
  }
  if (plan == nullptr) {
    std::lock_guard levels_lock(levels_mutex_);
    return levels_;
  }

  for (std::size_t n = 0; n < kFftSize; ++n) {
    // The Hann window fades both ends of the block, which reduces leakage of a tone into distant
    // bins.
    const float hann = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) /
                                              static_cast<float>(kFftSize)));
    window[n] *= hann;
  }
  fftwf_execute_dft_r2c(plan, window.data(), spectrum.data());

  const float upper = upper_frequency_from(std::getenv("PALVREN_DESKTOP_MAX_VOICE_HZ"));
  std::vector<float> bands(kBands, 0.0f);
  // Starts at 1 to leave out the constant offset in bin 0.
  for (std::size_t k = 1; k <= kFftSize / 2; ++k) {
    const float freq = static_cast<float>(k) * static_cast<float>(kAnalysisRate) / static_cast<float>(kFftSize);
    if (freq > upper) continue;
    const float re = spectrum[k][0];
    const float im = spectrum[k][1];
    const float magnitude = std::sqrt(re * re + im * im) / static_cast<float>(kFftSize);
    // Maps -80 dB to 0 and 0 dB to 1, so a magnitude of 0.01 (-40 dB) gives 0.5. The floor of 1e-9
    // avoids the logarithm of zero.
    const float level =
        std::clamp((20.0f * std::log10(std::max(magnitude, 1e-9f)) + 80.0f) / 80.0f, 0.0f, 1.0f);
    // With an upper limit of 2000 Hz each band spans 200 Hz: 450 Hz falls into band 2, and 2000 Hz
    // itself would give 10, hence the cap at the last band.
    const auto band = std::min<std::size_t>(static_cast<std::size_t>(freq / upper * 10.0f), kBands - 1);
    bands[band] = std::max(bands[band], level);
  }
  std::lock_guard levels_lock(levels_mutex_);
  levels_ = bands;
  return bands;
}

}  // namespace palvren::audio
