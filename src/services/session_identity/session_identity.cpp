/*
 * Keeps the ids of the current recording and obtains backend sessions for them. create_session
 * asks for a title and makes a session directly; create_session_for_offline_id does it later for a
 * recording that so far has only an offline id, with simultaneous callers sharing one request run
 * by run_creation. Failed attempts there start a growing pause per offline id, and a policy
 * refusal blocks further attempts until the state is reset. The ids, pauses and refusals lie
 * behind the awaitable lock state_, while creations_mutex_ guards the table of running creations
 * and is never held across a co_await.
 */
#include "services/session_identity/session_identity.hpp"


#include <algorithm>

#include <fmt/format.h>

#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "services/palvren_api/api_error.hpp"
#include "utils/ids.hpp"
#include "utils/log_text.hpp"

namespace palvren::services::session_identity {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::services::session_identity";
// How much of a backend error text a log line shows.
constexpr std::size_t kLoggedErrorBytes = 2048;
constexpr std::string_view kModulePath = "palvren_desktop::services::session_identity";
// The text is the same for each failure and serves both the log and the error report; the offline
// id travels separately in the context.
constexpr std::string_view kCreateFailed = "[session_identity] Couldn't create a session for offline SessionID";

rt::TimePoint now() { return rt::Runtime::current().clock().now(); }

}  // namespace

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::string new_offline_id(std::string_view prefix) {
  return std::string(prefix) + util::new_uuid_v4();
}

CreateSessionBackoff CreateSessionBackoff::first_failure(rt::TimePoint now) {
  return CreateSessionBackoff{kFirstDelay, now + kFirstDelay};
}

void CreateSessionBackoff::double_delay(rt::TimePoint now) {
  // Successive failures wait d, 2d, 4d and so on until kMaxDelay caps the value. The next attempt
  // is counted from this failure, not from the previous due time.
  delay = std::min(delay * 2, kMaxDelay);
  next_attempt = now + delay;
}

// The object has to be owned by a shared_ptr, since create_session_for_offline_id calls
// shared_from_this.
std::shared_ptr<SessionIdentity> SessionIdentity::create(std::shared_ptr<SessionApiCalls> session_api,
                                                         std::shared_ptr<ProvideSessionTitle> title_provider,
                                                         std::optional<shell::App> app) {
  return std::shared_ptr<SessionIdentity>(
      new SessionIdentity(std::move(session_api), std::move(title_provider), std::move(app)));
}

bool SessionIdentity::manage(const shell::App& app, const std::shared_ptr<SessionIdentity>& identity) {
  bool ok = app.manage(identity);
  // The same object is registered a second time under its interface. The call stands left of && so
  // that it runs even when the first registration failed.
  ok = app.manage<ManageSessionCreation>(identity) && ok;
  return ok;
}

rt::Task<void> SessionIdentity::reset_for_new_recording() {
  // Replaces the whole guarded value, so back-offs and policy refusals are forgotten along with
  // both ids.
  auto guard = co_await state_.lock();
  *guard = RecordingIdentity{};
}

rt::Task<tl::expected<std::string, CreateSessionError>> SessionIdentity::create_session() {
  auto ask = title_provider_->get_translated_title_from_frontend();
  std::string title = co_await std::move(ask);
  std::string offline_id = new_offline_id("desktop-");
  auto request = session_api_->create_session(std::move(title), offline_id);
  auto result = co_await std::move(request);
  {
    // The lock is taken only after the title and the request are done, so other callers are not
    // held up by the network. On failure the new offline id replaces the stored one and the
    // recording can go on under it; on success it is cleared. The session id is only returned, not
    // stored here.
    auto guard = co_await state_.lock();
    guard->offline_id = result ? std::nullopt : std::optional<std::string>(offline_id);
  }
  co_return result;
}

rt::Task<void> SessionIdentity::associate_with_event(std::string session_id, std::string event_id) {
  auto request = session_api_->associate_session_with_event(session_id, event_id);
  auto result = co_await std::move(request);
  // A failure is logged and goes no further, so the caller cannot tell that the association is
  // missing.
  if (!result) {
    log::warn(kTarget, "failed to associate session {} with event {}: {}", util::escape_for_log(session_id),
              util::escape_for_log(event_id), util::escape_for_log(result.error(), kLoggedErrorBytes));
  }
}

rt::Task<tl::expected<apis::SessionState, palvren_api::GetSessionError>> SessionIdentity::get_session_state(
    std::string session_id) {
  auto request = session_api_->get_session(std::move(session_id));
  auto session = co_await std::move(request);
  if (!session) {
    // The status passes through unchanged so that callers can still tell kinds of failure apart;
    // only the message gains a prefix.
    co_return tl::unexpected(
        palvren_api::GetSessionError{session.error().status, "get_session failed: " + session.error().message});
  }
  co_return session->state;
}

rt::Task<tl::expected<void, std::string>> SessionIdentity::delete_session(std::string session_id) {
  auto request = session_api_->delete_session(std::move(session_id));
  auto deleted = co_await std::move(request);
  if (!deleted) co_return tl::unexpected("delete_session failed: " + deleted.error());
  co_return tl::expected<void, std::string>{};
}

rt::Task<std::optional<std::string>> SessionIdentity::current_offline_id() {
  auto guard = co_await state_.lock();
  co_return guard->offline_id;
}

rt::Task<std::optional<std::string>> SessionIdentity::current_session_id() {
  auto guard = co_await state_.lock();
  co_return guard->session_id;
}

rt::Task<std::string> SessionIdentity::get_or_create_offline_id() {
  // Test and assignment share one lock, so two simultaneous callers receive the same id.
  auto guard = co_await state_.lock();
  if (!guard->offline_id) {
    guard->offline_id = new_offline_id("offline-");
    log::info(kTarget, "[session_identity] Created offline session with ID {}", *guard->offline_id);
  }
  co_return *guard->offline_id;
}

rt::Task<void> SessionIdentity::adopt_session_id(std::string session_id) {
  auto guard = co_await state_.lock();
  guard->session_id = std::move(session_id);
}

rt::Task<void> SessionIdentity::discard_recording(std::optional<std::string> session_id,
                                                  std::optional<std::string> offline_id) {
  auto guard = co_await state_.lock();
  // Each id is cleared only if it is still the current one, so a late discard of an old recording
  // leaves the ids of a newer one alone. An argument without a value clears nothing.
  if (session_id && guard->session_id == session_id) guard->session_id.reset();
  if (offline_id && guard->offline_id == offline_id) guard->offline_id.reset();
}

// Copies the state under a single lock; asking for the two ids separately could mix values from
// before and after a change.
rt::Task<RecordingIdentity> SessionIdentity::snapshot() {
  auto guard = co_await state_.lock();
  co_return *guard;
}

rt::Task<std::optional<std::string>> SessionIdentity::create_session_for_offline_id(std::string offline_id) {
  // This early check spares a waiter and a task for an id that is blocked or still pausing.
  auto check = may_attempt(offline_id);
  const bool allowed = co_await std::move(check);
  if (!allowed) co_return std::nullopt;
  // One creation per offline id at a time: a second caller joins the first.
  auto [tx, rx] = rt::oneshot::channel<std::optional<std::string>>();
  bool start = false;
  {
    std::lock_guard lock(creations_mutex_);
    // An entry in the table means a creation is running, so inserted is true only for the caller
    // that must start one. The waiter is added under the same lock that run_creation uses to take
    // the list, so none can join a list already taken.
    auto [it, inserted] = creations_.try_emplace(offline_id);
    it->second.waiters.push_back(std::move(tx));
    start = inserted;
  }
  // The creation runs as a task of its own, so a caller that gives up does
  // not leave the others waiting.
  if (start) rt::spawn(run_creation(shared_from_this(), offline_id));
  auto outcome = co_await rx.recv();
  co_return outcome ? std::move(*outcome) : std::nullopt;
}

// The self argument keeps the object alive until the task ends, even if its other owners let go.
rt::Task<void> SessionIdentity::run_creation(std::shared_ptr<SessionIdentity> self, std::string offline_id) {
  std::optional<std::string> outcome;
  // An exception must not skip the code below: the entry would stay in the table, and later
  // callers would join a creation that no longer runs. They get an empty outcome instead.
  try {
    auto task = self->create_for_offline_id_once(offline_id);
    outcome = co_await std::move(task);
  } catch (const std::exception& e) {
    log::error(kTarget, "[session_identity] session creation for offline_id={} failed unexpectedly: {}", offline_id,
               e.what());
  }
  std::vector<rt::oneshot::Sender<std::optional<std::string>>> waiters;
  {
    // Taking the waiters and erasing the entry is one step; a caller arriving afterwards starts a
    // new creation. The results are sent once the lock is released.
    std::lock_guard lock(self->creations_mutex_);
    auto it = self->creations_.find(offline_id);
    if (it != self->creations_.end()) {
      waiters = std::move(it->second.waiters);
      self->creations_.erase(it);
    }
  }
  for (auto& waiter : waiters) waiter.send(outcome);
}

rt::Task<bool> SessionIdentity::may_attempt(std::string offline_id) {
  auto guard = co_await state_.lock();
  if (guard->recording_disabled_offline_ids.contains(offline_id)) co_return false;
  auto backoff = guard->create_session_backoffs.find(offline_id);
  // An id without a recorded failure may go at once. After a failure at time t with delay d, calls
  // before t + d are refused and one at exactly t + d is allowed.
  co_return backoff == guard->create_session_backoffs.end() || now() >= backoff->second.next_attempt;
}

rt::Task<std::optional<std::string>> SessionIdentity::create_for_offline_id_once(std::string offline_id) {
  // Checked again here: a creation that ended just before this one started
  // may have refused the id or started its back-off.
  auto check = may_attempt(offline_id);
  const bool allowed = co_await std::move(check);
  if (!allowed) co_return std::nullopt;
  auto request = session_api_->create_session("Desktop Recording", offline_id);
  auto result = co_await std::move(request);
  if (result) {
    auto guard = co_await state_.lock();
    guard->create_session_backoffs.erase(offline_id);
    // The recording may have changed while the request ran. The session id is stored only if this
    // offline id is still current, but the waiting callers receive it either way.
    if (guard->offline_id == offline_id) guard->session_id = *result;
    co_return std::move(*result);
  }
  // A policy refusal is remembered rather than retried: no pause is started and no error report is
  // sent.
  if (result.error().is_recording_disabled()) {
    log::warn(kTarget, "[session_identity] recording disabled by workspace policy for offline_id={}", offline_id);
    auto guard = co_await state_.lock();
    guard->recording_disabled_offline_ids.insert(offline_id);
    co_return std::nullopt;
  }

  // {"offline_id", "error"}, in this order in the log line.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  context["offline_id"] = palvren_api::debug_quote(offline_id);
  context["error"] = result.error().debug();
  log::error(kTarget, "{} ({})", kCreateFailed, context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Without an app, or without a registered reporter, the log line above is the only trace.
  if (app_) {
    if (auto reporter = app_->try_state<reporting::ErrorReporter>()) {
      nlohmann::json extra = {{"offline_id", context["offline_id"]}, {"error", context["error"]}};
      reporter->report({std::string(kModulePath), std::string(kCreateFailed)}, std::string(kCreateFailed),
                       std::move(extra));
    }
  }
  rt::Duration delay{};
  {
    auto guard = co_await state_.lock();
    // try_emplace keeps an existing entry, so the first failure stores the first delay and later
    // ones double it. Nothing is scheduled here: the next attempt happens when a caller asks again
    // after the pause.
    auto [it, inserted] = guard->create_session_backoffs.try_emplace(offline_id, CreateSessionBackoff::first_failure(now()));
    if (!inserted) it->second.double_delay(now());
    delay = it->second.delay;
  }
  log::debug(kTarget, "retrying create_session for offline_id={} in {}s", offline_id,
             std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  co_return std::nullopt;
}

}  // namespace palvren::services::session_identity
