#pragma once
// The elapsed recording time beside the status item, refreshed twice a
// second while a recording runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace palvren::tray {

// "mm:ss" below one hour, "h:mm:ss" from then on; a negative time is 0.
std::string format_recording_time(std::int64_t elapsed_ms);
// Formats the time since `started_at_unix_ms` and writes it as the status
// item's title (when the status item is registered).
void render_recording_title(const shell::App& app, std::int64_t started_at_unix_ms);

class RecordingTimer {
 public:
  RecordingTimer() = default;
  ~RecordingTimer();
  RecordingTimer(const RecordingTimer&) = delete;
  RecordingTimer& operator=(const RecordingTimer&) = delete;

  // Stops a running timer, shows the time at once and starts a new one.
  void start(const shell::App& app, std::int64_t started_at_unix_ms);
  // Stops the running timer and clears the title.
  void cancel(const shell::App& app);
  // Whether a timer task is meant to run.
  bool running() const;

  struct StopSignal;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace palvren::tray
