/*
 * Turns accelerator texts into a canonical Accelerator and keeps a mutex-guarded map from each one
 * to the window that asked for it. The plugin's set-up places the GlobalShortcuts registry in the
 * app and hands it the backend's grabber; the register and unregister commands then look the
 * registry up there. Registering records the combination before grabbing it, and the grab's
 * callback finds the registry again through the app and passes the key press to deliver, which
 * emits the event to the window. The mutex is held only around the map and the grabber pointer,
 * not during calls to the grabber or a window.
 */
#include "shell/plugins/global_shortcut/plugin.hpp"

#include <cctype>

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/backend.hpp"
#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::plugins::global_shortcut {
namespace {

std::string lower(std::string_view text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts of one invocation: "shortcuts" (array) or "shortcut".
tl::expected<std::vector<std::string>, std::string> texts_of(const InvokeRequest& request) {
  std::vector<std::string> texts;
  const auto& args = request.args;
  if (args.is_object()) {
    // An array under "shortcuts" wins over "shortcut"; if it is empty, the result is an empty list
    // and the command succeeds without doing anything. A "shortcuts" that is no array is passed
    // over, and "shortcut" is tried next.
    if (auto many = args.find("shortcuts"); many != args.end() && many->is_array()) {
      for (const auto& t : *many) {
        if (!t.is_string()) return tl::unexpected(std::string("invalid args `shortcuts`: expected a list of texts"));
        texts.push_back(t.get<std::string>());
      }
      return texts;
    }
    if (auto one = args.find("shortcut"); one != args.end() && one->is_string()) {
      texts.push_back(one->get<std::string>());
      return texts;
    }
  }
  return tl::unexpected(std::string("invalid args `shortcuts`: missing required key shortcuts"));
}

class GlobalShortcutPlugin final : public SyncPlugin {
 public:
  GlobalShortcutPlugin() : SyncPlugin(kPluginName) {
    on("register", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto texts = texts_of(request);
      if (!texts) return tl::unexpected(texts.error());
      // Every text is checked before any is registered.
      for (const auto& text : *texts) {
        if (auto parsed = parse_accelerator(text); !parsed) return tl::unexpected(parsed.error());
      }
      auto registry = shortcuts(app);
      for (const auto& text : *texts) {
        if (auto r = registry->register_shortcut(request.window_label, text); !r) return tl::unexpected(r.error());
      }
      return nlohmann::json();
    });
    on("unregister", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto texts = texts_of(request);
      if (!texts) return tl::unexpected(texts.error());
      auto registry = shortcuts(app);
      for (const auto& text : *texts) {
        if (auto r = registry->unregister_shortcut(text); !r) return tl::unexpected(r.error());
      }
      return nlohmann::json();
    });
  }

  tl::expected<void, std::string> setup(App& app) override {
    // The registry has to be managed by the app, since both the commands and the grab callbacks
    // find it by its type. A null grabber is allowed here: register_shortcut then answers with
    // kNoGrabsError.
    auto registry = std::make_shared<GlobalShortcuts>(app);
    // The desktop's own grabs, where it has them.
    registry->set_grabber(app.core().backend().shortcut_grabber());
    app.manage(std::move(registry));
    return {};
  }
};

}  // namespace

// The modifiers come out in a fixed order, whatever order the user wrote them in. Accelerator's
// operator< compares this text, so it decides which combinations count as the same key in the
// registry: "Shift+Ctrl+K" and "CmdOrCtrl+Shift+KeyK" both become "Control+Shift+k".
std::string Accelerator::text() const {
  std::string out;
  if (control) out += "Control+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + key;
}

std::string Accelerator::gtk() const {
  std::string out;
  if (control) out += "<Control>";
  if (alt) out += "<Alt>";
  if (shift) out += "<Shift>";
  if (super) out += "<Super>";
  return out + key;
}

// Splits at each "+", reads all parts but the last as modifiers and the last as the key. Case does
// not matter, and a repeated modifier just sets its flag again.
tl::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is <= so that a text ending in "+" still yields a last, empty part: "Control+" gives
  // "Control" and "", which the check below refuses. An empty text gives one empty part and is
  // refused the same way.
  while (start <= text.size()) {
    const auto plus = text.find('+', start);
    const auto end = plus == std::string_view::npos ? text.size() : plus;
    parts.emplace_back(text.substr(start, end - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return tl::unexpected(fmt::format("invalid shortcut `{}`", text));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto m = lower(parts[i]);
    if (m == "commandorcontrol" || m == "cmdorctrl" || m == "cmd" || m == "command" || m == "control" ||
        m == "ctrl") {
      accelerator.control = true;
    } else if (m == "alt" || m == "option") {
      accelerator.alt = true;
    } else if (m == "shift") {
      accelerator.shift = true;
    } else if (m == "super" || m == "meta") {
      accelerator.super = true;
    } else {
      return tl::unexpected(fmt::format("invalid shortcut `{}`: unknown modifier `{}`", text, parts[i]));
    }
  }
  auto key = lower(parts.back());
  // The size checks keep a bare "key" or "digit" from being cut down to an empty key. "KeyK" is
  // lowered to "keyk" and leaves "k"; "Digit1" leaves "1".
  if (key.size() > 3 && key.rfind("key", 0) == 0) key = key.substr(3);        // "KeyK"
  if (key.size() > 5 && key.rfind("digit", 0) == 0) key = key.substr(5);      // "Digit1"
  accelerator.key = std::move(key);
  // A key alone, or with Shift only, is typing: grabbed, it would take
  // every such key press from every other program on the desktop.
  if (!accelerator.control && !accelerator.alt && !accelerator.super) {
    return tl::unexpected(fmt::format("invalid shortcut `{}`: a global shortcut needs Control, Alt or Super", text));
  }
  return accelerator;
}

void GlobalShortcuts::set_grabber(std::shared_ptr<ShortcutGrabber> grabber) {
  std::lock_guard lock(mutex_);
  grabber_ = std::move(grabber);
}

// Records the combination first and grabs it afterwards, taking the record back if the grab fails.
// A combination already held, by this or another window, is refused rather than moved to the new
// window.
tl::expected<void, std::string> GlobalShortcuts::register_shortcut(const std::string& window_label,
                                                                   const std::string& text) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return tl::unexpected(accelerator.error());
  std::shared_ptr<ShortcutGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    if (!grabber_) return tl::unexpected(std::string(kNoGrabsError));
    if (registered_.count(*accelerator)) return tl::unexpected(fmt::format("shortcut `{}` is already registered", text));
    // The text is stored as the page wrote it, because the event reports that spelling and not the
    // canonical one.
    registered_[*accelerator] = Registration{window_label, text};
    grabber = grabber_;
  }
  {
    // The grab runs without the lock, since deliver takes the same non-recursive mutex and a
    // callback made during the grab would otherwise deadlock. The callback holds the app core
    // weakly, so an outstanding grab does not keep the application alive, and a key press after
    // its end is dropped.
    std::weak_ptr<AppCore> weak = app_.core_ptr();
    const Accelerator grabbed = *accelerator;
    auto grab = grabber->grab(grabbed, [weak, grabbed](bool pressed) {
      auto core = weak.lock();
      if (!core) return;
      if (auto registry = core->handle().try_state<GlobalShortcuts>()) registry->deliver(grabbed, pressed);
    });
    if (!grab) {
      std::lock_guard lock(mutex_);
      registered_.erase(*accelerator);
      return tl::unexpected(grab.error());
    }
  }
  return {};
}

// Unregistering a combination that is not registered succeeds and leaves the grabber alone. Any
// spelling of the same combination works, as the lookup uses the parsed form.
tl::expected<void, std::string> GlobalShortcuts::unregister_shortcut(const std::string& text) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return tl::unexpected(accelerator.error());
  std::shared_ptr<ShortcutGrabber> grabber;
  {
    std::lock_guard lock(mutex_);
    if (!registered_.erase(*accelerator)) return {};
    grabber = grabber_;
  }
  if (grabber) grabber->ungrab(*accelerator);
  return {};
}

bool GlobalShortcuts::is_registered(const std::string& text) const {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return false;
  std::lock_guard lock(mutex_);
  return registered_.count(*accelerator) != 0;
}

// Takes the same path through deliver as a real key press, without involving the grabber. A text
// that does not parse gives false.
bool GlobalShortcuts::fire(const std::string& text, bool pressed) {
  auto accelerator = parse_accelerator(text);
  return accelerator && deliver(*accelerator, pressed);
}

// Copies the registration under the lock and emits after releasing it, so event handling cannot
// block or re-enter the registry while it is locked. The result tells whether the combination was
// registered, not whether the window still exists: with the window gone it is still true.
bool GlobalShortcuts::deliver(const Accelerator& accelerator, bool pressed) {
  Registration registration;
  {
    std::lock_guard lock(mutex_);
    auto it = registered_.find(accelerator);
    if (it == registered_.end()) return false;
    registration = it->second;
  }
  nlohmann::json payload = {{"shortcut", registration.text}, {"state", pressed ? "Pressed" : "Released"}};
  if (auto window = app_.get_webview_window(registration.window_label)) {
    (void)window->emit(kShortcutEvent, std::move(payload));
  }
  return true;
}

std::shared_ptr<GlobalShortcuts> shortcuts(const App& app) { return app.try_state<GlobalShortcuts>(); }

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace palvren::shell::plugins::global_shortcut
