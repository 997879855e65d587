#include "shell/plugins/deep_link/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/core/plugin_harness.hpp"

namespace palvren::shell::plugins::deep_link {
namespace {

using nlohmann::json;

std::vector<std::unique_ptr<Plugin>> plugins() { return test::plugin_list(make_plugin()); }

test::PluginHarness launched_with(std::vector<std::string> args) {
  ShellOptions options = test::headless_options();
  options.args = std::move(args);
  return test::PluginHarness(plugins(), std::move(options));
}

TEST(DeepLinkPlugin, CurrentLinkFromTheLaunchArguments) {
  struct Case {
    std::vector<std::string> args;
    json current;
  };
  const Case cases[] = {
      {{"palvren_desktop"}, nullptr},
      {{"palvren_desktop", "--full-app"}, nullptr},
      {{"palvren_desktop", "palvren://auth/callback?access_token=a"}, json::array({"palvren://auth/callback?access_token=a"})},
      {{"palvren_desktop", "PALVREN://integration/callback"}, json::array({"PALVREN://integration/callback"})},
      {{"palvren_desktop", "https://example.com"}, nullptr},
      {{"palvren://auth/callback"}, nullptr},  // the program path is no link
  };
  for (const Case& c : cases) {
    auto shell = launched_with(c.args);
    EXPECT_EQ(shell.ok("plugin:deep-link|get_current"), c.current) << json(c.args).dump();
  }
}

TEST(DeepLinkPlugin, OpenedLinksBecomeCurrentAndReachListeners) {
  test::PluginHarness shell(plugins());
  auto links = shell.app().state<DeepLinks>();
  EXPECT_EQ(links->schemes(), std::vector<std::string>{"palvren"});
  std::vector<std::string> seen;
  links->on_open_url([&seen](const std::vector<std::string>& urls) { seen = urls; });

  EXPECT_FALSE(links->open_urls(shell.app(), {"https://example.com", "not a url"}));
  EXPECT_TRUE(shell.ok("plugin:deep-link|get_current").is_null());
  EXPECT_TRUE(links->open_urls(shell.app(), {"https://example.com", "palvren://auth/callback"}));
  EXPECT_EQ(seen, std::vector<std::string>{"palvren://auth/callback"});
  EXPECT_EQ(shell.ok("plugin:deep-link|get_current"), json::array({"palvren://auth/callback"}));
  const auto events = shell.app().get_webview_window("main")->webview().received_event_names();
  EXPECT_EQ(std::count(events.begin(), events.end(), kNewUrlEvent), 1);

  EXPECT_EQ(shell.error("plugin:deep-link|register"), "Command plugin:deep-link|register not allowed by ACL");
}

}  // namespace
}  // namespace palvren::shell::plugins::deep_link
