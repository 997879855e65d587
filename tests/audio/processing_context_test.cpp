#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <fmt/format.h>

#include "audio/processing_context.hpp"
#include "audio/sinks/frame_upload.hpp"
#include "audio_test_support.hpp"
#include "speech_fixture.hpp"

namespace palvren::audio {
namespace {

using testing::ScopedLogCapture;
using testing::SineSource;

// A detector that answers what the test sets.
struct FixedVad final : VoiceActivityDetector {
  explicit FixedVad(std::shared_ptr<float> p) : probability(std::move(p)) {}
  float analyze(std::span<const float> frame) override {
    EXPECT_EQ(frame.size(), 480u);
    return *probability;
  }
  std::shared_ptr<float> probability;
};

ProcessingParts fixed_vads(std::shared_ptr<float> mic, std::shared_ptr<float> sys) {
  auto next = std::make_shared<int>(0);
  return ProcessingParts{.vad_factory = [mic, sys, next](std::uint32_t rate) -> std::unique_ptr<VoiceActivityDetector> {
    EXPECT_EQ(rate, 48000u);
    return std::make_unique<FixedVad>((*next)++ == 0 ? mic : sys);
  }};
}

AudioPacket constant_packet(float value, std::size_t frames, AudioSource source) {
  AudioPacket p;
  p.samples.assign(frames * 2, value);
  p.sample_rate = 48000;
  p.channels = 2;
  p.source = source;
  p.timestamp_ns = 1;
  return p;
}

TEST(SourceRingTest, OverflowKeepsTheNewestAndCountsWrites) {
  SourceRing ring;
  std::vector<float> values(24000 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  ring.write(values);
  EXPECT_EQ(ring.overflows, 0u);
  std::vector<float> more(480 * 2, -1.0f);
  ring.write(more);
  EXPECT_EQ(ring.frames(), 24000u);
  EXPECT_EQ(ring.overflows, 1u);
  EXPECT_EQ(ring.ring.at(0), 960.0f);            // the oldest 480 frames are gone
  EXPECT_EQ(ring.ring.at(ring.ring.size() - 1), -1.0f);
  ring.write(std::vector<float>(2, 0.5f));         // one frame more: one more overflow
  EXPECT_EQ(ring.overflows, 2u);
  ring.write(std::vector<float>(60000, 0.25f));    // bigger than the whole ring
  EXPECT_EQ(ring.overflows, 3u);
  EXPECT_EQ(ring.frames(), 24000u);
  EXPECT_EQ(ring.total_frames, 24000u + 480u + 1u + 30000u);
}

TEST(MixTest, SilenceLetsTheOtherSourceThroughAndSumsAreLimited) {
  struct Case {
    float mic, sys, expected;
  };
  const Case cases[] = {
      {0.00005f, 0.9f, 0.9f},
      {0.9f, -0.00009f, 0.9f},
      {0.0f, 0.0f, 0.0f},
      {0.5f, 0.5f, std::tanh(0.8f)},
      {-0.7f, 0.2f, std::tanh(0.8f * -0.5f)},
      {1.0f, 1.0f, std::tanh(1.6f)},
  };
  for (const Case& c : cases) {
    // Through the 8-wide path and the scalar tail alike.
    for (std::size_t n : {std::size_t{960}, std::size_t{3}}) {
      std::vector<float> mic(n, c.mic), sys(n, c.sys), out(n, 99.0f);
      mix_frames(mic, sys, out);
      for (float v : out) EXPECT_NEAR(v, c.expected, 1e-6f) << c.mic << " + " << c.sys;
    }
  }
  std::vector<float> mic(960, 0.00005f), sys(960, 0.9f), out(960);
  mix_frames(mic, sys, out);
  EXPECT_EQ(out[0], 0.9f);  // exactly
  // Unequal lengths: the longer one decides the length; the missing side is 0.
  std::vector<float> longer(4, 0.3f), shorter(2, 0.3f), mixed(4);
  mix_frames(shorter, longer, mixed);
  EXPECT_NEAR(mixed[0], std::tanh(0.48f), 1e-6f);
  EXPECT_EQ(mixed[3], 0.3f);
}

TEST(MixTest, MatchesTanhAcrossTheRange) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  std::vector<float> mic(960), sys(960), out(960);
  for (int round = 0; round < 20; ++round) {
    for (auto& v : mic) v = dist(rng);
    for (auto& v : sys) v = dist(rng);
    mix_frames(mic, sys, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (std::abs(mic[i]) < 0.0001f || std::abs(sys[i]) < 0.0001f) continue;
      EXPECT_NEAR(out[i], std::tanh(0.8f * (mic[i] + sys[i])), 3e-7f);
    }
  }
}

TEST(SpeakerDiarizerTest, DecisionTableWithHysteresis) {
  using S = std::optional<AudioSource>;
  const S mic = AudioSource::Microphone;
  const S sys = AudioSource::SystemAudio;
  struct Case {
    float m, y;
    S previous, expected;
  };
  const Case cases[] = {
      {0.05f, 0.07f, mic, std::nullopt},
      {0.08f, 0.0f, std::nullopt, mic},
      {0.0f, 0.08f, mic, sys},
      {0.3f, 0.42f, mic, mic},      // 0.12 more is not enough to leave the microphone
      {0.3f, 0.4201f, mic, sys},
      {0.42f, 0.3f, sys, sys},
      {0.4201f, 0.3f, sys, mic},
      {0.3f, 0.3f, std::nullopt, mic},   // a tie goes to the microphone
      {0.3f, 0.31f, std::nullopt, sys},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeakerDiarizer::decide(c.m, c.y, c.previous), c.expected) << c.m << " " << c.y;
  }
}

TEST(SpeakerDiarizerTest, ScoresPenaliseEchoAndSmooth) {
  auto p_mic = std::make_shared<float>(1.0f);
  auto p_sys = std::make_shared<float>(0.0f);
  SpeakerDiarizer diarizer(std::make_unique<FixedVad>(p_mic), std::make_unique<FixedVad>(p_sys));
  std::vector<float> mic(960, 0.05f), sys(960, 0.05f);
  EXPECT_EQ(diarizer.classify(mic, sys), AudioSource::Microphone);
  // s_mic = 0.7 + 0.15, s_sys = 0.15, a_mic = 0.85 - 0.0375; smoothed from 0.
  EXPECT_NEAR(diarizer.smoothed_scores().first, 0.4f * 0.8125f, 1e-6f);
  EXPECT_NEAR(diarizer.smoothed_scores().second, 0.4f * 0.15f, 1e-6f);
  // The remote side starts to speak: M = 0.6 × 0.325 (echo penalty takes the
  // rest), Y = 0.4 × 0.85 + 0.6 × 0.06; Y exceeds M by more than 0.12.
  *p_mic = 0.0f;
  *p_sys = 1.0f;
  EXPECT_EQ(diarizer.classify(mic, sys), AudioSource::SystemAudio);
  EXPECT_NEAR(diarizer.smoothed_scores().first, 0.195f, 1e-6f);
  EXPECT_NEAR(diarizer.smoothed_scores().second, 0.376f, 1e-6f);
  // Both quieter and close together: the label holds.
  *p_sys = 0.0f;
  EXPECT_EQ(diarizer.classify(mic, sys), AudioSource::SystemAudio);
}

class ContextTest : public ::testing::Test {
 protected:
  ScopedLogCapture logs;
  std::shared_ptr<float> p_mic = std::make_shared<float>(0.0f);
  std::shared_ptr<float> p_sys = std::make_shared<float>(0.0f);
  ProcessingContext ctx{false, 20.0, fixed_vads(p_mic, p_sys)};
  std::vector<float> frame = std::vector<float>(960);

  void batch(std::initializer_list<AudioPacket> packets) {
    for (const auto& p : packets) ctx.resample_and_buffer(p);
    ctx.apply_deferred_drift_reset();
    ctx.apply_drift_correction();
  }
  int drain() {
    int n = 0;
    while (ctx.try_emit_frame(frame)) ++n;
    return n;
  }
};

TEST_F(ContextTest, MicrophoneAloneIsLabelledByLevel) {
  SineSource loud(440.0, 48000, 2, 0.5f, AudioSource::Microphone);
  AudioPacket p = loud.next(480);
  batch({p});
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  EXPECT_EQ(frame, p.samples);  // unchanged
  EXPECT_EQ(ctx.current_label, AudioSource::Microphone);
  batch({constant_packet(0.005f, 480, AudioSource::Microphone)});
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  EXPECT_EQ(ctx.current_label, std::nullopt);  // RMS below 0.01
  EXPECT_FALSE(ctx.try_emit_frame(frame));
  EXPECT_EQ(ctx.sys.frames(), 0u);
  EXPECT_EQ(ctx.output_position, 960u);
}

TEST_F(ContextTest, SystemAudioAloneIsLabelledByLevel) {
  batch({constant_packet(0.2f, 960, AudioSource::SystemAudio)});
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(ctx.current_label, AudioSource::SystemAudio);
}

TEST_F(ContextTest, BothSourcesAreEchoCancelledClassifiedAndMixed) {
  *p_mic = 1.0f;
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  EXPECT_TRUE(logs->contains("[Processor] Both sources active, deferring drift reset to end of batch"));
  EXPECT_TRUE(logs->contains("[Processor] Drift baselines set: mic_base=480f sys_base=480f"));
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  EXPECT_NEAR(frame[0], std::tanh(0.8f * 0.5f), 1e-6f);
  EXPECT_EQ(ctx.current_label, AudioSource::Microphone);
  EXPECT_EQ(ctx.sys.frames(), 0u);
}

TEST_F(ContextTest, WithoutSystemFrameTheMicrophonePassesAloneWithThePreviousLabel) {
  *p_mic = 1.0f;
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  const auto scores = ctx.diarizer.smoothed_scores();
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 100, AudioSource::SystemAudio)});
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  EXPECT_EQ(frame, std::vector<float>(960, 0.3f));  // not mixed, not cancelled
  EXPECT_EQ(ctx.current_label, AudioSource::Microphone);
  EXPECT_EQ(ctx.diarizer.smoothed_scores(), scores);  // the classifier was not run
  EXPECT_EQ(ctx.sys.frames(), 100u);
  EXPECT_FALSE(ctx.try_emit_frame(frame));  // the microphone paces the output
}

TEST_F(ContextTest, StaleSourceFallsBackToSingleSourceAndReturns) {
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  drain();
  // The microphone's last output came one packet before the first system one.
  for (int i = 0; i < 199; ++i) batch({constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  EXPECT_TRUE(ctx.both_sources_active());  // 200 packets of the other source since: still fresh
  batch({constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  EXPECT_FALSE(ctx.both_sources_active());
  EXPECT_TRUE(logs->contains("[Processor] Falling back to single-source mode: source became stale"));
  logs->clear();
  batch({constant_packet(0.3f, 480, AudioSource::Microphone)});
  EXPECT_TRUE(ctx.both_sources_active());
  EXPECT_TRUE(logs->contains("[Processor] Both sources active, deferring drift reset to end of batch"));
  EXPECT_TRUE(logs->contains("[Processor] Drift baselines set"));
}

TEST_F(ContextTest, ZeroTimestampLeavesTheRingTimestamps) {
  AudioPacket p = constant_packet(0.1f, 480, AudioSource::Microphone);
  p.timestamp_ns = 0;
  batch({p});
  EXPECT_FALSE(ctx.mic.first_timestamp_ns);
  EXPECT_EQ(ctx.mic.last_timestamp_ns, 0u);
  p.timestamp_ns = 5'000;
  batch({p});
  p.timestamp_ns = 0;
  batch({p});
  EXPECT_EQ(ctx.mic.first_timestamp_ns, 5'000u);
  EXPECT_EQ(ctx.mic.last_timestamp_ns, 5'000u);
}

TEST_F(ContextTest, MicrophoneBehindIsPaddedWithSilence) {
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  drain();
  const std::int64_t base = ctx.mic_base;
  // The system audio gets 60 ms ahead once and stays there.
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480 + 2880, AudioSource::SystemAudio)});
  drain();
  for (int i = 0; i < 216; ++i) {
    batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
    drain();
  }
  EXPECT_EQ(ctx.mic_base, base);
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  // About 60 ms (2880 frames); the compensation that started after the warm-up
  // adds the new sinc filter's start-up delay to it.
  const auto padded = logs->matching("[Processor] Emergency drift realign: padded ");
  ASSERT_EQ(padded.size(), 1u);
  const std::size_t frames = std::stoul(padded[0].substr(padded[0].find("padded ") + 7));
  EXPECT_GE(frames, 2880u);
  EXPECT_LE(frames, 2880u + 64u);
  EXPECT_EQ(ctx.mic_base, base - static_cast<std::int64_t>(frames));
  EXPECT_EQ(ctx.drift.hard_resets(), 1u);
  EXPECT_EQ(ctx.mic.ring.at(0), 0.0f);
  EXPECT_EQ(ctx.mic.ring.at(frames * 2 - 1), 0.0f);
  EXPECT_NEAR(ctx.mic.ring.at(frames * 2 + 200), 0.3f, 1e-4f);
}

TEST_F(ContextTest, DisabledDriftControllerKeepsBothSourcesMixed) {
  // The microphone runs 50 % fast: hard resets until the controller gives up.
  batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  drain();
  for (int i = 0; i < 320 && !ctx.drift.disabled(); ++i) {
    batch({constant_packet(0.3f, 720, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
    drain();
  }
  ASSERT_TRUE(ctx.drift.disabled());
  EXPECT_TRUE(logs->contains("[Processor] Drift corrections disabled; both sources stay mixed without correction"));
  for (int i = 0; i < 20; ++i) {
    batch({constant_packet(0.3f, 480, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
    EXPECT_TRUE(ctx.both_sources_active());
    drain();
  }
  EXPECT_FALSE(logs->contains("Falling back to single-source mode"));
  EXPECT_EQ(ctx.mic_resampler.drift_ppm(), 0.0);
  // A frame formed now carries both sources.
  ctx.mic.ring.clear();
  ctx.sys.ring.clear();
  batch({constant_packet(0.3f, 960, AudioSource::Microphone), constant_packet(0.2f, 480, AudioSource::SystemAudio)});
  ASSERT_TRUE(ctx.try_emit_frame(frame));
  EXPECT_NEAR(frame[0], std::tanh(0.4f), 1e-6f);
}

// Mean speech probability of the detector over `speech` scaled by `gain`.
float mean_probability(const std::vector<float>& speech, float gain) {
  auto vad = make_voice_activity_detector(48000);
  std::vector<float> frame(480);
  double sum = 0.0;
  std::size_t frames = 0;
  for (std::size_t at = 0; at + frame.size() <= speech.size(); at += frame.size(), ++frames) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = gain * speech[at + i];
    const float p = vad->analyze(frame);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    sum += p;
  }
  return frames == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(frames));
}

// Real speech: a talker is speech, and so is a quiet one; a voice 26 dB
// under a talker, the other side of a meeting that has gone quiet, is much
// less likely to be someone talking; digital silence is none.
TEST(VoiceActivityDetectorTest, SpeechIsLikelyInProportionToHowLoudlyItIsSpoken) {
  const std::vector<float> speech = testing::spoken(testing::kLocalVoice, testing::kLocalText);
  ASSERT_GT(speech.size(), 48000U * 5) << "espeak-ng or sox failed";
  struct Row {
    const char* what;
    float gain;
    float at_least;
    float at_most;
  };
  const Row rows[] = {
      {"a talker, -26 dBFS", 0.6f, 0.6f, 1.0f},
      {"a quiet talker, -35 dBFS", 0.2f, 0.4f, 1.0f},
      {"a voice 26 dB under a talker, -52 dBFS", 0.6f * 0.05f, 0.0f, 0.35f},
      {"digital silence", 0.0f, 0.0f, 0.0f},
  };
  for (const Row& row : rows) {
    const float p = mean_probability(speech, row.gain);
    std::printf("%s: mean speech probability %.2f\n", row.what, p);
    EXPECT_GE(p, row.at_least) << row.what;
    EXPECT_LE(p, row.at_most) << row.what;
  }
}

// The meeting of the audio benchmarks through the real context (echo
// cancellation, detectors, classifier) and the frame-upload sink's
// per-second majority: two talkers take turns of six seconds, the one whose
// turn it is not going on 26 dB down, the microphone hearing the
// loudspeaker 30 ms later and quieter. Each second of a turn after its
// first names the talker whose turn it is, or nobody in a pause; never the
// other one.
TEST(SpeakerDiarizerTest, TurnsOfRealSpeechAreGivenToWhoeverHasTheFloor) {
  constexpr std::size_t kRate = 48000;
  constexpr std::size_t kTurnSeconds = 6;
  constexpr std::size_t kTurns = 4;  // local, remote, local, remote
  const std::vector<float> local = testing::spoken(testing::kLocalVoice, testing::kLocalText);
  const std::vector<float> remote = testing::spoken(testing::kRemoteVoice, testing::kRemoteText);
  ASSERT_FALSE(local.empty() || remote.empty()) << "espeak-ng or sox failed";
  const std::size_t n = kTurns * kTurnSeconds * kRate;
  std::vector<float> sys(2 * n), mic(2 * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const bool local_turn = (i / (kTurnSeconds * kRate)) % 2 == 0;
    const float far = remote[i % remote.size()] * (local_turn ? 0.05f : 1.0f);
    const float near = 0.6f * local[i % local.size()] * (local_turn ? 1.0f : 0.05f);
    sys[2 * i] = 0.8f * far;
    sys[2 * i + 1] = 0.7f * far;
    mic[2 * i] = mic[2 * i + 1] = near;
  }
  constexpr std::size_t kEcho = 30 * kRate / 1000;
  for (std::size_t i = 2 * kEcho; i < mic.size(); ++i) mic[i] += 0.4f * sys[i - 2 * kEcho];

  ProcessingContext ctx{true, 20.0};
  std::vector<FrameSpeaker> frames;
  std::vector<float> out(960);
  constexpr std::size_t kPacket = 1920;  // 40 ms, as the capture hands it over
  for (std::size_t at = 0; at + kPacket <= n; at += kPacket) {
    for (AudioSource source : {AudioSource::SystemAudio, AudioSource::Microphone}) {
      const std::vector<float>& track = source == AudioSource::Microphone ? mic : sys;
      AudioPacket packet;
      packet.samples.assign(track.begin() + static_cast<std::ptrdiff_t>(2 * at),
                            track.begin() + static_cast<std::ptrdiff_t>(2 * (at + kPacket)));
      packet.sample_rate = kRate;
      packet.channels = 2;
      packet.source = source;
      packet.timestamp_ns = 1 + at * 1'000'000'000ULL / kRate;
      ctx.resample_and_buffer(packet);
      ctx.apply_deferred_drift_reset();
      ctx.apply_drift_correction();
      while (ctx.try_emit_frame(out)) frames.push_back({ctx.current_label, nullptr});
    }
  }
  const auto seconds = speakers_per_second(frames);
  ASSERT_GE(seconds.size(), kTurns * kTurnSeconds - 1);
  std::string read;
  for (std::size_t turn = 0; turn < kTurns; ++turn) {
    const AudioSource talker = turn % 2 == 0 ? AudioSource::Microphone : AudioSource::SystemAudio;
    std::size_t right = 0;
    for (std::size_t s = turn * kTurnSeconds + 1; s < (turn + 1) * kTurnSeconds && s < seconds.size(); ++s) {
      read += !seconds[s] ? '.' : *seconds[s] == AudioSource::Microphone ? 'M' : 'S';
      EXPECT_NE(seconds[s], talker == AudioSource::Microphone ? AudioSource::SystemAudio : AudioSource::Microphone)
          << "turn " << turn << ", second " << s;
      right += seconds[s] == talker ? 1 : 0;
    }
    read += '|';
    EXPECT_GE(right, kTurnSeconds - 2) << "turn " << turn;
  }
  std::printf("seconds after the first of each turn: %s\n", read.c_str());
}

// The lag (0 to 1000 sample frames) at which `frame` best matches `input`.
std::size_t best_lag(const std::vector<float>& input, std::span<const float> frame, std::size_t start) {
  std::size_t best = 0;
  double best_score = -1.0;
  for (std::size_t lag = 0; lag <= 1000 && lag <= start; ++lag) {
    double dot = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const double x = input[start + i - lag];
      dot += x * frame[i];
      norm += x * x;
    }
    const double score = norm > 0.0 ? dot / std::sqrt(norm) : 0.0;
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

TEST(ContextCancellerTest, MicrophoneKeepsItsLatencyWhenTheSystemAudioIsLate) {
  auto p_mic = std::make_shared<float>(1.0f);
  auto p_sys = std::make_shared<float>(0.0f);
  ProcessingContext ctx{true, 20.0, fixed_vads(p_mic, p_sys)};
  ASSERT_TRUE(ctx.aec_usable());
  // The local talker (noise, for a sharp match) while the remote side is silent.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  constexpr std::size_t kFrames = 60;
  std::vector<float> input(kFrames * 480);
  for (float& v : input) v = noise(rng);

  std::vector<float> frame(960);
  std::vector<std::size_t> lags;
  std::uint64_t cancelled_before = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    AudioPacket mic = constant_packet(0.0f, 480, AudioSource::Microphone);
    for (std::size_t i = 0; i < 480; ++i) mic.samples[2 * i] = mic.samples[2 * i + 1] = input[f * 480 + i];
    ctx.resample_and_buffer(mic);
    // One period the system audio comes late: 100 frames, then the rest.
    const std::size_t sys_frames = f == 30 ? 100 : f == 31 ? 860 : 480;
    ctx.resample_and_buffer(constant_packet(0.0f, sys_frames, AudioSource::SystemAudio));
    if (f == 30) cancelled_before = ctx.aec->frames_processed();
    ASSERT_TRUE(ctx.try_emit_frame(frame));
    std::vector<float> left(480);
    for (std::size_t i = 0; i < 480; ++i) left[i] = frame[2 * i];
    if (f >= 5) lags.push_back(best_lag(input, left, f * 480));
    if (f == 30) {
      EXPECT_EQ(ctx.sys.frames(), 100u);  // the late system audio waits in its ring
      EXPECT_EQ(ctx.aec->frames_processed(), cancelled_before + 1);
    }
  }
  ASSERT_FALSE(lags.empty());
  EXPECT_GT(lags.front(), 0u);  // the canceller's own delay
  for (std::size_t i = 0; i < lags.size(); ++i) EXPECT_EQ(lags[i], lags.front()) << "frame " << i + 5;
}

TEST(ContextCancellerTest, StreamDelayReachesTheCanceller) {
  ScopedLogCapture logs;
  ProcessingContext ctx{true, 20.0};
  ctx.set_stream_delay_ms(DeviceLatency{.output_ms = 190, .input_ms = 12}.stream_delay_ms());
  EXPECT_EQ(ctx.aec->stream_delay_ms(), 202u);
  EXPECT_EQ(ctx.stream_delay_ms(), 202u);
  ctx.set_stream_delay_ms(202);  // unchanged: logged once
  EXPECT_EQ(logs->count("[Processor] AEC stream delay set to 202 ms"), 1u);
  ProcessingContext without{false, 20.0};
  without.set_stream_delay_ms(30);
  EXPECT_EQ(without.stream_delay_ms(), 30u);
}

// The system audio arrives ahead of the microphone by `ahead` 10-ms packets
// (the microphone's first packets came late), then both deliver in turn.
// The canceller is handed the devices' latency less that lead.
TEST(ContextCancellerTest, SystemAudioQueuedAheadShortensTheDelayGivenToTheCanceller) {
  struct Row {
    const char* name;
    std::size_t ahead;  // system packets of 10 ms before the microphone's first
    std::uint32_t latency_ms;
    std::uint32_t delay_ms;  // what the canceller gets, within one step
  };
  const Row rows[] = {
      {"in step", 0, 200, 200},
      {"100 ms ahead", 10, 200, 100},
      {"160 ms ahead", 16, 200, 40},
      {"ahead by more than the latency", 25, 200, 0},
      {"100 ms ahead, short output path", 10, 30, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture logs;
    auto p_mic = std::make_shared<float>(0.0f);
    auto p_sys = std::make_shared<float>(0.0f);
    ProcessingContext ctx{true, 20.0, fixed_vads(p_mic, p_sys)};
    ctx.set_stream_delay_ms(row.latency_ms);
    SineSource remote(300.0, 48000, 2, 0.3f, AudioSource::SystemAudio);
    for (std::size_t i = 0; i < row.ahead; ++i) ctx.resample_and_buffer(remote.next(480));
    std::vector<float> frame(960);
    for (int f = 0; f < 100; ++f) {
      ctx.resample_and_buffer(constant_packet(0.01f, 480, AudioSource::Microphone));
      ctx.resample_and_buffer(remote.next(480));
      ctx.apply_deferred_drift_reset();
      ctx.apply_drift_correction();
      while (ctx.try_emit_frame(frame)) {
      }
    }
    // The lead stands: the system ring still holds what came ahead.
    EXPECT_EQ(ctx.sys.frames(), row.ahead * 480);
    EXPECT_NEAR(ctx.system_audio_lead_ms(), row.ahead * 10.0, 10.0);
    EXPECT_EQ(ctx.stream_delay_ms(), row.latency_ms);
    EXPECT_NEAR(static_cast<double>(ctx.aec->stream_delay_ms()), row.delay_ms, ProcessingContext::kDelayStepMs);
    EXPECT_EQ(ctx.canceller_delay_ms(), ctx.aec->stream_delay_ms());
    // Set once the lead was known, not moved by every packet after it.
    EXPECT_LE(logs->count("[Processor] AEC canceller delay"), row.ahead == 0 ? 1u : 2u);
  }
}

// A room with a 200-ms echo path whose devices report exactly that latency,
// and a system audio that runs 160 ms ahead of the microphone in the rings:
// the canceller sees the echo only 40 ms after the render frame paired with
// it (given the devices' 200 ms, it leaves nearly all of the echo).
// The remote side talks in bursts (400 ms of voice-band noise, 400 ms
// silent); in the frames paired with silent system audio the stored mix is
// the cancelled microphone alone, and the echo left there is measured.
TEST(ContextCancellerTest, EchoBehindSystemAudioQueuedAheadIsCancelledFromTheStart) {
  constexpr std::size_t kAhead = 16;     // frames of 10 ms
  constexpr std::size_t kPath = 20;      // frames of 10 ms
  constexpr std::size_t kBurst = 40;     // frames on, then as many off
  constexpr std::size_t kFrames = 500;   // five seconds
  constexpr float kEchoGain = 0.4f;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  // System audio by frame index j (frame j sounds at (j - kAhead) × 10 ms).
  std::vector<float> remote((kFrames + kAhead) * 480, 0.0f);
  float low = 0.0f;
  for (std::size_t n = 0; n < remote.size(); ++n) {
    low = 0.7f * low + 0.3f * noise(rng);
    if ((n / 480) % (2 * kBurst) < kBurst) remote[n] = low;
  }
  auto sys_packet = [&](std::size_t j) {
    AudioPacket p = constant_packet(0.0f, 480, AudioSource::SystemAudio);
    for (std::size_t i = 0; i < 480; ++i) p.samples[2 * i] = p.samples[2 * i + 1] = remote[j * 480 + i];
    return p;
  };
  auto p_mic = std::make_shared<float>(0.0f);
  auto p_sys = std::make_shared<float>(0.0f);
  ProcessingContext ctx{true, 20.0, fixed_vads(p_mic, p_sys)};
  ctx.set_stream_delay_ms(kPath * 10);
  for (std::size_t j = 0; j < kAhead; ++j) ctx.resample_and_buffer(sys_packet(j));
  std::vector<float> frame(960);
  double echo = 0.0, left = 0.0;
  for (std::size_t k = 0; k < kFrames; ++k) {
    // Microphone frame k sounds at k × 10 ms and hears system frame k + kAhead - kPath.
    AudioPacket mic = constant_packet(0.0f, 480, AudioSource::Microphone);
    const std::ptrdiff_t heard = static_cast<std::ptrdiff_t>(k + kAhead) - static_cast<std::ptrdiff_t>(kPath);
    if (heard >= 0) {
      for (std::size_t i = 0; i < 480; ++i) {
        mic.samples[2 * i] = mic.samples[2 * i + 1] = kEchoGain * remote[static_cast<std::size_t>(heard) * 480 + i];
      }
    }
    ctx.resample_and_buffer(mic);
    ctx.resample_and_buffer(sys_packet(k + kAhead));
    ctx.apply_deferred_drift_reset();
    ctx.apply_drift_correction();
    ASSERT_TRUE(ctx.try_emit_frame(frame));
    // Paired with silent system audio (frame k), one second in.
    const bool paired_silent = (k / kBurst) % 2 == 1;
    if (k >= 100 && paired_silent) {
      for (std::size_t i = 0; i < 960; ++i) {
        echo += static_cast<double>(mic.samples[i]) * mic.samples[i];
        left += static_cast<double>(frame[i]) * frame[i];
      }
    }
  }
  ASSERT_GT(echo, 0.0);
  const double left_db = 10.0 * std::log10(std::max(left, 1e-30) / echo);
  std::printf("echo left after 1 s, 160 ms of system audio ahead: %.1f dB (canceller delay %u ms)\n", left_db,
              ctx.aec->stream_delay_ms());
  EXPECT_LE(left_db, -20.0);
}

// A room with a 200-ms echo path whose devices report exactly that latency,
// played as the devices deliver it: 40-ms buffers of both sources stamped
// with their capture times on one clock, each handed over as its own batch
// with the processor's emission attempts (one for a batch without
// microphone audio, one per 10 ms of microphone audio otherwise). The system
// audio starts `sys_first_ms` before the microphone (negative: after it), so
// its ring has queued audio when the microphone's first buffer comes.
//
// The echo left beside silent system audio is measured from the
// microphone's first second on.
struct RoomRun {
  double delay_ms = 0.0;      // the canceller's delay at the end
  double lead_ms = 0.0;       // the system audio's lead at the end
  double echo_left_db = 0.0;  // what the canceller left of the echo
  double lead_error_ms = 0.0; // largest miss of the lead against the room's own clock
};

RoomRun run_stamped_room(double sys_first_ms, std::uint32_t latency_ms, bool mic_resampled = false) {
  constexpr std::size_t kBuffer = 1920;         // 40 ms
  // A resampled microphone delivers buffers that are no whole number of
  // the resampler's blocks, so that part of each waits in it.
  const std::size_t mic_buffer = mic_resampled ? 1000 : kBuffer;
  constexpr std::size_t kPath = 200 * 48;       // 200 ms in sample frames
  constexpr std::size_t kBurst = 40;            // frames of 10 ms on, then as many off
  constexpr std::size_t kTotal = 6 * 48000;     // six seconds of the room
  constexpr float kEchoGain = 0.4f;
  constexpr std::uint64_t kClock = 5'000'000'000ULL;  // the layer's clock at the room's start
  std::mt19937 rng(23);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  // The remote voice by absolute sample frame n of the room.
  std::vector<float> remote(kTotal, 0.0f);
  float low = 0.0f;
  for (std::size_t n = 0; n < remote.size(); ++n) {
    low = 0.7f * low + 0.3f * noise(rng);
    if ((n / 480) % (2 * kBurst) < kBurst) remote[n] = low;
  }
  auto silent_at = [&](std::ptrdiff_t frame) { return frame < 0 || (frame / 480) % (2 * kBurst) >= kBurst; };
  // Where each source starts, in the room's sample frames (a quarter of a
  // buffer apart, as two devices' buffers are).
  const auto offset = static_cast<std::size_t>(std::llround(std::abs(sys_first_ms) * 48.0));
  const std::size_t sys_start = sys_first_ms >= 0 ? 0 : offset + 480;
  const std::size_t mic_start = sys_first_ms >= 0 ? offset + 480 : 0;
  auto stamp = [&](std::size_t at) { return kClock + at * 1'000'000'000ULL / 48000; };

  auto p_mic = std::make_shared<float>(0.0f);
  auto p_sys = std::make_shared<float>(0.0f);
  ProcessingContext ctx{true, 20.0, fixed_vads(p_mic, p_sys)};
  ctx.set_stream_delay_ms(latency_ms);
  // A microphone whose audio goes through the sinc resampler (as a drift
  // correction or another rate sends it), which holds back a block and its
  // look-ahead.
  if (mic_resampled) ctx.mic_resampler.set_drift_compensation_ppm(50.0);
  std::vector<float> frame(960);
  RoomRun run;
  // The lead as the room knows it: where each ring's oldest sample was
  // captured (the resampler's output frame k is input frame k).
  auto check_lead = [&] {
    const auto lead = ctx.capture_lead_ms();
    if (!lead || ctx.mic.frames() == 0 || ctx.sys.frames() == 0) return;
    const double mic_head = static_cast<double>(mic_start + ctx.mic.total_frames - ctx.mic.frames());
    const double sys_head = static_cast<double>(sys_start + ctx.sys.total_frames - ctx.sys.frames());
    run.lead_error_ms = std::max(run.lead_error_ms, std::abs(*lead - (mic_head - sys_head) / 48.0));
  };
  double echo = 0.0, left = 0.0;
  std::size_t mic_at = mic_start, sys_at = sys_start;
  while (mic_at + mic_buffer <= kTotal && sys_at + kBuffer <= kTotal) {
    // The buffer that ends first is delivered first.
    const bool is_sys = sys_at + kBuffer <= mic_at + mic_buffer;
    const std::size_t size = is_sys ? kBuffer : mic_buffer;
    AudioPacket p;
    p.sample_rate = 48000;
    p.channels = 2;
    p.source = is_sys ? AudioSource::SystemAudio : AudioSource::Microphone;
    p.timestamp_ns = stamp(is_sys ? sys_at : mic_at) + 1;
    p.capture_time_ns = stamp(is_sys ? sys_at : mic_at);
    p.samples.resize(size * 2);
    for (std::size_t f = 0; f < size; ++f) {
      const std::size_t n = (is_sys ? sys_at : mic_at) + f;
      const float v = is_sys ? remote[n] : (n >= kPath ? kEchoGain * remote[n - kPath] : 0.0f);
      p.samples[2 * f] = p.samples[2 * f + 1] = v;
    }
    (is_sys ? sys_at : mic_at) += size;
    const std::uint64_t mic_before = ctx.mic.total_frames;
    ctx.resample_and_buffer(p);
    check_lead();
    ctx.apply_deferred_drift_reset();
    ctx.apply_drift_correction();
    const std::uint64_t added = ctx.mic.total_frames - mic_before;
    const std::size_t attempts = std::max<std::size_t>(1, added / 480);
    for (std::size_t a = 0; a < attempts; ++a) {
      const std::uint64_t mic_popped = ctx.mic.total_frames - ctx.mic.frames();
      if (!ctx.try_emit_frame(frame)) break;
      if (ctx.mic.total_frames - ctx.mic.frames() == mic_popped) continue;  // system audio alone
      // The microphone frame in this output frame, by its place in the room.
      const auto first = static_cast<std::ptrdiff_t>(mic_start + mic_popped);
      if (first < static_cast<std::ptrdiff_t>(mic_start + 48000)) continue;
      // (The system audio mixed in is up to a few frames older.)
      bool quiet = true;
      for (std::ptrdiff_t d = -4800; d <= 960 && quiet; d += 480) quiet = silent_at(first + d);
      bool echoing = true;
      const auto heard = first - static_cast<std::ptrdiff_t>(kPath);
      for (std::ptrdiff_t d = -960; d <= 960 && echoing; d += 480) echoing = !silent_at(heard + d);
      if (!quiet || !echoing) continue;
      for (std::size_t i = 0; i < 480; ++i) {
        const double e = kEchoGain * remote[static_cast<std::size_t>(heard) + i];
        echo += 2.0 * e * e;
        left += static_cast<double>(frame[2 * i]) * frame[2 * i] + static_cast<double>(frame[2 * i + 1]) * frame[2 * i + 1];
      }
    }
  }
  EXPECT_GT(echo, 0.0);
  run.delay_ms = ctx.aec->stream_delay_ms();
  run.lead_ms = ctx.system_audio_lead_ms();
  run.echo_left_db = 10.0 * std::log10(std::max(left, 1e-30) / std::max(echo, 1e-30));
  return run;
}

// Paired by capture time, the frames carry the devices' echo path whatever
// the offset at the start: what one source captured before the other is
// emitted alone until the system audio leads by one of its buffers (none of
// it lost unless it is more than a quarter second), the canceller is handed
// the latency less that lead, and without the latency the canceller is left
// with the whole path.
TEST(ContextCancellerTest, CaptureTimesPairTheSourcesSoTheCancellerGetsTheDevicesEchoPath) {
  struct Row {
    const char* name;
    double sys_first_ms;
    const char* aligned;  // the alignment's line (none: in step already)
    bool mic_resampled = false;
  };
  const Row rows[] = {
      {"system audio 120 ms first", 120.0, "50 ms of system audio emitted alone, 0 ms dropped"},
      {"system audio 40 ms first", 40.0, "10 ms of microphone emitted alone, 0 ms dropped"},
      {"system audio 600 ms first", 600.0, "250 ms of system audio emitted alone, 160 ms dropped"},
      {"microphone 120 ms first", -120.0, nullptr},
      {"system audio 120 ms first, microphone resampled", 120.0, "50 ms of system audio emitted alone, 0 ms dropped",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture logs;
    const RoomRun hint = run_stamped_room(row.sys_first_ms, 200, row.mic_resampled);
    const RoomRun none = run_stamped_room(row.sys_first_ms, 0, row.mic_resampled);
    std::printf("%s: canceller delay %.0f ms, system audio ahead by %.1f ms; echo left %.1f dB, without the "
                "latency %.1f dB\n",
                row.name, hint.delay_ms, hint.lead_ms, hint.echo_left_db, none.echo_left_db);
    if (row.aligned != nullptr) {
      EXPECT_TRUE(logs->contains(std::string("[Processor] Sources aligned by capture time: ") + row.aligned));
    } else {
      EXPECT_FALSE(logs->contains("[Processor] Sources aligned by capture time"));
    }
    // One system-audio buffer (40 ms), give or take a frame.
    EXPECT_GT(hint.lead_ms, 30.0 - 1.0);
    EXPECT_LT(hint.lead_ms, 50.0);
    EXPECT_LT(hint.lead_error_ms, 0.5);
    EXPECT_NEAR(hint.delay_ms, 200.0 - hint.lead_ms, ProcessingContext::kDelayStepMs / 2.0 + 1.0);
    EXPECT_LE(hint.echo_left_db, -30.0);
    EXPECT_GE(none.echo_left_db - hint.echo_left_db, 20.0);
  }
}

// A room whose echo path is `path_before` frames of 10 ms and, from frame
// `switch_at` on, `path_after` (a loudspeaker change), the sources in step.
// The devices report the latency of the path in use: the first report at
// frame `hint_at` (0: before the first packet), the new one, with the
// change of output, at the switch; `later` holds further reports. The
// remote side talks in bursts; in frames paired with its silence the output
// is the cancelled microphone alone, and the echo left there is kept per
// frame. A local talker may hold a steady 1-kHz tone (`near_tone`, its
// amplitude) throughout, and the remote side may stay silent.
struct Report {
  std::size_t at = 0;
  std::uint32_t delay_ms = 0;
  bool output_changed = false;
  bool microphone_changed = false;
};

struct SwitchingRoom {
  std::size_t path_before = 20;
  std::size_t path_after = 20;
  std::size_t switch_at = SIZE_MAX;
  std::size_t hint_at = 0;
  bool awaited = false;  // the capture layer said a report is coming
  std::size_t frames = 800;
  std::vector<Report> later;
  float near_tone = 0.0f;
  bool remote_talks = true;
};

// Reports every `every` frames over [from, to), alternating between `a_ms`
// and `b_ms` (starting with `b_ms`), each naming an output change or not.
std::vector<Report> flapping(std::size_t from, std::size_t to, std::size_t every, std::uint32_t a_ms,
                             std::uint32_t b_ms, bool output_changed) {
  std::vector<Report> out;
  for (std::size_t k = from, i = 0; k < to; k += every, ++i) {
    out.push_back({.at = k, .delay_ms = i % 2 == 0 ? b_ms : a_ms, .output_changed = output_changed});
  }
  return out;
}

constexpr double kToneHz = 1000.0;
constexpr std::size_t kToneWindow = 96;  // 2 ms: two whole periods of the tone

struct EchoPerFrame {
  std::vector<double> echo, left;
  // The stored mix (left channel), by sample: with the remote side silent,
  // the cancelled microphone.
  std::vector<float> mix;
  // What the canceller left of the echo over frames [from, to), in dB.
  double left_db(std::size_t from, std::size_t to) const {
    double e = 0.0, l = 0.0;
    for (std::size_t k = from; k < std::min(to, echo.size()); ++k) e += echo[k], l += left[k];
    return 10.0 * std::log10(std::max(l, 1e-30) / std::max(e, 1e-30));
  }
  // The weakest level of the tone in any 2-ms window of frames [from, to),
  // as an amplitude.
  double weakest_tone(std::size_t from, std::size_t to) const {
    double weakest = 1e9;
    for (std::size_t n = from * 480; n + kToneWindow <= std::min(to * 480, mix.size()); n += kToneWindow) {
      double s = 0.0, c = 0.0;
      for (std::size_t i = 0; i < kToneWindow; ++i) {
        const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(n + i) / 48000.0;
        s += mix[n + i] * std::sin(phase);
        c += mix[n + i] * std::cos(phase);
      }
      weakest = std::min(weakest, 2.0 * std::hypot(s, c) / kToneWindow);
    }
    return weakest;
  }
};

EchoPerFrame run_switching_room(const SwitchingRoom& room) {
  constexpr std::size_t kBurst = 40;
  constexpr float kEchoGain = 0.4f;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> remote(room.frames * 480, 0.0f);
  float low = 0.0f;
  for (std::size_t n = 0; n < remote.size(); ++n) {
    low = 0.7f * low + 0.3f * noise(rng);
    if (room.remote_talks && (n / 480) % (2 * kBurst) < kBurst) remote[n] = low;
  }
  std::vector<Report> reports = room.later;
  reports.push_back({.at = room.hint_at, .delay_ms = static_cast<std::uint32_t>(room.path_before * 10)});
  if (room.switch_at != SIZE_MAX) {
    reports.push_back(
        {.at = room.switch_at, .delay_ms = static_cast<std::uint32_t>(room.path_after * 10), .output_changed = true});
  }
  std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.at < b.at; });
  auto p_mic = std::make_shared<float>(0.0f);
  auto p_sys = std::make_shared<float>(0.0f);
  ProcessingContext ctx{true, 20.0, fixed_vads(p_mic, p_sys)};
  if (room.awaited) ctx.await_latency();
  EchoPerFrame out{std::vector<double>(room.frames), std::vector<double>(room.frames),
                   std::vector<float>(room.frames * 480)};
  std::vector<float> frame(960);
  auto next = reports.begin();
  for (std::size_t k = 0; k < room.frames; ++k) {
    for (; next != reports.end() && next->at == k; ++next) {
      if (next->output_changed) ctx.note_output_changed();
      if (next->microphone_changed) ctx.note_microphone_changed();
      ctx.set_stream_delay_ms(next->delay_ms);
    }
    const std::size_t path = k < room.switch_at ? room.path_before : room.path_after;
    AudioPacket mic = constant_packet(0.0f, 480, AudioSource::Microphone);
    AudioPacket sys = constant_packet(0.0f, 480, AudioSource::SystemAudio);
    for (std::size_t i = 0; i < 480; ++i) {
      const std::size_t n = k * 480 + i;
      sys.samples[2 * i] = sys.samples[2 * i + 1] = remote[n];
      const float echo = n >= path * 480 ? kEchoGain * remote[n - path * 480] : 0.0f;
      const float voice = room.near_tone * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * n / 48000.0));
      mic.samples[2 * i] = mic.samples[2 * i + 1] = echo + voice;
    }
    ctx.resample_and_buffer(mic);
    ctx.resample_and_buffer(sys);
    ctx.apply_deferred_drift_reset();
    ctx.apply_drift_correction();
    EXPECT_TRUE(ctx.try_emit_frame(frame));
    for (std::size_t i = 0; i < 480; ++i) out.mix[k * 480 + i] = frame[2 * i];
    if ((k / kBurst) % 2 == 0) continue;  // remote voice in the mix
    for (std::size_t i = 0; i < 960; ++i) {
      out.echo[k] += static_cast<double>(mic.samples[i]) * mic.samples[i];
      out.left[k] += static_cast<double>(frame[i]) * frame[i];
    }
  }
  return out;
}

// The canceller follows the latency it is told: reported before, with or
// after its first frame, and again when the loudspeaker changes together
// with the echo path, it cancels the echo from shortly after the report.
// A report the capture layer announced is awaited: the canceller starts
// with it and is never set up again for it.
TEST(ContextCancellerTest, ALatencyReportedLateOrChangedSetsTheCancellerUpForTheNewPath) {
  struct Row {
    const char* name;
    SwitchingRoom room;
    std::size_t from, to;  // frames measured
    std::size_t set_ups;   // times the canceller is set up again
  };
  const Row rows[] = {
      {"200 ms, reported before the first frame", {.path_before = 20, .hint_at = 0}, 100, 300, 0},
      {"200 ms, reported with the first frame", {.path_before = 20, .hint_at = 1}, 100, 300, 1},
      {"200 ms, reported 50 ms after the first frame", {.path_before = 20, .hint_at = 5}, 100, 300, 1},
      {"200 ms, reported 1 s after the first frame", {.path_before = 20, .hint_at = 100}, 200, 400, 1},
      {"200 ms, awaited, reported after 50 ms", {.path_before = 20, .hint_at = 5, .awaited = true}, 100, 300, 0},
      {"200 ms, awaited, reported after 300 ms", {.path_before = 20, .hint_at = 30, .awaited = true}, 100, 300, 0},
      {"30 ms, then 200 ms from 10 s", {.path_before = 3, .path_after = 20, .switch_at = 1000, .frames = 2000}, 1300,
       1900, 1},
      {"200 ms, then 30 ms from 10 s", {.path_before = 20, .path_after = 3, .switch_at = 1000, .frames = 2000}, 1300,
       1900, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture logs;
    const EchoPerFrame run = run_switching_room(row.room);
    const double left = run.left_db(row.from, row.to);
    std::printf("%s: ERLE %.1f dB (%.0f-%.0f s)\n", row.name, -left, row.from / 100.0, row.to / 100.0);
    EXPECT_LE(left, -20.0);
    EXPECT_EQ(logs->count("[Processor] Echo canceller set up again"), row.set_ups);
  }
}

// Setting the canceller up again keeps the local talker whole: the new
// engine takes over without a gap in the voice, at most once every 2 s,
// and only for a real change. A report that flaps every 100 ms still
// leaves most of the echo cancelled; the same output re-reported shorter
// (a microphone swap reads it anew) keeps the engine that works.
//
// Each row runs twice: with the remote voice for the echo left, and with a
// local talker holding a steady tone while the remote side is silent, the
// same reports and so the same set-ups, for the voice. (While the remote
// side talks, the canceller's suppression lowers the local voice anyway,
// set-up or not, which would hide a gap.)
TEST(ContextCancellerTest, SettingTheCancellerUpAgainKeepsTheLocalVoiceAndHappensOnlyForARealChange) {
  constexpr float kTone = 0.1f;
  struct Row {
    const char* name;
    SwitchingRoom room;
    std::size_t from, to;  // frames measured
    double erle_db;        // at least, over those frames
    std::size_t most_set_ups;
    std::uint32_t last_set_up_ms = 0;  // the delay the last set-up was for (0: any)
  };
  const Row rows[] = {
      {"one set-up: the loudspeaker changes at 5 s (30 to 200 ms)",
       {.path_before = 3, .path_after = 20, .switch_at = 500, .frames = 1000}, 700, 1000, 20.0, 1},
      {"the delay flapping by 30 ms every 100 ms from 2 s",
       {.path_before = 20, .frames = 2200, .later = flapping(200, 2200, 10, 200, 230, false)}, 200, 2200, 15.0, 1},
      {"the output re-announced every 100 ms, its delay flapping by 30 ms, from 2 s",
       {.path_before = 20, .frames = 2200, .later = flapping(200, 2200, 10, 200, 230, true)}, 200, 2200, 15.0, 10},
      {"a microphone swap at 5 s reads the output 50 ms shorter",
       {.path_before = 20,
        .frames = 1000,
        .later = {{.at = 500, .delay_ms = 150, .microphone_changed = true}}},
       500, 1000, 20.0, 0},
      {"another loudspeaker at 5 s (30 ms), then reports of 100 and 60 ms: the latest set up at 7 s",
       {.path_before = 20,
        .path_after = 3,
        .switch_at = 500,
        .frames = 1000,
        .later = {{.at = 550, .delay_ms = 100, .output_changed = true}, {.at = 600, .delay_ms = 60, .output_changed = true}}},
       800, 1000, 20.0, 2, 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture logs;
    const EchoPerFrame echo = run_switching_room(row.room);
    const std::size_t set_ups = logs->count("[Processor] Echo canceller set up again");
    SwitchingRoom talking = row.room;
    talking.near_tone = kTone;
    talking.remote_talks = false;
    const EchoPerFrame voice = run_switching_room(talking);
    EXPECT_EQ(logs->count("[Processor] Echo canceller set up again"), 2 * set_ups);
    // From 1 s on: the first engine's own start is before it.
    const double weakest = voice.weakest_tone(100, talking.frames);
    const double left = echo.left_db(row.from, row.to);
    std::printf("%s: ERLE %.1f dB (%.0f-%.0f s), set up again %zu times, weakest 2 ms of the local tone %.0f %%\n",
                row.name, -left, row.from / 100.0, row.to / 100.0, set_ups, 100.0 * weakest / kTone);
    EXPECT_LE(left, -row.erle_db);
    EXPECT_LE(set_ups, row.most_set_ups);
    EXPECT_GE(set_ups, std::min<std::size_t>(row.most_set_ups, 1));
    if (row.last_set_up_ms != 0) {
      const auto lines = logs->matching("[Processor] Echo canceller set up again for a delay of ");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(
          fmt::format("[Processor] Echo canceller set up again for a delay of {} ms", row.last_set_up_ms)))
          << lines.back();
    }
    EXPECT_GE(weakest, 0.5 * kTone);
  }
}

TEST(ContextConstructionTest, CancellerIsBuiltOnlyWhenEnabled) {
  ProcessingContext with(true, 20.0);
  EXPECT_TRUE(with.aec_usable());
  ProcessingContext without(false, 20.0);
  EXPECT_FALSE(without.aec);
}

}  // namespace
}  // namespace palvren::audio
