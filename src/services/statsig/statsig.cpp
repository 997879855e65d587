/*
 * Answers feature-gate checks at once from an in-memory cache and fills that cache over HTTP. A
 * check builds a user, turns it into a text key and looks up that user's gate map; on a miss it
 * answers false and spawns a fetch, which posts the user, parses the reply and stores the map
 * under the same key. One mutex guards both the cached maps and the set of keys being fetched, and
 * it is never held across a co_await.
 */
#include "services/statsig/statsig.hpp"


#include "auth/auth_manager.hpp"
#include "http_client/client.hpp"
#include "logging/log.hpp"
#include "platform/os_version/os_version.hpp"
#include "runtime/runtime.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::statsig {

namespace {

constexpr const char* kTarget = "palvren_desktop::services::statsig";

// The whole serialized user is the key, so a change of id, e-mail, app version or custom value
// counts as a different user. JSON objects keep their keys sorted, so equal users give equal text.
std::string user_key(const StatsigUser& user) { return user.to_json().dump(); }

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  // All-whitespace input must return here: substr would throw with npos as its start.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

nlohmann::json StatsigUser::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["userID"] = user_id;
  if (email) out["email"] = *email;
  out["appVersion"] = app_version;
  out["custom"] = custom;
  return out;
}

StatsigUser build_statsig_user(std::string user_id, std::optional<std::string> email) {
  StatsigUser user;
  user.user_id = std::move(user_id);
  user.email = std::move(email);
  user.custom["desktopOsVersion"] = desktop_os_version();
  return user;
}

// "14.5\n" is trimmed to "14.5", cut at the dot to "14" and becomes "macOS 14". Without a dot,
// find gives npos and the whole text is the major version.
std::string os_version_string_from(std::optional<std::string> tool_output) {
  if (!tool_output) return "macOS unknown";
  const std::string version = trim(*tool_output);
  const std::string major = version.substr(0, version.find('.'));
  if (major.empty()) return "macOS unknown";
  return "macOS " + major;
}

const std::string& desktop_os_version() {
  // The first caller runs the reader and may block; threads arriving meanwhile wait for it. An
  // unknown result is kept for the process as well.
  static const std::string kVersion = os_version_string_from(platform::os_version::product_version());
  return kVersion;
}

rt::Task<StatsigUser> build_statsig_user_async(std::string user_id, std::optional<std::string> email) {
  // The version is read on the blocking pool the first time; every later
  // desktop_os_version() answers from memory.
  (void)co_await platform::os_version::product_version_async();
  co_return build_statsig_user(std::move(user_id), std::move(email));
}

tl::expected<std::map<std::string, bool>, std::string> parse_initialize_reply(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string("the reply is not a JSON object"));
  auto gates = json.find("feature_gates");
  if (gates == json.end() || !gates->is_object()) return tl::unexpected(std::string("the reply has no feature_gates"));
  std::map<std::string, bool> out;
  for (auto it = gates->begin(); it != gates->end(); ++it) {
    // A malformed entry is skipped without failing the reply. An empty result is still a success.
    if (!it->is_object()) continue;
    auto value = it->find("value");
    if (value == it->end() || !value->is_boolean()) continue;
    std::string name = it.key();
    if (auto n = it->find("name"); n != it->end() && n->is_string()) name = n->get<std::string>();
    // The value is stored under both names: {"17": {"name": "new_ui", "value": true}} sets
    // "new_ui" and "17", so a check finds it by either.
    out[name] = value->get<bool>();
    out[it.key()] = value->get<bool>();
  }
  return out;
}

std::shared_ptr<StatsigHttpClient> StatsigHttpClient::create(StatsigClientOptions options) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<StatsigHttpClient>(new StatsigHttpClient(std::move(options)));
}

rt::Task<tl::expected<void, std::string>> StatsigHttpClient::initialize(StatsigUser user) {
  // Holds the client alive while the request is suspended; the object must already be owned by a
  // shared_ptr.
  std::shared_ptr<StatsigHttpClient> self = shared_from_this();
  auto builder = http::palvren_http_client_builder().timeout(self->options_.timeout);
  if (!self->options_.extra_ca_pem.empty()) builder.extra_ca_pem(self->options_.extra_ca_pem);
  auto client = builder.build();
  if (!client) co_return tl::unexpected(client.error().display());

  nlohmann::json user_json = user.to_json();
  // Added to the request's copy only, so the key made from the user below still matches the one a
  // check computes.
  user_json["statsigEnvironment"] = {{"tier", self->options_.environment}};
  nlohmann::json body = {{"user", user_json},
                         {"hash", "none"},
                         {"statsigMetadata", {{"sdkType", "palvren-desktop"}, {"sdkVersion", kAppVersion}}}};
  auto request = http::HttpRequest::post(self->options_.api_base + "/v1/initialize", http::HttpBody::bytes(body.dump()));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("STATSIG-API-KEY", self->options_.client_key);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  request.headers.set("STATSIG-CLIENT-TIME", std::to_string(now_ms));

  auto response = co_await client->send(std::move(request));
  if (!response) co_return tl::unexpected(response.error().display());
  if (!response->is_success()) co_return tl::unexpected(fmt::format("feature-gate service answered {}", response->status));
  auto gates = parse_initialize_reply(response->body);
  if (!gates) co_return tl::unexpected(gates.error());
  // Locked only after the last suspension. The new map replaces the old one whole, while any
  // failure above leaves earlier values in place.
  std::lock_guard lock(self->mutex_);
  self->gates_by_user_[user_key(user)] = std::move(*gates);
  co_return tl::expected<void, std::string>{};
}

bool StatsigHttpClient::has_values_for(const StatsigUser& user) const {
  std::lock_guard lock(mutex_);
  return gates_by_user_.count(user_key(user)) > 0;
}

bool StatsigHttpClient::check_gate(const StatsigUser& user, std::string_view gate) {
  const std::string key = user_key(user);
  {
    std::lock_guard lock(mutex_);
    if (auto it = gates_by_user_.find(key); it != gates_by_user_.end()) {
      auto g = it->second.find(std::string(gate));
      // Once a map is stored, a gate missing from it is false and starts no new fetch.
      return g != it->second.end() && g->second;
    }
    // Done under the same lock as the lookup, so concurrent misses for one user start a single
    // fetch.
    if (!fetching_.insert(key).second) return false;
  }
  if (auto* runtime = rt::Runtime::try_current()) {
    runtime->spawn(fetch_in_background(shared_from_this(), user));
  } else {
    // With no runtime nothing was started; a leftover key would block every later fetch for this
    // user.
    std::lock_guard lock(mutex_);
    fetching_.erase(key);
  }
  return false;
}

rt::Task<void> StatsigHttpClient::fetch_in_background(std::shared_ptr<StatsigHttpClient> self, StatsigUser user) {
  auto done = co_await self->initialize(user);
  if (!done) log::debug(kTarget, "feature gates for the current user not fetched: {}", done.error());
  std::lock_guard lock(self->mutex_);
  // Cleared after success and failure alike, so a check after a failure fetches again. On success
  // the values are stored first, leaving no gap in which a second fetch could start.
  self->fetching_.erase(user_key(user));
}

std::pair<std::string, std::optional<std::string>> StatsigService::current_user_id_email() const {
  auto user = auth_->get_current_user();
  // Everyone signed out shares the empty id, and so one cache entry.
  if (!user) return {std::string(), std::nullopt};
  return {user->id, user->email};
}

bool StatsigService::check_feature_gate(std::string_view gate) {
  auto [id, email] = current_user_id_email();
  return client_->check_gate(build_statsig_user(std::move(id), std::move(email)), gate);
}

std::optional<bool> StatsigService::evaluate_env_override(std::string_view variable) {
  // Copied into a string because getenv needs a terminated name, which a string_view does not
  // promise.
  const char* raw = std::getenv(std::string(variable).c_str());
  if (!raw || !auth::is_valid_utf8(raw)) return std::nullopt;
  std::string value = trim(raw);
  // The cast matters: tolower is undefined for negative char values, which non-ASCII bytes can be.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

}  // namespace palvren::services::statsig
