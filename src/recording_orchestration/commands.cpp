/*
 * Connects the web interface's commands to the recording flow, the managers of its permission and
 * recording steps, and the permissions service. Each registration gives a name, the pages that may
 * call it, a handler, and the sources of the handler's arguments in the order of its parameters,
 * so the two lists must change together. Starting a recording only launches a separate task: the
 * page gets its reply before the flow has ended and follows it through the state command. Errors
 * from the managers and services become failed replies, whereas those of a launched flow are
 * reported from its own task.
 */
#include "recording_orchestration/commands.hpp"

#include <fmt/format.h>

#include "commands/frame_commands.hpp"
#include "recording_orchestration/permissions/permissions_service.hpp"
#include "recording_orchestration/report.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "runtime/runtime.hpp"

namespace palvren::commands {
// C++ wants a specialization declared before the first use that would instantiate the template, so
// this stays ahead of the command that takes a PermissionPane.
template <>
struct EnumNames<permissions::PermissionPane> {
  static constexpr std::string_view type_name = "PermissionPane";
  static constexpr std::array<std::string_view, 3> names = {"microphone", "system_audio", "accessibility"};
};
}  // namespace palvren::commands

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording::orchestration {
namespace {

using commands::fail;
using commands::ok;
using commands::Reply;
using permissions::PermissionsService;
using steps::currently_recording::CurrentlyRecordingManager;
using steps::request_permissions::RequestPermissionsManager;

constexpr std::string_view kCommandsTarget = "palvren_desktop::recording::orchestration::commands";

// Gives the free function read_user_event_group the form of a type with a static read, so that the
// event group can be named as a command argument.
struct UserEventGroupArg {
  apis::UserEventGroup value;
  static apis::ReadResult<UserEventGroupArg> read(const apis::Json& json, const apis::ReadContext& ctx) {
    auto group = apis::read_user_event_group(json, ctx);
    if (!group) return tl::unexpected(std::move(group.error()));
    return UserEventGroupArg{std::move(*group)};
  }
};

// Both parameters are taken by value because the coroutine outlives the spawn_flow call that made
// it; references would dangle at the first suspension. With no first step given, the flow begins
// at the first registered one.
rt::Task<void> run_flow_task(std::shared_ptr<OrchestrateRecordingFlow> orchestrator, RecordingState initial) {
  auto result = co_await orchestrator->start(std::move(initial), std::nullopt);
  // A refused start ends up here as well: if two start commands come in quick succession, both
  // pages get ok, and the second flow fails with AlreadyRecording, which is only reported.
  if (!result) {
    report_flow_error(kCommandsTarget, "Recording orchestration failed", result.error().debug());
    co_return;
  }
  if (result->is_completed()) co_return;
  // The clean-up goes backwards from the aborting step: an abort at index 2 cleans 2, 1 and 0.
  // Unless the application is ending, the flow has given up its claim by now, so a new recording
  // may start while this still runs.
  auto cleanup = orchestrator->cleanup_after_abort(result->step, std::move(result->state), result->disposition);
  rt::spawn(std::move(cleanup));
}

// Shared by the check and the two mark commands, so that a page gets the full permission status in
// the same shape from each and needs no second check after marking.
Reply status_reply(const tl::expected<permissions::PermissionsStatus, std::string>& status) {
  if (!status) return fail(status.error());
  return ok(permissions::to_json(*status));
}

// Collects registration failures so that the list of commands below can be written without a check
// after each. Only the first duplicate name is remembered; later commands are still added, and
// result() tells the outcome at the end.
class Registrar {
 public:
  explicit Registrar(commands::CommandTable& table) : table_(table) {}
  template <class... A>
  void sync(std::string name, A&&... a) {
    // The name is passed on without being moved, as twice() still needs it when the table refuses
    // the command.
    if (!table_.add_sync(name, std::forward<A>(a)...) && error_.empty()) error_ = twice(name);
  }
  template <class... A>
  void async(std::string name, A&&... a) {
    if (!table_.add_async(name, std::forward<A>(a)...) && error_.empty()) error_ = twice(name);
  }
  tl::expected<void, std::string> result() const {
    if (error_.empty()) return {};
    return tl::unexpected(error_);
  }

 private:
  static std::string twice(const std::string& name) { return fmt::format("command {} registered twice", name); }
  commands::CommandTable& table_;
  std::string error_;
};

}  // namespace

void spawn_flow(std::shared_ptr<OrchestrateRecordingFlow> orchestrator, RecordingState initial) {
  rt::spawn(run_flow_task(std::move(orchestrator), std::move(initial)));
}

// Works on the copy that get_current_state takes under its lock. The reply is also null for a flow
// that has been accepted but has not entered a step yet, since the orchestrator sets its snapshot
// only at the first step it does not skip.
apis::Json orchestrator_state_reply(const std::optional<CurrentRecording>& current) {
  if (!current) return nullptr;
  apis::Json out = apis::Json::object();
  out["current_step"] = std::string(step_key_name(current->first));
  out["recording_state"] = to_json(current->second);
  return out;
}

tl::expected<void, std::string> register_orchestration_commands(commands::CommandTable& table) {
  using commands::kMainWindowOnly;
  using commands::kCallingPages;
  using commands::optional_arg;
  using commands::service;
  Registrar r(table);
  r.async(
      "cmd_orchestrate_start_recording", kCallingPages,
      [](std::shared_ptr<OrchestrateRecordingFlow> orchestrator, std::optional<UserEventGroupArg> associated_event,
         std::optional<std::string> detected_platform) -> rt::Task<Reply> {
        RecordingStateBuilder builder;
        builder.detected_platform(std::move(detected_platform));
        // Set only when the page sent an event; otherwise the builder keeps its own default.
        if (associated_event) builder.associated_event(std::move(associated_event->value));
        auto initial = builder.build();
        // The only failure of the flow that the calling page hears directly, because it comes
        // before the task is launched.
        if (!initial) {
          co_return fail(fmt::format("Failed to build initial recording state: {}", initial.error().debug()));
        }
        spawn_flow(std::move(orchestrator), std::move(*initial));
        co_return ok();
      },
      service<OrchestrateRecordingFlow>("orchestrator"), optional_arg<UserEventGroupArg>("associatedEvent"),
      optional_arg<std::string>("detectedPlatform"));

  r.async(
      "cmd_get_orchestrator_recording_state", kCallingPages,
      [](std::shared_ptr<OrchestrateRecordingFlow> orchestrator) -> rt::Task<Reply> {
        co_return ok(orchestrator_state_reply(orchestrator->get_current_state()));
      },
      service<OrchestrateRecordingFlow>("orchestrator"));

  // A plain function rather than a coroutine, like the other sync handlers: it cannot wait for the
  // flow, so its reply says only whether the manager accepted the call.
  r.sync(
      "cmd_complete_recording_permissions", kMainWindowOnly,
      [](std::shared_ptr<RequestPermissionsManager> manager) -> Reply {
        if (auto done = manager->complete_permissions(); !done) return fail(done.error());
        return ok();
      },
      service<RequestPermissionsManager>("permissionsManager"));
  r.sync(
      "cmd_abort_recording_permissions", kMainWindowOnly,
      [](std::shared_ptr<RequestPermissionsManager> manager) -> Reply {
        if (auto done = manager->abort_permissions(); !done) return fail(done.error());
        return ok();
      },
      service<RequestPermissionsManager>("permissionsManager"));

  r.sync(
      "cmd_signal_recording_stop", kCallingPages,
      [](std::shared_ptr<CurrentlyRecordingManager> manager, std::optional<std::string> source) -> Reply {
        // The source is optional and handed on as it came; a stop without one is still signalled.
        if (auto done = manager->signal_stop(std::move(source)); !done) return fail(done.error());
        return ok();
      },
      service<CurrentlyRecordingManager>("currentlyRecordingManager"), optional_arg<std::string>("source"));
  r.sync(
      "cmd_signal_recording_abort", kCallingPages,
      [](shell::App app, std::shared_ptr<CurrentlyRecordingManager> manager) -> Reply {
        // Checked before the event goes out: if the manager refuses the abort, no page is told
        // that the recording was discarded. Once the abort is accepted, a failed emit does not
        // change the reply.
        if (auto done = manager->signal_abort(); !done) return fail(done.error());
        // Every page hears it, before the flow's end: none announces the
        // recording as saved.
        (void)app.emit("recording-discarded", nullptr);
        return ok();
      },
      commands::app_handle(), service<CurrentlyRecordingManager>("currentlyRecordingManager"));

  r.async(
      "cmd_check_permissions", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> rt::Task<Reply> {
        co_return status_reply(co_await permissions->check_permissions());
      },
      service<PermissionsService>("permissionsService"));
  r.async(
      "cmd_mark_microphone_permission_gathered", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> rt::Task<Reply> {
        co_return status_reply(co_await permissions->mark_microphone_gathered());
      },
      service<PermissionsService>("permissionsService"));
  r.async(
      "cmd_mark_screen_permission_gathered", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> rt::Task<Reply> {
        co_return status_reply(co_await permissions->mark_screen_gathered());
      },
      service<PermissionsService>("permissionsService"));
  r.async(
      "cmd_request_microphone_permission", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> rt::Task<Reply> {
        auto granted = co_await permissions->request_mic_permission();
        // This tests whether the request itself worked, not what was answered. The answer is the
        // value inside and goes to the page in an ok reply, so a refusal by the user must not be
        // looked for in this branch.
        if (!granted) co_return fail(granted.error());
        co_return ok(*granted);
      },
      service<PermissionsService>("permissionsService"));
  r.async(
      "cmd_request_system_audio_permission", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> rt::Task<Reply> {
        auto granted = co_await permissions->request_system_audio_permission();
        if (!granted) co_return fail(granted.error());
        co_return ok(*granted);
      },
      service<PermissionsService>("permissionsService"));
  r.sync(
      "cmd_get_permissions_gathered_state", kMainWindowOnly,
      [](std::shared_ptr<PermissionsService> permissions) -> Reply {
        // Needs no waiting and has no error to pass on, unlike cmd_check_permissions, which awaits
        // its status and can fail.
        return ok(permissions::to_json(permissions->gathered_state()));
      },
      service<PermissionsService>("permissionsService"));
  r.sync(
      "cmd_open_permission_settings", kMainWindowOnly,
      [](shell::App app, permissions::PermissionPane pane) -> Reply {
        if (auto opened = permissions::open_permission_settings(app, pane); !opened) return fail(opened.error());
        return ok();
      },
      commands::app_handle(), commands::arg<permissions::PermissionPane>("pane"));
  // Looked at only after the last registration: on a duplicate the call fails, yet the table keeps
  // the commands it accepted, so a caller must not take a failure to mean an unchanged table.
  return r.result();
}

}  // namespace palvren::recording::orchestration
