#include "recording/recording_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "recording/recording_manager_impl.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/session_identity/session_identity.hpp"

namespace palvren::recording {
using namespace manager_detail;
namespace {

// Floor division of Unix milliseconds into a broken-down UTC time; nullopt
// outside the years 1..9999 ("representable").
struct UtcParts {
  std::tm tm{};
  int millis = 0;
};
std::optional<UtcParts> utc_parts(std::int64_t ms) {
  constexpr std::int64_t kMinMs = -62135596800000LL;   // 0001-01-01T00:00:00Z
  constexpr std::int64_t kMaxMs = 253402300799999LL;   // 9999-12-31T23:59:59.999Z
  if (ms < kMinMs || ms > kMaxMs) return std::nullopt;
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  UtcParts out;
  if (!gmtime_r(&t, &out.tm)) return std::nullopt;
  out.millis = static_cast<int>(rem);
  return out;
}

std::string format_rfc3339(const UtcParts& p) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  return fmt::format("{}.{:03d}000+00:00", buf, p.millis);
}

// When `path` was last written, in ms since 1970 (UTC); none when unknown.
std::optional<std::int64_t> last_written_unix_ms(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return unix_ms(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written)));
}

}  // namespace

// ---- hand-off ------------------------------------------------------------------------------------
RecordingHandOff salvaged_hand_off(const capture_state::Stopped& stopped, std::chrono::system_clock::time_point now) {
  RecordingHandOff hand_off;
  hand_off.recording_filepaths = stopped.recording_filepaths;
  hand_off.final_filename = default_salvaged_filename(stopped.started_at_unix_ms, now);
  hand_off.started_at_unix_ms = stopped.started_at_unix_ms;
  hand_off.metadata = stopped.metadata;
  hand_off.session_id = stopped.session_id;
  hand_off.offline_id = stopped.offline_id;
  hand_off.params = stopped.params;
  upload_queue::OrphanRecovery origin;
  if (stopped.stop_reason) origin.stop_reason = std::string(stop_reason_name(*stopped.stop_reason));
  hand_off.origin = origin;
  return hand_off;
}

std::string default_salvaged_filename(std::int64_t started_at_unix_ms, std::chrono::system_clock::time_point fallback) {
  auto parts = utc_parts(started_at_unix_ms);
  if (!parts) parts = utc_parts(unix_ms(fallback));
  if (!parts) return "recording_";
  char buf[64];
  std::strftime(buf, sizeof buf, "%b_%d_%Y_%H_%M_%S", &parts->tm);
  return std::string("recording_") + buf;
}

std::optional<std::string> rfc3339_micros(std::int64_t ms) {
  auto parts = utc_parts(ms);
  if (!parts) return std::nullopt;
  return format_rfc3339(*parts);
}

// ---- save ------------------------------------------------------------------------------------------
rt::Task<tl::expected<void, RecordingError>> RecordingManager::save_recording(std::string name) {
  auto save = save_stopped(std::move(name), upload_queue::UserSaved{});
  co_return co_await std::move(save);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::salvage_stopped_recording() {
  Stopped orphan;
  {
    auto guard = co_await state_.lock();
    const auto* s = std::get_if<Stopped>(&*guard);
    if (!s) co_return tl::expected<void, RecordingError>{};
    orphan = *s;
  }
  // Nothing left on disk is nothing to upload: queued, it would only fail to
  // read its files until it expires. A file that is there, even empty, is
  // queued (the queue's own rules decide what an empty one becomes).
  const bool any_file = std::any_of(orphan.recording_filepaths.begin(), orphan.recording_filepaths.end(),
                                    [](const std::filesystem::path& p) {
                                      std::error_code ec;
                                      return std::filesystem::is_regular_file(p, ec);
                                    });
  if (!any_file) {
    log::warn(kTarget, "[RecordingManager] The stopped recording's files are gone; resetting it instead of queueing it");
    auto reset = reset_orphaned_stopped_state(std::move(orphan), false);
    co_await std::move(reset);
    co_return tl::expected<void, RecordingError>{};
  }
  auto save = save_stopped(std::nullopt, std::nullopt);
  co_return co_await std::move(save);
}

RecordingManager::SaveTurn::SaveTurn(SaveTurn&& other) noexcept : saving_(std::exchange(other.saving_, nullptr)) {}

RecordingManager::SaveTurn::~SaveTurn() {
  if (saving_) saving_->send(false);
}

rt::Task<RecordingManager::SaveTurn> RecordingManager::take_save_turn() {
  for (;;) {
    bool taken = false;
    saving_.send_modify([&taken](bool& running) {
      if (running) return;
      running = true;
      taken = true;
    });
    if (taken) co_return SaveTurn(&saving_);
    auto wait = saving_.subscribe().wait_for([](bool running) { return !running; }, std::chrono::hours(24));
    (void)co_await std::move(wait);
  }
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::save_stopped(
    std::optional<std::string> name, std::optional<upload_queue::UploadOrigin> origin) {
  // The state is read under its lock and the lock released before the
  // hand-off: queueing resolves the session through the frame uploader,
  // whose settling of an earlier run's frames reads this state again. A
  // save that runs meanwhile is waited for: this one then finds the
  // recording saved (Idle) or still Stopped (that save failed).
  const SaveTurn turn = co_await take_save_turn();
  RecordingHandOff hand_off;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> session;
  {
    auto guard = co_await state_.lock();
    if (std::holds_alternative<Idle>(*guard)) {
      log::info(kTarget, "[RecordingManager] save_recording called but state is Idle \u2014 recording already saved");
      co_return tl::expected<void, RecordingError>{};
    }
    const auto* s = std::get_if<Stopped>(&*guard);
    if (!s) {
      log::error(kTarget, "[RecordingManager] save_recording called but state is {}, not Stopped",
                 capture_state_discriminant(*guard));
      co_return tl::unexpected(RecordingError::no_recording_to_save());
    }
    hand_off = salvaged_hand_off(*s, utc_now());
    paths = s->recording_filepaths;
    session = s->session_id;
  }
  hand_off.owner = recording_owner();
  if (name) hand_off.final_filename = std::move(*name);
  if (origin) hand_off.origin = std::move(*origin);
  auto op = prepare_and_add_recording_to_upload_queue(std::move(hand_off));
  auto queued = co_await std::move(op);
  // A recording that was not queued stays Stopped (and stored) so that the
  // caller does not discard what it holds and the next start retries.
  if (!queued) co_return tl::unexpected(queued.error());
  if (session) end_live_stream(*session);
  {
    // Whatever replaced it meanwhile is not this save's to reset.
    auto guard = co_await state_.lock();
    if (!same_stopped(*guard, paths)) co_return tl::expected<void, RecordingError>{};
  }
  auto reset = reset_recording_state();
  co_return co_await std::move(reset);
}

void RecordingManager::end_live_stream(const std::string& session_id) {
  auto ends = app_.try_state<audio::PendingTranscriptionEnds>();
  if (!ends) return;
  // Not awaited: a stream that is still connecting may take its close
  // timeout, and the save does not wait for the network.
  app_.runtime().spawn([](std::shared_ptr<audio::PendingTranscriptionEnds> ends, std::string session) -> rt::Task<void> {
    log::info(kTarget, "[RecordingManager] The recording of session {} is saved: its live stream ends", session);
    co_await ends->send_end(std::move(session));
  }(std::move(ends), session_id));
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::prepare_and_add_recording_to_upload_queue(
    RecordingHandOff h) {
  using Result = tl::expected<void, RecordingError>;
  if (h.recording_filepaths.empty()) {
    log::error(kTarget, "[RecordingManager] prepare_and_add_recording_to_upload_queue called with no file paths");
    co_return Result{};
  }
  // Checked first: a recording queued before needs no session resolved again.
  auto queue = app_.try_state<upload_queue::PersistentUploadQueue>();
  if (!queue) {
    log::warn(kTarget, "PersistentUploadQueue not found in app state");
    co_return tl::unexpected(
        RecordingError::platform_error("failed to enqueue recording: PersistentUploadQueue not found in app state"));
  }
  // A segment queued before (a crash between the append and the reset, or
  // a recovery that saves again) is uploaded once: only the segments no
  // item holds yet are queued.
  std::vector<std::string> paths;
  if (auto items = queue->get_all_items()) {
    std::vector<std::string> held;
    std::string held_by;
    for (const auto& item : *items) {
      const auto* seg = std::get_if<upload_queue::Segmented>(&item.source);
      if (!seg) continue;
      for (const auto& p : h.recording_filepaths) {
        if (std::find(seg->paths.begin(), seg->paths.end(), p.native()) == seg->paths.end()) continue;
        held.push_back(p.native());
        held_by = item.id;
      }
    }
    for (const auto& p : h.recording_filepaths) {
      if (std::find(held.begin(), held.end(), p.native()) == held.end()) paths.push_back(p.native());
    }
    if (paths.empty()) {
      log::info(kTarget, "[RecordingManager] recording already in the upload queue as {}", held_by);
      co_return Result{};
    }
    if (!held.empty()) {
      log::warn(kTarget, "[RecordingManager] {} of the recording's segments are already queued (as {}); queueing the {} others",
                held.size(), held_by, paths.size());
    }
  } else {
    for (const auto& p : h.recording_filepaths) paths.push_back(p.native());
  }
  upload_queue::RecordingMetadata m = h.metadata;
  // Another account's offline recording gets no session made with the
  // token of the one signed in now: its upload makes one once it is back.
  auto auth = app_.try_state<auth::AuthManager>();
  const std::optional<auth::RecordOwner> current = auth ? auth->current_owner() : std::nullopt;
  // Only a stored recording that predates owners goes to the current sign-in.
  const auth::RecordOwner owner = h.owner ? *h.owner : current.value_or(auth::RecordOwner{});
  const bool of_signed_in_account = current && auth::same_account(owner, *current);
  if (!m.session_id) {
    if (h.session_id) {
      m.session_id = h.session_id;
    } else if (auto uploader = app_.try_state<services::FrameUploader>()) {
      std::optional<std::string> offline_id = h.offline_id;
      if (!offline_id) {
        if (auto identity = app_.try_state<services::session_identity::SessionIdentity>()) {
          auto op = identity->current_offline_id();
          offline_id = co_await std::move(op);
        }
      }
      if (!offline_id) {
        m.offline_id.reset();
      } else if (!of_signed_in_account) {
        m.offline_id = offline_id;
      } else {
        auto op = uploader->resolve_session_for_offline_id(*offline_id);
        auto session = co_await std::move(op);
        if (session) {
          m.session_id = session;
        } else {
          m.offline_id = offline_id;
        }
      }
    }
  }
  m.user_event_group_id = h.params.user_event_group_id;
  // The recording runs from its first segment's start to its last one's
  // end: a capture that continued an interrupted recording carries when
  // that began, and a salvaged recording ended when its last segment was
  // last written (the process ended then), not now.
  const auto now = utc_now();
  m.start_time = rfc3339_micros(h.params.recording_started_at_unix_ms.value_or(h.started_at_unix_ms));
  if (!m.start_time) m.start_time = rfc3339_micros(unix_ms(now));
  std::int64_t end_ms = unix_ms(now);
  if (std::holds_alternative<upload_queue::OrphanRecovery>(h.origin)) {
    if (auto written = last_written_unix_ms(h.recording_filepaths.back())) end_ms = std::min(end_ms, *written);
  }
  m.end_time = rfc3339_micros(end_ms);
  {
    std::lock_guard lock(title_mutex_);
    if (pending_title_) {
      log::info(kTarget, "[pending_title] using pending title {} for upload queue metadata", dq(pending_title_->title));
      m.user_set_title = pending_title_->title;
    }
  }
  m.final_filename = h.final_filename;
  m.origin = h.origin;

  auto appended = queue->enqueue(upload_queue::Segmented{paths}, std::move(m), owner);
  if (!appended) {
    reporting::report_failure(app_, kTarget, kModule, "failed to enqueue recording", error_context(dq(appended.error())));
    co_return tl::unexpected(RecordingError::platform_error(fmt::format("failed to enqueue recording: {}", appended.error())));
  }
  co_return Result{};
}

// ---- pending title -----------------------------------------------------------------------------------
rt::Task<void> RecordingManager::set_pending_title(std::string title) {
  std::optional<std::string> session;
  {
    auto guard = co_await state_.lock();
    if (const auto* r = std::get_if<Recording>(&*guard)) session = r->session_id;
    if (const auto* s = std::get_if<Stopped>(&*guard)) session = s->session_id;
  }
  log::info(kTarget, "[pending_title] set to {} (session_id={})", dq(title),
            session ? "Some(" + dq(*session) + ")" : std::string("None"));
  std::lock_guard lock(title_mutex_);
  pending_title_ = PendingTitle{std::move(title), std::move(session)};
}

rt::Task<void> RecordingManager::flush_pending_title(std::shared_ptr<services::palvren_api::PalvrenApiClient> api) {
  std::optional<PendingTitle> copy = pending_title();
  if (!copy || !copy->session_id || !api) co_return;
  log::info(kTarget, "[pending_title] flushing {} to session {}", dq(copy->title), *copy->session_id);
  auto op = api->update_session_title(*copy->session_id, copy->title);
  auto sent = co_await std::move(op);
  if (!sent) {
    log::warn(kTarget, "[pending_title] flush failed for session {}: {}", *copy->session_id, sent.error());
    co_return;
  }
  log::info(kTarget, "[pending_title] flushed successfully to session {}", *copy->session_id);
  std::lock_guard lock(title_mutex_);
  if (pending_title_ && *pending_title_ == *copy) pending_title_.reset();
}

std::optional<auth::RecordOwner> RecordingManager::recording_owner() const {
  std::lock_guard lock(title_mutex_);
  return recording_owner_;
}

std::optional<PendingTitle> RecordingManager::pending_title() const {
  std::lock_guard lock(title_mutex_);
  return pending_title_;
}

// ---- quit while recording ------------------------------------------------------------------------------
rt::Task<void> RecordingManager::try_quit_while_recording(std::string recording_name) {
  {
    auto stop = stop_recording(false, std::nullopt);
    (void)co_await std::move(stop);
  }
  {
    // No name given (blank): the recording keeps the name made from its
    // start, as a recording saved by Stop.
    const bool blank = recording_name.find_first_not_of(" \t\r\n") == std::string::npos;
    auto save = blank ? save_stopped(std::nullopt, upload_queue::UserSaved{}) : save_recording(std::move(recording_name));
    (void)co_await std::move(save);
  }
  auto queue = app_.try_state<upload_queue::PersistentUploadQueue>();
  if (!queue) {
    // Not through the exit routine: it refuses while a recording that could
    // not be queued is still held.
    exit_process(0);
    co_return;
  }
  // Whatever starts recording from here on is not what the user quit on.
  const std::uint64_t mark = recording_activity();
  // The queue uploads only while online and signed in; otherwise waiting
  // would only keep the user a minute: the recording is queued and uploads
  // at the next start.
  const auto online = app_.try_state<services::online_status::ManageOnlineStatus>();
  const auto auth = app_.try_state<auth::AuthManager>();
  const char* blocked = auth && !auth->get_auth_state().is_authenticated ? "signed_out"
                        : online && !online->is_online()                  ? "offline"
                                                                          : nullptr;
  if (blocked != nullptr) {
    (void)app_.emit("quit-progress", nlohmann::json{{"phase", "quitting"}, {"reason", blocked}});
    quit_unless_recording_since(mark, fmt::format("quitting: no upload can run now ({}); the upload queue resumes "
                                                  "at the next start",
                                                  blocked));
    co_return;
  }
  {
    std::lock_guard lock(quit_mutex_);
    quit_mark_ = mark;
  }
  (void)app_.emit("quit-progress",
                  nlohmann::json{{"phase", "waiting"},
                                 {"seconds", std::chrono::duration_cast<std::chrono::seconds>(quit_grace_).count()}});
  std::weak_ptr<RecordingManager> weak = weak_from_this();
  queue->add_jobs_to_run_when_not_active({[weak, mark](shell::App app) {
    if (auto self = weak.lock()) return self->quit_unless_recording_since(mark, "quitting: the upload queue is empty");
    app.exit(0);
  }});
  // The queue runs the job only once it is empty while online and signed
  // in; the user's Quit must not wait for that. What is queued resumes at
  // the next start.
  app_.runtime().spawn([](std::weak_ptr<RecordingManager> weak, std::chrono::milliseconds grace,
                          std::uint64_t mark) -> rt::Task<void> {
    co_await rt::sleep(grace);
    if (auto self = weak.lock()) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
      self->quit_unless_recording_since(
          mark, fmt::format("quitting {} s after the save; the upload queue resumes at the next start", seconds));
    }
  }(std::move(weak), quit_grace_, mark));
}

std::uint64_t RecordingManager::recording_activity() const {
  return capture_starts_.load() + (flow_count_ ? flow_count_() : 0);
}

void RecordingManager::quit_unless_recording_since(std::uint64_t mark, std::string_view why) {
  const auto live = watch_->current();
  if (recording_activity() != mark || live == desktop::CaptureState::Recording ||
      live == desktop::CaptureState::Stopping) {
    log::info(kTarget, "[RecordingManager] quit called off: a recording started after the save");
    note_recording_activity();
    return;
  }
  log::info(kTarget, "[RecordingManager] {}", why);
  exit_process(0);
}

void RecordingManager::note_recording_activity() {
  {
    std::lock_guard lock(quit_mutex_);
    if (!quit_mark_ || recording_activity() == *quit_mark_) return;
    quit_mark_.reset();
  }
  log::info(kTarget, "[RecordingManager] the quit waiting for the upload is called off: a recording started");
  (void)app_.emit("quit-progress", nlohmann::json{{"phase", "called_off"}});
}

void RecordingManager::exit_process(int code) {
  if (exit_) return exit_(code);
  app_.exit(code);
}

}  // namespace palvren::recording
