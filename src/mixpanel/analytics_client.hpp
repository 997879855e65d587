#pragma once
// The analytics client: our own small client of the analytics service's
// HTTP ingestion. It holds the project token, a distinct id and the super
// properties (in memory only), and sends each tracked event as one JSON
// POST to "<address>/track" whose properties are the event's own, then the
// super properties, "token" and "distinct_id". register_super_properties
// changes memory only and completes at once.

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"

namespace palvren::mixpanel {

class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  virtual rt::Task<tl::expected<void, std::string>> track(std::string event_name,
                                                          nlohmann::ordered_json properties) = 0;
  // Merges `properties` into the super properties (a key already there
  // takes the new value). `options` ({"persistent": false}) is accepted as
  // given: nothing is ever persisted here.
  virtual rt::Task<tl::expected<void, std::string>> register_super_properties(nlohmann::ordered_json properties,
                                                                              nlohmann::ordered_json options) = 0;
};

struct AnalyticsClientOptions {
  std::string api_base;  // "https://host", no trailing slash
  std::string token;
  std::string distinct_id;
  // Asks the ingestion to locate the sender by its IP address ("ip=1").
  bool ip_geolocation = false;
};

class HttpAnalyticsClient final : public AnalyticsClient {
 public:
  explicit HttpAnalyticsClient(AnalyticsClientOptions options);
  rt::Task<tl::expected<void, std::string>> track(std::string event_name, nlohmann::ordered_json properties) override;
  rt::Task<tl::expected<void, std::string>> register_super_properties(nlohmann::ordered_json properties,
                                                                      nlohmann::ordered_json options) override;
  nlohmann::ordered_json super_properties() const;
  void unregister_super_property(const std::string& name);
  void clear_super_properties();
  void set_distinct_id(std::string id);
  // The request body of one event (tests read it back).
  std::string event_body(const std::string& event_name, const nlohmann::ordered_json& properties) const;

 private:
  mutable std::mutex mutex_;
  AnalyticsClientOptions options_;  // distinct_id guarded by mutex_
  nlohmann::ordered_json super_properties_ = nlohmann::ordered_json::object();  // guarded by mutex_
};

}  // namespace palvren::mixpanel
