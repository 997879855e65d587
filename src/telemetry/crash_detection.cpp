/*
 * Tells whether the previous run ended without recording a clean shutdown, by means of one stored
 * marker. Startup reads the marker, remembers the verdict for later queries and then stores the
 * in-progress marker for the current run; a clean shutdown replaces it. Failed writes are only
 * logged, so they never stop startup or shutdown.
 */
#include "telemetry/crash_detection.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"

namespace palvren::telemetry::crash_detection {

const char* marker(PersistedExitState state) {
  return state == PersistedExitState::CleanShutdown ? "clean_shutdown" : "run_in_progress";
}

namespace {

// The marker's JSON forms: the string, or a one-key object with that key.
bool reads_as_run_in_progress(const nlohmann::ordered_json& value) {
  const std::string wanted = marker(PersistedExitState::RunInProgress);
  // The type test comes first because get<std::string> throws on a value that is not a string.
  if (value.is_string()) return value.get<std::string>() == wanted;
  return value.is_object() && value.size() == 1 && value.contains(wanted);
}

}  // namespace

void CrashDetector::run_startup_detection(services::app_state::AppState& store) {
  // Must run before the write below, which replaces the old marker; in the other order a
  // successful write would make each start look like a crash. No stored value counts as no crash.
  const auto stored = store.get(kStateKey);
  const bool crashed = stored && reads_as_run_in_progress(*stored);
  log::debug(kLogTarget, "[CrashDetector::run_startup_detection]: Did previous app run crash? {}", crashed);
  {
    std::unique_lock lock(mutex_);
    previous_run_crashed_ = crashed;
  }
  if (auto written = write_persisted_exit_state(store, PersistedExitState::RunInProgress); !written) {
    log::warn(kLogTarget, "{}", written.error());
  }
}

bool CrashDetector::previous_run_crashed() const {
  std::shared_lock lock(mutex_);
  return previous_run_crashed_;
}

tl::expected<void, std::string> write_persisted_exit_state(services::app_state::AppState& store,
                                                           PersistedExitState state) {
  auto written = store.set(kStateKey, marker(state));
  if (!written) return tl::unexpected("failed to set crash detection state: " + written.error());
  return {};
}

void record_clean_shutdown(services::app_state::AppState& store) {
  log::info(kLogTarget, "[SHUTDOWN_CLEAN]");
  if (auto written = write_persisted_exit_state(store, PersistedExitState::CleanShutdown); !written) {
    log::warn(kLogTarget, "{}", written.error());
  }
}

}  // namespace palvren::telemetry::crash_detection
