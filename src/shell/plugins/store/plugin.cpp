/*
 * Serves the pages' store commands and gives product code a way to the same stores. Set-up
 * registers one StoreCollection in the app state; both invoke() and open_store() look it up there,
 * so page and product code reach their stores through the same collection. A page's call passes
 * invoke(), which limits loading with defaults by window, then run_command(), which checks the
 * command, the store name and page access before it opens anything. Commands that change entries
 * save before they answer, so a success reply means that save succeeded too.
 */
#include "shell/plugins/store/plugin.hpp"

#include <algorithm>
#include <iterator>

namespace palvren::shell::plugins::store {

namespace {

using Reply = tl::expected<nlohmann::json, std::string>;

// The window whose page may write stores.
constexpr const char* kWritingWindow = "main";

// The command comes first here although the text names the key first; all three parameters have
// the same type, so swapped arguments would still compile.
std::string args_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(what);
}

// An explicit null counts as missing, so a page that sends {"key": null} gets "missing required
// key" and not the type error.
tl::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                                  const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return tl::make_unexpected(args_error(command, key, "missing required key"));
  if (!it->is_string()) return tl::make_unexpected(args_error(command, key, "expected a string"));
  return it->get<std::string>();
}

Value value_arg(const nlohmann::json& args) {
  auto it = args.find("value");
  return it == args.end() ? Value() : Value(*it);
}

nlohmann::json to_reply(const Value& value) { return nlohmann::json(value); }

// Turns a successful save into the JSON null reply; a failed one passes the store's error text on,
// with the change still in memory.
Reply saved(const Store& store) {
  if (auto ok = store.save(); !ok) return tl::make_unexpected(ok.error());
  return nullptr;
}

// Pages reach only key-value stores: plain names ending in ".json". Every
// other file of the data folder (the captures, the application's ".dat"
// records, quarantined and temporary files) is out of their reach, whatever
// its name; the application's own ".json" records are hidden by PageAccess.
bool is_page_store_name(std::string_view name) {
  // The strict size comparison refuses a bare ".json" (5 characters, not more than 5) and accepts
  // "a.json" (6). It also keeps front() from being called on an empty name.
  constexpr std::string_view kSuffix = ".json";
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.';
}

// A command needs its name here as well as a branch in run_command(): without the entry it is
// answered as not found before its branch is reached.
constexpr std::string_view kCommands[] = {"clear", "delete", "entries", "get",    "get_store", "has",  "keys",
                                          "length", "load", "reload", "reset", "save",      "set",  "values"};

// The order of the checks matters: command, shape of the arguments, name, access, and only then
// the open. A refused call therefore neither opens a store nor changes one.
Reply run_command(StoreCollection& stores, const PageAccess& access, const std::string& command,
                  const nlohmann::json& args) {
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return tl::make_unexpected("Command " + command + " not found");
  }
  if (!args.is_object()) return tl::make_unexpected("invalid args for command `" + command + "`: expected an object");
  auto path = string_arg(args, command, "path");
  if (!path) return tl::make_unexpected(path.error());
  if (auto valid = validate_store_name(*path); !valid) return tl::make_unexpected(valid.error());
  if (access.hidden.contains(*path) || !is_page_store_name(*path)) {
    return tl::make_unexpected("store " + *path + " is not available to pages");
  }
  const auto check = access.write_checks.find(*path);
  // A store without an entry in write_checks accepts every write; otherwise the registered check
  // decides, and its error text becomes the reply.
  auto checked = [&](std::string_view key, const Value& value) -> tl::expected<void, std::string> {
    if (check == access.write_checks.end()) return {};
    return check->second(key, value);
  };

  // Must stay ahead of the open below, which would open the store and make the answer the path
  // every time.
  if (command == "get_store") {
    if (stores.find(*path)) return nlohmann::json(*path);
    return nullptr;
  }

  StoreOptions options;
  // A file a page cannot read as a store answers an error and stays where
  // it is: the page's request never moves a file.
  options.set_aside_corrupt = false;
  if (command == "load") {
    if (auto it = args.find("defaults"); it != args.end() && !it->is_null()) {
      if (!it->is_object()) return tl::make_unexpected(args_error(command, "defaults", "expected an object"));
      options.defaults = Value(*it);
      // Every default is checked before the open, so one refused entry means that none of them
      // reaches the store. This runs even when the store is already open.
      for (const auto& [key, value] : options.defaults.items()) {
        if (auto ok = checked(key, value); !ok) return tl::make_unexpected(ok.error());
      }
    }
  }
  auto opened = stores.open(*path, std::move(options));
  if (!opened) return tl::make_unexpected(opened.error());
  // The reference depends on the shared pointer inside `opened`, which stays in scope until the
  // function returns.
  Store& store = **opened;

  if (command == "load") return nlohmann::json(*path);
  if (command == "keys") return nlohmann::json(store.keys());
  if (command == "values") {
    nlohmann::json out = nlohmann::json::array();
    for (const Value& v : store.values()) out.push_back(to_reply(v));
    return out;
  }
  if (command == "entries") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [key, v] : store.entries()) out.push_back(nlohmann::json::array({key, to_reply(v)}));
    return out;
  }
  if (command == "length") return nlohmann::json(store.length());
  if (command == "clear") {
    store.clear();
    return saved(store);
  }
  if (command == "reset") {
    store.reset();
    return saved(store);
  }
  if (command == "reload") {
    if (auto ok = store.reload(); !ok) return tl::make_unexpected(ok.error());
    return nullptr;
  }
  if (command == "save") return saved(store);

  // get, set, has, delete
  auto key = string_arg(args, command, "key");
  if (!key) return tl::make_unexpected(key.error());
  if (command == "get") {
    auto value = store.get(*key);
    // "exists" tells a stored null from an absent key: both give "value": null, but only the
    // stored one gives "exists": true.
    return nlohmann::json{{"value", value ? to_reply(*value) : nlohmann::json()}, {"exists", value.has_value()}};
  }
  if (command == "set") {
    // Only an absent value is an error. An explicit null passes and is stored as null, unlike the
    // string arguments, where null counts as missing.
    if (!args.contains("value")) return tl::make_unexpected(args_error(command, "value", "missing required key"));
    Value value = value_arg(args);
    if (auto ok = checked(*key, value); !ok) return tl::make_unexpected(ok.error());
    store.set(*key, std::move(value));
    return saved(store);
  }
  if (command == "has") return nlohmann::json(store.has(*key));
  if (command == "delete") {
    // The result is kept from before the save, which runs even when the key was absent. If the
    // save fails, the page gets the error and not the flag.
    bool existed = store.remove(*key);
    if (auto ok = store.save(); !ok) return tl::make_unexpected(ok.error());
    return nlohmann::json(existed);
  }
  return tl::make_unexpected("Command " + command + " not found");  // not reached
}

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(PageAccess access) : access_(std::move(access)) {}
  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    // A second store plugin finds the collection registered and shares it.
    app.manage(std::make_shared<StoreCollection>(app.path().app_data_dir()));
    return {};
  }

  // The request and command are taken by value, so the coroutine owns them and the references
  // handed to run_command() stay valid while it runs.
  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access) override {
    auto stores = app.try_state<StoreCollection>();
    if (!stores) co_return tl::make_unexpected(std::string("the store plugin is not set up"));
    // Defaults are merged into the store and written with its next save: a
    // write, which only the main window's page may make.
    if (command == "load" && !request.window_label.empty() && request.window_label != kWritingWindow &&
        request.args.is_object()) {
      // JSON null and {} both count as empty, so any window may send those; {"a": 1} from another
      // labelled window is refused before the store is opened.
      if (auto it = request.args.find("defaults"); it != request.args.end() && !it->empty()) {
        co_return tl::make_unexpected(std::string("only the main window may load a store with defaults"));
      }
    }
    co_return run_command(*stores, access_, command, request.args);
  }

 private:
  // Set once in the constructor and const afterwards, so the iterator run_command() takes into
  // write_checks cannot be invalidated by a change.
  const PageAccess access_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(PageAccess access) { return std::make_unique<StorePlugin>(std::move(access)); }

// For product code: the hidden names, the ".json" rule and the write checks of PageAccess are not
// applied here, and the store opens with the collection's default options.
tl::expected<std::shared_ptr<Store>, std::string> open_store(const App& app, std::string_view name) {
  auto stores = app.try_state<StoreCollection>();
  if (!stores) return tl::make_unexpected(std::string("the store plugin is not set up"));
  return stores->open(name);
}

}  // namespace palvren::shell::plugins::store
