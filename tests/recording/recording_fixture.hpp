/*
 * Tests drive one RecordingApp, which builds a shell with two hidden windows, registers the
 * services the manager looks up, and creates the manager last. Work enters either directly through
 * the manager or as a page's command through call(), and run() drives the shared test runtime
 * until the task ends. What happened is then read from the fakes, the event recorder, the log
 * capture and the home folder. The upload queue lives in memory, so a simulated restart has to
 * pass on both the home path and the queue's items.
 */
#pragma once
// A headless application with the recording manager over a scripted
// platform recorder, the simulated power layer, an in-memory upload queue,
// a log capture and an error-report recorder. Its home folder can be handed
// to a second application ("the process was killed and started again").

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/accounts_fixture.hpp"
#include "commands/recording_commands.hpp"
#include "http_client/drive.hpp"
#include "notifications/notification_service.hpp"
#include "support/logging_notification_service.hpp"
#include "platform/power/power.hpp"
#include "recording/recording_manager.hpp"
#include "runtime/time.hpp"
#include "shared/app_settings.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/webview.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_upload_queue.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"
#include "telemetry/otel.hpp"

namespace palvren::testing {

using recording::RecordingError;

// The capture platform as a script: starts write a small file at the output
// path, stops hand it back; failures and delays are set per test.
class FakePlatformRecorder final : public recording::PlatformRecorder {
 public:
  // The parameters are noted before the delay and before a scripted failure, so started_params
  // also lists starts that are still waiting or that failed. A failed start writes no file and
  // leaves `active` alone.
  rt::Task<tl::expected<std::filesystem::path, RecordingError>> start_platform_recording(
      recording::StartRecordingParams params) override {
    {
      std::lock_guard lock(mutex_);
      started_params.push_back(params);
    }
    // The lock above ends with its block: holding it across this suspension would block every
    // other method that locks, for the whole delay.
    if (start_delay > rt::Duration::zero()) co_await rt::sleep(start_delay);
    if (start_error) co_return tl::unexpected(*start_error);
    {
      // The stream creates no folders, so the parent of output_path must exist by now. The block
      // closes the file, so a hook that copies the folder finds all the bytes.
      std::ofstream out(params.output_path, std::ios::binary);
      out << "ftyp-m4a capture bytes";
    }
    // Called without the lock, so the hook may use is_active() without deadlocking. It sees false
    // there, because `active` is set only afterwards: the file exists but the start has not been
    // reported yet.
    if (on_started) on_started();
    std::lock_guard lock(mutex_);
    active = params.output_path;
    co_return params.output_path;
  }
  // Taking the path and clearing `active` in one locked step means that a second stop finds
  // nothing and returns not_recording.
  rt::Task<tl::expected<recording::StoppedCapture, RecordingError>> stop_platform_recording() override {
    std::optional<std::filesystem::path> was;
    {
      std::lock_guard lock(mutex_);
      was = active;
      active.reset();
      ++stops;
    }
    // Checked after the state was cleared: a scripted failure still ends the capture and counts in
    // `stops`, and it takes precedence over not_recording.
    if (stop_error) co_return tl::unexpected(*stop_error);
    if (!was) co_return tl::unexpected(RecordingError::not_recording());
    co_return recording::StoppedCapture{*was, {}};
  }
  rt::Task<tl::expected<std::vector<recording::AudioDevice>, RecordingError>> list_audio_inputs() override {
    if (list_error) co_return tl::unexpected(*list_error);
    co_return devices;
  }
  // Only records the request, nullopt included, and succeeds even for an id that is not in
  // `devices`.
  rt::Task<tl::expected<void, RecordingError>> set_audio_input_device(std::optional<std::string> id) override {
    std::lock_guard lock(mutex_);
    switched_to.push_back(id);
    co_return tl::expected<void, RecordingError>{};
  }
  // Both arguments are ignored and both permissions are reported as granted, so a start is not
  // held up here; the two request methods below accordingly answer NotRequested.
  rt::Task<tl::expected<recording::CapturePermissions, RecordingError>> check_permissions(bool, bool) override {
    co_return recording::CapturePermissions{true, true};
  }
  rt::Task<tl::expected<recording::PermissionRequestOutcome, RecordingError>> request_microphone_permission() override {
    co_return recording::PermissionRequestOutcome::NotRequested;
  }
  rt::Task<tl::expected<recording::PermissionRequestOutcome, RecordingError>> request_system_audio_permission()
      override {
    co_return recording::PermissionRequestOutcome::NotRequested;
  }
  // The two errors are chosen by whether a session is given, so a fallback can be scripted. With
  // only live_error_with_session set, a call with "s-1" fails and one with nullopt then succeeds:
  // live_starts holds both and `live` is true. A failure leaves `live` as it was.
  rt::Task<tl::expected<void, RecordingError>> start_live_transcription(std::optional<std::string> session_id,
                                                                        shell::App) override {
    std::lock_guard lock(mutex_);
    live_starts.push_back(session_id);
    if (session_id && live_error_with_session)
      co_return tl::unexpected(*live_error_with_session);
    if (!session_id && live_error_offline) co_return tl::unexpected(*live_error_offline);
    live = true;
    co_return tl::expected<void, RecordingError>{};
  }
  // Counts each call, even when nothing was live.
  rt::Task<void> stop_live_transcription(std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    live = false;
    ++live_stops;
    co_return;
  }
  // No event stream is offered, so a test over this recorder gets no pipeline events.
  rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() override { co_return std::nullopt; }
  rt::Task<std::optional<audio::AudioPipelineStats>> pipeline_stats() override { co_return stats; }

  bool is_active() const {
    std::lock_guard lock(mutex_);
    return active.has_value();
  }

  // Script.
  rt::Duration start_delay{};
  // The scripted errors stay set until the test clears them, so each affects every later call of
  // its method, not just the next one.
  std::optional<RecordingError> start_error;
  std::optional<RecordingError> stop_error;
  std::optional<RecordingError> list_error;
  std::optional<RecordingError> live_error_with_session;
  std::optional<RecordingError> live_error_offline;
  std::vector<recording::AudioDevice> devices;
  std::optional<audio::AudioPipelineStats> stats;
  std::function<void()> on_started;

  // Seen.
  mutable std::mutex mutex_;
  std::vector<recording::StartRecordingParams> started_params;
  std::vector<std::optional<std::string>> live_starts;
  std::vector<std::optional<std::string>> switched_to;
  std::optional<std::filesystem::path> active;
  bool live = false;
  int stops = 0;
  int live_stops = 0;
};

// The in-memory queue with a hook around each append.
class HookedUploadQueue final : public upload_queue::PersistentUploadQueue {
 public:
  explicit HookedUploadQueue(std::shared_ptr<FakeUploadQueue> inner) : inner_(std::move(inner)) {}
  tl::expected<upload_queue::QueueItem, std::string> enqueue(upload_queue::RecordingSource source,
                                                             upload_queue::RecordingMetadata metadata,
                                                             auth::RecordOwner owner) override {
    // Runs before the inner queue is touched, so a snapshot taken here lacks the new item, even if
    // the append then fails.
    if (before_append) before_append();
    auto item = inner_->enqueue(std::move(source), std::move(metadata), std::move(owner));
    // Runs only when the item was stored, and before the caller gets it back: the moment when the
    // item is queued but the caller has not acted on it.
    if (item && after_append) after_append();
    return item;
  }
  tl::expected<std::vector<upload_queue::QueueItem>, std::string> get_all_items() override {
    return inner_->get_all_items();
  }
  tl::expected<void, std::string> save_all_items(const std::vector<upload_queue::QueueItem>& items) override {
    return inner_->save_all_items(items);
  }
  void add_jobs_to_run_when_not_active(std::vector<upload_queue::QueueJob> jobs) override {
    inner_->add_jobs_to_run_when_not_active(std::move(jobs));
  }
  std::function<void()> before_append;
  std::function<void()> after_append;

 private:
  // The same object that RecordingApp::queue() returns, so items read there include those appended
  // through the hooks.
  std::shared_ptr<FakeUploadQueue> inner_;
};

struct RecordingAppOptions {
  std::optional<std::filesystem::path> home;  // nullopt: a fresh one
  // When false, the queue is only left unregistered; it is still built, so queue() and
  // hooked_queue() remain usable.
  bool with_queue = true;
  std::shared_ptr<FakeUploadQueue> queue;  // null: a fresh one
  // A folder outside the home lets several applications with different homes refer to the same
  // capture files.
  std::optional<std::filesystem::path> media;  // capture files; nullopt: "<home>/media"
  bool with_http = false;                     // the HTTP plugin (for a backend client)
  // The manager's platform recorder; empty: the scripted one.
  std::function<std::shared_ptr<recording::PlatformRecorder>(shell::App)> platform;
};

class RecordingApp {
 public:
  explicit RecordingApp(RecordingAppOptions options = {}) {
    home_path_ = options.home ? *options.home : own_home_.path();
    queue_ = options.queue ? options.queue : std::make_shared<FakeUploadQueue>();
    shell::ShellOptions shell_options;
    shell_options.home = home_path_;
    shell_options.backend = std::make_shared<shell::HeadlessBackend>();
    // The shell shares the runtime that run() drives, so a test decides when the application's
    // tasks advance.
    shell_options.external_runtime = &runtime_.runtime();
    shell::Builder builder(std::move(shell_options));
    shell::Context context;
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    context.windows.push_back(main);
    shell::WindowConfig toolbar;
    toolbar.label = "toolbar";
    toolbar.visible = false;
    context.windows.push_back(toolbar);
    builder.context(std::move(context));
    auto table = std::make_shared<commands::CommandTable>();
    // A constructor cannot return the error, so a failed setup throws and the test fails with its
    // text.
    if (auto r = commands::register_recording_commands(*table); !r) throw std::runtime_error(r.error());
    builder.invoke_handler(commands::make_command_handler(table));
    builder.plugin(shell::plugins::store::make_plugin());
    shell::plugins::autostart::Options autostart;
    autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>(false);
    builder.plugin(shell::plugins::autostart::make_plugin(autostart));
    if (options.with_http) builder.plugin(shell::plugins::http::make_plugin());
    builder.plugin(shell::plugins::dialog::make_plugin());
    builder.plugin(shell::plugins::opener::make_plugin(std::make_shared<shell::plugins::opener::RecordingLauncher>()));
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());
    // Installed after the build, so messages from the build are not in logs(), and before the
    // manager exists, so its own are. The capture is not tied to one application, so two alive at
    // the same time do not keep separate logs.
    log::install(logs_);
    app().manage<reporting::ErrorReporter>(reporter_);
    auth_ = auth::AuthManager::create(app(), std::make_shared<platform::keychain::SimulatedKeychain>());
    app().manage(auth_);
    app().manage<notifications::NotificationService>(std::make_shared<testing::LoggingNotificationService>());
    shared::register_settings_service(app());
    app().manage<platform::power::PowerManagement>(power_);
    hooked_ = std::make_shared<HookedUploadQueue>(queue_);
    // The manager gets the hooked wrapper rather than the plain queue, otherwise before_append and
    // after_append would not fire.
    if (options.with_queue) app().manage<upload_queue::PersistentUploadQueue>(hooked_);
    // Created ahead of the manager so that states published while it restores a stored recording
    // are caught too. An event a test wants to count must be named here.
    events_ = std::make_unique<EventRecorder>(app(), std::vector<std::string>{"recording-state-changed",
                                                                              "external-try-quit-while-recording",
                                                                              "quit-progress",
                                                                              "recording-microphone-lost"});
    permissions_ = std::make_shared<permissions::ManagedPermissionsState>(app());
    std::shared_ptr<recording::PlatformRecorder> platform = platform_;
    // The factory runs once the services above are registered, so it may look them up through the
    // handle. platform() still returns the scripted recorder, which the manager then does not use.
    if (options.platform) platform = options.platform(app());
    manager_ = recording::RecordingManager::create(app(), platform, permissions_,
                                                   telemetry::LiveOtelService::create(),
                                                   std::make_shared<meeting_detection::MicMeetingPlatformHint>());
    // Reads utc_ on each call, so a test can shift the time by assigning it. The lambda holds
    // `this`, so the fixture must stay at one address.
    manager_->set_utc_clock_for_tests([this] { return utc_; });
    app().manage(manager_);
    app().manage(manager_->state_watch());
    // Only the path is set; the folder is not created here.
    media_dir_ = options.media ? *options.media : home_path_ / "media";
  }
  // Runs while every member is still alive: pending work gets one last poll, then the runtime
  // stops before the manager and the application are released.
  ~RecordingApp() {
    runtime_.poll();
    runtime_.runtime().shutdown();
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  recording::RecordingManager& manager() { return *manager_; }
  auth::AuthManager& auth() { return *auth_; }
  std::shared_ptr<recording::RecordingManager> manager_ptr() { return manager_; }
  FakePlatformRecorder& platform() { return *platform_; }
  FakeUploadQueue& queue() { return *queue_; }
  HookedUploadQueue& hooked_queue() { return *hooked_; }
  platform::power::SimulatedPowerManagement& power() { return *power_; }
  permissions::ManagedPermissionsState& permissions() { return *permissions_; }
  TestRuntime& runtime() { return runtime_; }
  LogCapture& logs() { return *logs_; }
  RecordingReporter& reporter() { return *reporter_; }
  EventRecorder& events() { return *events_; }
  const std::filesystem::path& home() const { return home_path_; }
  std::filesystem::path prefs_file() const { return home_path_ / ".local/share/com.palvren.desktop/recording_prefs.dat"; }

  // Whether "recording_prefs.dat" holds a stopped recording.
  bool home_has_stored_state() const {
    std::ifstream in(prefs_file());
    if (!in) return false;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, a broken or empty file gives a discarded value, which is not an object,
    // so it counts as no stored state.
    auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_object() && json.contains("sleep_stopped_state");
  }

  // The payloads of "recording-state-changed", as compact JSON.
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events("recording-state-changed")) out.push_back(e.payload.dump());
    return out;
  }
  std::vector<std::string> published_names() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events("recording-state-changed")) {
      // A state without data is published as a bare string, one with data as an object keyed by
      // its name: "Idle" gives "Idle", {"Recording": {...}} gives "Recording".
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.begin().key());
    }
    return out;
  }

  template <class T>
  T run(rt::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      // A void task has no value to hand back, so it is joined here, and an exception thrown
      // inside it is rethrown into the test.
      auto result = drive_join(runtime_, runtime_.spawn(std::move(task)));
      if (!result && result.error().exception) std::rethrow_exception(result.error().exception);
    } else {
      // Driving may move the test clock. A test that needs the clock to stand still spawns the
      // task on runtime() and polls instead.
      return drive(runtime_, std::move(task));
    }
  }

  recording::StartRecordingParams params(std::string name = "a.m4a") const {
    recording::StartRecordingParams p;
    p.audio_sources = recording::AudioSources::Both;
    // With the defaults this is "<home>/media/a.m4a". Two starts under the same name ask for the
    // same path, so a test that records twice should name its files.
    p.output_path = media_dir_ / name;
    return p;
  }
  tl::expected<recording::CaptureState, RecordingError> start(std::optional<std::string> session = std::nullopt,
                                                              std::string name = "a.m4a") {
    return run(manager().start_recording(params(std::move(name)), std::move(session)));
  }
  recording::CaptureState state() { return run(manager().get_state()); }
  // A page's invocation from `window`.
  shell::CommandResult call(const std::string& window, std::string command,
                            nlohmann::json args = nlohmann::json::object()) {
    // `window` must be "main" or "toolbar", the labels made in the constructor, since the lookup
    // is dereferenced directly. The call is subject to that window's permissions, so the toolbar
    // can be refused a command that main may use.
    return run(app().get_webview_window(window)->webview().invoke(std::move(command), std::move(args)));
  }
  shell::Application& application() { return *application_; }

  std::chrono::system_clock::time_point utc_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741183629123));

 // Signs an account in, as a sign-in completed here would.
  void sign_in() {
    // The user API is registered once, so signing in again on the same application keeps the first
    // one and only sets the tokens.
    if (!app().try_state<auth::CurrentUserApi>()) {
      app().manage<auth::CurrentUserApi>(std::make_shared<palvren::testing::FakeUserApi>());
    }
    auth_->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
  }

 private:
  // Members are destroyed from the bottom up: the manager, the event recorder and the application
  // are released while the runtime and the home folder still exist. Anything new that holds an app
  // handle belongs below application_.
  TempHome own_home_;
  std::filesystem::path home_path_;
  std::filesystem::path media_dir_;
  TestRuntime runtime_;
  std::shared_ptr<FakePlatformRecorder> platform_ = std::make_shared<FakePlatformRecorder>();
  std::shared_ptr<FakeUploadQueue> queue_;
  std::shared_ptr<HookedUploadQueue> hooked_;
  std::shared_ptr<platform::power::SimulatedPowerManagement> power_ =
      std::make_shared<platform::power::SimulatedPowerManagement>();
  std::shared_ptr<permissions::ManagedPermissionsState> permissions_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<EventRecorder> events_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<recording::RecordingManager> manager_;
};

}  // namespace palvren::testing
