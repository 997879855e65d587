#pragma once
// The shell's key-value store plugin ("store"). Its set-up registers a
// StoreCollection over the application data folder in the app state; product
// code opens stores with open_store(), pages with the commands below.
//
// Page commands, "plugin:store|<command>". Every call names its store by file
// name under "path" (a plain file name in the application data folder, e.g.
// "app_settings.json"); the store is opened on first use, so "load" is only
// needed for "defaults". Changes made by a page ("set", "delete", "clear",
// "reset") are saved at once; a failed save is returned as the error (the
// change stays in memory).
//
//   command   arguments                       reply
//   load      path, defaults? (object)        the path; "defaults" counts only when the
//                                             store is not open yet
//   get_store path                            the path when the store is open, else null
//   get       path, key                       {"value": value or null, "exists": bool}
//   set       path, key, value                null
//   has       path, key                       bool
//   delete    path, key                       bool: whether the key was there
//   keys      path                            array of keys, in store order
//   values    path                            array of values, in store order
//   entries   path                            array of [key, value] pairs, in store order
//   length    path                            number of entries
//   clear     path                            null (every entry removed)
//   reset     path                            null (back to the defaults, or empty)
//   reload    path                            null (file read again; error when it is
//                                             missing, unreadable or corrupt, memory kept)
//   save      path                            null
//
// Errors are plain texts: an argument that is missing or of the wrong type
// ("invalid args `key` for command `get`: ..."), a refused store name, a
// store that cannot be opened or saved.
//
// Pages reach only key-value stores: plain names ending in ".json" that do
// not begin with a dot. Every other file of the data folder (the captures,
// the ".dat" records, quarantined and temporary files) is refused, as are
// the application's own records that PageAccess hides ("store uploads.dat
// is not available to pages"). A page's open never moves a file: a store
// file that cannot be read as one answers an error and stays as it is.
// What a page writes into a checked store ("set", and "load" with defaults)
// must pass that store's check first; a refused write changes nothing.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "shell/plugins/store/store.hpp"

namespace palvren::shell::plugins::store {

inline constexpr const char* kPluginName = "store";

// A check of one entry a page writes: the key and the value; an error text
// refuses the write.
using PageWriteCheck = std::function<tl::expected<void, std::string>(std::string_view key, const Value& value)>;

struct PageAccess {
  // Stores that no page may reach, for any command.
  std::set<std::string, std::less<>> hidden;
  // By store name: the check every entry a page writes there must pass.
  std::map<std::string, PageWriteCheck, std::less<>> write_checks;
};

std::unique_ptr<Plugin> make_plugin(PageAccess access = {});

// The shared store of `name` through the registered StoreCollection; an
// error when the store plugin is not set up or the store cannot be opened.
tl::expected<std::shared_ptr<Store>, std::string> open_store(const App& app, std::string_view name);

}  // namespace palvren::shell::plugins::store
