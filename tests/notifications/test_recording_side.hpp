#pragma once
// The recording side as the notification rules see it: whether a recording
// flow runs and whether the recording manager records, set by the test.

#include <memory>

#include "notifications/recording_probes_pending.hpp"
#include "shell/app.hpp"

namespace palvren::notifications::test {

class TestRecordingSide {
 public:
  void install(const shell::App& app) { app.manage(probe_); }
  void set_flow_active(bool on) { probe_->flow = on; }
  void set_recording(bool on) { probe_->rec = on; }

 private:
  std::shared_ptr<PendingFlowProbe> probe_ = std::make_shared<PendingFlowProbe>();
};

}  // namespace palvren::notifications::test
