#include "mixpanel/analytics_client.hpp"

#include <fmt/format.h>

#include "http_client/client.hpp"

namespace palvren::mixpanel {

HttpAnalyticsClient::HttpAnalyticsClient(AnalyticsClientOptions options) : options_(std::move(options)) {
  while (!options_.api_base.empty() && options_.api_base.back() == '/') options_.api_base.pop_back();
}

nlohmann::ordered_json HttpAnalyticsClient::super_properties() const {
  std::lock_guard lock(mutex_);
  return super_properties_;
}

std::string HttpAnalyticsClient::event_body(const std::string& event_name,
                                            const nlohmann::ordered_json& properties) const {
  nlohmann::ordered_json merged = properties.is_object() ? properties : nlohmann::ordered_json::object();
  for (const auto& [key, value] : super_properties().items()) merged[key] = value;
  merged["token"] = options_.token;
  merged["distinct_id"] = options_.distinct_id;
  nlohmann::ordered_json event = {{"event", event_name}, {"properties", std::move(merged)}};
  return nlohmann::ordered_json::array({std::move(event)}).dump();
}

rt::Task<tl::expected<void, std::string>> HttpAnalyticsClient::track(std::string event_name,
                                                                     nlohmann::ordered_json properties) {
  auto request = http::HttpRequest::post(options_.api_base + "/track", http::HttpBody::bytes(event_body(event_name, properties)));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "text/plain");
  request.timeout = std::chrono::seconds(30);
  auto response = co_await http::palvren_http_client().send(std::move(request));
  if (!response) co_return tl::unexpected(fmt::format("{}", response.error()));
  if (!response->is_success()) co_return tl::unexpected(fmt::format("analytics ingestion status {}", response->status));
  if (response->body == "0") co_return tl::unexpected(std::string("analytics ingestion refused the event"));
  co_return tl::expected<void, std::string>{};
}

rt::Task<tl::expected<void, std::string>> HttpAnalyticsClient::register_super_properties(
    nlohmann::ordered_json properties, nlohmann::ordered_json /*options*/) {
  if (!properties.is_object()) co_return tl::unexpected(std::string("super properties must be an object"));
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : properties.items()) super_properties_[key] = value;
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::mixpanel
