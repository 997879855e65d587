#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "app/command_line.hpp"
#include "app/link_handover.hpp"
#include "palvren/build_switches.hpp"
#include "app/main_window.hpp"
#include "app/run_loop.hpp"
#include "app/sentry_bridge.hpp"
#include "app/setup.hpp"
#include "app/test_hooks.hpp"
#include "app/update_check.hpp"
#include "app/updater_plugin.hpp"
#include "mixpanel/plugin.hpp"
#include "commands/frame_commands.hpp"
#include "config/config.hpp"
#include "config/directories.hpp"
#include "definition/application_definition.hpp"
#include "deep_link/deep_link_handler.hpp"
#include "logging/log.hpp"
#include "shell/plugins/app_log/log_plugin.hpp"
#include "platform/screen_permission/screen_permission.hpp"
#include "recording/permissions_state.hpp"
#include "recording/recording_manager.hpp"
#include "services/app_state/app_state.hpp"
#include "shared/app_settings.hpp"
#include "setup_sentry/setup_sentry.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/dialog/gtk_dialogs.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/os/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/plugins/global_shortcut/plugin.hpp"
#include "macos/shell/menu.hpp"
#include "macos/shell/window_events.hpp"
#include "shell/plugins/process/plugin.hpp"
#include "shell/plugins/single_instance/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "upload_queue/commands.hpp"

namespace palvren::app {
namespace {

constexpr std::size_t kDefinitionStackBytes = 8 * 1024 * 1024;

// Builds the application definition on a thread of its own with an 8 MiB
// stack. nullopt: the thread could not be created.
struct DefinitionJob {
  std::optional<tl::expected<definition::ApplicationDefinition, std::string>> result;

  static void* run(void* self) {
    auto* job = static_cast<DefinitionJob*>(self);
    try {
      if (test_failure_requested("definition")) throw std::runtime_error("failure requested by the test");
      job->result = definition::build_application_definition(definition::embedded_web_assets());
    } catch (const std::exception& e) {
      job->result = tl::unexpected(std::string(e.what()));
    } catch (...) {
      job->result = tl::unexpected(std::string("unknown failure"));
    }
    return nullptr;
  }
};

definition::ApplicationDefinition build_definition_on_its_thread() {
  DefinitionJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kDefinitionStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, &DefinitionJob::run, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-definition");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application definition failed while being created: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(stderr);
    std::_Exit(kDefinitionFailedExitCode);
  }
  return std::move(**job.result);
}

shell::ShellOptions shell_options(const std::vector<std::string>& args) {
  shell::ShellOptions options;
  options.args = args;
  // The full application gets real windows on a desktop with a display
  // (PALVREN_SHELL_BACKEND picks by hand); the windowless update check and
  // any run without a display stay headless.
  if (has_arg(args, kFullAppArg)) {
    // The program is known to the desktop by its identifier: its desktop
    // entry, icon and windows share that name.
    shell::gtk::GtkBackendOptions gtk;
    gtk.program_name = definition::kIdentifier;
    options.backend = shell::gtk::make_backend_if_available(std::move(gtk));
  }
  // Ctrl-C and a termination request end the application in order.
  options.handle_signals = true;
  return options;
}

}  // namespace

shell::plugins::store::PageAccess page_store_access() {
  shell::plugins::store::PageAccess access;
  access.hidden = {kUploadsStore, kRecordingBackupStore, permissions::kPermissionsStateStore,
                   recording::kRecordingPrefsStore, services::app_state::kStoreFile};
  access.write_checks.emplace(shared::kSettingsFile, &shared::check_stored_settings_entry);
  return access;
}

namespace {

void add_login_item_and_store(shell::Builder& builder) {
  shell::plugins::autostart::Options login_item;
  login_item.args = {std::string(kFromAutostartArg)};
  builder.plugin(shell::plugins::autostart::make_plugin(std::move(login_item)));
  builder.plugin(shell::plugins::store::make_plugin(page_store_access()));
}

// Native crash dumps are kept beside the logs; the per-user fallback folder
// when the log folder cannot be resolved.
std::filesystem::path crash_reports_dir(const shell::Paths& paths) {
  if (auto logs = paths.app_log_dir()) return *logs / "crash-reports";
  return services::directories::default_base_dir() / "crash-reports";
}

// The trees an earlier build kept in the macOS layout move into this
// desktop's folders once, before anything opens them.
void move_earlier_folders(const shell::Paths& paths) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> extra;
  if (paths.app_log_dir()) {
    extra.emplace_back(services::directories::default_base_dir() / "crash-reports", crash_reports_dir(paths));
  }
  shell::log_legacy_moves(shell::move_legacy_folders(paths, extra));
}

// The folders of this application and the files in them are private to the
// user (the log names hosts and identifiers); files of an earlier version
// may still be open to others.
void make_app_folders_private(const shell::App& app) {
  namespace dirs = services::directories;
  std::vector<std::filesystem::path> folders;
  if (auto dir = app.path().app_data_dir()) folders.push_back(*dir);
  if (auto dir = app.path().app_log_dir()) folders.push_back(*dir);
  folders.push_back(crash_reports_dir(app.path()));
  folders.push_back(dirs::default_base_dir());
  for (const auto& folder : folders) {
    if (const std::size_t changed = dirs::make_private(folder); changed > 0) {
      log::info(kTarget, "closed {} entries of {} to other users", changed, folder.string());
    }
  }
}

int finish_run(shell::Application& application, int code) {
  if (application.restart_requested()) {
    const shell::App app = application.handle();
    SplitArguments start{split_links(app.args()).args, links_to_hand_on(app)};
    if (auto r = reexec_handing_links(std::move(start)); !r) log::error(kTarget, "restart failed: {}", r.error());
  }
  return code;
}

// The links handed to this process go into its state registry before any
// set-up hook of the application runs.
shell::SetupHook with_handed_links(std::vector<std::string> links, shell::SetupHook hook) {
  return [links = std::move(links), hook = std::move(hook)](shell::App& app) {
    app.manage(std::make_shared<HandedLinks>(HandedLinks{links}));
    return hook(app);
  };
}

// The dialogs of the full instance: the person at the desktop sees them
// when the windows are GTK's; a headless run has the stand-in, which asks no
// one. A test build's run of the real executable can answer the first
// question before its driver connects (PALVREN_TEST_DIALOG_ANSWER=<button>):
// the sign-in question of a start from a link comes that early.
std::shared_ptr<shell::plugins::dialog::DialogBackend> make_dialogs(bool gtk_windows) {
  auto dialogs = shell::plugins::dialog::make_desktop_dialogs(gtk_windows);
#if PALVREN_TEST_SWITCHES
  if (const char* answer = std::getenv("PALVREN_TEST_DIALOG_ANSWER"); answer != nullptr && *answer != '\0') {
    dialogs->answer_message(answer);
  }
#endif
  return dialogs;
}

int run_full_app(shell::Builder builder, const definition::ApplicationDefinition& definition,
                 std::vector<std::string> handed_links, bool gtk_windows) {
  builder.plugin(shell::plugins::dialog::make_plugin(make_dialogs(gtk_windows)));
  builder.plugin(shell::plugins::opener::make_plugin());
  builder.plugin(shell::plugins::os::make_plugin());
  builder.plugin(shell::plugins::http::make_plugin());
  builder.plugin(shell::plugins::opener::make_shell_plugin());
  builder.plugin(shell::plugins::deep_link::make_plugin());
  builder.plugin(shell::plugins::process::make_plugin());
  builder.plugin(shell::plugins::global_shortcut::make_plugin());
  builder.plugin(shell::plugins::panels::make_plugin());
  if (auto hooks = make_test_hooks_plugin()) builder.plugin(std::move(hooks));
  builder.on_window_event(macos::window_event_handler());
  builder.menu(macos::menu::build_menu);
  builder.on_menu_event(macos::menu::handle_menu_events);
  builder.setup(with_handed_links(std::move(handed_links), [hook = make_setup_hook()](shell::App& app) {
    // They open before the set-up's handlers exist and reach them at Ready.
    open_handed_links(app);
    return hook(app);
  }));
  auto commands = commands::build_command_table();
  if (!commands) fatal(commands.error());
  builder.invoke_handler(commands::make_command_handler(*commands));
  builder.context(definition.shell_context());
  auto application = builder.build();
  if (!application) {
    fatal("Ran into an error launching the main Palvren app! Please try again, or contact support.: " +
          application.error());
  }
  make_app_folders_private(application->handle());
  return finish_run(*application, application->run(run_main_app));
}

int run_update_check_phase(shell::Builder builder, const definition::ApplicationDefinition& definition,
                           std::vector<std::string> handed_links) {
  shell::Context context = definition.shell_context();
  context.windows.clear();
  builder.setup(with_handed_links(std::move(handed_links), update_check_setup));
  builder.context(std::move(context));
  auto application = builder.build();
  if (!application) {
    fatal("Ran into an error trying to update your app. Please try re-installing, or contact support.: " +
          application.error());
  }
  make_app_folders_private(application->handle());
  return finish_run(*application, application->run(update_check_run_handler(start_update_check_hooks())));
}

}  // namespace

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i] ? argv[i] : "");
    // A link we were started with may carry tokens: once copied, its bytes
    // leave the process's own arguments (and so /proc/<pid>/cmdline).
    if (i > 0 && argv[i] && is_link_argument(args.back())) std::memset(argv[i], 0, args.back().size());
  }
  return args;
}

bool is_link_argument(std::string_view arg) {
  return !arg.empty() && arg.front() != '-' && arg.find(':') != std::string_view::npos;
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

bool check_screen_permission_standalone() {
  return platform::screen_permission::check_screen_permission_via_sck_standalone();
}

int main_entry(const std::vector<std::string>& args) {
  // A closed pipe on standard output (`palvren_desktop | head`) must not end
  // the application: such writes fail and their lines are dropped.
  ::signal(SIGPIPE, SIG_IGN);
  if (has_arg(args, kCheckScreenPermissionArg)) {
    const bool granted = check_screen_permission_standalone();
    std::fputs(granted ? "granted\n" : "denied\n", stdout);
    std::fflush(stdout);
    return granted ? 0 : 1;
  }
  if (auto answer = answer_command_line(args)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    std::fflush(nullptr);
    return answer->exit_code;
  }
  return run(args);
}

void fatal(const std::string& message) {
  log::error(kTarget, "{}", message);
  if (sentry::is_active()) {
    sentry::capture_message(message, sentry::Level::Fatal);
    if (auto client = sentry::current_client()) client->flush(std::chrono::seconds(2));
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

void single_instance_callback(shell::App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  log::info(kTarget, "[init] Single instance callback called: a duplicate instance was opened and closed automatically");
  shell::App handle = app;
  (void)app.run_on_main_thread([handle] { handle.set_activation_policy(shell::ActivationPolicy::Regular); });
  (void)deep_link::register_deep_link_scheme(app);
  show_and_focus_main_window(app);
}

void add_common_plugins(shell::Builder& builder, const setup_sentry::SentrySetup& sentry) {
  if (sentry.client) builder.plugin(make_sentry_bridge_plugin(sentry.client));
  builder.plugin(mixpanel::make_analytics_plugin());
  shell::plugins::single_instance::Options single_instance;
  single_instance.callback = single_instance_callback;
  builder.plugin(shell::plugins::single_instance::make_plugin(std::move(single_instance)));
  builder.plugin(make_updater_plugin());
  builder.plugin(logging::build_log_plugin());
}

int run(const std::vector<std::string>& given) {
  // First of all: no process started from here may inherit the links.
  SplitArguments handed = take_handed_links(given);
  const std::vector<std::string> args = std::move(handed.args);
  services::directories::restrict_new_file_modes();
  const shell::Paths paths = shell::Paths::of_current_user(definition::kIdentifier);
  move_earlier_folders(paths);
  const config::Config& config = config::CONFIG.get();
  setup_sentry::SentrySetup sentry = setup_sentry::setup_sentry(config, args);
  // In the crash reporter's own process this does not return. The
  // update-check instance lives well under a second and starts no reporter
  // process of its own.
  std::unique_ptr<sentry::crash::CrashReporter> minidump;
  if (has_arg(args, kFullAppArg) || sentry::crash::server_socket_in(args)) {
    sentry::crash::CrashReporterOptions crash_options;
    crash_options.database = crash_reports_dir(paths);
    minidump = setup_sentry::setup_sentry_minidump_guard(sentry.client, args, std::move(crash_options));
  }

  shell::ShellOptions options = shell_options(args);
  const bool gtk_windows = options.backend != nullptr;
  shell::Builder builder(std::move(options));
  for (auto& plugin : shell::core::core_plugins()) builder.plugin(std::move(plugin));
  add_common_plugins(builder, sentry);
  const definition::ApplicationDefinition definition = build_definition_on_its_thread();

  add_login_item_and_store(builder);
  if (has_arg(args, kFullAppArg)) return run_full_app(std::move(builder), definition, std::move(handed.links), gtk_windows);
  return run_update_check_phase(std::move(builder), definition, std::move(handed.links));
}

}  // namespace palvren::app
