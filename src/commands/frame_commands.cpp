/*
 * Registers the commands for accessibility trust, the initialisation state and the settings, and
 * builds the application's whole table. The bodies here are short sync lambdas: each calls a
 * service or a shared function and turns its value or error text into the reply.
 * build_command_table runs this group first and then six others on one table, so names must be
 * unique across all of them.
 */
#include "commands/frame_commands.hpp"

#include "commands/recording_commands.hpp"

#include <fmt/format.h>

#include "commands/app_commands.hpp"
#include "commands/notification_commands.hpp"
#include "commands/registrar.hpp"
#include "commands/toolbar_commands.hpp"
#include "mixpanel/mixpanel.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "recording_orchestration/commands.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "upload_queue/commands.hpp"

namespace palvren::commands {
namespace {

using platform::accessibility::AccessibilityTrust;

// Built during static initialisation and shared by all calls of the two accessibility commands.
const mixpanel::MixpanelEvent kAxPermissionRequested = mixpanel::native_event("desktop_ax_permission_requested");
const mixpanel::MixpanelEvent kAxPermissionEnabled = mixpanel::native_event("desktop_ax_permission_enabled");



}  // namespace

tl::expected<void, std::string> register_frame_commands(CommandTable& table) {
  Registrar r(table);
  // The services at the end are listed in the order of the body's parameters. Both are taken
  // before the body runs, so if either is not managed, no event is tracked and no prompt is shown.
  r.sync(
      "cmd_request_accessibility_permission", kMainWindowOnly,
      [](std::shared_ptr<mixpanel::MixpanelService> mixpanel, std::shared_ptr<AccessibilityTrust> trust) -> Reply {
        // The event goes first; the reply does not wait for the user.
        mixpanel->track(kAxPermissionRequested, std::nullopt);
        trust->prompt_for_trust();
        // The null reply says nothing about the user's choice; cmd_check_accessibility_permission
        // reports whether trust was given.
        return ok();
      },
      service<mixpanel::MixpanelService>("mixpanel"), service<AccessibilityTrust>("accessibilityTrust"));

  r.sync(
      "cmd_check_accessibility_permission", kCallingPages,
      [](std::shared_ptr<mixpanel::MixpanelService> mixpanel, std::shared_ptr<AccessibilityTrust> trust) -> Reply {
        // Read once, so that the event and the reply agree. Each call that finds trust tracks the
        // event again: three checks while trusted make three track calls.
        const bool trusted = trust->is_trusted();
        if (trusted) mixpanel->track(kAxPermissionEnabled, std::nullopt);
        return ok(trusted);
      },
      service<mixpanel::MixpanelService>("mixpanel"), service<AccessibilityTrust>("accessibilityTrust"));

  // Takes the app rather than a service, so finding the state is left to the shared function.
  r.sync(
      "get_app_initialization_state", kCallingPages,
      [](shell::App app) -> Reply { return ok(shared::get_app_initialization_state(app)); }, app_handle());

  r.sync(
      "get_app_settings", kCallingPages,
      [](std::shared_ptr<shared::AppSettingsService> settings) -> Reply {
        auto combined = settings->get_app_settings();
        if (!combined) return fail(combined.error());
        return ok(combined->to_json());
      },
      service<shared::AppSettingsService>("settingsService"));

  // `value` is read as plain JSON, so judging whether it suits the key is left to
  // shared::set_app_setting. A missing `value` key is refused before the body runs, while a JSON
  // null goes to the reader like other values.
  r.sync(
      "set_app_setting", kMainWindowOnly,
      [](shell::App app, std::string key, apis::Json value) -> Reply {
        if (auto written = shared::set_app_setting(app, key, std::move(value)); !written) return fail(written.error());
        return ok();
      },
      app_handle(), arg<std::string>("key"), arg<apis::Json>("value"));

  r.sync(
      "get_persisted_settings", kCallingPages,
      [](shell::App app) -> Reply {
        auto settings = shared::get_persisted_settings(app);
        if (!settings) return fail(settings.error());
        return ok(settings->to_json());
      },
      app_handle());
  // No registration above is checked on its own; the outcome of all six is read here.
  return r.result();
}

// The first failing group ends the build and the partly filled table is dropped with its pointer,
// so a caller gets a full table or an error. The earlier registration holds a name: if the toolbar
// group reused "set_app_setting", the toolbar group would be the one to fail.
tl::expected<std::shared_ptr<CommandTable>, std::string> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  if (auto r = register_frame_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = register_notification_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = register_recording_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = recording::orchestration::register_orchestration_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = upload_queue::register_upload_queue_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = register_app_commands(*table); !r) return tl::unexpected(r.error());
  if (auto r = register_toolbar_commands(*table); !r) return tl::unexpected(r.error());
  return table;
}

}  // namespace palvren::commands
