#pragma once
// The application's error reporting: the client set up from the static
// configuration (every report scrubbed of identifiers before it is sent),
// the native crash reporter, and the user of the reports.
//
//   auto sentry = setup_sentry::setup_sentry(*config::CONFIG, args);
//   auto minidump = setup_sentry::setup_sentry_minidump_guard(sentry.client, args);
//   ... both stay alive until the process ends ...

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "palvren/deployment_settings.hpp"
#include "setup_sentry/client.hpp"
#include "setup_sentry/crash_reporter.hpp"
#include "setup_sentry/scrub.hpp"

namespace palvren::setup_sentry {

inline constexpr const char* kLogTarget = "palvren_desktop::setup_sentry";
inline constexpr const char* kPackageName = "palvren_desktop";
// The application version (the build's one version constant).
inline constexpr const char* kAppVersion = deployment::kAppVersion;

// "palvren_desktop@<version>", computed once per process.
const std::string& release_name();

// Keeps the client bound while it lives; on destruction the run's session
// ends as exited, queued reports get two seconds, and the client is unbound.
class ClientInitGuard {
 public:
  explicit ClientInitGuard(std::shared_ptr<sentry::Client> client) : client_(std::move(client)) {}
  ~ClientInitGuard() { close(); }
  ClientInitGuard(ClientInitGuard&& other) noexcept : client_(std::move(other.client_)) {}
  ClientInitGuard& operator=(ClientInitGuard&& other) noexcept {
    if (this != &other) {
      close();
      client_ = std::move(other.client_);
    }
    return *this;
  }
  ClientInitGuard(const ClientInitGuard&) = delete;

 private:
  void close();
  std::shared_ptr<sentry::Client> client_;
};

struct SentrySetup {
  std::optional<ClientInitGuard> guard;
  std::shared_ptr<sentry::Client> client;  // null when reporting is off
};

// The before-send hook: message and exception values scrubbed; never drops.
std::optional<sentry::Event> scrub_event(sentry::Event event);

// The client options of the application (DSN from the configuration,
// release, environment "production", every error event, no traces, 100
// breadcrumbs, stack traces, no personal data, release health, the
// scrubbing hook).
sentry::ClientOptions client_options(const config::Config& config);

// Nothing when tracking is off. Otherwise starts and binds the client; a
// DSN that does not parse gives a client that sends nothing. The run's
// release-health session opens at once, except in the crash reporter's own
// process (its server argument among `args`).
SentrySetup setup_sentry(const config::Config& config, const std::vector<std::string>& args);
// The same with explicit options (tests and tools).
SentrySetup setup_sentry_with(sentry::ClientOptions options, const std::vector<std::string>& args);

// In the crash reporter's own process (its server argument among `args`)
// this serves the application and never returns. Otherwise: nothing without
// a client; else starts the crash reporter, or nothing when that fails.
// `options.database` defaults to "crash-reports" in the per-user data folder.
std::unique_ptr<sentry::crash::CrashReporter> setup_sentry_minidump_guard(
    std::shared_ptr<sentry::Client> client, const std::vector<std::string>& args,
    sentry::crash::CrashReporterOptions options = {});

// Sets (or with nullopt removes) the user of the reports: only the id.
// Does nothing while reporting is not active.
void set_sentry_user(std::optional<std::string> user_id);

}  // namespace palvren::setup_sentry
