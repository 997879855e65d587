/*
 * Runs a recording's life cycle over a PlatformRecorder: it starts a capture with its live
 * pipeline, stops it, and leaves a Stopped state that waits for the upload queue. state_ holds the
 * current state behind an awaitable lock, which start and stop keep through their platform calls.
 * A Stopped state is also written to the prefs store with its owner, so create() can restore it
 * and the next start first tries to queue it. recording_owner_ follows sign-ins under
 * title_mutex_, apart from the state lock. emit_state() announces changes as an event and in the
 * tray.
 */
#include "recording/recording_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "audio/types.hpp"
#include "auth/error_reporter.hpp"
#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/deps.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "recording/recording_manager_impl.hpp"
#include "runtime/runtime.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "telemetry/otel.hpp"
#include "tray/system_tray.hpp"

namespace palvren::recording {
using namespace manager_detail;
namespace {

const mixpanel::MixpanelEvent kOrphanRecovered = mixpanel::native_event("desktop_orphaned_stopped_state_recovered");
const mixpanel::MixpanelEvent kUserStopped = mixpanel::native_event("desktop_user_stopped_recording");

// Judges a recording by its last path, which has to be an existing regular file of more than zero
// bytes. The error_code overloads keep a filesystem error from throwing; such an error counts as
// not recoverable.
bool has_recoverable_recording_file(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(paths.back(), ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(paths.back(), ec);
  return !ec && size > 0;
}

// The search is case-sensitive, which is why both spellings of "permission" are listed. A match
// decides between Cancelled and Error when a start fails.
bool permission_like(const std::string& message) {
  for (const char* word : {"permission", "Permission", "TCC", "declined"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

// Stops at the first path that path_text() refuses, and puts the parameter's name before the
// reason so the caller can tell which one it was.
tl::expected<void, std::string> check_utf8_paths(const StartRecordingParams& params) {
  if (auto t = path_text(params.output_path); !t) return tl::unexpected(std::string("output_path ") + t.error());
  for (const auto& p : params.prior_segment_filepaths) {
    if (auto t = path_text(p); !t) return tl::unexpected(std::string("prior_segment_filepaths ") + t.error());
  }
  return {};
}

// The stored state a new manager starts from: only a stopped recording that
// waits to be queued; anything else would leave the manager wedged.
CaptureState initial_state(const shell::App& app) {
  auto store = shell::plugins::store::open_store(app, kRecordingPrefsStore);
  if (!store) return Idle{};
  (void)(*store)->reload();
  auto value = (*store)->get(kSleepStoppedStateKey);
  // Another JSON type, like text that read_capture_state() cannot read, counts as nothing stored,
  // so a damaged entry starts the manager in Idle.
  if (!value || !(value->is_string() || value->is_object())) return Idle{};
  auto state = read_capture_state(*value);
  if (!state) return Idle{};
  if (!std::holds_alternative<Stopped>(*state)) {
    log::warn(kTarget, "[RecordingManager] Ignoring stored capture state {}: only a stopped recording is restored",
              capture_state_name(*state));
    return Idle{};
  }
  return *state;
}

// The owner stored beside the stopped recording (none when it predates owners).
std::optional<auth::RecordOwner> initial_owner(const shell::App& app) {
  auto store = shell::plugins::store::open_store(app, kRecordingPrefsStore);
  if (!store) return std::nullopt;
  auto value = (*store)->get(kSleepStoppedStateOwnerKey);
  if (!value) return std::nullopt;
  return auth::owner_from_json(*value);
}

}  // namespace
// ---- construction -------------------------------------------------------------------------
RecordingManager::RecordingManager(shell::App app, std::shared_ptr<PlatformRecorder> platform,
                                   std::shared_ptr<permissions::ManagePermissionsState> permissions,
                                   std::shared_ptr<telemetry::OtelService> metrics,
                                   std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint, CaptureState initial)
    : app_(std::move(app)),
      platform_(std::move(platform)),
      permissions_(std::move(permissions)),
      metrics_(std::move(metrics)),
      hint_(std::move(hint)),
      analyzer_(std::make_shared<audio::RealtimeAudioAnalyzer>()),
      monitor_(meeting_detection::MicDetachMonitor::create(app_)),
      watch_(std::make_shared<desktop::CaptureStateWatch>()),
      state_(std::move(initial)) {
  // Nobody else can hold the lock during construction, so try_lock() stands in for the awaited
  // lock a constructor cannot use. Publishing here lets the watch show a restored Stopped from the
  // beginning.
  auto guard = state_.try_lock();
  if (guard) watch_->publish(watch_value(**guard));
}

RecordingManager::~RecordingManager() = default;

std::shared_ptr<RecordingManager> RecordingManager::create(
    shell::App app, std::shared_ptr<PlatformRecorder> platform,
    std::shared_ptr<permissions::ManagePermissionsState> permissions, std::shared_ptr<telemetry::OtelService> metrics,
    std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint) {
  CaptureState initial = initial_state(app);
  std::optional<auth::RecordOwner> owner;
  // The stored owner is looked up only for a restored Stopped; without its recording an owner
  // entry has nothing to belong to.
  if (std::holds_alternative<Stopped>(initial)) owner = initial_owner(app);
  auto manager = std::shared_ptr<RecordingManager>(new RecordingManager(app, std::move(platform), std::move(permissions),
                                                                        std::move(metrics), std::move(hint),
                                                                        std::move(initial)));
  manager->recording_owner_ = std::move(owner);
  if (auto auth = app.try_state<auth::AuthManager>()) {
    // The steps hold a weak pointer, so registering them with the auth manager does not keep this
    // manager alive. Once it is gone they do nothing, and the first one answers an empty list.
    std::weak_ptr<RecordingManager> weak = manager;
    auth->add_owner_known_step([weak](const auth::RecordOwner& known, auth::OwnerFill fill) {
      auto self = weak.lock();
      if (!self || !self->owner_known(known, fill)) return std::vector<std::string>{};
      return std::vector<std::string>{"the stopped recording"};
    });
    auth->add_sign_in_step([weak](const auth::RecordOwner& owner) {
      if (auto self = weak.lock()) self->adopt_signed_out(owner);
    });
    // Covers a sign-in that is already current by now. Running the adoption twice does no harm:
    // after the first time the owner's sign_in is no longer empty, so a second call returns early.
    if (auto current = auth->current_owner()) manager->adopt_signed_out(*current);
  }
  return manager;
}

// A function placed in utc_now_ replaces the system clock. The start stamp and the duration at the
// stop both come through here, so they stay comparable.
std::chrono::system_clock::time_point RecordingManager::utc_now() const {
  return utc_now_ ? utc_now_() : std::chrono::system_clock::now();
}

// ---- store and publication ------------------------------------------------------------------
std::shared_ptr<Store> RecordingManager::prefs_store() {
  // A failure to open is reported here once and becomes a null pointer; callers test for null and
  // give up without a report of their own.
  auto store = shell::plugins::store::open_store(app_, kRecordingPrefsStore);
  if (store) return *store;
  reporting::report_failure(app_, kTarget, kModule, "failed to open recording prefs store",
                            error_context(dq(store.error())));
  return nullptr;
}

// A state that cannot be turned into JSON sends no event, but the tray is still updated. The tray
// gets a start time for Recording and nothing for other states, which ends its running display.
void RecordingManager::emit_state(const CaptureState& state) {
  if (auto json = capture_state_to_json(state)) (void)app_.emit("recording-state-changed", std::move(*json));
  if (auto tray = app_.try_state<tray::SystemTrayManager>()) {
    const auto* r = std::get_if<Recording>(&state);
    tray->update_status(r ? std::optional<std::int64_t>(r->started_at_unix_ms) : std::nullopt);
  }
}

void RecordingManager::persist_stop_state_if_needed(const CaptureState& state) {
  // Every stopped recording is kept until it is queued: a crash before the
  // save must not lose it.
  if (!std::holds_alternative<Stopped>(state)) return clear_persisted_stop_state();
  auto json = capture_state_to_json(state);
  if (!json) return;
  auto store = prefs_store();
  if (!store) return;
  store->set(kSleepStoppedStateKey, std::move(*json));
  // The owner entry is rewritten or removed together with the state, so that an owner left from an
  // earlier recording is not read back as this one's.
  if (auto owner = recording_owner()) {
    store->set(kSleepStoppedStateOwnerKey, auth::owner_to_json(*owner));
  } else {
    store->remove(kSleepStoppedStateOwnerKey);
  }
  (void)store->save();
}

// Fills in the user of the held owner when the sign-in matches. An owner with sign-in "s1" and no
// user takes user "u7" under either kind of fill and the result is false, as nothing was replaced.
// If it already names "u3", only Rewrite changes it, and the result is true when a stopped
// recording is stored too. The same user again changes nothing.
bool RecordingManager::owner_known(const auth::RecordOwner& known, auth::OwnerFill fill) {
  std::optional<auth::RecordOwner> owner;
  bool replaced = false;
  {
    std::lock_guard lock(title_mutex_);
    if (!recording_owner_ || recording_owner_->sign_in.empty() || recording_owner_->sign_in != known.sign_in ||
        recording_owner_->user_id == known.user_id || (recording_owner_->user_id && fill != auth::OwnerFill::Rewrite)) {
      return false;
    }
    replaced = recording_owner_->user_id.has_value();
    recording_owner_->user_id = known.user_id;
    // Copied so that the store can be written after title_mutex_ is released.
    owner = recording_owner_;
  }
  // A stored stopped recording names its user from now on.
  return store_stopped_owner(*owner) && replaced;
}

void RecordingManager::adopt_signed_out(const auth::RecordOwner& owner) {
  // A nameless sign-in would leave the recording as unowned as before, so there is nothing to
  // adopt.
  if (owner.sign_in.empty()) return;
  {
    std::lock_guard lock(title_mutex_);
    // Only a recording made while nobody was signed in: one whose own
    // sign-in ended stays that sign-in's.
    if (!recording_owner_ || !recording_owner_->sign_in.empty() || recording_owner_->user_id) return;
    recording_owner_ = owner;
  }
  log::info(kTarget, "[RecordingManager] the recording made while nobody was signed in belongs to this sign-in");
  store_stopped_owner(owner);
}

// Writes the owner only beside a stored stopped recording, so that a running one leaves no owner
// entry without its state. The reload comes before has() so that the test sees what is on disk.
// True tells that such a recording was found.
bool RecordingManager::store_stopped_owner(const auth::RecordOwner& owner) {
  auto store = prefs_store();
  if (!store) return false;
  (void)store->reload();
  if (!store->has(kSleepStoppedStateKey)) return false;
  store->set(kSleepStoppedStateOwnerKey, auth::owner_to_json(owner));
  (void)store->save();
  return true;
}

void RecordingManager::clear_persisted_stop_state() {
  auto store = prefs_store();
  if (!store) return;
  (void)store->reload();
  const bool removed = store->remove(kSleepStoppedStateKey);
  // The second remove() has to be the left operand: with removed in front, short-circuiting would
  // leave the owner entry behind whenever the state entry existed. The store is saved only if one
  // of the two was there.
  if (store->remove(kSleepStoppedStateOwnerKey) || removed) (void)store->save();
}

// ---- small operations ------------------------------------------------------------------------
rt::Task<CaptureState> RecordingManager::get_state() {
  auto guard = co_await state_.lock();
  co_return *guard;
}

rt::Task<bool> RecordingManager::is_currently_recording() {
  auto guard = co_await state_.lock();
  co_return std::holds_alternative<Recording>(*guard);
}

rt::Task<std::optional<audio::EventReceiver>> RecordingManager::subscribe_pipeline_events() {
  auto op = platform_->subscribe_pipeline_events();
  co_return co_await std::move(op);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::reset_recording_state() {
  monitor_->on_recording_ended();
  {
    // A running capture is stopped first: resetting over it would leave the
    // pipeline, keep-awake and diarization running and every later start
    // refused by the platform.
    auto guard = co_await state_.lock();
    const bool recording = std::holds_alternative<Recording>(*guard);
    // stop_recording_inner() takes state_ itself, so the guard must be given up first or the stop
    // would wait for this coroutine's own lock. If the state changes in between, the inner call
    // answers not_recording, which is logged, and the reset goes on.
    guard.unlock();
    if (recording) {
      auto stop = stop_recording_inner(false, std::nullopt, std::nullopt);
      auto stopped = co_await std::move(stop);
      if (!stopped) log::warn(kTarget, "[RecordingManager] stop before reset failed: {}", stopped.error().display());
    }
  }
  CaptureState copy;
  {
    auto guard = co_await state_.lock();
    Impl::set(*this, guard, Idle{});
    // Copied under the lock so that the store and the event can be handled after it is released.
    copy = *guard;
  }
  clear_persisted_stop_state();
  emit_state(copy);
  co_return tl::expected<void, RecordingError>{};
}

// ---- start -------------------------------------------------------------------------------------
rt::Task<void> RecordingManager::recover_orphaned_stopped_state() {
  // A save running now hands the recording over itself; none starts while
  // this one does.
  const SaveTurn turn = co_await take_save_turn();
  Stopped orphan;
  {
    auto guard = co_await state_.lock();
    const auto* s = std::get_if<Stopped>(&*guard);
    if (!s) co_return;
    // A copy, because state_ is not held during the file check and the queueing below. Each later
    // step compares the paths again with same_stopped() and gives up if another recording has
    // taken the place.
    orphan = *s;
  }
  const bool recoverable = has_recoverable_recording_file(orphan.recording_filepaths);
  if (recoverable) {
    {
      auto guard = co_await state_.lock();
      if (!same_stopped(*guard, orphan.recording_filepaths)) co_return;
    }
    std::string paths = "[";
    for (std::size_t i = 0; i < orphan.recording_filepaths.size(); ++i) {
      paths += (i ? ", " : "") + dq(orphan.recording_filepaths[i].native());
    }
    log::warn(kTarget, "[RecordingManager] Salvaging orphaned Stopped recording to the upload queue before reset: {}]",
              paths);
    RecordingHandOff hand_off = salvaged_hand_off(orphan, utc_now());
    // The owner lives in the manager and not in Stopped, so it is added to the hand-off
    // separately.
    hand_off.owner = recording_owner();
    auto op = prepare_and_add_recording_to_upload_queue(std::move(hand_off));
    auto queued = co_await std::move(op);
    // On this path the state stays Stopped, so the start_recording() call that asked for the
    // recovery is then refused with already_recording instead of overwriting the recording.
    if (!queued) {
      // Kept: the stored recording is the only copy of what to upload.
      log::warn(kTarget, "[RecordingManager] Keeping the orphaned Stopped recording: {}", queued.error().display());
      co_return;
    }
  }
  // Reached after a successful hand-off, or directly when the last file is missing or empty.
  // Either way the Stopped state is dropped so that a new recording can start.
  auto reset = reset_orphaned_stopped_state(std::move(orphan), recoverable);
  co_await std::move(reset);
}

rt::Task<void> RecordingManager::reset_orphaned_stopped_state(Stopped orphan, bool salvaged) {
  {
    // Queueing may have taken long; if the state is no longer this orphan, resetting would wipe
    // out somebody else's recording.
    auto guard = co_await state_.lock();
    if (!same_stopped(*guard, orphan.recording_filepaths)) co_return;
  }
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["salvaged"] = salvaged;
  props["stop_reason"] = stop_reason_json(orphan.stop_reason);
  props["segment_count"] = orphan.recording_filepaths.size();
  // A missing id is written as null, so the event has the same keys whether or not the ids are
  // known.
  props["session_id"] = orphan.session_id ? nlohmann::ordered_json(*orphan.session_id) : nlohmann::ordered_json(nullptr);
  props["offline_id"] = orphan.offline_id ? nlohmann::ordered_json(*orphan.offline_id) : nlohmann::ordered_json(nullptr);
  mixpanel::track_mixpanel_event(app_, kOrphanRecovered, std::move(props));
  log::warn(kTarget, "[RecordingManager] Resetting orphaned Stopped state to Idle before starting a new recording");
  auto reset = reset_recording_state();
  if (auto r = co_await std::move(reset); !r) {
    log::warn(kTarget, "[RecordingManager] Failed to reset orphaned Stopped state: {}", r.error().display());
  }
}

// Works in two parts. Checks, recovery, the microphone choice and the output folder come first,
// without the state lock. From the lock on, a failed platform or pipeline start is stored and
// emitted as Cancelled or Error before the error is returned, so the manager can be started again.
rt::Task<tl::expected<CaptureState, RecordingError>> RecordingManager::start_recording(
    StartRecordingParams params, std::optional<std::string> session_id) {
  using Result = tl::expected<CaptureState, RecordingError>;
  if (params.output_path.empty()) co_return tl::unexpected(RecordingError::invalid_parameters("output_path must be provided"));
  // A path that cannot be written as text would silently drop every event
  // and the stored state of its recording.
  if (auto utf8 = check_utf8_paths(params); !utf8) {
    co_return tl::unexpected(RecordingError::invalid_parameters(utf8.error()));
  }

  {
    // Has to run before state_ is locked below, since the recovery takes that lock several times
    // itself.
    auto recover = recover_orphaned_stopped_state();
    co_await std::move(recover);
  }

  const bool wants_microphone =
      params.audio_sources == AudioSources::Microphone || params.audio_sources == AudioSources::Both;
  // A microphone given by the caller is kept as it is. Otherwise the list's selected device is
  // used, and a failed listing leaves the list empty, which leads to the system default instead of
  // a failed start.
  if (wants_microphone && !params.microphone) {
    std::vector<AudioDevice> devices;
    auto listing = list_audio_inputs();
    auto listed = co_await std::move(listing);
    if (listed) {
      devices = std::move(*listed);
    } else {
      log::warn(kTarget, "[RecordingManager] Audio input listing failed; falling back to the system default microphone: {}",
                listed.error().display());
    }
    auto chosen = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.is_selected; });
    AudioDevice device = chosen != devices.end() ? *chosen : system_default_audio_device(true);
    // The "DEFAULT" id stands for no particular device, so it is kept out of the
    // most-recently-used ranking.
    if (device.id != "DEFAULT") update_mic_rank_mru(device.id);
    params.microphone = std::move(device);
  }

  const auto folder = params.output_path.parent_path();
  // A bare file name such as "a.wav" has an empty parent path; there is no folder to create and
  // create_directories() is not called.
  if (!folder.empty()) {
    // Creating folders can block on a slow disk, so it runs off the coroutine's thread. The
    // closure holds its own copy of the folder path.
    auto created = app_.runtime()
                       .spawn_blocking([folder]() -> tl::expected<void, RecordingError> {
                         std::error_code ec;
                         std::filesystem::create_directories(folder, ec);
                         if (!ec) return {};
                         if (ec == std::errc::permission_denied) {
                           return tl::unexpected(RecordingError::invalid_parameters(
                               fmt::format("permission denied creating output directory: {}", folder.native())));
                         }
                         return tl::unexpected(RecordingError::invalid_parameters(fmt::format(
                             "failed to create output directory '{}': {}", folder.native(), ec.message())));
                       })
                       .join();
    auto done = co_await std::move(created);
    // Two layers of failure: the outer result says whether the background task itself completed,
    // the inner one whether the folder could be created.
    if (!done) {
      co_return tl::unexpected(RecordingError::invalid_parameters(
          fmt::format("failed to create output directory '{}': background task failed", folder.native())));
    }
    if (!*done) co_return tl::unexpected(done->error());
  }

  // Held from here until the Recording state is set, so a stop that arrives during the start waits
  // and then finds the recording.
  auto guard = co_await state_.lock();
  // Idle, Cancelled and Error may start. The check is needed even after the recovery, which keeps
  // a Stopped it could not queue, and another start may have won the lock meanwhile.
  if (std::holds_alternative<Recording>(*guard) || std::holds_alternative<Stopping>(*guard) ||
      std::holds_alternative<Stopped>(*guard)) {
    co_return tl::unexpected(RecordingError::already_recording());
  }
  // The quit path must not end the process while the start holds the lock.
  watch_->publish(desktop::CaptureState::Recording);
  capture_starts_.fetch_add(1);
  note_recording_activity();

  auto starting = platform_->start_platform_recording(params);
  auto started = co_await std::move(starting);
  if (!started) {
    const RecordingError error = started.error();
    reporting::report_failure(app_, kTarget, kModule, "Failed to start platform recording", error_context(error.debug()));
    const std::string message = error.display();
    CaptureState next;
    if (permission_like(message)) {
      if (permissions_) {
        // Read, changed and written back so that the microphone flag survives. With system
        // cleared, the system-audio permission counts as one the user has not been taken through
        // yet.
        auto flags = permissions_->get();
        flags.system = false;
        (void)permissions_->set(flags);
      }
      next = Cancelled{message};
    } else {
      next = Error{message};
    }
    Impl::set(*this, guard, next);
    emit_state(next);
    co_return tl::unexpected(error);
  }
  const std::filesystem::path capture = *started;

  analyzer_->set_active(true);
  analyzer_->clear();
  {
    // This mutex guards the pending title and recording_owner_ alike. A title left from an earlier
    // recording must not end up on this one.
    std::lock_guard lock(title_mutex_);
    pending_title_.reset();
  }
  {
    // Released before it is started again, so that one still held from an earlier recording is not
    // left over.
    auto release = release_keep_awake();
    co_await std::move(release);
    auto keep = start_keep_awake();
    co_await std::move(keep);
  }

  auto live = platform_->start_live_transcription(session_id, app_);
  auto live_started = co_await std::move(live);
  // The second attempt makes sense only if there was a session to leave out; without one it would
  // repeat the same call.
  if (!live_started && session_id) {
    // Without the session (an offline pipeline) the capture file is still
    // written; only the live transcript is lost.
    log::warn(kTarget, "[RecordingManager] Live transcription start failed: {}", live_started.error().display());
    auto retry = platform_->start_live_transcription(std::nullopt, app_);
    live_started = co_await std::move(retry);
  }
  if (!live_started) {
    // The file is written by the pipeline: without one nothing is recorded.
    const RecordingError error = live_started.error();
    log::error(kTarget, "[RecordingManager] Live pipeline did not start, stopping the capture: {}", error.display());
    // Undoes what the start has done so far: the capture, the analyzer and keep-awake. Diarization
    // is started further down, so it needs no undoing here.
    auto stop = platform_->stop_platform_recording();
    (void)co_await std::move(stop);
    analyzer_->set_active(false);
    analyzer_->clear();
    auto release = release_keep_awake();
    co_await std::move(release);
    CaptureState next = Error{error.display()};
    Impl::set(*this, guard, next);
    emit_state(next);
    co_return tl::unexpected(error);
  }

  {
    // Uses the application's shared RemoteSpeaker if one is registered, and otherwise a private
    // one, so diarization can run either way.
    std::shared_ptr<diarization::RemoteSpeaker> speaker = app_.try_state<diarization::RemoteSpeaker>();
    if (!speaker) speaker = std::make_shared<diarization::RemoteSpeaker>();
    auto active = diarization::lifecycle::start(
        std::make_shared<diarization::DetectedMicPlatformHint>(hint_), std::make_shared<diarization::AuthLocalUser>(app_),
        diarization::accessibility::reader_for, speaker, std::make_shared<diarization::OtelScanMetrics>(metrics_),
        std::make_shared<diarization::ShellDiarizationMetrics>(app_.try_state<mixpanel::MixpanelService>()),
        std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    // Declared outside the locked block so that an earlier diarization is destroyed after
    // diarization_mutex_ has been released.
    std::optional<diarization::ActiveDiarization> previous;
    {
      std::lock_guard lock(diarization_mutex_);
      previous = std::move(diarization_);
      diarization_.emplace(std::move(active));
    }
  }

  Recording recording;
  // Stamped once the capture and its pipeline run, so the time spent on setting up is not counted
  // in the duration.
  recording.started_at_unix_ms = unix_ms(utc_now());
  recording.session_id = session_id;
  recording.recording_filepath = capture;
  recording.params = params;
  {
    // Whoever signs in later, the recording stays the owner's its flow
    // was started for.
    std::optional<auth::RecordOwner> owner = params.owner;
    if (!owner) {
      auto auth = app_.try_state<auth::AuthManager>();
      owner = auth ? auth->current_owner() : std::nullopt;
    }
    std::lock_guard lock(title_mutex_);
    // With nobody signed in an empty owner is stored rather than none. adopt_signed_out() relies
    // on the difference: it takes over an empty owner and leaves a missing one alone.
    recording_owner_ = owner.value_or(auth::RecordOwner{});
  }
  Impl::set(*this, guard, recording);
  emit_state(*guard);
  // Copied before the unlock; afterwards a stop may change the state, and the caller should get
  // the one this start produced.
  Result result = *guard;
  guard.unlock();

  monitor_->on_recording_started();
  // Comes after the unlock, so a slow notification does not hold up a stop. Its failure is only
  // logged and the recording goes on.
  if (wants_microphone) {
    auto notice = notify_when_no_audio_input();
    co_await std::move(notice);
  }
  co_return result;
}

rt::Task<void> RecordingManager::notify_when_no_audio_input() {
  if (audio_input_availability()) co_return;
  auto notifications = app_.try_state<notifications::NotificationService>();
  if (!notifications) co_return;
  auto op = notifications->show_no_microphone_detected_notification();
  auto shown = co_await std::move(op);
  if (!shown) log::warn("palvren_desktop::recording::manager", "[audio-input] no-microphone notification failed: {}", shown.error());
}

// ---- stop -----------------------------------------------------------------------------------------
nlohmann::ordered_json build_stop_recording_properties(const StopRecordingFacts& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  out["session_id"] = text(f.session_id);
  out["stop_reason"] = f.stop_reason ? nlohmann::ordered_json(std::string(stop_reason_name(*f.stop_reason)))
                                     : nlohmann::ordered_json(nullptr);
  out["stop_source"] = text(f.stop_source);
  out["theoretical_recording_duration_seconds"] = f.theoretical_recording_duration_seconds;
  // With 300 microphone and 100 system frames the total is 400 and the ratio 0.25. With no active
  // frames at all the ratio is set to 0.0, because dividing would give NaN, which JSON cannot
  // hold.
  const std::uint64_t total = f.mic_active_frames + f.sys_active_frames;
  out["meeting_audio_type"] = std::string(meeting_audio_type_name(meeting_audio_type(f.mic_active_frames, f.sys_active_frames)));
  out["mic_active_frames"] = f.mic_active_frames;
  out["system_audio_active_frames"] = f.sys_active_frames;
  out["system_audio_active_ratio"] =
      total == 0 ? 0.0 : static_cast<double>(f.sys_active_frames) / static_cast<double>(total);
  std::optional<std::string> platform = f.detected_platform;
  // A platform detected at the start wins; otherwise the first detected app stands in, and with
  // neither the property is null.
  if (!platform && !f.detected_apps.empty()) platform = std::string(meeting_detection::slug(f.detected_apps.front()));
  out["meeting_platform"] = text(platform);
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (auto app : f.detected_apps) apps.push_back(std::string(meeting_detection::slug(app)));
  out["detected_meeting_apps"] = std::move(apps);
  return out;
}

// Passes a source but no reason, so the resulting Stopped has an empty stop_reason, which
// handle_system_sleep() may still fill in.
rt::Task<tl::expected<StoppedCapture, RecordingError>> RecordingManager::stop_recording(
    bool emit_stopping_state, std::optional<std::string> stop_source) {
  monitor_->on_recording_ended();
  auto op = stop_recording_inner(emit_stopping_state, std::nullopt, std::move(stop_source));
  co_return co_await std::move(op);
}

rt::Task<tl::expected<StoppedCapture, RecordingError>> RecordingManager::stop_recording_with_reason(
    StopReason reason, bool emit_stopping_state) {
  auto op = stop_recording_inner(emit_stopping_state, reason, std::nullopt);
  co_return co_await std::move(op);
}

// Does the stopping for both public variants and for a reset. The state lock is kept to the end,
// so a second stop waits and then gets not_recording instead of stopping the platform twice.
rt::Task<tl::expected<StoppedCapture, RecordingError>> RecordingManager::stop_recording_inner(
    bool emit_stopping_state, std::optional<StopReason> stop_reason, std::optional<std::string> stop_source) {
  auto guard = co_await state_.lock();
  const auto* running = std::get_if<Recording>(&*guard);
  if (!running) co_return tl::unexpected(RecordingError::not_recording());
  // A copy, because running points into the guarded state and would dangle once Stopping replaces
  // it below.
  const Recording recording = *running;

  StopRecordingFacts facts;
  facts.session_id = recording.session_id;
  facts.stop_reason = stop_reason;
  facts.stop_source = stop_source;
  // Whole seconds, rounded down: started at 1000000 ms and stopped at 1061999 ms gives 61.
  facts.theoretical_recording_duration_seconds = (unix_ms(utc_now()) - recording.started_at_unix_ms) / 1000;
  facts.detected_platform = recording.params.detected_platform;
  facts.detected_apps = monitor_->session_detected_apps();
  {
    // Asked while the pipeline is still there, before the live transcription is stopped. Without
    // stats the frame counts keep their initial values.
    auto stats_op = platform_->pipeline_stats();
    auto stats = co_await std::move(stats_op);
    if (stats) {
      facts.mic_active_frames = stats->mic_active_frames;
      facts.sys_active_frames = stats->sys_active_frames;
    }
  }
  mixpanel::track_mixpanel_event(app_, kUserStopped, build_stop_recording_properties(facts));

  // get_state() waits for the lock held here, so its callers see the outcome of the stop rather
  // than this intermediate state.
  Impl::set(*this, guard, Stopping{});
  if (emit_stopping_state) emit_state(*guard);

  {
    // The running diarization is moved out under its mutex and destroyed after the mutex is
    // released, before the live pipeline is stopped.
    std::optional<diarization::ActiveDiarization> active;
    {
      std::lock_guard lock(diarization_mutex_);
      active = std::move(diarization_);
      diarization_.reset();
    }
  }

  {
    auto live = platform_->stop_live_transcription(recording.session_id);
    co_await std::move(live);
  }
  auto stopping = platform_->stop_platform_recording();
  auto stopped = co_await std::move(stopping);

  std::optional<std::string> offline_id = recording.offline_id;
  // start_recording() leaves the offline id unset, so unless one was added during the recording it
  // is taken from the session identity now.
  if (!offline_id) {
    if (auto identity = app_.try_state<services::session_identity::SessionIdentity>()) {
      auto op = identity->current_offline_id();
      offline_id = co_await std::move(op);
    }
  }

  // Only a starting value; both branches below replace it.
  tl::expected<StoppedCapture, RecordingError> result = tl::unexpected(RecordingError::not_recording());
  CaptureState next;
  if (stopped) {
    log::info(kTarget, "[RecordingManager] stop_recording \u2192 Stopped (file={})", stopped->path.native());
    Stopped s;
    // Earlier segments come first and the new file last: prior a and b with new file c give a, b,
    // c. has_recoverable_recording_file() looks at the last entry, so the order matters.
    s.recording_filepaths = recording.params.prior_segment_filepaths;
    s.recording_filepaths.push_back(stopped->path);
    s.metadata = stopped->metadata;
    s.started_at_unix_ms = recording.started_at_unix_ms;
    s.session_id = recording.session_id;
    s.offline_id = offline_id;
    s.params = recording.params;
    s.stop_reason = stop_reason;
    next = std::move(s);
    result = *stopped;
  } else {
    log::error(kTarget, "[RecordingManager] stop_recording \u2192 Error: {}", stopped.error().display());
    // What the capture wrote is still on disk: keep it to be saved instead
    // of forgetting it behind an Error.
    std::vector<std::filesystem::path> kept;
    auto candidates = recording.params.prior_segment_filepaths;
    candidates.push_back(recording.recording_filepath);
    // Segments that are not on disk are left out, in unchanged order. If none remains there is
    // nothing to save and the state becomes Error.
    for (const auto& p : candidates) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) kept.push_back(p);
    }
    if (kept.empty()) {
      next = Error{stopped.error().display()};
    } else {
      // metadata stays at its default here, since the failed stop delivered no description of the
      // capture.
      Stopped s;
      s.recording_filepaths = std::move(kept);
      s.started_at_unix_ms = recording.started_at_unix_ms;
      s.session_id = recording.session_id;
      s.offline_id = offline_id;
      s.params = recording.params;
      s.stop_reason = stop_reason;
      next = std::move(s);
    }
    // The caller still gets the platform's error, even if the state has become Stopped with the
    // files that were kept.
    result = tl::unexpected(stopped.error());
  }
  Impl::set(*this, guard, next);
  // Stored before it is announced: whoever sees Stopped can rely on it
  // surviving a crash.
  persist_stop_state_if_needed(next);
  emit_state(next);
  analyzer_->set_active(false);
  analyzer_->clear();
  {
    auto release = release_keep_awake();
    co_await std::move(release);
  }
  co_return result;
}

// Acts on two states. A running recording is stopped with the given reason; one already stopped
// gets the reason added if it has none. Other states are left alone.
rt::Task<void> RecordingManager::handle_system_sleep(StopReason reason) {
  auto read = get_state();
  const CaptureState copy = co_await std::move(read);
  if (std::holds_alternative<Stopped>(copy)) {
    // The copy may be out of date by now, so the state is looked at again under the lock. A reason
    // recorded earlier is not overwritten.
    auto guard = co_await state_.lock();
    auto* s = std::get_if<Stopped>(&*guard);
    if (s && !s->stop_reason) {
      s->stop_reason = reason;
      const CaptureState updated = *guard;
      // Written to the store again, so that a restored recording carries the reason too.
      persist_stop_state_if_needed(updated);
      emit_state(updated);
    }
    co_return;
  }
  if (std::holds_alternative<Recording>(copy)) {
    auto op = stop_recording_with_reason(reason, true);
    auto stopped = co_await std::move(op);
    if (!stopped) log::warn(kTarget, "failed to stop recording on sleep: {}", stopped.error().display());
  }
}

}  // namespace palvren::recording
