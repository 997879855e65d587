/*
 * Builds the process's configuration from the deployment constants of the build and shares one
 * read-only copy. Readers go through ConfigHandle::get(), whose first call runs Config::make();
 * that compiles the two host patterns, fills the record and, in test builds, lets the environment
 * replace three values. A pattern that does not compile aborts the process, so no reader meets a
 * half-built record.
 */
#include "config/config.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "palvren/build_switches.hpp"
#include "palvren/deployment_settings.hpp"

namespace palvren::config {

namespace {

// Counts only the shared record's construction; a direct call of Config::make() leaves it alone.
// Relaxed order is enough because no other data is published through it.
std::atomic<std::size_t> g_builds{0};

util::Regex compile_or_die(const std::string& pattern) {
  auto compiled = util::Regex::compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "fatal: host pattern %s does not compile: %s\n", pattern.c_str(),
                 compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

#if PALVREN_TEST_SWITCHES
// Test builds only: the environment may point the outgoing services at a
// loopback server, or switch error reporting off, so that no test reaches
// beyond the machine.
void apply_test_overrides(Config& config) {
  // An unset and an empty variable both yield null, so neither overrides the build's value.
  auto value = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  if (const char* dsn = value("PALVREN_TEST_ERROR_REPORTING_DSN")) config.error_reporting_dsn = dsn;
  if (const char* base = value("PALVREN_TEST_FEATURE_GATE_API_BASE")) config.feature_gate_api_base = base;
  if (const char* tracking = value("PALVREN_TEST_TRACKING_ENABLED")) {
    // The match is exact and case-sensitive: "0" or "false" switches off, "1" or "true" switches
    // on, and other text such as "TRUE" keeps the build's value.
    const std::string_view t(tracking);
    if (t == "0" || t == "false") config.tracking_enabled = false;
    if (t == "1" || t == "true") config.tracking_enabled = true;
  }
}
#endif

}  // namespace

std::string_view environment_name(EnvironmentTier tier) {
  switch (tier) {
    case EnvironmentTier::Development:
      return "development";
    case EnvironmentTier::Staging:
      return "staging";
    case EnvironmentTier::Production:
      // Leaves the switch for the shared return, so a value outside the enum also reads as
      // "production".
      break;
  }
  return "production";
}

std::string host_pattern(std::string_view first_label, std::string_view escaped_domain) {
  std::string pattern = "^(https://)?(prod-[a-z]+-)?";
  pattern += first_label;
  pattern += "\\.";
  pattern += escaped_domain;
  pattern += "(/.*)?$";
  return pattern;
}

Config Config::make() {
  util::Regex api = compile_or_die(host_pattern("api", deployment::kBackendDomainPattern));
  util::Regex recordings = compile_or_die(host_pattern("recordings", deployment::kBackendDomainPattern));
  Config config{
      .api_base_url = deployment::kApiBaseUrl,
      .analytics_token = deployment::kAnalyticsToken,
      .error_reporting_dsn = deployment::kErrorReportingDsn,
      .feature_gate_client_key = deployment::kFeatureGateClientKey,
      .feature_gate_api_base = deployment::kFeatureGateApiBase,
      .telemetry_endpoint = deployment::kTelemetryEndpoint,
      .internal_update_manifest_url = deployment::kInternalUpdateManifestUrl,
      .api_host_pattern = std::move(api),
      .recordings_host_pattern = std::move(recordings),
      .tracking_enabled = deployment::kTrackingEnabled,
      .environment = EnvironmentTier::PALVREN_DEPLOYMENT_ENVIRONMENT,
  };
  config.metrics_ingest_token = deployment::kMetricsIngestToken;
  config.telemetry_host_label = deployment::kTelemetryHostLabel;
  config.company_mail_domain = deployment::kCompanyMailDomain;
  config.analytics_api_base = deployment::kAnalyticsApiBase;
#if PALVREN_TEST_SWITCHES
  // Runs last so that the test values win over the constants set above.
  apply_test_overrides(config);
#endif
  return config;
}

const Config& ConfigHandle::get() const {
  // A function-local static: one construction, concurrent first callers wait.
  static const Config instance = [] {
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return Config::make();
  }();
  return instance;
}

std::size_t ConfigHandle::builds() const { return g_builds.load(std::memory_order_relaxed); }

}  // namespace palvren::config
