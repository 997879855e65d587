#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/aec.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

EchoCancellerEngine make_engine() {
  auto engine = EchoCancellerEngine::create(AecConfig{}, 2);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().display());
  return std::move(*engine);
}

TEST(EchoCancellerTest, LogsItsConfiguration) {
  testing::ScopedLogCapture logs;
  auto engine = make_engine();
  EXPECT_TRUE(logs->contains("[AEC] Initialized: 2ch, suppression=Moderate, hpf=true, ns=false"));
  EXPECT_EQ(engine.frame_len(), 960u);
  EXPECT_TRUE(engine.enabled());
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

// Speech-like far-end audio: low-passed noise with a syllable-rate envelope.
std::vector<float> far_end(std::size_t frames) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> out(frames * 2);
  float lp = 0.0f;
  for (std::size_t n = 0; n < frames; ++n) {
    lp = 0.7f * lp + 0.3f * noise(rng);
    const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * static_cast<float>(n) / 48000.0f);
    out[2 * n] = 2.0f * lp * envelope;
    out[2 * n + 1] = 1.8f * lp * envelope;
  }
  return out;
}

TEST(EchoCancellerTest, RemovesADelayedEchoOfTheSystemAudio) {
  auto engine = make_engine();
  constexpr std::size_t kFrames = 800;  // 8 s
  constexpr std::size_t kDelay = 40 * 48;  // 40 ms between loudspeaker and microphone
  const auto render = far_end(kFrames * 480);
  std::vector<float> capture(render.size(), 0.0f);
  for (std::size_t i = kDelay * 2; i < capture.size(); ++i) capture[i] = 0.5f * render[i - kDelay * 2];

  double energy_in = 0.0;
  double energy_out = 0.0;
  std::vector<float> mic(960);
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::span<const float> sys(render.data() + f * 960, 960);
    std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(f * 960), 960, mic.begin());
    ASSERT_TRUE(engine.feed_render_frame(sys));
    double in = 0.0;
    for (float v : mic) in += static_cast<double>(v) * v;
    ASSERT_TRUE(engine.process_capture_frame(mic));
    if (f >= kFrames / 2) {  // after convergence
      energy_in += in;
      for (float v : mic) energy_out += static_cast<double>(v) * v;
    }
  }
  const double reduction_db = 10.0 * std::log10(energy_in / energy_out);
  EXPECT_GT(reduction_db, 10.0);
  EXPECT_EQ(engine.frames_processed(), kFrames);
}

}  // namespace
}  // namespace palvren::audio
