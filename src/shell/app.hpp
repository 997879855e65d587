#pragma once
// The application handle. Cheap to copy; every copy reaches the same
// application: its state registry, events, windows, main thread, paths and
// task runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/command.hpp"
#include "shell/event.hpp"
#include "shell/paths.hpp"
#include "shell/window.hpp"

namespace palvren::rt {
class Runtime;
}

namespace palvren::shell {

class AppCore;
class AssetResolver;

struct PackageInfo {
  std::string name = "Palvren";
  std::string product_name = "Palvren";
  std::string version = "0.0.0";
  std::string identifier = "com.palvren.desktop";
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);

  // ---- state registry ------------------------------------------------------
  // Registers `value` under T. Refused (returns false, `value` is dropped,
  // the first value stays) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered T. A type that was never registered is a programming
  // error: the process ends with a message naming the type.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // The registered T, or nullptr.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(try_state_erased(typeid(T)));
  }

  // ---- events ---------------------------------------------------------------
  // To every native listener and every webview; source native.
  bool emit(std::string_view event, Json payload = nullptr) const;
  // To native listeners and to the webview(s) of the window `label`.
  bool emit_to(std::string_view label, std::string_view event, Json payload = nullptr) const;
  // Delivers an event as sent by `event.source` (pages use this path).
  bool dispatch_event(Event event) const;
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId once(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // ---- main thread ------------------------------------------------------------
  // Posts `task` to the main thread (FIFO). False when the loop has ended;
  // the task is then dropped.
  bool run_on_main_thread(std::function<void()> task) const;
  bool is_main_thread() const;

  // ---- lifecycle ---------------------------------------------------------------
  // Requests an orderly exit with `code` (ExitRequested, then Exit).
  void exit(int code) const;
  // Exits and starts the executable again with the same arguments.
  void restart() const;
  const std::vector<std::string>& args() const;  // argv, program path first

  // ---- windows -------------------------------------------------------------------
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const;
  std::vector<std::shared_ptr<WebviewWindow>> webview_windows() const;
  // Creates a window (on the main thread; blocks until it exists when called
  // elsewhere). Error when the label is taken or the loop has ended.
  tl::expected<std::shared_ptr<WebviewWindow>, std::string> create_window(WindowConfig config) const;
  std::optional<Monitor> primary_monitor() const;
  std::vector<Monitor> available_monitors() const;
  void set_activation_policy(ActivationPolicy policy) const;
  ActivationPolicy activation_policy() const;

  // ---- commands ---------------------------------------------------------------------
  // Checks `request` with the command authority and runs it: plugin commands
  // on their plugin, the rest on the command handler.
  rt::Task<CommandResult> invoke(InvokeRequest request) const;

  // ---- environment ----------------------------------------------------------------------
  const Paths& path() const;
  rt::Runtime& runtime() const;
  const PackageInfo& package_info() const;
  // The Context's configuration object of `plugin` ("updater",
  // "deep-link"), or null when it has none.
  nlohmann::ordered_json plugin_config(std::string_view plugin) const;
  // The Context's pages (null: none).
  std::shared_ptr<const AssetResolver> assets() const;

  AppCore& core() const { return *core_; }
  std::shared_ptr<AppCore> core_ptr() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<void> try_state_erased(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

}  // namespace palvren::shell
