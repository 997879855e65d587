/*
 * Holds the recording flow back until the capture permissions are granted or the user decides. The
 * step asks the manager for the current grants first; when they are missing, the manager parks a
 * one-shot sender in the pending slot and suspends. Completing or aborting takes that sender out
 * and sends the decision, which resumes the flow. The app and the step share one manager, so a
 * decision made through the app reaches the waiting step.
 */
#include "recording_orchestration/steps/request_permissions.hpp"

#include <fmt/format.h>

#include "recording_orchestration/permissions/permissions_service.hpp"

namespace palvren::recording::steps::request_permissions {

RequestPermissionsManager::RequestPermissionsManager(std::shared_ptr<permissions::PermissionsService> service)
    : check_([service]() -> rt::Task<bool> { co_return co_await service->check_all_permissions_granted(); }) {}

rt::Task<bool> RequestPermissionsManager::check_permissions_granted() {
  auto check = check_();
  co_return co_await std::move(check);
}

rt::Task<tl::expected<void, std::string>> RequestPermissionsManager::await_permissions_decision() {
  auto [tx, rx] = rt::oneshot::channel<Decision>();
  auto id = pending_->put(std::move(tx));
  if (!id) co_return tl::unexpected(std::string("a permissions decision is already pending"));
  // Made after put succeeded, so that a refused second wait cannot clear the first one's sender.
  // If a decision has already taken the sender, the clear matches no id and does nothing.
  PendingSlot<Decision>::Lease lease(pending_, *id);
  auto decided = co_await rx.recv();
  // The outer result tells whether anything arrived at all; the decision itself, which may be a
  // cancellation, is the inner value.
  if (!decided) co_return tl::unexpected(std::string("permissions decision channel closed"));
  co_return std::move(*decided);
}

tl::expected<void, std::string> RequestPermissionsManager::complete_permissions() {
  // Taking the sender empties the slot under its lock, so of two decisions for one wait the second
  // gets the "no pending" error.
  auto sender = pending_->take();
  if (!sender) return tl::unexpected(std::string(kNoPendingDecision));
  (void)sender->send(Decision{});
  return {};
}

tl::expected<void, std::string> RequestPermissionsManager::abort_permissions() {
  auto sender = pending_->take();
  if (!sender) return tl::unexpected(std::string(kNoPendingDecision));
  (void)sender->send(tl::unexpected(std::string("user cancelled permissions request")));
  return {};
}

bool RequestPermissionsManager::has_pending() const { return pending_->has_pending(); }

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> RequestPermissionsStep::setup(
    const shell::App& app) {
  auto service = app.try_state<permissions::PermissionsService>();
  if (!service) return tl::unexpected(std::string("PermissionsService must be managed before setup_recording_orchestrator"));
  auto manager = std::make_shared<RequestPermissionsManager>(std::move(service));
  app.manage(manager);
  return std::make_shared<RequestPermissionsStep>(manager);
}

rt::Task<bool> RequestPermissionsStep::should_skip_step(const RecordingState&) {
  co_return co_await manager_->check_permissions_granted();
}

rt::Task<StepOutcome> RequestPermissionsStep::start(RecordingState state) {
  // With the grants in place nobody is asked, and no wait is registered.
  if (co_await manager_->check_permissions_granted()) co_return StepOutcome::continue_with(std::move(state));
  auto decided = co_await manager_->await_permissions_decision();
  if (decided) co_return StepOutcome::continue_with(std::move(state));
  co_return StepOutcome::abort(std::move(state), fmt::format("Permissions request aborted: {}", decided.error()),
                               AbortDisposition::Discard);
}

rt::Task<StepOutcome> RequestPermissionsStep::attempt_recovery(RecordingState state) {
  if (co_await manager_->check_permissions_granted()) co_return StepOutcome::continue_with(std::move(state));
  co_return StepOutcome::abort(std::move(state), "Permissions request aborted: capture permissions are not granted");
}

rt::Task<tl::expected<void, std::string>> RequestPermissionsStep::cleanup_on_abort(RecordingState, AbortDisposition) {
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::recording::steps::request_permissions
