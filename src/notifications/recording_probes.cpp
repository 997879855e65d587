/*
 * Looks up recording services registered with the app and forwards to them.
 */
#include "notifications/recording_probes.hpp"

#include "recording/recording_service.hpp"
#include "recording_orchestration/orchestrator.hpp"

namespace palvren::notifications {

bool is_recording_flow_active(const shell::App& app) {
  return app.state<recording::orchestration::OrchestrateRecordingFlow>()->is_recording_flow_active();
}

rt::Task<bool> is_currently_recording(const shell::App& app) {
  auto probe = app.try_state<recording::CurrentRecordingProbe>();
  // Without a registered probe the task ends with false, so callers need no check of their own.
  if (!probe) co_return false;
  co_return co_await probe->is_currently_recording();
}

}  // namespace palvren::notifications
