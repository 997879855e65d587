#include "services/background/power_events.hpp"

#include "recording/recording_manager.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "services/background/power_monitor.hpp"

namespace palvren::services::background {
namespace {

using recording::steps::currently_recording::CurrentlyRecordingManager;

rt::Task<void> stop_for_sleep(shell::App app) {
  if (auto recordings = app.try_state<recording::RecordingManager>()) {
    auto stop = recordings->handle_system_sleep(recording::StopReason::SystemSleep);
    co_await std::move(stop);
  }
}

// `done` is called on every path, also when the task is torn down with the
// runtime: a will-sleep that is never let go would hold the machine up to
// the platform's limit.
struct DoneOnce {
  std::function<void()> done;
  ~DoneOnce() {
    if (done) done();
  }
};

rt::Task<void> will_sleep(shell::App app, std::shared_ptr<DoneOnce> done) {
  auto stop = stop_for_sleep(app);
  co_await std::move(stop);
  auto call = std::move(done->done);
  done->done = nullptr;
  if (call) call();
}

rt::Task<void> did_wake(shell::App app) {
  if (auto flow = app.try_state<CurrentlyRecordingManager>()) (void)flow->signal_stop(std::nullopt);
  auto stop = stop_for_sleep(app);
  co_await std::move(stop);
}

}  // namespace

void install_power_event_listeners(const shell::App& app) {
  auto monitor = app.try_state<PowerMonitor>();
  if (!monitor) return;
  shell::App handle = app;
  monitor->set_sleep_wake_handlers(
      [handle](std::function<void()> done) {
        auto guard = std::make_shared<DoneOnce>();
        guard->done = std::move(done);
        auto task = will_sleep(handle, guard);
        handle.runtime().spawn(std::move(task));
      },
      [handle] {
        auto task = did_wake(handle);
        handle.runtime().spawn(std::move(task));
      });
}

}  // namespace palvren::services::background
