/*
 * Runs the start-up update phase and ends it either in an install that restarts the application or
 * in a relaunch of the same executable as the full application. The Ready event spawns one
 * coroutine, which asks the update service under a time limit, installs what it finds, and falls
 * through to the relaunch on every other outcome. The relaunch collects pending links, writes them
 * to a descriptor, spawns the child with it and then exits with a code that tells whether the
 * spawn worked. The version comparison at the top is separate from that flow and decides which
 * releases may be offered.
 */
#include "app/update_check.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/link_handover.hpp"
#include "app/sentry_bridge.hpp"
#include "app/test_hooks.hpp"
#include "app_updater/updater.hpp"
#include "auth/auth_manager.hpp"
#include "definition/application_definition.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "palvren/build_switches.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "setup_sentry/client.hpp"
#include "shared/app_settings.hpp"
#include "shell/plugins/single_instance/plugin.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn below, so the child
// inherits this process's environment.
extern char** environ;

namespace palvren::app {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pieces are views into `text`, so its storage must outlive them. The result has at least one
// element: empty text gives one empty piece, and "rc." gives "rc" and an empty one.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Pre-release precedence: numeric identifiers numerically (a longer number
// is larger), below alphanumeric ones, which compare as text; a longer list
// wins when one is a prefix of the other.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = all_digits(left[i]);
    const bool rn = all_digits(right[i]);
    if (ln && rn) {
      // Leading zeros are dropped but the last digit stays: "007" becomes "7", and "000", where
      // the search finds nothing, becomes "0". Length then decides before text does, so "10" beats
      // "9" without a conversion that a long number could overflow.
      const auto l = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size() - 1));
      const auto r = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size() - 1));
      if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
      if (l != r) return l < r ? -1 : 1;
      continue;
    }
    // With exactly one side numeric, that side ranks lower, so "rc.1" comes before "rc.beta".
    if (ln != rn) return ln ? -1 : 1;
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = definition::SemanticVersion::parse(a);
  auto right = definition::SemanticVersion::parse(b);
  if (!left || !right) return std::nullopt;
  // The first differing part decides, so 1.10.0 ranks above 1.9.3 on the minor part and the patch
  // is not looked at. The pre-release counts only when all three are equal.
  for (auto [l, r] : {std::pair{left->major, right->major}, std::pair{left->minor, right->minor},
                      std::pair{left->patch, right->patch}}) {
    if (l != r) return l < r ? -1 : 1;
  }
  return compare_pre_release(left->pre_release, right->pre_release);
}

bool release_is_offered(std::string_view running, std::string_view remote, bool rollback) {
  const auto order = compare_versions(running, remote);
  if (!order) return false;
  // With 2.0.0 running and 1.9.0 remote, the order is 1: refused normally, offered with
  // `rollback`. Equal precedence is refused either way, so a rollback manifest does not reinstall
  // the same version over and over.
  return *order < 0 || (rollback && *order != 0);
}

tl::expected<void, std::string> update_check_setup(shell::App& app) {
  report_store_failures(app);
  app.manage(auth::AuthManager::create(app));
  shared::register_settings_service(app);
  app.manage(services::app_state::PersistedDesktopAppState::create(app));
  return {};
}

UpdateCheckHooks start_update_check_hooks() {
  UpdateCheckHooks hooks;
#if PALVREN_TEST_SWITCHES
  // Test builds only: a test that holds the manifest request on purpose
  // gives the check longer.
  if (const char* limit = std::getenv("PALVREN_TEST_UPDATE_CHECK_LIMIT_MS"); limit && *limit) {
    // Text that does not start with a number gives 0, and the check below then keeps the default
    // limit, as it does for negative values.
    const long long ms = std::strtoll(limit, nullptr, 10);
    if (ms > 0) hooks.check_limit = std::chrono::milliseconds(ms);
  }
#endif
  return hooks;
}

shell::RunEventHandler update_check_run_handler(UpdateCheckHooks hooks) {
  return [hooks = std::move(hooks)](shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::Ready) return;
    app.runtime().spawn(run_update_task(app, hooks));
  };
}

// Both parameters are taken by value because the coroutine outlives the event handler that spawns
// it; references would dangle after the first suspension.
rt::Task<void> run_update_task(shell::App app, UpdateCheckHooks hooks) {
  std::shared_ptr<UpdateService> updates = hooks.updates ? hooks.updates : app.try_state<UpdateService>();
  auto relaunch = hooks.relaunch ? hooks.relaunch : std::function<void(shell::App&)>(spawn_full_app_and_exit);
  if (!updates) {
    log::warn(kTarget, "Update check failed: {}, launching full app", "no updater is registered");
    relaunch(app);
    co_return;
  }

  log::info(app_updater::kUpdaterTarget, "Checking for updates on startup...");
  // An update host that accepts and never answers must not keep the user
  // from the application: the check is abandoned at its limit.
  auto checking = rt::timeout(hooks.check_limit, updates->available_update_version(app));
  auto answered = co_await std::move(checking);
  // An empty `answered` means the limit passed. It is turned into an ordinary check error, "no
  // answer within 5000 ms" at the default limit, so the branches below treat both kinds of failure
  // alike.
  UpdateCheckResult check = answered ? std::move(*answered)
                                     : UpdateCheckResult(tl::unexpected(fmt::format(
                                           "no answer within {} ms", hooks.check_limit.count())));
  // Two layers are unwrapped in turn: `check` is false when the check failed, and `*check` is
  // empty when it succeeded without finding an update.
  if (!check) {
    log::warn(kTarget, "Update check failed: {}, launching full app", check.error());
  } else if (!*check) {
    log::info(kTarget, "No update found");
  } else {
    const AvailableUpdate update = **check;
    log::info(kTarget, "Update found, installing and restarting");
    static const mixpanel::MixpanelEvent kStarted = mixpanel::native_event("desktop_auto_update_started");
    // Tracked before the install starts, since a successful install restarts the application and
    // leaves no later point to do it.
    mixpanel::track_mixpanel_event_directly(app, kStarted,
                                            nlohmann::json{{"current_version", update.current_version},
                                                           {"new_version", update.new_version},
                                                           {"from_autostart", has_arg(app.args(), kFromAutostartArg)}});
    auto installing = updates->download_and_install_update(app, update, "fresh_launch");
    auto installed = co_await std::move(installing);
    // Returning here skips the relaunch, which would otherwise start the full application
    // alongside the updater's own restart.
    if (installed) co_return;  // the updater restarts the application
    log::error(kTarget, "Update install failed: {}", installed.error());
    // The message carries the error text, which varies; the fixed fingerprint keeps these reports
    // grouped as one issue.
    sentry::capture_message(fmt::format("Update install failed: {}", installed.error()), sentry::Level::Error,
                            [](sentry::Scope& scope) { scope.set_fingerprint({kTarget, "Update install failed"}); });
    // Start this version rather than leave the user without an application.
  }
  relaunch(app);
}

std::vector<std::string> full_app_arguments(const std::vector<std::string>& args, bool links_handed) {
  std::vector<std::string> out = split_links(args).args;
  // The first remaining element is the program path, which spawn_detached adds again itself. The
  // guard covers an empty argument list, where erasing would be undefined.
  if (!out.empty()) out.erase(out.begin());
  if (links_handed) out.push_back(handed_links_argument(kHandedLinksFd));
  out.emplace_back(kFullAppArg);
  return out;
}

tl::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, int links_fd) {
  const std::string path = program.string();
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `storage`, so it must not be changed or destroyed
  // before posix_spawn has returned.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the standard streams go to the child, and the links when there
  // are some (dup2 clears close-on-exec on the child's copy).
  int first_closed = kHandedLinksFd;
  if (links_fd >= 0) {
    // File actions run in the order they are added. This copy has to precede the close-from
    // action, which would otherwise close `links_fd` before it could be duplicated.
    posix_spawn_file_actions_adddup2(&actions, links_fd, kHandedLinksFd);
    first_closed = kHandedLinksFd + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A fresh signal state: nothing blocked, nothing ignored.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child would otherwise start with whatever
  // this process had set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of reporting through errno, hence strerror
  // on `rc`.
  if (rc != 0) return tl::unexpected(std::string(std::strerror(rc)));
  return pid;
}

void spawn_full_app_and_exit(shell::App& app) {
  auto executable = app.path().executable_path();
  if (test_failure_requested("executable_path")) {
    executable = tl::unexpected(std::string("failure requested by the test"));
  }
  if (!executable) {
    log::error(kTarget, "Failed to get current executable: {}", executable.error());
    app.exit(1);
    return;
  }
  // Done before the child starts, so that it does not come upon this instance's socket file, and
  // only once the executable is known, so the failure exit above leaves the file alone.
  shell::plugins::single_instance::remove_socket_file(app);
  // The links this instance was started with or handed, then those that
  // later launches left with it, go on to the full application, which opens
  // them like links of its own launches; never on its command line.
  const std::vector<std::string> links = links_to_hand_on(app);
  int links_fd = -1;
  if (!links.empty()) {
    auto file = write_links_file(links);
    if (file) {
      links_fd = *file;
    } else {
      // The start goes on without the links. `links_fd` stays -1, so the child gets neither the
      // descriptor nor the argument announcing it.
      log::error(kTarget, "Failed to hand {} link(s) to the full app: {}", links.size(), file.error());
    }
  }
  const std::vector<std::string> args = full_app_arguments(app.args(), links_fd >= 0);
  auto child = spawn_detached(*executable, args, links_fd);
  // The child holds its own duplicate by now, so this copy is closed whether or not the spawn
  // succeeded.
  if (links_fd >= 0) ::close(links_fd);
  if (!child) {
    log::error(kTarget, "Failed to spawn full app: {}", child.error());
    app.exit(1);
    return;
  }
  log::info(kTarget, "Spawned full app, exiting minimal app");
  app.exit(0);
}

}  // namespace palvren::app
