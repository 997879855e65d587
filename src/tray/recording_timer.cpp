/*
 * Keeps a recording's elapsed time in the status item's title through a spawned task that renders
 * on a 500 ms tick until it is stopped. Each run has its own stop signal, shared between the timer
 * object and the task, so ending one run cannot end its successor. Starting, cancelling and
 * destroying take the signal out of stop_ under mutex_ and fire it after that lock is released.
 */
#include "tray/recording_timer.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tray/system_tray.hpp"

namespace palvren::tray {

// Fired once: the task sees the flag after its current tick, and an abort
// ends it at its current suspension point.
struct RecordingTimer::StopSignal {
  std::atomic<bool> fired{false};
  std::mutex mutex;
  rt::JoinHandle<void> task;

  void fire() {
    fired.store(true);
    std::lock_guard lock(mutex);
    if (task.valid()) task.abort();
  }
  // Whichever of fire() and attach() gets the mutex second does the abort: fired is set before
  // fire() locks, so a task attached after the stop is still aborted here.
  void attach(rt::JoinHandle<void> handle) {
    std::lock_guard lock(mutex);
    task = std::move(handle);
    if (fired.load()) task.abort();
  }
};

namespace {

constexpr auto kInterval = std::chrono::milliseconds(500);

rt::Task<void> run_timer(shell::App app, std::shared_ptr<RecordingTimer::StopSignal> stop,
                         std::int64_t started_at_unix_ms) {
  rt::Interval interval(kInterval);
  auto first = interval.tick();
  co_await std::move(first);
  while (!stop->fired.load()) {
    auto tick = interval.tick();
    co_await std::move(tick);
    // A stop may arrive while the tick is awaited, so the flag is read again before a title is
    // written.
    if (stop->fired.load()) break;
    render_recording_title(app, started_at_unix_ms);
  }
}

std::int64_t utc_now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace

std::string format_recording_time(std::int64_t elapsed_ms) {
  if (elapsed_ms < 0) elapsed_ms = 0;
  const auto hours = elapsed_ms / 3'600'000;
  // 3,725,000 ms gives hours 1, minutes (3725 % 3600) / 60 = 2 and seconds 5, so "1:02:05";
  // 3,599,999 ms still gives "59:59".
  const auto minutes = (elapsed_ms / 1000 % 3600) / 60;
  const auto seconds = elapsed_ms / 1000 % 60;
  if (elapsed_ms > 3'599'999) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{:02}:{:02}", minutes, seconds);
}

void render_recording_title(const shell::App& app, std::int64_t started_at_unix_ms) {
  const auto text = format_recording_time(utc_now_ms() - started_at_unix_ms);
  if (auto tray = app.try_state<SystemTrayManager>()) tray->set_tray_title(text);
}

RecordingTimer::~RecordingTimer() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mutex_);
    stop = std::move(stop_);
  }
  if (stop) stop->fire();
}

void RecordingTimer::start(const shell::App& app, std::int64_t started_at_unix_ms) {
  std::shared_ptr<StopSignal> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(stop_);
  }
  if (previous) previous->fire();
  auto stop = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> between;
  {
    std::lock_guard lock(mutex_);
    // Another start() may have stored its signal since the first lock; it is taken out and fired
    // too, so that a single signal stays in place.
    between = std::move(stop_);
    stop_ = stop;
  }
  if (between) between->fire();
  render_recording_title(app, started_at_unix_ms);
  stop->attach(app.runtime().spawn(run_timer(app, stop, started_at_unix_ms)));
}

void RecordingTimer::cancel(const shell::App& app) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mutex_);
    stop = std::move(stop_);
  }
  if (stop) stop->fire();
  if (auto tray = app.try_state<SystemTrayManager>()) tray->set_tray_title("");
}

bool RecordingTimer::running() const {
  std::lock_guard lock(mutex_);
  return stop_ != nullptr;
}

}  // namespace palvren::tray
