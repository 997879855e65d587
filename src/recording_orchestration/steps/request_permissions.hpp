#pragma once
// The RequestPermissions step: when a capture permission is missing, the
// flow waits (without a time limit) for the user's decision from the
// permission dialog of the web interface.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "recording_orchestration/recording_step.hpp"
#include "recording_orchestration/steps/pending_slot.hpp"
#include "runtime/channel.hpp"
#include "shell/app.hpp"

namespace palvren::permissions {
class PermissionsService;
}

namespace palvren::recording::steps::request_permissions {

using orchestration::AbortDisposition;
using orchestration::RecordingState;
using orchestration::RecordingStepKey;
using orchestration::StepOutcome;

inline constexpr const char* kNoPendingDecision = "no pending recording permissions decision";

class ManageRequestPermissions {
 public:
  virtual ~ManageRequestPermissions() = default;
  virtual rt::Task<bool> check_permissions_granted() = 0;
  virtual rt::Task<tl::expected<void, std::string>> await_permissions_decision() = 0;
};

class RequestPermissionsManager final : public ManageRequestPermissions {
 public:
  using Decision = tl::expected<void, std::string>;
  // `check` answers whether both capture permissions are granted now.
  using Check = std::function<rt::Task<bool>()>;

  explicit RequestPermissionsManager(std::shared_ptr<permissions::PermissionsService> service);
  explicit RequestPermissionsManager(Check check) : check_(std::move(check)) {}

  rt::Task<bool> check_permissions_granted() override;
  rt::Task<tl::expected<void, std::string>> await_permissions_decision() override;
  // The user went through the dialog.
  tl::expected<void, std::string> complete_permissions();
  // The user gave up: the wait ends with "user cancelled permissions request".
  tl::expected<void, std::string> abort_permissions();
  bool has_pending() const;

 private:
  Check check_;
  std::shared_ptr<PendingSlot<Decision>> pending_ = std::make_shared<PendingSlot<Decision>>();
};

class RequestPermissionsStep final : public orchestration::ManageRecordingStep {
 public:
  explicit RequestPermissionsStep(std::shared_ptr<ManageRequestPermissions> manager) : manager_(std::move(manager)) {}
  // Registers the RequestPermissionsManager over the registered
  // PermissionsService; fatal without one.
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);

  RecordingStepKey get_step_key() const override { return RecordingStepKey::RequestPermissions; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return false; }
  rt::Task<StepOutcome> start(RecordingState state) override;
  // Asks nobody: no snapshot tells the web interface that a decision is
  // awaited, so a missing permission aborts.
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  std::shared_ptr<ManageRequestPermissions> manager_;
};

}  // namespace palvren::recording::steps::request_permissions
