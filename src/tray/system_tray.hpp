#pragma once
// The status item: its menu of main actions, the elapsed recording time as
// its title, and the update checks that follow each recording.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "tray/recording_timer.hpp"
#include "tray/types.hpp"

namespace palvren::tray {

inline constexpr const char* kTrayId = "palvren-desktop-tray";

class SystemTrayManager {
 public:
  explicit SystemTrayManager(shell::App app) : app_(std::move(app)) {}

  // Records the status, starts or cancels the timer, and refreshes.
  void update_status(AppStatus status);
  // Present: a recording runs since that time (Unix milliseconds).
  void update_status(std::optional<std::int64_t> recording_started_ms);
  // Brings the item up to date; posts a rebuild only when an input changed
  // or the item is missing.
  void refresh_tray();
  AppStatus current_status() const;
  std::optional<std::int64_t> recording_started_ms() const;
  // The toolbar switch (off only for the stored JSON value false).
  bool is_toolbar_enabled() const;
  // The text beside the icon; empty: the icon alone. Never waits.
  void set_tray_title(std::string text);
  // A chosen menu item; unknown ids are ignored.
  void handle_event(std::string_view id);
  // Builds the menu and creates or updates the item. Main thread.
  void apply_tray_update();
  // Asks the updater whether an update exists and records the answer.
  rt::Task<void> check_for_updates();

  bool update_available() const { return update_available_.load(); }
  bool update_check_in_flight() const { return update_check_in_flight_.load(); }
  bool item_exists() const;
  RecordingTimer& recording_timer() { return recording_timer_; }

 private:
  void start_update_check();

  shell::App app_;
  mutable std::mutex status_mutex_;
  AppStatus status_ = Idle{};
  mutable std::mutex render_mutex_;
  std::optional<RenderSignature> last_render_;
  mutable std::mutex icon_mutex_;
  bool tray_icon_ = false;
  RecordingTimer recording_timer_;
  std::atomic<bool> update_available_{false};
  std::atomic<bool> update_check_in_flight_{false};
};

}  // namespace palvren::tray
