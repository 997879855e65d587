#pragma once
// The shell's core command families as plugins named "app", "event",
// "window", "webview" and "path" (page keys "plugin:window|title" and so
// on), and "image", "menu", "resources" and "tray", whose commands this
// shell does not support. Every granted command of these families has a handler or answers
// "not supported on this platform" (see the README).
//
// Commands that act on a window take an optional "label" (default: the
// calling window) and answer "window not found" for an unknown label.
// Positions and sizes come in device pixels, {"x","y"} and
// {"width","height"}; a monitor as {"name","size","position","workArea",
// "scaleFactor"}.
//
//   app      version, name, identifier, toolkit_version, bundle_type (null),
//            supports_multiple_windows (true), register_listener and
//            remove_listener ({event, handler}; null: the desktop has no
//            application-level listeners)
//   event    listen {event, target?, handler} -> listener id; unlisten
//            {event, eventId}; emit {event, payload?}; emit_to {target,
//            event, payload?}, target a window label or {"kind", "label"}
//   window   state queries, monitors, title, theme/set_theme {theme:
//            "light" | "dark" | null}
//   webview  get_all_webviews, webview_position, webview_size,
//            internal_toggle_devtools (opens the inspector in debug builds)
//   path     resolve_directory {directory, path?}, resolve {paths},
//            normalize {path}, join {paths}, dirname, extname, basename
//            {path, ext?}, is_absolute {path}; base directories in the
//            macOS layout under the home folder

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::core {

// The version the shell reports for itself ("toolkit_version").
const char* toolkit_version();

// All nine families, in the order above.
std::vector<std::unique_ptr<Plugin>> core_plugins();

// A base directory by the page API's number (1 Audio ... 23 Template), in
// the macOS layout: "unknown path" for one this layout lacks.
tl::expected<std::filesystem::path, std::string> base_directory(const App& app, std::int64_t directory);
// The number of a base directory named in a scope path ("APPDATA" for
// "$APPDATA/..."), or nullopt.
std::optional<std::int64_t> base_directory_number(std::string_view variable);

std::unique_ptr<Plugin> make_app_plugin();
std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_webview_plugin();
std::unique_ptr<Plugin> make_path_plugin();

}  // namespace palvren::shell::core
