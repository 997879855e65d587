/*
 * Turns packets from a microphone and a system-audio source into 10 ms stereo frames at 48 kHz.
 * resample_and_buffer resamples each packet into its source's ring and tracks which sources are
 * live. try_emit_frame takes frames back out: one source alone, or both aligned, echo-cancelled,
 * classified and mixed. The fill and capture times of the rings also set the echo canceller's
 * delay, so code that moves a ring's head affects cancelling too. After each batch the deferred
 * drift reset must run before the drift correction, which measures from the baselines it sets.
 * Nothing here locks, so callers must serialise access to a context.
 */
#include "audio/processing_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/cpu_features.hpp"
#include "logging/log.hpp"

namespace palvren::audio {
namespace {

constexpr std::string_view kTarget = "audio::processor";
// Counted in packets of both sources together, not in time: with only one source delivering 10 ms
// packets, the other turns stale after about 2 s.
constexpr std::uint64_t kStalePackets = 200;
// Per-sample limit for the mix, whereas kLabelRms is compared with the level of a whole frame that
// is emitted from one source alone.
constexpr float kSilence = 0.0001f;
constexpr float kLabelRms = 0.01f;

using v8f = float __attribute__((vector_size(32)));

// Copying through memcpy lets p have any float alignment; dereferencing a v8f pointer would demand
// 32-byte alignment.
inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// tanh to float precision (a few ulp) as a rational polynomial on [-7.9, 7.9],
// beyond which tanh is ±1 in float; written for 8 lanes at once.
template <class V>
inline __attribute__((always_inline)) V tanh_poly(V x) {
  // Adding a scalar to a zero vector spreads it over all lanes. The comparisons below select lane
  // by lane, and the clamp must come first because the polynomials are fitted only inside the
  // limit.
  const V limit = V{} + 7.90531110763549805f;
  x = x > limit ? limit : x;
  x = x < -limit ? -limit : x;
  const V x2 = x * x;
  V p = x2 * -2.76076847742355e-16f + 2.00018790482477e-13f;
  p = x2 * p + -8.60467152213735e-11f;
  p = x2 * p + 5.12229709037114e-08f;
  p = x2 * p + 1.48572235717979e-05f;
  p = x2 * p + 6.37261928875436e-04f;
  p = x2 * p + 4.89352455891786e-03f;
  // An odd numerator over an even denominator keeps the result odd, as tanh is. All coefficients
  // of q are positive, so it never falls below its constant term and the division cannot hit zero.
  p = x * p;
  V q = x2 * 1.19825839466702e-06f + 1.18534705686654e-04f;
  q = x2 * q + 2.26843463243900e-03f;
  q = x2 * q + 4.89352518554385e-03f;
  return p / q;
}

// Scalar counterpart of mix_block with the same precedence: a silent a yields b, even when both
// are silent. For a = b = 0.5 the result is tanh(0.8), about 0.664.
inline float mix_one(float a, float b) {
  if (std::abs(a) < kSilence) return b;
  if (std::abs(b) < kSilence) return a;
  const v8f t = tanh_poly(v8f{} + 0.8f * (a + b));
  return t[0];
}

}  // namespace

// ---- SourceRing -------------------------------------------------------------

void SourceRing::write(std::span<const float> samples) {
  if (samples.empty()) return;
  // Counts everything offered, including audio dropped below, because drift and excess_ms measure
  // what a source delivered and not what the ring kept.
  total_frames += samples.size() / stride();
  const std::size_t limit = max_frames * stride();
  if (samples.size() >= limit) {
    // A block that exactly fills an empty ring loses nothing and is not an overflow; otherwise
    // only the newest max_frames survive.
    if (ring.size() + samples.size() > limit) ++overflows;
    ring.clear();
    ring.push_back(samples.subspan(samples.size() - limit));
    return;
  }
  if (ring.size() + samples.size() > limit) {
    // With the defaults the limit is 48000 values: 47000 held plus 1920 new ones discards the
    // oldest 920, which is 460 stereo frames.
    ring.discard_front(ring.size() + samples.size() - limit);
    ++overflows;
  }
  ring.push_back(samples);
}

std::optional<double> SourceRing::head_capture_ns() const {
  if (end_capture_ns == 0 || sample_rate == 0) return std::nullopt;
  // Walks back from the newest audio. With an end at 1000 ms, 2 ms held in the resampler and 480
  // frames queued at 48 kHz, the head was captured at 988 ms. Dropping or popping audio moves the
  // head without touching end_capture_ns.
  return static_cast<double>(end_capture_ns) - held_back_ns -
         static_cast<double>(frames()) * 1e9 / static_cast<double>(sample_rate);
}

double SourceRing::excess_ms() const {
  if (!first_timestamp_ns || last_timestamp_ns <= *first_timestamp_ns || sample_rate == 0) return 0.0;
  const double audio_s = static_cast<double>(total_frames) / static_cast<double>(sample_rate);
  const double span_s = static_cast<double>(last_timestamp_ns - *first_timestamp_ns) / 1e9;
  // Positive when more audio arrived than the timestamps span: 48960 frames at 48 kHz over 1 s
  // give 20 ms.
  return (audio_s - span_s) * 1000.0;
}

float rms(std::span<const float> values) {
  const float* x = values.data();
  const std::size_t n = values.size();
  if (n == 0) return 0.0f;
  // Eight partial sums, so that the loop runs eight lanes wide.
  v8f partial{};
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const v8f v = load8(x + i);
    partial += v * v;
  }
  float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
  // The up to seven values after the last full group of eight are added singly.
  for (const float* p = x + whole; p != x + n; ++p) sum += *p * *p;
  return std::sqrt(sum / static_cast<float>(n));
}

namespace {

// The mix of `n` values, eight at a time; returns how many it did.
inline __attribute__((always_inline)) std::size_t mix_block(const float* mic, const float* sys, float* out,
                                                            std::size_t n) {
  const v8f silence = v8f{} + kSilence;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f a = load8(mic + i);
    const v8f b = load8(sys + i);
    const v8f abs_a = a < 0.0f ? -a : a;
    const v8f abs_b = b < 0.0f ? -b : b;
    v8f mixed = tanh_poly(0.8f * (a + b));
    // The microphone's test comes last so that it wins when both lanes are silent, matching
    // mix_one.
    mixed = abs_b < silence ? a : mixed;
    mixed = abs_a < silence ? b : mixed;
    std::memcpy(out + i, &mixed, sizeof mixed);
  }
  return i;
}

using MixFn = std::size_t (*)(const float*, const float*, float*, std::size_t);

std::size_t mix_default(const float* mic, const float* sys, float* out, std::size_t n) {
  return mix_block(mic, sys, out, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// mix_block is forced inline so that its loop is compiled with this function's instruction set.
// Call it only after the CPU check in choose_mix, since other processors would fault on the
// instructions.
__attribute__((target("avx2,fma"))) std::size_t mix_avx2(const float* mic, const float* sys, float* out,
                                                         std::size_t n) {
  return mix_block(mic, sys, out, n);
}
#endif

MixFn choose_mix() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_has_avx2_fma()) return &mix_avx2;
#endif
  return &mix_default;
}

// Chosen once during static initialisation. Until then the pointer is null, so mix_frames must not
// be called from another file's static initialiser.
const MixFn kMix = choose_mix();

}  // namespace

void mix_frames(std::span<const float> mic, std::span<const float> sys, std::span<float> out) {
  const std::size_t n = std::max(mic.size(), sys.size());
  const std::size_t common = std::min({mic.size(), sys.size(), out.size()});
  std::size_t i = kMix(mic.data(), sys.data(), out.data(), common);
  // Handles the values left after the groups of eight and the part where one input is longer. A
  // missing value counts as 0, hence as silence, so the longer input goes through mix_one alone; a
  // short out ends the loop early.
  for (; i < n && i < out.size(); ++i) {
    const float a = i < mic.size() ? mic[i] : 0.0f;
    const float b = i < sys.size() ? sys[i] : 0.0f;
    out[i] = mix_one(a, b);
  }
}

// ---- SpeakerDiarizer ----------------------------------------------------------

SpeakerDiarizer::SpeakerDiarizer(std::unique_ptr<VoiceActivityDetector> mic_vad,
                                 std::unique_ptr<VoiceActivityDetector> sys_vad)
    : mic_vad_(std::move(mic_vad)), sys_vad_(std::move(sys_vad)) {
  // Room for one frame per source, so that classify does not allocate as long as frames keep the
  // normal size.
  mic_mono_.reserve(kFrameSampleFrames);
  sys_mono_.reserve(kFrameSampleFrames);
}

// A score must reach 0.08 to count at all. When both do, the previous speaker is kept until the
// other leads by more than 0.12: with the microphone at 0.30, system audio at 0.40 changes
// nothing, while 0.45 takes over. Without a previous speaker the higher score wins and a tie goes
// to the microphone.
std::optional<AudioSource> SpeakerDiarizer::decide(float m, float y, std::optional<AudioSource> previous) {
  constexpr float kThreshold = 0.08f;
  constexpr float kHysteresis = 0.12f;
  const bool mic_on = m >= kThreshold;
  const bool sys_on = y >= kThreshold;
  if (!mic_on && !sys_on) return std::nullopt;
  if (mic_on && !sys_on) return AudioSource::Microphone;
  if (!mic_on && sys_on) return AudioSource::SystemAudio;
  if (previous == AudioSource::Microphone) return y > m + kHysteresis ? AudioSource::SystemAudio : AudioSource::Microphone;
  if (previous == AudioSource::SystemAudio) return m > y + kHysteresis ? AudioSource::Microphone : AudioSource::SystemAudio;
  return y > m ? AudioSource::SystemAudio : AudioSource::Microphone;
}

std::optional<AudioSource> SpeakerDiarizer::classify(std::span<const float> mic, std::span<const float> sys) {
  auto fill_mono = [this](std::span<const float> frame, std::vector<float>& mono) {
    mono.clear();
    // Only the first channel is taken, not an average. The fallback to 1 keeps the loop advancing
    // if the channel count is 0.
    const std::size_t stride = channels_ == 0 ? 1 : channels_;
    for (std::size_t i = 0; i < frame.size(); i += stride) mono.push_back(frame[i]);
  };
  fill_mono(mic, mic_mono_);
  fill_mono(sys, sys_mono_);
  const float p_mic = mic_vad_ ? mic_vad_->analyze(mic_mono_) : 0.0f;
  const float p_sys = sys_vad_ ? sys_vad_->analyze(sys_mono_) : 0.0f;
  const float r_mic = rms(mic);
  const float r_sys = rms(sys);
  // Speech probability weighs 70 percent and level 30 percent, the level saturating at an RMS of
  // 0.1. A probability of 0.9 at RMS 0.05 scores 0.63 + 0.15 = 0.78.
  const float s_mic = 0.7f * p_mic + 0.3f * std::min(r_mic / 0.1f, 1.0f);
  const float s_sys = 0.7f * p_sys + 0.3f * std::min(r_sys / 0.1f, 1.0f);
  // A quarter of the system score is taken off the microphone's, so that leftover echo does not
  // pass for local speech: 0.3 against 0.8 becomes 0.1.
  const float a_mic = std::max(s_mic - 0.25f * s_sys, 0.0f);
  // Exponential smoothing over frames. Once the input falls to zero, a score of 1.0 needs five
  // frames (50 ms) to drop below the 0.08 threshold, which bridges short pauses.
  const float m = 0.4f * a_mic + 0.6f * smoothed_scores_.first;
  const float y = 0.4f * s_sys + 0.6f * smoothed_scores_.second;
  smoothed_scores_ = {m, y};
  // The old label feeds the hysteresis. After a frame labelled as nobody there is no previous
  // speaker, so the next decision starts without it.
  label_ = decide(m, y, label_);
  return label_;
}

// ---- ProcessingContext ----------------------------------------------------------

namespace {
std::unique_ptr<VoiceActivityDetector> make_vad(const ProcessingParts& parts) {
  return parts.vad_factory ? parts.vad_factory(kOutputSampleRate) : make_voice_activity_detector(kOutputSampleRate);
}
// The two named locals fix the creation order, which would be unspecified if both calls were
// arguments of the constructor.
SpeakerDiarizer make_diarizer(const ProcessingParts& parts) {
  auto mic_vad = make_vad(parts);  // the microphone's detector first
  auto sys_vad = make_vad(parts);
  return SpeakerDiarizer(std::move(mic_vad), std::move(sys_vad));
}
}  // namespace

ProcessingContext::ProcessingContext(bool aec_enabled, double drift_limit_ms, ProcessingParts parts)
    : mic_resampler(kOutputSampleRate, kOutputChannels, parts.sinc_factory),
      sys_resampler(kOutputSampleRate, kOutputChannels, parts.sinc_factory),
      diarizer(make_diarizer(parts)),
      drift(drift_limit_ms) {
  // A failed set-up is only logged: aec stays empty, apply_aec then returns at once and the run
  // continues without cancelling.
  if (aec_enabled) {
    auto engine = EchoCancellerEngine::create(kAecConfig, kOutputChannels);
    if (engine) {
      aec.emplace(std::move(*engine));
    } else {
      log::error(kTarget, "[Processor] Failed to initialize AEC: {}", engine.error().display());
    }
  }
}

bool ProcessingContext::mic_fresh() const {
  // The guard avoids unsigned wrap-around. A gap of exactly 200 packets is still fresh and 201 is
  // stale. A source that never delivered also looks fresh early in a run, which is why
  // both_sources_active checks the has_data flags as well.
  return (packet_count > mic_last_packet ? packet_count - mic_last_packet : 0) <= kStalePackets;
}

bool ProcessingContext::sys_fresh() const {
  return (packet_count > sys_last_packet ? packet_count - sys_last_packet : 0) <= kStalePackets;
}

bool ProcessingContext::both_sources_active() const {
  // The drift controller's disabled state does not end mixing: both sources
  // stay in the frames, only without drift correction.
  return mic_has_data && sys_has_data && mic_fresh() && sys_fresh();
}

void ProcessingContext::resample_and_buffer(const AudioPacket& packet) {
  ++packet_count;
  const bool is_sys = packet.source == AudioSource::SystemAudio;
  SourceResampler& resampler = is_sys ? sys_resampler : mic_resampler;
  SourceRing& ring = is_sys ? sys : mic;
  const std::span<const float> out = resampler.process(packet.samples, packet.sample_rate, packet.channels);
  // The ring's audio ends where the packet's does (less what a resampler
  // still collects); a packet without a capture time continues the last.
  if (packet.sample_rate != 0 && (packet.capture_time_ns != 0 || ring.end_capture_ns != 0)) {
    const std::size_t in_frames = packet.samples.size() / std::max<std::uint32_t>(packet.channels, 1);
    const auto span_ns = static_cast<std::uint64_t>(std::llround(static_cast<double>(in_frames) * 1e9 / packet.sample_rate));
    // The capture time marks the packet's first sample, so its duration is added: 480 frames at 48
    // kHz captured at 5000 ms end at 5010 ms. Without a capture time the previous end simply moves
    // on by the packet's length.
    ring.end_capture_ns = (packet.capture_time_ns != 0 ? packet.capture_time_ns : ring.end_capture_ns) + span_ns;
    if (is_sys) sys_buffer_ms_ = static_cast<double>(span_ns) / 1e6;
  }
  ring.held_back_ns = resampler.held_back_ns();
  // Only a packet that yields output marks its source as delivering; one that the resampler is
  // still collecting does not refresh it.
  if (!out.empty()) {
    if (packet.timestamp_ns != 0) {
      if (!ring.first_timestamp_ns) ring.first_timestamp_ns = packet.timestamp_ns;
      ring.last_timestamp_ns = packet.timestamp_ns;
    }
    ring.write(out);
    if (is_sys) {
      sys_has_data = true;
      sys_last_packet = packet_count;
    } else {
      mic_has_data = true;
      mic_last_packet = packet_count;
      if (mic_change_pending) {
        mic_change_pending = false;
        log::info(kTarget, "[Processor] Microphone changed, deferring drift reset to end of batch");
        // Deferred because the reset takes its baselines from total_frames: done at the end of the
        // batch, they include every packet of it.
        drift_reset_pending = true;
      }
    }
  }

  const bool active = both_sources_active();
  // Only changes of state act here. A source that returns after going stale counts as newly
  // active, so it gets a drift reset, an empty lead window and a new alignment.
  if (!active && both_active) {
    log::warn(kTarget, "[Processor] Falling back to single-source mode: {}", "source became stale");
  } else if (active && !both_active) {
    log::info(kTarget, "[Processor] Both sources active, deferring drift reset to end of batch");
    drift_reset_pending = true;
    lead_.clear();
    aligning_ = true;
    aligned_frames_ = dropped_frames_ = 0;
  }
  both_active = active;
  if (active && !out.empty()) note_ring_lead();
}

void ProcessingContext::apply_aec(std::span<float> mic_frame, std::span<const float> sys_frame) {
  if (!aec) return;
  if (awaiting_latency_) {
    // Frames pass uncancelled while waiting: the first 50 return here, and the 51st gives up and
    // starts the engine with the delay it has.
    if (++latency_wait_frames_ <= kLatencyWaitFrames) return;
    awaiting_latency_ = false;
    log::warn(kTarget, "[Processor] No device latency after {} ms: the echo canceller starts with a delay of {} ms",
              kLatencyWaitFrames * 10, aec->stream_delay_ms());
  }
  // Follows the engine's delay until its first frame is processed, then stays fixed as the delay
  // the engine adapted to, against which needs_set_up compares.
  if (aec->frames_processed() == 0) engine_delay_ms_ = aec->stream_delay_ms();
  std::optional<EchoCancellerEngine> previous;
  // Must come before keep_for_priming: the new engine would otherwise be primed with the current
  // pair and then process it a second time.
  if (set_up_pending_ && !holding_off_set_up()) previous = set_up_canceller_again();
  // process_capture_frame overwrites mic_frame, so the untouched input is saved for priming and
  // for the old engine's run below.
  std::copy(mic_frame.begin(), mic_frame.end(), capture_in_.begin());
  keep_for_priming(capture_in_, sys_frame);
  if (auto fed = aec->feed_render_frame(sys_frame); !fed) {
    log::warn(kTarget, "[Processor] AEC render error: {}", fed.error().display());
    return;
  }
  if (auto done = aec->process_capture_frame(mic_frame); !done) {
    log::warn(kTarget, "[Processor] AEC capture error: {}", done.error().display());
    return;
  }
  if (!previous) return;
  // The frame of the change: from the old engine's output to the new one's.
  std::copy(capture_in_.begin(), capture_in_.end(), fade_out_.begin());
  // The old engine processes the same pair on its own copy. If it fails, the new engine's output
  // stands without a fade.
  if (!previous->feed_render_frame(sys_frame) || !previous->process_capture_frame(fade_out_)) return;
  const std::size_t channels = kOutputChannels;
  for (std::size_t i = 0; i < kFrameSampleFrames; ++i) {
    // The weights of the two engines add up to 1 and run from about 0.001 on the first sample
    // frame to 0.999 on the last.
    const float to_new = (static_cast<float>(i) + 0.5f) / static_cast<float>(kFrameSampleFrames);
    for (std::size_t c = 0; c < channels; ++c) {
      float& value = mic_frame[i * channels + c];
      value = to_new * value + (1.0f - to_new) * fade_out_[i * channels + c];
    }
  }
}

void ProcessingContext::keep_for_priming(std::span<const float> capture, std::span<const float> render) {
  if (prime_capture_.empty()) {
    prime_capture_.assign(kPrimeFrames * kFrameValues, 0.0f);
    prime_render_.assign(kPrimeFrames * kFrameValues, 0.0f);
  }
  // Slots have a fixed size, so a pair of any other length is left out to keep capture and render
  // in step.
  if (capture.size() != kFrameValues || render.size() != kFrameValues) return;
  const auto at = static_cast<std::ptrdiff_t>(prime_next_ * kFrameValues);
  std::copy(capture.begin(), capture.end(), prime_capture_.begin() + at);
  std::copy(render.begin(), render.end(), prime_render_.begin() + at);
  prime_next_ = (prime_next_ + 1) % kPrimeFrames;
  prime_count_ = std::min(prime_count_ + 1, kPrimeFrames);
}

void ProcessingContext::set_stream_delay_ms(std::uint32_t delay_ms) {
  if (aec) delay_ms = std::min(delay_ms, EchoCancellerEngine::kMaxStreamDelayMs);
  if (awaiting_latency_) {
    awaiting_latency_ = false;
    if (latency_wait_frames_ > 0) {
      log::info(kTarget, "[Processor] Device latency arrived: the echo canceller starts after {} ms",
                latency_wait_frames_ * 10);
    }
  }
  // The flag is consumed by this report. It lets an unchanged delay through after an output
  // change, because the decision on a new engine still has to be made.
  const bool output_reported = std::exchange(output_reported_, false);
  if (delay_ms == stream_delay_ms_ && !output_reported) return;
  if (delay_ms != stream_delay_ms_) log::info(kTarget, "[Processor] AEC stream delay set to {} ms", delay_ms);
  stream_delay_ms_ = delay_ms;
  refresh_canceller_delay(true);
}

void ProcessingContext::LeadWindow::add(std::int64_t value) {
  if (count == kSize) {
    // When full, next points at the oldest value, which leaves the sum before it is overwritten.
    // Integer arithmetic keeps the running sum exact.
    sum -= values[next];
  } else {
    ++count;
  }
  values[next] = value;
  sum += value;
  next = (next + 1) % kSize;
}

std::optional<double> ProcessingContext::capture_lead_ms() const {
  const auto mic_head = mic.head_capture_ns();
  const auto sys_head = sys.head_capture_ns();
  if (!mic_head || !sys_head) return std::nullopt;
  // With the microphone's head captured at 1020 ms and the system's at 1000 ms the lead is 20 ms;
  // it is negative when the microphone's audio is the older.
  return (*mic_head - *sys_head) / 1e6;
}

double ProcessingContext::system_audio_lead_ms() const {
  if (const auto by_time = capture_lead_ms()) return *by_time;
  // Converts the mean fill difference to time: 960 frames are 20 ms.
  return lead_.mean() * 1000.0 / static_cast<double>(kOutputSampleRate);
}

void ProcessingContext::note_ring_lead() {
  lead_.add(static_cast<std::int64_t>(sys.frames()) - static_cast<std::int64_t>(mic.frames()));
  // While the sources are being aligned the lead is on its way to nothing;
  // the delay follows once they are.
  if (!aligning_) refresh_canceller_delay(false);
}

void ProcessingContext::refresh_canceller_delay(bool latency_changed) {
  // Starts from the lead in use and replaces it only for a large enough move. With 20 ms applied,
  // a capture-time lead of 24 ms changes nothing and 30 ms is adopted.
  double lead = applied_lead_ms_;
  if (const auto by_time = capture_lead_ms()) {
    // Exact but for the stamps' jitter; it moves in whole frames (a frame
    // emitted without its partner, a drift correction).
    if (std::abs(*by_time - applied_lead_ms_) >= static_cast<double>(kDelayStepMs) / 2.0) lead = *by_time;
  } else if (lead_.count >= kLeadMinValues) {
    const double now = system_audio_lead_ms();
    // Packets of either source arrive in turn, so the fill difference swings
    // by a packet around its mean; small moves keep the delay where it is.
    if (std::abs(now - applied_lead_ms_) >= static_cast<double>(kDelayStepMs)) lead = now;
  }
  if (!latency_changed && lead == applied_lead_ms_) return;
  applied_lead_ms_ = lead;
  // The lead shortens the delay the canceller has to bridge: 60 ms of device latency with system
  // audio 20 ms ahead leaves 40 ms.
  const double wanted = std::clamp(static_cast<double>(stream_delay_ms_) - lead, 0.0,
                                   static_cast<double>(EchoCancellerEngine::kMaxStreamDelayMs));
  std::uint32_t delay = static_cast<std::uint32_t>(std::lround(wanted));
  if (aec) {
    // The running engine takes the delay in any case: it is where a new
    // engine starts, and one still in its own start-up uses it.
    set_up_pending_ = needs_set_up(delay);
    if (!set_up_pending_) output_changed_ = false;
    aec->set_stream_delay_ms(delay);
    delay = aec->stream_delay_ms();
  }
  if (delay == canceller_delay_ms_) return;
  canceller_delay_ms_ = delay;
  log::info(kTarget, "[Processor] AEC canceller delay {} ms: device latency {} ms, system audio ahead by {:.0f} ms",
            delay, stream_delay_ms_, lead);
}

bool ProcessingContext::needs_set_up(std::uint32_t delay_ms) const {
  if (!aec || aec->frames_processed() == 0) return false;
  const std::uint32_t adapted = engine_delay_ms_;
  // For an engine adapted to 40 ms, 61 ms asks for a new one and 60 ms does not. After an output
  // change 19 ms does too, being 21 ms away. The subtraction is ordered by size because the values
  // are unsigned.
  if (output_changed_) return (delay_ms > adapted ? delay_ms - adapted : adapted - delay_ms) > kRebuildDelayMs;
  return delay_ms > adapted + kRebuildDelayMs;
}

bool ProcessingContext::holding_off_set_up() const {
  // Priming frames are subtracted so that the hold-off counts only live frames. Requires an
  // engine, which apply_aec has checked.
  return engine_set_up_again_ && aec->frames_processed() - primed_frames_ < kSetUpHoldOffFrames;
}

std::optional<EchoCancellerEngine> ProcessingContext::set_up_canceller_again() {
  // Cleared before the attempt, so a failed build leaves the old engine running and is not retried
  // on every frame, only when a later delay change asks again.
  set_up_pending_ = false;
  output_changed_ = false;
  const std::uint32_t delay_ms = aec->stream_delay_ms();
  AecConfig config = kAecConfig;
  config.stream_delay_ms = delay_ms;
  auto engine = EchoCancellerEngine::create(config, kOutputChannels);
  if (!engine) {
    log::error(kTarget, "[Processor] Failed to set up the echo canceller again: {}", engine.error().display());
    return std::nullopt;
  }
  // The recent frames, oldest first, so that the new engine's start-up is
  // behind it and its buffers hold what the old one's do.
  std::uint64_t primed = 0;
  for (std::size_t j = 0; j < prime_count_; ++j) {
    // Index of the j-th oldest pair. With a full store and prime_next_ at 5 it starts at slot 5;
    // with only three pairs stored, (3 + 32 - 3) % 32 starts it at slot 0.
    const std::size_t at = (prime_next_ + kPrimeFrames - prime_count_ + j) % kPrimeFrames * kFrameValues;
    const auto capture = std::span<const float>(prime_capture_).subspan(at, kFrameValues);
    // fade_out_ serves only as scratch space here; the primed output is discarded and apply_aec
    // refills the buffer before fading.
    std::copy(capture.begin(), capture.end(), fade_out_.begin());
    if (!engine->feed_render_frame(std::span<const float>(prime_render_).subspan(at, kFrameValues))) continue;
    if (engine->process_capture_frame(fade_out_)) ++primed;
  }
  log::info(kTarget, "[Processor] Echo canceller set up again for a delay of {} ms (it had adapted to {} ms)",
            delay_ms, engine_delay_ms_);
  // Must precede the swap, while aec and primed_frames_ still belong to the old engine. After 1000
  // live frames and 32 primed ones the total stays 1000, since the new engine contributes 32 - 32
  // = 0.
  aec_frames_before_ += aec->frames_processed() - primed_frames_;
  std::optional<EchoCancellerEngine> previous(std::move(*aec));
  aec.emplace(std::move(*engine));
  primed_frames_ = primed;
  engine_set_up_again_ = true;
  engine_delay_ms_ = delay_ms;
  return previous;
}

bool ProcessingContext::emit_aligning_frame(std::span<float> out, std::optional<AudioSource>& label) {
  constexpr double kFrameMs = 1000.0 * kFrameSampleFrames / kOutputSampleRate;
  const auto lead = capture_lead_ms();
  // The system audio keeps one of its buffers ahead (at most 100 ms): the
  // microphone's buffers then always find the system audio captured with
  // them, and the pairing does not move once the canceller runs.
  const double target = std::min(sys_buffer_ms_, 100.0);
  SourceRing* older = nullptr;
  AudioSource source = AudioSource::SystemAudio;
  if (lead && *lead >= target + kFrameMs) {
    older = &sys;
  } else if (lead && *lead <= target - kFrameMs) {
    older = &mic;
    source = AudioSource::Microphone;
  }
  if (older != nullptr && std::abs(*lead - target) > kMaxAlignMs) {
    const auto excess =
        static_cast<std::size_t>(std::ceil((std::abs(*lead - target) - kMaxAlignMs) * kOutputSampleRate / 1000.0));
    // A lead of 400 ms against a target of 20 is 130 ms over the limit, so 6240 sample frames go,
    // or as many as the ring holds.
    const std::size_t drop = std::min(excess, older->frames());
    older->ring.discard_front(drop * older->stride());
    dropped_frames_ += drop;
    aligned_source_ = source;
  }
  if (older != nullptr && older->frames() >= kFrameSampleFrames) {
    older->ring.pop_front(out.first(kFrameValues));
    if (rms(out.first(kFrameValues)) >= kLabelRms) label = source;
    ++aligned_frames_;
    aligned_source_ = source;
    return true;
  }
  // Reached when the lead is close enough, when there are no capture times, or when the older ring
  // lacks a full frame. Any offset left over is covered by the delay refresh below, which was held
  // back during alignment.
  aligning_ = false;
  if (aligned_frames_ != 0 || dropped_frames_ != 0) {
    log::info(kTarget,
              "[Processor] Sources aligned by capture time: {} ms of {} emitted alone, {} ms dropped",
              aligned_frames_ * 10, aligned_source_ == AudioSource::Microphone ? "microphone" : "system audio",
              dropped_frames_ * 1000 / kOutputSampleRate);
  }
  refresh_canceller_delay(false);
  return false;
}

bool ProcessingContext::try_emit_frame(std::span<float> out) {
  const std::size_t m = mic.frames();
  const std::size_t s = sys.frames();
  std::optional<AudioSource> label;
  if (both_sources_active() && aligning_ && emit_aligning_frame(out, label)) {
    current_label = label;
    output_position += kFrameSampleFrames;
    return true;
  }
  if (both_sources_active()) {
    // The microphone paces mixed output: without a full frame of it nothing is emitted, however
    // much system audio is queued.
    if (m < kFrameSampleFrames) return false;
    if (s < kFrameSampleFrames) {
      // The system audio is late: the canceller still runs, against silence,
      // because its output lags its input and skipping it would drop and
      // then repeat that much microphone audio.
      mic.ring.pop_front(mic_frame_);
      apply_aec(mic_frame_, kSilentFrame);
      std::copy(mic_frame_.begin(), mic_frame_.end(), out.begin());
      // No pair was classified, so the last decision is carried over.
      label = diarizer.label();
    } else {
      mic.ring.pop_front(mic_frame_);
      sys.ring.pop_front(sys_frame_);
      // Cancelling comes before classifying and mixing so that both work on the microphone without
      // the echo.
      apply_aec(mic_frame_, sys_frame_);
      label = diarizer.classify(mic_frame_, sys_frame_);
      mix_frames(mic_frame_, sys_frame_, out.first(kFrameValues));
    }
  } else if (m >= kFrameSampleFrames) {
    // With one source live, its audio passes without cancelling or mixing and is labelled by level
    // alone. If both rings hold leftovers, the microphone's drains first.
    mic.ring.pop_front(out.first(kFrameValues));
    if (rms(out.first(kFrameValues)) >= kLabelRms) label = AudioSource::Microphone;
  } else if (s >= kFrameSampleFrames) {
    sys.ring.pop_front(out.first(kFrameValues));
    if (rms(out.first(kFrameValues)) >= kLabelRms) label = AudioSource::SystemAudio;
  } else {
    return false;
  }
  current_label = label;
  output_position += kFrameSampleFrames;
  return true;
}

void ProcessingContext::apply_deferred_drift_reset() {
  if (!drift_reset_pending) return;
  drift_reset_pending = false;
  drift.reset();
  drift_disabled_reported_ = false;
  // The drift deltas start from zero here, so audio delivered before both sources were active, or
  // by a previous microphone, no longer counts.
  mic_base = static_cast<std::int64_t>(mic.total_frames);
  sys_base = static_cast<std::int64_t>(sys.total_frames);
  phase_sum_ = 0;
  phase_count_ = 0;
  log::info(kTarget, "[Processor] Drift baselines set: mic_base={}f sys_base={}f", mic_base, sys_base);
}

void ProcessingContext::apply_drift_correction() {
  if (!(mic_has_data && sys_has_data && mic_fresh() && sys_fresh())) return;
  // Until the new microphone delivers, the missing audio is the change-over,
  // not drift.
  if (mic_change_pending) return;
  // A realign that drops audio moves mic_base forward, possibly past the total, so the difference
  // is held at zero.
  const std::int64_t mic_delta = std::max<std::int64_t>(0, static_cast<std::int64_t>(mic.total_frames) - mic_base);
  const std::int64_t sys_delta = std::max<std::int64_t>(0, static_cast<std::int64_t>(sys.total_frames) - sys_base);
  // Devices that deliver in buffers of tens of milliseconds, in turn, make
  // the difference swing by a buffer from batch to batch, around a point
  // that depends on which source delivered last before the baselines were
  // set; taken for drift, that half buffer would have the microphone
  // resampled by thousands of ppm for seconds, moving the echo path under
  // the canceller. Where both sources carry capture times (the rings were
  // lined up by them) the mean difference over the warm-up is that phase,
  // and drift is measured from it.
  std::int64_t difference = mic_delta - sys_delta;
  if (mic.end_capture_ns != 0 && sys.end_capture_ns != 0) {
    if (drift.evaluations() < drift.warmup()) {
      phase_sum_ += difference;
      ++phase_count_;
    }
    if (phase_count_ != 0) {
      // During the warm-up the mean includes the current value: differences of 480 and then 960
      // frames are measured as 0 and then 240.
      difference -= static_cast<std::int64_t>(std::llround(static_cast<double>(phase_sum_) / static_cast<double>(phase_count_)));
    }
  }
  // The signed difference is split into two non-negative counts: 300 becomes (300, 0) and -300
  // becomes (0, 300).
  const DriftDecision decision = drift.evaluate(static_cast<std::uint64_t>(std::max<std::int64_t>(difference, 0)),
                                                static_cast<std::uint64_t>(std::max<std::int64_t>(-difference, 0)));

  double ppm = 0.0;
  if (!drift.disabled() && drift.evaluations() >= drift.warmup()) {
    // Each smoothed millisecond gives 100 ppm of the opposite sign, so 2 ms yields -200 ppm and
    // the 1 percent limit is reached at 100 ms. During warm-up or when disabled, the 0 set below
    // withdraws an earlier correction.
    ppm = std::clamp(-100.0 * drift.smoothed_ms(), -10000.0, 10000.0);
  }
  mic_resampler.set_drift_compensation_ppm(ppm);

  if (drift.disabled() && !drift_disabled_reported_) {
    drift_disabled_reported_ = true;
    log::warn(kTarget, "[Processor] Drift corrections disabled; both sources stay mixed without correction");
  }

  const auto hard_frames = static_cast<std::uint64_t>(std::llround(drift.hard_threshold_ms() * 48000.0 / 1000.0));
  // Smaller deviations are left to the gradual resampling; only those at or above the hard
  // threshold cut or pad the ring.
  if (decision.action == DriftAction::None || decision.frames < hard_frames) return;
  if (decision.action == DriftAction::DropMic) {
    const std::uint64_t frames = std::min<std::uint64_t>(decision.frames, mic.frames());
    mic.ring.discard_front(static_cast<std::size_t>(frames) * mic.stride());
    // The baseline moves with the dropped frames, so the next batch does not see the same surplus
    // again. total_frames stays as it is because excess_ms relies on it.
    mic_base += static_cast<std::int64_t>(frames);
    log::warn(kTarget, "[Processor] Emergency drift realign: dropped {} mic frames", frames);
    lead_.clear();
  } else {
    mic.ring.push_front_zeros(static_cast<std::size_t>(decision.frames) * mic.stride());
    // Lowering the baseline credits the microphone with the inserted silence, the mirror image of
    // the drop. The lead window is cleared because its values describe the rings before the
    // change.
    mic_base -= static_cast<std::int64_t>(decision.frames);
    log::warn(kTarget, "[Processor] Emergency drift realign: padded {} mic frames", decision.frames);
    lead_.clear();
  }
}

}  // namespace palvren::audio
