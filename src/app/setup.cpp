/*
 * Builds the application's shared services and registers them with the shell's App, where later
 * steps look them up by type. run_setup runs five parts in order: the base services, the platform
 * recorder with the recording manager, the frame uploader, the recording orchestrator, and the
 * wiring of background services and listeners. The order matters because `state` fetches what an
 * earlier step has registered, while `try_state` is used where a service may be absent. An error
 * returned by a part ends the start, whereas a failed settings repair is only logged and a slow
 * feature-gate fetch is cut short. make_setup_hook makes a returned error fatal.
 */
#include "app/setup.hpp"

#include <atomic>

#include <fmt/format.h>

#include "apis/middleware/track_network_io.hpp"
#include "app/app.hpp"
#include "telemetry/crash_detection.hpp"
#include "app/main_window.hpp"
#include "app/sentry_bridge.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "auth/auth_manager.hpp"
#include "auth/auth_types.hpp"
#include "config/config.hpp"
#include "deep_link/deep_link_handler.hpp"
#include "diarization/remote_speaker.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "services/frame_uploader/frame_uploader.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "services/palvren_api/middleware/layers.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/palvren_api/session_api.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/listeners.hpp"
#include "notifications/notification_delegate.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/power/power_logind.hpp"
#include "recording_orchestration/permissions/permissions_service.hpp"
#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/setup.hpp"
#include "services/background/manager.hpp"
#include "services/background/power_events.hpp"
#include "services/background/power_monitor.hpp"
#include "services/background_services/audio_input_watcher.hpp"
#include "services/background_services/auth_token_refresher.hpp"
#include "services/background_services/calendar_event_monitor.hpp"
#include "services/background_services/idle_auto_updater.hpp"
#include "services/background_services/report_ready_checker.hpp"
#include "services/background_services/resource_monitor.hpp"
#include "services/focus/app_focus_tracker.hpp"
#include "macos/shell/window_events.hpp"
#include "services/online_status/online_status.hpp"
#include "services/window/proxy.hpp"
#include "telemetry/otel.hpp"
#include "app_updater/updater.hpp"
#include "system_info/hardware.hpp"
#include "tray/system_tray.hpp"
#include "audio/macos/recorder.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "recording/permissions_state.hpp"
#include "recording/recording_manager.hpp"
#include "upload_queue/orchestrator.hpp"
#include "upload_queue/stored_upload_queue.hpp"
#include "macos/shell/title_bar.hpp"
#include "services/toolbar/toolbar.hpp"

namespace palvren::app {
namespace {

constexpr const char* kSharedTarget = "palvren_desktop::shared";

// Called before the work it names, so the last name the spy received is the step that was running
// when a start failed. An empty spy costs nothing.
void step(const SetupOptions& options, std::string_view name) {
  if (options.spy) options.spy(name);
}

// Options given by the caller replace the configured ones as a whole: a field left at its default
// there is not filled in from the configuration.
services::statsig::StatsigClientOptions feature_gate_options(const SetupOptions& options) {
  if (options.feature_gate) return *options.feature_gate;
  services::statsig::StatsigClientOptions out;
  out.api_base = config::CONFIG->feature_gate_api_base;
  out.client_key = config::CONFIG->feature_gate_client_key;
  out.environment = std::string(config::environment_name(config::CONFIG->environment));
  return out;
}

rt::Task<tl::expected<void, std::string>> initialize_gates_for_start(
    std::shared_ptr<services::statsig::StatsigHttpClient> client) {
  // The system version is read on the blocking pool, never on the main
  // thread that waits for this start.
  services::statsig::StatsigUser user = co_await services::statsig::build_statsig_user_async("", std::nullopt);
  // The empty id and the missing second argument above mean that this first fetch carries no
  // signed-in user. The result goes back to initialize_feature_gates, which discards it.
  co_return co_await client->initialize(std::move(user));
}

// Never reports a failure to its caller. It is run with block_on during the start, so `limit`
// bounds how long a fetch that gets no answer can hold the start up: with the default options, 5
// seconds.
rt::Task<void> initialize_feature_gates(std::shared_ptr<services::statsig::StatsigHttpClient> client,
                                        std::chrono::milliseconds limit) {
  auto init = initialize_gates_for_start(std::move(client));
  auto bounded = rt::timeout(limit, std::move(init));
  // Errors and time-outs alike are passed over: gates answer false until a
  // later fetch succeeds.
  (void)co_await std::move(bounded);
}

// Row 9: online at start; every change of the answer goes to all windows.
void register_online_status(shell::App& app, const SetupOptions& options) {
  // The callback gets its own copy of the App, since it runs long after this function's reference
  // has gone. A probe address in the options overrides the service's default; otherwise that
  // default stays.
  services::online_status::OnlineStatusOptions online;
  if (options.connectivity_probe_url) online.probe_url = *options.connectivity_probe_url;
  shell::App handle = app;
  auto status = services::online_status::OnlineStatusService::create(
      [handle](bool is_online) { (void)handle.emit("online-status-changed", is_online); }, std::move(online));
  // One object registered under two types: the upload queue, Mixpanel and the checker look up the
  // concrete service, the frame uploader the ManageOnlineStatus interface. Both registrations must
  // name the same object, or the two groups could see different answers.
  app.manage(status);
  app.manage<services::online_status::ManageOnlineStatus>(status);
}

// Sleep and wake come from systemd-logind on the system bus; without it the
// machine counts as fully awake throughout.
std::shared_ptr<platform::power::PowerManagement> power_management(shell::App& app, const SetupOptions& options) {
  // A source supplied in the options wins, and the logind one is built only when there is none.
  // Either way the chosen source is registered with the app before it is returned, so it can be
  // looked up there as well.
  std::shared_ptr<platform::power::PowerManagement> power = options.power;
  if (!power) power = std::make_shared<platform::power::LogindPowerManagement>();
  app.manage(power);
  return power;
}

// The settings repairs, in order; a failure is logged and the next one
// still runs. `when` tells in the log line when they ran ("" at start).
void run_settings_repairs(const shell::App& app, std::string_view when) {
  // Each result is checked on its own and none is returned, so the callers cannot tell that a
  // repair failed. `when` is put straight after the message, so it has to bring its own leading
  // space: " on auth change" gives "failed to sync autostart setting on auth change: ...".
  if (auto r = shared::sync_autostart_setting(app); !r) {
    log::warn(kSharedTarget, "failed to sync autostart setting{}: {}", when, r.error());
  }
  if (auto r = shared::recover_mixpanel_enabled_v120(app); !r) {
    log::warn(kSharedTarget, "failed to run mixpanel v1.20 recovery{}: {}", when, r.error());
  }
  if (auto r = shared::recover_show_toolbar(app); !r) {
    log::warn(kSharedTarget, "failed to run show toolbar recovery{}: {}", when, r.error());
  }
}

// The repairs that follow a change of sign-in, off the main thread.
rt::Task<void> repair_settings_on_auth_change(shell::App app) {
  // `app` is taken by value, so the coroutine's frame owns its copy while the spawned task runs,
  // whatever becomes of the listener that started it.
  run_settings_repairs(app, " on auth change");
  co_return;
}

// The recording in progress as the frame uploader reads it. The uploader
// holds the service weakly: the service's pipeline ends in the frame sink,
// which holds the uploader, and a strong hold would keep the whole chain
// (and the pipeline's tasks, files and streams) alive past the exit.
rt::Task<std::optional<services::frame_uploader::RunningRecording>> running_recording(
    std::weak_ptr<recording::RecordingService> service) {
  // The lock is kept in a local of the coroutine, so the service cannot be destroyed while its
  // state is being awaited. A service that is already gone reads as "nothing is recording", the
  // same answer as any state other than Recording.
  auto recordings = service.lock();
  if (!recordings) co_return std::nullopt;
  auto read = recordings->get_state();
  const recording::CaptureState state = co_await std::move(read);
  if (const auto* running = std::get_if<recording::capture_state::Recording>(&state)) {
    co_return services::frame_uploader::RunningRecording{running->session_id};
  }
  co_return std::nullopt;
}

// Every record that still holds a recording, read backup first and queue
// last: a recording moves from the backup or the stopped state into the
// queue, never back, so one that moves while this reads is seen at least
// once.
rt::Task<tl::expected<std::vector<services::frame_uploader::FrameClaim>, std::string>> frame_claims(shell::App app) {
  using services::frame_uploader::FrameClaim;
  // The same recording can appear more than once, for instance from the backup and from the
  // running state, and duplicates are not removed here. Each claim carries the session id, the
  // offline id where there is one, and the owner.
  std::vector<FrameClaim> claims;
  if (auto backup = app.try_state<recording::orchestration::ManageRecordingStateBackup>()) {
    if (auto record = backup->get()) {
      const auto& session = record->recording_state.session;
      // A backup record counts only when it has a session and that session is online. Its claim
      // has no offline id, unlike those from the manager and the queue, which pass on theirs.
      if (session && session->is_online()) claims.push_back({session->session_id, std::nullopt, record->owner()});
    }
  }
  if (auto manager = app.try_state<recording::RecordingManager>()) {
    auto read = manager->get_state();
    const recording::CaptureState state = co_await std::move(read);
    // Stopped is claimed as well as Recording, because a stopped recording may not have reached
    // the queue yet. Any other capture state adds no claim.
    if (const auto* stopped = std::get_if<recording::capture_state::Stopped>(&state)) {
      claims.push_back({stopped->session_id, stopped->offline_id, manager->recording_owner()});
    } else if (const auto* running = std::get_if<recording::capture_state::Recording>(&state)) {
      claims.push_back({running->session_id, running->offline_id, manager->recording_owner()});
    }
  }
  auto queue = app.try_state<upload_queue::PersistentUploadQueue>();
  // An unreadable queue is an error, not an empty list, and the claims gathered so far are dropped
  // with it. A shortened list would look complete to the caller and hide recordings that are still
  // held in the queue.
  if (!queue) co_return tl::unexpected(std::string("the upload queue is not open"));
  auto items = queue->get_all_items();
  if (!items) co_return tl::unexpected(fmt::format("the upload queue could not be read: {}", items.error()));
  for (const upload_queue::QueueItem& item : *items) {
    claims.push_back({item.metadata.session_id, item.metadata.offline_id, upload_queue::item_owner(item)});
  }
  co_return claims;
}

}  // namespace

// Only tests that the store opens: the handle is dropped on return. On failure the caller's text
// comes first and the store's error follows, as "<failure>: <error>".
Result require_store(const shell::App& app, const char* name, const char* failure) {
  auto store = shell::plugins::store::open_store(app, name);
  if (!store) return tl::unexpected(fmt::format("{}: {}", failure, store.error()));
  return {};
}

// Registers the services that the later parts look up, each after the ones it needs. Reading the
// configuration first makes sure it is loaded before any service is built. The only error returned
// from here is that of the upload queue; by then the services before it are already registered.
Result setup_dependencies(shell::App& app, const SetupOptions& options) {
  (void)config::CONFIG.get();
  step(options, "InitializationState");
  app.manage(std::make_shared<shared::InitializationState>());
  step(options, "PersistedDesktopAppState");
  app.manage(services::app_state::PersistedDesktopAppState::create(app));
  step(options, "CrashDetector");
  app.manage(std::make_shared<crash_detection::CrashDetector>());
  step(options, "AuthManager");
  // Kept in a local as well as registered, because the feature gates and the token refresher
  // further down are built on this same manager.
  auto auth = auth::AuthManager::create(app);
  app.manage(auth);
  step(options, "NetworkBytesAccumulator");
  // The middleware layers get this accumulator, and setup_common hands the registered one to the
  // resource monitor. Both ends must share one object, or the monitor would read a count that
  // nothing adds to.
  auto accumulator = std::make_shared<apis::NetworkBytesAccumulator>();
  app.manage(accumulator);
  step(options, "middleware layers");
  services::palvren_api::add_api_middleware_layers(app, accumulator);

  step(options, "StatsigService");
  auto gate_client = services::statsig::StatsigHttpClient::create(feature_gate_options(options));
  // Blocks the calling thread until the first fetch ends or feature_gate_wait runs out. The
  // service below is built on the same client in either case, so a timed-out fetch still leaves a
  // usable StatsigService registered.
  app.runtime().block_on(initialize_feature_gates(gate_client, options.feature_gate_wait));
  auto gates = std::make_shared<services::statsig::StatsigService>(auth, gate_client);
  app.manage(gates);

  log::debug(kSharedTarget, "env_host: {}", config::CONFIG->api_base_url);
  step(options, "PalvrenApiClient");
  // Built after the middleware layers and the feature gates are in place. The client is kept in a
  // local for the token refresher, the last step of this part.
  auto api_client = services::palvren_api::PalvrenApiClient::create(app, config::CONFIG->api_base_url);
  services::palvren_api::PalvrenApiClient::manage(app, api_client);

  step(options, "NotificationService");
  // Registered under the NotificationService interface, so code that looks it up does not depend
  // on the shell provider. The provider takes the gates, which is why it comes after
  // StatsigService.
  app.manage<notifications::NotificationService>(std::make_shared<notifications::ShellNotificationProvider>(
      app, std::make_shared<notifications::InteractiveNotificationManager>(), gates));
  step(options, "OnlineStatusService");
  register_online_status(app, options);
  step(options, "PowerStateService");
  auto power_state = std::make_shared<services::background::PowerStateService>();
  // power_management registers the source and start_monitoring connects it to power_state. What
  // start_monitoring returns is registered as well, apart from power_state itself, which the token
  // refresher below and the background service manager use.
  app.manage(services::background::start_monitoring(power_state, power_management(app, options)));
  app.manage(power_state);
  step(options, "MixpanelEventQueue");
  app.manage(std::make_shared<mixpanel::MixpanelEventQueue>(mixpanel::kQueueCapacity));

  step(options, "PersistentUploadQueue");
  // Needs the OnlineStatusService from the step above. This is the one step of the part whose
  // failure stops the start: the error is returned before the queue is registered, so no later
  // step can find a queue that did not open.
  auto upload_queue = upload_queue::StoredUploadQueue::open(
      app, app.state<services::online_status::OnlineStatusService>());
  if (!upload_queue) return tl::unexpected(upload_queue.error());
  upload_queue::StoredUploadQueue::manage(app, *upload_queue);

  step(options, "AppFocusTracker");
  {
    // The tracker is shared: the hook feeds it focus changes, and setup_common gives the
    // registered one to the idle updater. The hook's closure holds its own reference to it.
    auto tracker = std::make_shared<services::focus::AppFocusTracker>();
    app.manage(tracker);
    // The window-event handler reports the focus changes of "main" and
    // "toolbar" through this hook.
    app.manage(std::make_shared<macos::WindowFocusHook>(macos::WindowFocusHook{
        [tracker](const std::string& label, bool focused) { tracker->on_window_focus_changed(label, focused); }}));
  }

  step(options, "ForcedUpdateBlocker");
  app.manage(std::make_shared<shared::ForcedUpdateBlocker>());
  step(options, "PendingTranscriptionEnds");
  app.manage(std::make_shared<audio::PendingTranscriptionEnds>());
  step(options, "ToolbarDismissal");
  app.manage(std::make_shared<services::toolbar::ToolbarDismissal>());
  step(options, "ToolbarLayoutState");
  app.manage(std::make_shared<services::toolbar::ToolbarLayoutState>());
  step(options, "AppSettingsService");
  shared::register_settings_service(app);
  step(options, "MixpanelService");
  {
    shell::App handle = app;
    // Takes the queue and the online status registered earlier. Whether Mixpanel is enabled is
    // passed as a function, not as a value read once, so the setting can be read again each time
    // the service asks. It follows the settings step for the same reason.
    mixpanel::manage_mixpanel_service(
        app, std::make_shared<mixpanel::ShellMixpanelService>(
                 app.state<mixpanel::MixpanelEventQueue>(), app.state<services::online_status::OnlineStatusService>(),
                 [handle] { return mixpanel::is_mixpanel_enabled(handle); }));
    // Waits on the calling thread for the version to be registered. Unlike the feature-gate fetch
    // above, this wait has no time limit of its own.
    app.runtime().block_on(mixpanel::register_app_version(app));
  }
  step(options, "LiveOtelService");
  telemetry::LiveOtelService::manage(app, telemetry::LiveOtelService::create());
  step(options, "RemoteSpeaker");
  app.manage(std::make_shared<diarization::RemoteSpeaker>());
  step(options, "MicMeetingPlatformHint");
  app.manage(std::make_shared<meeting_detection::MicMeetingPlatformHint>());
  // Last, the token refresh behind the middleware's retry of a 401; shared
  // refreshes wait while the machine is not fully awake.
  step(options, "SharedAuthRefresher");
  services::palvren_api::SharedAuthRefresherOptions refresh;
  // The gate is looked up on each call and not fixed at start, so a fetch that succeeds after the
  // start can still change the answer. Until one has, the gate answers false.
  refresh.shared_refresh_enabled = [gates] { return gates->check_feature_gate("desktop_token_refresh_v2"); };
  // Returns the reason to wait, or nullopt when there is none. FullyAwake gives nullopt; any other
  // state gives its name as text, so the refresher can tell which state held it back.
  refresh.not_fully_awake = [power_state]() -> std::optional<std::string> {
    const auto state = power_state->current();
    if (state == services::background::PowerState::FullyAwake) return std::nullopt;
    return std::string(services::background::power_state_name(state));
  };
  services::palvren_api::SharedAuthRefresher::manage(
      app, services::palvren_api::SharedAuthRefresher::create(api_client, auth, std::move(refresh)));
  return {};
}

Result setup_platform_dependencies(shell::App& app, const SetupOptions& options) {
  // The platform recorder over the machine's audio devices (PulseAudio when a
  // server answers, else simulated); the recording manager finds it here.
  step(options, "MacosPlatformRecorder");
  // A recorder registered before this part runs is kept, and only when there is none is the real
  // one built. Whichever it is, the code below uses it through the PlatformRecorder interface
  // alone.
  if (!app.try_state<recording::PlatformRecorder>()) {
    auto recorder = audio::macos::MacosPlatformRecorder::create(app);
    log::info("palvren_desktop::macos", "platform recorder on {} audio devices", recorder->devices()->backend_name());
    app.manage<recording::PlatformRecorder>(recorder);
  }
  auto platform = app.state<recording::PlatformRecorder>();
  step(options, "ManagedPermissionsState");
  auto permissions_state = std::make_shared<permissions::ManagedPermissionsState>(app);
  app.manage<permissions::ManagePermissionsState>(permissions_state);
  step(options, "ShellPermissionFunnelMetrics");
  // The metrics take the MixpanelService registered by setup_dependencies, so this part cannot run
  // before that one.
  auto funnel = std::make_shared<permissions::ShellPermissionFunnelMetrics>(app.state<mixpanel::MixpanelService>());
  step(options, "PermissionsService");
  app.manage(std::make_shared<permissions::PermissionsService>(permissions_state, platform, std::move(funnel)));
  step(options, "AccessibilityTrust");
  app.manage<platform::accessibility::AccessibilityTrust>(
      std::make_shared<platform::accessibility::SimulatedAccessibilityTrust>());
  step(options, "RecordingManager");
  // Built on the same permissions state that PermissionsService uses, so a permission change seen
  // by one is seen by the other. `state` is used for the two services passed last, since
  // setup_dependencies has registered both.
  auto manager = recording::RecordingManager::create(app, platform, permissions_state,
                                                     app.state<telemetry::OtelService>(),
                                                     app.state<meeting_detection::MicMeetingPlatformHint>());
  app.manage(manager);
  manager->set_input_device_lister([] { return platform::audio_devices::list_input_devices(); });
  // The same manager again, under the two interfaces through which other services reach it. The
  // frame uploader and the idle updater ask for RecordingService, setup_common for the concrete
  // type.
  app.manage<recording::RecordingService>(manager);
  app.manage<recording::CurrentRecordingProbe>(manager);
  // Quitting reads the published capture state without waiting.
  app.manage(manager->state_watch());
  step(options, "SystemTrayManager");
  app.manage(std::make_shared<tray::SystemTrayManager>(app));
  return {};
}

Result setup_frame_uploader(shell::App& app, const SetupOptions& options) {
  step(options, "SessionIdentity");
  // The identity service has to exist before the uploader, which takes it as a dependency. Its
  // session calls come from the API client set up in setup_dependencies.
  auto session_api = app.state<services::palvren_api::SessionApiCalls>();
  auto titles = std::make_shared<services::session_identity::ShellSessionTitleProvider>(app);
  auto identity = services::session_identity::SessionIdentity::create(std::move(session_api), std::move(titles), app);
  services::session_identity::SessionIdentity::manage(app, identity);

  step(options, "FrameUploader");
  namespace frames = services::frame_uploader;
  frames::FrameUploaderDeps deps;
  deps.auth = app.state<auth::AuthManager>();
  deps.api = app.state<services::palvren_api::PalvrenApiClient>();
  deps.online_status = app.state<services::online_status::ManageOnlineStatus>();
  deps.session_identity = identity;
  // Without a recording service the callback stays empty, so the uploader's dependency is unset
  // instead of being a function that always answers "not recording".
  if (auto recordings = app.try_state<recording::RecordingService>()) {
    deps.capture_state = [service = std::weak_ptr(recordings)] { return running_recording(service); };
  }
  if (auto manager = app.try_state<recording::RecordingManager>()) {
    // Held weakly, as the capture state above is. Once the manager has gone, the owner reads as
    // nullopt, the same answer as a recording without an owner.
    deps.capture_owner = [manager = std::weak_ptr(manager)]() -> std::optional<auth::RecordOwner> {
      auto recordings = manager.lock();
      return recordings ? recordings->recording_owner() : std::nullopt;
    };
  }
  deps.frame_claims = [app] { return frame_claims(app); };
  auto uploader = frames::FrameUploader::create(app, std::move(deps));
  // Registered under the concrete type, which setup_common needs for the tick driver, and under
  // the services::FrameUploader interface for the others. Both names lead to the same uploader.
  app.manage(uploader);
  app.manage<services::FrameUploader>(uploader);
  return {};
}

Result setup_recording_orchestrator(shell::App& app, const SetupOptions& options) {
  step(options, "recording state backup store");
  // The flow needs the recording manager, which exists with a platform
  // recorder; without one the backup store is still opened, so that one
  // that cannot be opened stops the start.
  if (!app.try_state<recording::RecordingManager>()) {
    return require_store(app, kRecordingBackupStore, "failed to open recording state backup store");
  }
  // The orchestrator's own steps are passed on to the spy. The callback refers to `options` and
  // does not copy it, so it must not be called after the caller's options have gone.
  auto orchestrator = recording::orchestration::setup_recording_orchestrator(
      app, [&options](std::string_view name) { step(options, name); });
  if (!orchestrator) return tl::unexpected(orchestrator.error());
  return {};
}

// Collects the background services in a list, hands them to one manager, then starts the tasks and
// listeners that use what the earlier parts registered. No error is returned from here: the
// failures it checks are logged and the start goes on.
Result setup_common(shell::App& app, const SetupOptions& options) {
  auto auth = app.state<auth::AuthManager>();
  namespace bg = services::background_services;
  step(options, "BackgroundServiceManager");
  // Both may be null when there is no platform recorder. The services below are given the null
  // pointers as they are, so each has to cope with a missing orchestrator or manager.
  auto orchestrator = app.try_state<recording::orchestration::OrchestrateRecordingFlow>();
  auto recordings = app.try_state<recording::RecordingManager>();
  std::vector<std::shared_ptr<services::background::BackgroundService>> list;
  step(options, "AudioInputWatcher");
  // With no recording manager the callback answers true, so a missing manager is not taken for a
  // missing microphone.
  list.push_back(std::make_shared<bg::AudioInputWatcher>(
      app, orchestrator, [recordings] { return !recordings || recordings->audio_input_availability(); }));
  step(options, "AuthTokenRefresher");
  list.push_back(
      std::make_shared<bg::AuthTokenRefresher>(app.runtime(), app.state<services::palvren_api::AuthRefresher>()));
  step(options, "CalendarEventMonitor");
  list.push_back(std::make_shared<bg::CalendarEventMonitor>(app));
  step(options, "MeetingDetectorManager");
  {
    auto detector = meeting_detector::MeetingDetectorManager::create(app);
    app.manage(detector);
    list.push_back(detector);
  }
  // The connectivity check runs while a user is signed in (a sign-in
  // service); signed out, the answer is refreshed on demand only.
  step(options, "OnlineStatusChecker");
  list.push_back(std::make_shared<services::online_status::OnlineStatusChecker>(
      app.runtime(), app.state<services::online_status::OnlineStatusService>()));
  step(options, "OtelFlusher");
  list.push_back(telemetry::make_otel_flusher(app));
  step(options, "MixpanelQueueConsumer");
  list.push_back(mixpanel::make_mixpanel_queue_consumer(app));
  step(options, "ReportReadyChecker");
  list.push_back(bg::ReportReadyChecker::create(app));
  step(options, "ResourceMonitor");
  {
    bg::ResourceMonitorDeps deps;
    deps.otel_service = app.try_state<telemetry::OtelService>();
    deps.statsig = app.try_state<services::statsig::StatsigService>();
    deps.settings = app.try_state<shared::AppSettingsService>();
    // A directory that cannot be determined is left out. The monitor may therefore get two, one or
    // no directories to watch.
    if (auto dir = app.path().app_data_dir()) deps.disk_dirs.push_back(*dir);
    if (auto dir = app.path().app_log_dir()) deps.disk_dirs.push_back(*dir);
    deps.network_bytes = app.try_state<apis::NetworkBytesAccumulator>();
    deps.orchestrator = orchestrator;
    list.push_back(std::make_shared<bg::ResourceMonitor>(app.runtime(), std::move(deps)));
  }
  step(options, "UploadQueueOrchestrator");
  {
    // The closure below shares ownership of the salvage, which keeps it alive as long as the queue
    // orchestrator can still call it. It is built from the two pointers that may be null.
    auto salvage = std::make_shared<recording::orchestration::UnsavedRecordingSalvage>(orchestrator, recordings);
    list.push_back(std::make_shared<upload_queue::UploadQueueOrchestrator>(
        app, [salvage]() -> rt::Task<void> { return salvage->run(); }));
  }
  step(options, "IdleAutoUpdater");
  {
    bg::IdleAutoUpdaterDeps deps;
    deps.focus = app.try_state<services::focus::AppFocusTracker>();
    deps.recordings = app.try_state<recording::RecordingService>();
    deps.orchestrator = orchestrator;
    deps.blocker = app.try_state<shared::ForcedUpdateBlocker>();
    list.push_back(std::make_shared<bg::IdleAutoUpdater>(app, std::move(deps)));
  }
  // The list is moved into the manager, so a service must be added above this line to be run at
  // all.
  auto manager = services::background::BackgroundServiceManager::create(
      app, std::move(list), app.state<services::background::PowerStateService>());
  step(options, "start_always_run_services");
  manager->start_always_run_services();
  step(options, "auth-state listener of the background services");
  // The listener goes in before init_user below, so a change of the auth state that init_user
  // causes finds the manager already listening.
  manager->listen_for_auth_state_changes();
  app.manage(manager);

  step(options, "init_user");
  auth->init_user();

  step(options, "track_updater_manifest");
  app_updater::track_updater_manifest(app.runtime(), auth, app.state<services::app_state::PersistedDesktopAppState>());
  step(options, "metrics initialisation task");
  // The lambda captures nothing and takes its values as parameters on purpose. Parameters are
  // copied into the coroutine's frame, while captures would live in the temporary lambda, which is
  // gone once this statement ends and before the task resumes.
  app.runtime().spawn([](shell::App app, std::shared_ptr<auth::AuthManager> auth) -> rt::Task<void> {
    auto user = co_await auth::on_user_retrieved(auth);
    co_await app.state<telemetry::LiveOtelService>()->initialize_after_user_fetch(app, auth, std::move(user));
  }(app, auth));
  step(options, "hardware snapshot task");
  {
    // Stays nullopt when the data directory cannot be determined; the snapshot task is started all
    // the same and the collector gets no directory.
    std::optional<std::filesystem::path> data_dir;
    if (auto dir = app.path().app_data_dir()) data_dir = *dir;
    app.runtime().spawn(system_info::emit_hardware_snapshot_after_user_fetch(
        auth, app.state<mixpanel::MixpanelService>(), std::make_shared<system_info::MachineHardwareCollector>(data_dir)));
  }

  step(options, "deep link handler");
  deep_link::register_open_url_handler(app);
  // The browser reaches a freshly installed application only once it is
  // registered for its scheme; registering again changes nothing.
  if (auto r = deep_link::register_deep_link_scheme(app); !r) {
    log::warn(kSharedTarget, "failed to register the URL scheme handler: {}", r.error());
  }

  step(options, "notification window");
  // The window is prepared before the global listeners that follow it are installed.
  notifications::ShellNotificationProvider::init_notification_window(app);
  step(options, "notification listeners");
  notifications::install_global_listeners(app);
  step(options, "open main window proxy listener");
  services::window::install_open_main_window_and_emit_event_listener(app);
  step(options, "toolbar listeners");
  services::toolbar::install_toolbar_listeners(app);
  step(options, "power event listeners");
  services::background::install_power_event_listeners(app);

  step(options, "auth-state listener");
  shell::App handle = app;
  // The work is split by thread: the settings repairs run as a task on the runtime, while the tray
  // is refreshed on the main thread. The listener itself returns at once, and neither piece of
  // work waits for the other.
  app.listen("auth-state-changed", [handle](const shell::Event&) {
    handle.runtime().spawn(repair_settings_on_auth_change(handle));
    shell::App posted = handle;
    (void)handle.run_on_main_thread([posted] {
      // Looked up when the posted call runs, not when it is posted, and skipped if no tray manager
      // is registered.
      if (auto tray = posted.try_state<tray::SystemTrayManager>()) tray->refresh_tray();
    });
  });

  // The frame uploader's passes run for the whole process, signed in or not.
  step(options, "frame uploader tick");
  app.runtime().spawn(services::frame_uploader::run_tick_driver(app.state<services::frame_uploader::FrameUploader>()));

  step(options, "autostart default");
  // Runs before the repairs, since the first of them syncs the autostart setting, and on a first
  // run that setting should already have its default. A failure is logged and the repairs still
  // run.
  if (auto r = shared::ensure_autostart_default_on_first_run(app); !r) {
    log::warn(kSharedTarget, "failed to apply default autostart: {}", r.error());
  }
  step(options, "settings repairs");
  run_settings_repairs(app, "");
  return {};
}

Result run_setup(shell::App& app, const SetupOptions& options) {
  step(options, "activation policy");
  app.set_activation_policy(shell::ActivationPolicy::Regular);
  report_store_failures(app);
  // The parts share one signature, so a new one only needs a place in this list. Its place
  // matters: setup_frame_uploader, for example, looks for the recording manager that
  // setup_platform_dependencies registers. The first error is returned and the parts after it do
  // not run.
  for (auto* part : {setup_dependencies, setup_platform_dependencies, setup_frame_uploader,
                     setup_recording_orchestrator, setup_common}) {
    if (auto r = part(app, options); !r) return r;
  }
  step(options, "macos setup");
  log::info("palvren_desktop::macos", "macos setup");
  if (auto tray = app.try_state<tray::SystemTrayManager>()) tray->refresh_tray();
  macos::notification::install_notification_delegate(app.package_info().version);
  // Without a main window the hiding and the title-bar registration are skipped, and the start
  // still succeeds. title_bar::init below runs in both cases.
  if (auto main = app.get_webview_window(kMainWindow)) {
    step(options, "hide main");
    (void)main->hide();
    // The main window's title bar and its three buttons, which the title-bar
    // operations of set-up, Ready and the window events work on.
    const shell::LogicalSize size = main->config().size;
    // The height comes before the width in this constructor. Both are taken from the window's
    // configuration, not from its current size.
    app.manage(std::make_shared<macos::title_bar::NativeTitleBar>(size.height, size.width));
  }
  macos::title_bar::init(app);
  return {};
}

shell::SetupHook make_setup_hook(SetupOptions options) {
  return [options = std::move(options)](shell::App& app) -> Result {
    // The options are moved into the hook, which owns them for as long as the shell keeps it. The
    // hook passes no error on to the shell: a failed start ends in fatal with the error's text.
    if (auto r = run_setup(app, options); !r) fatal(r.error());
    return {};
  };
}

}  // namespace palvren::app
