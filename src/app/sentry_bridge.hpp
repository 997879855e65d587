#pragma once
// The error-reporting bridge: the shell plugin "sentry" through which the
// web interface reports with the application's own client (it injects no
// script into the pages), and the ErrorReporter the rest of the core reports
// failures with. Installed only while reporting is on.
//
// Page commands, "plugin:sentry|<command>":
//   envelope {envelope: text}   an envelope of the page's reporting client,
//                               sent on; its events are scrubbed like ours
//   breadcrumb {breadcrumb: {}} adds a breadcrumb to the reports' scope

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/error_reporter.hpp"
#include "setup_sentry/client.hpp"
#include "shell/plugin.hpp"

namespace palvren::app {

inline constexpr const char* kSentryPluginName = "sentry";
inline constexpr std::size_t kMaxPageEnvelopeBytes = 1024 * 1024;

// Reports through the process's client: an error event with the message,
// in a scope of its own with the fingerprint and the extra value "context".
class SentryErrorReporter final : public reporting::ErrorReporter {
 public:
  void report(std::vector<std::string> fingerprint, std::string message, nlohmann::json context) override;
};

// The plugin; its set-up registers a SentryErrorReporter.
std::unique_ptr<shell::Plugin> make_sentry_bridge_plugin(std::shared_ptr<sentry::Client> client);

// Hands the store's quarantine reports (a corrupt file moved aside) to
// error reporting; nothing without the store plugin.
void report_store_failures(const shell::App& app);

}  // namespace palvren::app
