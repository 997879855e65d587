#pragma once
// The update-check instance: a windowless first phase that asks the updater
// whether a newer build exists, installs it if so, and otherwise relaunches
// its own executable as the full application ("--full-app"). The links it
// was started with or handed, and those later launches leave with it, go to
// the next instance over a descriptor (app/link_handover.hpp), never on its
// command line.
//
// An install that fails does not end the start: the failure is logged and
// reported, and the full application starts as when there is no update, so
// a release that always fails to install never locks the user out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace palvren::app {

struct AvailableUpdate {
  std::string current_version;
  std::string new_version;
};
// No update (nullopt), an update, or why the check failed.
using UpdateCheckResult = tl::expected<std::optional<AvailableUpdate>, std::string>;

// The updater as this phase uses it: the registered one (state registry).
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual rt::Task<UpdateCheckResult> available_update_version(shell::App app) = 0;
  // Downloads and installs, then restarts the application (does not come
  // back on success); the error otherwise.
  virtual rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App app, AvailableUpdate update,
                                                                                std::string source) = 0;
  // Checks, downloads and installs from a running application (the status
  // item's install item, source "tray"); the error when nothing was
  // installed. Without an updater there is nothing to install.
  virtual rt::Task<tl::expected<void, std::string>> install_update(shell::App app, std::string source) {
    (void)app;
    (void)source;
    co_return tl::unexpected(std::string("no updater"));
  }
  // The idle install: checks again, downloads, and asks `proceed` once the
  // verified package is in hand, right before anything is installed.
  // `suppress_foreground`: the restarted application keeps its main window
  // back.
  using Proceed = std::function<rt::Task<bool>()>;
  enum class IdleInstall {
    Installed,  // the application restarts, or there was nothing to install
    Abandoned,  // `proceed` said no: nothing installed, nothing reported
    Skipped,    // no updater, a failed check or another install running
    Failed,     // the download or the install failed (reported): backs off
  };
  virtual rt::Task<IdleInstall> install_idle_update(shell::App app, std::string source, bool suppress_foreground,
                                                    Proceed proceed) = 0;
  // The idle back-off of failing versions: whether `version` may be tried
  // at `now` (Unix seconds), and one failed try. Without an updater nothing
  // is offered.
  virtual bool should_attempt_idle_update(const shell::App& app, std::string_view version, std::int64_t now) {
    (void)app;
    (void)version;
    (void)now;
    return false;
  }
  virtual void record_idle_update_failure(const shell::App& app, std::string_view version, std::int64_t now) {
    (void)app;
    (void)version;
    (void)now;
  }
};

// Semantic-version precedence of `a` against `b` (build metadata ignored):
// negative, 0 or positive; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// Whether a release of `remote` is offered to a build of `running`: only a
// higher version, so a manifest cannot take users back to an older signed
// build; with `rollback` (the manifest's "rollback": true) any version of
// another precedence. Versions that do not parse: never.
bool release_is_offered(std::string_view running, std::string_view remote, bool rollback = false);

// How long the start waits for the update check: a check that has not
// answered by then counts as failed, and the full application starts.
inline constexpr std::chrono::seconds kUpdateCheckLimit{5};

struct UpdateCheckHooks {
  // Null: the registered UpdateService; without one the check counts as failed.
  std::shared_ptr<UpdateService> updates;
  // Null: spawn_full_app_and_exit.
  std::function<void(shell::App&)> relaunch;
  // The wait for the check (the download and install have no such bound).
  std::chrono::milliseconds check_limit{kUpdateCheckLimit};
};

// The hooks of the start: the defaults, and in builds with the test
// switches the limit from PALVREN_TEST_UPDATE_CHECK_LIMIT_MS when set.
UpdateCheckHooks start_update_check_hooks();

// The set-up hook of this phase: the authentication manager, the settings
// service and the app-state store, in that order.
tl::expected<void, std::string> update_check_setup(shell::App& app);
// Reacts to Ready only: starts the update task.
shell::RunEventHandler update_check_run_handler(UpdateCheckHooks hooks = {});
// The update task.
rt::Task<void> run_update_task(shell::App app, UpdateCheckHooks hooks);

// The relaunched child's arguments: those after the program path that are
// not links, then "--handed-links-fd=3" when the links go over that
// descriptor, then "--full-app".
std::vector<std::string> full_app_arguments(const std::vector<std::string>& args, bool links_handed = false);
// Starts `program` with `args` (after the program name) as a process of its
// own: not waited for, no descriptor of this process but the standard
// streams, and `links_fd` as descriptor 3 when it is one.
tl::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, int links_fd = -1);
// Relaunches this executable as the full application and exits the
// application: code 0, or 1 when the executable or the start fails.
void spawn_full_app_and_exit(shell::App& app);

}  // namespace palvren::app
