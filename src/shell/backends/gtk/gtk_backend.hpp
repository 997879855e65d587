#pragma once
// The shell's backend on GTK 3 with WebKitGTK 4.1: real windows on a Linux
// desktop, each with a WebKit web view, and the GTK main loop as the
// shell's main thread.
//
//   auto backend = palvren::shell::gtk::make_backend_if_available();  // nullptr: stay headless
//   shell::ShellOptions options;
//   options.backend = backend;  // nullptr keeps the headless default
//
// The choice follows the environment variable PALVREN_SHELL_BACKEND:
//   "headless"        never a window (nullptr)
//   "gtk"             GTK even without DISPLAY/WAYLAND_DISPLAY (nullptr when
//                     GTK cannot open a display)
//   unset, "auto"     GTK when a display is present, else nullptr
//
// What the backend does for the shell:
//   - one GtkWindow per WebviewWindow with its configuration's size, minimum
//     and maximum size, position (the shell has already centred it),
//     decorations, transparency, always-on-top, skip-taskbar, fullscreen and
//     visibility; panels are undecorated utility windows that never take
//     focus; focus changes, moves, resizes and the close button come back as
//     window events (the close button only asks: the shell decides)
//   - the application's pages under "app://localhost/..." from the
//     application's AssetResolver (a custom URI scheme, secure and
//     CORS-enabled); other hosts of the scheme get 404; nothing is read from
//     disk or the network for them
//   - the page bridge (page_bridge.hpp): page messages go to the window's
//     Webview, the shell's replies and events are evaluated in the page in
//     order, held back while a page is loading
//   - the Webview's URL follows what the view actually shows (links,
//     redirects, history), so the command authority sees the real origin
//   - monitors from GDK; the activation policy is recorded only (a macOS
//     notion)
//   - status items on libayatana-appindicator3 (status_item.cpp): the image
//     as a PNG file in a folder of this run under $XDG_RUNTIME_DIR (removed
//     when the loop ends), the menu as a GtkMenu, the title as the
//     indicator's label; the desktop shows it where a StatusNotifierItem
//     host has registered with "org.kde.StatusNotifierWatcher" on the
//     session bus, which status_item_shown() follows; without one that is
//     logged once and the item is kept
//   - panels are on every workspace (sticky); full-screen changes the
//     window system makes come back as FullscreenChanged
//   - the application menu as a GtkMenuBar above the main window's web view
//     (menu_bar.cpp), with its accelerators (Cmd as Ctrl); the predefined
//     edit, minimise, maximise, full-screen and about items work; Services,
//     Hide and Hide Others are left out
//   - start_dragging: the window moves with the held pointer button
//   - global shortcuts through keybinder on X11 (shortcuts.cpp); none on
//     Wayland
// Not here: maximising through the shell.
//
// Threads: GTK is initialised on the thread that first creates a backend;
// that thread must build and run every application on it. Every method of
// GtkBackend below is for that thread, except monitors() and
// primary_monitor() (any thread).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/backend.hpp"

namespace palvren::shell::gtk {

inline constexpr const char* kBackendEnv = "PALVREN_SHELL_BACKEND";

enum class BackendChoice { Auto, Headless, Gtk };
// "headless", "gtk", "auto" (case-insensitive); unset or empty is Auto;
// nullopt for anything else.
std::optional<BackendChoice> parse_backend_choice(std::string_view text);
// From PALVREN_SHELL_BACKEND; an unknown value is logged and taken as Auto.
BackendChoice backend_choice_from_env();
// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_present();

struct GtkBackendOptions {
  // Keeps no website data (storage, cache, cookies) on disk; tests use it.
  bool ephemeral = false;
  // The program's name for the desktop (GLib's program name: the X11 window
  // instance name and the Wayland application id, which a desktop matches
  // with the desktop entry of the same name; also the folder name of the
  // web views' own data). Taken when GTK is first initialised.
  std::string program_name = "palvren-desktop";
};

// nullptr when `choice` (default: from the environment) asks for the
// headless backend, when no display is present in Auto, or when GTK cannot
// be initialised; the reason is logged.
std::shared_ptr<Backend> make_backend_if_available(GtkBackendOptions options = {});
std::shared_ptr<Backend> make_backend_if_available(BackendChoice choice, GtkBackendOptions options = {});


class GtkBackend final : public Backend {
 public:
  // Initialises GTK (once per process) on the calling thread.
  static tl::expected<std::shared_ptr<GtkBackend>, std::string> create(GtkBackendOptions options = {});
  ~GtkBackend() override;

  std::unique_ptr<EventLoop> create_event_loop() override;
  tl::expected<std::unique_ptr<WebviewWindow::Backend>, std::string> create_window(
      const WindowConfig& config) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void set_activation_policy(ActivationPolicy policy) override;
  // GLib's application name and GDK's program class (the X11 window class)
  // become the product name; the icon, at the sizes a desktop asks for,
  // becomes every window's default icon and About's logo.
  void set_identity(const PackageInfo& package, const std::optional<StatusItemImage>& icon) override;
  tl::expected<void, std::string> create_status_item(const StatusItemDescription& description,
                                                     MenuActivated on_choose) override;
  tl::expected<void, std::string> set_status_item_menu(const std::string& id,
                                                       const std::vector<MenuEntry>& menu) override;
  tl::expected<void, std::string> set_status_item_image(const std::string& id, const StatusItemImage& image,
                                                        bool as_template) override;
  tl::expected<void, std::string> set_status_item_title(const std::string& id, const std::string& title) override;
  // A made item while a StatusNotifierItem host has registered with the
  // session bus's watcher (followed as watcher and hosts come and go).
  bool status_item_shown() const override;
  void set_app_menu(const std::vector<MenuEntry>& menus, MenuActivated on_choose) override;
  std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> shortcut_grabber() override;

  // ---- for tests and diagnostics (main thread) ---------------------------------
  using EvalResult = tl::expected<nlohmann::json, std::string>;
  // Evaluates `script` in the page of the window `label` after every message
  // already sent to that page; `done` gets the script's value as JSON
  // (undefined as null), or the error.
  void evaluate(std::string_view label, std::string script, std::function<void(EvalResult)> done);
  // Writes the visible part of the window's page as a PNG file.
  void snapshot(std::string_view label, std::filesystem::path png,
                std::function<void(tl::expected<void, std::string>)> done);
  // Asks the window to close as its close button does.
  bool request_close(std::string_view label);
  // What the window system has of the window `label`; nullopt without one.
  struct NativeState {
    bool mapped = false;
    bool decorated = false;
    bool accepts_focus = false;
    bool active = false;   // holds the keyboard focus
    bool utility = false;  // typed as a utility window
    bool keep_above = false;
    // The X window's own state says every workspace (_NET_WM_STATE_STICKY,
    // or _NET_WM_DESKTOP 0xFFFFFFFF), as the window manager keeps it.
    bool on_all_workspaces = false;
    // The window on the screen, in points.
    int x = 0, y = 0, width = 0, height = 0;
    // Labels of the menu bar's top-level menus (empty without a menu bar).
    std::vector<std::string> menu_bar;
  };
  std::optional<NativeState> native_state(std::string_view label) const;

  // What the indicator of the status item `id` holds; nullopt without one.
  struct StatusItemState {
    bool active = false;         // the indicator's status is active
    std::string title;           // its label (the recording timer)
    std::string tooltip;         // its title
    std::filesystem::path icon;  // the PNG file it shows
    // The menu's entries: labels, "-" for separators, "(off) " before a
    // disabled item's label.
    std::vector<std::string> menu;
  };
  std::optional<StatusItemState> status_item_state(const std::string& id) const;
  // Whether a StatusNotifierItem host was found (nullopt: not looked yet).
  std::optional<bool> status_item_host_present() const;
  // The folder of this run's status-item images (nullopt: none yet, or the
  // run has ended and it is gone).
  std::optional<std::filesystem::path> status_item_folder() const;
  // Activates the status item's menu item `item_id` as a click does.
  bool choose_status_item(const std::string& id, const std::string& item_id);
  // Activates the menu bar's item `item_id` as a click does.
  bool choose_app_menu_item(const std::string& item_id);
  // Lets the menu bar's window handle a key combination as if typed there
  // (an accelerator text as in MenuEntry); false when nothing took it.
  bool press_app_menu_accelerator(const std::string& accelerator);
  // Writes the whole screen as a PNG file.
  tl::expected<void, std::string> screenshot(const std::filesystem::path& png) const;
  struct Shared;

 private:
  explicit GtkBackend(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace palvren::shell::gtk
