/*
 * Builds the application menu bar and acts on the ids its entries send back. The two sides meet
 * only through id strings: build_menu gives each custom item an id and handle_menu_events compares
 * against the same text, so an id has to change in both places. Focus queries that fail count as
 * not focused, both for the console and for closing.
 */
#include "macos/shell/menu.hpp"

#include "app/main_window.hpp"
#include "services/app_handle_ext/app_handle_ext.hpp"
#include "shell/window_queries.hpp"

namespace palvren::macos::menu {
namespace {

using shell::MenuEntry;

// Placed in both the File and the Window menu; the shared id lets one branch of handle_menu_events
// serve both.
MenuEntry close_window() { return MenuEntry::item("cmd_w", "Close Window", true, "Cmd+w"); }

// The web inspector is for the developers: a development build offers it in
// the Help menu, an optimised build has no such item.
#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

// The inspector of the focused window, else of the main window.
void open_dev_console(const shell::App& app) {
  std::shared_ptr<shell::WebviewWindow> target;
  // The loop runs on after a match, so if several windows report focus the last one in the list is
  // taken.
  for (const auto& window : app.webview_windows()) {
    auto focused = shell::query_is_focused(*window);
    if (focused && *focused) target = window;
  }
  if (!target) target = app.get_webview_window(app::kMainWindow);
  if (target) (void)target->open_devtools();
}

}  // namespace

// The bar is filled in display order. Predefined entries carry no id that handle_menu_events looks
// for.
tl::expected<std::vector<MenuEntry>, std::string> build_menu(shell::App& app) {
  std::vector<MenuEntry> bar;
  bar.push_back(MenuEntry::submenu(
      app.package_info().name,
      {MenuEntry::predefined("about"), MenuEntry::item("check_for_updates", "Check for Updates"), MenuEntry::separator(),
       MenuEntry::item("open_settings", "Settings\u2026", true, "Cmd+,"), MenuEntry::separator(),
       MenuEntry::predefined("services"), MenuEntry::separator(), MenuEntry::predefined("hide"),
       MenuEntry::predefined("hide_others"), MenuEntry::separator(),
       MenuEntry::item("quit_palvren", "Quit Palvren", true, "Cmd+q")}));
  bar.push_back(MenuEntry::submenu("File", {close_window()}));
  bar.push_back(MenuEntry::submenu(
      "Edit", {MenuEntry::predefined("undo"), MenuEntry::predefined("redo"), MenuEntry::separator(),
               MenuEntry::predefined("cut"), MenuEntry::predefined("copy"), MenuEntry::predefined("paste"),
               MenuEntry::predefined("select_all"), MenuEntry::separator()}));
  bar.push_back(MenuEntry::submenu("View", {MenuEntry::predefined("fullscreen")}));
  bar.push_back(MenuEntry::submenu("Window", {MenuEntry::predefined("minimize"), MenuEntry::predefined("maximize"),
                                              MenuEntry::separator(), close_window()}));
  if (kDevelopmentBuild) {
    bar.push_back(
        MenuEntry::submenu("Help", {MenuEntry::item("open_dev_console", "Open Dev Console", true, "Cmd+Shift+Alt+9")}));
  }
  return bar;
}

// Null also when the main window exists but lacks focus, so Cmd+W pressed over another window
// leaves the main window open.
std::shared_ptr<shell::WebviewWindow> maybe_get_main_window(const shell::App& app) {
  for (const auto& window : app.webview_windows()) {
    if (window->label() != app::kMainWindow) continue;
    auto focused = shell::query_is_focused(*window);
    if (focused && *focused) return window;
  }
  return nullptr;
}

void handle_menu_events(shell::App& app, const std::string& id) {
  // Closing a window changes no setting: the toolbar keeps following its
  // rule, so a running recording stays in view.
  if (id == "cmd_w") {
    if (auto main = maybe_get_main_window(app)) (void)main->close();
  } else if (id == "quit_palvren") {
    services::ext(app).exit_app();
  } else if (id == "open_settings") {
    // The window is brought forward before the event goes out, so the user is already looking at
    // the page that reacts to it.
    app::show_and_focus_main_window(app);
    (void)app.emit("open-desktop-settings");
  } else if (id == "open_dev_console" && kDevelopmentBuild) {
    open_dev_console(app);
  } else if (id == "check_for_updates") {
    app::show_and_focus_main_window(app);
    (void)app.emit("tray-check-updates", nlohmann::json("app_menu"));
  }
}

}  // namespace palvren::macos::menu
