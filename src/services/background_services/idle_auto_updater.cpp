/*
 * Installs an offered update while the application is idle. Each tick tests idleness, asks the
 * update service for a version, checks that an attempt is due, and then starts the install with
 * the same idle test as a callback. The tests run from cheap to costly, and the first one that
 * fails ends the tick. Only a failed install is recorded for the back-off.
 */
#include "services/background_services/idle_auto_updater.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "services/statsig/statsig.hpp"

namespace palvren::services::background_services {
namespace {

constexpr const char* kTarget = "palvren_desktop::services::background_services::idle_auto_updater";
constexpr const char* kName = "auto_updater";

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

IdleAutoUpdater::IdleAutoUpdater(shell::App app, IdleAutoUpdaterDeps deps) : app_(std::move(app)), deps_(std::move(deps)) {
  if (!deps_.visible) {
    shell::App handle = app_;
    // Captures a copy of the app handle rather than this, so the function does not depend on the
    // updater's address.
    deps_.visible = [handle] { return focus::is_palvren_visible_to_user(handle); };
  }
  if (!deps_.unix_now) deps_.unix_now = system_unix_now;
}

// Missing parts count differently: without a focus tracker the result is false and no update is
// installed, while a missing recording service, blocker or orchestrator does not stand in the way.
rt::Task<bool> IdleAutoUpdater::is_idle_for_forced_update() {
  // Every input is read, in this order, each under its owner's protection.
  const bool unfocused =
      deps_.focus && deps_.focus->is_unfocused_for(kIdleThreshold, rt::Runtime::current().clock().now());
  const bool visible = deps_.visible();
  bool capturing = false;
  if (deps_.recordings) {
    auto read = deps_.recordings->get_state();
    const recording::CaptureState state = co_await std::move(read);
    // Stopping counts as capturing as well, so a restart does not cut off a recording that is
    // being ended.
    capturing = std::holds_alternative<recording::capture_state::Recording>(state) ||
                std::holds_alternative<recording::capture_state::Stopping>(state);
  }
  const bool blocked = deps_.blocker && deps_.blocker->is_blocking();
  // A flow that has stopped may still be saving its recording.
  const bool flow_active = deps_.orchestrator && deps_.orchestrator->is_recording_flow_active();
  co_return unfocused && !visible && !capturing && !blocked && !flow_active;
}

rt::Task<void> IdleAutoUpdater::tick() {
  {
    auto idle = is_idle_for_forced_update();
    if (!co_await std::move(idle)) co_return;
  }
  // Looked up on each tick when none was given, so a service registered after start is still
  // found.
  auto updates = deps_.updates ? deps_.updates : app_.try_state<app::UpdateService>();
  if (!updates) co_return;
  std::string version;
  {
    auto check = updates->available_update_version(app_);
    auto offered = co_await std::move(check);
    // A failed check and a check that offers nothing both end the tick quietly.
    if (!offered || !*offered) co_return;
    version = (*offered)->new_version;
  }
  // Taken once, before the install. An install that begins at 1000 and fails at 1090 is recorded
  // with 1000, the same time the back-off test saw.
  const std::int64_t now = deps_.unix_now();
  if (!updates->should_attempt_idle_update(app_, version, now)) co_return;
  log::info(kTarget, "[{}]: detected app is idle -- installing update and restarting app", kName);
  // The callback uses this, so the updater has to outlive the install. It reads all inputs afresh
  // instead of reusing the earlier answer.
  app::UpdateService::Proceed proceed = [this] { return is_idle_for_forced_update(); };
  auto install = updates->install_idle_update(app_, "idle", true, std::move(proceed));
  const auto installed = co_await std::move(install);
  using IdleInstall = app::UpdateService::IdleInstall;
  // Nothing is recorded here, so an abandoned install does not delay the next attempt.
  if (installed == IdleInstall::Abandoned) {
    log::info(kTarget, "[{}]: app is no longer idle -- update install abandoned", kName);
  } else if (installed == IdleInstall::Failed) {
    // Reported and logged by the updater; only a failed download or install
    // backs off.
    updates->record_idle_update_failure(app_, version, now);
  }
}

void IdleAutoUpdater::start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
                            std::shared_ptr<background::PowerStateService> power) {
  // Only an explicit false skips the service; an override that is not set leaves enabled empty and
  // the process starts.
  if (auto enabled = statsig::StatsigService::evaluate_env_override("ENABLE_AUTO_UPDATER"); enabled && !*enabled) {
    log::debug(kTarget, "Skipping auto updater");
    return;
  }
  background::spawn_background_process(app_.runtime(), kName, kPeriodSeconds,
                                       std::static_pointer_cast<IdleAutoUpdater>(self), std::move(stop), std::move(power),
                                       [](std::shared_ptr<IdleAutoUpdater> updater) { return updater->tick(); });
}

}  // namespace palvren::services::background_services
