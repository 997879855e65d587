#pragma once
// The one recovery attempt of a run, once a user is signed in.

#include <cstdint>
#include <functional>
#include <memory>

#include "recording_orchestration/orchestrator.hpp"
#include "runtime/task.hpp"

namespace palvren::auth {
class AuthManager;
}

namespace palvren::recording::orchestration {

// Unix seconds on the wall clock (the clock of a backup's `saved_at`).
using WallSeconds = std::function<std::int64_t()>;

// Waits for the first signed-in user of this run, without a time limit
// (the backup stays meanwhile; a flow the user starts first queues its
// segments before it overwrites it). Then attempts the recovery for that
// user at that moment (`wall`, the system clock without it): the flow is
// resumed only when the backup is that user's and recent; otherwise its
// segments are queued for their own account.
rt::Task<void> recording_recovery_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                       std::shared_ptr<auth::AuthManager> auth, WallSeconds wall = {});
// Spawns recording_recovery_task on the application's runtime without waiting.
void spawn_recording_recovery(rt::Runtime& runtime, std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                              std::shared_ptr<auth::AuthManager> auth);

// True once the authentication manager publishes a current user (at once
// when it has one); false when its channel closes first.
rt::Task<bool> wait_for_first_user(std::shared_ptr<auth::AuthManager> auth);

rt::Task<void> start_recording_from_successful_recovery(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                                        RecoveryOutcome restored);

}  // namespace palvren::recording::orchestration
