#include "recording_orchestration/recovery.hpp"

#include <chrono>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "recording_orchestration/report.hpp"
#include "runtime/runtime.hpp"

namespace palvren::recording::orchestration {
namespace {
constexpr std::string_view kTarget = "palvren_desktop::recording::orchestration::recovery";
}

rt::Task<void> start_recording_from_successful_recovery(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                                        RecoveryOutcome restored) {
  if (!restored.resume_step) co_return;
  auto resumed = co_await orchestrator->resume_recovered(std::move(restored.claim), std::move(restored.state),
                                                         *restored.resume_step);
  if (!resumed) {
    report_flow_error(kTarget, "Recording recovery failed on resume", resumed.error().debug());
    co_return;
  }
  if (resumed->is_completed()) co_return;
  auto cleanup = orchestrator->cleanup_after_abort(resumed->step, std::move(resumed->state), resumed->disposition);
  co_await std::move(cleanup);
}

rt::Task<bool> wait_for_first_user(std::shared_ptr<auth::AuthManager> auth) {
  auto users = auth->subscribe_current_user();
  bool waited = false;
  for (;;) {
    if (users.borrow()) {
      if (waited) log::info(kTarget, "a user is signed in: attempting the recording recovery");
      co_return true;
    }
    if (!waited) log::info(kTarget, "the recording recovery waits for a signed-in user");
    waited = true;
    auto changed = co_await users.changed();
    if (!changed) co_return false;
  }
}

rt::Task<void> recording_recovery_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                       std::shared_ptr<auth::AuthManager> auth, WallSeconds wall) {
  // However late the user appears (started offline, a slow backend): a
  // recording left by the last run is never given up for want of one. Its
  // capture is taken up only if that user started it minutes ago; any other
  // way its segments are queued.
  auto wait = wait_for_first_user(auth);
  if (!co_await std::move(wait)) co_return;
  RecoveryContext context;
  if (auto user = auth->get_current_user()) context.user_id = user->id;
  context.now = wall ? wall()
                     : std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  auto attempt = orchestrator->attempt_recovery(std::move(context));
  auto outcome = co_await std::move(attempt);
  if (!outcome) {
    report_flow_error(kTarget, "Recording recovery failed", outcome.error());
    co_return;
  }
  switch (outcome->kind) {
    case RecoveryOutcome::Kind::Restored: {
      log::info(kTarget, "Recording recovery completed successfully, starting recording from backup state");
      auto resume = start_recording_from_successful_recovery(orchestrator, std::move(*outcome));
      co_await std::move(resume);
      break;
    }
    case RecoveryOutcome::Kind::Aborted:
      log::warn(kTarget, "Recording recovery aborted: recovery step aborted");
      break;
    case RecoveryOutcome::Kind::MaxAttemptsReached:
      log::warn(kTarget, "Recording recovery aborted: max attempts reached");
      break;
    case RecoveryOutcome::Kind::NotResumed:
      log::warn(kTarget, "Recording recovery did not resume the capture: its segments are queued");
      break;
    case RecoveryOutcome::Kind::NoBackup:
    case RecoveryOutcome::Kind::FlowActive:
      break;
  }
}

void spawn_recording_recovery(rt::Runtime& runtime, std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                              std::shared_ptr<auth::AuthManager> auth) {
  runtime.spawn(recording_recovery_task(std::move(orchestrator), std::move(auth)));
}

}  // namespace palvren::recording::orchestration
