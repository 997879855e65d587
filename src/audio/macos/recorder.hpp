#pragma once
// The platform recorder: how the recording manager drives capture. It keeps
// what one capture needs between the manager's calls (whether a capture is
// active, the capture file, the microphone choice, the live pipeline),
// builds and stops the live pipeline, checks and requests the capture
// permissions, lists the microphones and switches them live.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/macos/permissions.hpp"
#include "audio/pipeline.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "recording/platform_recorder.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace palvren::audio::macos {

// Devices whose unique id begins with this are the application's own
// aggregate devices, never microphones.
inline constexpr const char* kOwnDevicePrefix = "com.palvren.desktop.";

class MacosPlatformRecorder final : public recording::PlatformRecorder {
 public:
  struct Options {
    std::shared_ptr<platform::audio_devices::AudioDevices> devices;  // empty: the process's device layer
    // The permissions layer and its settings; the main thread is the app's.
    CapturePermissionRequests::Options permissions;
    // Where capture files may be written; empty: the application data folder.
    std::optional<std::filesystem::path> capture_folder;
  };

  static std::shared_ptr<MacosPlatformRecorder> create(shell::App app);
  static std::shared_ptr<MacosPlatformRecorder> create(shell::App app, Options options);
  ~MacosPlatformRecorder() override;

  rt::Task<tl::expected<std::filesystem::path, recording::RecordingError>> start_platform_recording(
      recording::StartRecordingParams params) override;
  rt::Task<tl::expected<recording::StoppedCapture, recording::RecordingError>> stop_platform_recording() override;
  rt::Task<tl::expected<std::vector<recording::AudioDevice>, recording::RecordingError>> list_audio_inputs() override;
  // A microphone that cannot be started while a pipeline runs fails the
  // switch: the previous microphone (else the default) runs again, the
  // previous choice stays, and the caller gets PlatformError.
  rt::Task<tl::expected<void, recording::RecordingError>> set_audio_input_device(
      std::optional<std::string> device_id) override;
  rt::Task<tl::expected<recording::CapturePermissions, recording::RecordingError>> check_permissions(
      bool probe_microphone, bool probe_system_audio) override;
  rt::Task<tl::expected<recording::PermissionRequestOutcome, recording::RecordingError>>
  request_microphone_permission() override;
  rt::Task<tl::expected<recording::PermissionRequestOutcome, recording::RecordingError>>
  request_system_audio_permission() override;
  rt::Task<tl::expected<void, recording::RecordingError>> start_live_transcription(std::optional<std::string> session_id,
                                                                                   shell::App app) override;
  rt::Task<void> stop_live_transcription(std::optional<std::string> session_id) override;
  rt::Task<std::optional<EventReceiver>> subscribe_pipeline_events() override;
  rt::Task<std::optional<AudioPipelineStats>> pipeline_stats() override;
  rt::Task<std::optional<recording::AudioDevice>> recording_microphone() override;

  // Attaches the m4a writer (when a capture path is held), the monitor sink
  // and the frame-upload sink.
  rt::Task<void> attach_optional_consumers(const std::shared_ptr<AudioPipeline>& pipeline, const shell::App& app,
                                           const std::optional<std::string>& session_id);

  // While a live pipeline runs the recorder follows the device layer's
  // changes: when the microphone it records from is removed, the recording
  // goes on with the device the sound server moved the stream to, else with
  // the default input (or the first one left), and the capture state is
  // published again naming it.
  rt::Task<void> follow_removed_device(std::string unique_id);
  // The output that taps hear changed: the live pipeline's echo canceller
  // gets the new delay.
  rt::Task<void> follow_output_change();
  // The microphone the live pipeline records from, as far as known.
  std::optional<platform::audio_devices::InputDevice> microphone_in_use() const;

  bool is_recording() const { return is_recording_->load(); }
  rt::Task<std::optional<std::filesystem::path>> m4a_path();
  rt::Task<std::optional<std::string>> audio_input_device_id();
  rt::Task<std::shared_ptr<AudioPipeline>> live_pipeline();
  const std::shared_ptr<platform::audio_devices::AudioDevices>& devices() const { return devices_; }
  bool records_simulated_devices() const override { return devices_ && devices_->backend_name() == "simulated"; }

 private:
  MacosPlatformRecorder(shell::App app, Options options);

  void follow_device_changes();
  void stop_following_device_changes();
  // For the recorder's whole life, idle or recording: every microphone
  // added or removed, and every change of the default input, is told to the
  // pages ("audio-input-devices-changed" with {"hasInputDevice"}), whose
  // lists then read the devices again.
  void announce_device_list_changes();
  // The device a pipeline's microphone producer records from now.
  rt::Task<std::optional<std::string>> capture_device_of(AudioPipeline& pipeline);
  // Hands the pipeline's processor the echo path's delay as the devices
  // report it now: the output's latency plus the latency of the microphone
  // the pipeline records from. After every start, microphone change and
  // output change (`output_changed`: the loudspeaker is another device).
  rt::Task<void> report_device_latency(AudioPipeline& pipeline, bool output_changed = false);
  void set_microphone_in_use(std::optional<std::string> unique_id);
  platform::audio_devices::InputDevice describe_device(const std::string& unique_id);

  shell::App app_;
  std::shared_ptr<std::atomic<bool>> is_recording_;
  rt::Mutex<std::optional<std::filesystem::path>> m4a_path_;
  rt::Mutex<std::optional<std::string>> audio_input_device_id_;
  rt::Mutex<std::shared_ptr<AudioPipeline>> live_pipeline_;
  std::shared_ptr<platform::audio_devices::AudioDevices> devices_;
  std::shared_ptr<ProducerFactory> factory_;
  CapturePermissionRequests permissions_;
  std::optional<std::filesystem::path> capture_folder_;
  std::weak_ptr<MacosPlatformRecorder> weak_self_;
  mutable std::mutex follow_mutex_;
  std::uint64_t device_subscription_ = 0;  // 0: none
  std::uint64_t list_subscription_ = 0;    // 0: none
  std::optional<platform::audio_devices::InputDevice> microphone_in_use_;
};

namespace live_transcription {
// Attaches the network stream as the first consumer when a session id is
// given (refreshing the current user first); PlatformError "No cached user
// available" when no user can be had.
rt::Task<tl::expected<void, recording::RecordingError>> attach_web_socket_based_live_transcript(
    const std::shared_ptr<AudioPipeline>& pipeline, const std::optional<std::string>& session_id,
    const shell::App& app);
// The monitor sink (with a recording manager) and the frame-upload sink
// (with a frame uploader and the remote-speaker slot).
rt::Task<void> attach_shared_live_consumers(const std::shared_ptr<AudioPipeline>& pipeline, const shell::App& app,
                                            const std::optional<std::string>& session_id);
}  // namespace live_transcription

}  // namespace palvren::audio::macos
