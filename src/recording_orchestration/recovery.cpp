#include "recording_orchestration/recovery.hpp"

#include <chrono>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "recording/recording_manager.hpp"
#include "recording_orchestration/report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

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

namespace {

// The start's sign-in as the user a recovery is attempted for: a sign-in
// restored from the keychain knows its user before the server answers.
std::optional<std::string> signed_in_user(const auth::AuthManager& auth, bool confirmed_only = false) {
  if (auto user = auth.get_current_user()) return user->id;
  if (confirmed_only) return std::nullopt;
  if (auto owner = auth.current_owner(); owner && owner->user_id) return owner->user_id;
  return std::nullopt;
}

rt::Task<tl::expected<RecoveryOutcome, std::string>> attempt_for_signed_in(
    const std::shared_ptr<OrchestrateRecordingFlow>& orchestrator, const auth::AuthManager& auth,
    const WallSeconds& wall, bool keep_ownerless, bool keep_resumable, bool confirmed_only = false) {
  RecoveryContext context;
  context.user_id = signed_in_user(auth, confirmed_only);
  context.now = wall ? wall()
                     : std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  context.keep_ownerless = keep_ownerless;
  context.keep_resumable = keep_resumable;
  auto attempt = orchestrator->attempt_recovery(std::move(context));
  co_return co_await std::move(attempt);
}

// A stopped recording the last run stored and nobody queued (the process
// ended before its save) goes to its own account's uploads now. One stored
// before owners were kept waits for the upload queue's pass while signed in.
rt::Task<void> salvage_stored_recording(const std::shared_ptr<OrchestrateRecordingFlow>& orchestrator,
                                        const std::shared_ptr<RecordingManager>& recordings) {
  if (!recordings || !recordings->recording_owner()) co_return;
  // A flow the user started meanwhile saves its own recording under its name.
  if (orchestrator->is_recording_flow_active() || orchestrator->is_abort_cleanup_running()) co_return;
  auto salvage = recordings->salvage_stopped_recording();
  if (auto salvaged = co_await std::move(salvage); !salvaged) {
    log::warn(kTarget, "the stopped recording of the last run could not be queued at start: {}",
              salvaged.error().display());
  }
}

}  // namespace

rt::Task<void> recording_recovery_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                       std::shared_ptr<auth::AuthManager> auth, WallSeconds wall,
                                       std::shared_ptr<RecordingManager> recordings) {
  // Decided at start, for the sign-in the application starts with: any way
  // that does not take the capture up (signed out, another account, too old)
  // queues its segments now under the account they were recorded under, so
  // that its uploads list holds them from the start, whoever signs in later.
  auto first = attempt_for_signed_in(orchestrator, *auth, wall, /*keep_ownerless=*/true, /*keep_resumable=*/true);
  auto outcome = co_await std::move(first);
  if (outcome && outcome->kind == RecoveryOutcome::Kind::Ownerless) {
    // Written before owners were kept: it becomes the first signed-in
    // user's, however late that user appears.
    auto wait = wait_for_first_user(auth);
    if (!co_await std::move(wait)) co_return;
    auto late = attempt_for_signed_in(orchestrator, *auth, wall, false, false);
    outcome = co_await std::move(late);
  } else if (outcome && outcome->kind == RecoveryOutcome::Kind::Resumable) {
    // The start's sign-in (restored, its user stored with it) recorded it
    // minutes ago: the capture is taken up once the server confirms that
    // user, as long as it may be; past that the attempt queues it. A
    // recording the user starts meanwhile queues it first.
    auto wait = rt::timeout(kRecoveryResumeLimit, wait_for_first_user(auth));
    auto waited = co_await std::move(wait);
    if (waited && !*waited) co_return;
    auto late = attempt_for_signed_in(orchestrator, *auth, wall, false, false, /*confirmed_only=*/true);
    outcome = co_await std::move(late);
  }
  auto salvage = salvage_stored_recording(orchestrator, recordings);
  co_await std::move(salvage);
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
      log::info(kTarget, "no recording of the last run to recover");
      break;
    case RecoveryOutcome::Kind::FlowActive:
    case RecoveryOutcome::Kind::Ownerless:
    case RecoveryOutcome::Kind::Resumable:
      break;
  }
}

void spawn_recording_recovery(rt::Runtime& runtime, std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                              std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<RecordingManager> recordings) {
  runtime.spawn(recording_recovery_task(std::move(orchestrator), std::move(auth), {}, std::move(recordings)));
}

}  // namespace palvren::recording::orchestration
