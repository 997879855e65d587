/*
 * Wires the recording flow to scripted doubles, so that a test decides what the capture, the
 * backend and the save step answer. FlowApp's constructor registers the doubles and services as
 * managed state, then sets up the orchestrator that works with them; tests reach both through the
 * accessors. Work proceeds while drive_until or run polls the one test runtime, which also
 * supplies the clock. A CleanupGate or HoldingSave parks a coroutine at a chosen point, and
 * destroying the FlowApp there shuts the runtime down under it. What outlives one FlowApp is the
 * home folder and the shared pointers passed in through FlowAppOptions.
 */
#pragma once
// A headless application with the whole recording flow: the recording
// manager over a scripted capture platform (files on disk, a pipeline-event
// broadcast), session identity over scripted backend session calls, the
// permissions service, an in-memory upload queue and the flow's own set-up.
// Its home folder and queue can be handed to a second application: the
// process was killed and started again.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "mixpanel/mixpanel.hpp"
#include "platform/keychain/keychain.hpp"
#include "notifications/notification_service.hpp"
#include "platform/power/power.hpp"
#include "recording/recording_manager.hpp"
#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/permissions/permissions_service.hpp"
#include "recording_orchestration/setup.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "recording_orchestration/steps/save_recording.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shared/app_settings.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/event_recorder.hpp"
#include "services/online_status/online_status.hpp"
#include "support/fake_upload_queue.hpp"
#include "support/logging_notification_service.hpp"
#include "upload_queue/stored_upload_queue.hpp"
#include "support/temp_home.hpp"
#include "support/deadline.hpp"
#include "support/test_runtime.hpp"
#include <thread>
#include "runtime/time.hpp"
#include "telemetry/otel.hpp"

namespace palvren::recording::orchestration::testing {

using recording::RecordingError;

// Holds whoever waits on it until the test opens it: a save step's abort
// clean-up (so the flow has ended while its clean-up is still to save the
// recording), a session creation, a capture start.
class CleanupGate {
 public:
  // Parks the caller on a channel of its own, so several can wait at once. The gate does not stay
  // open: a wait that begins after open() lasts until the next open().
  rt::Task<void> wait() {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    {
      // The lock ends with this block, before the coroutine suspends. Held across the suspension,
      // it would block open(), the call that has to wake the waiter.
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(tx));
    }
    (void)co_await rx.recv();
  }
  // True from the first wait until the next open(). A sender stays listed even if its coroutine
  // has since been torn down, so this tells that the gate was reached, not that someone is still
  // there.
  bool waiting() {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
  }
  void open() {
    std::vector<rt::oneshot::Sender<bool>> waiting;
    {
      std::lock_guard lock(mutex_);
      // Takes the list out under the lock and sends after releasing it, so a woken coroutine may
      // call wait() again; it then joins the new, empty list.
      waiting.swap(waiting_);
    }
    for (auto& tx : waiting) (void)tx.send(true);
  }

 private:
  std::mutex mutex_;
  std::vector<rt::oneshot::Sender<bool>> waiting_;
};

// Models one capture at a time: `active`, `pipeline` and `keep` are set together by a start and
// cleared together by a stop, under `mutex`. A second start without a stop between replaces all
// three.
class ScriptedPlatform final : public PlatformRecorder {
 public:
  rt::Task<tl::expected<std::filesystem::path, RecordingError>> start_platform_recording(
      StartRecordingParams params) override {
    // Counted before the gate, so a test can see a capture that was asked for and is still held.
    starts.fetch_add(1);
    // The local copy keeps the gate alive while the coroutine waits on it, even if the test resets
    // start_gate meanwhile. `mutex` is taken only after this wait.
    if (auto gate = start_gate) co_await gate->wait();
    std::filesystem::create_directories(params.output_path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its path is returned. They make it a non-empty file; tests that need an empty capture
    // truncate it afterwards.
    std::ofstream(params.output_path, std::ios::binary) << "ftyp-m4a capture bytes";
    auto [tx, rx] = rt::broadcast::channel<audio::PipelineEvent>(64);
    std::lock_guard lock(mutex);
    active = params.output_path;
    pipeline = tx;
    // Holding a receiver gives the channel one from the start, before subscribe_pipeline_events
    // has been called.
    keep = rx;
    co_return params.output_path;
  }
  rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_platform_recording() override {
    std::lock_guard lock(mutex);
    // Takes the path and clears it in one step, so a second stop finds nothing and answers
    // not_recording. The file itself stays on disk for the save or the clean-up to deal with.
    auto was = std::exchange(active, std::nullopt);
    pipeline.reset();
    keep = {};
    if (!was) co_return tl::unexpected(RecordingError::not_recording());
    co_return StoppedCapture{*was, {}};
  }
  rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> list_audio_inputs() override {
    co_return std::vector<AudioDevice>{{"mic-1", "Desk mic", true, true}};
  }
  rt::Task<tl::expected<void, RecordingError>> set_audio_input_device(std::optional<std::string>) override {
    co_return tl::expected<void, RecordingError>{};
  }
  rt::Task<tl::expected<CapturePermissions, RecordingError>> check_permissions(bool mic, bool sys) override {
    // A permission that was not asked about comes back false, even when granted: with `granted`
    // true, check_permissions(true, false) gives {true, false}.
    co_return CapturePermissions{mic && granted, sys && granted};
  }
  // Answers Granted without changing `granted`, so with `granted` false a later check_permissions
  // still reports the microphone as missing.
  rt::Task<tl::expected<PermissionRequestOutcome, RecordingError>> request_microphone_permission() override {
    co_return PermissionRequestOutcome::Granted;
  }
  rt::Task<tl::expected<PermissionRequestOutcome, RecordingError>> request_system_audio_permission() override {
    co_return PermissionRequestOutcome::TimedOut;
  }
  rt::Task<tl::expected<void, RecordingError>> start_live_transcription(std::optional<std::string>, shell::App) override {
    co_return tl::expected<void, RecordingError>{};
  }
  rt::Task<void> stop_live_transcription(std::optional<std::string>) override { co_return; }
  rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() override {
    std::lock_guard lock(mutex);
    // There is no channel before the first capture, nor while that capture is held at start_gate,
    // because the start creates it after the gate.
    if (!pipeline) co_return std::nullopt;
    co_return pipeline->subscribe();
  }
  rt::Task<std::optional<audio::AudioPipelineStats>> pipeline_stats() override { co_return std::nullopt; }

  // An event sent while nothing is captured is dropped silently, so a test has to wait for the
  // capture to run before it emits one.
  void emit(audio::PipelineEvent event) {
    std::lock_guard lock(mutex);
    if (pipeline) (void)pipeline->send(std::move(event));
  }

  bool granted = true;
  // Captures asked for, and the gate each one waits at first (none: none).
  std::atomic<int> starts{0};
  std::shared_ptr<CleanupGate> start_gate;
  std::mutex mutex;
  std::optional<std::filesystem::path> active;
  std::optional<rt::broadcast::Sender<audio::PipelineEvent>> pipeline;
  audio::EventReceiver keep;
};

// The backend's session calls: creation answers from the script, reads
// answer `read`; every call is recorded.
class ScriptedSessionApi final : public services::palvren_api::SessionApiCalls {
 public:
  using CreateResult = tl::expected<std::string, services::palvren_api::CreateSessionError>;
  // Copied out on each creation, so repeated creations give the same id unless the test changes
  // this between them.
  CreateResult created = std::string("s1");
  tl::expected<apis::GetSessionResp, services::palvren_api::GetSessionError> read = apis::GetSessionResp{};
  // One line per call, the id after the verb: "create", "get s1", "end s1", "associate s1 e1".
  // Tests compare these strings exactly, so their wording is part of what this class offers.
  std::vector<std::string> calls;

  // The token each call went with (recorded when `token` is set), in the
  // order of `calls`; and the gate each creation waits at first.
  std::function<std::string()> token;
  // Lines up with `calls` index by index only if `token` was set before the first call, since
  // calls made without it add no entry here.
  std::vector<std::string> tokens;
  std::shared_ptr<CleanupGate> create_gate;

  // Runs at the head of each call, before its gate or delay, so a call that is killed halfway is
  // still on record.
  void note(std::string call) {
    calls.push_back(std::move(call));
    if (token) tokens.push_back(token());
  }
  rt::Task<CreateResult> create_session(std::string, std::string) override {
    note("create");
    if (auto gate = create_gate) co_await gate->wait();
    // Read after the gate, so a test can still change the answer while the creation is held.
    co_return created;
  }
  // Measured on the runtime's clock, not in real time. It keeps a read unfinished long enough for
  // a test to act during it, and `read` is looked up when the delay is over.
  rt::Duration read_delay{};
  rt::Task<tl::expected<apis::GetSessionResp, services::palvren_api::GetSessionError>> get_session(
      std::string id) override {
    note("get " + id);
    if (read_delay > rt::Duration::zero()) co_await rt::sleep(read_delay);
    co_return read;
  }
  rt::Task<tl::expected<void, std::string>> delete_session(std::string id) override {
    note("delete " + id);
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> end_session(std::string id, std::optional<std::string>,
                                                        std::optional<std::string>) override {
    note("end " + id);
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> associate_session_with_event(std::string id, std::string event) override {
    note("associate " + id + " " + event);
    co_return tl::expected<void, std::string>{};
  }
};

class QuietMixpanel final : public mixpanel::MixpanelService {
 public:
  std::vector<std::string> names;
  std::vector<nlohmann::ordered_json> properties;  // one per name (null: none)
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> props) override {
    names.emplace_back(event.name);
    // Pushes a null value when there are no properties, so that names[i] and properties[i] belong
    // to the same event.
    properties.push_back(props ? std::move(*props) : nlohmann::ordered_json());
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}
};

// A save that never ends: before or after its hand-off to the queue.
enum class SaveHold { None, BeforeHandOff, AfterHandOff };

// Wraps the real save and stops on one side of it. BeforeHandOff leaves the inner save uncalled;
// AfterHandOff lets it complete but keeps its result from the caller, so the step never learns
// that the recording was queued.
class HoldingSave final : public steps::save_recording::ManageSaveRecording {
 public:
  HoldingSave(std::shared_ptr<steps::save_recording::ManageSaveRecording> inner, SaveHold hold)
      : inner_(std::move(inner)), hold_(hold) {}
  rt::Task<tl::expected<void, std::string>> save(std::string name) override {
    if (hold_ == SaveHold::BeforeHandOff) co_await forever();
    auto saved = co_await inner_->save(std::move(name));
    if (hold_ == SaveHold::AfterHandOff) co_await forever();
    co_return saved;
  }

 private:
  // Waits on a channel to which nothing is sent. The sender is kept in held_ so that it outlives
  // this function's locals and stays open as long as the object does.
  rt::Task<void> forever() {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    held_.push_back(std::move(tx));
    (void)co_await rx.recv();
  }
  std::shared_ptr<steps::save_recording::ManageSaveRecording> inner_;
  SaveHold hold_;
  std::vector<rt::oneshot::Sender<bool>> held_;
};

// Forwards everything to the inner step and delays cleanup_on_abort alone, so the flow itself runs
// and ends as it would without the gate.
class GatedCleanupStep final : public ManageRecordingStep {
 public:
  GatedCleanupStep(std::shared_ptr<ManageRecordingStep> inner, std::shared_ptr<CleanupGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  RecordingStepKey get_step_key() const override { return inner_->get_step_key(); }
  rt::Task<bool> should_skip_step(const RecordingState& state) override { return inner_->should_skip_step(state); }
  bool requires_start_after_recovery() const override { return inner_->requires_start_after_recovery(); }
  rt::Task<StepOutcome> start(RecordingState state) override { return inner_->start(std::move(state)); }
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override {
    return inner_->attempt_recovery(std::move(state));
  }
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override {
    // The inner clean-up has not begun while this waits. The state was passed by value, so it
    // lives in this coroutine's frame until the gate opens.
    co_await gate_->wait();
    co_return co_await inner_->cleanup_on_abort(std::move(state), disposition);
  }

 private:
  std::shared_ptr<ManageRecordingStep> inner_;
  std::shared_ptr<CleanupGate> gate_;
};

// Offline throughout: the stored queue keeps what it is given.
class StaysOffline final : public services::online_status::ManageOnlineStatus {
 public:
  rt::Task<bool> refresh() override { co_return false; }
  bool is_online() const override { return false; }
};

// The profile request: refused, so that a test publishes the user itself.
class NoProfileApi final : public auth::CurrentUserApi {
 public:
  rt::Task<tl::expected<apis::ApiUser, std::string>> get_current_user() override {
    co_return tl::unexpected(std::string("user request failed: status 401"));
  }
};

// Tests fill this by position, as in {home, queue, true, sessions}, so the order of the first four
// members matters: put a new option after them.
struct FlowAppOptions {
  std::optional<std::filesystem::path> home;
  // Pass the previous application's queue to carry its items over a restart; left null, the
  // application starts with an empty one of its own.
  std::shared_ptr<palvren::testing::FakeUploadQueue> queue;
  bool permissions_granted = true;
  std::shared_ptr<ScriptedSessionApi> sessions;
  SaveHold hold_save = SaveHold::None;
  // The application's own stored queue ("uploads.dat") instead of the
  // in-memory one, so the page's queue command sees what the flow queued.
  bool stored_queue = false;
  // The save step's abort clean-up waits for this gate.
  std::shared_ptr<CleanupGate> cleanup_gate;
};

class FlowApp {
 public:
  // The order counts: services go into the app before the set-up and the objects that take them. A
  // failed build, stored queue or set-up throws std::runtime_error, and the destructor then does
  // not run, as the object was never completed.
  explicit FlowApp(FlowAppOptions options = {}) {
    home_ = options.home ? *options.home : own_home_.path();
    queue_ = options.queue ? options.queue : std::make_shared<palvren::testing::FakeUploadQueue>();
    sessions_ = options.sessions ? options.sessions : std::make_shared<ScriptedSessionApi>();
    platform_->granted = options.permissions_granted;
    shell::ShellOptions shell_options;
    shell_options.home = home_;
    shell_options.backend = std::make_shared<shell::HeadlessBackend>();
    // The shell runs on the test's runtime, so its tasks share the clock and the polling that
    // drive_until controls.
    shell_options.external_runtime = &runtime_.runtime();
    shell::Builder builder(std::move(shell_options));
    shell::Context context;
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    context.windows.push_back(main);
    builder.context(std::move(context));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::dialog::make_plugin(dialogs_));
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());
    // Starts listening before the services and the flow are installed, so events emitted during
    // the set-up are counted too.
    events_ = std::make_unique<palvren::testing::EventRecorder>(
        app(), std::vector<std::string>{"recording-orchestrator-state-changed", "recording-blocked-by-policy"});
    app().manage<notifications::NotificationService>(std::make_shared<palvren::testing::LoggingNotificationService>());
    shared::register_settings_service(app());
    app().manage<platform::power::PowerManagement>(std::make_shared<platform::power::SimulatedPowerManagement>());
    app().manage(auth::AuthManager::create(app(), std::make_shared<platform::keychain::SimulatedKeychain>()));
    app().manage<auth::CurrentUserApi>(std::make_shared<NoProfileApi>());
    // With the stored queue, queue_ still exists but is not registered. queue() and queued_paths()
    // then show nothing of what the flow queued.
    if (options.stored_queue) {
      auto stored = upload_queue::StoredUploadQueue::open(app(), std::make_shared<StaysOffline>());
      if (!stored) throw std::runtime_error("upload queue: " + stored.error());
      upload_queue::StoredUploadQueue::manage(app(), *stored);
    } else {
      app().manage<upload_queue::PersistentUploadQueue>(queue_);
    }
    app().manage<mixpanel::MixpanelService>(mixpanel_);
    auto state = std::make_shared<permissions::ManagedPermissionsState>(app());
    app().manage<permissions::ManagePermissionsState>(state);
    // The same platform answers the permissions service here and captures for the manager below,
    // so `granted` governs what both are told.
    permissions_ = std::make_shared<permissions::PermissionsService>(
        state, platform_, std::make_shared<permissions::ShellPermissionFunnelMetrics>(mixpanel_));
    app().manage(permissions_);
    manager_ = RecordingManager::create(app(), platform_, state, telemetry::LiveOtelService::create(),
                                        std::make_shared<meeting_detection::MicMeetingPlatformHint>());
    app().manage(manager_);
    app().manage<RecordingService>(manager_);
    identity_ = services::session_identity::SessionIdentity::create(
        sessions_, std::make_shared<services::session_identity::ShellSessionTitleProvider>(app()), app());
    services::session_identity::SessionIdentity::manage(app(), identity_);
    // The same object that session identity was given, so calls made through the app's state land
    // in the same `calls` list.
    app().manage<services::palvren_api::SessionApiCalls>(sessions_);
    auto orchestrator = setup_recording_orchestrator(app(), [this](std::string_view name) {
      registered.emplace_back(name);
    });
    if (!orchestrator) throw std::runtime_error(orchestrator.error());
    orchestrator_ = *orchestrator;
    // Builds a second orchestrator from the first one's step list and keeps it in orchestrator_.
    // It is not registered with the app here, so a test that uses these options should reach it
    // through orchestrator() or orchestrator_ptr().
    if (options.hold_save != SaveHold::None || options.cleanup_gate) {
      // The same flow with a save step that stops at the chosen point.
      auto list = orchestrator_->steps();
      if (options.hold_save != SaveHold::None) {
        // Relies on the save step being the last in the list. The HoldingSave wraps the manager
        // that the set-up registered, so the real saving code still runs behind the hold.
        list.back() = std::make_shared<steps::save_recording::SaveRecordingStep>(std::make_shared<HoldingSave>(
            app().state<steps::save_recording::SaveRecordingManager>(), options.hold_save));
      }
      // Wraps whatever is last by now, including a step just replaced by the hold above, so both
      // options can be used together.
      if (options.cleanup_gate) list.back() = std::make_shared<GatedCleanupStep>(list.back(), options.cleanup_gate);
      // Opens the backup under the same store name that backup_step() reads, so tests and later
      // applications on this home see what the second orchestrator writes.
      auto store = shell::plugins::store::open_store(app(), kBackupStoreName);
      orchestrator_ = RecordingOrchestrator::create(
          list,
          std::make_shared<RecordingStateBackupService>(*store, std::vector<std::filesystem::path>{},
                                                        signed_in_account(app())),
          [handle = app()] { (void)handle.emit("recording-orchestrator-state-changed"); }, &runtime_.runtime(),
          std::make_shared<UploadQueueOrphans>(app()), signed_in_account(app()));
    }
  }
  ~FlowApp() {
    // Lets work that is already runnable proceed before the shutdown. Timers are not advanced, so
    // whatever waits for one is cut off.
    runtime_.poll();
    // The end of the process: whatever runs is torn down as by a kill.
    runtime_.runtime().shutdown();
  }

  shell::App& app() { return *app_; }
  palvren::testing::TestRuntime& rt() { return runtime_; }
  RecordingOrchestrator& orchestrator() { return *orchestrator_; }
  std::shared_ptr<RecordingOrchestrator> orchestrator_ptr() { return orchestrator_; }
  steps::currently_recording::CurrentlyRecordingManager& recording() {
    return *app().state<steps::currently_recording::CurrentlyRecordingManager>();
  }
  RecordingManager& manager() { return *manager_; }
  ScriptedPlatform& platform() { return *platform_; }
  ScriptedSessionApi& sessions() { return *sessions_; }
  std::shared_ptr<ScriptedSessionApi> sessions_ptr() { return sessions_; }
  palvren::testing::FakeUploadQueue& queue() { return *queue_; }
  std::shared_ptr<palvren::testing::FakeUploadQueue> queue_ptr() { return queue_; }
  palvren::testing::EventRecorder& events() { return *events_; }
  // Message boxes are dismissed unless a test answers them.
  shell::plugins::dialog::HeadlessDialogs& dialogs() { return *dialogs_; }
  QuietMixpanel& mixpanel() { return *mixpanel_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share/com.palvren.desktop"; }

  // Runs the work (moving the clock from timer to timer, by at most
  // `clock_limit`, and waiting for blocking work such as file creation)
  // until `done` holds; false when it does not within the limits.
  bool drive_until(const std::function<bool()>& done, rt::Duration clock_limit = std::chrono::hours(1)) {
    auto& clock = runtime_.clock();
    // A limit on the runtime's clock. With 2 s, a timer due after 1.5 s is fired and one due after
    // 5 s is not; the loop then idles until `done` holds or the real deadline passes, rather than
    // returning false at once.
    const auto end = clock.now() + clock_limit;
    // A second limit in real time, for blocking work on other threads: the runtime's clock stands
    // still while that is awaited.
    const auto real_end = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(30));
    // Checked before anything runs and again after each poll or timer step, so the loop stops
    // close to the moment the condition becomes true. `done` may itself call run(), as some tests
    // do, which polls the same runtime from inside this loop.
    while (!done()) {
      // Runnable work goes before the clock: time moves on only once a poll finds nothing to do,
      // so a timer cannot overtake work that was ready earlier.
      if (runtime_.poll() > 0) continue;
      if (clock.pending_timers() > 0 && clock.next_deadline() <= end) {
        clock.advance_to_next();
        continue;
      }
      if (std::chrono::steady_clock::now() > real_end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  template <class T>
  T run(rt::Task<T> task) {
    // Drives the task to its end within drive_until's default limits and throws if it is still
    // running, so a task that waits for a later action of the test must be spawned instead.
    auto handle = runtime_.spawn(std::move(task));
    if (!drive_until([&] { return handle.is_finished(); })) throw std::runtime_error("task still running");
    auto result = handle.wait();
    if (!result) throw std::runtime_error("task ended without a result: " + result.error().message);
    // For a void task there is no value to return; reaching this point already means that it ended
    // normally.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // The stored backup's step, or none.
  std::optional<std::string> backup_step() {
    // A store that cannot be opened gives the same answer as one without a backup.
    auto store = shell::plugins::store::open_store(app(), kBackupStoreName);
    if (!store) return std::nullopt;
    (void)(*store)->reload();
    auto value = (*store)->get(kBackupKey);
    if (!value) return std::nullopt;
    // `at` and `get` throw when the step is missing or not a string, so a malformed backup fails
    // the test instead of passing for none.
    return value->at("current_step").get<std::string>();
  }
  // Every path held by a queued item, in order.
  std::vector<std::string> queued_paths() {
    std::vector<std::string> out;
    // The local keeps the snapshot alive for the loop. The paths are flattened, so one item with
    // two segments counts as two here; tests that mean items count get_all_items() instead.
    const auto items = queue_->get_all_items();
    for (const auto& item : *items) {
      // std::get throws for an item whose source is not Segmented, so such an item ends the test
      // rather than being left out.
      for (const auto& p : std::get<upload_queue::Segmented>(item.source).paths) out.push_back(p);
    }
    return out;
  }

  // Filled through the callback given to the set-up, in the order in which it reports the names.
  std::vector<std::string> registered;

 private:
  // Declared first and so destroyed last: the folder object outlives the services below that work
  // in it. It is constructed even when options.home replaces its path.
  palvren::testing::TempHome own_home_;
  std::filesystem::path home_;
  // Stands before the application and its services, so it is destroyed after them, although the
  // destructor has already shut it down.
  palvren::testing::TestRuntime runtime_;
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<palvren::testing::FakeUploadQueue> queue_;
  std::shared_ptr<ScriptedSessionApi> sessions_;
  std::shared_ptr<QuietMixpanel> mixpanel_ = std::make_shared<QuietMixpanel>();
  std::shared_ptr<shell::plugins::dialog::HeadlessDialogs> dialogs_ =
      std::make_shared<shell::plugins::dialog::HeadlessDialogs>();
  std::shared_ptr<permissions::PermissionsService> permissions_;
  std::unique_ptr<shell::Application> application_;
  // A handle to application_, declared after it so that the handle goes first.
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<palvren::testing::EventRecorder> events_;
  std::shared_ptr<RecordingManager> manager_;
  std::shared_ptr<services::session_identity::SessionIdentity> identity_;
  std::shared_ptr<RecordingOrchestrator> orchestrator_;
};

}  // namespace palvren::recording::orchestration::testing
