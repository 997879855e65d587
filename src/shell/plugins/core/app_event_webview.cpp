// The "app", "event" and "webview" families.
#include <atomic>

#include "palvren/deployment_settings.hpp"
#include "shell/event.hpp"
#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/core/sync_plugin.hpp"
#include "shell/plugins/core/window_json.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace palvren::shell::core {
namespace {

// Answers the page's questions about the application. The handlers are registered in the
// constructor and capture no plugin state; what they report comes from the App passed to each call
// or is a constant.
class AppPlugin final : public SyncPlugin {
 public:
  AppPlugin() : SyncPlugin("app") {
    on("version", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      return app.package_info().version;
    });
    on("name", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      return app.package_info().product_name;
    });
    on("identifier", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      return app.package_info().identifier;
    });
    on("toolkit_version", [](App&, const InvokeRequest&, const Access&) -> CommandResult { return toolkit_version(); });
    // The null pointer becomes a JSON null, so the page gets a successful answer without a bundle
    // type.
    on("bundle_type", [](App&, const InvokeRequest&, const Access&) -> CommandResult { return nullptr; });
    on("supports_multiple_windows", [](App&, const InvokeRequest&, const Access&) -> CommandResult { return true; });
    for (const char* command : {"register_listener", "remove_listener"}) {
      // The pointer is captured by value and points to a string literal, so it stays valid after
      // the loop has ended. It is used for the argument errors, which thus name the command the
      // page called.
      on(command, [command](App&, const InvokeRequest& request, const Access&) -> CommandResult {
        if (auto event = args::string(request.args, "event", command); !event) return tl::unexpected(event.error());
        if (auto handler = args::integer(request.args, "handler", command); !handler) {
          return tl::unexpected(handler.error());
        }
        // The arguments are only checked: nothing is stored, and both commands answer null.
        return nullptr;
      });
    }
    unsupported({"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
                 "set_app_theme", "set_dock_visibility"});
  }
};

// An event target: a window label, or {"kind": ..., "label": ...}; nullopt
// for every target.
tl::expected<std::optional<std::string>, std::string> event_target(const nlohmann::json& args) {
  const auto it = args.find("target");
  // A missing target is an error rather than "every target", so a page has to ask for that
  // explicitly. The command name is fixed because emit_to is the sole caller.
  if (it == args.end() || it->is_null()) return tl::unexpected(args::invalid("target", "emit_to", "missing required key"));
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (it->is_object()) {
    const std::string kind = it->value("kind", "");
    // The outer expected holds success and the inner optional is empty, which callers must keep
    // apart from an error.
    if (kind == "Any") return std::optional<std::string>{};
    // For the other kinds only the label counts: {"kind": "Window", "label": "main"} gives the
    // same target as the plain string "main". An object without a string label falls through to
    // the error.
    if (const auto label = it->find("label"); label != it->end() && label->is_string()) {
      return std::optional<std::string>(label->get<std::string>());
    }
  }
  return tl::unexpected(args::invalid("target", "emit_to", "expected a window label or {kind, label}"));
}

// Shared by the four event commands, so that a name is checked by the same rule wherever it comes
// in. The command serves only for the error text.
tl::expected<std::string, std::string> event_name(const InvokeRequest& request, std::string_view command) {
  auto name = args::string(request.args, "event", command);
  if (!name) return name;
  if (!is_valid_event_name(*name)) return tl::unexpected(args::invalid("event", command, "invalid event name"));
  return name;
}

// Connects a page's event calls to the application. Only emit and emit_to pass something on,
// through dispatch_event; listen and unlisten check their arguments and leave the listeners to the
// page.
class EventPlugin final : public SyncPlugin {
 public:
  EventPlugin() : SyncPlugin("event") {
    // Every event reaches the page; its listeners are the page's own, so
    // listen only hands out the id the page unlistens with.
    on("listen", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      if (auto name = event_name(request, "listen"); !name) return tl::unexpected(name.error());
      if (auto handler = args::integer(request.args, "handler", "listen"); !handler) {
        return tl::unexpected(handler.error());
      }
      // fetch_add returns the value before the increment, so the first id is 1, and calls running
      // at once still get different ids.
      return next_id_.fetch_add(1);
    });
    on("unlisten", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      if (auto name = event_name(request, "unlisten"); !name) return tl::unexpected(name.error());
      if (auto id = args::integer(request.args, "eventId", "unlisten"); !id) return tl::unexpected(id.error());
      // The id is checked only for being an integer; one that was never handed out is answered
      // with null too.
      return nullptr;
    });
    on("emit", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto name = event_name(request, "emit");
      if (!name) return tl::unexpected(name.error());
      // A missing payload becomes JSON null. The source label comes from the request itself, not
      // from the arguments, and the empty last field addresses every target.
      app.dispatch_event(Event{*name, request.args.value("payload", nlohmann::json()),
                               EventSource::webview(request.webview_label), std::nullopt});
      return nullptr;
    });
    on("emit_to", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto name = event_name(request, "emit_to");
      if (!name) return tl::unexpected(name.error());
      auto target = event_target(request.args);
      if (!target) return tl::unexpected(target.error());
      // The target is itself an optional: "main" limits the event to that label, while {"kind":
      // "Any"} leaves it empty, and the event is then the same as one from emit.
      app.dispatch_event(Event{*name, request.args.value("payload", nlohmann::json()),
                               EventSource::webview(request.webview_label), *target});
      return nullptr;
    });
  }

 private:
  // Shared by all pages that use this plugin object and separate from the ids of ListenerList, so
  // an id from one must not be used with the other. The listen handler reaches it through this, so
  // the plugin must stay at one address.
  std::atomic<std::int64_t> next_id_{1};
};

#ifdef NDEBUG
// Follows NDEBUG, the macro that also disables assert, so it is settled when the program is
// compiled.
constexpr bool kDevtoolsAllowed = false;
#else
constexpr bool kDevtoolsAllowed = true;
#endif

// Answers for webviews by way of their windows, since the shell gives each window one page.
// Commands on a single webview first find the window through window_of and return its error if
// that fails.
class WebviewPlugin final : public SyncPlugin {
 public:
  WebviewPlugin() : SyncPlugin("webview") {
    on("get_all_webviews", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      // Made an array from the start, so that with no windows the page gets an empty list and not
      // null.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& window : app.webview_windows()) {
        list.push_back({{"windowLabel", window->label()}, {"label", window->webview().label()}});
      }
      return list;
    });
    on("webview_position", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      // The answer does not depend on the window; the lookup is there so that a request for one
      // that cannot be found fails.
      auto window = window_of(app, request, "webview_position");
      if (!window) return tl::unexpected(window.error());
      return nlohmann::json{{"x", 0}, {"y", 0}};  // the page fills its window
    });
    on("webview_size", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, "webview_size");
      if (!window) return tl::unexpected(window.error());
      return to_json((*window)->outer_size());
    });
    on("internal_toggle_devtools", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto window = window_of(app, request, "internal_toggle_devtools");
      if (!window) return tl::unexpected(window.error());
      // With NDEBUG defined, or with the devtools already open, nothing is done and the answer is
      // still null.
      if (kDevtoolsAllowed && !(*window)->is_devtools_open()) {
        if (auto opened = (*window)->open_devtools(); !opened) return tl::unexpected(opened.error());
      }
      return nullptr;
    });
    unsupported({"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                 "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                 "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                 "webview_show"});
  }
};

// A family this shell has no model for: every command is unsupported.
class UnsupportedFamily final : public SyncPlugin {
 public:
  // The views refer to string literals at the call sites below, so the names outlive the list that
  // carries them.
  UnsupportedFamily(std::string name, std::initializer_list<std::string_view> commands) : SyncPlugin(std::move(name)) {
    unsupported(commands);
  }
};

}  // namespace

// Reports the application's own version, as there is no separate toolkit number here.
const char* toolkit_version() { return deployment::kAppVersion; }

// The plugin classes are local to this source, so other code can create them only through these
// functions.
std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }
std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<WebviewPlugin>(); }

// Builds a fresh set on each call and hands ownership to the caller. The order matters if the list
// is added to the Builder as it stands, because plugins are set up in the order they were added.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(make_app_plugin());
  plugins.push_back(make_event_plugin());
  plugins.push_back(make_window_plugin());
  plugins.push_back(make_webview_plugin());
  plugins.push_back(make_path_plugin());
  // The list type is spelled out because make_unique cannot deduce it from bare braces. The list
  // lasts until the end of the statement, by which time the constructor has finished with it.
  plugins.push_back(std::make_unique<UnsupportedFamily>(
      "image", std::initializer_list<std::string_view>{"from_bytes", "from_path", "new", "rgba", "size"}));
  plugins.push_back(std::make_unique<UnsupportedFamily>(
      "menu", std::initializer_list<std::string_view>{
                  "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                  "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                  "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  plugins.push_back(std::make_unique<UnsupportedFamily>("resources", std::initializer_list<std::string_view>{"close"}));
  plugins.push_back(std::make_unique<UnsupportedFamily>(
      "tray", std::initializer_list<std::string_view>{
                  "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                  "set_title", "set_tooltip", "set_visible"}));
  return plugins;
}

}  // namespace palvren::shell::core
