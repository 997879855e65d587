// What the application's pages may reach through the shell's plugins, as a
// page calls them: IPC messages through the webview, the definition's command
// authority, the store plugin as the application sets it up.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "definition/application_definition.hpp"
#include "platform/login_item/login_item.hpp"
#include "shared/app_settings.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/process/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "shell/webview.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends plugin commands to the shell the way a page does, then checks both the answers and the
// files left on disk. The constructor builds a headless application from the real definition's
// command authority, with three hidden windows and the autostart, store and process plugins. Tests
// go through call, which hands one invoke message to a window's webview and returns its JSON
// answer. write and slurp go around the plugins straight to the data folder, so a test can plant a
// file and later compare its bytes. gtest constructs the fixture anew for each test, so each has
// its own application and login item.
class PageAccess : public ::testing::Test {
 protected:
  PageAccess() {
    auto definition = definition::build_application_definition(definition::EmbeddedAssetTable{});
    // A constructor cannot use the ASSERT macros; gtest reports the exception as a failure and
    // does not run the test body.
    if (!definition) throw std::runtime_error(definition.error());
    shell::ShellOptions options;
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    // No worker threads: call polls the runtime itself and reads the answers straight after.
    options.runtime.worker_threads = 0;
    shell::Builder builder(std::move(options));
    shell::Context context;
    // Taking the grants from the definition makes the ACL answers below those of the application,
    // not of rules invented for the test.
    context.authority = definition->authority;
    // call finds a window by these labels, and the grants differ by them: main holds store
    // commands that the two panels are refused.
    for (const char* label : {"main", "toolbar", "notification"}) {
      shell::WindowConfig window;
      window.label = label;
      window.visible = false;
      context.windows.push_back(window);
    }
    builder.context(std::move(context));
    shell::plugins::autostart::Options autostart;
    // The plugin works on the same object the fixture keeps, so a test can read the state a page's
    // command left.
    autostart.login_item = login_item;
    builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
    builder.plugin(shell::plugins::store::make_plugin(page_store_access()));
    builder.plugin(shell::plugins::process::make_plugin());
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error());
    application = std::make_unique<shell::Application>(std::move(*built));
    // The folder is asked of the application, so write and slurp meet the very files the store
    // plugin uses.
    data = *application->handle().path().app_data_dir();
    // An ofstream creates no folders, so without this write would fail silently.
    fs::create_directories(data);
  }

  // The page of `window` posts one invocation; the answer it receives.
  json call(const std::string& window, const std::string& command, json args) {
    // The label has to be one of the three the constructor made.
    shell::Webview& page = application->handle().get_webview_window(window)->webview();
    std::vector<json> answers;
    page.set_message_sink([&](std::string text) { answers.push_back(json::parse(text)); });
    // One invocation is in flight at a time, so a fixed id is enough.
    page.handle_ipc_message(json{{"kind", "invoke"}, {"id", 1}, {"command", command}, {"args", std::move(args)}}.dump());
    application->handle().runtime().poll();
    // The sink refers to the local vector, so it is taken off before this function returns.
    page.set_message_sink({});
    // ADD_FAILURE, because the fatal macros cannot be used in a function that returns a value.
    if (answers.size() != 1) ADD_FAILURE() << command << " from " << window << ": " << answers.size() << " answers";
    return answers.empty() ? json() : answers[0];
  }
  // An answer without an error gives "(no error)", which equals no expected refusal, so a command
  // that got through fails its comparison readably.
  static std::string error_of(const json& answer) { return answer.value("error", std::string("(no error)")); }

  // A missing file reads as an empty string, the same as an empty one.
  std::string slurp(const std::string& name) {
    std::ifstream in(data / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(data / name, std::ios::binary) << text; }

  // Members are destroyed in reverse order, so the application goes before the home folder it
  // works in.
  testing::TempHome home;
  // Starts enabled, so a disable that got through would show.
  std::shared_ptr<platform::login_item::SimulatedLoginItem> login_item =
      std::make_shared<platform::login_item::SimulatedLoginItem>(true);
  std::unique_ptr<shell::Application> application;
  fs::path data;
};

constexpr const char* kWindows[] = {"main", "toolbar", "notification"};

// Two layers refuse, and the error text tells which: the panels stop at the ACL, while main holds
// the grant and is stopped by the store plugin's rule on file names.
TEST_F(PageAccess, NoPageReachesTheApplicationsOwnStores) {
  const std::string queue = R"({"upload_queue":[]})";
  write(kUploadsStore, queue);
  const json planted = json::array({{{"id", "6c1f0d3e-9b7a-4f44-8d7e-6a5e2f1b9c10"},
                                     {"status", "Pending"},
                                     {"source", {{"Consolidated", home.path().string() + "/Documents/secret-plan.txt"}}},
                                     {"metadata", json::object()},
                                     {"created_at", 1}}});
  for (const char* window : kWindows) {
    for (const char* store : {"uploads.dat", "recording_state_backup.dat", "permissions_state.dat",
                              "recording_prefs.dat", "app_state.json"}) {
      SCOPED_TRACE(std::string(window) + " " + store);
      const std::string hidden = std::string("store ") + store + " is not available to pages";
      const json set = call(window, "plugin:store|set", {{"path", store}, {"key", "upload_queue"}, {"value", planted}});
      const json clear = call(window, "plugin:store|clear", {{"path", store}});
      if (std::string_view(window) == "main") {
        EXPECT_EQ(error_of(set), hidden);
        EXPECT_EQ(error_of(clear), hidden);
      } else {
        EXPECT_EQ(error_of(set), "Command plugin:store|set not allowed by ACL");
        EXPECT_EQ(error_of(clear), "Command plugin:store|clear not allowed by ACL");
      }
      const bool main = std::string_view(window) == "main";
      EXPECT_EQ(error_of(call(window, "plugin:store|get", {{"path", store}, {"key", "upload_queue"}})),
                main ? hidden : "Command plugin:store|get not allowed by ACL");
      EXPECT_EQ(error_of(call(window, "plugin:store|entries", {{"path", store}})),
                main ? hidden : "Command plugin:store|entries not allowed by ACL");
    }
  }
  EXPECT_EQ(slurp(kUploadsStore), queue);
}

TEST_F(PageAccess, PagesReachOnlyStoreFilesAndNeverMoveAFile) {
  // Files of the data folder that are no page's store: a capture in
  // progress, the upload queue, a quarantined settings file, a temporary
  // file of a save, a file of another kind.
  const std::string capture = std::string("ftypM4A ") + std::string(64, '\x01');
  // Two of these names contain ".json" without ending in it, and the last is the bare extension
  // with no name before it.
  const std::vector<std::string> files = {"Weekly sync 2026-12-17 10-00.m4a", "uploads.dat",
                                          "app_settings.json.corrupt-1765929600000",
                                          ".app_settings.json.tmp-1-0", "notes.txt", ".json"};
  for (const std::string& name : files) write(name, capture);
  for (const char* window : kWindows) {
    for (const std::string& name : files) {
      SCOPED_TRACE(std::string(window) + " " + name);
      // The panels hold no store grant at all; the main page is refused the
      // file by its name.
      const bool main = std::string_view(window) == "main";
      // Only the panels' text names the command; main gets the same text whichever command it
      // sends.
      const auto refused = [&](const char* command) {
        return main ? "store " + name + " is not available to pages"
                    : std::string("Command plugin:store|") + command + " not allowed by ACL";
      };
      EXPECT_EQ(error_of(call(window, "plugin:store|load", {{"path", name}})), refused("load"));
      EXPECT_EQ(error_of(call(window, "plugin:store|get", {{"path", name}, {"key", "k"}})), refused("get"));
      // Set is tried from main alone here; the other tests check that the panels are refused it.
      if (main) {
        EXPECT_EQ(error_of(call(window, "plugin:store|set", {{"path", name}, {"key", "k"}, {"value", 1}})), refused("set"));
      }
    }
  }
  // A page's own store whose file is not a store's: an error, the file
  // stays where and as it is.
  write("drafts.json", capture);
  // This name is allowed to pages, but the content is not JSON, so the refusal comes from reading
  // the file rather than from its name.
  const json answer = call("main", "plugin:store|load", {{"path", "drafts.json"}});
  EXPECT_NE(error_of(answer).find("it is left as it is"), std::string::npos) << answer.dump();
  // Comparing the whole listing catches a renamed file as well as an extra copy or leftover
  // temporary file. Both sides are sorted because directory iteration has no set order.
  std::vector<std::string> present;
  for (const auto& entry : fs::directory_iterator(data)) present.push_back(entry.path().filename().string());
  std::sort(present.begin(), present.end());
  std::vector<std::string> expected = files;
  expected.push_back("drafts.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(present, expected);
  for (const std::string& name : expected) EXPECT_EQ(slurp(name), capture) << name;
  // The stores the main page shares with the application stay its own.
  EXPECT_EQ(call("main", "plugin:store|set", {{"path", "user_metadata.json"}, {"key", "k"}, {"value", 1}})["ok"], true);
  EXPECT_EQ(call("main", "plugin:store|get", {{"path", "user_metadata.json"}, {"key", "k"}})["payload"],
            (json{{"value", 1}, {"exists", true}}));
}

TEST_F(PageAccess, SettingsWrittenByAPagePassTheSettingsChecks) {
  const std::string key = std::string(shared::kUserKeyPrefix) + "u1";
  const fs::path folder = home.path() / "Recordings";
  ASSERT_EQ(call("main", "plugin:store|set", {{"path", "app_settings.json"}, {"key", key},
                                              {"value", {{"recording_location", folder.string()}, {"theme", "dark"}}}})["ok"],
            true);
  const std::string stored = slurp(shared::kSettingsFile);
  // Guards the last comparison of the file: had nothing been written, two empty reads would match.
  ASSERT_NE(stored.find(folder.string()), std::string::npos);

  struct Case {
    json value;
    std::string error;
  };
  // A relative path, a wrong type, an oversized value and a value that is no object. The size
  // counts the JSON text: 9 << 20 is 9437184 characters, and the two quotes make 9437186.
  const std::vector<Case> refused = {
      {{{"recording_location", "relative/folder"}},
       "invalid value for setting `recording_location`: expected an absolute path to a folder, or null"},
      {{{"save_recordings_to_computer", "yes"}}, "invalid value for setting `save_recordings_to_computer`: expected a boolean"},
      {{{"theme", std::string(9u << 20, 'x')}},
       "invalid value for setting `theme`: it takes 9437186 bytes, more than the 65536 a setting may take"},
      {"not an object", "invalid value for `" + key + "` of app_settings.json: expected an object of settings"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of(call("main", "plugin:store|set", {{"path", "app_settings.json"}, {"key", key}, {"value", c.value}})),
              c.error);
    // Defaults given to load are a second way for a page to bring in values, so they must meet the
    // same checks with the same messages.
    EXPECT_EQ(error_of(call("main", "plugin:store|load",
                            {{"path", "app_settings.json"}, {"defaults", {{key, c.value}}}})),
              c.error);
  }
  EXPECT_EQ(slurp(shared::kSettingsFile), stored);
  // A relative path could resolve against the home or the working directory; neither may have
  // gained a folder.
  EXPECT_FALSE(fs::exists(home.path() / "relative"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative/folder"));
}

TEST_F(PageAccess, PanelPagesReachNoStoreLoginItemOrProcess) {
  write(shared::kSettingsFile, R"({"appSettings":{"theme":"dark"}})");
  for (const char* window : {"toolbar", "notification"}) {
    SCOPED_TRACE(window);
    // All 13 commands are sent with the same arguments, since the expected refusal depends only on
    // the window and the command.
    for (const char* command : {"plugin:store|get", "plugin:store|keys", "plugin:store|load", "plugin:store|set",
                                "plugin:store|delete", "plugin:store|clear", "plugin:store|reset", "plugin:store|save",
                                "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
                                "plugin:process|exit", "plugin:process|restart"}) {
      EXPECT_EQ(error_of(call(window, command, {{"path", "app_settings.json"}, {"key", "appSettings"}, {"value", 1}})),
                std::string("Command ") + command + " not allowed by ACL");
    }
  }
  // Still as the fixture set it, although both panels asked for disable.
  EXPECT_TRUE(*login_item->is_enabled());
  EXPECT_EQ(slurp(shared::kSettingsFile), R"({"appSettings":{"theme":"dark"}})");
  // The main window keeps its full use.
  EXPECT_EQ(call("main", "plugin:store|get", {{"path", "app_settings.json"}, {"key", "appSettings"}})["payload"],
            (json{{"value", {{"theme", "dark"}}}, {"exists", true}}));
  // The same command succeeds from main, which shows that the panels were refused for their window
  // and not because the plugin fails to answer.
  EXPECT_EQ(call("main", "plugin:autostart|disable", json::object())["ok"], true);
  EXPECT_FALSE(*login_item->is_enabled());
  // The payload is true for a key that was there to delete.
  EXPECT_EQ(call("main", "plugin:store|delete", {{"path", "app_settings.json"}, {"key", "appSettings"}})["payload"], true);
}

}  // namespace
}  // namespace palvren::app
