#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "audio/aec.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

constexpr std::size_t kRate = 48000;
// The canceller's band-split filter bank delays its output by this many
// sample frames; measurements compare input and output blocks shifted by it.
constexpr std::size_t kCancellerLag = 382;

EchoCancellerEngine make_engine(AecConfig config = {}) {
  auto engine = EchoCancellerEngine::create(config, 2);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().display());
  return std::move(*engine);
}

TEST(EchoCancellerTest, LogsItsConfiguration) {
  const std::pair<AecSuppressionLevel, const char*> levels[] = {
      {AecSuppressionLevel::Low, "[AEC] Initialized: 2ch, suppression=Low, hpf=true, ns=false"},
      {AecSuppressionLevel::Moderate, "[AEC] Initialized: 2ch, suppression=Moderate, hpf=true, ns=false"},
  };
  for (const auto& [level, line] : levels) {
    testing::ScopedLogCapture logs;
    auto engine = make_engine(AecConfig{.suppression = level});
    EXPECT_TRUE(logs->contains(line)) << line;
    EXPECT_EQ(engine.frame_len(), 960u);
    EXPECT_TRUE(engine.enabled());
  }
  EXPECT_EQ(AecConfig{}.suppression, AecSuppressionLevel::Moderate);
}

TEST(EchoCancellerTest, RejectsFramesOfTheWrongLength) {
  auto engine = make_engine();
  std::vector<float> short_frame(480, 0.1f);
  auto fed = engine.feed_render_frame(short_frame);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind(), AudioError::Kind::Other);
  EXPECT_EQ(fed.error().display(), "AEC frame length mismatch: got 480 samples, expected 960 (2ch × 480)");

  std::vector<float> frame(960, 0.0f);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine.feed_render_frame(frame));
    ASSERT_TRUE(engine.process_capture_frame(frame));
  }
  EXPECT_EQ(engine.frames_processed(), 3u);
  auto failed = engine.process_capture_frame(short_frame);
  EXPECT_FALSE(failed);
  EXPECT_EQ(short_frame, std::vector<float>(480, 0.1f));
  EXPECT_EQ(engine.frames_processed(), 3u);
}

TEST(EchoCancellerTest, StreamDelayIsKeptWithinWhatTheCancellerAccepts) {
  auto engine = make_engine(AecConfig{.stream_delay_ms = 40});
  EXPECT_EQ(engine.stream_delay_ms(), 40u);
  engine.set_stream_delay_ms(230);
  EXPECT_EQ(engine.stream_delay_ms(), 230u);
  engine.set_stream_delay_ms(2000);
  EXPECT_EQ(engine.stream_delay_ms(), EchoCancellerEngine::kMaxStreamDelayMs);
  EXPECT_EQ((DeviceLatency{.output_ms = 180, .input_ms = 25}).stream_delay_ms(), 205u);
}

// Speech-like sound at 48 kHz, mono: noise shaped to the voice band (a
// three-pole low-pass at 1.5 kHz and a gentle high-pass) under a
// syllable-rate envelope with a short pause between syllables.
std::vector<float> speech_like(std::size_t frames, unsigned seed, double syllables_hz, double phase, double gain) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double a = std::exp(-2.0 * std::numbers::pi * 1500.0 / kRate);
  double l1 = 0, l2 = 0, l3 = 0, high = 0, previous = 0;
  std::vector<float> out(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / kRate;
    l1 = a * l1 + (1 - a) * noise(rng);
    l2 = a * l2 + (1 - a) * l1;
    l3 = a * l3 + (1 - a) * l2;
    high = 0.98 * (high + l3 - previous);
    previous = l3;
    const double s = std::sin(2.0 * std::numbers::pi * syllables_hz * t + phase);
    out[n] = static_cast<float>(gain * 0.6 * high * (s > 0.0 ? std::sqrt(s) : 0.0));
  }
  return out;
}

// The loudspeaker-to-microphone path of a small room: the direct sound after
// `path_ms`, then 150 reflections decaying over the following 60 ms.
std::vector<float> room_echo(const std::vector<float>& far, std::uint32_t path_ms) {
  struct Tap {
    std::size_t delay;
    float gain;
  };
  const std::size_t direct = path_ms * kRate / 1000;
  std::vector<Tap> taps{{direct, 0.5f}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sign(-1.0f, 1.0f);
  for (int k = 0; k < 150; ++k) {
    const std::size_t d = 96 + static_cast<std::size_t>(k / 150.0 * 58 * 48) + rng() % 40;
    taps.push_back({direct + d, 0.35f * sign(rng) * std::exp(-static_cast<float>(d) / (0.015f * kRate))});
  }
  std::vector<float> echo(far.size(), 0.0f);
  for (const Tap& tap : taps) {
    for (std::size_t i = tap.delay; i < far.size(); ++i) echo[i] += tap.gain * far[i - tap.delay];
  }
  return echo;
}

// Runs far end and microphone (mono, the right channel at 0.9 of the left)
// through a stereo engine in lockstep; returns the output's left channel.
std::vector<float> cancel(EchoCancellerEngine& engine, const std::vector<float>& far, const std::vector<float>& mic) {
  std::vector<float> out(mic.size(), 0.0f);
  std::vector<float> render(960), capture(960);
  for (std::size_t f = 0; (f + 1) * 480 <= mic.size(); ++f) {
    for (std::size_t i = 0; i < 480; ++i) {
      render[2 * i] = far[f * 480 + i];
      render[2 * i + 1] = 0.9f * far[f * 480 + i];
      capture[2 * i] = mic[f * 480 + i];
      capture[2 * i + 1] = 0.9f * mic[f * 480 + i];
    }
    EXPECT_TRUE(engine.feed_render_frame(render));
    EXPECT_TRUE(engine.process_capture_frame(capture));
    for (std::size_t i = 0; i < 480; ++i) out[f * 480 + i] = capture[2 * i];
  }
  return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// Echo energy in, over residual energy out, between two times in seconds.
double erle_db(const std::vector<float>& echo, const std::vector<float>& out, double from_s, double to_s) {
  const auto from = static_cast<std::size_t>(from_s * kRate);
  const auto to = static_cast<std::size_t>(to_s * kRate);
  return 10.0 * std::log10(energy(echo, from, to) / energy(out, from + kCancellerLag, to + kCancellerLag));
}

// Median over the 100 ms blocks in which the near end speaks (a tenth of
// its mean block energy or more) of near-end energy over output energy, dB.
double median_loss_db(const std::vector<float>& near, const std::vector<float>& out, double from_s) {
  constexpr std::size_t kBlock = kRate / 10;
  const auto from = static_cast<std::size_t>(from_s * kRate);
  const std::size_t end = near.size() - kCancellerLag;
  const double mean_block = energy(near, from, end) / (static_cast<double>(end - from) / kBlock);
  std::vector<double> losses;
  for (std::size_t b = from; b + kBlock <= end; b += kBlock) {
    const double e = energy(near, b, b + kBlock);
    if (e < 0.1 * mean_block) continue;
    losses.push_back(10.0 * std::log10(e / energy(out, b + kCancellerLag, b + kBlock + kCancellerLag)));
  }
  std::sort(losses.begin(), losses.end());
  return losses.empty() ? 0.0 : losses[losses.size() / 2];
}

struct Room {
  std::vector<float> far;
  std::vector<float> near;
  std::vector<float> echo;
  std::vector<float> silence;
};

// Ten seconds of a remote talker through a room; the local talker speaks
// at a natural distance, about 10 dB above the echo at the microphone.
Room make_room(std::uint32_t path_ms) {
  Room r;
  r.far = speech_like(10 * kRate, 1, 4.0, 0.0, 1.0);
  r.near = speech_like(10 * kRate, 2, 3.3, 1.3, 3.0);
  r.echo = room_echo(r.far, path_ms);
  r.silence.assign(r.far.size(), 0.0f);
  return r;
}

struct Figures {
  double erle_start_db;  // 1 to 3 s
  double erle_db;        // 5 to 8 s
  double near_alone_db;  // level change of the near end without far end
  double double_talk_loss_db;
};

Figures measure(const Room& room, const AecConfig& config) {
  Figures f{};
  {
    auto engine = make_engine(config);
    const auto out = cancel(engine, room.far, room.echo);
    f.erle_start_db = erle_db(room.echo, out, 1.0, 3.0);
    f.erle_db = erle_db(room.echo, out, 5.0, 8.0);
  }
  {
    auto engine = make_engine(config);
    const auto out = cancel(engine, room.silence, room.near);
    const std::size_t end = room.near.size() - kCancellerLag;
    f.near_alone_db = 10.0 * std::log10(energy(out, kRate + kCancellerLag, room.near.size()) / energy(room.near, kRate, end));
  }
  {
    // The remote side talks alone for 5 s, then both talk.
    std::vector<float> near = room.near;
    std::fill_n(near.begin(), 5 * kRate, 0.0f);
    std::vector<float> mic(near.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = room.echo[i] + near[i];
    auto engine = make_engine(config);
    const auto out = cancel(engine, room.far, mic);
    f.double_talk_loss_db = median_loss_db(near, out, 5.0);
  }
  return f;
}

TEST(EchoCancellerTest, CancelsARoomAndKeepsTheLocalVoice) {
  struct Row {
    const char* name;
    std::uint32_t path_ms;
    std::uint32_t hint_ms;
  };
  const Row rows[] = {
      {"built-in speakers, 30 ms path", 30, 30},
      {"Bluetooth or HDMI, 200 ms path", 200, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Figures f = measure(make_room(row.path_ms), AecConfig{.stream_delay_ms = row.hint_ms});
    std::printf("%s: ERLE %.1f dB (1-3 s) %.1f dB (5-8 s), near end alone %+.2f dB, double-talk median loss %.2f dB\n",
                row.name, f.erle_start_db, f.erle_db, f.near_alone_db, f.double_talk_loss_db);
    EXPECT_GE(f.erle_db, 25.0);
    // With the delay hint the filter sits on the echo from the start.
    EXPECT_GE(f.erle_start_db, 20.0);
    EXPECT_NEAR(f.near_alone_db, 0.0, 1.0);
    // Moderate suppression: the local voice loses 5 to 6 dB while both talk.
    EXPECT_LE(f.double_talk_loss_db, 6.5);
  }
}

TEST(EchoCancellerTest, WithoutTheDelayHintALongPathIsBarelyCancelledAtFirst) {
  const Room room = make_room(200);
  auto engine = make_engine(AecConfig{.stream_delay_ms = 0});
  const auto out = cancel(engine, room.far, room.echo);
  EXPECT_LT(erle_db(room.echo, out, 1.0, 3.0), 10.0);
}

TEST(EchoCancellerTest, ModerateSuppressionTakesMoreOfTheLocalVoice) {
  const Room room = make_room(30);
  const Figures low = measure(room, AecConfig{.suppression = AecSuppressionLevel::Low, .stream_delay_ms = 30});
  const Figures moderate =
      measure(room, AecConfig{.suppression = AecSuppressionLevel::Moderate, .stream_delay_ms = 30});
  std::printf("double-talk median loss: Low %.2f dB, Moderate %.2f dB; ERLE (5-8 s): Low %.1f dB, Moderate %.1f dB\n",
              low.double_talk_loss_db, moderate.double_talk_loss_db, low.erle_db, moderate.erle_db);
  EXPECT_GT(moderate.double_talk_loss_db, low.double_talk_loss_db + 1.0);
  EXPECT_GT(moderate.double_talk_loss_db, 4.0);
}

}  // namespace
}  // namespace palvren::audio
