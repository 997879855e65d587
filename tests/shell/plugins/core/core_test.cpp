/*
 * Exercises the shell's built-in commands as pages reach them, by name and JSON arguments. Most
 * tests go through a harness holding a simulated shell with two windows, "main" and "toolbar", and
 * check either the exact answer or the exact error text. Calls come from main unless a test says
 * otherwise, and a missing label means the calling window. One test needs no shell: it compares
 * the access table with the commands each plugin declares.
 */
#include <gtest/gtest.h>

#include "palvren/deployment_settings.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/core/plugin_harness.hpp"
#include "shell/plugins/core/sync_plugin.hpp"
#include "shell/webview.hpp"

namespace palvren::shell::core {
namespace {

using nlohmann::json;
using test::PluginHarness;

class CorePlugins : public ::testing::Test {
 protected:
  // The harness is given no plugins of its own, so the answers come from what the shell brings
  // along. Each test gets a fresh one, and a theme or listener set in one cannot affect the next.
  PluginHarness shell_{std::vector<std::unique_ptr<Plugin>>{}};
};

// A command that must succeed, and the exact JSON it must give.
struct Answer {
  const char* command;
  json args;
  json expected;
};

TEST_F(CorePlugins, AnswersTable) {
  // Sizes and positions are in physical pixels at scale factor 2, so the main window's 2400 by
  // 2000 stands for 1200 by 1000 logical ones. Its position is that of a window centred on the
  // 3456 by 2234 display: (3456 - 2400) / 2 = 528 and (2234 - 2000) / 2 = 117. Changing the
  // display or the window size changes these rows too.
  const Answer answers[] = {
      {"plugin:app|version", json::object(), "1.44.0"},
      {"plugin:app|name", json::object(), "Palvren"},
      {"plugin:app|identifier", json::object(), "com.palvren.desktop"},
      {"plugin:app|toolkit_version", json::object(), deployment::kAppVersion},
      {"plugin:app|bundle_type", json::object(), nullptr},
      {"plugin:app|supports_multiple_windows", json::object(), true},
      {"plugin:app|register_listener", {{"event", "backButton"}, {"handler", 3}}, nullptr},
      {"plugin:app|remove_listener", {{"event", "backButton"}, {"handler", 3}}, nullptr},
      {"plugin:window|get_all_windows", json::object(), json::array({"main", "toolbar"})},
      {"plugin:window|title", json::object(), "Palvren"},
      {"plugin:window|title", {{"label", "toolbar"}}, "Toolbar"},
      {"plugin:window|is_visible", json::object(), false},
      {"plugin:window|is_decorated", {{"label", "toolbar"}}, false},
      {"plugin:window|is_resizable", {{"label", "toolbar"}}, false},
      {"plugin:window|is_always_on_top", {{"label", "toolbar"}}, true},
      {"plugin:window|is_maximized", json::object(), false},
      {"plugin:window|is_enabled", json::object(), true},
      {"plugin:window|scale_factor", json::object(), 2.0},
      {"plugin:window|inner_size", json::object(), {{"width", 2400}, {"height", 2000}}},
      {"plugin:window|outer_size", {{"label", "toolbar"}}, {{"width", 640}, {"height", 110}}},
      {"plugin:window|inner_position", json::object(), {{"x", 528}, {"y", 117}}},
      {"plugin:window|theme", json::object(), "light"},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}, nullptr},  // filled in below
      {"plugin:webview|get_all_webviews", json::object(),
       json::array({{{"windowLabel", "main"}, {"label", "main"}}, {{"windowLabel", "toolbar"}, {"label", "toolbar"}}})},
      {"plugin:webview|webview_position", json::object(), {{"x", 0}, {"y", 0}}},
      {"plugin:webview|webview_size", {{"label", "toolbar"}}, {{"width", 640}, {"height", 110}}},
  };
  // The description is taken from the shell once and then serves as the expected value for the
  // other monitor commands, so only name and size are spelled out.
  const json monitor = shell_.ok("plugin:window|primary_monitor");
  EXPECT_EQ(monitor["name"], "Simulated Display");
  EXPECT_EQ(monitor["size"], (json{{"width", 3456}, {"height", 2234}}));
  EXPECT_EQ(shell_.ok("plugin:window|current_monitor"), monitor);
  EXPECT_EQ(shell_.ok("plugin:window|available_monitors"), json::array({monitor}));
  for (const Answer& a : answers) {
    // The table cannot hold the monitor, which is known only at run time, so its null is replaced
    // here.
    const json expected = std::string(a.command) == "plugin:window|monitor_from_point" ? monitor : a.expected;
    EXPECT_EQ(shell_.ok(a.command, a.args), expected) << a.command << " " << a.args.dump();
  }
  // x = 5000 lies beyond the display's width of 3456. A point on no monitor is a null answer, not
  // an error.
  EXPECT_TRUE(shell_.ok("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 10}}).is_null());
}

// A command that must fail, and the full text of its error.
struct Refusal {
  const char* command;
  json args;
  const char* error;
};

TEST_F(CorePlugins, RefusalsTable) {
  // The rows cover the different ways to be refused: an unknown window, a command the platform
  // lacks, one the access table does not grant, a bad or missing argument, an unknown plugin and
  // an unknown command. Pages see these texts, so they are compared whole. An argument error names
  // both the key and the command without its plugin prefix.
  const Refusal refusals[] = {
      {"plugin:window|title", {{"label", "nowhere"}}, "window not found"},
      {"plugin:window|start_dragging", {{"label", "nowhere"}}, "window not found"},
      {"plugin:window|toggle_maximize", json::object(), "plugin:window|toggle_maximize is not supported on this platform"},
      {"plugin:window|cursor_position", json::object(), "plugin:window|cursor_position is not supported on this platform"},
      {"plugin:window|set_size", json::object(), "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|set_theme", {{"value", "purple"}},
       "invalid args `value` for command `set_theme`: expected \"light\", \"dark\" or null"},
      {"plugin:app|register_listener", {{"event", "x"}}, "invalid args `handler` for command `register_listener`: missing required key"},
      {"plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}},
       "invalid args `event` for command `listen`: invalid event name"},
      {"plugin:event|emit_to", {{"event", "x"}, {"target", 5}},
       "invalid args `target` for command `emit_to`: expected a window label or {kind, label}"},
      {"plugin:mcp-bridge|execute_js", json::object(), "plugin mcp-bridge not found"},
      {"plugin:webdriver|execute", json::object(), "plugin webdriver not found"},
      {"cmd_unknown", json::object(), "Command cmd_unknown not found"},
      {"plugin:image|new", json::object(), "plugin:image|new is not supported on this platform"},
      {"plugin:menu|popup", json::object(), "plugin:menu|popup is not supported on this platform"},
      {"plugin:tray|set_title", json::object(), "plugin:tray|set_title is not supported on this platform"},
      {"plugin:resources|close", json::object(), "plugin:resources|close is not supported on this platform"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(shell_.error(r.command, r.args), r.error) << r.command;
  // AnswersTable gets an answer to this same command from main. Here a foreign origin, and then an
  // ungranted window label, turn it into a refusal, so both the page's origin and its window
  // count.
  EXPECT_EQ(shell_.call("plugin:app|version", json::object(), "main", "https://example.com").error(),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(shell_.call("plugin:app|version", json::object(), "settings").error(),
            "Command plugin:app|version not allowed by ACL");
}

TEST_F(CorePlugins, ThemeIsKeptPerWindow) {
  // No label is given, so this changes main alone and the toolbar stays light.
  EXPECT_TRUE(shell_.ok("plugin:window|set_theme", {{"value", "dark"}}).is_null());
  EXPECT_EQ(shell_.ok("plugin:window|theme"), "dark");
  EXPECT_EQ(shell_.ok("plugin:window|theme", {{"label", "toolbar"}}), "light");
  // Null removes the window's own choice, and the theme falls back to light.
  shell_.ok("plugin:window|set_theme", {{"value", nullptr}});
  EXPECT_EQ(shell_.ok("plugin:window|theme"), "light");
}

TEST_F(CorePlugins, EventsFromPages) {
  const App app = shell_.app();
  std::vector<Event> native;
  // A listener in native code, next to the ones that the page registers below. It is there to show
  // what pages emit and how the source and target are filled in.
  app.listen("note-saved", [&native](const Event& e) { native.push_back(e); });

  const json first = shell_.ok("plugin:event|listen", {{"event", "note-saved"}, {"handler", 7}});
  const json second = shell_.ok("plugin:event|listen", {{"event", "note-saved"}, {"handler", 8}});
  // Later listeners get higher ids, so an id names one registration even when event and window are
  // the same.
  EXPECT_LT(first.get<std::int64_t>(), second.get<std::int64_t>());
  EXPECT_TRUE(shell_.ok("plugin:event|unlisten", {{"event", "note-saved"}, {"eventId", first}}).is_null());

  shell_.ok("plugin:event|emit", {{"event", "note-saved"}, {"payload", {{"id", 1}}}});
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].payload, (json{{"id", 1}}));
  EXPECT_EQ(native[0].source, EventSource::webview("main"));

  // The event is addressed to the toolbar, yet the native listener hears it as well and can read
  // the target from it.
  shell_.ok("plugin:event|emit_to", {{"event", "note-saved"}, {"target", {{"kind", "WebviewWindow"}, {"label", "toolbar"}}},
                                    {"payload", 2}});
  ASSERT_EQ(native.size(), 2u);
  EXPECT_EQ(native[1].target, "toolbar");
  const auto toolbar_events = app.get_webview_window("toolbar")->webview().received_event_names();
  // Two deliveries: the plain emit, which goes to every window, and the one addressed to the
  // toolbar. The toolbar never called listen, so this counts what reached the webview and not what
  // a handler took.
  EXPECT_EQ(std::count(toolbar_events.begin(), toolbar_events.end(), "note-saved"), 2);
  const auto main_events = app.get_webview_window("main")->webview().received_event_names();
  // Main gets only the plain emit, and gets it once although it registered twice.
  EXPECT_EQ(std::count(main_events.begin(), main_events.end(), "note-saved"), 1);
}

// A drag goes to the native window, which moves with the held button.
TEST_F(CorePlugins, DraggingReachesTheCallingWindow) {
  EXPECT_TRUE(shell_.ok("plugin:window|start_dragging").is_null());
  // The headless window records the operations asked of it, which stands in for watching a real
  // one move. With no label in the call, the operation must land on the caller, main.
  const auto ops = shell_.app().get_webview_window("main")->operations();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().name, "start_dragging");
}

TEST_F(CorePlugins, DevtoolsOpenInDebugBuilds) {
  auto main = shell_.app().get_webview_window("main");
  // The command succeeds in both kinds of build; only its effect differs. A release build answers
  // it and leaves the tools closed.
  shell_.ok("plugin:webview|internal_toggle_devtools");
#ifdef NDEBUG
  EXPECT_FALSE(main->is_devtools_open());
#else
  EXPECT_TRUE(main->is_devtools_open());
#endif
}

// Pages reach the commands through the webview bridge too.
TEST_F(CorePlugins, PageInvokesThroughItsWebview) {
  Webview& main = shell_.app().get_webview_window("main")->webview();
  // The invocation is asynchronous, so the application's runtime is driven until the answer is
  // there.
  EXPECT_EQ(shell_.app().runtime().block_on(main.invoke("plugin:app|version")), json("1.44.0"));
  // The toolbar's page asks for no window title and no version.
  Webview& page = shell_.app().get_webview_window("toolbar")->webview();
  // Both commands answer when main calls them. The grants are kept per window, so the toolbar is
  // refused by the access table before any handler runs.
  for (const char* key : {"plugin:window|title", "plugin:app|version"}) {
    EXPECT_EQ(shell_.app().runtime().block_on(page.invoke(key)),
              CommandResult(tl::unexpected(CommandError(fmt::format("Command {} not allowed by ACL", key)))));
  }
}

// Every granted command of the nine families has a handler or answers "not
// supported"; none answers "not found".
TEST(CoreFamilies, CoverTheGrantedKeys) {
  const auto plugins = core_plugins();
  const auto access = definition::build_access_control();
  ASSERT_TRUE(access);
  std::size_t covered = 0;
  // Keys have the form plugin:name|command. For "plugin:app|version" the bar is at index 10, so
  // the name is the 10 - 7 = 3 characters after the seven of "plugin:", and the command is all
  // that follows the bar.
  for (const auto& [key, grants] : access->allowed) {
    const std::string provider = key.substr(7, key.find('|') - 7);
    const std::string command = key.substr(key.find('|') + 1);
    for (const auto& plugin : plugins) {
      // Grants for plugins outside the core set match nothing here and are not counted.
      if (plugin->name() != provider) continue;
      ++covered;
      // The cast is to a reference, so a core plugin that is not a SyncPlugin throws and fails the
      // test instead of being passed over.
      const auto& family = dynamic_cast<const SyncPlugin&>(*plugin);
      EXPECT_TRUE(family.handled_commands().contains(command) || family.unsupported_commands().contains(command))
          << key;
    }
  }
  // Without this count the test would also pass if no key matched any plugin. The number has to be
  // adjusted whenever a core command is granted or withdrawn.
  EXPECT_EQ(covered, 95u);
}

// As Answer, but the command is given without the "plugin:path|" prefix, which the loop adds.
struct PathCase {
  const char* command;
  json args;
  json expected;
};

TEST_F(CorePlugins, PathTable) {
  // A path given with a directory is appended and then normalized, so "notes/../x" under the home
  // folder becomes x. Joining keeps a relative result relative, and resolve folds /x, y and ../z
  // into /x/z. Normalizing drops a trailing slash and turns an empty path into ".". Only the part
  // after the last dot is the extension, hence "gz" for c.tar.gz.
  const PathCase cases[] = {
      {"resolve_directory", {{"directory", 14}}, "/home/tester/.local/share/com.palvren.desktop"},
      {"resolve_directory", {{"directory", 17}, {"path", "a/b.log"}},
       "/home/tester/.local/state/com.palvren.desktop/logs/a/b.log"},
      {"resolve_directory", {{"directory", 16}}, "/home/tester/.cache/com.palvren.desktop"},
      {"resolve_directory", {{"directory", 13}}, "/home/tester/.config/com.palvren.desktop"},
      {"resolve_directory", {{"directory", 3}}, "/home/tester/.config"},
      {"resolve_directory", {{"directory", 20}}, "/home/tester/.local/share/fonts"},
      {"resolve_directory", {{"directory", 21}}, "/home/tester"},
      // Without user-dirs.dirs the user's folders are the home folder, as xdg-user-dir answers.
      {"resolve_directory", {{"directory", 6}, {"path", "notes/../x"}}, "/home/tester/x"},
      {"resolve_directory", {{"directory", 18}}, "/home/tester/Desktop"},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"a", "b/../c", "d.txt"}}}, "a/c/d.txt"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"resolve", {{"paths", {"/x", "y", "../z"}}}, "/x/z"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(shell_.ok(std::string("plugin:path|") + c.command, c.args), c.expected) << c.command << c.args.dump();
  }
  // A number outside the known set is an argument error. The next check uses a number that is
  // accepted but has no path in this environment, which gives the plain "unknown path" instead.
  EXPECT_EQ(shell_.error("plugin:path|resolve_directory", {{"directory", 99}}),
            "invalid args `directory` for command `resolve_directory`: unknown base directory");
  EXPECT_EQ(shell_.error("plugin:path|resolve_directory", {{"directory", 22}}), "unknown path");
  // A path without an extension, like one without a parent below, is an error and not an empty
  // string, so a page has to handle the failure.
  EXPECT_EQ(shell_.error("plugin:path|extname", {{"path", "/a/b"}}), "Couldn't get the extension of the file");
  EXPECT_EQ(shell_.error("plugin:path|dirname", {{"path", "file"}}), "Couldn't get the parent directory");
  EXPECT_EQ(shell_.error("plugin:path|is_absolute", json::object()),
            "invalid args `path` for command `is_absolute`: missing required key");
}

}  // namespace
}  // namespace palvren::shell::core
