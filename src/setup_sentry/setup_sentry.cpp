/*
 * Builds the client options, starts and binds the client, and ties its shutdown to a guard object.
 * setup_sentry goes through client_options and setup_sentry_with; the resulting client is then
 * handed to setup_sentry_minidump_guard. Both steps look for the crash server argument in the same
 * args, so they must be given the same list.
 */
#include "setup_sentry/setup_sentry.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "config/directories.hpp"
#include "logging/log.hpp"

namespace palvren::setup_sentry {

const std::string& release_name() {
  static const std::string release = fmt::format("{}@{}", kPackageName, kAppVersion);
  return release;
}

void ClientInitGuard::close() {
  // The pointer is empty after a move or an earlier close, which makes a repeated call harmless.
  if (!client_) return;
  // The session must end before the flush, so that its end is covered by the two-second wait.
  client_->end_session(sentry::SessionStatus::Exited);
  client_->flush(std::chrono::seconds(2));
  // Unbinds only its own client; one bound later by other code stays in place.
  if (sentry::current_client() == client_) sentry::bind_client(nullptr);
  client_.reset();
}

std::optional<sentry::Event> scrub_event(sentry::Event event) {
  // For example "order 1234567 failed" becomes "order *** failed", while a five-digit number
  // stays.
  if (event.message) event.message = scrub_identifiers(*event.message);
  for (sentry::ExceptionValue& exception : event.exceptions) exception.value = scrub_identifiers(exception.value);
  return event;
}

sentry::ClientOptions client_options(const config::Config& config) {
  sentry::ClientOptions options;
  options.dsn = config.error_reporting_dsn;
  options.release = release_name();
  options.environment = "production";
  options.sample_rate = 1.0;
  options.traces_sample_rate = 0.0;
  options.max_breadcrumbs = 100;
  options.attach_stacktrace = true;
  options.send_default_pii = false;
  options.auto_session_tracking = true;
  options.default_integrations = true;
  options.trim_backtraces = true;
  options.debug = false;
  options.before_send = scrub_event;
  return options;
}

SentrySetup setup_sentry(const config::Config& config, const std::vector<std::string>& args) {
  if (!config.tracking_enabled) {
    log::debug(kLogTarget, "Tracking disabled, skipping Sentry initialization");
    return {};
  }
  log::info(kLogTarget, "Initializing Sentry with DSN");
  return setup_sentry_with(client_options(config), args);
}

SentrySetup setup_sentry_with(sentry::ClientOptions options, const std::vector<std::string>& args) {
  const bool reporter_process = sentry::crash::server_socket_in(args).has_value();
  // Must happen before the options are moved into the client. start_session below is called in
  // either process.
  if (reporter_process) options.auto_session_tracking = false;
  auto client = sentry::Client::create(std::move(options));
  sentry::bind_client(client);
  client->start_session(std::nullopt);
  SentrySetup setup;
  // Guard and setup share ownership, so the client object can outlive the guard's close().
  setup.guard.emplace(client);
  setup.client = std::move(client);
  return setup;
}

std::unique_ptr<sentry::crash::CrashReporter> setup_sentry_minidump_guard(std::shared_ptr<sentry::Client> client,
                                                                          const std::vector<std::string>& args,
                                                                          sentry::crash::CrashReporterOptions options) {
  if (auto socket = sentry::crash::server_socket_in(args)) {
    // Without a client there is nothing to serve. _Exit ends the process at once, running no
    // destructors or atexit handlers.
    if (!client) std::_Exit(0);
    sentry::crash::run_server(std::move(client), *socket);
  }
  if (!client) return nullptr;
  log::info(kLogTarget, "Initializing Sentry minidump handler for native crash capture");
  // Only an empty path gets the default; a folder chosen by the caller is kept.
  if (options.database.empty()) options.database = services::directories::default_base_dir() / "crash-reports";
  auto reporter = sentry::crash::CrashReporter::start(std::move(client), std::move(options));
  if (!reporter) return nullptr;
  return std::move(*reporter);
}

void set_sentry_user(std::optional<std::string> user_id) {
  if (!sentry::is_active()) return;
  sentry::configure_scope([&user_id](sentry::Scope& scope) {
    if (user_id) {
      scope.set_user(sentry::User{*user_id});
    } else {
      scope.set_user(std::nullopt);
    }
  });
}

}  // namespace palvren::setup_sentry
