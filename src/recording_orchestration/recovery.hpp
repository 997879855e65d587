#pragma once
// The one recovery attempt of a run, at its start.

#include <cstdint>
#include <functional>
#include <memory>

#include "recording_orchestration/orchestrator.hpp"
#include "runtime/task.hpp"

namespace palvren::auth {
class AuthManager;
}

namespace palvren::recording {
class RecordingManager;
}

namespace palvren::recording::orchestration {

// Unix seconds on the wall clock (the clock of a backup's `saved_at`).
using WallSeconds = std::function<std::int64_t()>;

// The recovery of the recording the last run left, attempted at start for
// the sign-in the run starts with (`auth`'s current owner: a sign-in restored
// from the keychain counts with its stored user), at that moment (`wall`,
// the system clock without it): unless that user may take the capture up
// (the backup is theirs and recent), its segments are queued at once for
// their own account. One that user may take up waits for the server to
// confirm the user, at most kRecoveryResumeLimit, and is attempted then:
// resumed, or queued when too old. Then a stopped recording the last run
// stored unqueued (`recordings`) is queued for its own account too. A backup
// written before owners were kept waits instead for the first signed-in user
// of the run, without a time limit, and is attempted for that user. A flow
// the user starts first queues the backup's segments before it overwrites it.
rt::Task<void> recording_recovery_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                       std::shared_ptr<auth::AuthManager> auth, WallSeconds wall = {},
                                       std::shared_ptr<RecordingManager> recordings = nullptr);
// Spawns recording_recovery_task on the application's runtime without waiting.
void spawn_recording_recovery(rt::Runtime& runtime, std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                              std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<RecordingManager> recordings);

// True once the authentication manager publishes a current user (at once
// when it has one); false when its channel closes first.
rt::Task<bool> wait_for_first_user(std::shared_ptr<auth::AuthManager> auth);

rt::Task<void> start_recording_from_successful_recovery(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                                        RecoveryOutcome restored);

}  // namespace palvren::recording::orchestration
