#pragma once
// The process entry and the library root: the screen-recording probe, the
// common start (configuration, error reporting, the common plugins, the
// application definition on its own thread) and the choice between the two
// start phases, the update-check instance and the full application.
//
//   int main(int argc, char** argv) { return palvren::app::main_entry(palvren::app::collect_args(argc, argv)); }

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::setup_sentry {
struct SentrySetup;
}

namespace palvren::app {

inline constexpr const char* kTarget = "palvren_desktop";
inline constexpr std::string_view kCheckScreenPermissionArg = "--check-screen-permission";
inline constexpr std::string_view kFullAppArg = "--full-app";
inline constexpr std::string_view kFromAutostartArg = "--from-autostart";

// Exit code when the application definition fails while it is built, and
// of a fatal start-up error.
inline constexpr int kDefinitionFailedExitCode = 101;
inline constexpr int kFatalExitCode = 101;

// The arguments as texts. Every link among them is wiped from `argv` once
// copied: the tokens of a sign-in link never stay readable in the
// process's command line.
std::vector<std::string> collect_args(int argc, char** argv);
// Whether `arg` (after the program) is a link: not an option (no leading
// "-") and with a scheme (a ":"), whichever scheme it names.
bool is_link_argument(std::string_view arg);
// Whether any argument, the program path included, equals `flag` exactly.
bool has_arg(const std::vector<std::string>& args, std::string_view flag);

// The probe: the platform's screen-recording check.
bool check_screen_permission_standalone();

// The process entry: the probe when an argument asks for it ("granted" or
// "denied" on standard output, exit code 0 or 1, nothing else set up);
// otherwise run(). Returns the exit code.
int main_entry(const std::vector<std::string>& args);

// The library entry: builds everything and runs the event loop of the
// phase the arguments choose; returns the exit code when the loop ends. An
// application that asked for a restart is started again in place. Links
// handed over by the process that started this one (app/link_handover.hpp)
// count as arguments.
int run(const std::vector<std::string>& args);

// Ends the process after a start-up failure that cannot be recovered: the
// message goes to standard error and the log, and to error reporting when
// it is active (given two seconds to leave).
[[noreturn]] void fatal(const std::string& message);

// What pages may reach of the store plugin: none of the application's own
// records; settings written into "app_settings.json" pass the settings checks.
shell::plugins::store::PageAccess page_store_access();
// The single-instance callback: another launch was refused; this instance
// comes to the front.
void single_instance_callback(shell::App& app, std::vector<std::string> args, std::string cwd);

// The common plugins 1 to 5 in order (those this build has): the
// error-reporting bridge (only with a client), the usage-analytics bridge,
// single instance, updater, log.
void add_common_plugins(shell::Builder& builder, const setup_sentry::SentrySetup& sentry);

}  // namespace palvren::app
