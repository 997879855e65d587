/*
 * Forwards calls on the handle to the shared AppCore and keeps no state beyond that pointer. It
 * adds little of its own: emit and emit_to build an event marked native, listen and once differ by
 * a flag on the same core call, and plugin_config looks up one entry of the context. The methods
 * are const because they leave the handle alone, not the application.
 */
#include "shell/app.hpp"

#include <system_error>

#include "shell/app_core.hpp"

namespace palvren::shell {

// The methods here dereference the pointer without a check, so core must not be null.
App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// Once erased, the value can be cast back only by its type_index. The templates use the same T for
// the key and the cast, which keeps the two in step.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}
std::shared_ptr<void> App::state_erased(std::type_index type) const { return core_->state(type); }
std::shared_ptr<void> App::try_state_erased(std::type_index type) const { return core_->try_state(type); }

bool App::emit(std::string_view event, Json payload) const {
  // The last field is the target label, left empty here and filled with a window's label by
  // emit_to.
  return core_->dispatch_event(Event{std::string(event), std::move(payload), EventSource::native(), {}});
}
bool App::emit_to(std::string_view label, std::string_view event, Json payload) const {
  return core_->dispatch_event(
      Event{std::string(event), std::move(payload), EventSource::native(), std::string(label)});
}
bool App::dispatch_event(Event event) const { return core_->dispatch_event(std::move(event)); }
ListenerId App::listen(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), false);
}
ListenerId App::once(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), true);
}
void App::unlisten(ListenerId id) const { core_->unlisten(id); }

bool App::run_on_main_thread(std::function<void()> task) const { return core_->post(std::move(task)); }
bool App::is_main_thread() const { return core_->is_main_thread(); }

void App::exit(int code) const { core_->request_exit(code); }
void App::restart() const { core_->request_restart(); }
const std::vector<std::string>& App::args() const { return core_->args(); }

std::shared_ptr<WebviewWindow> App::get_webview_window(std::string_view label) const {
  return core_->window(label);
}
std::vector<std::shared_ptr<WebviewWindow>> App::webview_windows() const { return core_->windows(); }
tl::expected<std::shared_ptr<WebviewWindow>, std::string> App::create_window(WindowConfig config) const {
  return core_->create_window(std::move(config));
}
std::optional<Monitor> App::primary_monitor() const { return core_->primary_monitor(); }
std::vector<Monitor> App::available_monitors() const { return core_->monitors(); }
void App::set_activation_policy(ActivationPolicy policy) const { core_->set_activation_policy(policy); }
ActivationPolicy App::activation_policy() const { return core_->activation_policy(); }

rt::Task<CommandResult> App::invoke(InvokeRequest request) const { return core_->invoke(std::move(request)); }

const Paths& App::path() const { return core_->paths(); }
rt::Runtime& App::runtime() const { return core_->runtime(); }
const PackageInfo& App::package_info() const { return core_->context().package; }

nlohmann::ordered_json App::plugin_config(std::string_view plugin) const {
  const auto& config = core_->context().plugin_config;
  // A configuration that isn't an object has no keys to search. A default ordered_json is null
  // too, so both misses look alike to the caller.
  if (!config.is_object()) return nullptr;
  auto it = config.find(plugin);
  return it == config.end() ? nlohmann::ordered_json() : *it;
}

std::shared_ptr<const AssetResolver> App::assets() const { return core_->context().assets; }

}  // namespace palvren::shell
