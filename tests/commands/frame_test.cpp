/*
 * Checks how commands registered in a CommandTable read their arguments, which windows may call
 * them, what they reply and which usage events they send. The fixture fills a table with the real
 * frame commands and small test commands, puts it behind a headless application with four hidden
 * windows, and replaces the usage service and the accessibility check with fakes. Tests invoke a
 * command as a page or as native code, then compare the reply with the expected value or error
 * text. Both fakes write to one shared journal and the test commands note their runs in the
 * fixture, so a test can tell what happened and in which order.
 */
#include "commands/frame.hpp"
#include "commands/app_commands.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/auth_manager.hpp"
#include "commands/frame_commands.hpp"
#include "mixpanel/mixpanel.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/login_item/login_item.hpp"
#include "runtime/time.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/webview.hpp"
#include "runtime/testing.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/temp_home.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {

// The order is part of the tests: cmd_pane replies with the enumerator's integer value, so
// "system_audio" has to come back as 1.
enum class Pane { Microphone, SystemAudio, Accessibility };
// Names stand in enumerator order, since a name's position is matched to the enumerator's value.
// The error for an unknown name lists them in this order too. The specialisation stays outside the
// unnamed namespace below because C++ requires it in a namespace that encloses the primary
// template.
template <>
struct EnumNames<Pane> {
  static constexpr std::string_view type_name = "PermissionPane";
  static constexpr std::array<std::string_view, 3> names = {"microphone", "system_audio", "accessibility"};
};

namespace {

using nlohmann::json;

// Keeps the order of what happened across the usage events and the prompt.
struct Journal {
  void add(std::string entry) {
    // Entries may arrive from whichever thread runs a command, so adding and taking share this
    // lock.
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the entries and leaves an empty list in one locked step, so no entry is lost
    // between reading and clearing. A later take() therefore shows just what happened since the
    // previous one.
    return std::exchange(entries, {});
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Stands in for the usage service and turns each call into one line of text, which lets a test
// compare names, tags and order with plain strings.
class RecordingMixpanel final : public mixpanel::MixpanelService {
 public:
  explicit RecordingMixpanel(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // Notes whether properties came along, not what they hold. An event with two tags and no
  // properties reads "event desktop_ax_permission_enabled [Automation,Shell]".
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    std::string tags;
    // The comma goes in front of a tag once the text is no longer empty, so there is none at the
    // start or the end.
    for (auto tag : event.tags) tags += std::string(tags.empty() ? "" : ",") + std::string(mixpanel::tag_name(tag));
    journal_->add("event " + std::string(event.name) + " [" + tags + "]" + (properties ? " with properties" : ""));
  }
  // Unlike track(), this writes the properties out in full. The ordered JSON type keeps members in
  // insertion order, so the text also shows whether their order survived.
  void track_frontend_event(std::string name, std::optional<nlohmann::ordered_json> properties) override {
    journal_->add("frontend " + name + (properties ? " " + properties->dump() : ""));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Answers the accessibility check from a flag the test sets. Prompting leaves a journal entry and
// does not change the flag, so a request never grants the permission by itself.
class JournalTrust final : public platform::accessibility::AccessibilityTrust {
 public:
  explicit JournalTrust(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  bool is_trusted() const override { return trusted; }
  void prompt_for_trust() override { journal_->add("prompt"); }
  // Atomic so that a test can change it while a command on another thread reads it.
  std::atomic<bool> trusted{false};

 private:
  std::shared_ptr<Journal> journal_;
};

// Never given to the application, so a command that asks for it fails while its parameters are
// being resolved.
struct Missing {};

// Builds a fresh application for each test. The initialization state and the settings service are
// left unmanaged here, because tests check the replies given before they exist and add them when
// needed.
class CommandFrame : public ::testing::Test {
 protected:
  CommandFrame() {
    table_ = std::make_shared<CommandTable>();
    // EXPECT is used because googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(register_frame_commands(*table_));
    // The handlers copy this closure, which holds a pointer to the fixture, so ran_ has to outlive
    // the application that can call them.
    auto record = [this](std::string what) { ran_.push_back(std::move(what)); };
    // The empty window list means the default, the main window: the same call from the toolbar is
    // refused. A missing note and an explicit null both reach the body as an empty optional and
    // come back as null.
    table_->add_sync(
        "cmd_user", {},
        [record](std::uint64_t user, std::optional<std::string> note) -> Reply {
          record("cmd_user");
          return ok(json{{"userId", user}, {"note", note ? json(*note) : json()}});
        },
        arg<std::uint64_t>("userId"), optional_arg<std::string>("note"));
    table_->add_sync(
        "cmd_pane", {},
        [record](Pane pane) -> Reply {
          record("cmd_pane");
          return ok(static_cast<int>(pane));
        },
        arg<Pane>("pane"));
    // Echoes both arguments, so a reply proves that the id and the list arrived unchanged.
    table_->add_sync(
        "cmd_item", {},
        [record](Uuid id, std::vector<std::uint32_t> sizes) -> Reply {
          record("cmd_item");
          return ok(json{{"id", id.text()}, {"sizes", sizes}});
        },
        arg<Uuid>("itemId"), arg<std::vector<std::uint32_t>>("sizes"));
    // The service is listed ahead of the key. With both absent, the expected error is about the
    // service, which shows that parameters are resolved in declaration order.
    table_->add_sync(
        "cmd_needs_service", {},
        [record](std::shared_ptr<Missing>, std::string) -> Reply {
          record("cmd_needs_service");
          return ok();
        },
        service<Missing>("missingThing"), arg<std::string>("key"));
    // Replies with its own delay, so a test can tell which of two calls a reply belongs to.
    table_->add_async(
        "cmd_wait", {"main", "toolbar"},
        [](std::uint64_t ms) -> rt::Task<Reply> {
          co_await rt::sleep(std::chrono::milliseconds(ms));
          co_return ok(ms);
        },
        arg<std::uint64_t>("ms"));
    // Can fail in two places: text that is no URL is refused before the body runs, while a valid
    // URL reaches the body, which fails with a JSON record. It does not write to ran_.
    table_->add_async(
        "cmd_fail_record", {},
        [](Url url) -> rt::Task<Reply> { co_return fail_with(json{{"InvalidUrl", url.text}}); }, arg<Url>("url"));
    // 40 bytes: never looked up.
    table_->add_sync(std::string(40, 'c'), {}, []() -> Reply { return ok("reached"); });

    shell::ShellOptions options;
    options.home = home_.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    // Tests drive the tasks themselves through block_on and advance_and_poll, and time moves with
    // the manual clock, so sleeps take no real time.
    options.runtime.worker_threads = 0;
    options.runtime.clock = clock_;
    shell::Builder builder(std::move(options));
    shell::plugins::autostart::Options autostart;
    // A simulated login item keeps the tests from changing what starts at login on the machine
    // that runs them.
    autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>();
    builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
    builder.plugin(shell::plugins::store::make_plugin());
    shell::Context context;
    // "other" is there as a window that no command lists, to show that being a window of the
    // application is not enough to be allowed.
    for (const char* label : {"main", "toolbar", "notification", "other"}) {
      shell::WindowConfig window;
      window.label = label;
      window.visible = false;
      context.windows.push_back(window);
    }
    builder.context(std::move(context));
    builder.invoke_handler(make_command_handler(table_));
    auto built = builder.build();
    // Throwing ends the constructor before the empty result is dereferenced, and googletest
    // reports the exception as a failure of the test.
    if (!built) throw std::runtime_error(built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    // The explicit template argument registers the fake as the interface, not as its own class,
    // which is the type commands ask for. The same goes for the accessibility fake below.
    app().manage<mixpanel::MixpanelService>(std::make_shared<RecordingMixpanel>(journal_));
    trust_ = std::make_shared<JournalTrust>(journal_);
    app().manage<platform::accessibility::AccessibilityTrust>(trust_);
  }

  shell::App app() { return application_->handle(); }
  // Invokes through the window's own webview, so the window rule applies, and blocks until the
  // reply is there. The label must be one of the four made in the constructor, as the lookup
  // result is used without a check.
  shell::CommandResult call(const std::string& window, std::string command, json args = json::object()) {
    return app().runtime().block_on(app().get_webview_window(window)->webview().invoke(std::move(command), std::move(args)));
  }
  // Sends a request that names no window, as native code does.
  shell::CommandResult native(std::string command, json args = json::object()) {
    shell::InvokeRequest request;
    request.command = std::move(command);
    request.args = std::move(args);
    return app().runtime().block_on(app().invoke(std::move(request)));
  }

  // Members are destroyed in reverse order. The application, declared last, goes first, while the
  // folder, the environment variable, the clock and the list its handlers write to still exist.
  palvren::testing::TempHome home_;
  palvren::testing::EnvVar no_keyring_{"DISABLE_KEYRING", "1"};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<CommandTable> table_;
  std::vector<std::string> ran_;
  // One journal for both fakes, so that a usage event and a prompt can be put in order relative to
  // each other.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<JournalTrust> trust_;
  std::unique_ptr<shell::Application> application_;
};

// Lets a row of the case table hold a failure in the same field where other rows hold a JSON
// value.
shell::CommandResult error(std::string text) { return tl::unexpected(std::move(text)); }

// Walks the checks a call passes before its body: the name, the window, then the parameters in
// order. In the list {1, 4294967296} the second number is 2^32, one more than a u32 holds, so the
// error names index 1 and the body never starts.
TEST_F(CommandFrame, ReadsParametersStrictlyAndStopsAtTheFirstFailure) {
  const std::string uuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const std::string not_managed =
      "state not managed for field `missingThing` on command `cmd_needs_service`. You must call `.manage()` before "
      "using this command";
  struct Case {
    const char* what;
    std::string window;
    std::string command;
    json args;
    shell::CommandResult want;
    // Whether the command wrote to ran_. It is false as well for commands that do not record, such
    // as cmd_fail_record with a valid URL or get_app_initialization_state.
    bool body_runs;
  };
  const std::vector<Case> cases = {
      {"a capital letter", "main", "Logout", json::object(), error("Command Logout not found"), false},
      {"40 bytes", "main", std::string(40, 'c'), json::object(), error("Command " + std::string(40, 'c') + " not found"),
       false},
      {"missing key", "main", "cmd_user", json::object(),
       error("invalid args `userId` for command `cmd_user`: command cmd_user missing required key userId"), false},
      {"user id as text", "main", "cmd_user", {{"userId", "7"}},
       error("invalid args `userId` for command `cmd_user`: invalid type: string, expected u64"), false},
      {"negative user id", "main", "cmd_user", {{"userId", -1}},
       error("invalid args `userId` for command `cmd_user`: invalid value: integer `-1`, expected u64"), false},
      {"fractional user id", "main", "cmd_user", {{"userId", 1.5}},
       error("invalid args `userId` for command `cmd_user`: invalid type: floating point `1.5`, expected u64"), false},
      {"null optional, extra members", "main", "cmd_user", {{"userId", 7}, {"note", nullptr}, {"extra", true}},
       json{{"userId", 7}, {"note", nullptr}}, true},
      {"given optional", "main", "cmd_user", {{"userId", 7}, {"note", "hi"}}, json{{"userId", 7}, {"note", "hi"}},
       true},
      {"listed name", "main", "cmd_pane", {{"pane", "system_audio"}}, json(1), true},
      {"unknown name", "main", "cmd_pane", {{"pane", "camera"}},
       error("invalid args `pane` for command `cmd_pane`: unknown variant `camera`, expected one of `microphone`, "
             "`system_audio`, `accessibility`"),
       false},
      {"not a UUID", "main", "cmd_item", {{"itemId", "item-1"}, {"sizes", json::array()}},
       error("invalid args `itemId` for command `cmd_item`: invalid value: string, expected UUID parsable string"),
       false},
      {"u32 list out of range", "main", "cmd_item", {{"itemId", uuid}, {"sizes", {1, 4294967296}}},
       error("invalid args `sizes` for command `cmd_item`: invalid value: integer `4294967296`, expected u32 at `[1]`"), false},
      {"UUID and list", "main", "cmd_item", {{"itemId", uuid}, {"sizes", {1, 2}}}, json{{"id", uuid}, {"sizes", {1, 2}}},
       true},
      {"missing service before a missing key", "main", "cmd_needs_service", json::object(), error(not_managed), false},
      {"default window only", "toolbar", "cmd_user", {{"userId", 7}}, error("Command cmd_user not allowed by ACL"),
       false},
      {"a window no command names", "other", "get_app_initialization_state", json::object(),
       error("Command get_app_initialization_state not allowed by ACL"), false},
      {"settings writes from main only", "toolbar", "set_app_setting", {{"key", "k"}, {"value", 1}},
       error("Command set_app_setting not allowed by ACL"), false},
      {"the prompt from main only", "notification", "cmd_request_accessibility_permission", json::object(),
       error("Command cmd_request_accessibility_permission not allowed by ACL"), false},
      {"reads from main", "main", "get_app_initialization_state", json::object(), json(false), false},
      {"a read no panel's page calls", "toolbar", "get_app_initialization_state", json::object(),
       error("Command get_app_initialization_state not allowed by ACL"), false},
      {"another read no panel's page calls", "notification", "cmd_check_accessibility_permission", json::object(),
       error("Command cmd_check_accessibility_permission not allowed by ACL"), false},
      {"record failure", "main", "cmd_fail_record", {{"url", "not a url"}},
       error("invalid args `url` for command `cmd_fail_record`: invalid value: string, expected a string "
             "representing an URL"),
       false},
      // The record itself, not its text.
      {"record failure value", "main", "cmd_fail_record", {{"url", "https://x.example/a"}},
       shell::CommandResult(tl::unexpected(shell::CommandError::record({{"InvalidUrl", "https://x.example/a"}}))),
       false},
  };
  for (const Case& c : cases) {
    // All rows share one fixture, so a run left over from an earlier row would otherwise count for
    // this one.
    ran_.clear();
    const auto got = call(c.window, c.command, c.args);
    EXPECT_EQ(got, c.want) << c.what << ": " << (got ? got->dump() : got.error());
    EXPECT_EQ(!ran_.empty(), c.body_runs) << c.what;
  }
  // Native code has no window: it passes the window rule.
  EXPECT_EQ(native("cmd_user", {{"userId", 3}}), (json{{"userId", 3}, {"note", nullptr}}));
}

// The slow call is spawned first, so finishing in spawn order would fail the test.
TEST_F(CommandFrame, AsyncRepliesComeBackInTheOrderTheyFinish) {
  auto page = app().get_webview_window("main");
  auto slow = app().runtime().spawn(page->webview().invoke("cmd_wait", {{"ms", 300}}));
  auto fast = app().runtime().spawn(page->webview().invoke("cmd_wait", {{"ms", 100}}));
  // At 100 ms the fast call is due and the slow one has 200 ms left. The second step brings the
  // clock to 300 ms.
  rt::testing::advance_and_poll(app().runtime(), *clock_, std::chrono::milliseconds(100));
  EXPECT_TRUE(fast.is_finished());
  EXPECT_FALSE(slow.is_finished());
  rt::testing::advance_and_poll(app().runtime(), *clock_, std::chrono::milliseconds(200));
  // Stops here if the call is unfinished, since nothing would move the clock during the wait()
  // below.
  ASSERT_TRUE(slow.is_finished());
  EXPECT_EQ(slow.wait().value(), shell::CommandResult(json(300)));
  EXPECT_EQ(fast.wait().value(), shell::CommandResult(json(100)));
}

// An untrusted check sends nothing, while a trusted one sends its event on every call, without
// remembering earlier ones. A request sends its event before it prompts, and does so even though
// trust is already given.
TEST_F(CommandFrame, AccessibilityCommandsSendTheirEvents) {
  EXPECT_EQ(call("main", "cmd_check_accessibility_permission"), shell::CommandResult(json(false)));
  EXPECT_TRUE(journal_->take().empty());

  trust_->trusted = true;
  EXPECT_EQ(call("main", "cmd_check_accessibility_permission"), shell::CommandResult(json(true)));
  EXPECT_EQ(call("main", "cmd_check_accessibility_permission"), shell::CommandResult(json(true)));
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event desktop_ax_permission_enabled [Automation,Shell]",
                                                        "event desktop_ax_permission_enabled [Automation,Shell]"}));

  EXPECT_EQ(call("main", "cmd_request_accessibility_permission"), shell::CommandResult(json(nullptr)));
  EXPECT_EQ(journal_->take(),
            (std::vector<std::string>{"event desktop_ax_permission_requested [Automation,Shell]", "prompt"}));
}

// Runs the table entry directly, so this covers the path from the parsed request to the usage
// service and not the fixture's command handler.
TEST_F(CommandFrame, AUsageEventFromAPageKeepsItsPropertiesInThePagesOrder) {
  CommandTable app_table;
  ASSERT_TRUE(register_app_commands(app_table));
  // Keys are out of alphabetical order at both levels. Passing through nlohmann::json, which sorts
  // keys, would put "alpha" before "zeta" and "b" before "y" and break the comparison. There are
  // no spaces because dump() writes none.
  const std::string properties = R"({"zeta":1,"alpha":{"y":2,"b":3},"mid":"m"})";
  // What the page wrote, as it wrote it.
  auto request = shell::Json::parse(R"({"eventName":"desktop_page_event","properties":)" + properties + "}");
  shell::InvokeRequest invoke{"cmd_track_mixpanel_event", std::move(request), "main", "main"};
  auto reply = app().runtime().block_on(app_table.find("cmd_track_mixpanel_event")->run(app(), std::move(invoke)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(journal_->take(), std::vector<std::string>{"frontend desktop_page_event " + properties});
}

TEST_F(CommandFrame, InitialisationAndSettings) {
  EXPECT_EQ(call("main", "get_app_initialization_state"), shell::CommandResult(json(false)));
  auto state = std::make_shared<shared::InitializationState>();
  // The test keeps its own pointer to the managed state, so marking it below is seen by the next
  // call. A missing state and an unmarked one both read as false.
  app().manage(state);
  EXPECT_EQ(call("main", "get_app_initialization_state"), shell::CommandResult(json(false)));
  state->mark_initialized();
  EXPECT_EQ(call("main", "get_app_initialization_state"), shell::CommandResult(json(true)));

  // With the auth manager in place, the service reported as missing is the settings service.
  app().manage(auth::AuthManager::create(app()));
  EXPECT_EQ(call("main", "get_app_settings"),
            error("state not managed for field `settingsService` on command `get_app_settings`. You must call "
                  "`.manage()` before using this command"));
  shared::register_settings_service(app());

  std::vector<json> changes;
  // Listens before the write, since the event is expected to have arrived by the time the command
  // replies.
  app().listen("app-settings-changed", [&](const shell::Event& event) { changes.push_back(event.payload); });
  auto written = call("main", "set_app_setting", {{"key", "show_toolbar"}, {"value", false}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, json(nullptr));
  EXPECT_EQ(changes.size(), 1u);

  auto settings = call("main", "get_app_settings");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->contains("autostart"));
  auto persisted = call("main", "get_persisted_settings");
  ASSERT_TRUE(persisted) << persisted.error();
  // The fallback is the opposite of the value written, so a key that was never stored fails the
  // check too.
  EXPECT_EQ(persisted->value("show_toolbar", true), false);
}

// A failed write must not announce a change: pages would otherwise show a setting that was never
// stored.
TEST_F(CommandFrame, ASettingsStoreThatCannotBeOpenedGivesItsErrorAndNoEvent) {
  app().manage(auth::AuthManager::create(app()));
  shared::register_settings_service(app());
  std::vector<json> changes;
  app().listen("app-settings-changed", [&](const shell::Event& event) { changes.push_back(event.payload); });
  // The application data folder's place is taken by a file.
  std::filesystem::create_directories(home_.app_data_dir().parent_path());
  // A regular file at this path keeps the folder from being created or opened, so both the write
  // and the later read fail.
  home_.write_file(home_.app_data_dir(), "not a folder");
  auto written = call("main", "set_app_setting", {{"key", "show_toolbar"}, {"value", false}});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().text().empty());
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(call("main", "get_persisted_settings"));
}

// Needs no application, just a table. The second registration stops with the name of the command
// it could not add, and the size stays at six, so the refused names left no extra entries.
TEST(CommandTable, ANameRegisteredTwiceIsRefused) {
  CommandTable table;
  ASSERT_TRUE(register_frame_commands(table));
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(register_frame_commands(table).error(), "command cmd_request_accessibility_permission registered twice");
  EXPECT_EQ(table.size(), 6u);
}

}  // namespace
}  // namespace palvren::commands
