#include "tray/system_tray.hpp"

namespace palvren::tray {

std::string_view menu_id_text(TrayMenuId) { return ""; }
std::optional<TrayMenuId> menu_id_from_str(std::string_view) { return std::nullopt; }

void SystemTrayManager::update_status(AppStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = status;
}
void SystemTrayManager::update_status(std::optional<std::int64_t> recording_started_ms) {
  update_status(recording_started_ms ? AppStatus(Recording{*recording_started_ms}) : AppStatus(Idle{}));
}
void SystemTrayManager::refresh_tray() {}
AppStatus SystemTrayManager::current_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}
std::optional<std::int64_t> SystemTrayManager::recording_started_ms() const {
  const auto status = current_status();
  if (const auto* r = std::get_if<Recording>(&status)) return r->started_at_unix_ms;
  return std::nullopt;
}
bool SystemTrayManager::is_toolbar_enabled() const { return true; }
void SystemTrayManager::set_tray_title(std::string) {}
void SystemTrayManager::handle_event(std::string_view) {}
void SystemTrayManager::apply_tray_update() {}
rt::Task<void> SystemTrayManager::check_for_updates() { co_return; }
bool SystemTrayManager::item_exists() const {
  std::lock_guard lock(icon_mutex_);
  return tray_icon_;
}
void SystemTrayManager::start_update_check() {}

struct RecordingTimer::StopSignal {};
RecordingTimer::~RecordingTimer() = default;
void RecordingTimer::start(const shell::App&, std::int64_t) {}
void RecordingTimer::cancel(const shell::App&) {}
bool RecordingTimer::running() const { return false; }
std::string format_recording_time(std::int64_t) { return {}; }
void render_recording_title(const shell::App&, std::int64_t) {}

}  // namespace palvren::tray
