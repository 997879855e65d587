/*
 * Checks what pages get from the os plugin when it is built on a made-up OsInfo, then calls
 * locale_tag and OsInfo::current directly. A platform or version read from the real host would not
 * match the made-up one.
 */
#include "shell/plugins/os/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/core/plugin_harness.hpp"

namespace palvren::shell::plugins::os {
namespace {

using nlohmann::json;

TEST(OsPlugin, AnswersTheGrantedFacts) {
  const test::PluginHarness shell(
      test::plugin_list(make_plugin(OsInfo{"aarch64", "", "unix", "de-CH", "macos", "macos", "23.4.0", "studio.local"})));
  const std::pair<const char*, json> answers[] = {
      {"arch", "aarch64"}, {"exe_extension", ""},  {"family", "unix"},   {"locale", "de-CH"},
      {"os_type", "macos"}, {"platform", "macos"}, {"version", "23.4.0"},
  };
  for (const auto& [command, expected] : answers) EXPECT_EQ(shell.ok(std::string("plugin:os|") + command), expected);
  // The host name is never granted to pages.
  EXPECT_EQ(shell.error("plugin:os|hostname"), "Command plugin:os|hostname not allowed by ACL");
}

TEST(OsPlugin, LocaleTags) {
  // The encoding after the dot and the modifier after the at sign are dropped, and the underscore
  // becomes a hyphen.
  EXPECT_EQ(locale_tag("en_US.UTF-8"), "en-US");
  EXPECT_EQ(locale_tag("de_CH@euro"), "de-CH");
  EXPECT_EQ(locale_tag("fr"), "fr");
  // These two locales name no language, so there is no tag to give.
  EXPECT_EQ(locale_tag("C"), std::nullopt);
  EXPECT_EQ(locale_tag("POSIX"), std::nullopt);
  EXPECT_EQ(locale_tag(""), std::nullopt);
}

TEST(OsPlugin, ReadsThisMachine) {
  const OsInfo info = OsInfo::current();
  EXPECT_FALSE(info.arch.empty());
  EXPECT_EQ(info.family, "unix");
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_FALSE(info.version.empty());
}

}  // namespace
}  // namespace palvren::shell::plugins::os
