/*
 * Drives DriftController one evaluation at a time with two sample-frame counts, the microphone's
 * first, and checks the decisions returned. The difference becomes milliseconds at 48 kHz, is
 * smoothed, and is acted on only at action points 20 evaluations apart, the first being number
 * 219. A moderate drift gets a small partial correction, one past the hard threshold a full one,
 * and five hard ones in a row switch corrections off until reset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/drift.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

using testing::ScopedLogCapture;

TEST(DriftControllerTest, HardThresholdIsAtLeastFiftyMilliseconds) {
  // The given value counts only above 50 ms, so the tests below, which pass 20, all work with a
  // hard limit of 50.
  EXPECT_EQ(DriftController(20.0).hard_threshold_ms(), 50.0);
  EXPECT_EQ(DriftController(80.0).hard_threshold_ms(), 80.0);
}

TEST(DriftControllerTest, ConstantTenMillisecondExcessGivesASoftCorrectionAtTheFirstActionPoint) {
  DriftController drift(20.0);
  DriftDecision first;
  std::uint64_t at = 0;
  // The bound of 400 makes a missing decision fail the checks below instead of looping forever.
  for (std::uint64_t i = 1; i <= 400 && first.action == DriftAction::None; ++i) {
    first = drift.evaluate(480, 0);
    at = i;
    EXPECT_DOUBLE_EQ(drift.raw_ms(), 10.0);
  }
  // Warm-up ends at evaluation 200; the 20th evaluation after it is the first action point.
  EXPECT_EQ(at, 219u);
  const double s = drift.smoothed_ms();
  // Each evaluation keeps 95% of the old value and adds 5% of the new, starting from zero. After
  // 219 rounds that is about 9.9999 ms.
  EXPECT_NEAR(s, 10.0 * (1.0 - std::pow(0.95, 219)), 1e-9);
  EXPECT_EQ(first.action, DriftAction::DropMic);
  // A soft correction takes a tenth of what exceeds 5 ms: about 0.5 ms here, or 24 frames.
  EXPECT_EQ(first.frames, static_cast<std::uint64_t>(std::llround(48000.0 * (s - 5.0) * 0.1 / 1000.0)));
  EXPECT_EQ(drift.soft_corrections(), 1u);
  EXPECT_EQ(drift.hard_resets(), 0u);
}

TEST(DriftControllerTest, FiveHardResetsInARowDisableCorrections) {
  ScopedLogCapture logs;
  DriftController drift(20.0);
  std::vector<std::uint64_t> actions;
  for (std::uint64_t i = 1; i <= 600; ++i) {
    const DriftDecision d = drift.evaluate(4800, 0);  // 100 ms ahead, always
    if (d.action != DriftAction::None) {
      EXPECT_EQ(d.action, DriftAction::DropMic);
      actions.push_back(i);
    }
  }
  // The input never reacts to the corrections, so each action point sees the full drift. Nothing
  // follows 299, although the loop runs on to 600.
  EXPECT_EQ(actions, (std::vector<std::uint64_t>{219, 239, 259, 279, 299}));
  EXPECT_EQ(drift.hard_resets(), 5u);
  EXPECT_TRUE(drift.disabled());
  EXPECT_EQ(logs->count("consecutive hard resets — drift is unrecoverable"), 1u);
  EXPECT_TRUE(logs->contains("[DriftController] 5x consecutive hard resets"));
  EXPECT_EQ(logs->count("[DriftController] Hard reset: drift="), 5u);
  EXPECT_TRUE(logs->contains("(drop mic) [consecutive=5]"));

  drift.reset();
  EXPECT_FALSE(drift.disabled());
  EXPECT_EQ(drift.evaluations(), 0u);
  EXPECT_EQ(drift.smoothed_ms(), 0.0);
  EXPECT_EQ(drift.max_abs_ms(), 0.0);
  EXPECT_EQ(drift.hard_resets(), 5u);  // counters survive the reset
  // The reset also restarts the warm-up, so even 100 ms of drift causes no action yet.
  for (int i = 0; i < 199; ++i) EXPECT_EQ(drift.evaluate(4800, 0).action, DriftAction::None);
}

TEST(DriftControllerTest, QuietActionPointBreaksTheRunOfHardResets) {
  DriftController drift(20.0);
  for (int i = 0; i < 219; ++i) drift.evaluate(4800, 0);
  EXPECT_EQ(drift.consecutive_hard_resets(), 1u);
  // Back in step: the next action point is quiet and clears the run.
  for (int i = 0; i < 40; ++i) drift.evaluate(0, 0);
  EXPECT_EQ(drift.consecutive_hard_resets(), 0u);
  EXPECT_FALSE(drift.disabled());
}

TEST(DriftControllerTest, MicrophoneBehindPads) {
  DriftController drift(20.0);
  DriftDecision d;
  // Each pass overwrites d, so the checks see the decision of evaluation 219. 2880 frames are 60
  // ms, past the hard limit, so the whole gap is padded.
  for (int i = 0; i < 219; ++i) d = drift.evaluate(0, 2880);
  EXPECT_EQ(d.action, DriftAction::PadMic);
  EXPECT_EQ(d.frames, 2880u);  // 48000 × 60 ÷ 1000, smoothed to within a rounding step
  EXPECT_EQ(direction_text(d.action), "pad mic");
}

}  // namespace
}  // namespace palvren::audio
