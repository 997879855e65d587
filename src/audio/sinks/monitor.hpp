#pragma once
// Feeds every frame, as mono, to the level analyzer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/level_analyzer.hpp"
#include "audio/traits.hpp"

namespace palvren::audio {

class AudioAnalyzerFeed {
 public:
  virtual ~AudioAnalyzerFeed() = default;
  virtual void feed_mono_f32(std::uint32_t sample_rate, std::span<const float> samples) = 0;
};

class AnalyzerFeedAdapter final : public AudioAnalyzerFeed {
 public:
  explicit AnalyzerFeedAdapter(std::shared_ptr<RealtimeAudioAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {}
  void feed_mono_f32(std::uint32_t sample_rate, std::span<const float> samples) override {
    analyzer_->feed_mono_f32(sample_rate, samples);
  }

 private:
  std::shared_ptr<RealtimeAudioAnalyzer> analyzer_;
};

// Mean of each group of `channels` values (a trailing incomplete group is
// dropped); one channel or none: a copy. `out` is replaced.
void downmix_to_mono(std::span<const float> samples, std::uint32_t channels, std::vector<float>& out);
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint32_t channels);

class MonitorSink final : public AudioConsumer {
 public:
  explicit MonitorSink(std::shared_ptr<AudioAnalyzerFeed> feed);

  rt::Task<void> consume(ProcessedFrame frame) override;
  std::string name() const override { return "Monitor"; }
  rt::Task<void> flush() override;
  rt::Task<void> close() override;

 private:
  std::shared_ptr<AudioAnalyzerFeed> feed_;
  // The mono copy of a frame, reused from frame to frame.
  std::mutex mono_mutex_;
  std::vector<float> mono_;
};

}  // namespace palvren::audio
