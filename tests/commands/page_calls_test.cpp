// What each panel's page may invoke, read from the web interface's own
// scripts: the toolbar page and the notification page may invoke what their
// scripts call and nothing else, from the granted plugin keys and the
// application's commands alike. A refused invocation changes no file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "definition/authority.hpp"
#include "definition/grants.hpp"
#include "page_scripts.hpp"
#include "set_up_app.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::page_calls;

// Every file under `root` with its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::shared_ptr<definition::CommandAccessChecker> grants_checker() {
  auto access = definition::build_access_control();
  if (!access) throw std::runtime_error(access.error());
  return std::make_shared<definition::CommandAccessChecker>(definition::ManifestTable{}, std::move(*access));
}

TEST(PanelPages, TheirScriptsAreReadAsTheyCall) {
  // The reading itself: calls made directly, through a button's command
  // and through an imported module are all found.
  const auto toolbar = page_calls("main.js", "toolbarPage");
  for (const char* call : {"plugin:window|start_dragging", "dismiss_toolbar", "cmd_signal_recording_abort", "plugin:log|log"}) {
    EXPECT_TRUE(toolbar.count(call)) << call << " in " << json(toolbar).dump();
  }
  EXPECT_FALSE(toolbar.count("plugin:opener|open_url")) << json(toolbar).dump();
  const auto notification = page_calls("main.js", "notificationPage");
  EXPECT_TRUE(notification.count("plugin:opener|open_url")) << json(notification).dump();
  EXPECT_FALSE(notification.count("set_toolbar_size")) << json(notification).dump();
  // The main page's module, with its calls through its own helpers.
  const auto main = page_calls(testing::kMainPage.entry, testing::kMainPage.root);
  for (const char* call : {"get_auth_state", "cmd_save_report_asset", "cmd_set_forced_update_blocker", "plugin:os|platform"}) {
    EXPECT_TRUE(main.count(call)) << call << " in " << json(main).dump();
  }
}

TEST(PanelPages, InvokeWhatTheirPagesCallAndNothingElse) {
  auto checker = grants_checker();
  testing::SetUpApp app(checker);
  std::set<std::string> names;
  for (const auto& [key, grants] : checker->access_control().allowed) names.insert(key);
  for (const std::string& name : app.table->names()) names.insert(name);
  // A few keys no grant names at all.
  for (const char* key : {"plugin:shell|spawn", "plugin:updater|install", "plugin:global-shortcut|unregister_all"}) {
    names.insert(key);
  }

  const fs::path home = app.home.path();
  const auto before = files_under(home);
  for (const testing::Page& page : testing::kPanelPages) {
    const std::string& window = page.window;
    const std::set<std::string> calls = page_calls(page.entry, page.root);
    for (const std::string& call : calls) {
      SCOPED_TRACE(window + " calls " + call);
      EXPECT_TRUE(names.count(call)) << "the page calls a command that does not exist";
      shell::InvokeRequest request;
      request.command = call;
      request.window_label = request.webview_label = window;
      if (call.starts_with("plugin:")) {
        EXPECT_TRUE(checker->check(request)) << "refused to its own page";
      } else {
        const Command* command = app.table->find(call);
        ASSERT_NE(command, nullptr);
        EXPECT_NE(std::find(command->windows.begin(), command->windows.end(), window), command->windows.end());
      }
    }
    for (const std::string& name : names) {
      if (calls.count(name)) continue;
      SCOPED_TRACE(window + " " + name);
      const auto reply = app.call(window, name, {{"path", "user_metadata.json"},
                                                 {"key", "userMetadata_1"},
                                                 {"value", {{"isComplete", true}}},
                                                 {"defaults", {{"userMetadata_1", {{"isComplete", true}}}}}});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), definition::not_allowed_by_acl(name));
    }
  }
  EXPECT_EQ(files_under(home), before);
}

}  // namespace
}  // namespace palvren::commands
