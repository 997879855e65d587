#pragma once
// Frequency-band levels of the live recording for the spectrum the web
// interface draws. Fed with mono audio by the monitor sink, polled through a
// command; the two sides meet only at short-held locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace palvren::audio {

class RealtimeAudioAnalyzer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFn = std::function<TimePoint()>;

  // `now` reads the monotonic clock (steady_clock when empty).
  explicit RealtimeAudioAnalyzer(NowFn now = {});
  ~RealtimeAudioAnalyzer();
  RealtimeAudioAnalyzer(const RealtimeAudioAnalyzer&) = delete;
  RealtimeAudioAnalyzer& operator=(const RealtimeAudioAnalyzer&) = delete;

  // Adds mono audio of any rate to the analysis window (only while active).
  void feed_mono_f32(std::uint32_t sample_rate, std::span<const float> samples);
  // Empties the window, zeroes the levels, forgets the last feed.
  void clear();
  // The band levels, each 0.0 to 1.0: 16 zeros before the first analysed
  // audio, then 10 bands; zeros once no audio came for 150 ms.
  std::vector<float> compute_levels_snapshot();

  // Feeding is accepted only while active; the recording manager switches it.
  void set_active(bool active) { active_.store(active); }
  bool is_active() const { return active_.load(); }

  // Upper band frequency from "PALVREN_DESKTOP_MAX_VOICE_HZ" (absent or
  // invalid: 2000 Hz; otherwise limited to 500–8000 Hz).
  static float upper_frequency_from(const char* value);

  static constexpr std::size_t kWindow = 640;
  static constexpr std::size_t kFftSize = 256;
  static constexpr std::uint32_t kAnalysisRate = 16000;

 private:
  struct Plan;

  NowFn now_;
  std::mutex samples_mutex_;
  std::vector<float> samples_;
  std::mutex levels_mutex_;
  std::vector<float> levels_;
  std::mutex planner_mutex_;
  std::map<std::size_t, std::unique_ptr<Plan>> plans_;
  std::mutex feed_at_mutex_;
  std::optional<TimePoint> last_feed_at_;
  std::mutex scratch_mutex_;
  std::vector<float> scratch_;
  std::atomic<bool> active_{false};
};

}  // namespace palvren::audio
