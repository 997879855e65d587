#include "recording/recording_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "audio/types.hpp"
#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/deps.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "platform/power/power.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shared/app_settings.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "telemetry/otel.hpp"
#include "tray/system_tray.hpp"
#include "utils/log_text.hpp"

namespace palvren::recording {
namespace {

using namespace capture_state;
using Store = shell::plugins::store::Store;

// The signed-in user's id; none while signed out or not yet known.
std::optional<std::string> signed_in_user_id(const shell::App& app) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth || !auth->get_auth_state().is_authenticated) return std::nullopt;
  auto user = auth->get_current_user();
  if (!user) return std::nullopt;
  return user->id;
}

constexpr const char* kTarget = "palvren_desktop::recording::manager";
constexpr const char* kAvailabilityTarget = "palvren_desktop::recording::audio_input_availability";
constexpr const char* kModule = "palvren_desktop::recording::manager";
// The most microphones the ranking keeps, the latest used first.
constexpr std::size_t kMaxRankedMicrophones = 16;

const mixpanel::MixpanelEvent kOrphanRecovered = mixpanel::native_event("desktop_orphaned_stopped_state_recovered");
const mixpanel::MixpanelEvent kUserStopped = mixpanel::native_event("desktop_user_stopped_recording");

std::string dq(std::string_view text) { return util::debug_quote(text); }

nlohmann::json error_context(const std::string& debug_text) {
  nlohmann::json context = nlohmann::json::object();
  context["error"] = debug_text;
  return context;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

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

bool has_recoverable_recording_file(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(paths.back(), ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(paths.back(), ec);
  return !ec && size > 0;
}

// When `path` was last written, in ms since 1970 (UTC); none when unknown.
std::optional<std::int64_t> last_written_unix_ms(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return unix_ms(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written)));
}

bool same_stopped(const CaptureState& state, const std::vector<std::filesystem::path>& paths) {
  const auto* s = std::get_if<Stopped>(&state);
  return s && s->recording_filepaths == paths;
}

desktop::CaptureState watch_value(const CaptureState& state) {
  switch (state.index()) {
    case 1: return desktop::CaptureState::Recording;
    case 2: return desktop::CaptureState::Stopping;
    case 3: return desktop::CaptureState::Stopped;
    case 4: return desktop::CaptureState::Error;
    case 5: return desktop::CaptureState::Cancelled;
    default: return desktop::CaptureState::Idle;
  }
}

bool permission_like(const std::string& message) {
  for (const char* word : {"permission", "Permission", "TCC", "declined"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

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

}  // namespace

struct RecordingManager::Impl {
  // Publishes `state` into the quit path's watch and keeps it; called with
  // the capture-state lock held.
  static void set(RecordingManager& m, rt::Mutex<CaptureState>::Guard& guard, CaptureState state) {
    *guard = std::move(state);
    m.watch_->publish(watch_value(*guard));
  }
};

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
  auto guard = state_.try_lock();
  if (guard) watch_->publish(watch_value(**guard));
}

RecordingManager::~RecordingManager() = default;

std::shared_ptr<RecordingManager> RecordingManager::create(
    shell::App app, std::shared_ptr<PlatformRecorder> platform,
    std::shared_ptr<permissions::ManagePermissionsState> permissions, std::shared_ptr<telemetry::OtelService> metrics,
    std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint) {
  CaptureState initial = initial_state(app);
  return std::shared_ptr<RecordingManager>(new RecordingManager(std::move(app), std::move(platform),
                                                                std::move(permissions), std::move(metrics),
                                                                std::move(hint), std::move(initial)));
}

std::chrono::system_clock::time_point RecordingManager::utc_now() const {
  return utc_now_ ? utc_now_() : std::chrono::system_clock::now();
}

// ---- store and publication ------------------------------------------------------------------
std::shared_ptr<Store> RecordingManager::prefs_store() {
  auto store = shell::plugins::store::open_store(app_, kRecordingPrefsStore);
  if (store) return *store;
  reporting::report_failure(app_, kTarget, kModule, "failed to open recording prefs store",
                            error_context(dq(store.error())));
  return nullptr;
}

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
  (void)store->save();
}

void RecordingManager::clear_persisted_stop_state() {
  auto store = prefs_store();
  if (!store) return;
  (void)store->reload();
  if (store->remove(kSleepStoppedStateKey)) (void)store->save();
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
    copy = *guard;
  }
  clear_persisted_stop_state();
  emit_state(copy);
  co_return tl::expected<void, RecordingError>{};
}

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

std::string_view keep_awake_mode_name(KeepAwakeMode mode) {
  return mode == KeepAwakeMode::PreventUserIdleSystemSleep ? "PreventUserIdleSystemSleep"
                                                           : "PreventUserIdleDisplaySleep";
}


// ---- start -------------------------------------------------------------------------------------
rt::Task<void> RecordingManager::recover_orphaned_stopped_state() {
  Stopped orphan;
  {
    auto guard = co_await state_.lock();
    const auto* s = std::get_if<Stopped>(&*guard);
    if (!s) co_return;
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
    hand_off.owner_user_id = recording_owner();
    auto op = prepare_and_add_recording_to_upload_queue(std::move(hand_off));
    auto queued = co_await std::move(op);
    if (!queued) {
      // Kept: the stored recording is the only copy of what to upload.
      log::warn(kTarget, "[RecordingManager] Keeping the orphaned Stopped recording: {}", queued.error().display());
      co_return;
    }
  }
  {
    auto guard = co_await state_.lock();
    if (!same_stopped(*guard, orphan.recording_filepaths)) co_return;
  }
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["salvaged"] = recoverable;
  props["stop_reason"] = stop_reason_json(orphan.stop_reason);
  props["segment_count"] = orphan.recording_filepaths.size();
  props["session_id"] = orphan.session_id ? nlohmann::ordered_json(*orphan.session_id) : nlohmann::ordered_json(nullptr);
  props["offline_id"] = orphan.offline_id ? nlohmann::ordered_json(*orphan.offline_id) : nlohmann::ordered_json(nullptr);
  mixpanel::track_mixpanel_event(app_, kOrphanRecovered, std::move(props));
  log::warn(kTarget, "[RecordingManager] Resetting orphaned Stopped state to Idle before starting a new recording");
  auto reset = reset_recording_state();
  if (auto r = co_await std::move(reset); !r) {
    log::warn(kTarget, "[RecordingManager] Failed to reset orphaned Stopped state: {}", r.error().display());
  }
}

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
    auto recover = recover_orphaned_stopped_state();
    co_await std::move(recover);
  }

  const bool wants_microphone =
      params.audio_sources == AudioSources::Microphone || params.audio_sources == AudioSources::Both;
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
    if (device.id != "DEFAULT") update_mic_rank_mru(device.id);
    params.microphone = std::move(device);
  }

  const auto folder = params.output_path.parent_path();
  if (!folder.empty()) {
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
    if (!done) {
      co_return tl::unexpected(RecordingError::invalid_parameters(
          fmt::format("failed to create output directory '{}': background task failed", folder.native())));
    }
    if (!*done) co_return tl::unexpected(done->error());
  }

  auto guard = co_await state_.lock();
  if (std::holds_alternative<Recording>(*guard) || std::holds_alternative<Stopping>(*guard) ||
      std::holds_alternative<Stopped>(*guard)) {
    co_return tl::unexpected(RecordingError::already_recording());
  }
  // The quit path must not end the process while the start holds the lock.
  watch_->publish(desktop::CaptureState::Recording);
  capture_starts_.fetch_add(1);

  auto starting = platform_->start_platform_recording(params);
  auto started = co_await std::move(starting);
  if (!started) {
    const RecordingError error = started.error();
    reporting::report_failure(app_, kTarget, kModule, "Failed to start platform recording", error_context(error.debug()));
    const std::string message = error.display();
    CaptureState next;
    if (permission_like(message)) {
      if (permissions_) {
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
    std::lock_guard lock(title_mutex_);
    pending_title_.reset();
  }
  {
    auto release = release_keep_awake();
    co_await std::move(release);
    auto keep = start_keep_awake();
    co_await std::move(keep);
  }

  auto live = platform_->start_live_transcription(session_id, app_);
  auto live_started = co_await std::move(live);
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
    std::shared_ptr<diarization::RemoteSpeaker> speaker = app_.try_state<diarization::RemoteSpeaker>();
    if (!speaker) speaker = std::make_shared<diarization::RemoteSpeaker>();
    auto active = diarization::lifecycle::start(
        std::make_shared<diarization::DetectedMicPlatformHint>(hint_), std::make_shared<diarization::AuthLocalUser>(app_),
        diarization::accessibility::reader_for, speaker, std::make_shared<diarization::OtelScanMetrics>(metrics_),
        std::make_shared<diarization::ShellDiarizationMetrics>(app_.try_state<mixpanel::MixpanelService>()),
        std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    std::optional<diarization::ActiveDiarization> previous;
    {
      std::lock_guard lock(diarization_mutex_);
      previous = std::move(diarization_);
      diarization_.emplace(std::move(active));
    }
  }

  Recording recording;
  recording.started_at_unix_ms = unix_ms(utc_now());
  recording.session_id = session_id;
  recording.recording_filepath = capture;
  recording.params = params;
  {
    // Whoever signs in later, the recording stays this account's.
    std::lock_guard lock(title_mutex_);
    recording_owner_ = signed_in_user_id(app_);
  }
  Impl::set(*this, guard, recording);
  emit_state(*guard);
  Result result = *guard;
  guard.unlock();

  monitor_->on_recording_started();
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

// ---- keep-awake ------------------------------------------------------------------------------------
KeepAwakeMode RecordingManager::resolve_keep_awake_mode() const {
  auto settings = shared::get_persisted_settings(app_);
  if (!settings || settings->display_sleep_enabled) return KeepAwakeMode::PreventUserIdleSystemSleep;
  return KeepAwakeMode::PreventUserIdleDisplaySleep;
}

namespace {

// Holds one power assertion until the release signal, or until the sender
// is dropped, or until the runtime shuts down (the wait is cancelled then).
rt::Task<void> keep_awake_body(shell::App app, std::shared_ptr<platform::power::PowerManagement> power,
                               rt::oneshot::Receiver<bool> release, KeepAwakeMode mode,
                               std::shared_ptr<std::atomic<bool>> told_no_manager) {
  log::info(kTarget, "[RecordingManager] Keep-awake thread starting...");
  const auto type = mode == KeepAwakeMode::PreventUserIdleSystemSleep
                        ? platform::power::AssertionType::PreventUserIdleSystemSleep
                        : platform::power::AssertionType::PreventUserIdleDisplaySleep;
  tl::expected<platform::power::AssertionId, std::string> created =
      power ? power->create_assertion(type, "Power Save Blocker")
            : tl::expected<platform::power::AssertionId, std::string>(
                  tl::unexpected(std::string("no power management available")));
  if (created) {
    log::info(kTarget, "[RecordingManager] Successfully enabled idle sleep prevention ({})", keep_awake_mode_name(mode));
    try {
      auto wait = release.recv();
      (void)co_await std::move(wait);
    } catch (...) {
      power->release_assertion(*created);
      log::info(kTarget, "[RecordingManager] Keep-awake thread exiting");
      throw;
    }
    log::info(kTarget, "[RecordingManager] Keep-awake thread received release signal");
    power->release_assertion(*created);
  } else if (power && !power->has_manager()) {
    // A system without a power manager: said once per run, and the
    // recording goes on without sleep prevention.
    if (!told_no_manager->exchange(true)) {
      log::warn(kTarget, "[RecordingManager] No sleep prevention on this system ({}): recording without it",
                created.error());
    }
  } else {
    reporting::report_failure(app, kTarget, kModule, "[RecordingManager] Failed to start sleep prevention",
                              error_context(dq(created.error())));
  }
  log::info(kTarget, "[RecordingManager] Keep-awake thread exiting");
}

}  // namespace

rt::Task<void> RecordingManager::start_keep_awake() {
  const KeepAwakeMode mode = resolve_keep_awake_mode();
  auto [tx, rx] = rt::oneshot::channel<bool>();
  app_.runtime().spawn(keep_awake_body(app_, app_.try_state<platform::power::PowerManagement>(), std::move(rx), mode,
                                       told_no_power_manager_));
  auto slot = co_await keep_awake_.lock();
  *slot = std::move(tx);
}

rt::Task<void> RecordingManager::release_keep_awake() {
  auto slot = co_await keep_awake_.lock();
  std::optional<rt::oneshot::Sender<bool>> sender = std::move(*slot);
  slot->reset();
  if (sender) {
    log::info(kTarget, "[RecordingManager] Releasing idle sleep prevention - signaling keep-awake thread");
    (void)sender->send(true);
  } else {
    log::info(kTarget, "[RecordingManager] Releasing idle sleep prevention - no active keep-awake");
  }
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
  const std::uint64_t total = f.mic_active_frames + f.sys_active_frames;
  out["meeting_audio_type"] = std::string(meeting_audio_type_name(meeting_audio_type(f.mic_active_frames, f.sys_active_frames)));
  out["mic_active_frames"] = f.mic_active_frames;
  out["system_audio_active_frames"] = f.sys_active_frames;
  out["system_audio_active_ratio"] =
      total == 0 ? 0.0 : static_cast<double>(f.sys_active_frames) / static_cast<double>(total);
  std::optional<std::string> platform = f.detected_platform;
  if (!platform && !f.detected_apps.empty()) platform = std::string(meeting_detection::slug(f.detected_apps.front()));
  out["meeting_platform"] = text(platform);
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (auto app : f.detected_apps) apps.push_back(std::string(meeting_detection::slug(app)));
  out["detected_meeting_apps"] = std::move(apps);
  return out;
}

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

rt::Task<tl::expected<StoppedCapture, RecordingError>> RecordingManager::stop_recording_inner(
    bool emit_stopping_state, std::optional<StopReason> stop_reason, std::optional<std::string> stop_source) {
  auto guard = co_await state_.lock();
  const auto* running = std::get_if<Recording>(&*guard);
  if (!running) co_return tl::unexpected(RecordingError::not_recording());
  const Recording recording = *running;

  StopRecordingFacts facts;
  facts.session_id = recording.session_id;
  facts.stop_reason = stop_reason;
  facts.stop_source = stop_source;
  facts.theoretical_recording_duration_seconds = (unix_ms(utc_now()) - recording.started_at_unix_ms) / 1000;
  facts.detected_platform = recording.params.detected_platform;
  facts.detected_apps = monitor_->session_detected_apps();
  {
    auto stats_op = platform_->pipeline_stats();
    auto stats = co_await std::move(stats_op);
    if (stats) {
      facts.mic_active_frames = stats->mic_active_frames;
      facts.sys_active_frames = stats->sys_active_frames;
    }
  }
  mixpanel::track_mixpanel_event(app_, kUserStopped, build_stop_recording_properties(facts));

  Impl::set(*this, guard, Stopping{});
  if (emit_stopping_state) emit_state(*guard);

  {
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
  if (!offline_id) {
    if (auto identity = app_.try_state<services::session_identity::SessionIdentity>()) {
      auto op = identity->current_offline_id();
      offline_id = co_await std::move(op);
    }
  }

  tl::expected<StoppedCapture, RecordingError> result = tl::unexpected(RecordingError::not_recording());
  CaptureState next;
  if (stopped) {
    log::info(kTarget, "[RecordingManager] stop_recording \u2192 Stopped (file={})", stopped->path.native());
    Stopped s;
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
    for (const auto& p : candidates) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) kept.push_back(p);
    }
    if (kept.empty()) {
      next = Error{stopped.error().display()};
    } else {
      Stopped s;
      s.recording_filepaths = std::move(kept);
      s.started_at_unix_ms = recording.started_at_unix_ms;
      s.session_id = recording.session_id;
      s.offline_id = offline_id;
      s.params = recording.params;
      s.stop_reason = stop_reason;
      next = std::move(s);
    }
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

rt::Task<void> RecordingManager::handle_system_sleep(StopReason reason) {
  auto read = get_state();
  const CaptureState copy = co_await std::move(read);
  if (std::holds_alternative<Stopped>(copy)) {
    auto guard = co_await state_.lock();
    auto* s = std::get_if<Stopped>(&*guard);
    if (s && !s->stop_reason) {
      s->stop_reason = reason;
      const CaptureState updated = *guard;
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

// ---- save ------------------------------------------------------------------------------------------
rt::Task<tl::expected<void, RecordingError>> RecordingManager::save_recording(std::string name) {
  auto save = save_stopped(std::move(name), upload_queue::UserSaved{});
  co_return co_await std::move(save);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::salvage_stopped_recording() {
  {
    auto guard = co_await state_.lock();
    if (!std::holds_alternative<Stopped>(*guard)) co_return tl::expected<void, RecordingError>{};
  }
  auto save = save_stopped(std::nullopt, std::nullopt);
  co_return co_await std::move(save);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::save_stopped(
    std::optional<std::string> name, std::optional<upload_queue::UploadOrigin> origin) {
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
  RecordingHandOff hand_off = salvaged_hand_off(*s, utc_now());
  hand_off.owner_user_id = recording_owner();
  if (name) hand_off.final_filename = std::move(*name);
  if (origin) hand_off.origin = std::move(*origin);
  auto op = prepare_and_add_recording_to_upload_queue(std::move(hand_off));
  auto queued = co_await std::move(op);
  guard.unlock();
  // A recording that was not queued stays Stopped (and stored) so that the
  // caller does not discard what it holds and the next start retries.
  if (!queued) co_return tl::unexpected(queued.error());
  auto reset = reset_recording_state();
  co_return co_await std::move(reset);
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
  const bool of_signed_in_account = !h.owner_user_id || h.owner_user_id == signed_in_user_id(app_);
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

  auto appended = queue->enqueue(upload_queue::Segmented{paths}, std::move(m), h.owner_user_id);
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

std::optional<std::string> RecordingManager::recording_owner() const {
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
    auto save = save_recording(std::move(recording_name));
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
    return;
  }
  log::info(kTarget, "[RecordingManager] {}", why);
  exit_process(0);
}

void RecordingManager::exit_process(int code) {
  if (exit_) return exit_(code);
  app_.exit(code);
}

// ---- microphones -------------------------------------------------------------------------------------------
rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> RecordingManager::list_audio_inputs() {
  auto op = platform_->list_audio_inputs();
  auto listed = co_await std::move(op);
  if (!listed) co_return tl::unexpected(listed.error());
  std::vector<AudioDevice> devices = std::move(*listed);

  std::optional<std::string> current;
  {
    auto read = get_state();
    const CaptureState state = co_await std::move(read);
    if (const auto* r = std::get_if<Recording>(&state); r && r->params.microphone) current = r->params.microphone->id;
  }
  auto find = [&](const std::string& id) {
    return std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
  };
  if (!current) {
    // Settings that cannot be read fall through to the ranking.
    if (auto settings = shared::get_persisted_settings(app_); settings && settings->default_audio_input) {
      if (find(*settings->default_audio_input) != devices.end()) current = *settings->default_audio_input;
    }
  }
  if (!current) {
    const auto rank = load_mic_rank();
    const std::string head = rank.empty() ? std::string() : rank.front();
    if (find(head) != devices.end()) current = head;
  }
  if (!current) {
    auto def = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.is_default; });
    if (def != devices.end()) current = def->id;
  }
  if (current) {
    for (auto& d : devices) d.is_selected = d.id == *current;
  }
  std::vector<AudioDevice> out;
  out.push_back(system_default_audio_device(!current));
  for (auto& d : devices) out.push_back(std::move(d));
  co_return out;
}

rt::Task<void> RecordingManager::microphone_in_use_changed(AudioDevice device) {
  CaptureState copy;
  {
    auto guard = co_await state_.lock();
    auto* recording = std::get_if<Recording>(&*guard);
    if (recording == nullptr) co_return;
    recording->params.microphone = std::move(device);
    copy = *guard;
  }
  emit_state(copy);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::set_audio_input(std::optional<std::string> device_id) {
  log::info(kTarget, "set_audio_input: device_id={}", device_id ? "Some(" + dq(*device_id) + ")" : std::string("None"));
  if (device_id) {
    // Only a device of this machine is ranked: an id a page makes up would
    // stay in the stored ranking for good.
    bool known = *device_id == "DEFAULT";
    if (!known) {
      auto listing = list_audio_inputs();
      auto listed = co_await std::move(listing);
      if (listed) known = std::any_of(listed->begin(), listed->end(), [&](const AudioDevice& d) { return d.id == *device_id; });
    }
    if (known) update_mic_rank_mru(*device_id);
  }
  auto read = get_state();
  const CaptureState state = co_await std::move(read);
  if (std::holds_alternative<Recording>(state) || std::holds_alternative<Stopping>(state)) {
    log::info(kTarget, "set_audio_input: currently recording or stopping");
    std::optional<std::string> choice;
    if (device_id && *device_id != "DEFAULT") choice = device_id;
    auto op = platform_->set_audio_input_device(choice);
    co_return co_await std::move(op);
  }
  co_return tl::expected<void, RecordingError>{};
}

std::vector<std::string> RecordingManager::load_mic_rank() {
  auto store = prefs_store();
  if (!store) return {};
  (void)store->reload();
  auto value = store->get(kAudioMicRankKey);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *value) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

void RecordingManager::update_mic_rank_mru(const std::string& device_id) {
  auto rank = load_mic_rank();
  std::erase(rank, device_id);
  rank.insert(rank.begin(), device_id);
  std::vector<std::string> unique;
  for (auto& id : rank) {
    if (unique.size() == kMaxRankedMicrophones) break;
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  }
  auto store = prefs_store();
  if (!store) return;
  store->set(kAudioMicRankKey, Json(unique));
  (void)store->save();
}

bool audio_input_availability(const ListInputDevices& list_input_devices) {
  if (!list_input_devices) return true;
  auto devices = list_input_devices();
  if (devices) return !devices->empty();
  log::warn(kAvailabilityTarget, "[audio-input] device enumeration failed, assuming a device is present: {}",
            fmt::format("CoreAudio device enumeration failed with status {}", devices.error()));
  return true;
}

bool RecordingManager::audio_input_availability() const {
  return recording::audio_input_availability(list_input_devices_);
}

}  // namespace palvren::recording
