/*
 * Brings the packets of one source to a fixed output rate and channel count. process() first maps
 * the channels, then takes one of three paths: pass-through at equal rates, a sinc resampler fed
 * in fixed chunks, or linear interpolation when that resampler could not be built. Drift
 * compensation bends the sinc ratio slightly, and brings in a resampler even at equal rates. Input
 * that does not fill a chunk, or the last frame in the linear case, is kept between calls, so an
 * instance must see a single stream in order.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"

namespace palvren::audio {
namespace {
constexpr std::string_view kTarget = "audio::resampler";
constexpr double kMaxPpm = 10000.0;
}  // namespace

SourceResampler::SourceResampler(std::uint32_t output_rate, std::uint32_t output_channels,
                                 SincResamplerFactory factory)
    : output_rate_(output_rate), output_channels_(output_channels), factory_(std::move(factory)) {
  if (!factory_) factory_ = &make_sinc_resampler;
  block_out_.resize(output_channels_);
  block_in_.resize(output_channels_);
}

// Builds the sinc resampler for the current input rate. A chunk is 10 ms of input but at least 64
// frames: 441 at 44100 Hz, while 5000 Hz would give 50 and gets 64.
void SourceResampler::init_resampler() {
  if (input_rate_ == 0) return;
  const double base_ratio = static_cast<double>(output_rate_) / static_cast<double>(input_rate_);
  chunk_size_ = std::max<std::size_t>(64, static_cast<std::size_t>(std::llround(input_rate_ * 0.01)));

  SincSettings settings;
  settings.base_ratio = base_ratio;
  settings.chunk_size = chunk_size_;
  settings.channels = output_channels_;
  auto built = factory_(settings);
  if (!built) {
    log::error(kTarget, "[SourceResampler] Construction failed: {}", built.error());
    // With no resampler, process() passes equal rates through and interpolates others. The flag
    // stops set_drift_compensation_ppm() from building again until the input rate changes.
    resampler_.reset();
    chunk_size_ = 0;
    construction_failed_ = true;
    if (input_rate_ != output_rate_) {
      log::warn(kTarget, "[SourceResampler] Falling back to linear interpolation: {}Hz -> {}Hz", input_rate_,
                output_rate_);
    }
    return;
  }
  construction_failed_ = false;
  log::info(kTarget,
            "[SourceResampler] Sample-rate conversion active: {}Hz -> {}Hz (base_ratio={:.4f}, chunk={}, "
            "drift_ppm={:.1f})",
            input_rate_, output_rate_, base_ratio, chunk_size_, drift_ppm_);
  resampler_ = std::move(*built);
  // Room for twice the nominal output plus 8 frames, so that appending a chunk rarely allocates:
  // 160 frames at ratio 3 reserve 968.
  const std::size_t reserve = static_cast<std::size_t>(std::ceil(chunk_size_ * base_ratio * 2.0)) + 8;
  for (auto& channel : block_out_) channel.reserve(reserve);
  for (auto& channel : pending_) channel.reserve(chunk_size_ * 4);
  // The settings carry the plain ratio, so a drift value set earlier has to be applied to the new
  // resampler here.
  if (drift_ppm_ != 0.0) apply_ratio();
}

// Needs a resampler and a nonzero input rate, which callers check. Positive ppm yields more
// output: 100 ppm at 48000 Hz on both sides gives a ratio of 1.0001, about 4.8 extra frames a
// second.
void SourceResampler::apply_ratio() {
  const double ratio =
      (drift_ppm_ / 1000000.0 + 1.0) * (static_cast<double>(output_rate_) / static_cast<double>(input_rate_));
  if (auto set = resampler_->set_resample_ratio(ratio); !set) {
    log::warn(kTarget, "[SourceResampler] set_resample_ratio({:.6f}) failed: {}", ratio, set.error());
  }
}

void SourceResampler::set_drift_compensation_ppm(double ppm) {
  ppm = std::clamp(ppm, -kMaxPpm, kMaxPpm);
  // Steps are measured from the last accepted value, so small ones still add up: from 50, a
  // request for 50.6 is ignored but 51.2 is taken.
  if (std::abs(ppm - drift_ppm_) < 1.0) return;
  drift_ppm_ = ppm;
  // At equal rates there is no resampler until compensation is first wanted. `drift_ppm_` is
  // already stored, so init_resampler() applies it. A later return to 0 keeps the resampler, at
  // the plain ratio.
  if (ppm != 0.0 && !resampler_ && input_rate_ != 0) {
    // A resampler that could not be built for this rate is not retried on
    // every compensation step; the next change of input rate tries again.
    if (!construction_failed_) init_resampler();
    return;
  }
  if (resampler_ && input_rate_ != 0) apply_ratio();
}

// Input time taken in but not yet heard in the output: 240 frames at 48000 Hz are 5,000,000 ns.
// Without a sinc resampler this reports 0.
double SourceResampler::held_back_ns() const {
  if (!resampler_ || input_rate_ == 0) return 0.0;
  const double frames = static_cast<double>(pending_frames()) + resampler_->unread_frames();
  return frames * 1e9 / static_cast<double>(input_rate_);
}

void SourceResampler::interpolate_linear(std::span<const float> mapped) {
  // The position advances by input_rate_ per output frame in units of
  // 1/output_rate_ input frames, so the rate is exact over any run of packet
  // sizes and consecutive packets join without a seam.
  const std::size_t ch = output_channels_;
  const std::size_t frames = mapped.size() / ch;
  result_.clear();
  if (frames == 0) return;
  const auto out_rate = static_cast<std::int64_t>(output_rate_);
  const auto in_rate = static_cast<std::int64_t>(input_rate_);
  const bool has_last = linear_last_.size() == ch;
  if (!has_last && linear_position_ < 0) linear_position_ = 0;
  // Output stops at the last frame of the packet, as anything beyond it needs the next packet.
  // From 16000 to 48000 Hz, two frames a and b give positions 0, 16000, 32000 and 48000: a, two
  // blends, then b.
  const std::int64_t end = static_cast<std::int64_t>(frames - 1) * out_rate;
  result_.reserve(static_cast<std::size_t>((static_cast<std::int64_t>(frames) * out_rate) / in_rate + 2) * ch);
  auto value = [&](std::int64_t frame, std::size_t c) -> float {
    return frame < 0 ? linear_last_[c] : mapped[static_cast<std::size_t>(frame) * ch + c];
  };
  for (; linear_position_ <= end; linear_position_ += in_rate) {
    // Floor division: positions from -out_rate up to 0 lie after the last frame.
    const std::int64_t k =
        linear_position_ >= 0 ? linear_position_ / out_rate : -((-linear_position_ + out_rate - 1) / out_rate);
    const std::int64_t rest = linear_position_ - k * out_rate;
    const double f = static_cast<double>(rest) / static_cast<double>(out_rate);
    for (std::size_t c = 0; c < ch; ++c) {
      const float a = value(k, c);
      // On an exact hit the next frame is not read; for the last frame of the packet it would lie
      // past the end.
      const float b = rest == 0 ? a : value(k + 1, c);
      result_.push_back(static_cast<float>((1.0 - f) * a + f * b));
    }
  }
  // Makes the position relative to the next packet, where the frame saved below has index -1. In
  // the example 64000 - 96000 = -32000, which is a third of the way from b to the next first
  // frame.
  linear_position_ -= static_cast<std::int64_t>(frames) * out_rate;
  linear_last_.assign(mapped.end() - static_cast<std::ptrdiff_t>(ch), mapped.end());
}

// The returned span points into the caller's samples or into a member buffer, so use it before
// either changes, at the latest before the next call. It may be empty while a chunk is still
// filling.
std::span<const float> SourceResampler::process(std::span<const float> samples, std::uint32_t rate,
                                                std::uint32_t channels) {
  if (samples.empty()) return {};

  // Frames kept from the old rate are dropped, since they cannot be joined to input at another
  // rate. An empty packet has already returned and does not count as a change.
  if (rate != input_rate_) {
    input_rate_ = rate;
    construction_failed_ = false;
    pending_.resize(output_channels_);
    for (auto& channel : pending_) channel.clear();
    linear_position_ = 0;
    linear_last_.clear();
    if (rate == output_rate_ && drift_ppm_ == 0.0) {
      resampler_.reset();
      chunk_size_ = 0;
    } else {
      init_resampler();
    }
  }

  // Channel mapping: output channel i takes input channel min(i, channels - 1).
  std::span<const float> mapped = samples;
  if (channels != 0 && channels != output_channels_) {
    const std::size_t frames = samples.size() / channels;
    mapped_.resize(frames * output_channels_);
    for (std::size_t f = 0; f < frames; ++f) {
      const float* in = samples.data() + f * channels;
      float* out = mapped_.data() + f * output_channels_;
      // Mono goes to both channels of a stereo output; of six input channels a stereo output takes
      // the first two, without mixing in the others.
      for (std::uint32_t c = 0; c < output_channels_; ++c) out[c] = in[std::min(c, channels - 1)];
    }
    mapped = mapped_;
  }

  if (!resampler_) {
    if (input_rate_ == output_rate_ || input_rate_ == 0) return mapped;
    // No sinc resampler for a foreign rate (its construction failed): convert
    // by linear interpolation rather than passing audio on at the wrong rate.
    interpolate_linear(mapped);
    return result_;
  }

  const std::size_t out_ch = output_channels_;
  const std::size_t frames = mapped.size() / out_ch;
  for (std::size_t c = 0; c < out_ch; ++c) {
    auto& channel = pending_[c];
    const std::size_t start = channel.size();
    channel.resize(start + frames);
    for (std::size_t f = 0; f < frames; ++f) channel[start + f] = mapped[f * out_ch + c];
  }

  result_.clear();
  std::size_t consumed = 0;
  // With a chunk of 480, 300 frames kept and 480 new ones make 780: one chunk is converted and 300
  // wait for the next call.
  while (pending_[0].size() - consumed >= chunk_size_) {
    for (std::size_t c = 0; c < out_ch; ++c) {
      block_in_[c] = pending_[c].data() + consumed;
      block_out_[c].clear();
    }
    // Counted before the call, so a chunk that fails is dropped and not tried again with the next
    // packet.
    consumed += chunk_size_;
    auto done = resampler_->process(block_in_, block_out_);
    if (!done) {
      log::error(kTarget, "[SourceResampler] Process error: {}", done.error());
      break;
    }
    interleave_append(block_out_, result_);
  }
  // Erased once after the loop, because `block_in_` points into `pending_` and moving the rest for
  // each chunk would cost more.
  if (consumed > 0) {
    for (auto& channel : pending_) channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  return result_;
}

// Appends to `out` and leaves its contents in place. The first channel sets the length; shorter
// ones are filled with silence and longer ones cut: {1,2,3} and {4} append 1,4,2,0,3,0.
void interleave_append(std::span<const std::vector<float>> channels, std::vector<float>& out) {
  if (channels.empty()) return;
  const std::size_t frames = channels[0].size();
  const std::size_t count = channels.size();
  const std::size_t start = out.size();
  out.resize(start + frames * count);
  float* dst = out.data() + start;
  // Stereo with a long enough second channel needs no length test per sample.
  if (count == 2 && channels[1].size() >= frames) {
    const float* left = channels[0].data();
    const float* right = channels[1].data();
    for (std::size_t f = 0; f < frames; ++f) {
      dst[2 * f] = left[f];
      dst[2 * f + 1] = right[f];
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < count; ++c) {
      dst[f * count + c] = f < channels[c].size() ? channels[c][f] : 0.0f;
    }
  }
}

std::vector<float> interleave(std::span<const std::vector<float>> channels) {
  std::vector<float> out;
  interleave_append(channels, out);
  return out;
}

}  // namespace palvren::audio
