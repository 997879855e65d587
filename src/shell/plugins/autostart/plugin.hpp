#pragma once
// The shell's login-item plugin ("autostart"): starts the application when
// the user logs in, with the launch arguments of its options (the product
// passes ["--from-autostart"]). Its set-up registers an AutoLaunchManager in
// the state registry; product code switches the login item through it.
//
// Page commands, "plugin:autostart|<command>": "enable" (null), "disable"
// (null), "is_enabled" (bool); errors are the login item's texts.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/login_item/login_item.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::autostart {

inline constexpr const char* kPluginName = "autostart";

class AutoLaunchManager {
 public:
  explicit AutoLaunchManager(std::shared_ptr<platform::login_item::LoginItem> item) : item_(std::move(item)) {}
  tl::expected<bool, platform::login_item::LoginItemError> is_enabled() { return item_->is_enabled(); }
  tl::expected<void, platform::login_item::LoginItemError> enable() { return item_->enable(); }
  tl::expected<void, platform::login_item::LoginItemError> disable() { return item_->disable(); }

 private:
  std::shared_ptr<platform::login_item::LoginItem> item_;
};

struct Options {
  std::vector<std::string> args = {"--from-autostart"};
  // Null: the XDG autostart entry of this executable, named after the
  // application identifier.
  std::shared_ptr<platform::login_item::LoginItem> login_item;
};

std::unique_ptr<Plugin> make_plugin(Options options = {});

}  // namespace palvren::shell::plugins::autostart
