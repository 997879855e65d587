#include "audio/vad.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "logging/log.hpp"

namespace palvren::audio {
namespace {

constexpr std::string_view kTarget = "audio::processor";
constexpr int kDetectorRate = 8000;
// The library's detector only says voice or no voice, and it says voice for
// a voice at almost any level: a talker 26 dB under the one speaking, the
// other side of a meeting that has fallen quiet, still reads as certain
// speech. Its answer is therefore weighed by the frame's level: no
// confidence at the capture noise floor (-60 dBFS), full confidence from
// the level of quiet speech (-30 dBFS) upwards, in proportion to the
// decibels in between.
constexpr float kFloorDbfs = -60.0f;
constexpr float kFullDbfs = -30.0f;

// Confidence, 0 to 1, that a voiced frame of this mean square is speech
// someone is talking (rather than faint sound under it).
float level_confidence(float mean_square) {
  if (!(mean_square > 0.0f)) return 0.0f;
  const float dbfs = 10.0f * std::log10(mean_square);
  return std::clamp((dbfs - kFloorDbfs) / (kFullDbfs - kFloorDbfs), 0.0f, 1.0f);
}

class WebRtcVoiceActivityDetector final : public VoiceActivityDetector {
 public:
  explicit WebRtcVoiceActivityDetector(std::uint32_t sample_rate)
      : decimation_(sample_rate % kDetectorRate == 0 && sample_rate >= kDetectorRate ? sample_rate / kDetectorRate
                                                                                     : 0),
        stream_(kDetectorRate, 1) {
    if (decimation_ == 0) {
      log::error(kTarget, "[Processor] Voice detector: unsupported sample rate {}Hz", sample_rate);
      return;
    }
    apm_.reset(webrtc::AudioProcessing::Create());
    webrtc::ProcessingConfig processing;
    processing.input_stream() = stream_;
    processing.output_stream() = stream_;
    processing.reverse_input_stream() = stream_;
    processing.reverse_output_stream() = stream_;
    if (!apm_ || apm_->Initialize(processing) != 0 || apm_->voice_detection()->Enable(true) != 0) {
      log::error(kTarget, "[Processor] Voice detector could not be initialised");
      apm_.reset();
      return;
    }
    in_.assign(stream_.num_frames(), 0.0f);
    out_.assign(stream_.num_frames(), 0.0f);
  }

  float analyze(std::span<const float> frame) override {
    if (!apm_) return 0.0f;
    // Average each group of `decimation_` samples: a crude low-pass that keeps
    // the telephone band the detector looks at.
    const std::size_t wanted = in_.size();
    const float scale = 1.0f / static_cast<float>(decimation_);
    float energy = 0.0f;
    for (float v : frame) energy += v * v;
    for (std::size_t i = 0; i < wanted; ++i) {
      float sum = 0.0f;
      const std::size_t base = i * decimation_;
      for (std::size_t k = 0; k < decimation_; ++k) {
        const std::size_t index = base + k;
        sum += index < frame.size() ? frame[index] : 0.0f;
      }
      in_[i] = sum * scale;
    }
    const float* src[1] = {in_.data()};
    float* dst[1] = {out_.data()};
    if (apm_->ProcessStream(src, stream_, stream_, dst) != 0) return 0.0f;
    if (!apm_->voice_detection()->stream_has_voice()) return 0.0f;
    return frame.empty() ? 0.0f : level_confidence(energy / static_cast<float>(frame.size()));
  }

 private:
  std::size_t decimation_;
  webrtc::StreamConfig stream_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::vector<float> in_;
  std::vector<float> out_;
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> make_voice_activity_detector(std::uint32_t sample_rate) {
  return std::make_unique<WebRtcVoiceActivityDetector>(sample_rate);
}

}  // namespace palvren::audio
