#pragma once
// The one recovery attempt at start-up, once a user is signed in.

#include <memory>

#include "recording_orchestration/orchestrator.hpp"
#include "runtime/task.hpp"

namespace palvren::auth {
class AuthManager;
}

namespace palvren::recording::orchestration {

// Waits (up to 5 s) for the signed-in user; without one the backup stays
// for a later start. Otherwise attempts the recovery and resumes the flow.
rt::Task<void> recording_recovery_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                       std::shared_ptr<auth::AuthManager> auth);
// Spawns recording_recovery_task on the application's runtime without waiting.
void spawn_recording_recovery(rt::Runtime& runtime, std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                              std::shared_ptr<auth::AuthManager> auth);

rt::Task<void> start_recording_from_successful_recovery(std::shared_ptr<OrchestrateRecordingFlow> orchestrator,
                                                        RecoveryOutcome restored);

}  // namespace palvren::recording::orchestration
