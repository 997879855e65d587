#pragma once
// Crash detection by an exit marker in the app-state store: every start of
// the full application writes "run_in_progress" under
// "crash_detection_state", every orderly exit "clean_shutdown"; a start that
// finds "run_in_progress" knows that the previous run crashed or was killed.

#include <atomic>
#include <shared_mutex>
#include <string>

#include <tl/expected.hpp>

namespace palvren::services::app_state {
class AppState;
}

namespace palvren::telemetry::crash_detection {

inline constexpr const char* kStateKey = "crash_detection_state";
inline constexpr const char* kLogTarget = "palvren_desktop::telemetry::crash_detection";

enum class PersistedExitState { CleanShutdown, RunInProgress };
// "clean_shutdown", "run_in_progress".
const char* marker(PersistedExitState state);

class CrashDetector {
 public:
  // Reads the marker, keeps whether the previous run crashed, and marks this
  // run as in progress (a failed write is logged).
  void run_startup_detection(services::app_state::AppState& store);
  bool previous_run_crashed() const;
  // True the first time only (the web interface asks once per run).
  bool take_report() { return !reported_.exchange(true) && previous_run_crashed(); }

 private:
  mutable std::shared_mutex mutex_;
  bool previous_run_crashed_ = false;
  std::atomic<bool> reported_{false};
};

tl::expected<void, std::string> write_persisted_exit_state(services::app_state::AppState& store,
                                                           PersistedExitState state);
// Logs "[SHUTDOWN_CLEAN]" and writes "clean_shutdown".
void record_clean_shutdown(services::app_state::AppState& store);

}  // namespace palvren::telemetry::crash_detection

namespace palvren::app {
namespace crash_detection = telemetry::crash_detection;
}
