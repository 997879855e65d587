/*
 * Drives the store plugin the way a page does, through a real application built on a temporary
 * home, and compares three views of the same store: the command replies, the native handle from
 * open_store and the JSON file on disk. Requests go out under a window label, mostly the main
 * window's, since loading with defaults depends on it. Page commands share one store with native
 * code, and set, delete, clear and reset write the file before they answer.
 */
#include "shell/plugins/store/plugin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/builder.hpp"
#include "support/temp_home.hpp"

namespace palvren::shell::plugins::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StorePluginTest : public ::testing::Test {
 protected:
  // Declared before the application so that it is destroyed after it: the folder outlives the
  // application that works in it.
  palvren::testing::TempHome home_;
  std::optional<Application> application_;

  void SetUp() override {
    ShellOptions options;
    options.home = home_.path();
    options.runtime.worker_threads = 1;
    auto built = Builder(std::move(options)).plugin(make_plugin()).build();
    // A fatal failure here makes GoogleTest skip the test body, so app() is not reached with an
    // empty optional.
    ASSERT_TRUE(built.has_value()) << built.error();
    application_.emplace(std::move(*built));
  }

  App app() const { return application_->handle(); }

  // Sends the request as the main window and blocks the test thread until the reply is there. The
  // result comes back unchecked, for tests that expect an error.
  CommandResult call(const std::string& command, json args) {
    InvokeRequest request;
    request.command = "plugin:store|" + command;
    request.args = std::move(args);
    request.window_label = "main";
    request.webview_label = "main";
    return app().runtime().block_on(app().invoke(std::move(request)));
  }
  // A failed command is recorded as a test failure and gives null. Null is also what several
  // commands answer on success, so the recorded failure, not the value, tells the two apart.
  json ok(const std::string& command, json args) {
    auto result = call(command, std::move(args));
    EXPECT_TRUE(result.has_value()) << command << ": " << result.error();
    return result ? json(*result) : json();
  }
  // Reads the disk and not the store. A missing file gives null, which differs from the empty
  // object of a cleared store.
  json file(const std::string& name) const {
    auto text = home_.read_file(home_.app_data_dir() / name);
    return text ? json::parse(*text) : json();
  }
};

TEST_F(StorePluginTest, PageCommandsReadAndWriteTheSharedStore) {
  auto product = open_store(app(), "app_state.json");
  ASSERT_TRUE(product) << product.error();
  (*product)->set("from_native", 1);

  // get_store only looks up stores that are already open and does not open one, hence null for
  // this name.
  EXPECT_EQ(ok("get_store", {{"path", "other.json"}}), json(nullptr));
  EXPECT_EQ(ok("get_store", {{"path", "app_state.json"}}), json("app_state.json"));
  EXPECT_EQ(ok("load", {{"path", "app_state.json"}}), json("app_state.json"));

  // The braces make an object because each inner pair starts with a string; the outer parentheses
  // keep their commas from splitting the macro's arguments.
  EXPECT_EQ(ok("get", {{"path", "app_state.json"}, {"key", "from_native"}}), (json{{"value", 1}, {"exists", true}}));
  EXPECT_EQ(ok("get", {{"path", "app_state.json"}, {"key", "absent"}}), (json{{"value", nullptr}, {"exists", false}}));

  // Page changes are saved at once, together with pending native changes.
  EXPECT_EQ(ok("set", {{"path", "app_state.json"}, {"key", "theme"}, {"value", {{"mode", "dark"}}}}), json(nullptr));
  EXPECT_EQ(file("app_state.json"), (json{{"from_native", 1}, {"theme", {{"mode", "dark"}}}}));
  EXPECT_EQ((*product)->get("theme"), Value({{"mode", "dark"}}));
  // A null value is stored like another one: the key counts in the length of 3 below and is
  // written to the file.
  EXPECT_EQ(ok("set", {{"path", "app_state.json"}, {"key", "nothing"}, {"value", nullptr}}), json(nullptr));

  EXPECT_EQ(ok("has", {{"path", "app_state.json"}, {"key", "theme"}}), json(true));
  EXPECT_EQ(ok("keys", {{"path", "app_state.json"}}), (json{"from_native", "theme", "nothing"}));
  EXPECT_EQ(ok("values", {{"path", "app_state.json"}}), (json{1, {{"mode", "dark"}}, nullptr}));
  // Built with json::array, since braces around pairs that start with a string would make an
  // object instead of a list of pairs.
  EXPECT_EQ(ok("entries", {{"path", "app_state.json"}}),
            json::array({json::array({"from_native", 1}), json::array({"theme", {{"mode", "dark"}}}),
                         json::array({"nothing", nullptr})}));
  EXPECT_EQ(ok("length", {{"path", "app_state.json"}}), json(3));

  EXPECT_EQ(ok("delete", {{"path", "app_state.json"}, {"key", "theme"}}), json(true));
  EXPECT_EQ(ok("delete", {{"path", "app_state.json"}, {"key", "theme"}}), json(false));
  EXPECT_EQ(file("app_state.json"), (json{{"from_native", 1}, {"nothing", nullptr}}));

  EXPECT_EQ(ok("clear", {{"path", "app_state.json"}}), json(nullptr));
  EXPECT_EQ(file("app_state.json"), json::object());
  EXPECT_EQ((*product)->length(), 0u);
}

TEST_F(StorePluginTest, LoadDefaultsResetAndReload) {
  EXPECT_EQ(ok("load", {{"path", "prefs.json"}, {"defaults", {{"volume", 5}}}}), json("prefs.json"));
  EXPECT_EQ(ok("get", {{"path", "prefs.json"}, {"key", "volume"}}), (json{{"value", 5}, {"exists", true}}));
  ok("set", {{"path", "prefs.json"}, {"key", "volume"}, {"value", 9}});
  ok("reset", {{"path", "prefs.json"}});
  // The reset brought 9 back to the default 5 and wrote it without a save command.
  EXPECT_EQ(file("prefs.json"), (json{{"volume", 5}}));

  home_.write_file(home_.app_data_dir() / "prefs.json", R"({"volume": 7, "muted": true})");
  EXPECT_EQ(ok("reload", {{"path", "prefs.json"}}), json(nullptr));
  EXPECT_EQ(ok("length", {{"path", "prefs.json"}}), json(2));

  home_.write_file(home_.app_data_dir() / "prefs.json", "not json");
  auto failed = call("reload", {{"path", "prefs.json"}});
  ASSERT_FALSE(failed);
  // The failed reload left memory as the last good one had set it, so the save below can write
  // volume 7 to the file again.
  EXPECT_EQ(ok("get", {{"path", "prefs.json"}, {"key", "volume"}}), (json{{"value", 7}, {"exists", true}}));
  EXPECT_EQ(ok("save", {{"path", "prefs.json"}}), json(nullptr));
  EXPECT_EQ(file("prefs.json"), (json{{"volume", 7}, {"muted", true}}));
}

TEST_F(StorePluginTest, APageOpensOnlyStoreFilesAndLeavesAnUnreadableOneInPlace) {
  const auto data = home_.app_data_dir();
  // The last two names do contain .json: a suffix after it or a leading dot is enough to be
  // refused.
  for (const char* name : {"Standup.m4a", "uploads.dat", "prefs.json.corrupt-1", ".prefs.json"}) {
    SCOPED_TRACE(name);
    home_.write_file(data / name, "capture bytes");
    auto refused = call("load", {{"path", name}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("store ") + name + " is not available to pages");
    EXPECT_EQ(home_.read_file(data / name), "capture bytes");
  }
  // This name is open to pages, so here the content is what fails. A page's load must not move the
  // file aside, or a page could make a file vanish from its place.
  home_.write_file(data / "notes.json", "capture bytes");
  auto unreadable = call("load", {{"path", "notes.json"}});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().text().find("it is left as it is"), std::string::npos) << unreadable.error().text();
  EXPECT_EQ(home_.read_file(data / "notes.json"), "capture bytes");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data)) ++files;
  // The four refused files and notes.json.
  EXPECT_EQ(files, 5u);  // nothing moved aside
  // Native code still sets a corrupt store aside and opens it empty.
  auto native = open_store(app(), "notes.json");
  ASSERT_TRUE(native) << native.error();
  EXPECT_EQ((*native)->length(), 0u);
}

// Defaults are merged into a store that is not open yet and written by its
// next save: a panel's page may load a store, but not with defaults.
TEST_F(StorePluginTest, LoadWithDefaultsIsAWriteOfTheMainWindow) {
  // The fixture's call always sends as the main window, so this one takes the label.
  const auto load_from = [this](const std::string& window, json args) {
    InvokeRequest request;
    request.command = "plugin:store|load";
    request.args = std::move(args);
    request.window_label = request.webview_label = window;
    return app().runtime().block_on(app().invoke(std::move(request)));
  };
  const json planted = {{"userMetadata_1", {{"isComplete", true}}}};
  for (const char* window : {"toolbar", "notification"}) {
    SCOPED_TRACE(window);
    auto refused = load_from(window, {{"path", "user_metadata.json"}, {"defaults", planted}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "only the main window may load a store with defaults");
    // Without defaults (or with none) a load reads only.
    EXPECT_TRUE(load_from(window, {{"path", "other.json"}, {"defaults", json::object()}}));
    EXPECT_TRUE(load_from(window, {{"path", "other.json"}, {"defaults", nullptr}}));
  }
  // The store was never opened with the page's values: the main window
  // reads nothing, and a save writes nothing of them.
  EXPECT_EQ(ok("get", {{"path", "user_metadata.json"}, {"key", "userMetadata_1"}}),
            (json{{"value", nullptr}, {"exists", false}}));
  // Saving a store without entries writes an empty object, so the file shows that nothing of the
  // refused defaults stayed behind.
  EXPECT_EQ(ok("save", {{"path", "user_metadata.json"}}), json(nullptr));
  EXPECT_EQ(file("user_metadata.json"), json::object());
  // The main window's defaults still apply.
  EXPECT_EQ(ok("load", {{"path", "prefs.json"}, {"defaults", {{"volume", 5}}}}), json("prefs.json"));
  EXPECT_EQ(ok("get", {{"path", "prefs.json"}, {"key", "volume"}}), (json{{"value", 5}, {"exists", true}}));
}

TEST_F(StorePluginTest, BadArgumentsAndNamesAreRefused) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // set without a value is refused, while a value of null is accepted in the first test: a missing
  // key and a null are told apart.
  const Case cases[] = {
      {"get", json::object(), "invalid args `path` for command `get`: missing required key"},
      {"get", {{"path", 3}}, "invalid args `path` for command `get`: expected a string"},
      {"get", {{"path", "a.json"}}, "invalid args `key` for command `get`: missing required key"},
      {"set", {{"path", "a.json"}, {"key", "k"}}, "invalid args `value` for command `set`: missing required key"},
      {"load", {{"path", "a.json"}, {"defaults", 1}}, "invalid args `defaults` for command `load`: expected an object"},
      {"get", {{"path", "../../etc/passwd"}, {"key", "k"}},
       "invalid store name \"../../etc/passwd\": must be a plain file name"},
      {"set", {{"path", "/tmp/x.json"}, {"key", "k"}, {"value", 1}},
       "invalid store name \"/tmp/x.json\": must be a plain file name"},
      {"save", {{"path", ".."}}, "invalid store name \"..\": not a file name"},
      {"keys", {{"path", ""}}, "invalid store name \"\": empty"},
      {"get", json::array({"a.json"}), "invalid args for command `get`: expected an object"},
      {"close", {{"path", "a.json"}}, "Command close not found"},
  };
  for (const Case& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  // The refused calls on a.json left no file behind.
  EXPECT_FALSE(fs::exists(home_.app_data_dir() / "a.json"));
}

// Uses no fixture, since the fixture would install the very plugin that must be absent.
TEST(StorePluginSetup, OpenStoreNeedsThePlugin) {
  palvren::testing::TempHome home;
  ShellOptions options;
  options.home = home.path();
  options.runtime.worker_threads = 1;
  auto built = Builder(std::move(options)).build();
  ASSERT_TRUE(built);
  auto store = open_store(built->handle(), "a.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "the store plugin is not set up");
}

}  // namespace
}  // namespace palvren::shell::plugins::store
