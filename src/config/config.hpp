#pragma once
// The static configuration: the deployment constants the application carries
// (backend and ingest addresses, service keys, the patterns of the backend's
// own hosts, the reporting switch, the environment tier). There is no
// configuration file and no environment override: the values come from the
// build (cmake/Settings.cmake). Built once per process on first use and
// read-only afterwards. Only a build that carries the test suite lets tests
// point the reporting and feature-gate addresses elsewhere
// (PALVREN_TEST_ERROR_REPORTING_DSN, PALVREN_TEST_FEATURE_GATE_API_BASE,
// PALVREN_TEST_TRACKING_ENABLED); a release build has no such override.
//
//   const std::string& base = palvren::config::CONFIG->api_base_url;
//   if (CONFIG->api_host_pattern.full_match(host)) ...

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/regex.hpp"

namespace palvren::config {

// Ordered as the services that receive it expect: 0, 1, 2.
enum class EnvironmentTier : std::uint8_t { Development = 0, Staging = 1, Production = 2 };

// "development", "staging", "production".
std::string_view environment_name(EnvironmentTier tier);

struct Config {
  // "https://" + API host; no path, no trailing slash.
  std::string api_base_url;
  // Usage-analytics project token.
  std::string analytics_token;
  // Error-reporting DSN: "https://<public key>@<ingest host>/<project id>".
  std::string error_reporting_dsn;
  // Feature-gate client key.
  std::string feature_gate_client_key;
  // Feature-gate service base address (no trailing slash).
  std::string feature_gate_api_base;
  // Metrics ingest base address ("https://" + ingest host).
  std::string telemetry_endpoint;
  // "https://<update host>/updates/internal_latest.json".
  std::string internal_update_manifest_url;
  // Anchored at both ends: optional "https://", optional regional prefix
  // "prod-<lowercase letters>-", then "api.<backend domain>" (resp.
  // "recordings.<backend domain>"), then optionally "/" and anything.
  util::Regex api_host_pattern;
  util::Regex recordings_host_pattern;
  // No error-reporting client exists when false.
  bool tracking_enabled = true;
  EnvironmentTier environment = EnvironmentTier::Production;
  // Bearer token of the metrics ingest service (never logged).
  std::string metrics_ingest_token;
  // The ingest host's label; it takes the place of "api" in the backend host.
  std::string telemetry_host_label;
  // The company's own mail domain, lower case.
  std::string company_mail_domain;
  // Usage-analytics ingestion address (no trailing slash).
  std::string analytics_api_base;

  // A fresh record with the built-in values. A host pattern that does not
  // compile ends the process (the patterns are built from constants).
  static Config make();
};

// The host pattern for `first_label` + "." + the escaped backend domain.
std::string host_pattern(std::string_view first_label, std::string_view escaped_domain);

// The process-wide record, built by Config::make() on first use. Concurrent
// first readers wait for the one construction and all get the same record.
class ConfigHandle {
 public:
  const Config& get() const;
  const Config& operator*() const { return get(); }
  const Config* operator->() const { return &get(); }
  // How many times the global record has been built (0 or 1).
  std::size_t builds() const;
};

inline constexpr ConfigHandle CONFIG{};

}  // namespace palvren::config

namespace palvren {
using config::EnvironmentTier;
}
