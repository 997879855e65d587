/*
 * Averages interleaved channels into one and hands the result to the analyzer feed, all inside
 * consume. Nothing is queued between frames, so flush and close have nothing to do.
 */
#include "audio/sinks/monitor.hpp"

namespace palvren::audio {

void downmix_to_mono(std::span<const float> samples, std::uint32_t channels, std::vector<float>& out) {
  if (channels <= 1) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  // With two channels, {0.5, 0.1, 0.3, 0.5, 0.9} gives {0.3, 0.4}: the fifth value has no partner.
  const std::size_t frames = samples.size() / channels;
  out.resize(frames);
  const float scale = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    out[f] = sum / scale;
  }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint32_t channels) {
  std::vector<float> out;
  downmix_to_mono(samples, channels, out);
  return out;
}

MonitorSink::MonitorSink(std::shared_ptr<AudioAnalyzerFeed> feed) : feed_(std::move(feed)) {
  mono_.reserve(kFrameSampleFrames);
}

rt::Task<void> MonitorSink::consume(ProcessedFrame frame) {
  // Held through the feed call as well, because the feed reads mono_ directly and the next frame
  // overwrites it.
  std::lock_guard lock(mono_mutex_);
  downmix_to_mono(frame.samples, frame.channels, mono_);
  feed_->feed_mono_f32(frame.sample_rate, mono_);
  co_return;
}

rt::Task<void> MonitorSink::flush() { co_return; }
rt::Task<void> MonitorSink::close() { co_return; }

}  // namespace palvren::audio
