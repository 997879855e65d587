#include "notifications/recording_probes.hpp"

#include "notifications/recording_probes_pending.hpp"

namespace palvren::notifications {

bool is_recording_flow_active(const shell::App& app) { return app.state<PendingFlowProbe>()->active(); }

rt::Task<bool> is_currently_recording(const shell::App& app) {
  auto probe = app.try_state<PendingFlowProbe>();
  co_return probe ? probe->recording() : false;
}

}  // namespace palvren::notifications
