#pragma once
// Estimates the clock drift between the microphone and the system audio from
// the frames each has delivered, smooths it and decides on corrections.

#include <cstdint>
#include <string_view>

namespace palvren::audio {

enum class DriftAction { None, DropMic, PadMic };
// "drop mic", "pad mic" ("none" for None).
std::string_view direction_text(DriftAction action);

struct DriftDecision {
  DriftAction action = DriftAction::None;
  std::uint64_t frames = 0;
  bool operator==(const DriftDecision&) const = default;
};

class DriftController {
 public:
  explicit DriftController(double drift_limit_ms);

  DriftDecision evaluate(std::uint64_t mic_excess, std::uint64_t sys_excess);
  // The deferred reset: measurement restarts, corrections are re-enabled; the
  // correction counters keep counting.
  void reset();

  double soft_threshold_ms() const { return soft_threshold_ms_; }
  double hard_threshold_ms() const { return hard_threshold_ms_; }
  double smoothed_ms() const { return smoothed_ms_; }
  double raw_ms() const { return raw_ms_; }
  double max_abs_ms() const { return max_abs_ms_; }
  std::uint64_t evaluations() const { return evaluations_; }
  std::uint64_t warmup() const { return warmup_; }
  std::uint64_t soft_corrections() const { return soft_corrections_; }
  std::uint64_t hard_resets() const { return hard_resets_; }
  std::uint32_t consecutive_hard_resets() const { return consecutive_hard_resets_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  bool disabled() const { return disabled_; }

 private:
  double soft_threshold_ms_ = 5.0;
  double hard_threshold_ms_;
  double smoothed_ms_ = 0.0;
  double alpha_ = 0.05;
  std::uint64_t evaluations_ = 0;
  std::uint64_t warmup_ = 200;
  double raw_ms_ = 0.0;
  std::uint64_t soft_corrections_ = 0;
  std::uint64_t hard_resets_ = 0;
  double max_abs_ms_ = 0.0;
  std::uint32_t sample_rate_ = 48000;
  std::uint32_t since_action_ = 0;
  std::uint32_t action_interval_ = 20;
  std::uint32_t consecutive_hard_resets_ = 0;
  bool disabled_ = false;
};

}  // namespace palvren::audio
