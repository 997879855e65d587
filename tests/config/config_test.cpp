/*
 * Checks the configuration record: which addresses its two host patterns accept, that its fields
 * carry the deployment constants, and how test switches override three of them. Some tests build
 * their own record with Config::make(), which reads the environment at that moment. Others read
 * the shared CONFIG, whose record is built on first access and then kept, so environment overrides
 * are tested only on fresh records. The tier test pins names and numeric values, and the last test
 * has eight threads race for CONFIG and counts the builds.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "palvren/build_switches.hpp"
#include "palvren/deployment_settings.hpp"
#include "support/temp_home.hpp"

namespace palvren::config {
namespace {

// Each refused address breaks one part of the pattern. "prod--" has no letter where at least one
// is needed, "prod-EU-" has capitals, and ":8443" puts something other than a slash or the end
// after the host. The newline case matters because in some regex dialects $ also matches just
// before a final newline.
TEST(Config, HostPatternsAcceptOnlyTheBackendHosts) {
  const Config config = Config::make();
  const std::string api = std::string("api.") + deployment::kBackendDomain;
  const std::string recordings = std::string("recordings.") + deployment::kBackendDomain;
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {api, true},
      {"https://" + api, true},
      {"https://" + api + "/", true},
      {"https://" + api + "/users/me?x=1", true},
      {"prod-eu-" + api, true},
      {"https://prod-useast-" + api + "/sessions", true},
      {"http://" + api, false},
      {"staging-eu-" + api, false},
      {"prod-EU-" + api, false},
      {"prod--" + api, false},
      {api + ".evil.example", false},
      {api + "x", false},
      {"https://" + api + ":8443", false},
      {"https://user@" + api, false},
      {"https://user:pw@" + api + "/", false},
      {"evil" + api, false},
      {api + "\n", false},
      {"api-" + std::string(deployment::kBackendDomain), false},  // the dot is literal
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config.api_host_pattern.full_match(c.address), c.accepted) << c.address;
    // Runs the same table through the other match call, so the result has to come from the
    // pattern's own ^ and $ and not from the caller asking for a full match.
    EXPECT_EQ(config.api_host_pattern.is_match(c.address), c.accepted) << "anchored: " << c.address;
  }
  EXPECT_TRUE(config.recordings_host_pattern.full_match("https://" + recordings + "/r/1"));
  EXPECT_TRUE(config.recordings_host_pattern.full_match("prod-eu-" + recordings));
  EXPECT_FALSE(config.recordings_host_pattern.full_match("https://" + api));
  EXPECT_FALSE(config.api_host_pattern.full_match("https://" + recordings));
}

TEST(Config, PatternShape) {
  // The domain argument is regex text: its dot arrives already escaped and is inserted unchanged,
  // while host_pattern adds the escaped dot after "api" itself.
  EXPECT_EQ(host_pattern("api", "palvren\\.example"), "^(https://)?(prod-[a-z]+-)?api\\.palvren\\.example(/.*)?$");
}

TEST(Config, RecordHoldsTheDeploymentSettings) {
  const Config& config = CONFIG.get();
  EXPECT_EQ(config.api_base_url, deployment::kApiBaseUrl);
  EXPECT_EQ(config.api_base_url.rfind("https://", 0), 0u);
  EXPECT_NE(config.api_base_url.back(), '/');
  EXPECT_EQ(config.telemetry_endpoint, deployment::kTelemetryEndpoint);
  EXPECT_EQ(config.internal_update_manifest_url, deployment::kInternalUpdateManifestUrl);
  EXPECT_TRUE(config.internal_update_manifest_url.ends_with("/updates/internal_latest.json"));
  EXPECT_EQ(config.analytics_token, deployment::kAnalyticsToken);
  EXPECT_EQ(config.error_reporting_dsn, deployment::kErrorReportingDsn);
  EXPECT_EQ(config.feature_gate_client_key, deployment::kFeatureGateClientKey);
  EXPECT_EQ(config.feature_gate_api_base, deployment::kFeatureGateApiBase);
  // The gate service is a deployment setting on the backend's domain too.
  EXPECT_EQ(config.feature_gate_api_base, std::string("https://featuregates.") + deployment::kBackendDomain);
  EXPECT_EQ(config.tracking_enabled, deployment::kTrackingEnabled);
  // The name after the scope operator is a macro, so the build setting has to expand to a bare
  // enumerator such as Staging, not to a string or a number.
  EXPECT_EQ(config.environment, EnvironmentTier::PALVREN_DEPLOYMENT_ENVIRONMENT);
  // The record's own API host is one the pattern accepts.
  EXPECT_TRUE(config.api_host_pattern.full_match(config.api_base_url));
}

#if PALVREN_TEST_SWITCHES
TEST(Config, TestBuildsLetTheEnvironmentPointReportingAndGatesAtLoopback) {
  using palvren::testing::EnvVar;
  {
    EnvVar dsn("PALVREN_TEST_ERROR_REPORTING_DSN", "http://k@127.0.0.1:9/3");
    EnvVar gates("PALVREN_TEST_FEATURE_GATE_API_BASE", "http://127.0.0.1:9");
    EnvVar tracking("PALVREN_TEST_TRACKING_ENABLED", "0");
    // The record has to be made while the three variables are set; they end with this block.
    const Config config = Config::make();
    EXPECT_EQ(config.error_reporting_dsn, "http://k@127.0.0.1:9/3");
    EXPECT_EQ(config.feature_gate_api_base, "http://127.0.0.1:9");
    EXPECT_FALSE(config.tracking_enabled);
    EXPECT_EQ(config.api_base_url, deployment::kApiBaseUrl);  // nothing else moves
  }
  // An empty value and a word that is not a recognised switch both fall back to the deployment
  // setting. The gate address is back at its default too, because its variable ended with the
  // block above.
  EnvVar empty("PALVREN_TEST_ERROR_REPORTING_DSN", "");
  EnvVar unknown("PALVREN_TEST_TRACKING_ENABLED", "maybe");
  const Config config = Config::make();
  EXPECT_EQ(config.error_reporting_dsn, deployment::kErrorReportingDsn);
  EXPECT_EQ(config.feature_gate_api_base, deployment::kFeatureGateApiBase);
  EXPECT_EQ(config.tracking_enabled, deployment::kTrackingEnabled);
}
#endif

TEST(Config, EnvironmentTierNamesAndOrder) {
  EXPECT_EQ(environment_name(EnvironmentTier::Development), "development");
  EXPECT_EQ(environment_name(EnvironmentTier::Staging), "staging");
  EXPECT_EQ(environment_name(EnvironmentTier::Production), "production");
  // The numeric values are pinned as well as the names, so reordering the tiers or inserting one
  // between them fails here.
  EXPECT_EQ(static_cast<int>(EnvironmentTier::Development), 0);
  EXPECT_EQ(static_cast<int>(EnvironmentTier::Staging), 1);
  EXPECT_EQ(static_cast<int>(EnvironmentTier::Production), 2);
  EXPECT_EQ(sizeof(EnvironmentTier), 1u);
}

TEST(Config, ConcurrentFirstUseBuildsOnce) {
  constexpr int kThreads = 8;
  // Holds every thread until the eighth arrives, so that the get() calls overlap instead of
  // running one after another.
  std::barrier start(kThreads);
  std::vector<const Config*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of a vector that is already full size, so no lock is
      // needed. The joins below make the writes visible before they are read.
      seen[i] = &CONFIG.get();
    });
  }
  for (auto& t : threads) t.join();
  for (const Config* c : seen) EXPECT_EQ(c, seen[0]);
  // This holds whether or not an earlier test in the same process has already read CONFIG, since
  // the count covers the whole process.
  EXPECT_EQ(CONFIG.builds(), 1u);
  EXPECT_EQ(&*CONFIG, seen[0]);
  EXPECT_EQ(CONFIG->api_base_url, seen[0]->api_base_url);
  EXPECT_EQ(CONFIG.builds(), 1u);
}

}  // namespace
}  // namespace palvren::config
