#include "recording_orchestration/steps/session_creation.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace palvren::recording::steps::session_creation {
namespace {
constexpr std::string_view kTarget = "recording::steps::session_creation::step";
}

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> SessionCreationStep::setup(
    const shell::App& app) {
  auto identity = app.try_state<services::session_identity::SessionIdentity>();
  if (!identity) return tl::unexpected(std::string("SessionIdentity must be managed before setup_recording_orchestrator"));
  auto step = std::make_shared<SessionCreationStep>(std::static_pointer_cast<ManageSessionCreation>(identity));
  shell::App handle = app;
  step->set_policy_block_callback([handle] { (void)handle.emit("recording-blocked-by-policy"); });
  return step;
}

rt::Task<bool> SessionCreationStep::should_skip_step(const RecordingState&) { co_return false; }

rt::Task<StepOutcome> SessionCreationStep::start(RecordingState state) {
  co_await sessions_->reset_for_new_recording();
  auto created = co_await sessions_->create_session();
  if (created) {
    if (state.associated_event) {
      auto associate = sessions_->associate_with_event(*created, state.associated_event->id);
      co_await std::move(associate);
    }
    state.session = orchestration::Session::online(std::move(*created));
    co_return StepOutcome::continue_with(std::move(state));
  }
  if (created.error().is_recording_disabled()) {
    log::warn(kTarget, "create_session blocked by workspace policy; aborting recording");
    on_policy_block_();
    co_return StepOutcome::abort(std::move(state), "Recording is disabled for this workspace",
                                 AbortDisposition::Discard);
  }
  log::warn(kTarget, "create_session failed, falling back to offline session: {}", created.error().display());
  state.session = orchestration::Session::offline();
  co_return StepOutcome::continue_with(std::move(state));
}

rt::Task<StepOutcome> SessionCreationStep::attempt_recovery(RecordingState state) {
  if (!state.session || !state.session->is_online()) co_return StepOutcome::continue_with(std::move(state));
  auto read = sessions_->get_session_state(state.session->session_id);
  auto session_state = co_await std::move(read);
  if (!session_state) {
    // Only the backend saying it has no such session ends the recovery; a
    // backend that cannot be reached now (offline at start-up) keeps the
    // session, whose upload will reach it later.
    if (session_state.error().is_not_found()) {
      co_return StepOutcome::abort(std::move(state),
                                   fmt::format("Session not found during recovery: {}", session_state.error().message));
    }
    log::warn(kTarget, "could not read the session during recovery, continuing with it: {}",
              session_state.error().message);
    co_return StepOutcome::continue_with(std::move(state));
  }
  switch (*session_state) {
    case apis::SessionState::Pending:
    case apis::SessionState::Active:
    case apis::SessionState::Manual:
      co_return StepOutcome::continue_with(std::move(state));
    default:
      break;
  }
  const auto name = apis::display_name(*session_state);
  co_return StepOutcome::abort(std::move(state), fmt::format("Session is in terminal state {}, aborting recovery", name));
}

rt::Task<tl::expected<void, std::string>> SessionCreationStep::cleanup_on_abort(RecordingState state,
                                                                               AbortDisposition disposition) {
  // A recording that is kept goes to the upload queue, which needs its
  // backend session.
  if (disposition != AbortDisposition::Discard || !state.session || !state.session->is_online()) {
    co_return tl::expected<void, std::string>{};
  }
  auto deleted = sessions_->delete_session(state.session->session_id);
  co_return co_await std::move(deleted);
}

}  // namespace palvren::recording::steps::session_creation
