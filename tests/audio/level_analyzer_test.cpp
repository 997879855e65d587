/*
 * Checks an analyzer that collects mono audio as a window of up to 640 values at 16 kHz and turns
 * it into ten band levels when a snapshot is taken. The analyzer must be active before it is fed,
 * and its window goes stale with time, which the fixture controls through a clock that returns a
 * plain variable. The upper edge of the bands comes from an environment variable, cleared around
 * each fixture test so that neither the shell nor another test can shift them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "audio/level_analyzer.hpp"

namespace palvren::audio {
namespace {

using namespace std::chrono_literals;

class LevelAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PALVREN_DESKTOP_MAX_VOICE_HZ"); }
  void TearDown() override { unsetenv("PALVREN_DESKTOP_MAX_VOICE_HZ"); }

  RealtimeAudioAnalyzer::TimePoint now{};
  // The lambda reads now, so now must stay declared first to be initialized before the analyzer
  // can ask for the time.
  RealtimeAudioAnalyzer analyzer{[this] { return now; }};

  // Each call starts at phase zero, so successive blocks join smoothly only if they hold whole
  // cycles: 480 values of 1000 Hz at 48 kHz hold exactly ten.
  static std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t n, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    return out;
  }
};

// Sixteen is the size before a first spectrum; later snapshots have ten levels, so the size tells
// the two states apart.
TEST_F(LevelAnalyzerTest, FreshAnalyzerReportsSixteenZeros) {
  EXPECT_EQ(analyzer.compute_levels_snapshot(), std::vector<float>(16, 0.0f));
}

TEST_F(LevelAnalyzerTest, FeedsAreIgnoredWhileInactive) {
  // These 640 values would fill the window if they were accepted.
  analyzer.feed_mono_f32(16000, sine(1000, 16000, 640, 1.0f));
  analyzer.set_active(true);
  EXPECT_EQ(analyzer.compute_levels_snapshot(), std::vector<float>(16, 0.0f));  // nothing was fed
}

TEST_F(LevelAnalyzerTest, FullScaleSineRaisesItsBand) {
  analyzer.set_active(true);
  // 1000 Hz is bin 16 exactly: band 16 × 62.5 ÷ 2000 × 10 = 5.
  for (int i = 0; i < 4; ++i) analyzer.feed_mono_f32(48000, sine(1000, 48000, 480, 1.0f));
  // Four blocks of 480 at 48 kHz come to 640 values at 16 kHz, a full window.
  const auto levels = analyzer.compute_levels_snapshot();
  ASSERT_EQ(levels.size(), 10u);
  const auto loudest = std::max_element(levels.begin(), levels.end()) - levels.begin();
  EXPECT_EQ(loudest, 5);
  EXPECT_GT(levels[5], 0.8f);
  EXPECT_LT(levels[0], 0.3f);
  EXPECT_LT(levels[9], 0.3f);
}

TEST_F(LevelAnalyzerTest, ShortWindowKeepsThePreviousLevels) {
  analyzer.set_active(true);
  analyzer.feed_mono_f32(16000, sine(500, 16000, 640, 0.5f));
  const auto first = analyzer.compute_levels_snapshot();
  ASSERT_EQ(first.size(), 10u);
  analyzer.clear();
  analyzer.feed_mono_f32(16000, sine(3000, 16000, 100, 0.5f));
  // Ten zeros, not sixteen: the band count of the first snapshot outlives clear, while its values
  // do not.
  EXPECT_EQ(analyzer.compute_levels_snapshot(), std::vector<float>(10, 0.0f));  // cleared, then too short
}

TEST_F(LevelAnalyzerTest, StaleWindowReturnsZerosAndIsEmptied) {
  analyzer.set_active(true);
  analyzer.feed_mono_f32(16000, sine(500, 16000, 640, 0.5f));
  now += 150ms;
  // The limit is exclusive: 150 ms still counts as live, 151 ms does not. 500 Hz falls in band 2,
  // as 500 ÷ 2000 × 10 = 2.5.
  EXPECT_GT(analyzer.compute_levels_snapshot()[2], 0.5f);  // 150 ms is not yet stale
  now += 1ms;
  EXPECT_EQ(analyzer.compute_levels_snapshot(), std::vector<float>(10, 0.0f));
  // The window was emptied: a short feed does not reach the FFT size.
  analyzer.feed_mono_f32(16000, sine(500, 16000, 200, 0.5f));
  EXPECT_EQ(analyzer.compute_levels_snapshot(), std::vector<float>(10, 0.0f));
}

TEST_F(LevelAnalyzerTest, LongBlockKeepsItsNewest640Values) {
  analyzer.set_active(true);
  // 160 values of a loud tone, then 640 of silence: only the silence stays.
  std::vector<float> block = sine(500, 16000, 800, 1.0f);
  std::fill(block.begin() + 160, block.end(), 0.0f);
  // Fed at 16 kHz, the block needs no rate change, so the cut falls exactly where the tone ends.
  analyzer.feed_mono_f32(16000, block);
  const auto levels = analyzer.compute_levels_snapshot();
  for (float v : levels) EXPECT_EQ(v, 0.0f);
}

TEST(LevelAnalyzerEnvTest, UpperFrequencyParsing) {
  // Valid numbers are limited to 500 to 8000 Hz, and a leading plus is accepted. Text that does
  // not parse gives the default of 2000, as does 99999999999, which is not limited to 8000.
  const std::pair<const char*, float> cases[] = {
      {nullptr, 2000.0f}, {"100", 500.0f},  {"20000", 8000.0f}, {"+3000", 3000.0f}, {" 3000", 2000.0f},
      {"-3000", 2000.0f}, {"30a0", 2000.0f}, {"", 2000.0f},        {"+", 2000.0f},     {"99999999999", 2000.0f},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(RealtimeAudioAnalyzer::upper_frequency_from(text), expected) << (text ? text : "(unset)");
  }
}

TEST_F(LevelAnalyzerTest, EnvironmentMovesTheBands) {
  // Set after the analyzer was constructed and still effective, so the value is not fixed at
  // construction.
  setenv("PALVREN_DESKTOP_MAX_VOICE_HZ", "+4000", 1);
  analyzer.set_active(true);
  analyzer.feed_mono_f32(16000, sine(1000, 16000, 640, 1.0f));
  const auto levels = analyzer.compute_levels_snapshot();
  EXPECT_EQ(std::max_element(levels.begin(), levels.end()) - levels.begin(), 2);  // 1000 ÷ 4000 × 10
}

}  // namespace
}  // namespace palvren::audio
