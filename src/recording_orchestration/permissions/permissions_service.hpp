#pragma once
// The capture and accessibility permissions: which of the two capture
// permissions the user has been taken through ("gathered", kept in
// "permissions_state.dat"), what the system grants, the system dialogs with
// their usage events, and the System Settings panes.

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "recording/permissions_state.hpp"
#include "recording/platform_recorder.hpp"
#include "recording/records.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::mixpanel {
class MixpanelService;
}

namespace palvren::permissions {

using recording::PermissionRequestOutcome;
using recording::PlatformRecorder;

// What the system grants now.
struct PermissionsStatus {
  bool microphone_granted = false;
  bool system_audio_granted = false;
  bool operator==(const PermissionsStatus&) const = default;
};

// The dialog a usage event is about: "microphone", "system_audio".
enum class PermissionType { Microphone, SystemAudio };
std::string_view permission_type_name(PermissionType type);

class PermissionFunnelMetrics {
 public:
  virtual ~PermissionFunnelMetrics() = default;
  virtual void record_accepted(PermissionType type) = 0;
  virtual void record_denied(PermissionType type) = 0;
  virtual void record_abandoned(PermissionType type) = 0;
};

// "permission_modal_accepted" / "_denied" / "_abandoned" with
// {"permission_type": ...} (and "reason": "os_dialog_timeout").
class ShellPermissionFunnelMetrics final : public PermissionFunnelMetrics {
 public:
  explicit ShellPermissionFunnelMetrics(std::shared_ptr<mixpanel::MixpanelService> mixpanel)
      : mixpanel_(std::move(mixpanel)) {}
  void record_accepted(PermissionType type) override;
  void record_denied(PermissionType type) override;
  void record_abandoned(PermissionType type) override;

 private:
  std::shared_ptr<mixpanel::MixpanelService> mixpanel_;
};
nlohmann::json build_properties(PermissionType type);

nlohmann::json to_json(const PermissionsState& state);
nlohmann::json to_json(const PermissionsStatus& status);

class PermissionsService {
 public:
  PermissionsService(std::shared_ptr<ManagePermissionsState> state, std::shared_ptr<PlatformRecorder> recorder,
                     std::shared_ptr<PermissionFunnelMetrics> metrics)
      : state_(std::move(state)), recorder_(std::move(recorder)), metrics_(std::move(metrics)) {}

  // Asks the system only about the gathered permissions.
  rt::Task<tl::expected<PermissionsStatus, std::string>> check_permissions();
  rt::Task<tl::expected<PermissionsStatus, std::string>> mark_microphone_gathered();
  rt::Task<tl::expected<PermissionsStatus, std::string>> mark_screen_gathered();
  // True when the system dialog was shown and the user allowed.
  rt::Task<tl::expected<bool, std::string>> request_mic_permission();
  rt::Task<tl::expected<bool, std::string>> request_system_audio_permission();
  PermissionsState gathered_state();
  // Both capture permissions, whatever was gathered; false when the check
  // fails.
  rt::Task<bool> check_all_permissions_granted();

  const std::shared_ptr<ManagePermissionsState>& state() const { return state_; }

 private:
  // Sets one gathered flag; the read and the write happen under one lock,
  // so concurrent commands do not lose each other's flag. Returns the flags
  // as they were read.
  tl::expected<PermissionsState, std::string> set_gathered(bool microphone, bool system);
  rt::Task<tl::expected<bool, std::string>> request(PermissionType type);
  rt::Task<tl::expected<PermissionsStatus, std::string>> ask(bool microphone, bool system);

  std::shared_ptr<ManagePermissionsState> state_;
  std::shared_ptr<PlatformRecorder> recorder_;
  std::shared_ptr<PermissionFunnelMetrics> metrics_;
  std::mutex state_mutex_;
};

// The System Settings privacy pane the web interface can open.
enum class PermissionPane { Microphone, SystemAudio, Accessibility };
// "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", ...
std::string permission_pane_url(PermissionPane pane);
// Hands the pane's URL to the system's privacy settings (the registered
// CapturePermissions, else the platform's), without waiting. This system has
// no such panes: the address is logged and nothing is opened.
tl::expected<void, std::string> open_permission_settings(const shell::App& app, PermissionPane pane);

}  // namespace palvren::permissions
