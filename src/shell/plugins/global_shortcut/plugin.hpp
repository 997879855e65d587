#pragma once
// The global-shortcut plugin ("global-shortcut"): pages register system-wide
// key combinations; each press and release reaches the registering window
// as the event "global-shortcut://event" {"shortcut": text as registered,
// "state": "Pressed" | "Released"}.
//
//   register   {"shortcuts": [text, ...]} (or "shortcut": text)
//   unregister the same
//
// Accelerator texts are modifiers joined by "+" before the key:
// CommandOrControl / CmdOrCtrl / Cmd / Command / Control / Ctrl (all the
// Control key here), Alt / Option, Shift, Super / Meta. A combination needs
// Control, Alt or Super: a key alone (or with Shift) is refused.
//
// Headless: the backend's simulated grabs; tests press registered
// combinations with fire(). GTK: the combinations are grabbed on X11
// (keybinder). On a display without grabs (Wayland) registering fails with
// "global shortcuts are not available on this display" and registers
// nothing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::global_shortcut {

inline constexpr const char* kPluginName = "global-shortcut";
inline constexpr const char* kShortcutEvent = "global-shortcut://event";
inline constexpr const char* kNoGrabsError = "global shortcuts are not available on this display";

struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // lower case for letters ("k", "f5", "space")

  // Canonical text ("Control+Shift+k") and the GTK form ("<Control><Shift>k").
  std::string text() const;
  std::string gtk() const;
  bool operator==(const Accelerator&) const = default;
  bool operator<(const Accelerator& other) const { return text() < other.text(); }
};
tl::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// What grabs the combinations from the system (the GTK backend's keybinder
// on X11). `on_key` is called on the main thread with true for a press and
// false for a release.
class ShortcutGrabber {
 public:
  virtual ~ShortcutGrabber() = default;
  virtual tl::expected<void, std::string> grab(const Accelerator& accelerator, std::function<void(bool)> on_key) = 0;
  virtual void ungrab(const Accelerator& accelerator) = 0;
};

class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(App app) : app_(std::move(app)) {}
  void set_grabber(std::shared_ptr<ShortcutGrabber> grabber);

  tl::expected<void, std::string> register_shortcut(const std::string& window_label, const std::string& text);
  tl::expected<void, std::string> unregister_shortcut(const std::string& text);
  bool is_registered(const std::string& text) const;
  // The combination was pressed (or released): the event goes to the window
  // that registered it. False when it is not registered.
  bool fire(const std::string& text, bool pressed);

 private:
  struct Registration {
    std::string window_label;
    std::string text;
  };
  bool deliver(const Accelerator& accelerator, bool pressed);

  App app_;
  mutable std::mutex mutex_;
  std::shared_ptr<ShortcutGrabber> grabber_;
  std::map<Accelerator, Registration> registered_;
};

std::shared_ptr<GlobalShortcuts> shortcuts(const App& app);
std::unique_ptr<Plugin> make_plugin();

}  // namespace palvren::shell::plugins::global_shortcut
