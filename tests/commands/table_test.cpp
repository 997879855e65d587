// Every command of the application as the web interface reaches it: the
// application set up as at start (simulated platform), the command handler
// on its pages, and one row per command. The windows a command may be
// invoked from are those whose pages call it, read from the pages' scripts.

#include <gtest/gtest.h>

#include <set>

#include "commands/frame_commands.hpp"
#include "page_scripts.hpp"
#include "set_up_app.hpp"
#include "shell/headless_backend.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {
namespace {

using nlohmann::json;

// The windows whose pages call a command, read from the pages' scripts:
// "main", whose page may call every command, then each panel whose page
// calls it, in the order of kPanelPages.
class PageWindows {
 public:
  // Reads the scripts once, when the object is built, so the lookups for each row do not parse
  // them again.
  PageWindows() {
    for (const testing::Page& page : testing::kPanelPages) panels_.emplace_back(page.window, testing::page_calls(page.entry, page.root));
  }
  std::vector<std::string> calling(const std::string& command) const {
    // The main window comes first without a lookup. A command that only the toolbar's page calls
    // gives main and toolbar; one that neither panel calls gives main alone.
    std::vector<std::string> windows = {testing::kMainPage.window};
    for (const auto& [window, calls] : panels_) {
      if (calls.count(command) != 0) windows.push_back(window);
    }
    return windows;
  }
  // The panels whose pages do not call it.
  std::vector<std::string> refused(const std::string& command) const {
    // The opposite of calling() among the panels: each panel is in exactly one of the two lists
    // for a given command. The main window is never listed here.
    std::vector<std::string> windows;
    for (const auto& [window, calls] : panels_) {
      if (calls.count(command) == 0) windows.push_back(window);
    }
    return windows;
  }

 private:
  // A vector rather than a map, to keep the order of kPanelPages; the test compares window lists
  // element by element.
  std::vector<std::pair<std::string, std::set<std::string>>> panels_;
};

// The reply for an absent argument. The two helpers take their names in opposite order:
// invalid_args wants the key first, missing_key the command.
std::string missing(const std::string& command, const std::string& key) {
  return invalid_args(key, command, missing_key(command, key));
}

// One command's expectations. The valid arguments are also used for the refused calls from the
// panels, so they must be readable even where the body is not run.
struct Row {
  std::string name;
  Mode mode;
  json valid;
  // Whether the body runs with the valid arguments here (not for bodies that
  // leave the machine, end the process or wait for the user).
  bool run_valid;
  // Arguments that cannot be read, and the reply (none: nothing to read).
  std::optional<json> malformed;
  // Compared with the whole reply, so it must match the error text exactly.
  std::string malformed_reply;
};

// A well-formed UUID for the itemId arguments. The row for cmd_delete_pending_upload shows the
// contrast: item-1 is refused there because it does not parse as one, while
// cmd_retry_failed_upload reads any string.
const std::string kUuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The expected table, written out by hand. A new command needs a row here with its mode, since the
// test compares the names with the registered ones in both directions.
std::vector<Row> rows() {
  // An object without members, which is not the same as {} in the malformed column. There, none
  // means a call that lacks a required key, while {} leaves the optional empty and skips the
  // malformed checks.
  const json none = json::object();
  using M = Mode;
  // A null among the valid arguments, as for source or deviceId, shows that the argument may be
  // null, while its malformed partner has a wrong type. Numbers are tried outside their range too:
  // a width of -1 is no u32 and a userId of -7 no u64. Empty lists are spelled json::array() so
  // that they cannot be read as another kind of value.
  std::vector<Row> r = {
      {"cmd_get_audio_input_availability", M::Async, none, true, {}, ""},
      {"cmd_rename_pending_upload", M::Sync, {{"itemId", kUuid}, {"title", "t"}}, true, json{{"title", "t"}},
       missing("cmd_rename_pending_upload", "itemId")},
      {"cmd_delete_pending_upload", M::Async, {{"itemId", kUuid}}, true, json{{"itemId", "item-1"}},
       invalid_args("itemId", "cmd_delete_pending_upload", "invalid value: string, expected UUID parsable string")},
      {"cmd_delete_recording_file_by_session_id", M::Async, {{"sessionId", "s1"}}, true, none,
       missing("cmd_delete_recording_file_by_session_id", "sessionId")},
      {"cmd_retry_failed_upload", M::Async, {{"itemId", "not-a-uuid"}}, true, json{{"itemId", 7}},
       invalid_args("itemId", "cmd_retry_failed_upload", "invalid type: integer `7`, expected a string")},
      {"cmd_get_upload_queue", M::Async, none, true, {}, ""},
      {"cmd_check_connectivity", M::Async, none, true, {}, ""},
      {"get_app_state_value", M::Sync, {{"key", "never_written"}}, true, none,
       missing("get_app_state_value", "key")},
      {"cmd_install_update", M::Async, {{"source", "main"}}, false, none, missing("cmd_install_update", "source")},
      {"cmd_check_for_update", M::Async, none, false, {}, ""},
      {"cmd_take_forced_update_restore", M::Sync, none, true, {}, ""},
      {"cmd_check_crash_detected", M::Sync, none, true, {}, ""},
      {"cmd_submit_crash_report", M::Async, none, false, {}, ""},
      {"cmd_get_ticket_fields", M::Async, none, false, {}, ""},
      {"cmd_submit_support_ticket", M::Async,
       {{"subject", "s"}, {"description", "d"}, {"customFields", nullptr}, {"tags", json::array()}}, false,
       json{{"subject", "s"}, {"description", "d"}, {"tags", "desktop"}},
       invalid_args("tags", "cmd_submit_support_ticket", "invalid type: string, expected a sequence")},
      {"cmd_package_logs", M::Async, none, false, {}, ""},
      {"cmd_get_audio_spectrum", M::Async, none, true, {}, ""},
      {"set_toolbar_size", M::Async, {{"size", {{"width", 320}, {"height", 55}}}, {"layout", "pill"}}, true,
       json{{"size", {{"width", 320}, {"height", 55}}}}, missing("set_toolbar_size", "layout")},
      {"dismiss_toolbar", M::Async, none, false, {}, ""},
      {"hide_toolbar", M::Async, none, true, {}, ""},
      {"show_toolbar", M::Async, none, true, {}, ""},
      {"resize_notification", M::Async, {{"notificationId", "n"}, {"width", 300}, {"height", 100}}, true,
       json{{"notificationId", "n"}, {"width", -1}, {"height", 100}},
       invalid_args("width", "resize_notification", "invalid value: integer `-1`, expected u32")},
      {"dismiss_notification", M::Async, {{"source", nullptr}}, true, json{{"source", 1}},
       invalid_args("source", "dismiss_notification", "invalid type: integer `1`, expected a string")},
      {"show_notification", M::Async,
       {{"payload", {{"type", "report-ready"}, {"data", {{"id", "s1"}}}}}}, true,
       json{{"payload", {{"data", json::object()}}}},
       invalid_args("payload", "show_notification", "missing field `type`")},
      {"cmd_track_mixpanel_event", M::Sync, {{"eventName", "desktop_test"}}, true, none,
       missing("cmd_track_mixpanel_event", "eventName")},
      {"cmd_set_mixpanel_enabled", M::Sync, {{"mixpanelEnabled", true}}, true, json{{"mixpanelEnabled", "yes"}},
       invalid_args("mixpanelEnabled", "cmd_set_mixpanel_enabled", "invalid type: string, expected a boolean")},
      {"cmd_is_mixpanel_enabled", M::Async, none, true, {}, ""},
      {"cmd_open_permission_settings", M::Sync, {{"pane", "microphone"}}, false, json{{"pane", "camera"}},
       invalid_args("pane", "cmd_open_permission_settings",
                    "unknown variant `camera`, expected one of `microphone`, `system_audio`, `accessibility`")},
      {"cmd_request_accessibility_permission", M::Sync, none, true, {}, ""},
      {"cmd_check_accessibility_permission", M::Sync, none, true, {}, ""},
      {"cmd_mark_screen_permission_gathered", M::Async, none, true, {}, ""},
      {"cmd_mark_microphone_permission_gathered", M::Async, none, true, {}, ""},
      {"cmd_get_permissions_gathered_state", M::Sync, none, true, {}, ""},
      {"cmd_request_system_audio_permission", M::Async, none, false, {}, ""},
      {"cmd_request_microphone_permission", M::Async, none, false, {}, ""},
      {"cmd_check_permissions", M::Async, none, true, {}, ""},
      {"cmd_try_quit_while_recording", M::Async, {{"recordingName", "r"}}, false, none,
       missing("cmd_try_quit_while_recording", "recordingName")},
      {"cmd_set_audio_input", M::Async, {{"deviceId", nullptr}}, true, json{{"deviceId", false}},
       invalid_args("deviceId", "cmd_set_audio_input", "invalid type: boolean `false`, expected a string")},
      {"cmd_list_audio_inputs", M::Async, none, true, {}, ""},
      {"cmd_set_forced_update_blocker", M::Sync, {{"blocking", false}}, true, none,
       missing("cmd_set_forced_update_blocker", "blocking")},
      {"cmd_force_quit", M::Async, none, false, {}, ""},
      {"cmd_set_recording_title", M::Async, {{"title", "t"}}, false, json{{"title", json::array()}},
       invalid_args("title", "cmd_set_recording_title", "invalid type: sequence, expected a string")},
      {"cmd_signal_recording_abort", M::Sync, none, true, {}, ""},
      {"cmd_signal_recording_stop", M::Sync, {{"source", nullptr}}, true, json{{"source", 2}},
       invalid_args("source", "cmd_signal_recording_stop", "invalid type: integer `2`, expected a string")},
      {"cmd_abort_recording_permissions", M::Sync, none, true, {}, ""},
      {"cmd_complete_recording_permissions", M::Sync, none, true, {}, ""},
      {"cmd_get_orchestrator_recording_state", M::Async, none, true, {}, ""},
      {"cmd_orchestrate_start_recording", M::Async, none, false, json{{"detectedPlatform", 3}},
       invalid_args("detectedPlatform", "cmd_orchestrate_start_recording", "invalid type: integer `3`, expected a string")},
      {"get_device_id", M::Sync, none, true, {}, ""},
      {"set_sentry_user", M::Sync, {{"userId", nullptr}}, true, json{{"userId", 5}},
       invalid_args("userId", "set_sentry_user", "invalid type: integer `5`, expected a string")},
      {"reset_onboarding_progress", M::Sync, {{"userId", 7}}, true, json{{"userId", "7"}},
       invalid_args("userId", "reset_onboarding_progress", "invalid type: string, expected u64")},
      {"sync_enabled_steps", M::Sync, {{"userId", 7}, {"enabledSteps", {"calendar"}}}, true,
       json{{"userId", 7}}, missing("sync_enabled_steps", "enabledSteps")},
      {"set_current_onboarding_step", M::Sync, {{"userId", 7}, {"step", nullptr}}, true, none,
       missing("set_current_onboarding_step", "userId")},
      {"complete_onboarding_step", M::Sync, {{"userId", 7}, {"step", "calendar"}}, true,
       json{{"userId", 7}, {"step", "dance"}},
       invalid_args("step", "complete_onboarding_step",
                    "unknown variant `dance`, expected one of `audioPermissions`, `analyticsOptIn`, `notifications`, `calendar`")},
      {"set_user_metadata", M::Sync,
       {{"metadata",
         {{"userId", 7},
          {"onboardingProgress",
           {{"completedSteps", json::array()}, {"currentStep", nullptr}, {"isComplete", false},
            {"enabledSteps", json::array()}}}}}},
       true, none, missing("set_user_metadata", "metadata")},
      {"get_user_metadata", M::Sync, {{"userId", 7}}, true, json{{"userId", -7}},
       invalid_args("userId", "get_user_metadata", "invalid value: integer `-7`, expected u64")},
      {"get_app_initialization_state", M::Sync, none, true, {}, ""},
      {"cmd_disable_meeting_detected_app", M::Async, {{"platform", "zoom"}}, true, none,
       missing("cmd_disable_meeting_detected_app", "platform")},
      {"get_app_settings", M::Sync, none, true, {}, ""},
      {"set_app_setting", M::Sync, {{"key", "show_toolbar"}, {"value", true}}, true, json{{"key", "show_toolbar"}},
       missing("set_app_setting", "value")},
      {"get_persisted_settings", M::Sync, none, true, {}, ""},
      {"cmd_save_report_asset", M::Async, {{"url", "data:,x"}, {"defaultName", "x.txt"}}, false,
       json{{"url", "data:,x"}}, missing("cmd_save_report_asset", "defaultName")},
      {"logout", M::Async, none, true, {}, ""},
      {"handle_auth_callback", M::Async, {{"callbackUrl", "https://example.invalid/callback"}}, true,
       json{{"callbackUrl", "not a url"}},
       invalid_args("callbackUrl", "handle_auth_callback", "invalid value: string, expected a string representing an URL")},
      {"cmd_get_backend_provided_api_host", M::Async, none, true, {}, ""},
      {"cmd_is_user_context_present", M::Async, none, true, {}, ""},
      {"get_auth_state", M::Async, none, true, {}, ""},
  };
  return r;
}

// The framework builds a new fixture for each test, so each starts with its own application and
// home, and settings written by one test do not reach the next. No authority is passed, so the
// refusals seen here come from the commands' own window lists.
class CommandTableRows : public ::testing::Test {
 protected:
  shell::App app() { return set_up_.app(); }
  shell::CommandResult call(const std::string& window, const std::string& command, json args) {
    return set_up_.call(window, command, std::move(args));
  }
  palvren::testing::SetUpApp set_up_;
  // These two references bind to members of set_up_, which therefore has to be declared before
  // them.
  std::shared_ptr<CommandTable>& table_ = set_up_.table;
  palvren::testing::TempHome& home_ = set_up_.home;
};

// Tells a call that never got going from one whose body ran and failed. A body may well report an
// error in this simulated setting, and that is accepted; unreadable arguments or a service that
// was never registered are not. A successful reply gives false.
bool reading_failed(const shell::CommandResult& reply) {
  return !reply && (reply.error().text().starts_with("invalid args") || reply.error().text().starts_with("state not managed"));
}

// Checks the hand-written rows against the registered table, then sends each command through the
// application: from the panels that must be refused, with malformed arguments, as a byte payload
// and, where allowed, with valid arguments.
TEST_F(CommandTableRows, EveryCommandReadsItsArgumentsAndNamesItsWindows) {
  const std::vector<Row> all = rows();
  std::set<std::string> names;
  for (const Row& row : all) names.insert(row.name);
  // The set drops repeated names, so two rows for one command make it smaller than the list.
  // Stopping here keeps the later comparisons meaningful.
  ASSERT_EQ(names.size(), all.size()) << "a row is listed twice";
  const std::vector<std::string> registered = table_->names();
  // Equality catches both a registered command without a row and a row whose command is not
  // registered.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), names);
  EXPECT_EQ(table_->size(), all.size());
  const PageWindows pages;
  // The main page's own calls are commands of the table, or plugin keys.
  for (const std::string& call : testing::page_calls(testing::kMainPage.entry, testing::kMainPage.root)) {
    // A misspelt command in the main page's scripts fails here, as it is neither a row's name nor
    // a plugin key.
    EXPECT_TRUE(call.starts_with("plugin:") || names.count(call) != 0) << call;
  }

  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    const Command* command = table_->find(row.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, row.mode);
    // The order counts as well as the content: main first, then the panels in the order of
    // kPanelPages.
    EXPECT_EQ(command->windows, pages.calling(row.name));
    for (const std::string& refused : pages.refused(row.name)) {
      // The arguments are valid, so the refusal can only be due to the window. Since a refused
      // call does not reach the body, this is also done for commands such as cmd_force_quit that
      // must not run here.
      EXPECT_EQ(call(refused, row.name, row.valid),
                shell::CommandResult(tl::unexpected("Command " + row.name + " not allowed by ACL")))
          << refused;
    }
    if (row.malformed) {
      // Sent from the main window, which may call every command, so the reply is about the
      // arguments and not about access.
      EXPECT_EQ(call("main", row.name, *row.malformed), shell::CommandResult(tl::unexpected(row.malformed_reply)));
      // A byte payload is never read as arguments.
      shell::InvokeRequest bytes;
      // The request is put together by hand because it carries binary data and names its window
      // itself, where call() goes through a window's page. Both labels are set to main so that
      // access is granted and the payload is what fails.
      bytes.command = row.name;
      bytes.args = json::binary({1, 2, 3});
      bytes.window_label = "main";
      bytes.webview_label = "main";
      auto reply = app().runtime().block_on(app().invoke(std::move(bytes)));
      ASSERT_FALSE(reply);
      // Only a part of the message is compared, as the key it names differs from row to row.
      EXPECT_NE(reply.error().text().find("expected a value for key"), std::string::npos) << reply.error();
    }
    if (row.run_valid) {
      json args = row.valid;
      // An extra member must be ignored, not reported as an error. The row is constant, so the
      // member goes into a copy of its arguments.
      args["memberNoCommandReads"] = true;
      const auto reply = call("main", row.name, args);
      // The result itself is not judged; it is enough that the arguments were read and the needed
      // services were found.
      EXPECT_FALSE(reading_failed(reply)) << reply.error();
    }
  }
}

TEST_F(CommandTableRows, NamesMatchExactlyAndOnlyWithinTheirLengths) {
  // Near misses of real names: changed case, a trailing space, one letter too few and one
  // character too many. The last two try the length limit: 40 bytes is one over the longest name,
  // while the 32 bytes of cmd_get_audio_input_availability plus seven more make exactly 39, an
  // allowed length with no such command.
  const std::vector<std::string> unknown = {"Logout", "LOGOUT", "logout ", "get_auth_stat", "cmd_force_quit_",
                                            std::string(40, 'x'), "cmd_get_audio_input_availabilityxxxxxxx"};
  for (const std::string& name : unknown) {
    // An unknown name is answered with "not found", unlike a known command called from the wrong
    // window, which is "not allowed by ACL".
    EXPECT_EQ(call("main", name, json::object()), shell::CommandResult(tl::unexpected("Command " + name + " not found")))
        << name;
  }
  // No command has a name of 7 to 11, 37 or 38 bytes; all are 6 to 39.
  for (const std::string& name : table_->names()) {
    EXPECT_GE(name.size(), kMinNameLength) << name;
    EXPECT_LE(name.size(), kMaxNameLength) << name;
    // The shortest name, logout, has 6 bytes and the next, hide_toolbar and show_toolbar, have 12.
    // A new command with a length in one of these gaps fails here, which shows that the stated
    // lengths have to be revised.
    EXPECT_FALSE(name.size() >= 7 && name.size() <= 11) << name;
    EXPECT_FALSE(name.size() == 37 || name.size() == 38) << name;
  }
}

// Builds a second application next to the fixture's, with one window and the command handler but
// without run_setup, so no service is there for the commands to find.
TEST_F(CommandTableRows, AServiceThatIsMissingIsNamedByItsField) {
  // A bare application: nothing registered.
  shell::ShellOptions options;
  // Inside the fixture's temporary home but in a directory of its own, apart from the files of the
  // application already set up.
  options.home = home_.path() / "bare";
  options.backend = std::make_shared<shell::HeadlessBackend>();
  shell::Builder builder(std::move(options));
  shell::Context context;
  shell::WindowConfig main;
  main.label = "main";
  main.visible = false;
  context.windows.push_back(main);
  builder.context(std::move(context));
  // The same table serves both applications. The replies below still differ from those of the
  // fixture's, because services are looked up in the application that receives the call.
  builder.invoke_handler(make_command_handler(table_));
  auto bare = builder.build();
  ASSERT_TRUE(bare) << bare.error();
  auto handle = bare->handle();
  auto reply = handle.runtime().block_on(handle.get_webview_window("main")->webview().invoke("get_auth_state", json::object()));
  // The reply names the field authManager together with the command, which tells a maintainer what
  // the setup failed to register.
  EXPECT_EQ(reply, shell::CommandResult(tl::unexpected(state_not_managed("authManager", "get_auth_state"))));
  // The address is read before the manager is looked up.
  reply = handle.runtime().block_on(
      handle.get_webview_window("main")->webview().invoke("handle_auth_callback", json{{"callbackUrl", "nope"}}));
  // The manager is missing here too, so a complaint about callbackUrl proves the order: "nope" is
  // rejected as an address before any lookup.
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("invalid args `callbackUrl`")) << reply.error();
  // The level meter works without the recording manager: an empty list.
  reply = handle.runtime().block_on(
      handle.get_webview_window("main")->webview().invoke("cmd_get_audio_spectrum", json::object()));
  // An empty list is a successful reply, so a page that asks for levels before the recording
  // services exist gets no error.
  EXPECT_EQ(reply, shell::CommandResult(json::array()));
}

}  // namespace
}  // namespace palvren::commands
