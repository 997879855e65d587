/*
 * Gets a backend session for a new recording, checks it again on recovery and deletes it when the
 * recording is discarded. Starting and recovering note the account and sign-in the session belongs
 * to; the clean-up takes that note back out to decide whether the deletion can be sent now or must
 * be kept for later. Callbacks installed by setup supply the sign-in, the account and the place
 * for kept deletions, so the step itself knows neither the auth manager nor the upload queue.
 */
#include "recording_orchestration/steps/session_creation.hpp"

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::recording::steps::session_creation {
namespace {
constexpr std::string_view kTarget = "recording::steps::session_creation::step";
}

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> SessionCreationStep::setup(
    const shell::App& app) {
  auto identity = app.try_state<services::session_identity::SessionIdentity>();
  if (!identity) return tl::unexpected(std::string("SessionIdentity must be managed before setup_recording_orchestrator"));
  auto step = std::make_shared<SessionCreationStep>(std::static_pointer_cast<ManageSessionCreation>(identity));
  // Each callback below captures its own copy of the app handle and looks services up when it
  // runs, so a service registered after this setup is still found.
  shell::App handle = app;
  step->set_policy_block_callback([handle] { (void)handle.emit("recording-blocked-by-policy"); });
  step->set_deletion_keeper(
      [handle]() -> std::optional<std::string> {
        auto auth = handle.try_state<auth::AuthManager>();
        if (!auth) return std::nullopt;
        auto user = auth->get_current_user();
        if (!user) return std::nullopt;
        return user->id;
      },
      [handle](const std::string& session_id, std::optional<std::string> account) {
        auto queue = handle.try_state<upload_queue::StoredUploadQueue>();
        // Without a queue the deletion cannot be kept, and the log line is the one trace of it.
        if (!queue) {
          log::warn(kTarget, "no upload queue to keep the deletion of session {}", session_id);
          return;
        }
        if (auto kept = queue->add_pending_session_deletion(session_id, std::move(account)); !kept) {
          log::warn(kTarget, "could not keep the deletion of session {}: {}", session_id, kept.error());
        }
      });
  step->set_sign_in_reader([handle]() -> std::optional<std::string> {
    auto auth = handle.try_state<auth::AuthManager>();
    auto owner = auth ? auth->current_owner() : std::nullopt;
    // An empty sign-in id counts as no sign-in, so that two empty ids are not taken for the same
    // one.
    if (!owner || owner->sign_in.empty()) return std::nullopt;
    return owner->sign_in;
  });
  return step;
}

void SessionCreationStep::note_account(const std::string& session_id, std::optional<std::string> sign_in) {
  // With neither reader installed there is nothing to remember, and the clean-up then finds no
  // entry.
  if (!current_account_ && !current_sign_in_) return;
  // The account reader is called before the lock is taken, so the mutex is not held while foreign
  // code runs.
  Made made{current_account_ ? current_account_() : std::nullopt, std::move(sign_in)};
  std::lock_guard lock(accounts_mutex_);
  accounts_[session_id] = std::move(made);
}

// Removes the entry as it returns it, so a note serves one clean-up; an unknown session gives
// none.
std::optional<SessionCreationStep::Made> SessionCreationStep::take_account(const std::string& session_id) {
  std::lock_guard lock(accounts_mutex_);
  auto it = accounts_.find(session_id);
  if (it == accounts_.end()) return std::nullopt;
  auto made = std::move(it->second);
  accounts_.erase(it);
  return made;
}

rt::Task<bool> SessionCreationStep::should_skip_step(const RecordingState&) { co_return false; }

rt::Task<StepOutcome> SessionCreationStep::start(RecordingState state) {
  co_await sessions_->reset_for_new_recording();
  // Read before the request is sent, because the user may sign out or switch while create_session
  // is suspended.
  const std::optional<std::string> sign_in = sign_in_now();
  auto created = co_await sessions_->create_session();
  if (created) {
    // The event is linked only if the sign-in is still the one from before the request; otherwise
    // the call would go out under another sign-in than the session's.
    if (state.associated_event && sign_in_now() == sign_in) {
      auto associate = sessions_->associate_with_event(*created, state.associated_event->id);
      co_await std::move(associate);
    }
    // Must come before the next line, which moves the session id away. It records the sign-in from
    // before the request, not the one of this moment.
    note_account(*created, sign_in);
    state.session = orchestration::Session::online(std::move(*created));
    co_return StepOutcome::continue_with(std::move(state));
  }
  // A policy refusal ends the flow and is announced through the callback. Other failures are
  // treated as passing trouble: the recording goes on with an offline session.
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
  // A missing or offline session has nothing the backend could confirm.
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
      // The notes live in memory, so after a restart the session has none until this line binds it
      // to the current sign-in.
      note_account(state.session->session_id, sign_in_now());
      co_return StepOutcome::continue_with(std::move(state));
    default:
      break;
  }
  // The remaining states mean that the session cannot take a resumed recording.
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
  const std::string session_id = state.session->session_id;
  auto made = take_account(session_id);
  std::optional<std::string> account = made ? made->account : std::nullopt;
  // Postpones the deletion when the session's sign-in is known, someone is signed in now, the two
  // differ and a keeper exists. A session made under sign-in "a" while "b" is current is kept;
  // with nobody signed in, the deletion is tried below.
  if (const auto now = sign_in_now(); made && made->sign_in && now && now != made->sign_in && keep_deletion_) {
    // Made under a sign-in that another one has replaced: the token held
    // now is not that account's.
    log::info(kTarget, "the backend session {} of the discarded recording is deleted at its own account's next sign-in",
              session_id);
    keep_deletion_(session_id, std::move(account));
    co_return tl::expected<void, std::string>{};
  }
  auto call = sessions_->delete_session(session_id);
  auto deleted = co_await std::move(call);
  // A session the backend no longer knows is gone as well.
  if (deleted || !keep_deletion_ || deleted.error().find("status=404") != std::string::npos) co_return deleted;
  log::info(kTarget, "the backend session {} of the discarded recording could not be deleted now ({}); it is deleted "
            "at its account's next sign-in", session_id, deleted.error());
  // Once handed to the keeper, the deletion counts as dealt with, so the clean-up reports success
  // in spite of the failed call.
  keep_deletion_(session_id, std::move(account));
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::recording::steps::session_creation
