/*
 * Removes the echo of the system audio from microphone frames by running WebRTC's AudioProcessing
 * on fixed-size interleaved frames. create() sets up the processor and its planar buffers before
 * it builds the engine, and a failing step returns an error instead. For each frame pair,
 * feed_render_frame() hands over what the loudspeakers play, then process_capture_frame() rewrites
 * the microphone frame in place. Both use the same working buffers without a lock, so calls on one
 * engine must not overlap.
 */
#include "audio/aec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "logging/log.hpp"

namespace palvren::audio {
namespace {

constexpr std::string_view kTarget = "audio::aec";
constexpr int kRate = 48000;

// The number stays in the text, so a code missing from the table can still be looked up: 7 gives
// "Unknown(7)".
std::string error_debug(int code) {
  using AP = webrtc::AudioProcessing;
  const char* name = "Unknown";
  switch (code) {
    case AP::kUnspecifiedError: name = "UnspecifiedError"; break;
    case AP::kCreationFailedError: name = "CreationFailedError"; break;
    case AP::kUnsupportedComponentError: name = "UnsupportedComponentError"; break;
    case AP::kUnsupportedFunctionError: name = "UnsupportedFunctionError"; break;
    case AP::kNullPointerError: name = "NullPointerError"; break;
    case AP::kBadParameterError: name = "BadParameterError"; break;
    case AP::kBadSampleRateError: name = "BadSampleRateError"; break;
    case AP::kBadDataLengthError: name = "BadDataLengthError"; break;
    case AP::kBadNumberChannelsError: name = "BadNumberChannelsError"; break;
    case AP::kFileError: name = "FileError"; break;
    case AP::kStreamParameterNotSetError: name = "StreamParameterNotSetError"; break;
    case AP::kNotEnabledError: name = "NotEnabledError"; break;
    case AP::kBadStreamParameterWarning: name = "BadStreamParameterWarning"; break;
    default: break;
  }
  return fmt::format("{}({})", name, code);
}

}  // namespace

std::string_view debug_string(AecSuppressionLevel level) {
  switch (level) {
    case AecSuppressionLevel::Low: return "Low";
    case AecSuppressionLevel::Moderate: return "Moderate";
  }
  return "Moderate";
}

namespace {
webrtc::EchoCancellation::SuppressionLevel library_level(AecSuppressionLevel level) {
  return level == AecSuppressionLevel::Low ? webrtc::EchoCancellation::kLowSuppression
                                           : webrtc::EchoCancellation::kModerateSuppression;
}
}  // namespace

// Lives here so that the header needs no WebRTC types. The pointer arrays hold the data() of each
// inner vector, the form in which the library takes planar audio, so in and out must keep their
// sizes once the pointers are set.
struct EchoCancellerEngine::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream;
  // Planar working buffers: input and output of each channel.
  std::vector<std::vector<float>> in;
  std::vector<std::vector<float>> out;
  std::vector<float*> in_ptrs;
  std::vector<float*> out_ptrs;

  // Splits the frame into one buffer per channel: in stereo, sample 3 of channel 0 comes from
  // index 6 and of channel 1 from index 7. The length isn't tested here, so callers run
  // check_length() first.
  void deinterleave(std::span<const float> frame) {
    const std::size_t channels = in.size();
    for (std::size_t c = 0; c < channels; ++c) {
      float* dst = in[c].data();
      for (std::size_t i = 0; i < kFrameSampleFrames; ++i) dst[i] = frame[i * channels + c];
    }
  }
};

EchoCancellerEngine::EchoCancellerEngine(std::unique_ptr<Impl> impl, std::uint32_t channels)
    : impl_(std::move(impl)),
      frame_len_(std::max<std::uint32_t>(channels, 1) * kFrameSampleFrames),
      channels_(channels) {
  // Assigned in the body because output_ is declared before frame_len_: in the initializer list it
  // would be built while frame_len_ is still unset.
  output_.assign(frame_len_, 0.0f);
}

// Defaulted here, where Impl is complete, since unique_ptr needs the full type to delete it. A
// move hands over only the Impl pointer, so the buffer pointers inside stay valid.
EchoCancellerEngine::EchoCancellerEngine(EchoCancellerEngine&&) noexcept = default;
EchoCancellerEngine& EchoCancellerEngine::operator=(EchoCancellerEngine&&) noexcept = default;
EchoCancellerEngine::~EchoCancellerEngine() = default;

tl::expected<EchoCancellerEngine, AudioError> EchoCancellerEngine::create(const AecConfig& config,
                                                                          std::uint32_t channels) {
  // Zero channels are set up as mono, matching the frame length the constructor computes;
  // channels() still reports 0.
  const int apm_channels = static_cast<int>(std::max<std::uint32_t>(channels, 1));
  auto fail = [](std::string detail) {
    return tl::make_unexpected(AudioError::other(fmt::format("AEC3 pipeline init failed: {}", detail)));
  };

  // The stream delay starts the canceller's far-end buffer at the right place
  // (echo paths of 200 ms and more, such as Bluetooth or HDMI, would else take
  // many seconds to find); the canceller keeps estimating the delay itself
  // over an extended filter, so a hint that is somewhat off still converges.
  webrtc::Config apm_config;
  apm_config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  apm_config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(apm_config));
  if (!impl->apm) return fail(error_debug(webrtc::AudioProcessing::kCreationFailedError));

  // One format for all four streams lets render and capture share the same buffers.
  impl->stream = webrtc::StreamConfig(kRate, apm_channels);
  webrtc::ProcessingConfig processing;
  processing.input_stream() = impl->stream;
  processing.output_stream() = impl->stream;
  processing.reverse_input_stream() = impl->stream;
  processing.reverse_output_stream() = impl->stream;
  if (int rc = impl->apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError) return fail(error_debug(rc));
  if (int rc = impl->apm->echo_cancellation()->Enable(true); rc != 0) return fail(error_debug(rc));
  if (int rc = impl->apm->echo_cancellation()->set_suppression_level(library_level(config.suppression)); rc != 0) {
    return fail(error_debug(rc));
  }
  if (int rc = impl->apm->high_pass_filter()->Enable(config.hpf); rc != 0) return fail(error_debug(rc));
  if (int rc = impl->apm->noise_suppression()->Enable(config.ns); rc != 0) return fail(error_debug(rc));

  impl->in.assign(static_cast<std::size_t>(apm_channels), std::vector<float>(kFrameSampleFrames, 0.0f));
  impl->out.assign(static_cast<std::size_t>(apm_channels), std::vector<float>(kFrameSampleFrames, 0.0f));
  for (auto& c : impl->in) impl->in_ptrs.push_back(c.data());
  for (auto& c : impl->out) impl->out_ptrs.push_back(c.data());

  log::info(kTarget, "[AEC] Initialized: {}ch, suppression={}, hpf={}, ns={}", channels,
            debug_string(config.suppression), config.hpf, config.ns);
  EchoCancellerEngine engine(std::move(impl), channels);
  // Goes through the setter so that a configured delay is limited like a later one: 750 becomes
  // 500.
  engine.set_stream_delay_ms(config.stream_delay_ms);
  return engine;
}

void EchoCancellerEngine::set_stream_delay_ms(std::uint32_t delay_ms) {
  stream_delay_ms_ = std::min(delay_ms, kMaxStreamDelayMs);
}

// Stereo expects 2 × 480 = 960 values. With a shorter frame deinterleave() would read past the
// end; with a longer one the rest would be ignored.
tl::expected<void, AudioError> EchoCancellerEngine::check_length(std::size_t got) const {
  if (got == frame_len_) return {};
  return tl::make_unexpected(AudioError::other(
      fmt::format("AEC frame length mismatch: got {} samples, expected {} ({}ch × {})", got, frame_len_,
                  channels_, kFrameSampleFrames)));
}

tl::expected<void, AudioError> EchoCancellerEngine::feed_render_frame(std::span<const float> frame) {
  if (!enabled_) return {};
  if (auto ok = check_length(frame.size()); !ok) return ok;
  impl_->deinterleave(frame);
  // The call is made for the far-end signal the processor takes in; the audio it writes to out
  // isn't used, and the next processed frame overwrites it.
  const int rc = impl_->apm->ProcessReverseStream(impl_->in_ptrs.data(), impl_->stream, impl_->stream,
                                                  impl_->out_ptrs.data());
  if (rc != webrtc::AudioProcessing::kNoError) {
    return tl::make_unexpected(AudioError::other(fmt::format("AEC render error: {}", error_debug(rc))));
  }
  return {};
}

tl::expected<void, AudioError> EchoCancellerEngine::process_capture_frame(std::span<float> frame) {
  if (!enabled_) return {};
  if (auto ok = check_length(frame.size()); !ok) return ok;
  impl_->deinterleave(frame);
  // The library wants the delay set anew before each ProcessStream() while echo cancellation is
  // on, and otherwise fails with StreamParameterNotSetError.
  impl_->apm->set_stream_delay_ms(static_cast<int>(stream_delay_ms_));
  const int rc =
      impl_->apm->ProcessStream(impl_->in_ptrs.data(), impl_->stream, impl_->stream, impl_->out_ptrs.data());
  // Every code but kNoError returns here, the warning included. The copy back comes later, so the
  // caller keeps the unprocessed microphone frame.
  if (rc != webrtc::AudioProcessing::kNoError) {
    return tl::make_unexpected(AudioError::other(fmt::format("AEC capture error: {}", error_debug(rc))));
  }
  const std::size_t channels = impl_->out.size();
  for (std::size_t c = 0; c < channels; ++c) {
    const float* src = impl_->out[c].data();
    for (std::size_t i = 0; i < kFrameSampleFrames; ++i) output_[i * channels + c] = src[i];
  }
  std::copy(output_.begin(), output_.end(), frame.begin());
  // Counts processed capture frames only; render, failed and disabled calls leave it unchanged.
  ++frames_processed_;
  return {};
}

}  // namespace palvren::audio
