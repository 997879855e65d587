// The "window" family.
#include <mutex>

#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/core/sync_plugin.hpp"
#include "shell/plugins/core/window_json.hpp"

namespace palvren::shell::core {

nlohmann::json to_json(PhysicalSize size) { return {{"width", size.width}, {"height", size.height}}; }
nlohmann::json to_json(PhysicalPosition position) { return {{"x", position.x}, {"y", position.y}}; }

// The work area repeats the monitor's full position and size, so no space is taken off for panels
// or docks.
nlohmann::json monitor_json(const Monitor& monitor) {
  const nlohmann::json position = to_json(monitor.physical_position());
  const nlohmann::json size = to_json(monitor.physical_size());
  return {{"name", monitor.name},
          {"size", size},
          {"position", position},
          {"workArea", {{"position", position}, {"size", size}}},
          {"scaleFactor", monitor.scale_factor}};
}

// Gives pages a JSON null when there is no monitor, in place of an object with empty fields.
nlohmann::json monitor_json(const std::optional<Monitor>& monitor) {
  return monitor ? monitor_json(*monitor) : nlohmann::json(nullptr);
}

// Finds the window a command acts on. Commands that take a label go through here, so they share
// the same default and the same error texts; command is used only in the message for a label that
// is not a string.
tl::expected<std::shared_ptr<WebviewWindow>, std::string> window_of(const App& app, const InvokeRequest& request,
                                                                    std::string_view command) {
  auto label = args::optional_string(request.args, "label", command);
  if (!label) return tl::unexpected(label.error());
  // An absent or null label falls back to the calling window. An empty string counts as a given
  // label and is looked up as it stands.
  auto window = app.get_webview_window(label->value_or(request.window_label));
  if (!window) return tl::unexpected(std::string("window not found"));
  return window;
}

namespace {

using WindowQuery = nlohmann::json (*)(const App& app, WebviewWindow& window);

// Answers window queries from the window and app objects, and keeps one piece of state itself: the
// theme chosen for each label. Plain reads are registered through query, which finds the window
// first; commands with further arguments, or with no window, use on directly. The theme handlers
// capture this, which holds because they live in the plugin's own table and the mutex member keeps
// the object from being copied or moved.
class WindowPlugin final : public SyncPlugin {
 public:
  WindowPlugin() : SyncPlugin("window") {
    // The explicit return type lets the lambda convert to WindowQuery. Without it the lambda would
    // return the getter's own type and would not match the function pointer. Queries built on
    // to_json or monitor_json return JSON already and need none.
    query("scale_factor", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.scale_factor(); });
    // The inner queries read the outer values, so a page sees no frame offset between inner and
    // outer position or size.
    query("inner_position", [](const App&, WebviewWindow& w) { return to_json(w.outer_position()); });
    query("outer_position", [](const App&, WebviewWindow& w) { return to_json(w.outer_position()); });
    query("inner_size", [](const App&, WebviewWindow& w) { return to_json(w.outer_size()); });
    query("outer_size", [](const App&, WebviewWindow& w) { return to_json(w.outer_size()); });
    query("is_fullscreen", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.is_fullscreen(); });
    query("is_minimized", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.is_minimized(); });
    // The window model has no maximised state.
    query("is_maximized", [](const App&, WebviewWindow&) -> nlohmann::json { return false; });
    query("is_focused", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.is_focused(); });
    query("is_decorated", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.config().decorations; });
    query("is_resizable", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.config().resizable; });
    query("is_maximizable", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.config().maximizable; });
    query("is_minimizable", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.config().minimizable; });
    query("is_closable", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.config().closable; });
    query("is_visible", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.is_visible(); });
    // A constant, but query still looks the window up, so an unknown label answers "window not
    // found" here too.
    query("is_enabled", [](const App&, WebviewWindow&) -> nlohmann::json { return true; });
    query("is_always_on_top", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.is_always_on_top(); });
    query("title", [](const App&, WebviewWindow& w) -> nlohmann::json { return w.title(); });
    query("current_monitor", [](const App&, WebviewWindow& w) { return monitor_json(w.current_monitor()); });
    // The monitor comes from the app and not from the window, yet the label is still checked
    // first.
    query("primary_monitor", [](const App& app, WebviewWindow&) { return monitor_json(app.primary_monitor()); });
    query("available_monitors", [](const App& app, WebviewWindow&) {
      // Starts as an explicit array because a default JSON value is null; with no monitors the
      // page gets [] instead of null. get_all_windows does the same for its labels.
      nlohmann::json list = nlohmann::json::array();
      for (const Monitor& m : app.available_monitors()) list.push_back(monitor_json(m));
      return list;
    });
    // Takes no label and so skips window_of. It answers with labels only, which a page can pass
    // back as the "label" of other commands.
    on("get_all_windows", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      nlohmann::json labels = nlohmann::json::array();
      for (const auto& window : app.webview_windows()) labels.push_back(window->label());
      return labels;
    });
    on("monitor_from_point", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto x = args::number(request.args, "x", "monitor_from_point");
      if (!x) return tl::unexpected(x.error());
      auto y = args::number(request.args, "y", "monitor_from_point");
      if (!y) return tl::unexpected(y.error());
      // The point is in device pixels of the monitor it lies on.
      for (const Monitor& m : app.available_monitors()) {
        const PhysicalPosition origin = m.physical_position();
        const PhysicalSize size = m.physical_size();
        // Left and top edges belong to the monitor, right and bottom edges do not, so neighbours
        // never both claim a point. With one 1920 wide monitor at x 0 and another starting at
        // 1920, x 1919.5 falls on the first and 1920 on the second. Where monitors overlap, the
        // first in the list wins.
        if (*x >= origin.x && *y >= origin.y && *x < origin.x + static_cast<double>(size.width) &&
            *y < origin.y + static_cast<double>(size.height)) {
          return monitor_json(m);
        }
      }
      // A point outside all monitors is a successful null, not an error.
      return nullptr;
    });
    on("theme", [this](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, "theme");
      if (!window) return tl::unexpected(window.error());
      // Taken after the window lookup, so the lock covers only the map access. The theme is copied
      // into the result before the lock is released.
      std::lock_guard lock(mutex_);
      const auto it = themes_.find((*window)->label());
      // A label with no entry reads as "light", whether it was never set or was reset with null.
      return it == themes_.end() ? std::string("light") : it->second;
    });
    // Records the choice for theme to read back. The window must exist, but apart from its label
    // nothing on it is read or changed.
    on("set_theme", [this](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, "set_theme");
      if (!window) return tl::unexpected(window.error());
      // The theme arrives under the key "value". Absent and null look the same here, and both lead
      // to the erase below.
      auto theme = args::optional_string(request.args, "value", "set_theme");
      if (!theme) return tl::unexpected(theme.error());
      // Checked before the lock and before any write, so a refused value leaves the stored theme
      // as it was. The comparison is case-sensitive: "Dark" is refused.
      if (*theme && **theme != "light" && **theme != "dark") {
        return tl::unexpected(args::invalid("value", "set_theme", "expected \"light\", \"dark\" or null"));
      }
      std::lock_guard lock(mutex_);
      if (*theme) {
        themes_[(*window)->label()] = **theme;
      } else {
        // Erasing a label that has no entry does nothing, so resetting twice is harmless.
        themes_.erase((*window)->label());
      }
      return nullptr;
    });
    on("start_dragging", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, "start_dragging");
      if (!window) return tl::unexpected(window.error());
      // A failed start hands the window's own error text to the page; success answers null.
      if (auto started = (*window)->start_dragging(); !started) return tl::unexpected(started.error());
      return nullptr;
    });
    // No pointer, maximised state or mobile scenes in this window model.
    unsupported({"activity_name", "cursor_position", "internal_toggle_maximize", "scene_identifier",
                 "toggle_maximize"});
    // Adds to the same set as the call above. When one of these commands gains a handler, take its
    // name out of the list: invoke would already prefer the handler, but unsupported_commands
    // would go on reporting the name.
    unsupported({"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
                 "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
                 "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                 "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
                 "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
                 "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
                 "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
                 "set_size", "set_size_constraints", "set_skip_taskbar", "set_title", "set_title_bar_style",
                 "set_visible_on_all_workspaces", "show", "start_resize_dragging", "unmaximize", "unminimize"});
  }

 private:
  // Wraps a read function as a handler that resolves the window first, so read always gets an
  // existing one.
  void query(std::string command, WindowQuery read) {
    // The name is copied into both the table key and the lambda, which needs it later for error
    // texts. Moving it into the first argument could leave the capture with an emptied string, as
    // the order in which arguments are evaluated is not fixed.
    on(command, [command, read](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, command);
      if (!window) return tl::unexpected(window.error());
      return read(app, **window);
    });
  }

  // Guards themes_; hold it for every read and write of the map.
  std::mutex mutex_;
  // Window label to "light" or "dark". Null is never stored: it removes the entry.
  std::map<std::string, std::string> themes_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace palvren::shell::core
