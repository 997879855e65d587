/*
 * Two fakes answer the questions about recording, and TestRecordingSide owns them and hands them
 * to the app. Its setters write atomic flags that the fakes load at each call, so a test can
 * change an answer after install(). The orchestrator's other methods give fixed results and start
 * nothing.
 */
#pragma once
// The recording side as the notification rules see it: whether a recording
// flow runs (the orchestrator) and whether the recording manager records,
// both set by the test.

#include <atomic>
#include <memory>

#include "recording/recording_service.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "shell/app.hpp"

namespace palvren::notifications::test {

namespace orchestration = recording::orchestration;

class FakeOrchestrator final : public orchestration::OrchestrateRecordingFlow {
 public:
  std::atomic<bool> flow{false};
  rt::Task<orchestration::StartResult> start(std::optional<orchestration::RecordingState>,
                                             std::optional<orchestration::RecordingStepKey>) override {
    co_return orchestration::RecordingFlowOutcome::completed();
  }
  rt::Task<void> cleanup_after_abort(orchestration::RecordingStepKey, orchestration::RecordingState,
                                     orchestration::AbortDisposition) override {
    co_return;
  }
  rt::Task<tl::expected<orchestration::RecoveryOutcome, std::string>> attempt_recovery(
      orchestration::RecoveryContext) override {
    // Recovery fails with a plain text, while start() and resume_recovered() report a completed
    // flow.
    co_return tl::unexpected(std::string("none"));
  }
  rt::Task<orchestration::StartResult> resume_recovered(std::shared_ptr<orchestration::FlowClaim>,
                                                        orchestration::RecordingState,
                                                        orchestration::RecordingStepKey) override {
    co_return orchestration::RecordingFlowOutcome::completed();
  }
  std::optional<orchestration::CurrentRecording> get_current_state() const override { return std::nullopt; }
  // This stays false whatever `flow` holds: after set_flow_active(true) the orchestrator reports
  // an active flow but still no current recording.
  bool is_currently_recording() const override { return false; }
  bool is_recording_flow_active() const override { return flow.load(); }
};

class FakeRecordingProbe final : public recording::CurrentRecordingProbe {
 public:
  std::atomic<bool> on{false};
  // The flag is loaded when the coroutine's body runs, so the answer is the one set by then.
  rt::Task<bool> is_currently_recording() override { co_return on.load(); }
};

class TestRecordingSide {
 public:
  void install(const shell::App& app) {
    // The type arguments name the interfaces, so each fake is handed over as its interface and not
    // as its own class.
    app.manage<orchestration::OrchestrateRecordingFlow>(orchestrator_);
    app.manage<recording::CurrentRecordingProbe>(probe_);
  }
  void set_flow_active(bool on) { orchestrator_->flow = on; }
  void set_recording(bool on) { probe_->on = on; }

 private:
  // Both fakes exist from construction on, so the setters work before install() as well as after
  // it.
  std::shared_ptr<FakeOrchestrator> orchestrator_ = std::make_shared<FakeOrchestrator>();
  std::shared_ptr<FakeRecordingProbe> probe_ = std::make_shared<FakeRecordingProbe>();
};

}  // namespace palvren::notifications::test
