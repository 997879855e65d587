#pragma once
// What a windowing toolkit provides to the shell: the main event loop, the
// native side of each window with its webview, and the monitors. The shell
// keeps the model (state, recorded operations, events, focus rule) and calls
// the backend for the native effect; the backend reports back what the
// system or the user did.
//
// Threads: every call into a backend object is made on the main thread (the
// thread inside EventLoop::run), except create_event_loop() and, before the
// loop runs, calls made on the thread that builds the application. Only
// EventLoop::wake() and EventLoop::stop() are called from any thread.
//
// The headless backend (shell/headless_backend.hpp) runs without any display;
// a toolkit backend (GTK with WebKitGTK, say) implements the same interfaces:
// its loop is the toolkit's main loop, wake() schedules an idle callback,
// window operations act on real windows, pages are served from the
// application's AssetResolver under its own URI scheme and page messages
// travel through Webview::handle_ipc_message() and Webview::set_message_sink().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/desktop_chrome.hpp"
#include "shell/window.hpp"

namespace palvren::shell {

namespace plugins::global_shortcut {
class ShortcutGrabber;
}

// The shell's side of the event loop.
class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Runs the work posted to the main thread (called after wake()).
  virtual void process_posted() = 0;
  // The user activated the application again (Dock icon, second launch).
  virtual void reopen() = 0;
  // The system asks the application to quit (logout, Quit from the Dock):
  // an exit request with code 0.
  virtual void quit() = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs the loop on the calling thread until stop(). Calls
  // host.process_posted() soon after every wake(), on this thread.
  virtual void run(LoopHost& host) = 0;
  // Any thread: makes the loop call process_posted().
  virtual void wake() = 0;
  // Any thread (also from inside process_posted()): run() returns once the
  // current callback is done. A stop before run() makes run() return at once.
  virtual void stop() = 0;
};

// The native side of one window and its webview. The shell has updated its
// model before each call; a call only carries the effect out. What a backend
// cannot do it leaves to these defaults, which do nothing.
class WebviewWindow::Backend {
 public:
  virtual ~Backend() = default;
  // Called once, right after the window exists. Native events reach the
  // shell through window->report(), page messages through
  // window->webview().handle_ipc_message(); replies and events for the page
  // come out of the sink set with window->webview().set_message_sink().
  virtual void attach(std::weak_ptr<WebviewWindow> /*window*/) {}
  // Shows the window; `focus` false for panels and for windows created
  // without focus.
  virtual void show(bool /*focus*/) {}
  virtual void hide() {}
  virtual void set_focus() {}
  virtual void set_size(LogicalSize /*size*/) {}
  virtual void set_position(LogicalPosition /*position*/) {}
  virtual void set_always_on_top(bool /*on*/) {}
  virtual void set_fullscreen(bool /*on*/) {}
  virtual void set_minimized(bool /*on*/) {}
  virtual void set_panel(bool /*on*/) {}
  virtual void set_title(const std::string& /*title*/) {}
  // `url` is absolute (app pages as "app://localhost/<path>").
  virtual void navigate(const std::string& /*url*/) {}
  virtual void eval(const std::string& /*script*/) {}
  virtual void open_devtools() {}
  // Lets the user move the window with the pointer button that is held
  // down now (nothing when none is).
  virtual void start_dragging() {}
  // Releases the native window. The shell reports Destroyed itself.
  virtual void destroy() {}
  // Whether the shown window can be seen on screen (false when fully
  // covered); nullopt when the backend cannot tell. Main thread.
  virtual std::optional<bool> is_visible_on_screen() { return std::nullopt; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once per Application::run(), on the thread that runs it.
  virtual std::unique_ptr<EventLoop> create_event_loop() = 0;
  // `config` holds the placed geometry and the absolute URL.
  virtual tl::expected<std::unique_ptr<WebviewWindow::Backend>, std::string> create_window(
      const WindowConfig& config) = 0;
  // Every monitor, the primary first. Any thread.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  // Who the application is (name, version, identifier) and its icon, if it
  // has one: the window class, the windows' icon and About use them. Called
  // once, on the main thread, before any window or menu is made.
  virtual void set_identity(const PackageInfo& /*package*/, const std::optional<StatusItemImage>& /*icon*/) {}

  // The status item (main thread). A backend without one accepts and
  // ignores these; a backend that cannot build the item fails create.
  // `on_choose` is called on the main thread with a chosen item's id.
  virtual tl::expected<void, std::string> create_status_item(const StatusItemDescription& /*description*/,
                                                             MenuActivated /*on_choose*/) {
    return {};
  }
  virtual tl::expected<void, std::string> set_status_item_menu(const std::string& /*id*/,
                                                               const std::vector<MenuEntry>& /*menu*/) {
    return {};
  }
  virtual tl::expected<void, std::string> set_status_item_image(const std::string& /*id*/,
                                                                const StatusItemImage& /*image*/,
                                                                bool /*as_template*/) {
    return {};
  }
  virtual tl::expected<void, std::string> set_status_item_title(const std::string& /*id*/,
                                                                const std::string& /*title*/) {
    return {};
  }
  // Whether a status item of this application is on the desktop now: made,
  // and shown by a host (a panel's tray). Any thread. A backend without
  // status items answers false: nothing shows them.
  virtual bool status_item_shown() const { return false; }
  // The application menu bar: its top-level menus. Called once, after the
  // context's windows exist; `on_choose` may be called from the main thread.
  virtual void set_app_menu(const std::vector<MenuEntry>& /*menus*/, MenuActivated /*on_choose*/) {}
  // What grabs system-wide key combinations for the global-shortcut plugin;
  // nullptr when this desktop has no such grabs (then only tests fire them).
  virtual std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> shortcut_grabber() { return nullptr; }
};

}  // namespace palvren::shell
