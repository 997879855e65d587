/*
 * Runs the application loop of a harness and has a page command end it, then compares the code
 * that run returns and the restart flag with a table of cases. Codes that are no integer or do not
 * fit are refused without a loop running.
 */
#include "shell/plugins/process/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/core/plugin_harness.hpp"

namespace palvren::shell::plugins::process {
namespace {

using nlohmann::json;

std::vector<std::unique_ptr<Plugin>> plugins() { return test::plugin_list(make_plugin()); }

struct RunCase {
  const char* command;
  json args;
  int exit_code;
  bool restart;
};

// A page's request, made once the loop runs, ends the loop with its code
// (or asks for a restart).
TEST(ProcessPlugin, ExitAndRestartEndTheLoop) {
  const RunCase cases[] = {
      {"plugin:process|exit", json::object(), 0, false},
      {"plugin:process|exit", {{"code", 3}}, 3, false},
      {"plugin:process|exit", {{"code", nullptr}}, 0, false},
      {"plugin:process|restart", json::object(), 0, true},
  };
  for (const RunCase& c : cases) {
    test::PluginHarness shell(plugins());
    // A successful reply is null, so the start value is a string: had the Ready event never come,
    // the null check below would fail.
    json reply = "<not run>";
    const int code = shell.application().run([&](App&, const RunEvent& event) {
      if (event.kind == RunEventKind::Ready) reply = shell.ok(c.command, c.args);
    });
    EXPECT_TRUE(reply.is_null()) << c.command;
    EXPECT_EQ(code, c.exit_code) << c.command << c.args.dump();
    EXPECT_EQ(shell.application().restart_requested(), c.restart) << c.command;
  }
}

TEST(ProcessPlugin, RefusesBadCodes) {
  test::PluginHarness shell(plugins());
  EXPECT_EQ(shell.error("plugin:process|exit", {{"code", "one"}}),
            "invalid args `code` for command `exit`: expected an integer");
  // 1 << 40 is 1099511627776, past a 32-bit int; the LL keeps the shift itself in range.
  EXPECT_EQ(shell.error("plugin:process|exit", {{"code", 1LL << 40}}),
            "invalid args `code` for command `exit`: out of range");
}

}  // namespace
}  // namespace palvren::shell::plugins::process
