/*
 * Registers the commands that pages can call by name and adapts each one to the function that does
 * the work. A registration gives the command name, the pages it is meant for, a handler and one
 * descriptor for each handler parameter. Handlers answer with a Reply made by ok or fail; passed
 * and metadata_reply do this for the two result types that recur. StepArg, MetadataArg and
 * CustomFieldArg connect existing parsers to argument reading. The longer commands are coroutines
 * defined ahead of the registration function and registered by address.
 */
#include "commands/app_commands.hpp"

#include "app_updater/updater.hpp"
#include "auth/auth_manager.hpp"
#include "commands/registrar.hpp"
#include "deep_link/deep_link_url.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "recording/recording_manager.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "setup_sentry/setup_sentry.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shared/device_id.hpp"
#include "shared/user_metadata.hpp"
#include "support/support_tickets_client.hpp"
#include "telemetry/crash_detection.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {

// An onboarding step given directly as an argument: only the step names.
struct StepArg {
  shared::OnboardingStep step{};
  static apis::ReadResult<StepArg> read(const apis::Json& value, const apis::ReadContext&) {
    // The value is carried over as text: dump() writes it out and parse() builds the
    // nlohmann::json that the step parser is given.
    auto step = shared::parse_onboarding_step_argument(nlohmann::json::parse(value.dump()));
    if (!step) return tl::unexpected(step.error());
    return StepArg{*step};
  }
};

// A whole onboarding record, both of its members given: unknown step names
// inside it are dropped.
struct MetadataArg {
  shared::UserMetadata metadata;
  static apis::ReadResult<MetadataArg> read(const apis::Json& value, const apis::ReadContext&) {
    // Unlike the other two argument types here, this one hands the value to its parser directly,
    // without a round trip through text.
    auto metadata = shared::user_metadata_from_argument(value);
    if (!metadata) return tl::unexpected(metadata.error());
    return MetadataArg{std::move(*metadata)};
  }
};

// One answer of the support form: {"id", "value"} or [id, value].
struct CustomFieldArg {
  services::palvren_api::CustomFieldValue field;
  static apis::ReadResult<CustomFieldArg> read(const apis::Json& value, const apis::ReadContext&) {
    // Both accepted shapes end up in the same CustomFieldValue, so later code need not know which
    // one the page sent.
    auto field = support::read_custom_field(nlohmann::json::parse(value.dump()));
    if (!field) return tl::unexpected(field.error());
    return CustomFieldArg{std::move(*field)};
  }
};

namespace {

using app_state = services::app_state::PersistedDesktopAppState;
using telemetry::crash_detection::CrashDetector;
using recording::RecordingManager;
using services::online_status::OnlineStatusService;

constexpr const char* kTarget = "palvren_desktop::commands";
// How long a force quit waits for the recording's file to be closed.
constexpr std::chrono::seconds kForceQuitStopBound{2};


// Shared by the onboarding commands that answer with a record. The page gets the whole record from
// the call, or the error text.
Reply metadata_reply(const tl::expected<shared::UserMetadata, std::string>& metadata) {
  if (!metadata) return fail(metadata.error());
  return ok(shared::user_metadata_to_json(*metadata));
}

// Unwraps the argument type into the plain steps that shared::sync_enabled_steps takes. Order and
// repeated steps are kept as given.
std::vector<shared::OnboardingStep> steps_of(const std::vector<StepArg>& args) {
  std::vector<shared::OnboardingStep> steps;
  steps.reserve(args.size());
  for (const StepArg& a : args) steps.push_back(a.step);
  return steps;
}

// Takes the result by value so that the JSON or the error text can be moved into the reply instead
// of copied.
Reply passed(tl::expected<nlohmann::json, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return ok(std::move(*result));
}

// The shared_ptr parameter lives in the coroutine's frame and so keeps the manager alive while the
// task is awaited. The same holds for the coroutines below that take a service.
rt::Task<Reply> logout(std::shared_ptr<auth::AuthManager> manager) {
  auto clear = manager->clear_tokens(auth::LogoutReason::Kind::UserLogout);
  auto cleared = co_await std::move(clear);
  // The page is told that logout succeeded only after the clearing has finished without an error.
  if (!cleared) co_return fail(cleared.error());
  co_return ok();
}

rt::Task<Reply> check_connectivity(std::shared_ptr<OnlineStatusService> online) {
  // The refresh has to finish before is_online() is asked, or the reply would give the status from
  // before the check. Its own result is dropped on purpose of that order: the answer is the status
  // afterwards, and being offline is a normal reply of false, not a failure.
  auto refresh = online->refresh();
  (void)co_await std::move(refresh);
  co_return ok(online->is_online());
}

rt::Task<Reply> force_quit(std::shared_ptr<RecordingManager> manager) {
  // The file being written is closed first, so that the next start can
  // recover it; nothing is handed to the upload queue here.
  auto stop = manager->stop_recording(false, std::nullopt);
  // The bound wraps the whole stop, so a recording that hangs while closing delays the quit by
  // about two seconds at most.
  auto bounded = rt::timeout(kForceQuitStopBound, std::move(stop));
  auto stopped = co_await std::move(bounded);
  // Running out of time is only logged. Control goes on to the exit below in both cases, because
  // the user asked for a forced quit.
  if (!stopped) {
    log::warn(kTarget, "[force_quit] the recording did not stop within {} s; exiting anyway",
              kForceQuitStopBound.count());
  }
  // Must stay after the wait: exiting earlier could cut off the closing of the file.
  manager->app().exit(0);
  co_return ok();
}

// Gathers the typed arguments into the one JSON object that cmd_submit_support_ticket takes. The
// keys are the names the page uses, including the camel-case customFields.
rt::Task<Reply> submit_support_ticket(shell::App app, std::string subject, std::string description,
                                      std::optional<std::vector<CustomFieldArg>> custom_fields,
                                      std::vector<std::string> tags) {
  // nlohmann::json makes an object from a list whose elements are all pairs starting with a
  // string, so this gives {"subject": ..., "description": ..., "tags": [...]}. An element of
  // another shape would turn the whole value into an array.
  nlohmann::json args = {{"subject", std::move(subject)}, {"description", std::move(description)}, {"tags", tags}};
  // The key is left out when the page gave no fields, while an empty list is passed on as [], so
  // the two cases stay distinct.
  if (custom_fields) {
    nlohmann::json fields = nlohmann::json::array();
    // Each answer is written as an object, so one that arrived as [id, value] leaves here as
    // {"id": ..., "value": ...}.
    for (const CustomFieldArg& f : *custom_fields) fields.push_back({{"id", f.field.id}, {"value", f.field.value}});
    args["customFields"] = std::move(fields);
  }
  auto submit = support::cmd_submit_support_ticket(std::move(app), std::move(args));
  co_return passed(co_await std::move(submit));
}

}  // namespace

// Adds every command through one Registrar. The descriptors after a handler match its parameters
// one to one and in order, so changing a handler's signature means changing its descriptors too.
// No registration is checked where it is made; the outcome is taken from r.result() at the end,
// and new commands belong before that call.
tl::expected<void, std::string> register_app_commands(CommandTable& table) {
  Registrar r(table);

  // ---- app state, updates, crash detection ----------------------------------------
  r.sync(
      "get_app_state_value", kCallingPages,
      [](std::shared_ptr<app_state> store, std::string key) -> Reply {
        auto value = store->get(key);
        // An unknown key is not an error: the reply is a success without a value, and the page has
        // to allow for that.
        if (!value) return ok();
        return ok(*value);
      },
      service<app_state>("appState"), arg<std::string>("key"));
  r.sync(
      "cmd_take_forced_update_restore", kMainWindowOnly,
      [](std::shared_ptr<app_state> store) -> Reply { return ok(app_updater::cmd_take_forced_update_restore(*store)); },
      service<app_state>("appState"));
  // One true per run: only the main page may take it.
  r.sync(
      "cmd_check_crash_detected", kMainWindowOnly,
      [](std::shared_ptr<CrashDetector> detector) -> Reply { return ok(detector->take_report()); },
      service<CrashDetector>("crashDetector"));
  // The page's argument comes before the service here, unlike in most handlers, so the descriptors
  // are in that order as well.
  r.sync(
      "cmd_set_forced_update_blocker", kMainWindowOnly,
      [](bool blocking, std::shared_ptr<shared::ForcedUpdateBlocker> blocker) -> Reply {
        blocker->set_blocking(blocking);
        return ok();
      },
      arg<bool>("blocking"), service<shared::ForcedUpdateBlocker>("state"));
  r.async(
      "cmd_check_for_update", kMainWindowOnly,
      [](shell::App app) -> rt::Task<Reply> {
        // The handle is moved into the task and must not be used after this line. The other
        // commands that wrap a task in passed() follow the same pattern.
        auto check = app_updater::cmd_check_for_update(std::move(app));
        co_return passed(co_await std::move(check));
      },
      app_handle());
  r.async(
      "cmd_install_update", kMainWindowOnly,
      [](shell::App app, std::string source) -> rt::Task<Reply> {
        auto install = app_updater::cmd_install_update(std::move(app), std::move(source));
        co_return passed(co_await std::move(install));
      },
      app_handle(), arg<std::string>("source"));

  // ---- support and crash reports ------------------------------------------------------
  r.async(
      "cmd_get_ticket_fields", kMainWindowOnly,
      [](shell::App app) -> rt::Task<Reply> {
        auto fields = support::cmd_get_ticket_fields(std::move(app));
        co_return passed(co_await std::move(fields));
      },
      app_handle());
  r.async("cmd_submit_support_ticket", kMainWindowOnly, &submit_support_ticket, app_handle(),
          arg<std::string>("subject"), arg<std::string>("description"),
          optional_arg<std::vector<CustomFieldArg>>("customFields"), arg<std::vector<std::string>>("tags"));
  r.async(
      "cmd_package_logs", kMainWindowOnly,
      [](shell::App app) -> rt::Task<Reply> {
        auto packaged = support::cmd_package_logs(std::move(app));
        co_return passed(co_await std::move(packaged));
      },
      app_handle());
  r.async(
      "cmd_submit_crash_report", kMainWindowOnly,
      [](shell::App app) -> rt::Task<Reply> {
        auto submitted = support::cmd_submit_crash_report(std::move(app));
        co_return passed(co_await std::move(submitted));
      },
      app_handle());

  // ---- identity, error reporting, usage events --------------------------------------------
  r.sync(
      "get_device_id", kCallingPages,
      [](shell::App app) -> Reply {
        auto id = shared::get_device_id(app);
        if (!id) return fail(id.error());
        return ok(*id);
      },
      app_handle());
  // userId may be left out. The empty optional is then passed on as it is, and the command still
  // succeeds.
  r.sync(
      "set_sentry_user", kMainWindowOnly,
      [](std::optional<std::string> user_id) -> Reply {
        setup_sentry::set_sentry_user(std::move(user_id));
        return ok();
      },
      optional_arg<std::string>("userId"));
  r.sync(
      "cmd_track_mixpanel_event", kCallingPages,
      [](std::shared_ptr<mixpanel::MixpanelService> mixpanel, std::string name,
         std::optional<apis::Json> properties) -> Reply {
        // properties stays optional all the way, so the service can tell an event without
        // properties from one with an empty object.
        mixpanel->track_frontend_event(std::move(name), std::move(properties));
        return ok();
      },
      service<mixpanel::MixpanelService>("service"), arg<std::string>("eventName"),
      optional_arg<apis::Json>("properties"));
  r.sync(
      "cmd_set_mixpanel_enabled", kMainWindowOnly,
      [](shell::App app, bool enabled) -> Reply {
        mixpanel::cmd_set_mixpanel_enabled(app, enabled);
        return ok();
      },
      app_handle(), arg<bool>("mixpanelEnabled"));
  // Nothing is awaited, but an async handler has to return a Task, which is why the body uses
  // co_return. Several account commands below do the same.
  r.async(
      "cmd_is_mixpanel_enabled", kCallingPages,
      [](shell::App app) -> rt::Task<Reply> { co_return ok(mixpanel::is_mixpanel_enabled(app)); }, app_handle());

  // ---- onboarding and user metadata ------------------------------------------------------------
  r.sync(
      "reset_onboarding_progress", kMainWindowOnly,
      [](shell::App app, std::uint64_t user) -> Reply {
        return metadata_reply(shared::reset_onboarding_progress(app, user));
      },
      app_handle(), arg<std::uint64_t>("userId"));
  // Steps come in through StepArg, whose read returns an error for a step it cannot parse. This is
  // stricter than set_user_metadata, where MetadataArg drops unknown names.
  r.sync(
      "sync_enabled_steps", kMainWindowOnly,
      [](shell::App app, std::uint64_t user, std::vector<StepArg> steps) -> Reply {
        return metadata_reply(shared::sync_enabled_steps(app, user, steps_of(steps)));
      },
      app_handle(), arg<std::uint64_t>("userId"), arg<std::vector<StepArg>>("enabledSteps"));
  r.sync(
      "set_current_onboarding_step", kMainWindowOnly,
      [](shell::App app, std::uint64_t user, std::optional<StepArg> step) -> Reply {
        // Stays empty when the page gives no step, and that empty value is passed on as the
        // current step. complete_onboarding_step, by contrast, requires a step.
        std::optional<shared::OnboardingStep> current;
        if (step) current = step->step;
        return metadata_reply(shared::set_current_onboarding_step(app, user, current));
      },
      app_handle(), arg<std::uint64_t>("userId"), optional_arg<StepArg>("step"));
  r.sync(
      "complete_onboarding_step", kMainWindowOnly,
      [](shell::App app, std::uint64_t user, StepArg step) -> Reply {
        return metadata_reply(shared::complete_onboarding_step(app, user, step.step));
      },
      app_handle(), arg<std::uint64_t>("userId"), arg<StepArg>("step"));
  r.sync(
      "set_user_metadata", kMainWindowOnly,
      [](shell::App app, MetadataArg metadata) -> Reply {
        // Answers without a record, unlike the other onboarding commands: the page supplied the
        // whole record itself and learns only whether it was set.
        if (auto set = shared::set_user_metadata(app, metadata.metadata); !set) return fail(set.error());
        return ok();
      },
      app_handle(), arg<MetadataArg>("metadata"));
  r.sync(
      "get_user_metadata", kCallingPages,
      [](shell::App app, std::uint64_t user) -> Reply { return metadata_reply(shared::get_user_metadata(app, user)); },
      app_handle(), arg<std::uint64_t>("userId"));

  // ---- settings, meeting detection ------------------------------------------------------------------
  // The meeting notification offers to stop detecting its application.
  r.async(
      "cmd_disable_meeting_detected_app", kCallingPages,
      [](shell::App app, std::string platform) -> rt::Task<Reply> {
        // Only a failure carries text back. On success the reply is empty, so a page that needs
        // the changed setting has to read it separately.
        if (auto r = shared::cmd_disable_meeting_detected_app(app, std::move(platform)); !r) co_return fail(r.error());
        co_return ok();
      },
      app_handle(), arg<std::string>("platform"));

  // ---- account and connectivity ------------------------------------------------------------------------
  r.async(
      "get_auth_state", kCallingPages,
      [](std::shared_ptr<auth::AuthManager> manager) -> rt::Task<Reply> {
        co_return ok(manager->page_state());
      },
      service<auth::AuthManager>("authManager"));
  r.async(
      "cmd_is_user_context_present", kCallingPages,
      [](std::shared_ptr<auth::AuthManager> manager) -> rt::Task<Reply> {
        // The page learns whether there is a current user, not who it is.
        co_return ok(manager->get_current_user().has_value());
      },
      service<auth::AuthManager>("authManager"));
  // The address is read before the manager is looked up.
  r.async(
      "handle_auth_callback", kMainWindowOnly,
      [](Url url, std::shared_ptr<auth::AuthManager> manager) -> rt::Task<Reply> {
        // The argument holds just the address text. Parsing comes first so that an address that
        // does not parse is answered with the parser's error and never reaches the manager.
        auto parsed = deep_link::DeepLinkUrl::parse(url.text);
        if (!parsed) co_return fail(parsed.error());
        // This call returns its result directly and is not awaited, so the reply reflects what the
        // manager had found by the time it returned.
        auto handled = manager->handle_auth_callback(*parsed);
        if (!handled) co_return fail(handled.error());
        co_return ok();
      },
      arg<Url>("callbackUrl"), service<auth::AuthManager>("authManager"));
  r.async(
      "cmd_get_backend_provided_api_host", kCallingPages,
      [](std::shared_ptr<auth::AuthManager> manager) -> rt::Task<Reply> {
        auto host = manager->get_backend_provided_api_host();
        // Having no host from the backend is a normal state, answered with success and no value;
        // the page must not take the empty reply for a failure.
        if (!host) co_return ok();
        co_return ok(*host);
      },
      service<auth::AuthManager>("authManager"));
  r.async("cmd_check_connectivity", kCallingPages, &check_connectivity, service<OnlineStatusService>("onlineStatus"));
  r.async("logout", kMainWindowOnly, &logout, service<auth::AuthManager>("authManager"));

  // ---- quit -------------------------------------------------------------------------------------------------
  r.async("cmd_force_quit", kMainWindowOnly, &force_quit, service<RecordingManager>("manager"));
  return r.result();
}

}  // namespace palvren::commands
