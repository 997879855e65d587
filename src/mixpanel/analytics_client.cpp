/*
 * Sends usage events over HTTP, one POST per event, and keeps the properties that are added to
 * them. track builds the body through event_body, which merges the stored super properties at that
 * moment, so a registration affects only events tracked afterwards. The mutex covers the super
 * properties and the distinct id, and is released before the request is awaited.
 */
#include "mixpanel/analytics_client.hpp"

#include <fmt/format.h>

#include "http_client/client.hpp"

namespace palvren::mixpanel {

HttpAnalyticsClient::HttpAnalyticsClient(AnalyticsClientOptions options) : options_(std::move(options)) {  // NOLINT
  while (!options_.api_base.empty() && options_.api_base.back() == '/') options_.api_base.pop_back();
}

nlohmann::ordered_json HttpAnalyticsClient::super_properties() const {
  std::lock_guard lock(mutex_);
  return super_properties_;
}

void HttpAnalyticsClient::unregister_super_property(const std::string& name) {
  std::lock_guard lock(mutex_);
  super_properties_.erase(name);
}

void HttpAnalyticsClient::clear_super_properties() {
  std::lock_guard lock(mutex_);
  super_properties_ = nlohmann::ordered_json::object();
}

void HttpAnalyticsClient::set_distinct_id(std::string id) {
  std::lock_guard lock(mutex_);
  options_.distinct_id = std::move(id);
}

std::string HttpAnalyticsClient::event_body(const std::string& event_name,
                                            const nlohmann::ordered_json& properties) const {
  // Later writes win. An event with {"a": 1} and a super property "a" of 2 is sent with 2, and
  // "token" and "distinct_id" come last so that neither source can replace them.
  nlohmann::ordered_json merged = properties.is_object() ? properties : nlohmann::ordered_json::object();
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : super_properties_.items()) merged[key] = value;
  merged["token"] = options_.token;
  merged["distinct_id"] = options_.distinct_id;
  nlohmann::ordered_json event = {{"event", event_name}, {"properties", std::move(merged)}};
  return nlohmann::ordered_json::array({std::move(event)}).dump();
}

rt::Task<tl::expected<void, std::string>> HttpAnalyticsClient::track(std::string event_name,
                                                                     nlohmann::ordered_json properties) {
  // The body is finished before the block below locks, since event_body takes the same
  // non-recursive mutex.
  std::string body = event_body(event_name, properties);
  std::string url;
  {
    std::lock_guard lock(mutex_);
    url = options_.api_base + (options_.ip_geolocation ? "/track?ip=1" : "/track");
  }
  auto request = http::HttpRequest::post(std::move(url), http::HttpBody::bytes(std::move(body)));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "text/plain");
  request.timeout = std::chrono::seconds(30);
  auto response_task = http::palvren_http_client().send(std::move(request));
  auto response = co_await std::move(response_task);
  if (!response) co_return tl::unexpected(fmt::format("{}", response.error()));
  if (!response->is_success()) co_return tl::unexpected(fmt::format("analytics ingestion status {}", response->status));
  // A success status is not enough: a body of exactly "0" is reported as a refusal.
  if (response->body == "0") co_return tl::unexpected(std::string("analytics ingestion refused the event"));
  co_return tl::expected<void, std::string>{};
}

rt::Task<tl::expected<void, std::string>> HttpAnalyticsClient::register_super_properties(
    nlohmann::ordered_json properties, nlohmann::ordered_json /*options*/) {
  // Checked before the lock, so a rejected value leaves the stored properties untouched.
  if (!properties.is_object()) co_return tl::unexpected(std::string("super properties must be an object"));
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : properties.items()) super_properties_[key] = value;
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::mixpanel
