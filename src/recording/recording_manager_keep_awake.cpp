/*
 * Keeps the machine awake during a recording by running a background task that owns one power
 * assertion. Starting picks the mode from the stored settings, spawns the task with the receiving
 * end of a one-shot channel and stores the sending end in keep_awake_. Releasing takes that sender
 * out and signals it, which lets the task drop its assertion and finish. The task is given its own
 * copies of what it needs and never touches the manager.
 */
#include "recording/recording_manager.hpp"

#include <atomic>
#include <memory>

#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "platform/power/power.hpp"
#include "recording/recording_manager_impl.hpp"
#include "runtime/runtime.hpp"
#include "shared/app_settings.hpp"

namespace palvren::recording {
using namespace manager_detail;

// ---- keep-awake ------------------------------------------------------------------------------------
std::string_view keep_awake_mode_name(KeepAwakeMode mode) {
  return mode == KeepAwakeMode::PreventUserIdleSystemSleep ? "PreventUserIdleSystemSleep"
                                                           : "PreventUserIdleDisplaySleep";
}

// Settings that cannot be read count as display sleep being allowed, so the weaker mode is the
// fallback. Only settings that were read and have display_sleep_enabled off keep the display on as
// well.
KeepAwakeMode RecordingManager::resolve_keep_awake_mode() const {
  auto settings = shared::get_persisted_settings(app_);
  if (!settings || settings->display_sleep_enabled) return KeepAwakeMode::PreventUserIdleSystemSleep;
  return KeepAwakeMode::PreventUserIdleDisplaySleep;
}

namespace {

// Holds one power assertion until the release signal, or until the sender
// is dropped, or until the runtime shuts down (the wait is cancelled then).
rt::Task<void> keep_awake_body(shell::App app, std::shared_ptr<platform::power::PowerManagement> power,
                               rt::oneshot::Receiver<bool> release, KeepAwakeMode mode,
                               std::shared_ptr<std::atomic<bool>> told_no_manager) {
  log::info(kTarget, "[RecordingManager] Keep-awake thread starting...");
  const auto type = mode == KeepAwakeMode::PreventUserIdleSystemSleep
                        ? platform::power::AssertionType::PreventUserIdleSystemSleep
                        : platform::power::AssertionType::PreventUserIdleDisplaySleep;
  // A missing power service becomes an error value here, so the branches below handle it like a
  // refused assertion. It has no manager to ask, so it ends in the failure report and not in the
  // once-per-run warning.
  tl::expected<platform::power::AssertionId, std::string> created =
      power ? power->create_assertion(type, "Power Save Blocker")
            : tl::expected<platform::power::AssertionId, std::string>(
                  tl::unexpected(std::string("no power management available")));
  if (created) {
    log::info(kTarget, "[RecordingManager] Successfully enabled idle sleep prevention ({})", keep_awake_mode_name(mode));
    try {
      auto wait = release.recv();
      (void)co_await std::move(wait);
    } catch (...) {
      // A cancelled wait leaves by exception and would skip the release below, so the assertion is
      // given back here before the exception travels on.
      power->release_assertion(*created);
      log::info(kTarget, "[RecordingManager] Keep-awake thread exiting");
      throw;
    }
    log::info(kTarget, "[RecordingManager] Keep-awake thread received release signal");
    power->release_assertion(*created);
  } else if (power && !power->has_manager()) {
    // A system without a power manager: said once per run, and the
    // recording goes on without sleep prevention.
    if (!told_no_manager->exchange(true)) {
      log::warn(kTarget, "[RecordingManager] No sleep prevention on this system ({}): recording without it",
                created.error());
    }
  } else {
    reporting::report_failure(app, kTarget, kModule, "[RecordingManager] Failed to start sleep prevention",
                              error_context(dq(created.error())));
  }
  log::info(kTarget, "[RecordingManager] Keep-awake thread exiting");
}

}  // namespace

rt::Task<void> RecordingManager::start_keep_awake() {
  const KeepAwakeMode mode = resolve_keep_awake_mode();
  auto [tx, rx] = rt::oneshot::channel<bool>();
  app_.runtime().spawn(keep_awake_body(app_, app_.try_state<platform::power::PowerManagement>(), std::move(rx), mode,
                                       told_no_power_manager_));
  // The slot holds one sender: a second start replaces the first one, whose task then stops
  // waiting.
  auto slot = co_await keep_awake_.lock();
  *slot = std::move(tx);
}

rt::Task<void> RecordingManager::release_keep_awake() {
  auto slot = co_await keep_awake_.lock();
  std::optional<rt::oneshot::Sender<bool>> sender = std::move(*slot);
  // Moving out of an optional leaves it engaged, so without this reset a second release would find
  // a sender that was already used.
  slot->reset();
  if (sender) {
    log::info(kTarget, "[RecordingManager] Releasing idle sleep prevention - signaling keep-awake thread");
    (void)sender->send(true);
  } else {
    log::info(kTarget, "[RecordingManager] Releasing idle sleep prevention - no active keep-awake");
  }
}

}  // namespace palvren::recording
