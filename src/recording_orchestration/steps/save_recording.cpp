/*
 * Gives a stopped recording its name and has the recording service save it. The step builds the
 * name from the flow's state, the manager passes it on and turns a service error into text, and
 * the step makes that text its abort reason.
 */
#include "recording_orchestration/steps/save_recording.hpp"

#include <fmt/format.h>

#include "recording/recording_manager.hpp"
#include "recording_orchestration/steps/file_times.hpp"
#include "upload_queue/file_names.hpp"

namespace palvren::recording::steps::save_recording {

std::string recording_name(const RecordingState& state, std::chrono::system_clock::time_point now) {
  const std::string time = local_recording_time(now);
  if (!state.associated_event) return "recording_" + time;
  // Without an event the result is like "recording_Mar_05_2025_09_03_09". With one, the title
  // alone needs sanitising, as the time consists of letters, digits and underscores.
  return upload_queue::sanitize_filename_component(state.associated_event->title) + "_" + time;
}

rt::Task<tl::expected<void, std::string>> SaveRecordingManager::save(std::string name) {
  auto saved = co_await recording_service_->save_recording(std::move(name));
  if (!saved) co_return tl::unexpected(fmt::format("failed to save recording: {}", saved.error().display()));
  co_return tl::expected<void, std::string>{};
}

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> SaveRecordingStep::setup(
    const shell::App& app) {
  auto service = app.try_state<RecordingManager>();
  if (!service) return tl::unexpected(std::string("RecordingManager must be managed before setup_recording_orchestrator"));
  // The cast to the base interface lets the manager work with any RecordingService.
  auto manager = std::make_shared<SaveRecordingManager>(std::static_pointer_cast<RecordingService>(service));
  app.manage(manager);
  return std::make_shared<SaveRecordingStep>(manager);
}

rt::Task<bool> SaveRecordingStep::should_skip_step(const RecordingState&) { co_return false; }

rt::Task<StepOutcome> SaveRecordingStep::start(RecordingState state) {
  auto saved = co_await manager_->save(recording_name(state));
  if (saved) co_return StepOutcome::continue_with(std::move(state));
  // A failed save keeps the recording: the clean-up tries to queue it again
  // and deletes nothing.
  co_return StepOutcome::abort(std::move(state), fmt::format("Save failed: {}", saved.error()));
}

rt::Task<StepOutcome> SaveRecordingStep::attempt_recovery(RecordingState state) {
  // Recovery saves nothing itself and passes the state on unchanged.
  co_return StepOutcome::continue_with(std::move(state));
}

rt::Task<tl::expected<void, std::string>> SaveRecordingStep::cleanup_on_abort(RecordingState, AbortDisposition) {
  // There is nothing to undo here for either disposition, so the clean-up reports success.
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::recording::steps::save_recording
