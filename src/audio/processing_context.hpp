#pragma once
// The per-run signal state of the shared processor: per-source resampling
// into rings, drift measurement and correction, echo cancellation, active-
// source classification and mixing into 10 ms frames of 48 kHz stereo.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/aec.hpp"
#include "audio/drift.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_ring.hpp"
#include "audio/types.hpp"
#include "audio/vad.hpp"

namespace palvren::audio {

// Resampled audio of one source that has not been emitted yet.
struct SourceRing {
  std::optional<std::uint64_t> first_timestamp_ns;
  SampleRing ring{48000};
  std::size_t max_frames = 24000;
  std::uint64_t total_frames = 0;
  std::uint64_t last_timestamp_ns = 0;
  std::uint64_t overflows = 0;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  // Capture time just past the newest audio given to this source, in
  // nanoseconds on the device layer's clock (AudioPacket::capture_time_ns);
  // 0 while its packets carry no capture time.
  std::uint64_t end_capture_ns = 0;
  // How much of that audio its resampler still holds back (nanoseconds).
  double held_back_ns = 0.0;

  std::size_t stride() const { return channels == 0 ? 1 : channels; }
  std::size_t frames() const { return ring.size() / stride(); }
  // When the ring's oldest sample was captured (nanoseconds), or nothing
  // without capture times.
  std::optional<double> head_capture_ns() const;
  // Appends resampled samples; beyond max_frames the oldest are dropped and
  // the write counts one overflow.
  void write(std::span<const float> samples);
  // (total audio ÷ rate − timestamp span) in milliseconds; 0 without a span.
  double excess_ms() const;
};

// Root mean square over all values (0 for none).
float rms(std::span<const float> values);

// Per-index mix of two frames: one source passes unchanged where the other is
// practically silent, elsewhere tanh(0.8 × (a + b)). `out` holds as many
// values as the longer input.
void mix_frames(std::span<const float> mic, std::span<const float> sys, std::span<float> out);

// Who is speaking: the local microphone, the remote side, or nobody.
class SpeakerDiarizer {
 public:
  SpeakerDiarizer(std::unique_ptr<VoiceActivityDetector> mic_vad, std::unique_ptr<VoiceActivityDetector> sys_vad);

  // Classifies one echo-cancelled frame pair; the result is also `label()`.
  std::optional<AudioSource> classify(std::span<const float> mic, std::span<const float> sys);
  // The decision table on smoothed scores M (microphone) and Y (system audio).
  static std::optional<AudioSource> decide(float m, float y, std::optional<AudioSource> previous);

  std::optional<AudioSource> label() const { return label_; }
  std::pair<float, float> smoothed_scores() const { return smoothed_scores_; }

 private:
  std::unique_ptr<VoiceActivityDetector> mic_vad_;
  std::unique_ptr<VoiceActivityDetector> sys_vad_;
  std::vector<float> mic_mono_;
  std::vector<float> sys_mono_;
  std::size_t channels_ = 2;
  std::pair<float, float> smoothed_scores_{0.0f, 0.0f};
  std::optional<AudioSource> label_;
};

// Replaceable parts of a context (tests and benchmarks swap them).
struct ProcessingParts {
  SincResamplerFactory sinc_factory;              // default: the built-in sinc resampler
  VoiceActivityDetectorFactory vad_factory;       // default: the echo-canceller library's detector
};

class ProcessingContext {
 public:
  ProcessingContext(bool aec_enabled, double drift_limit_ms, ProcessingParts parts = {});

  void resample_and_buffer(const AudioPacket& packet);
  // Writes one frame of 960 values into `out` and returns true, or returns
  // false when no frame can be formed now.
  bool try_emit_frame(std::span<float> out);
  void apply_aec(std::span<float> mic, std::span<const float> sys);
  // The echo path's delay beyond the frames themselves (output plus input
  // latency of the devices). The canceller is given this less what the
  // system audio's ring holds ahead of the microphone's (see
  // canceller_delay_ms), for every later frame.
  void set_stream_delay_ms(std::uint32_t delay_ms);
  std::uint32_t stream_delay_ms() const { return stream_delay_ms_; }
  // How far the system audio paired with a microphone frame runs ahead of it,
  // in milliseconds. With capture times on both sources it is the capture
  // time of the microphone ring's oldest sample less that of the system
  // ring's. Without them it is the system ring's fill over the microphone's,
  // averaged over the recent packets while both sources deliver (0 before
  // that). The microphone paces the frames, so system audio that arrived
  // early or that the microphone went on without stays queued, and the echo
  // the canceller finds in a capture frame is that much closer to the render
  // frame given with it than the devices' latency says.
  double system_audio_lead_ms() const;
  // The capture-time lead above, or nothing while a source has no capture
  // time.
  std::optional<double> capture_lead_ms() const;
  // The delay handed to the canceller: the devices' latency less the system
  // audio's lead, at least 0. Changed when the latency changes, or when the
  // lead moves by kDelayStepMs or more (half that for a capture-time lead,
  // which moves in whole frames).
  std::uint32_t canceller_delay_ms() const { return canceller_delay_ms_; }
  static constexpr std::uint32_t kDelayStepMs = 10;
  // When both sources turn active, the audio one of them captured before
  // the other's is emitted alone, frame by frame, as single-source audio,
  // until the system audio leads by one of its buffers (at most 100 ms).
  // Nothing is lost, and the frames paired after it were captured that far
  // apart, so the echo path the canceller sees is the devices' less that
  // buffer. A misalignment of more than kMaxAlignMs is dropped down to it
  // instead, so that the other ring, which waits meanwhile, does not
  // overflow.
  static constexpr double kMaxAlignMs = 250.0;
  // The microphone's device changed: no drift is measured until the first
  // microphone audio after this, which schedules a drift reset (its
  // baselines then start at the new device).
  void note_microphone_changed() { mic_change_pending = true; }
  // The loudspeaker is another device: the next delay reported with it sets
  // the canceller up again when it differs from the one the engine adapted
  // to, shorter or longer (call before set_stream_delay_ms).
  void note_output_changed() { output_changed_ = output_reported_ = true; }
  // The drift steps after each batch: the deferred reset, then the correction.
  void apply_deferred_drift_reset();
  void apply_drift_correction();

  bool mic_fresh() const;
  bool sys_fresh() const;
  // Both sources have delivered and are fresh: frames are mixed.
  bool both_sources_active() const;
  // Microphone excess minus system-audio excess, milliseconds.
  double estimated_drift_ms() const { return mic.excess_ms() - sys.excess_ms(); }
  bool aec_usable() const { return aec.has_value() && aec->enabled(); }
  // Frames the canceller processed, over every engine of the run.
  std::uint64_t aec_frames_processed() const {
    return aec_frames_before_ + (aec ? aec->frames_processed() - primed_frames_ : 0);
  }
  // The devices' latency is about to be reported: the canceller waits for
  // it (set_stream_delay_ms), at most kLatencyWaitFrames frames.
  void await_latency() { awaiting_latency_ = true; }
  static constexpr std::uint64_t kLatencyWaitFrames = 50;
  // The canceller's engine is set up again (a new engine, started at the
  // new delay) only for a real change of the echo path: a delay that grew
  // past the one the engine adapted to by more than kRebuildDelayMs (its
  // filter cannot reach an echo that late), or, after the loudspeaker
  // changed, one that differs from it by more than that. A shorter delay
  // from the same devices (the same output read again) keeps the engine:
  // the echo it cancels has not moved. A new engine is primed with the
  // last kPrimeFrames frame pairs the old one was given (320 ms, more than
  // an engine's start-up takes at the largest delay), so that it has left
  // its start-up and holds the same audio in its buffers, and the frame of
  // the change runs through both, the output cross-faded from the old
  // engine's to the new one's: the local voice passes without a gap. The
  // run's first set-up comes at once; later ones are at least
  // kSetUpHoldOffFrames (2 s) after the one before, a change meanwhile
  // waiting for the end of that time, when the delay reported last is the
  // one set up.
  static constexpr std::uint32_t kRebuildDelayMs = 20;
  static constexpr std::size_t kPrimeFrames = 32;
  static constexpr std::uint64_t kSetUpHoldOffFrames = 200;
  // The canceller's configuration.
  static constexpr AecConfig kAecConfig{.hpf = true, .ns = false, .suppression = AecSuppressionLevel::Moderate};

  SourceRing mic;
  SourceRing sys;
  SourceResampler mic_resampler;
  SourceResampler sys_resampler;
  SpeakerDiarizer diarizer;
  std::optional<EchoCancellerEngine> aec;
  DriftController drift;
  std::uint64_t output_position = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t packet_count = 0;
  std::uint64_t mic_last_packet = 0;
  std::uint64_t sys_last_packet = 0;
  std::int64_t mic_base = 0;
  std::int64_t sys_base = 0;
  bool mic_has_data = false;
  bool sys_has_data = false;
  bool both_active = false;
  bool drift_reset_pending = false;
  bool mic_change_pending = false;
  std::optional<AudioSource> current_label;
  std::optional<AudioSource> last_label;

 private:
  // Sliding mean of the system ring's fill over the microphone's (sample
  // frames, signed), one value per buffered packet while both sources deliver.
  struct LeadWindow {
    static constexpr std::size_t kSize = 64;
    std::array<std::int64_t, kSize> values{};
    std::size_t count = 0;
    std::size_t next = 0;
    std::int64_t sum = 0;
    void add(std::int64_t value);
    void clear() { count = next = 0, sum = 0; }
    double mean() const { return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count); }
  };
  // Values a fresh window needs before its mean moves the canceller's delay.
  static constexpr std::size_t kLeadMinValues = 8;
  void note_ring_lead();
  void refresh_canceller_delay(bool latency_changed);
  // One frame of the alignment above into `out`; false once the sources
  // are aligned (or cannot be).
  bool emit_aligning_frame(std::span<float> out, std::optional<AudioSource>& label);

  bool drift_disabled_reported_ = false;
  bool aligning_ = false;
  std::uint64_t aligned_frames_ = 0;   // 10-ms frames emitted alone while aligning
  std::uint64_t dropped_frames_ = 0;   // sample frames dropped while aligning
  AudioSource aligned_source_ = AudioSource::SystemAudio;  // the one emitted alone
  double sys_buffer_ms_ = 0.0;  // the duration of the latest system-audio packet
  // The buffers' phase in the drift measure (sum and count of the
  // differences over the warm-up), see apply_drift_correction.
  std::int64_t phase_sum_ = 0;
  std::uint64_t phase_count_ = 0;
  std::uint32_t stream_delay_ms_ = 0;
  std::uint32_t canceller_delay_ms_ = 0;
  std::uint32_t engine_delay_ms_ = 0;  // the delay the engine adapts to
  std::uint64_t aec_frames_before_ = 0;  // processed by engines set up again since
  bool awaiting_latency_ = false;
  bool output_changed_ = false;   // since the engine's set-up, until a delay is decided on
  bool output_reported_ = false;  // until set_stream_delay_ms takes it
  std::uint64_t latency_wait_frames_ = 0;
  // Whether a canceller delay of `delay_ms` asks for a new engine (above).
  bool needs_set_up(std::uint32_t delay_ms) const;
  bool holding_off_set_up() const;
  // Replaces the engine by one set up for its latest delay and primed with
  // the recent frames; returns the engine it replaced (nothing when the new
  // one could not be built).
  std::optional<EchoCancellerEngine> set_up_canceller_again();
  void keep_for_priming(std::span<const float> capture, std::span<const float> render);
  bool set_up_pending_ = false;
  bool engine_set_up_again_ = false;  // the engine replaced an earlier one
  std::uint64_t primed_frames_ = 0;   // of the engine's frames_processed()
  // The last frame pairs given to the engine (capture before cancelling),
  // kPrimeFrames of each, oldest at prime_next_ once full.
  std::vector<float> prime_capture_;
  std::vector<float> prime_render_;
  std::size_t prime_next_ = 0;
  std::size_t prime_count_ = 0;
  std::array<float, kFrameValues> capture_in_{};
  std::array<float, kFrameValues> fade_out_{};
  double applied_lead_ms_ = 0.0;
  LeadWindow lead_;
  std::array<float, kFrameValues> mic_frame_{};
  std::array<float, kFrameValues> sys_frame_{};
  static constexpr std::array<float, kFrameValues> kSilentFrame{};
};

}  // namespace palvren::audio
