/*
 * Merges gathered flags into the stored state under a mutex and queries the recorder only after
 * that lock is released, so a system dialog left open does not hold up other readers of the flags.
 * The mark calls and the request calls go through set_gathered first, but a failed write ends a
 * mark call, while a request logs it and carries on. Recorder errors are turned into display text,
 * and the outcome of a request also picks the usage event. The settings pane functions at the end
 * use none of this state.
 */
#include "recording_orchestration/permissions/permissions_service.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "platform/capture_permissions/capture_permissions.hpp"

namespace palvren::permissions {
namespace {

constexpr std::string_view kTarget = "permissions::service";

const mixpanel::MixpanelEvent kAccepted = mixpanel::native_event("permission_modal_accepted");
const mixpanel::MixpanelEvent kDenied = mixpanel::native_event("permission_modal_denied");
const mixpanel::MixpanelEvent kAbandoned = mixpanel::native_event("permission_modal_abandoned");

}  // namespace

// Everything but Microphone maps to "system_audio", so a new enumerator would be reported under
// that name until it gets its own case.
std::string_view permission_type_name(PermissionType type) {
  return type == PermissionType::Microphone ? "microphone" : "system_audio";
}

// The return converts to nlohmann::json, whose default object sorts its keys, so the insertion
// order is not kept for callers.
nlohmann::json build_properties(PermissionType type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["permission_type"] = std::string(permission_type_name(type));
  return out;
}

void ShellPermissionFunnelMetrics::record_accepted(PermissionType type) { mixpanel_->track(kAccepted, build_properties(type)); }
void ShellPermissionFunnelMetrics::record_denied(PermissionType type) { mixpanel_->track(kDenied, build_properties(type)); }
// Extends the shared properties, giving for example
// {"permission_type":"microphone","reason":"os_dialog_timeout"}.
void ShellPermissionFunnelMetrics::record_abandoned(PermissionType type) {
  nlohmann::ordered_json properties = build_properties(type);
  properties["reason"] = "os_dialog_timeout";
  mixpanel_->track(kAbandoned, nlohmann::json(properties));
}

nlohmann::json to_json(const PermissionsState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["microphone"] = state.microphone;
  out["system"] = state.system;
  return out;
}

// The keys differ from those of the gathered flags above ("system" there, "system_audio_granted"
// here), so the two objects are not interchangeable.
nlohmann::json to_json(const PermissionsStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["microphone_granted"] = status.microphone_granted;
  out["system_audio_granted"] = status.system_audio_granted;
  return out;
}

// An argument of false leaves its flag alone, as the merge only ORs and cannot clear. With
// microphone false and system true stored, the call (true, false) writes true/true and returns
// false/true.
tl::expected<PermissionsState, std::string> PermissionsService::set_gathered(bool microphone, bool system) {
  std::lock_guard lock(state_mutex_);
  PermissionsState read = state_->get();
  PermissionsState written = read;
  written.microphone = written.microphone || microphone;
  written.system = written.system || system;
  if (auto r = state_->set(written); !r) return tl::unexpected(std::move(r.error()));
  return read;
}

// Takes the same non-recursive mutex as set_gathered, so it must not be called while that lock is
// held.
PermissionsState PermissionsService::gathered_state() {
  std::lock_guard lock(state_mutex_);
  return state_->get();
}

rt::Task<tl::expected<PermissionsStatus, std::string>> PermissionsService::ask(bool microphone, bool system) {
  auto checked = co_await recorder_->check_permissions(microphone, system);
  if (!checked) co_return tl::unexpected(checked.error().display());
  co_return PermissionsStatus{checked->microphone_granted, checked->system_audio_granted};
}

rt::Task<tl::expected<PermissionsStatus, std::string>> PermissionsService::check_permissions() {
  const PermissionsState gathered = gathered_state();
  // With nothing gathered the recorder is not called at all; false/false then means "not asked
  // yet" as well as "not granted".
  if (!gathered.microphone && !gathered.system) co_return PermissionsStatus{false, false};
  co_return co_await ask(gathered.microphone, gathered.system);
}

rt::Task<tl::expected<PermissionsStatus, std::string>> PermissionsService::mark_microphone_gathered() {
  auto read = set_gathered(true, false);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  // The flags in read predate the merge, so the microphone is passed as a literal true;
  // read->microphone would leave it out of the first check.
  co_return co_await ask(true, read->system);
}

rt::Task<tl::expected<PermissionsStatus, std::string>> PermissionsService::mark_screen_gathered() {
  auto read = set_gathered(false, true);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  co_return co_await ask(read->microphone, true);
}

rt::Task<tl::expected<bool, std::string>> PermissionsService::request(PermissionType type) {
  // The request goes on when the flag cannot be written.
  if (auto marked = set_gathered(type == PermissionType::Microphone, type == PermissionType::SystemAudio); !marked) {
    log::warn(kTarget, "[PermissionsService] failed to mark permission gathered: {}", marked.error());
  }
  auto asked = type == PermissionType::Microphone ? recorder_->request_microphone_permission()
                                                  : recorder_->request_system_audio_permission();
  auto outcome = co_await std::move(asked);
  if (!outcome) co_return tl::unexpected(outcome.error().display());
  // Only Granted yields true. Denied and TimedOut each send an event and NotRequested sends none,
  // yet all three return false, so the caller cannot tell them apart.
  switch (*outcome) {
    case PermissionRequestOutcome::Granted:
      metrics_->record_accepted(type);
      co_return true;
    case PermissionRequestOutcome::Denied: metrics_->record_denied(type); break;
    case PermissionRequestOutcome::TimedOut: metrics_->record_abandoned(type); break;
    case PermissionRequestOutcome::NotRequested: break;
  }
  co_return false;
}

rt::Task<tl::expected<bool, std::string>> PermissionsService::request_mic_permission() {
  co_return co_await request(PermissionType::Microphone);
}

rt::Task<tl::expected<bool, std::string>> PermissionsService::request_system_audio_permission() {
  co_return co_await request(PermissionType::SystemAudio);
}

// Bypasses the gathered flags and folds a recorder error into false, leaving the log line as the
// only trace that the check itself failed.
rt::Task<bool> PermissionsService::check_all_permissions_granted() {
  auto checked = co_await recorder_->check_permissions(true, true);
  if (!checked) {
    log::warn(kTarget, "[PermissionsService] failed to check permissions: {}", checked.error().display());
    co_return false;
  }
  co_return checked->microphone_granted && checked->system_audio_granted;
}

std::string permission_pane_url(PermissionPane pane) {
  // Microphone is the fallback section; a pane added to the enum without a test here would get the
  // microphone address.
  std::string_view section = "Privacy_Microphone";
  if (pane == PermissionPane::SystemAudio) section = "Privacy_ScreenCapture";
  if (pane == PermissionPane::Accessibility) section = "Privacy_Accessibility";
  return fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", section);
}

tl::expected<void, std::string> open_permission_settings(const shell::App& app, PermissionPane pane) {
  auto permissions = app.try_state<platform::capture_permissions::CapturePermissions>();
  if (!permissions) permissions = platform::capture_permissions::default_permissions();
  permissions->open_pane(permission_pane_url(pane));
  return {};
}

}  // namespace palvren::permissions
