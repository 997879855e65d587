/*
 * Tests the autostart plugin through the commands a page would send. The fixture builds a headless
 * application around a temporary home folder, and invoke runs one command to its end. One test
 * puts a simulated login item behind the plugin to check switching and failures; the other gives
 * none and reads the entry file that results.
 */
#include "shell/plugins/autostart/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace autostart = palvren::shell::plugins::autostart;
using palvren::platform::login_item::LoginItemError;
using palvren::platform::login_item::SimulatedLoginItem;

class AutostartPluginTest : public ::testing::Test {
 protected:
  palvren::shell::Application build(autostart::Options options) {
    palvren::shell::ShellOptions shell;
    shell.home = home_.path();
    shell.backend = std::make_shared<palvren::shell::HeadlessBackend>();
    // The application borrows the fixture's runtime by pointer. Each test keeps the application in
    // a local variable, so it is gone before the fixture's members are.
    shell.external_runtime = &runtime_.runtime();
    palvren::shell::Builder builder(std::move(shell));
    builder.plugin(autostart::make_plugin(std::move(options)));
    return builder.build().value();
  }
  palvren::shell::CommandResult invoke(palvren::shell::App app, const char* command) {
    palvren::shell::InvokeRequest request;
    request.command = std::string("plugin:autostart|") + command;
    return runtime_.run_value(app.invoke(std::move(request)));
  }
  palvren::testing::TempHome home_;
  palvren::testing::TestRuntime runtime_;
};

TEST_F(AutostartPluginTest, PageCommandsSwitchAndReadTheLoginItem) {
  auto item = std::make_shared<SimulatedLoginItem>(false);
  auto application = build({.args = {"--from-autostart"}, .login_item = item});
  auto app = application.handle();
  EXPECT_EQ(invoke(app, "is_enabled").value(), false);
  EXPECT_EQ(invoke(app, "enable").value(), nullptr);
  EXPECT_TRUE(item->enabled());
  EXPECT_EQ(invoke(app, "is_enabled").value(), true);
  // Only disabling is made to fail. The item therefore stays enabled, which the last line of the
  // test confirms through the manager.
  item->set_failure(SimulatedLoginItem::Op::Disable, LoginItemError{LoginItemError::Kind::Io, "read-only"});
  EXPECT_EQ(invoke(app, "disable").error(), "read-only");
  EXPECT_FALSE(invoke(app, "toggle"));
  EXPECT_TRUE(app.state<autostart::AutoLaunchManager>()->is_enabled().value());
}

TEST_F(AutostartPluginTest, WithoutABackendItWritesTheXdgEntryOfThisExecutable) {
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
  // XDG_CONFIG_HOME already points into the temporary home, so that enabling does not write to the
  // real user's autostart folder. It must stay set until the command has run.
  auto application = build({});
  auto app = application.handle();
  ASSERT_TRUE(invoke(app, "enable"));
  ::unsetenv("XDG_CONFIG_HOME");
  auto entry = home_.read_file("config/autostart/com.palvren.desktop.desktop");
  ASSERT_TRUE(entry);
  // The line break shows that the flag ends its line, although no arguments were given in the
  // options.
  EXPECT_NE(entry->find(" --from-autostart\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find(app.path().executable_path()->string()), std::string::npos);
}

}  // namespace
