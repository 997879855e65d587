/*
 * Turns the surplus frames of both sources into a smoothed drift in milliseconds and, at most once
 * per action interval, into a number of microphone frames to drop or pad. Small drifts are
 * ignored, medium ones corrected a little at a time, and large ones in a single step. It only
 * returns decisions; the caller has to apply them.
 */
#include "audio/drift.hpp"

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"

namespace palvren::audio {
namespace {
constexpr std::string_view kTarget = "audio::drift";

std::uint64_t round_frames(double value) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(value)));
}
}  // namespace

std::string_view direction_text(DriftAction action) {
  switch (action) {
    case DriftAction::DropMic: return "drop mic";
    case DriftAction::PadMic: return "pad mic";
    case DriftAction::None: break;
  }
  return "none";
}

// The limit can raise the hard threshold but not bring it below 50 ms.
DriftController::DriftController(double drift_limit_ms) : hard_threshold_ms_(std::max(drift_limit_ms, 50.0)) {}

DriftDecision DriftController::evaluate(std::uint64_t mic_excess, std::uint64_t sys_excess) {
  ++evaluations_;
  raw_ms_ = sample_rate_ == 0 ? 0.0
                              : (static_cast<double>(mic_excess) - static_cast<double>(sys_excess)) /
                                    static_cast<double>(sample_rate_) * 1000.0;
  smoothed_ms_ = (1.0 - alpha_) * smoothed_ms_ + alpha_ * raw_ms_;
  const double magnitude = std::abs(smoothed_ms_);
  if (magnitude > max_abs_ms_) max_abs_ms_ = magnitude;

  // Measuring goes on during warmup and while disabled; only corrections are held back. With 200
  // warmup and 20 interval evaluations, the first correction can come at evaluation 219.
  if (disabled_ || evaluations_ < warmup_) return {};
  ++since_action_;
  if (since_action_ < action_interval_) return {};
  if (magnitude < soft_threshold_ms_) {
    consecutive_hard_resets_ = 0;
    return {};
  }
  since_action_ = 0;
  const DriftAction direction = smoothed_ms_ > 0.0 ? DriftAction::DropMic : DriftAction::PadMic;

  if (magnitude >= hard_threshold_ms_) {
    ++hard_resets_;
    // At 48 kHz a drift of 60 ms is corrected by 2880 frames at once.
    const std::uint64_t frames = round_frames(static_cast<double>(sample_rate_) * magnitude / 1000.0);
    ++consecutive_hard_resets_;
    log::warn(kTarget, "[DriftController] Hard reset: drift={:.2f}ms, correcting {} frames ({}) [consecutive={}]",
              smoothed_ms_, frames, direction_text(direction), consecutive_hard_resets_);
    // The average starts over, but a raw drift still at 100 ms brings it to about 64 ms within the
    // next 20 evaluations, which at a 50 ms threshold is another consecutive reset.
    smoothed_ms_ = 0.0;
    if (consecutive_hard_resets_ >= 5) {
      log::error(kTarget,
                 "[DriftController] {}x consecutive hard resets — drift is unrecoverable, disabling corrections "
                 "(processor should fall back to single-source)",
                 consecutive_hard_resets_);
      disabled_ = true;
    }
    return {direction, frames};
  }

  // Takes a tenth of what exceeds the soft threshold: 15 ms gives 10 ms × 0.1 = 1 ms, or 48
  // frames. round_frames() makes it at least one.
  const std::uint64_t frames =
      round_frames(static_cast<double>(sample_rate_) * (magnitude - soft_threshold_ms_) * 0.1 / 1000.0);
  const std::uint64_t before = soft_corrections_++;
  consecutive_hard_resets_ = 0;
  if (before % 50 == 0) {
    log::debug(kTarget, "[DriftController] Soft correction #{}: drift={:.2f}ms, correcting {} frames ({})",
               soft_corrections_, smoothed_ms_, frames, direction_text(direction));
  }
  return {direction, frames};
}

void DriftController::reset() {
  smoothed_ms_ = 0.0;
  raw_ms_ = 0.0;
  max_abs_ms_ = 0.0;
  evaluations_ = 0;
  since_action_ = 0;
  consecutive_hard_resets_ = 0;
  disabled_ = false;
}

}  // namespace palvren::audio
