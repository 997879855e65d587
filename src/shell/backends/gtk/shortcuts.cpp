#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/backends/gtk/desktop_parts.hpp"
#include "shell/backends/gtk/gtk_window.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <gdk/gdkx.h>
#include <keybinder.h>
#include <X11/Xlib.h>

namespace palvren::shell::gtk {
namespace {

using plugins::global_shortcut::Accelerator;
using plugins::global_shortcut::ShortcutGrabber;

// How long a grab asked from another thread waits for the GTK thread.
constexpr std::chrono::seconds kGrabAnswerLimit{10};

// One grabbed combination. Its key's release comes to the root window
// while the grab holds the keyboard (from the press until the release).
struct Grab {
  std::function<void(bool)> on_key;
  unsigned keycode = 0;
  bool pressed = false;
};

class X11Grabber final : public ShortcutGrabber, public std::enable_shared_from_this<X11Grabber> {
 public:
  X11Grabber() {
    keybinder_init();
    // Matched by key and modifiers as grabbed: cooked matching takes Shift
    // as part of the key ("K") and so misses Shift combinations.
    keybinder_set_use_cooked_accelerators(FALSE);
    root_ = gdk_get_default_root_window();
    if (root_ != nullptr) {
      g_object_ref(root_);
      gdk_window_add_filter(root_, &X11Grabber::on_root_event, this);
    }
  }
  ~X11Grabber() override {
    for (auto& [keystring, grab] : grabs_) keybinder_unbind_all(keystring.c_str());
    grabs_.clear();
    if (root_ != nullptr) {
      gdk_window_remove_filter(root_, &X11Grabber::on_root_event, this);
      g_object_unref(root_);
    }
  }

  tl::expected<void, std::string> grab(const Accelerator& accelerator, std::function<void(bool)> on_key) override {
    if (on_gtk_thread()) return grab_now(accelerator, std::move(on_key));
    // Grabs are made on the GTK thread; the caller gets their outcome. A
    // GTK thread that does not answer in time (its loop has ended) gets the
    // grab called off, so nothing is grabbed behind the caller's back.
    struct Outcome {
      std::mutex mutex;
      std::condition_variable answered;
      std::optional<tl::expected<void, std::string>> result;
      bool called_off = false;
    };
    auto outcome = std::make_shared<Outcome>();
    run_on_gtk([weak = weak_from_this(), accelerator, on_key = std::move(on_key), outcome]() mutable {
      std::lock_guard lock(outcome->mutex);
      if (outcome->called_off) return;
      auto self = weak.lock();
      outcome->result = self ? self->grab_now(accelerator, std::move(on_key))
                             : tl::expected<void, std::string>(tl::unexpected(std::string("the shortcut grabber is gone")));
      outcome->answered.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    if (!outcome->answered.wait_for(lock, kGrabAnswerLimit, [&] { return outcome->result.has_value(); })) {
      outcome->called_off = true;
      return tl::unexpected(fmt::format("shortcut `{}`: the display did not answer", accelerator.text()));
    }
    return std::move(*outcome->result);
  }

  void ungrab(const Accelerator& accelerator) override {
    if (!on_gtk_thread()) {
      run_on_gtk([weak = weak_from_this(), accelerator] {
        if (auto self = weak.lock()) self->ungrab_now(accelerator);
      });
      return;
    }
    ungrab_now(accelerator);
  }

 private:
  static std::string keystring_of(const Accelerator& accelerator, guint key) {
    std::string out;
    if (accelerator.control) out += "<Control>";
    if (accelerator.alt) out += "<Alt>";
    if (accelerator.shift) out += "<Shift>";
    if (accelerator.super) out += "<Super>";
    const char* name = gdk_keyval_name(key);
    return out + (name != nullptr ? name : "");
  }

  tl::expected<void, std::string> grab_now(const Accelerator& accelerator, std::function<void(bool)> on_key) {
    const guint key = keyval_of(accelerator.key);
    if (key == 0) return tl::unexpected(fmt::format("shortcut `{}`: no such key here", accelerator.text()));
    const std::string keystring = keystring_of(accelerator, key);
    if (grabs_.count(keystring) != 0) return tl::unexpected(fmt::format("shortcut `{}` is grabbed already", keystring));
    auto grab = std::make_unique<Grab>();
    grab->on_key = std::move(on_key);
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      grab->keycode = XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(display), key);
    }
    if (keybinder_bind(keystring.c_str(), &X11Grabber::on_press, grab.get()) == FALSE) {
      return tl::unexpected(fmt::format("shortcut `{}` could not be grabbed (another program holds it?)",
                                        accelerator.text()));
    }
    grabs_.emplace(keystring, std::move(grab));
    return {};
  }

  void ungrab_now(const Accelerator& accelerator) {
    const guint key = keyval_of(accelerator.key);
    if (key == 0) return;
    const std::string keystring = keystring_of(accelerator, key);
    auto it = grabs_.find(keystring);
    if (it == grabs_.end()) return;
    keybinder_unbind_all(keystring.c_str());
    grabs_.erase(it);
  }

  static void on_press(const char*, void* data) {
    auto* grab = static_cast<Grab*>(data);
    grab->pressed = true;
    if (grab->on_key) grab->on_key(true);
  }

  static GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    auto* grabber = static_cast<X11Grabber*>(self);
    for (auto& [keystring, grab] : grabber->grabs_) {
      if (!grab->pressed || grab->keycode != event->xkey.keycode) continue;
      grab->pressed = false;
      // The callback may ungrab: keep the grab alive while it runs.
      auto on_key = grab->on_key;
      if (on_key) on_key(false);
      break;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkWindow* root_ = nullptr;
  std::map<std::string, std::unique_ptr<Grab>> grabs_;
};

}  // namespace

std::shared_ptr<ShortcutGrabber> make_x11_grabber() {
  GdkDisplay* display = gdk_display_get_default();
  // Wayland has no system-wide key grabs for applications.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_shared<X11Grabber>();
}

}  // namespace palvren::shell::gtk
