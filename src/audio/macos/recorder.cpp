/*
 * Drives a macOS recording from the permission checks to the deferred close, and keeps its
 * microphone current while devices come and go. A platform start captures nothing itself: it
 * stores the output path and microphone choice, which the live start reads when it builds and
 * starts an audio pipeline. Device notifications reach that pipeline through a channel and a task
 * that holds the recorder weakly. Path, choice and pipeline each sit behind an awaited lock, the
 * choice being taken before the pipeline where both are held. A plain mutex guards the follow
 * subscription and the microphone in use.
 */
#include "audio/macos/recorder.hpp"

#include "audio/consumers/logging.hpp"
#include "audio/live_transcription/relay.hpp"
#include "audio/macos/m4a_writer.hpp"
#include "audio/macos/microphone.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "audio/sinks/frame_upload.hpp"
#include "audio/sinks/monitor.hpp"
#include "audio/sinks/network/network_sink.hpp"
#include "auth/auth_manager.hpp"
#include "diarization/remote_speaker.hpp"
#include "logging/log.hpp"
#include "palvren/build_switches.hpp"
#include "recording/recording_manager.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "utils/confined_path.hpp"

namespace palvren::audio::macos {
namespace {

constexpr std::string_view kTarget = "macos::recording";
constexpr std::string_view kLiveTarget = "audio::live_transcription";
constexpr std::string_view kAuthTarget = "auth::auth_manager";
constexpr std::size_t kTranscriptCapacity = 100;

using recording::RecordingError;

// A dispatcher the caller already set is kept. Otherwise the lambda stores its own copy of app,
// because an empty main_thread would make CapturePermissionRequests run its tasks in place instead
// of on the main thread.
CapturePermissionRequests::Options with_main_thread(shell::App app, CapturePermissionRequests::Options options) {
  if (!options.main_thread) {
    options.main_thread = [app](std::function<void()> task) { return app.run_on_main_thread(std::move(task)); };
  }
  return options;
}

// Test builds: PALVREN_TEST_ECHO_DELAY_HINT_OFF=1 hands the echo canceller
// a delay of 0 whatever the devices report (the comparison runs of the
// canceller's delay hint).
bool delay_hint_forced_off() {
#if PALVREN_TEST_SWITCHES
  const char* value = std::getenv("PALVREN_TEST_ECHO_DELAY_HINT_OFF");
  // Only the exact text "1" turns the switch on; an unset variable, "0" or "true" leaves the
  // reported latency in use.
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

// The extension is replaced, not appended, and replace_extension supplies the dot: "talk.wav" and
// "talk" both give "talk.m4a", and "take.2" gives "take.m4a".
std::filesystem::path capture_path_of(std::filesystem::path output) {
  output.replace_extension("m4a");
  return output;
}

}  // namespace

std::shared_ptr<MacosPlatformRecorder> MacosPlatformRecorder::create(shell::App app) {
  return create(std::move(app), Options{});
}

std::shared_ptr<MacosPlatformRecorder> MacosPlatformRecorder::create(shell::App app, Options options) {
  auto recorder = std::shared_ptr<MacosPlatformRecorder>(new MacosPlatformRecorder(std::move(app), std::move(options)));
  // weak_self_ can be filled only once a shared_ptr owns the object, so this cannot move into the
  // constructor. It must also come before the next call, whose listener copies it: with an empty
  // pointer that listener would return at each notification without announcing anything.
  recorder->weak_self_ = recorder;
  recorder->announce_device_list_changes();
  return recorder;
}

// A subscription id of 0 means there is none, which also covers a null devices_. The list listener
// lives as long as the recorder, while the follow listener exists only around a live pipeline and
// may already be gone.
MacosPlatformRecorder::~MacosPlatformRecorder() {
  stop_following_device_changes();
  if (list_subscription_ != 0) devices_->unsubscribe(list_subscription_);
}

// Members are initialized in the order the class declares them, so devices_ has to stay declared
// before factory_, which is built from it.
MacosPlatformRecorder::MacosPlatformRecorder(shell::App app, Options options)
    : app_(app),
      is_recording_(std::make_shared<std::atomic<bool>>(false)),
      devices_(options.devices ? std::move(options.devices) : platform::audio_devices::default_devices()),
      factory_(std::make_shared<MacProducerFactory>(devices_)),
      permissions_(with_main_thread(app, std::move(options.permissions))),
      capture_folder_(std::move(options.capture_folder)) {}

rt::Task<std::optional<std::filesystem::path>> MacosPlatformRecorder::m4a_path() {
  auto slot = co_await m4a_path_.lock();
  co_return *slot;
}

rt::Task<std::optional<std::string>> MacosPlatformRecorder::audio_input_device_id() {
  auto slot = co_await audio_input_device_id_.lock();
  co_return *slot;
}

rt::Task<std::shared_ptr<AudioPipeline>> MacosPlatformRecorder::live_pipeline() {
  auto slot = co_await live_pipeline_.lock();
  co_return *slot;
}

// ---- platform recording ---------------------------------------------------------

rt::Task<tl::expected<std::filesystem::path, RecordingError>> MacosPlatformRecorder::start_platform_recording(
    recording::StartRecordingParams params) {
  const bool tap_supported = permissions_.audio_tap_supported();
  log::info(kTarget, "[MacRecorder] start_platform_recording: audio_tap_supported={}, video={}, audio_sources={}",
            tap_supported, params.video_target.has_value(), recording::audio_sources_name(params.audio_sources));
  // This is the state before any dialog. Each permission found missing is asked for below,
  // microphone first, and after a Granted answer that one permission is checked again; the start
  // goes on only when the answer and the second check agree.
  auto check = co_await check_permissions(true, true);
  if (!check) co_return tl::make_unexpected(check.error());

  if (!check->microphone_granted) {
    auto outcome = co_await request_microphone_permission();
    if (!outcome) co_return tl::make_unexpected(outcome.error());
    // A dialog the user just allowed lets the start go on.
    const bool granted = *outcome == PermissionRequestOutcome::Granted &&
                         (co_await permissions_.check_permissions(true, false)).microphone_granted;
    if (!granted) co_return tl::make_unexpected(RecordingError::invalid_parameters("Microphone permission not granted"));
  }
  // System audio is left out only when the microphone is the sole source and there is no video
  // target. A microphone recording with a video target still needs the system audio permission.
  const bool microphone_only =
      params.audio_sources == recording::AudioSources::Microphone && !params.video_target.has_value();
  if (!check->system_audio_granted && !microphone_only) {
    auto outcome = co_await request_system_audio_permission();
    if (!outcome) co_return tl::make_unexpected(outcome.error());
    const bool granted = *outcome == PermissionRequestOutcome::Granted &&
                         (co_await permissions_.check_permissions(false, true)).system_audio_granted;
    if (!granted) co_return tl::make_unexpected(RecordingError::invalid_parameters("System audio permission not granted"));
  }

  // Reached only after the needed permissions are in place, so a refusal returns before the flag,
  // the path or the microphone choice has been touched.
  if (is_recording_->load()) co_return tl::make_unexpected(RecordingError::already_recording());
  is_recording_->exchange(true);
  const std::filesystem::path path = capture_path_of(params.output_path);
  {
    auto slot = co_await m4a_path_.lock();
    *slot = path;
  }
  // Without a microphone in the parameters the stored choice stays, so one made earlier through
  // set_audio_input_device still applies to this recording.
  if (params.microphone) {
    auto slot = co_await audio_input_device_id_.lock();
    *slot = recording::normalize_audio_input_device_id(params.microphone->id);
  }
  co_return path;
}

// Ends only the platform side and reports where the capture file goes. The pipeline that feeds the
// file is stopped separately by stop_live_transcription.
rt::Task<tl::expected<recording::StoppedCapture, RecordingError>> MacosPlatformRecorder::stop_platform_recording() {
  if (!is_recording_->load()) co_return tl::make_unexpected(RecordingError::not_recording());
  is_recording_->exchange(false);
  std::optional<std::filesystem::path> path;
  {
    auto slot = co_await m4a_path_.lock();
    path = *slot;
  }
  if (!path) co_return tl::make_unexpected(RecordingError::not_recording());
  co_return recording::StoppedCapture{*path, upload_queue::RecordingMetadata{}};
}

// ---- microphones ----------------------------------------------------------------

rt::Task<tl::expected<std::vector<recording::AudioDevice>, RecordingError>> MacosPlatformRecorder::list_audio_inputs() {
  const std::optional<std::string> default_id = devices_->default_input_id();
  std::vector<recording::AudioDevice> list;
  for (const auto& device : devices_->input_devices()) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // follow_removed_device skips the same devices when it looks for a replacement.
    if (device.unique_id.rfind(kOwnDevicePrefix, 0) == 0) continue;
    list.push_back({device.unique_id, device.name, false, default_id && *default_id == device.unique_id});
  }
  co_return list;
}

rt::Task<tl::expected<void, RecordingError>> MacosPlatformRecorder::set_audio_input_device(
    std::optional<std::string> device_id) {
  const std::optional<std::string> chosen = recording::normalize_audio_input_device_id(device_id);
  // Both locks are kept until the method returns, so a removal handled by follow_removed_device
  // cannot interleave with the swap and its possible rollback. Taking them in the opposite order
  // here or there could deadlock the two.
  auto choice = co_await audio_input_device_id_.lock();
  const std::optional<std::string> previous = *choice;
  *choice = chosen;
  auto pipeline = co_await live_pipeline_.lock();
  // With no running pipeline the choice is only stored; start_live_transcription reads it later.
  if (!*pipeline || !(*pipeline)->processor()->is_running()) co_return tl::expected<void, RecordingError>{};

  auto swapped = co_await (*pipeline)->swap_mic_producer(factory_, chosen);
  // Runs before the result is looked at, because a failed swap may leave nothing capturing.
  // capture_device_of then gives nullopt, and the microphone in use is cleared instead of still
  // naming the old device.
  set_microphone_in_use(co_await capture_device_of(**pipeline));
  co_await report_device_latency(**pipeline);
  if (swapped) co_return tl::expected<void, RecordingError>{};
  log::error(kTarget, "[MacRecorder] Live pipeline mic swap failed: {}", swapped.error().display());
  // Only an InputError leads to the rollback. Any other kind is logged, the new choice is kept and
  // the caller gets success.
  if (swapped.error().kind() != AudioError::Kind::InputError) co_return tl::expected<void, RecordingError>{};

  // The new microphone did not start: the recording goes on with the one it
  // had (else the default), and that stays the choice.
  auto restored = co_await (*pipeline)->swap_mic_producer(factory_, previous);
  // Say the choice goes from "A" to "B" and B does not start: A is tried again, then the default.
  // The choice returns to "A" even if the default is what now records, and the caller gets B's
  // error. When the previous choice was already empty, the first attempt was the default, so there
  // is no third one.
  if (!restored && previous) {
    log::error(kTarget, "[MacRecorder] Previous microphone failed to restart: {}", restored.error().display());
    restored = co_await (*pipeline)->swap_mic_producer(factory_, std::nullopt);
  }
  if (!restored) log::error(kTarget, "[MacRecorder] Default microphone failed to restart: {}", restored.error().display());
  set_microphone_in_use(co_await capture_device_of(**pipeline));
  co_await report_device_latency(**pipeline);
  *choice = previous;
  co_return tl::make_unexpected(RecordingError::platform_error(swapped.error().text()));
}

// ---- permissions ----------------------------------------------------------------

rt::Task<tl::expected<recording::CapturePermissions, RecordingError>> MacosPlatformRecorder::check_permissions(
    bool probe_microphone, bool probe_system_audio) {
  const PermissionCheck check = co_await permissions_.check_permissions(probe_microphone, probe_system_audio);
  co_return recording::CapturePermissions{check.microphone_granted, check.system_audio_granted};
}

rt::Task<tl::expected<recording::PermissionRequestOutcome, RecordingError>>
MacosPlatformRecorder::request_microphone_permission() {
  co_return co_await permissions_.request_microphone_permission();
}

rt::Task<tl::expected<recording::PermissionRequestOutcome, RecordingError>>
MacosPlatformRecorder::request_system_audio_permission() {
  co_return co_await permissions_.request_system_audio_permission();
}

// ---- live pipeline --------------------------------------------------------------

rt::Task<tl::expected<void, RecordingError>> live_transcription::attach_web_socket_based_live_transcript(
    const std::shared_ptr<AudioPipeline>& pipeline, const std::optional<std::string>& session_id,
    const shell::App& app) {
  // A missing session id counts as success: the pipeline runs without a network sink, and the user
  // is not fetched at all.
  if (!session_id) {
    log::info(kLiveTarget,
              "[attach_web_socket_based_live_transcript] No session id -- skipping NetworkSink (offline)");
    co_return tl::expected<void, RecordingError>{};
  }
  auto auth = app.state<auth::AuthManager>();
  auto api = services::palvren_api::PalvrenApiClient::from_app(app);
  std::optional<apis::ApiUser> user;
  auto fetched = co_await api->get_current_user();
  // A fresh user also replaces the cached one, and is moved out only after the cache and the log
  // have read it. If the request fails, the cached user serves instead; only when that is missing
  // too does attaching fail, which makes start_live_transcription give up before its pipeline
  // starts.
  if (fetched) {
    auth->set_current_user(*fetched);
    log::info(kAuthTarget, "[Auth] Refreshed current user: language={}", debug_optional_text(fetched->preferred_report_language));
    user = std::move(*fetched);
  } else {
    log::warn(kAuthTarget, "[Auth] Failed to refresh user from API, using cached: {}", fetched.error());
    user = auth->get_current_user();
    if (!user) co_return tl::make_unexpected(RecordingError::platform_error("No cached user available"));
  }
  network::NetworkSinkConfig config = network::build_network_sink_config(*session_id, *user, auth, app);
  // The sink writes transcript events into the channel and the relay, spawned first, reads them
  // for the app.
  auto [events_tx, events_rx] = rt::mpsc::channel<network::TranscriptEvent>(kTranscriptCapacity);
  audio::live_transcription::spawn_transcript_fe_relay(app, std::move(events_rx), *session_id);
  co_await pipeline->add_consumer(network::NetworkSink::create(std::move(config), std::move(events_tx)));
  co_return tl::expected<void, RecordingError>{};
}

rt::Task<void> live_transcription::attach_shared_live_consumers(const std::shared_ptr<AudioPipeline>& pipeline,
                                                                const shell::App& app,
                                                                const std::optional<std::string>& session_id) {
  // Each consumer here depends on state the app may not have, and a missing one is skipped without
  // an error. The upload sink needs both the uploader and the remote speaker; with only one of
  // them it is not attached.
  if (auto manager = app.try_state<recording::RecordingManager>()) {
    co_await pipeline->add_consumer(std::make_shared<MonitorSink>(std::make_shared<AnalyzerFeedAdapter>(manager->analyzer())));
  }
  auto uploader = app.try_state<services::FrameUploader>();
  auto speaker = app.try_state<diarization::RemoteSpeaker>();
  if (uploader && speaker) {
    co_await pipeline->add_consumer(std::make_shared<FrameUploadSink>(uploader, session_id, *speaker));
    log::info(kLiveTarget, "[LiveTranscription] FrameUploadSink attached for session {}", debug_optional_text(session_id));
  }
}

rt::Task<void> MacosPlatformRecorder::attach_optional_consumers(const std::shared_ptr<AudioPipeline>& pipeline,
                                                                const shell::App& app,
                                                                const std::optional<std::string>& session_id) {
  {
    auto path = co_await m4a_path_.lock();
    if (*path) {
      // Capture files are written only inside the application's folders:
      // its data folder, or the per-user folder a start uses when the shell
      // has none (no home folder).
      std::filesystem::path folder;
      // A folder given in the options is used as it stands, without looking at the path. Otherwise
      // the first candidate that contains the path is taken, and if none does, the first of the
      // list stays selected.
      if (capture_folder_) {
        folder = *capture_folder_;
      } else {
        const std::vector<std::filesystem::path> folders = util::capture_folders(app);
        folder = folders.front();
        for (const auto& candidate : folders) {
          if (util::is_inside(**path, candidate)) {
            folder = candidate;
            break;
          }
        }
      }
      M4aWriterOptions options;
      options.app = app;
      co_await pipeline->add_consumer(
          std::make_shared<M4aAudioConsumer>(**path, folder, 48000, 2, kM4aQueueCapacity, std::move(options)));
      log::info(kTarget, "[MacRecorder] M4aAudioConsumer attached: {}", (*path)->string());
    }
  }
  co_await live_transcription::attach_shared_live_consumers(pipeline, app, session_id);
}

rt::Task<tl::expected<void, RecordingError>> MacosPlatformRecorder::start_live_transcription(
    std::optional<std::string> session_id, shell::App app) {
  log::info(kTarget, "[MacRecorder] Starting live transcription pipeline for session {}",
            debug_optional_text(session_id));
  // The pipeline stays local until it has started, so an error on the way returns with
  // live_pipeline_ unchanged and no device listener added.
  auto pipeline = AudioPipeline::with_config(true, 20.0);
  auto attached = co_await live_transcription::attach_web_socket_based_live_transcript(pipeline, session_id, app);
  if (!attached) co_return tl::make_unexpected(attached.error());
  co_await pipeline->add_consumer(std::make_shared<LoggingConsumer>("LiveTranscription", 500));
  co_await attach_optional_consumers(pipeline, app, session_id);

  // Only 0 counts as authorized. The -1 that stands for missing entry points therefore reads as
  // not authorized, and that answer is passed to the pipeline's start.
  const bool system_authorized = tcc_audio::preflight_raw(permissions_.permissions()) == 0;
  log::info(kTarget, "[MacRecorder] TCC audio capture preflight: authorized={}", system_authorized);
  std::optional<std::string> device_id;
  {
    auto slot = co_await audio_input_device_id_.lock();
    device_id = *slot;
  }
  // Comes before the start because the latency cannot be known yet: report_device_latency reads
  // the input side only from a producer that is already capturing, and delivers the figures after
  // the start.
  pipeline->processor()->await_device_latency();
  auto started = co_await pipeline->start(factory_, device_id, true, system_authorized);
  if (!started) {
    const std::string text = started.error().display();
    log::error(kTarget, "[MacRecorder] Live transcription pipeline start failed: {}", text);
    co_return tl::make_unexpected(RecordingError::platform_error("Live transcription pipeline failed: " + text));
  }
  set_microphone_in_use(co_await capture_device_of(*pipeline));
  co_await report_device_latency(*pipeline);
  {
    auto slot = co_await live_pipeline_.lock();
    *slot = std::move(pipeline);
  }
  // Follows only after the pipeline is stored, since the change handlers look it up in
  // live_pipeline_ and would drop a change that arrived while the slot was empty.
  follow_device_changes();
  log::info(kTarget, "[MacRecorder] Live transcription pipeline started");
  co_return tl::expected<void, RecordingError>{};
}

rt::Task<void> MacosPlatformRecorder::stop_live_transcription(std::optional<std::string> session_id) {
  // New notifications are cut off before the wait for the lock. A change whose handling has
  // already begun either finishes first or finds no pipeline and returns.
  stop_following_device_changes();
  auto slot = co_await live_pipeline_.lock();
  // Taking the pipeline out of the slot makes a second stop return at the check below. The slot's
  // lock is held to the end of the method, so anything else that needs the live pipeline waits
  // until the stop is complete.
  std::shared_ptr<AudioPipeline> pipeline = std::move(*slot);
  slot->reset();
  if (!pipeline) co_return;
  log::info(kTarget, "[MacRecorder] Stopping live transcription pipeline");
  (void)co_await pipeline->stop_with_reason(stop_reason::UserRequested{});
  log::info(kTarget, "[MacRecorder] Live transcription pipeline stopped (consumers flushed, end deferred)");
  if (!session_id) {
    log::warn(kTarget, "[MacRecorder] No session_id for deferred close, closing consumers immediately");
    co_await pipeline->close_consumers();
    co_return;
  }
  auto pending = app_.try_state<PendingTranscriptionEnds>();
  if (!pending) {
    log::warn(kTarget, "[MacRecorder] PendingTranscriptionEnds state not found, closing consumers immediately");
    co_await pipeline->close_consumers();
    co_return;
  }
  // The stop has flushed the consumers but not closed them; that is left to the registered entry,
  // found by session id. Without an id or without the registry nothing could find them later,
  // which is why both branches above close them at once.
  co_await pending->register_pipeline(*session_id, pipeline);
}

// ---- following the devices -------------------------------------------------------

namespace {

// The device layer's notifications, handed from its notification thread to
// the recorder's task.
constexpr std::size_t kDeviceChangeCapacity = 64;

// The weak pointer keeps this task from prolonging the recorder's life: with a strong one, the
// destructor that removes the subscription, and so ends this loop, could not run. The strong
// reference taken for one change is released before the next wait.
rt::Task<void> follow_changes(std::weak_ptr<MacosPlatformRecorder> weak,
                              rt::mpsc::Receiver<platform::audio_devices::DeviceChange> changes) {
  for (;;) {
    auto change = co_await changes.recv();
    if (!change) co_return;
    using Kind = platform::audio_devices::DeviceChangeKind;
    // Newly added devices and a new default input do not alter a running recording; the other
    // listener announces them to the app.
    if (change->kind != Kind::Removed && change->kind != Kind::OutputChanged) continue;
    auto recorder = weak.lock();
    if (!recorder) co_return;
    if (change->kind == Kind::Removed) {
      co_await recorder->follow_removed_device(change->unique_id);
    } else {
      co_await recorder->follow_output_change();
    }
  }
}

}  // namespace

void MacosPlatformRecorder::follow_device_changes() {
  // Drops an earlier subscription first, so that a repeated start does not have each change
  // handled twice.
  stop_following_device_changes();
  auto [tx, rx] = rt::mpsc::channel<platform::audio_devices::DeviceChange>(kDeviceChangeCapacity);
  // The listener runs on the notification thread, so it only passes the change on and leaves the
  // awaiting work to the task. The result of try_send is ignored: a change the channel does not
  // accept is not followed.
  const std::uint64_t id = devices_->subscribe(
      [tx = std::make_shared<rt::mpsc::Sender<platform::audio_devices::DeviceChange>>(std::move(tx))](
          const platform::audio_devices::DeviceChange& change) { (void)tx->try_send(change); });
  {
    std::lock_guard lock(follow_mutex_);
    device_subscription_ = id;
  }
  // Ends once the subscription is gone: its listener held the last sender.
  (void)rt::Runtime::current().spawn(follow_changes(weak_self_, std::move(rx)));
}

void MacosPlatformRecorder::stop_following_device_changes() {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(follow_mutex_);
    // Reading and zeroing the id under one lock means that, of two callers at once, only one gets
    // it and unsubscribes. The call into the device layer happens after the mutex is released.
    id = std::exchange(device_subscription_, 0);
  }
  if (id != 0) devices_->unsubscribe(id);
}

rt::Task<std::optional<std::string>> MacosPlatformRecorder::capture_device_of(AudioPipeline& pipeline) {
  auto slot = co_await pipeline.mic_producer().lock();
  // The cast gives null for an empty slot as well as for a producer of another type, so both end
  // as "no device", like a microphone that is not capturing.
  const auto* mic = dynamic_cast<const MacMicrophoneProducer*>(slot->get());
  if (mic == nullptr || !mic->is_capturing()) co_return std::nullopt;
  co_return mic->device_in_use();
}

// The input side stays 0 unless a microphone is capturing. With 12 ms of output latency and a
// microphone reporting 8, the processor gets 12 and 8; with no capture it gets 12 and 0. The
// producer's lock covers only the reading of the microphone.
rt::Task<void> MacosPlatformRecorder::report_device_latency(AudioPipeline& pipeline, bool output_changed) {
  std::uint32_t input_ms = 0;
  {
    auto slot = co_await pipeline.mic_producer().lock();
    const auto* mic = dynamic_cast<const MacMicrophoneProducer*>(slot->get());
    if (mic != nullptr && mic->is_capturing()) input_ms = mic->latency_ms();
  }
  DeviceLatency latency{.output_ms = devices_->output_latency_ms(), .input_ms = input_ms};
  log::info(kTarget, "[MacRecorder] Device latency: output {} ms, input {} ms", latency.output_ms, latency.input_ms);
  if (delay_hint_forced_off()) {
    log::warn(kTarget, "[MacRecorder] test switch: echo canceller delay hint forced to 0");
    latency = {};
  }
  pipeline.processor()->set_device_latency(latency, output_changed);
}

rt::Task<void> MacosPlatformRecorder::follow_output_change() {
  auto slot = co_await live_pipeline_.lock();
  const std::shared_ptr<AudioPipeline> pipeline = *slot;
  if (!pipeline || !pipeline->processor()->is_running()) co_return;
  co_await report_device_latency(*pipeline, /*output_changed=*/true);
}

void MacosPlatformRecorder::announce_device_list_changes() {
  if (!devices_) return;
  // On the device layer's notification thread, which may read the layer.
  list_subscription_ = devices_->subscribe([weak = weak_self_](const platform::audio_devices::DeviceChange& change) {
    using Kind = platform::audio_devices::DeviceChangeKind;
    // A change of output device does not affect the list of microphones, so nothing is announced
    // for it.
    if (change.kind == Kind::OutputChanged) return;
    auto recorder = weak.lock();
    if (!recorder) return;
    const bool available = recording::audio_input_availability(
        [&recorder] { return platform::audio_devices::list_input_devices(*recorder->devices_); });
    const char* what = change.kind == Kind::Added ? "added" : change.kind == Kind::Removed ? "removed" : "now the default";
    log::info(kTarget, "[MacRecorder] Microphone {} ({}): the list is read again", what, change.unique_id);
    (void)recorder->app_.emit("audio-input-devices-changed", nlohmann::json{{"hasInputDevice", available}});
  });
}

rt::Task<std::optional<recording::AudioDevice>> MacosPlatformRecorder::recording_microphone() {
  {
    auto slot = co_await live_pipeline_.lock();
    // The running check has to come first: stopping does not clear the microphone in use, so on
    // its own that value could still name the device of a finished recording.
    if (!*slot || !(*slot)->processor()->is_running()) co_return std::nullopt;
  }
  const auto device = microphone_in_use();
  if (!device) co_return std::nullopt;
  const std::optional<std::string> default_id = devices_->default_input_id();
  co_return recording::AudioDevice{device->unique_id, device->name, true, default_id && *default_id == device->unique_id};
}

platform::audio_devices::InputDevice MacosPlatformRecorder::describe_device(const std::string& unique_id) {
  for (auto& device : devices_->input_devices()) {
    if (device.unique_id == unique_id) return device;
  }
  // A device that is no longer listed is described by its id, which also serves as its name, so
  // callers get a usable entry even when it has just been unplugged.
  return {unique_id, unique_id, platform::audio_devices::DeviceType::Microphone};
}

void MacosPlatformRecorder::set_microphone_in_use(std::optional<std::string> unique_id) {
  std::optional<platform::audio_devices::InputDevice> device;
  // The device layer is queried before the mutex is taken, which keeps the lock down to a single
  // assignment.
  if (unique_id) device = describe_device(*unique_id);
  std::lock_guard lock(follow_mutex_);
  microphone_in_use_ = std::move(device);
}

std::optional<platform::audio_devices::InputDevice> MacosPlatformRecorder::microphone_in_use() const {
  std::lock_guard lock(follow_mutex_);
  return microphone_in_use_;
}

rt::Task<void> MacosPlatformRecorder::follow_removed_device(std::string unique_id) {
  std::optional<recording::AudioDevice> now_in_use;
  {
    // The order of a live switch: the choice, then the pipeline.
    auto choice = co_await audio_input_device_id_.lock();
    auto slot = co_await live_pipeline_.lock();
    const std::shared_ptr<AudioPipeline> pipeline = *slot;
    if (!pipeline || !pipeline->processor()->is_running()) co_return;
    const auto lost = microphone_in_use();
    // Losing a microphone that is not recording needs no action. This also absorbs a repeated
    // notice for the same device, because after the first one another microphone, or none, is in
    // use.
    if (!lost || lost->unique_id != unique_id) co_return;

    auto listed = [&](const std::string& id) {
      const auto inputs = devices_->input_devices();
      return std::any_of(inputs.begin(), inputs.end(),
                         [&](const platform::audio_devices::InputDevice& d) { return d.unique_id == id; });
    };
    std::optional<std::string> current = co_await capture_device_of(*pipeline);
    // Suppose "A" was removed. If the producer already captures from "B" and B is listed, no swap
    // is needed. If it still names A, names an unlisted device or captures nothing, a replacement
    // is started below.
    if (current && *current != unique_id && listed(*current)) {
      // The sound server moved the stream: only the clock changed.
      pipeline->processor()->microphone_changed();
    } else {
      // The system default is preferred; without one, the first listed device that is not the
      // application's own is taken. If there is none either, the error prepared below stands as
      // the result.
      std::optional<std::string> target = devices_->default_input_id();
      if (!target) {
        for (const auto& device : devices_->input_devices()) {
          if (device.unique_id.rfind(kOwnDevicePrefix, 0) == 0) continue;
          target = device.unique_id;
          break;
        }
      }
      tl::expected<void, AudioError> swapped = tl::make_unexpected(AudioError::input_error("no microphone left"));
      if (target) swapped = co_await pipeline->swap_mic_producer(factory_, target);
      current = co_await capture_device_of(*pipeline);
      // A swap can report success and still leave nothing capturing, so both are checked. On
      // failure the microphone in use is cleared, while the stored choice stays and the pipeline
      // is not stopped here.
      if (!swapped || !current) {
        set_microphone_in_use(std::nullopt);
        log::error(kTarget, "[MacRecorder] Microphone \"{}\" ({}) was removed and no other microphone records: {}",
                   lost->name, lost->unique_id, swapped ? std::string("no session") : swapped.error().display());
        co_return;
      }
    }
    set_microphone_in_use(current);
    co_await report_device_latency(*pipeline);
    const auto now = microphone_in_use();
    // Only an explicit choice is moved to the replacement. An empty one stays empty, so later
    // starts keep using the default.
    if (*choice) *choice = now->unique_id;
    log::warn(kTarget, "[MacRecorder] Microphone \"{}\" ({}) was removed; recording continues with \"{}\" ({})",
              lost->name, lost->unique_id, now->name, now->unique_id);
    const std::optional<std::string> default_id = devices_->default_input_id();
    now_in_use = recording::AudioDevice{now->unique_id, now->name, true, default_id && *default_id == now->unique_id};
  }
  // Published without the recorder's locks: the manager holds its state's
  // lock while it calls the recorder.
  if (auto manager = app_.try_state<recording::RecordingManager>()) {
    // now_in_use is always filled here, because each path that finds no replacement has returned
    // inside the block above.
    co_await manager->microphone_in_use_changed(std::move(*now_in_use));
  }
}

rt::Task<std::optional<EventReceiver>> MacosPlatformRecorder::subscribe_pipeline_events() {
  auto slot = co_await live_pipeline_.lock();
  if (!*slot) co_return std::nullopt;
  co_return (*slot)->subscribe();
}

rt::Task<std::optional<AudioPipelineStats>> MacosPlatformRecorder::pipeline_stats() {
  std::shared_ptr<AudioPipeline> pipeline;
  {
    auto slot = co_await live_pipeline_.lock();
    // Copying the pointer lets the lock go before the wait for the statistics, so a slow answer
    // does not hold up a stop or a microphone switch, and the copy keeps the pipeline alive
    // meanwhile.
    pipeline = *slot;
  }
  if (!pipeline) co_return std::nullopt;
  co_return co_await pipeline->stats();
}

}  // namespace palvren::audio::macos
