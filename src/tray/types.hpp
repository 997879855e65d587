#pragma once
// The small types of the status item: the recording status it shows, the
// inputs its menu was built from, and its menu item ids.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace palvren::tray {

struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Recording {
  std::int64_t started_at_unix_ms = 0;
  bool operator==(const Recording&) const = default;
};
using AppStatus = std::variant<Idle, Recording>;

struct RenderSignature {
  AppStatus status;
  bool signed_in = false;
  bool update_available = false;
  bool toolbar_enabled = false;
  bool main_window_hidden = false;
  bool operator==(const RenderSignature&) const = default;
};

enum class TrayMenuId {
  StartRecording,
  StopRecording,
  OpenApp,
  ToggleToolbar,
  AskPalvren,
  AppSettings,
  CheckUpdates,
  Quit,
};
std::string_view menu_id_text(TrayMenuId id);
// Exactly the id texts ("start-recording", ... "quit"); nothing otherwise.
std::optional<TrayMenuId> menu_id_from_str(std::string_view text);

}  // namespace palvren::tray
