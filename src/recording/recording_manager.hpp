#pragma once
// The single owner of the application's capture state. It starts, stops and
// saves the one recording through the platform recorder, keeps the machine
// awake while it runs, ranks the microphones, hands finished recordings to
// the upload queue and publishes every state change ("recording-state-changed",
// the status item, and the watch the quit path reads without waiting).
//
// Stored in "recording_prefs.dat": "sleep_stopped_state" (a Stopped recording
// not yet handed to the upload queue, so that it survives a crash or a
// restart), beside it "sleep_stopped_state_owner" (whose it is, as
// auth::RecordOwner) and "audio_mic_rank" (microphone ids, most recently chosen first).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "audio/level_analyzer.hpp"
#include "auth/auth_types.hpp"
#include "desktop/exit_app.hpp"
#include "diarization/lifecycle.hpp"
#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"
#include "recording/permissions_state.hpp"
#include "recording/platform_recorder.hpp"
#include "recording/recording_service.hpp"
#include "recording/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::services::palvren_api {
class PalvrenApiClient;
}
namespace palvren::shell::plugins::store {
class Store;
}
namespace palvren::telemetry {
class OtelService;
}

namespace palvren::recording {

inline constexpr const char* kRecordingPrefsStore = "recording_prefs.dat";
inline constexpr const char* kSleepStoppedStateKey = "sleep_stopped_state";
inline constexpr const char* kSleepStoppedStateOwnerKey = "sleep_stopped_state_owner";
inline constexpr const char* kAudioMicRankKey = "audio_mic_rank";

// A title the user gave the current recording, with its backend session.
struct PendingTitle {
  std::string title;
  std::optional<std::string> session_id;
  bool operator==(const PendingTitle&) const = default;
};

enum class KeepAwakeMode { PreventUserIdleSystemSleep, PreventUserIdleDisplaySleep };
std::string_view keep_awake_mode_name(KeepAwakeMode mode);

// Everything the upload queue needs of one stopped recording.
struct RecordingHandOff {
  std::vector<std::filesystem::path> recording_filepaths;
  std::string final_filename;
  std::int64_t started_at_unix_ms = 0;
  upload_queue::RecordingMetadata metadata;
  std::optional<std::string> session_id;
  std::optional<std::string> offline_id;
  StartRecordingParams params;
  upload_queue::UploadOrigin origin = upload_queue::UserSaved{};
  // Whose the recording is: the sign-in its capture started under. None
  // only for a stopped recording stored before owners were kept: it goes
  // to the sign-in current when it is queued.
  std::optional<auth::RecordOwner> owner;
};

// The inputs of the stop usage event "desktop_user_stopped_recording".
struct StopRecordingFacts {
  std::optional<std::string> session_id;
  std::optional<StopReason> stop_reason;
  std::optional<std::string> stop_source;
  std::int64_t theoretical_recording_duration_seconds = 0;
  std::optional<std::string> detected_platform;
  std::vector<meeting_detection::TrackedApplications> detected_apps;
  std::uint64_t mic_active_frames = 0;
  std::uint64_t sys_active_frames = 0;
};
// The event's properties, members always in the same order.
nlohmann::ordered_json build_stop_recording_properties(const StopRecordingFacts& facts);

// The hand-off of a Stopped recording that nobody saved: the default
// salvaged name, origin OrphanRecovery with its stop reason.
RecordingHandOff salvaged_hand_off(const capture_state::Stopped& stopped, std::chrono::system_clock::time_point now);

// "recording_" + the UTC time as %b_%d_%Y_%H_%M_%S (the fallback time when
// the milliseconds are no representable date).
std::string default_salvaged_filename(std::int64_t started_at_unix_ms,
                                      std::chrono::system_clock::time_point fallback);
// 2025-03-05T14:07:09.123000+00:00 (nullopt when out of range).
std::optional<std::string> rfc3339_micros(std::int64_t unix_ms);

// The device ids of the audio devices that have input channels, or the
// platform's status code when the enumeration fails.
using InputDeviceList = tl::expected<std::vector<std::uint32_t>, std::int32_t>;
using ListInputDevices = std::function<InputDeviceList()>;
// Whether any audio input device exists (true when the enumeration fails,
// with a Warn line).
bool audio_input_availability(const ListInputDevices& list_input_devices);

class RecordingManager final : public RecordingService,
                               public CurrentRecordingProbe,
                               public std::enable_shared_from_this<RecordingManager> {
 public:
  // How long the quit path waits after the save before it ends the process
  // even though the upload queue has not emptied.
  static constexpr std::chrono::seconds kQuitGrace{60};

  // Never fails: the capture state is the stored Stopped recording when one
  // can be read, else Idle.
  static std::shared_ptr<RecordingManager> create(shell::App app, std::shared_ptr<PlatformRecorder> platform,
                                                  std::shared_ptr<permissions::ManagePermissionsState> permissions,
                                                  std::shared_ptr<telemetry::OtelService> metrics,
                                                  std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint);
  ~RecordingManager() override;

  // ---- RecordingService -------------------------------------------------------
  rt::Task<tl::expected<CaptureState, RecordingError>> start_recording(
      StartRecordingParams params, std::optional<std::string> session_id) override;
  rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_recording(
      bool emit_stopping_state, std::optional<std::string> stop_source) override;
  rt::Task<tl::expected<void, RecordingError>> save_recording(std::string name) override;
  rt::Task<tl::expected<void, RecordingError>> reset_recording_state() override;
  rt::Task<CaptureState> get_state() override;
  rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> list_audio_inputs() override;
  rt::Task<tl::expected<void, RecordingError>> set_audio_input(std::optional<std::string> device_id) override;
  rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() override;
  // The platform recorder records from another microphone than the state
  // names (its own was removed): while Recording, the state names `device`
  // and is published again. Nothing otherwise.
  rt::Task<void> microphone_in_use_changed(AudioDevice device);
  // A switch the person made records from `device` now: a recording's state
  // names it and is published again (nothing when it named it already).
  rt::Task<void> recording_microphone_changed(AudioDevice device);
  // A saved recording's live-transcription stream has no more audio to
  // carry: its end is sent and its connection closed, in the background.
  void end_live_stream(const std::string& session_id);

  // ---- CurrentRecordingProbe --------------------------------------------------
  rt::Task<bool> is_currently_recording() override;

  // ---- system stops --------------------------------------------------------------
  rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_recording_with_reason(StopReason reason,
                                                                                    bool emit_stopping_state);
  // Recording: stopped with `reason`. Stopped without a reason: gets it.
  rt::Task<void> handle_system_sleep(StopReason reason);

  // ---- upload queue hand-off -------------------------------------------------------
  // A Stopped recording nobody saved (sign-out, recovery): handed to the
  // upload queue as salvaged, one save at a time like any save, then
  // Idle. Nothing to do otherwise; a refused hand-off keeps it Stopped.
  rt::Task<tl::expected<void, RecordingError>> salvage_stopped_recording();
  // Queues the recording (skipped, with success, when its file list is
  // empty or already queued). Fails with PlatformError when nothing was
  // queued: no upload queue, or the append failed.
  rt::Task<tl::expected<void, RecordingError>> prepare_and_add_recording_to_upload_queue(RecordingHandOff hand_off);

  // ---- pending title ----------------------------------------------------------------
  rt::Task<void> set_pending_title(std::string title);
  rt::Task<void> flush_pending_title(std::shared_ptr<services::palvren_api::PalvrenApiClient> api);
  std::optional<PendingTitle> pending_title() const;
  // Whose the last capture is: the sign-in it started under (an empty one
  // when nobody was signed in), its user id filled in once known. None
  // before the first capture and for a stored stopped recording that
  // predates owners.
  std::optional<auth::RecordOwner> recording_owner() const;
  // The user of the sign-in `owner.sign_in` became known.
  // True when the stored stopped recording had another user id, replaced.
  bool owner_known(const auth::RecordOwner& owner, auth::OwnerFill fill);
  // A sign-in follows a recording made while nobody was signed in: the
  // recording (running or stopped) becomes that sign-in's.
  void adopt_signed_out(const auth::RecordOwner& owner);

  // ---- quit while recording -----------------------------------------------------------
  // Stops and saves the recording, then ends the process once the upload
  // queue is empty (a queued job), at the latest kQuitGrace after the save;
  // at once when no upload queue is registered. A recording started after
  // the save (a capture, or a flow that will start one) calls the quit off:
  // it is never ended by it.
  rt::Task<void> try_quit_while_recording(std::string recording_name);
  // How many recording flows have been accepted so far (the orchestrator's
  // count); the quit path compares it with its value at the save.
  void set_recording_flow_count(std::function<std::uint64_t()> count) { flow_count_ = std::move(count); }
  void set_quit_grace_for_tests(std::chrono::milliseconds grace) { quit_grace_ = grace; }
  // Called when a recording flow or a capture begins: a quit that waits for
  // the upload is called off at once, and the pages hear it
  // ("quit-progress" {"phase": "called_off"}).
  void note_recording_activity();
  // How the manager ends the process (the shell's exit by default).
  using ExitFn = std::function<void(int code)>;
  void set_exit_for_tests(ExitFn exit) { exit_ = std::move(exit); }
  // The UTC time the manager stamps recordings with (the system's by default).
  using UtcClock = std::function<std::chrono::system_clock::time_point()>;
  void set_utc_clock_for_tests(UtcClock clock) { utc_now_ = std::move(clock); }

  // ---- microphone ranking -----------------------------------------------------------------
  std::vector<std::string> load_mic_rank();
  void update_mic_rank_mru(const std::string& device_id);

  // The enumeration audio_input_availability() uses (meeting detection's
  // device listing); without one a device counts as present.
  void set_input_device_lister(ListInputDevices lister) { list_input_devices_ = std::move(lister); }
  bool audio_input_availability() const;

  // ---- keep-awake --------------------------------------------------------------------------
  KeepAwakeMode resolve_keep_awake_mode() const;
  rt::Task<void> start_keep_awake();
  rt::Task<void> release_keep_awake();

  // ---- store and publication -------------------------------------------------------------
  std::shared_ptr<shell::plugins::store::Store> prefs_store();
  void emit_state(const CaptureState& state);
  void persist_stop_state_if_needed(const CaptureState& state);
  // Writes `owner` beside a stored stopped recording, when there is one.
  bool store_stopped_owner(const auth::RecordOwner& owner);
  void clear_persisted_stop_state();

  // ---- members others use ---------------------------------------------------------------
  const shell::App& app() const { return app_; }
  const std::shared_ptr<audio::RealtimeAudioAnalyzer>& analyzer() const { return analyzer_; }
  const std::shared_ptr<meeting_detection::MicDetachMonitor>& mic_detach_monitor() const { return monitor_; }
  const std::shared_ptr<PlatformRecorder>& platform_recorder() const { return platform_; }
  // The latest published state, read without waiting (the quit path). A
  // start or stop in progress counts as Recording.
  const std::shared_ptr<desktop::CaptureStateWatch>& state_watch() const { return watch_; }

 private:
  RecordingManager(shell::App app, std::shared_ptr<PlatformRecorder> platform,
                   std::shared_ptr<permissions::ManagePermissionsState> permissions,
                   std::shared_ptr<telemetry::OtelService> metrics,
                   std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint, CaptureState initial);

  struct Impl;
  friend struct Impl;

  rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_recording_inner(bool emit_stopping_state,
                                                                              std::optional<StopReason> stop_reason,
                                                                              std::optional<std::string> stop_source);
  rt::Task<void> recover_orphaned_stopped_state();
  // Reports the orphaned recording ("salvaged" as given) and resets it to
  // Idle, unless the state has moved on meanwhile.
  rt::Task<void> reset_orphaned_stopped_state(capture_state::Stopped orphan, bool salvaged);
  // The save of a Stopped recording; without a name or origin those of a
  // salvaged one.
  rt::Task<tl::expected<void, RecordingError>> save_stopped(std::optional<std::string> name,
                                                            std::optional<upload_queue::UploadOrigin> origin);
  // One hand-off of the Stopped recording to the queue at a time (a save, or
  // the salvage before a start); held only by the hand-off, which nothing it
  // calls waits for. Ends when destroyed.
  class SaveTurn {
   public:
    explicit SaveTurn(const rt::watch::Sender<bool>* saving) : saving_(saving) {}
    SaveTurn(SaveTurn&& other) noexcept;
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;
    SaveTurn& operator=(SaveTurn&&) = delete;
    ~SaveTurn();

   private:
    const rt::watch::Sender<bool>* saving_;
  };
  rt::Task<SaveTurn> take_save_turn();
  rt::Task<void> notify_when_no_audio_input();
  void exit_process(int code);
  // Captures and flows started so far; the quit path's mark.
  std::uint64_t recording_activity() const;
  // Ends the process for the quit that saved at `mark` (logging `why`),
  // unless a recording has started since: then the quit is called off.
  void quit_unless_recording_since(std::uint64_t mark, std::string_view why);
  std::chrono::system_clock::time_point utc_now() const;

  shell::App app_;
  std::shared_ptr<PlatformRecorder> platform_;
  std::shared_ptr<permissions::ManagePermissionsState> permissions_;
  std::shared_ptr<telemetry::OtelService> metrics_;
  std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint_;
  std::shared_ptr<audio::RealtimeAudioAnalyzer> analyzer_;
  std::shared_ptr<meeting_detection::MicDetachMonitor> monitor_;
  std::shared_ptr<desktop::CaptureStateWatch> watch_;
  rt::Mutex<CaptureState> state_;
  // Whether a save of the Stopped recording is handing it to the queue.
  rt::watch::Sender<bool> saving_ = rt::watch::channel<bool>(false).first;
  std::mutex diarization_mutex_;
  std::optional<diarization::ActiveDiarization> diarization_;
  rt::Mutex<std::optional<rt::oneshot::Sender<bool>>> keep_awake_;
  // Whether the missing power manager was logged already (once per run).
  std::shared_ptr<std::atomic<bool>> told_no_power_manager_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex title_mutex_;
  std::optional<PendingTitle> pending_title_;
  std::optional<auth::RecordOwner> recording_owner_;  // guarded by title_mutex_
  std::chrono::milliseconds quit_grace_ = kQuitGrace;
  std::atomic<std::uint64_t> capture_starts_{0};
  // The activity count at the save of a quit that still waits; none when
  // no quit waits or it was called off.
  std::mutex quit_mutex_;
  std::optional<std::uint64_t> quit_mark_;
  std::function<std::uint64_t()> flow_count_;
  UtcClock utc_now_;
  ListInputDevices list_input_devices_;
  ExitFn exit_;
};

}  // namespace palvren::recording
