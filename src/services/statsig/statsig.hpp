#pragma once
// Feature gates: named on/off switches that the feature-gate service decides
// per account. StatsigService builds the gate user from the signed-in account
// for every check and asks the feature-gate client. Environment overrides
// force a few switches on one machine.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"

namespace palvren::auth {
class AuthManager;
}

namespace palvren::services::statsig {

inline constexpr const char* kAppVersion = "1.44.0";

struct StatsigUser {
  std::string user_id;  // empty when nobody is signed in
  std::optional<std::string> email;
  std::string app_version = kAppVersion;
  std::map<std::string, std::string> custom;  // "desktopOsVersion"

  // The service's user object: "userID", "email" (when known), "appVersion",
  // "custom".
  nlohmann::json to_json() const;
  bool operator==(const StatsigUser&) const = default;
};

StatsigUser build_statsig_user(std::string user_id, std::optional<std::string> email);
// The same, with the system version read on the blocking pool first, so that
// neither the caller's thread nor a task thread waits on the version tool.
rt::Task<StatsigUser> build_statsig_user_async(std::string user_id, std::optional<std::string> email);

// "macOS <major>" or "macOS unknown", computed once per process from the
// platform's version reader (platform/os_version).
const std::string& desktop_os_version();
// The version text from "sw_vers -productVersion"'s output (nullopt when the
// tool cannot run): "macOS " + major, or "macOS unknown".
std::string os_version_string_from(std::optional<std::string> tool_output);

class StatsigGateChecker {
 public:
  virtual ~StatsigGateChecker() = default;
  virtual bool check_feature_gate(std::string_view gate) = 0;
};

// The feature-gate client as the service uses it.
class FeatureGateClient {
 public:
  virtual ~FeatureGateClient() = default;
  virtual bool check_gate(const StatsigUser& user, std::string_view gate) = 0;
};

struct StatsigClientOptions {
  std::string api_base = "https://featuregates.org";  // POST <api_base>/v1/initialize
  std::string client_key;
  std::string environment = "production";  // "development", "staging", "production"
  std::chrono::milliseconds timeout{3000};
  std::string extra_ca_pem;  // tests: the loopback server's CA
};

// A small client of the feature-gate service: it fetches the gate values of
// one user ("/v1/initialize") and keeps them. A check for a user whose
// values are not known yet answers false and starts a fetch for that user in
// the background (on the current runtime), so the next checks answer from
// the service.
class StatsigHttpClient final : public FeatureGateClient, public std::enable_shared_from_this<StatsigHttpClient> {
 public:
  static std::shared_ptr<StatsigHttpClient> create(StatsigClientOptions options);

  // Fetches the values for `user`; the error text says why not.
  rt::Task<tl::expected<void, std::string>> initialize(StatsigUser user);
  bool check_gate(const StatsigUser& user, std::string_view gate) override;
  // Whether the values for `user` are known.
  bool has_values_for(const StatsigUser& user) const;

 private:
  explicit StatsigHttpClient(StatsigClientOptions options) : options_(std::move(options)) {}
  static rt::Task<void> fetch_in_background(std::shared_ptr<StatsigHttpClient> self, StatsigUser user);

  StatsigClientOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, bool>> gates_by_user_;  // user key -> gate -> value
  std::set<std::string> fetching_;
};

// The gate values of an initialize reply: entries of "feature_gates" keyed
// by gate name (or carrying it as "name") with a boolean "value".
tl::expected<std::map<std::string, bool>, std::string> parse_initialize_reply(std::string_view body);

class StatsigService final : public StatsigGateChecker {
 public:
  StatsigService(std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<FeatureGateClient> client)
      : auth_(std::move(auth)), client_(std::move(client)) {}

  bool check_feature_gate(std::string_view gate) override;
  // The current user's id and e-mail; "" and none when nobody is signed in.
  std::pair<std::string, std::optional<std::string>> current_user_id_email() const;
  // The variable as a boolean: "true"/"1" and "false"/"0" after trimming,
  // any letter case; none when unset, not valid text or anything else.
  static std::optional<bool> evaluate_env_override(std::string_view variable);

 private:
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<FeatureGateClient> client_;
};

}  // namespace palvren::services::statsig
