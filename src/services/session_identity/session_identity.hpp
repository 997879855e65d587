#pragma once
// Which backend session the recording in progress belongs to: the session
// created when it starts, or, when that creation fails, an offline id that
// files its audio until a session can be created for it later (with a
// back-off per offline id, never again for an id the workspace policy
// refused).
//
// One asynchronous lock guards the state; it is held only for short
// sections, never across a request or a wait for the web interface.
// Creations for one offline id never overlap: a call that arrives while one
// runs waits for it and gets its outcome, so one recording gets one session.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "apis/session_records.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "services/palvren_api/session_api.hpp"
#include "services/session_identity/title_provider.hpp"

namespace palvren::services::session_identity {

using palvren_api::CreateSessionError;
using palvren_api::SessionApiCalls;

// What the session step of the recording flow uses.
class ManageSessionCreation {
 public:
  virtual ~ManageSessionCreation() = default;
  virtual rt::Task<void> reset_for_new_recording() = 0;
  virtual rt::Task<tl::expected<std::string, CreateSessionError>> create_session() = 0;
  // A failure is logged, not returned.
  virtual rt::Task<void> associate_with_event(std::string session_id, std::string event_id) = 0;
  // The error keeps the reply's status, so that a session the backend does
  // not know (404) can be told from a backend that could not be reached.
  virtual rt::Task<tl::expected<apis::SessionState, palvren_api::GetSessionError>> get_session_state(
      std::string session_id) = 0;
  virtual rt::Task<tl::expected<void, std::string>> delete_session(std::string session_id) = 0;
};

// When the next creation for one offline id may be tried.
struct CreateSessionBackoff {
  rt::Duration delay{};
  rt::TimePoint next_attempt{};

  static constexpr rt::Duration kFirstDelay = std::chrono::seconds(5);
  static constexpr rt::Duration kMaxDelay = std::chrono::seconds(300);

  // 5 s from now.
  static CreateSessionBackoff first_failure(rt::TimePoint now);
  // Twice the delay, at most 300 s, from now.
  void double_delay(rt::TimePoint now);
  bool operator==(const CreateSessionBackoff&) const = default;
};

struct RecordingIdentity {
  std::optional<std::string> offline_id;
  // A session obtained after the recording started without one.
  std::optional<std::string> session_id;
  std::set<std::string> recording_disabled_offline_ids;
  std::map<std::string, CreateSessionBackoff> create_session_backoffs;
};

class SessionIdentity final : public ManageSessionCreation, public std::enable_shared_from_this<SessionIdentity> {
 public:
  // `app`: where failures are reported (its ErrorReporter, when one is
  // registered); without it they are only logged.
  static std::shared_ptr<SessionIdentity> create(std::shared_ptr<SessionApiCalls> session_api,
                                                 std::shared_ptr<ProvideSessionTitle> title_provider,
                                                 std::optional<shell::App> app = std::nullopt);
  // Registers under SessionIdentity and ManageSessionCreation.
  static bool manage(const shell::App& app, const std::shared_ptr<SessionIdentity>& identity);

  rt::Task<void> reset_for_new_recording() override;
  // Asks for a title, makes a new "desktop-<uuid>" offline id and asks the
  // backend for a session with it as meeting id. Success forgets the
  // offline id; any failure keeps it as the current one.
  rt::Task<tl::expected<std::string, CreateSessionError>> create_session() override;
  rt::Task<void> associate_with_event(std::string session_id, std::string event_id) override;
  // "get_session failed: {}" on failure, with the reply's status.
  rt::Task<tl::expected<apis::SessionState, palvren_api::GetSessionError>> get_session_state(
      std::string session_id) override;
  // "delete_session failed: {}" on failure.
  rt::Task<tl::expected<void, std::string>> delete_session(std::string session_id) override;

  rt::Task<std::optional<std::string>> current_offline_id();
  rt::Task<std::optional<std::string>> current_session_id();
  // The offline id, made first ("offline-<uuid>") when there is none.
  rt::Task<std::string> get_or_create_offline_id();
  rt::Task<void> adopt_session_id(std::string session_id);
  // Forgets the session id and the offline id where they equal the given ones.
  rt::Task<void> discard_recording(std::optional<std::string> session_id, std::optional<std::string> offline_id);
  // A session for a recording filed under `offline_id` ("Desktop
  // Recording"); none while the id is refused or in back-off, or when the
  // creation fails. Stores it as the session id when `offline_id` is the
  // current one.
  rt::Task<std::optional<std::string>> create_session_for_offline_id(std::string offline_id);

  // A copy of the whole state (tests, diagnostics).
  rt::Task<RecordingIdentity> snapshot();

 private:
  SessionIdentity(std::shared_ptr<SessionApiCalls> session_api, std::shared_ptr<ProvideSessionTitle> title_provider,
                  std::optional<shell::App> app)
      : session_api_(std::move(session_api)), title_provider_(std::move(title_provider)), app_(std::move(app)) {}

  struct Creation {
    std::vector<rt::oneshot::Sender<std::optional<std::string>>> waiters;
  };
  static rt::Task<void> run_creation(std::shared_ptr<SessionIdentity> self, std::string offline_id);
  // Whether `offline_id` is neither refused nor waiting for its back-off.
  rt::Task<bool> may_attempt(std::string offline_id);
  rt::Task<std::optional<std::string>> create_for_offline_id_once(std::string offline_id);

  std::shared_ptr<SessionApiCalls> session_api_;
  std::shared_ptr<ProvideSessionTitle> title_provider_;
  std::optional<shell::App> app_;
  rt::Mutex<RecordingIdentity> state_;

  std::mutex creations_mutex_;  // short sections only
  std::map<std::string, Creation> creations_;  // by offline id, while one runs
};

// "desktop-<uuid>" / "offline-<uuid>" with a random version-4 UUID.
std::string new_offline_id(std::string_view prefix);

}  // namespace palvren::services::session_identity
