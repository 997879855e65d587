// The web interface's commands of the flow and the permission dialog, as
// the command handler runs them.

#include <gtest/gtest.h>

#include "platform/capture_permissions/capture_permissions.hpp"
#include "recording_orchestration/commands.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "upload_queue/commands.hpp"

namespace palvren::recording::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::FlowApp;

// Runs commands by name against a flow application, with a launcher and a permission system that
// the tests can inspect. The default initializers build both before the constructor body calls
// init, which hands them to the application; the shared pointers kept here let a test read
// afterwards what reached them.
struct Commands {
  explicit Commands(testing::FlowAppOptions options = {}) : f(std::move(options)) { init(); }
  FlowApp f;
  commands::CommandTable table;
  std::shared_ptr<shell::plugins::opener::RecordingLauncher> launcher =
      std::make_shared<shell::plugins::opener::RecordingLauncher>();
  std::shared_ptr<platform::capture_permissions::SimulatedCapturePermissions> system =
      std::make_shared<platform::capture_permissions::SimulatedCapturePermissions>();

  void init() {
    EXPECT_TRUE(register_orchestration_commands(table));
    EXPECT_TRUE(upload_queue::register_upload_queue_commands(table));
    f.app().manage(std::make_shared<shell::plugins::opener::Opener>(launcher));
    // The type argument registers the object under the interface and not under the simulated
    // class.
    f.app().manage<platform::capture_permissions::CapturePermissions>(system);
  }
  // Looks the command up, builds the request for the main window and drives the task to its
  // result. An unknown name comes back as an error result, so a misspelled command fails the
  // caller's check with its name in the text.
  shell::CommandResult invoke(std::string name, nlohmann::json args = nlohmann::json::object()) {
    const auto* command = table.find(name);
    if (!command) return tl::unexpected("no command " + name);
    shell::InvokeRequest request{name, std::move(args), "main", "main"};
    return f.run(command->run(f.app(), std::move(request)));
  }
};

// Plays one table of commands in order against a single application. The rows depend on each
// other: the microphone is reported as not gathered until cmd_request_microphone_permission has
// run, and as gathered in the rows after it, so moving a row changes the replies that are
// expected.
TEST(RecordingCommands, ThePermissionDialogsCommands) {
  Commands c;
  struct Step {
    std::string command;
    nlohmann::json args;
    std::string reply;  // JSON text, or "error: <text>"
  };
  const std::vector<Step> steps = {
      {"cmd_get_permissions_gathered_state", {}, R"({"microphone":false,"system":false})"},
      // Nothing gathered: the system is not asked (it grants both here).
      {"cmd_check_permissions", {}, R"({"microphone_granted":false,"system_audio_granted":false})"},
      {"cmd_mark_screen_permission_gathered", {}, R"({"microphone_granted":false,"system_audio_granted":true})"},
      {"cmd_get_permissions_gathered_state", {}, R"({"microphone":false,"system":true})"},
      {"cmd_request_microphone_permission", {}, "true"},
      {"cmd_request_system_audio_permission", {}, "false"},
      {"cmd_get_permissions_gathered_state", {}, R"({"microphone":true,"system":true})"},
      {"cmd_check_permissions", {}, R"({"microphone_granted":true,"system_audio_granted":true})"},
      {"cmd_open_permission_settings", {{"pane", "system_audio"}}, "null"},
      {"cmd_open_permission_settings", {{"pane", "camera"}}, "error: invalid args `pane`"},
      {"cmd_complete_recording_permissions", {}, "error: no pending recording permissions decision"},
      {"cmd_abort_recording_permissions", {}, "error: no pending recording permissions decision"},
      {"cmd_signal_recording_stop", {}, "error: no pending recording outcome"},
      {"cmd_signal_recording_abort", {}, "error: no pending recording outcome"},
      {"cmd_get_orchestrator_recording_state", {}, "null"},
  };
  for (const auto& s : steps) {
    // A row written with {} holds a JSON null, which is replaced by an empty object because the
    // commands take their arguments as an object.
    auto reply = c.invoke(s.command, s.args.is_null() ? nlohmann::json::object() : s.args);
    const std::string text = reply ? reply->dump() : "error: " + reply.error().text();
    // Only the beginning has to match, so a row can give the fixed part of an error, such as the
    // name of the bad argument, and leave out the details that may follow.
    EXPECT_TRUE(text.starts_with(s.reply)) << s.command << " answered " << text;
  }
  // The pane goes to the system's privacy settings, never to the opener
  // (which would hand a macOS address to this desktop's URL handler).
  EXPECT_EQ(c.system->panes(),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
  EXPECT_TRUE(c.launcher->calls().empty());
  // The rows that complete and abort the permissions both answer with an error, yet two events are
  // expected here, in the same order as those rows.
  EXPECT_EQ(c.f.mixpanel().names,
            (std::vector<std::string>{"permission_modal_accepted", "permission_modal_abandoned"}));
}

// Follows one recording from the page's start command to its queue entry. The commands' replies do
// not show how far the flow has come, so after the start and after the stop the test drives the
// application until the orchestrator reports the new condition, and only then reads the state or
// the queue.
TEST(RecordingCommands, AStartFromThePageRunsTheFlowAndTheStopQueuesIt) {
  testing::FlowAppOptions options;
  options.stored_queue = true;
  Commands c(std::move(options));
  // The recording is this sign-in's.
  c.f.app().state<auth::AuthManager>()->set_tokens(auth::AuthTokens{"access", "refresh"});
  // The id g1 is what the test follows: it has to come back in the orchestrator's state and in the
  // session call that associates the event.
  nlohmann::json event = {{"id", "g1"},          {"title", "Weekly sync"}, {"opt_in", true},
                          {"start_time", "2025-03-05T14:00:00Z"}, {"end_time", "2025-03-05T15:00:00Z"},
                          {"meeting_links", nlohmann::json::array()}, {"attendee_count", 3}};
  // The argument names are in camel case, while the state read back below uses snake case:
  // detectedPlatform goes in and detected_platform comes out.
  auto started = c.invoke("cmd_orchestrate_start_recording", {{"detectedPlatform", "zoom"}, {"associatedEvent", event}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  ASSERT_TRUE(c.f.drive_until([&] { return c.f.orchestrator().is_currently_recording(); }));
  auto state = c.invoke("cmd_get_orchestrator_recording_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["current_step"], "Recording");
  EXPECT_EQ((*state)["recording_state"]["detected_platform"], "zoom");
  EXPECT_EQ((*state)["recording_state"]["associated_event"]["id"], "g1");
  ASSERT_TRUE(c.invoke("cmd_signal_recording_stop", {{"source", "main_window"}}));
  // The stop command only signals. The queue is read after the flow has ended, since the recording
  // has to be stopped and saved before it can be listed.
  ASSERT_TRUE(c.f.drive_until([&] { return !c.f.orchestrator().is_recording_flow_active(); }));
  // The page finds the recording in its queue list.
  auto queued = c.invoke("cmd_get_upload_queue");
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_TRUE(queued->is_array()) << queued->dump();
  ASSERT_EQ(queued->size(), 1u) << queued->dump();
  // The quotes are part of the search, so a longer id such as s10 would not match.
  EXPECT_NE(queued->dump().find("\"s1\""), std::string::npos) << queued->dump();
  EXPECT_TRUE(c.invoke("cmd_get_orchestrator_recording_state")->is_null());
  // The whole list is compared, so a repeated or additional session call fails the test as well as
  // a missing one.
  EXPECT_EQ(c.f.sessions().calls, (std::vector<std::string>{"create", "associate s1 g1"}));
}

// Runs the decision commands in an application that was built without the flow's services. Each
// must answer with an error that names the service it looked for and the command itself, instead
// of failing in some other way.
TEST(RecordingCommands, TheDecisionCommandsNameTheirMissingService) {
  commands::CommandTable table;
  ASSERT_TRUE(register_orchestration_commands(table));
  // Declared before the application so that it outlives it, as locals are destroyed in reverse
  // order.
  palvren::testing::TempHome home;
  shell::ShellOptions options;
  options.home = home.path();
  options.backend = std::make_shared<shell::HeadlessBackend>();
  options.runtime.worker_threads = 0;
  auto built = shell::Builder(std::move(options)).build();
  ASSERT_TRUE(built) << built.error();
  shell::App app = built->handle();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"cmd_signal_recording_abort", "currentlyRecordingManager"},
      {"cmd_signal_recording_stop", "currentlyRecordingManager"},
      {"cmd_abort_recording_permissions", "permissionsManager"},
      {"cmd_complete_recording_permissions", "permissionsManager"},
  };
  for (const auto& [name, field] : rows) {
    shell::InvokeRequest request{name, nlohmann::ordered_json::object(), "main", "main"};
    // The pointer from find is used at once, so each name in the rows must be one that the
    // registration above adds.
    auto reply = app.runtime().block_on(table.find(name)->run(app, std::move(request)));
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), commands::state_not_managed(field, name));
  }
}

}  // namespace
}  // namespace palvren::recording::orchestration
