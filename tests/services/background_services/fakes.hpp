/*
 * Lets tests watch what background services ask of the notification service and steer what they
 * see of the recording flow. One fake stores the arguments of the two notification calls the tests
 * inspect and answers the others with a plain success or a fixed value. The other performs no
 * recording work: its two flags are set by the test and read back through the query methods, and
 * its tasks finish at once with fixed results.
 */
#pragma once
// Recording fakes of the notification service and the recording flow.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "notifications/notification_service.hpp"
#include "recording_orchestration/orchestrator.hpp"

namespace palvren::services::background_services::test {

class RecordingNotifications final : public notifications::NotificationService {
 public:
  using Result = notifications::NotificationResult;
  bool has_current_notification() override { return false; }
  bool should_show_current() override { return false; }
  rt::Task<Result> queue_notifications_for_upcoming_events(std::vector<apis::UserEventGroup> events,
                                                           std::chrono::system_clock::time_point) override {
    // The lock is held to the end of the coroutine body, which has no co_await, so it is taken and
    // released on one thread. An empty list is stored as well, which lets a test tell an empty
    // hand-over from no call.
    std::lock_guard lock(mutex);
    upcoming.push_back(std::move(events));
    co_return Result{};
  }
  rt::Task<Result> show_meeting_detected_notification(meeting_detection::TrackedApplications, std::optional<std::string>,
                                                      std::optional<std::string>) override {
    co_return Result{};
  }
  rt::Task<Result> show_interactive(notifications::InteractiveNotificationPayload) override { co_return Result{}; }
  rt::Task<Result> dismiss_interactive(std::optional<std::string>) override { co_return Result{}; }
  rt::Task<Result> resize_interactive(std::string, std::uint32_t, std::uint32_t) override { co_return Result{}; }
  Result emit_interactive_payload() override { return {}; }
  void handle_router_ready() override {}
  rt::Task<Result> show_report_ready_notification(std::string session_id, std::string title) override {
    std::lock_guard lock(mutex);
    // Stored before the failure check, so report_ready counts attempts and not successes: two
    // failing calls leave two entries.
    report_ready.emplace_back(session_id, title);
    if (fail_report_ready) co_return tl::unexpected(std::string("panel unavailable"));
    co_return Result{};
  }
  rt::Task<Result> show_no_microphone_detected_notification() override { co_return Result{}; }

  std::mutex mutex;
  bool fail_report_ready = false;
  std::vector<std::pair<std::string, std::string>> report_ready;
  std::vector<std::vector<apis::UserEventGroup>> upcoming;
};

namespace orchestration = recording::orchestration;

class FlowState final : public orchestration::OrchestrateRecordingFlow {
 public:
  // Atomic because a test sets the flags from its own thread while a runtime worker may read them.
  // Neither start nor cleanup touches them.
  std::atomic<bool> recording{false};
  std::atomic<bool> active{false};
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
    co_return tl::unexpected(std::string("none"));
  }
  rt::Task<orchestration::StartResult> resume_recovered(std::shared_ptr<orchestration::FlowClaim>,
                                                        orchestration::RecordingState,
                                                        orchestration::RecordingStepKey) override {
    co_return orchestration::RecordingFlowOutcome::completed();
  }
  // Stays empty even while recording is true; the flags and this state are not linked.
  std::optional<orchestration::CurrentRecording> get_current_state() const override { return std::nullopt; }
  bool is_currently_recording() const override { return recording.load(); }
  bool is_recording_flow_active() const override { return active.load(); }
};

}  // namespace palvren::services::background_services::test
