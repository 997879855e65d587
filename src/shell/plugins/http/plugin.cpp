/*
 * Runs HTTP requests for pages in steps that are tied together by resource ids. The fetch command
 * checks the arguments and the URL scope, spawns the request and returns an id; fetch_send waits
 * for that request and swaps its id for a new one holding the body; fetch_read_body or
 * fetch_cancel_body then consumes the body. HttpPluginState holds the shared resource table and
 * the middleware layers, each behind its own mutex. The layers are copied when a request starts,
 * so later additions affect later requests only.
 */
#include "shell/plugins/http/plugin.hpp"

#include <cctype>
#include <limits>

#include "http_client/redirect.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/http/scope.hpp"

namespace palvren::shell::plugins::http {

namespace ph = palvren::http;

// One table entry, holding either a running request or a finished body. The commands test which
// member is set, so an id of the wrong kind is answered with "invalid resource id" just like an
// unknown one.
struct HttpPluginState::Resource {
  std::optional<rt::JoinHandle<ph::HttpResult>> request;  // from fetch
  std::optional<std::string> body;                         // from fetch_send
};

namespace {

constexpr std::string_view kTarget = "palvren_desktop::shell::plugins::http";

using Reply = tl::expected<nlohmann::json, std::string>;
using Resource = HttpPluginState::Resource;

std::string args_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(what);
}

tl::expected<std::uint64_t, std::string> rid_arg(const nlohmann::json& args, std::string_view command) {
  if (!args.is_object()) return tl::make_unexpected(args_error(command, "rid", "expected an object of arguments"));
  auto it = args.find("rid");
  if (it == args.end() || it->is_null()) return tl::make_unexpected(args_error(command, "rid", "missing required key"));
  // A JSON integer may be stored as signed even when it is not negative, so both forms are
  // accepted. Negative numbers and fractions are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return tl::make_unexpected(args_error(command, "rid", "expected a resource id"));
  }
  return it->get<std::uint64_t>();
}

// Accepts an object or a list of pairs; the list form can carry the same name more than once.
// Missing or null headers give an empty map, while any malformed entry fails the whole fetch.
tl::expected<ph::HeaderMap, std::string> headers_arg(const nlohmann::json& config) {
  ph::HeaderMap headers;
  auto it = config.find("headers");
  if (it == config.end() || it->is_null()) return headers;
  auto bad = [] { return args_error("fetch", "clientConfig.headers", "expected [[name, value], ...]"); };
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return tl::make_unexpected(bad());
      headers.append(name, value.get<std::string>());
    }
  } else if (it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return tl::make_unexpected(bad());
      }
      headers.append(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  } else {
    return tl::make_unexpected(bad());
  }
  // Names and values are checked once all are gathered, so both input forms go through the same
  // test before anything is sent.
  for (const auto& [name, value] : headers) {
    if (!ph::HeaderMap::is_valid_name(name) || !ph::HeaderMap::is_valid_value(value)) {
      return tl::make_unexpected(args_error("fetch", "clientConfig.headers", "invalid header name or value"));
    }
  }
  return headers;
}

// A string is sent as its own bytes, and an array must hold one integer from 0 to 255 per byte.
// Missing or null data gives a default-constructed body.
tl::expected<ph::HttpBody, std::string> body_arg(const nlohmann::json& config) {
  auto it = config.find("data");
  if (it == config.end() || it->is_null()) return ph::HttpBody();
  if (it->is_string()) return ph::HttpBody::bytes(it->get<std::string>());
  if (!it->is_array()) return tl::make_unexpected(args_error("fetch", "clientConfig.data", "expected bytes"));
  std::string bytes;
  bytes.reserve(it->size());
  for (const auto& b : *it) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      return tl::make_unexpected(args_error("fetch", "clientConfig.data", "expected bytes (0 to 255)"));
    }
    bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return ph::HttpBody::bytes(std::move(bytes));
}

// A missing, negative or non-integer value counts as not given, so the caller keeps its default
// instead of failing the request.
std::optional<std::uint64_t> optional_count(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(it->get<std::int64_t>());
}

nlohmann::json header_pairs(const ph::HeaderMap& headers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : headers) out.push_back(nlohmann::json::array({name, value}));
  return out;
}

// Strict check: each sequence must be complete, in its shortest form, no surrogate and at most
// 0x10FFFF. The bytes E2 82 AC start with cp = 0x2, which becomes 0x82 and then 0x20AC; that is at
// least 0x800, the minimum for two continuation bytes, so they pass.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives n, the number of continuation bytes to follow, and the top bits of the
    // code point. A stray continuation byte matches none of the patterns and is refused.
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by n, this gives the smallest code point that needs that many continuation bytes. It
    // rejects overlong forms: C0 80 decodes to 0, below 0x80. Entry 0 is only a filler, as ASCII
    // bytes never get here.
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded with zero bits and "=". For "Ma", v is 0x4D6100, whose
  // first three groups are 19, 22 and 4, giving "TWE="; a lone "M" gives "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A body as the page receives it: UTF-8 text as it is, any other bytes in
// Base64 (never an array of numbers, which costs several bytes per byte).
nlohmann::json body_reply(const std::string& body) {
  // The JSON library throws by default when it serializes a string that is not valid UTF-8, so
  // other bytes must not be put in as they are.
  if (is_utf8(body)) return nlohmann::json{{"encoding", "text"}, {"data", body}};
  return nlohmann::json{{"encoding", "base64"}, {"data", base64(body)}};
}

// Client and request are taken by value so that they live in the coroutine's frame; the spawned
// task outlasts start_fetch, where they were made.
rt::Task<ph::HttpResult> run_fetch(ph::ClientWithMiddleware client, ph::HttpRequest request) {
  auto task = client.execute(std::move(request));  // not inside co_await (g++ 12)
  auto result = co_await std::move(task);
  co_return result;
}

// Validates everything before spawning, so a bad argument or a URL outside the scope fails the
// fetch command itself and creates no resource. Network errors show up later, in send_fetch.
Reply start_fetch(const App& app, HttpPluginState& state, const InvokeRequest& request, const Access& access) {
  const auto& args = request.args;
  auto cit = args.is_object() ? args.find("clientConfig") : args.end();
  if (!args.is_object() || cit == args.end() || !cit->is_object()) {
    return tl::make_unexpected(args_error("fetch", "clientConfig", "missing required key"));
  }
  const auto& config = *cit;
  auto url_it = config.find("url");
  if (url_it == config.end() || !url_it->is_string()) {
    return tl::make_unexpected(args_error("fetch", "clientConfig.url", "expected a string"));
  }
  const std::string url = url_it->get<std::string>();
  auto parts = ph::parse_http_url(url);
  if (!parts) {
    const auto colon = url.find(':');
    if (colon != std::string::npos && colon > 0 && url.find('/') > colon) {
      return tl::make_unexpected("scheme " + url.substr(0, colon) + " not supported");
    }
    return tl::make_unexpected("invalid url: " + url);
  }
  UrlScope scope = UrlScope::from_access(access);
  if (!scope.is_allowed(url)) {
    return tl::make_unexpected("url not allowed on the configured scope: " + url);
  }

  std::string method = "GET";
  if (auto m = config.find("method"); m != config.end() && !m->is_null()) {
    if (!m->is_string()) return tl::make_unexpected(args_error("fetch", "clientConfig.method", "expected a string"));
    method = m->get<std::string>();
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An HTTP method follows the same token grammar as a header name, so the header check serves
    // here; it refuses spaces and line breaks, for example.
    if (!ph::HeaderMap::is_valid_name(method)) {
      return tl::make_unexpected(args_error("fetch", "clientConfig.method", "invalid method"));
    }
  }
  auto headers = headers_arg(config);
  if (!headers) return tl::make_unexpected(headers.error());
  auto body = body_arg(config);
  if (!body) return tl::make_unexpected(body.error());

  ph::HttpClientBuilder builder(state.fetch_options());
  builder.max_response_bytes(state.body_limit());
  if (auto ms = optional_count(config, "connectTimeout")) {
    // Capped at one hour, which also keeps a huge count from overflowing the duration.
    builder.connect_timeout(std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 3'600'000)));
  }
  ph::RedirectPolicy redirects = state.fetch_options().redirects;
  if (auto n = optional_count(config, "maxRedirections")) {
    // Zero turns following off, and larger counts are capped: 5 stays 5 and 1000 becomes 50.
    // Without the argument the plugin's configured policy applies.
    redirects = ph::RedirectPolicy{*n > 0, static_cast<std::size_t>(std::min<std::uint64_t>(*n, 50))};
  }
  // Redirects are followed hop by hop by the innermost layer, which drops
  // the fields naming the user or the device on a hop to another origin.
  builder.redirects(ph::RedirectPolicy{false, 0});
  auto client = builder.build();
  if (!client) return tl::make_unexpected(client.error().display());

  ph::HttpRequest outgoing;
  outgoing.method = std::move(method);
  outgoing.url = url;
  outgoing.headers = std::move(*headers);
  outgoing.body = std::move(*body);
  // Every hop a redirect leads to must be in the scope too: the page reads
  // the reply of the last one.
  outgoing.redirect_check = [scope = std::move(scope)](std::string_view next) -> std::optional<std::string> {
    if (scope.is_allowed(next)) return std::nullopt;
    return "url not allowed on the configured scope: " + std::string(next);
  };

  auto resource = std::make_shared<Resource>();
  ph::MiddlewareList layers = state.layers();
  // Pushed last to be the innermost layer, so the layers added by add_layer wrap the whole
  // redirect chain instead of each hop. With following turned off the layer is left out.
  if (redirects.follow) layers.push_back(std::make_shared<ph::FollowRedirects>(redirects.max_redirects));
  resource->request = app.runtime().spawn(
      run_fetch(ph::ClientWithMiddleware(std::move(*client), std::move(layers)), std::move(outgoing)));
  return nlohmann::json(state.add_resource(std::move(resource)));
}

// Waits for the request behind rid and answers with status, headers and the id of the body. The
// state is held by shared pointer because the coroutine may be suspended for as long as the
// request runs.
rt::Task<Reply> send_fetch(std::shared_ptr<HttpPluginState> state, std::uint64_t rid) {
  auto resource = state->resource(rid);
  if (!resource || !resource->request) co_return tl::make_unexpected(std::string("invalid resource id"));
  // The resource is only looked up here, not taken, so that fetch_cancel can still find the
  // request and abort it while this coroutine waits.
  auto handle = *resource->request;
  auto join = handle.join();
  auto joined = co_await std::move(join);
  // Removed whatever the outcome, so a request id is of no use after its fetch_send has finished.
  state->take_resource(rid);
  // Errors come in two layers: the outer one means the task itself was cancelled or failed, the
  // inner one that the HTTP request did. Cancellation in either reads "request canceled" to the
  // page.
  if (!joined) {
    if (joined.error().is_cancelled()) co_return tl::make_unexpected(std::string("request canceled"));
    co_return tl::make_unexpected(joined.error().message);
  }
  if (!*joined) {
    if (joined->error().is_cancelled()) co_return tl::make_unexpected(std::string("request canceled"));
    co_return tl::make_unexpected(joined->error().display());
  }
  ph::HttpResponse& response = **joined;
  // The body stays on this side under a fresh id, and the page collects it with fetch_read_body or
  // drops it with fetch_cancel_body.
  auto body = std::make_shared<Resource>();
  body->body = std::move(response.body);
  const auto body_rid = state->add_resource(std::move(body));
  co_return nlohmann::json{{"status", response.status},
                           {"statusText", std::string(ph::reason_phrase(response.status))},
                           {"url", response.url},
                           {"headers", header_pairs(response.headers)},
                           {"rid", body_rid}};
}

class HttpPlugin final : public Plugin {
 public:
  HttpPlugin(ph::HttpClientOptions options, std::uint64_t body_limit)
      : options_(std::move(options)), body_limit_(body_limit) {}

  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    // The state already present wins, and with it its options and body limit; the set-up still
    // succeeds.
    if (!app.manage(std::make_shared<HttpPluginState>(options_, body_limit_))) {
      log::warn(kTarget, "[http] plugin state already registered; keeping the first");
    }
    return {};
  }

  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access access) override {
    auto state = app.try_state<HttpPluginState>();
    if (!state) co_return tl::make_unexpected(std::string("the http plugin is not set up"));
    if (command == "fetch") co_return start_fetch(app, *state, request, access);
    // Unknown commands are turned away before the rid is parsed, so they report "not found" rather
    // than a missing argument.
    if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
        command != "fetch_cancel_body") {
      co_return tl::make_unexpected("Command " + command + " not found");
    }
    auto rid = rid_arg(request.args, command);
    if (!rid) co_return tl::make_unexpected(rid.error());
    if (command == "fetch_send") {
      auto task = send_fetch(state, *rid);  // not inside co_await (g++ 12)
      auto reply = co_await std::move(task);
      co_return reply;
    }
    if (command == "fetch_cancel") {
      auto resource = state->resource(*rid);
      if (!resource || !resource->request) co_return tl::make_unexpected(std::string("invalid resource id"));
      // The entry stays in the table after the abort; the fetch_send waiting on it takes it out
      // and reports the result.
      resource->request->abort();
      co_return nullptr;
    }
    // The kind is checked before taking, so a request id passed by mistake does not remove a
    // running request. Taking the body makes it readable once: a second fetch_read_body with the
    // same id fails.
    auto peek = state->resource(*rid);
    auto resource = peek && peek->body ? state->take_resource(*rid) : nullptr;
    if (!resource) co_return tl::make_unexpected(std::string("invalid resource id"));
    if (command == "fetch_cancel_body") co_return nullptr;
    co_return body_reply(*resource->body);
  }

 private:
  ph::HttpClientOptions options_;
  std::uint64_t body_limit_;
};

}  // namespace

HttpPluginState::HttpPluginState(ph::HttpClientOptions fetch_options, std::uint64_t body_limit)
    : fetch_options_(std::move(fetch_options)), body_limit_(body_limit) {}

// A null layer is ignored. Requests already started keep the copy of the list they were given.
void HttpPluginState::add_layer(std::shared_ptr<ph::Middleware> layer) {
  if (!layer) return;
  std::lock_guard lock(layers_mutex_);
  layers_.push_back(std::move(layer));
}

ph::MiddlewareList HttpPluginState::layers() const {
  std::lock_guard lock(layers_mutex_);
  return layers_;
}

std::uint64_t HttpPluginState::add_resource(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(resources_mutex_);
  // Ids only count up, so an id that has been taken does not come to mean another resource later.
  const auto rid = next_rid_++;
  resources_[rid] = std::move(resource);
  return rid;
}

// Returns a shared pointer, so the caller's resource stays valid even if another command takes the
// entry out meanwhile. An unknown id gives null.
std::shared_ptr<HttpPluginState::Resource> HttpPluginState::resource(std::uint64_t rid) const {
  std::lock_guard lock(resources_mutex_);
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

// Finds and erases under one lock, so of two callers with the same id only one gets the resource
// and the other gets null.
std::shared_ptr<HttpPluginState::Resource> HttpPluginState::take_resource(std::uint64_t rid) {
  std::lock_guard lock(resources_mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return nullptr;
  auto r = std::move(it->second);
  resources_.erase(it);
  return r;
}

// Counts running requests and uncollected bodies together.
std::size_t HttpPluginState::resource_count() const {
  std::lock_guard lock(resources_mutex_);
  return resources_.size();
}

std::unique_ptr<Plugin> make_plugin(ph::HttpClientOptions fetch_options, std::uint64_t body_limit) {
  return std::make_unique<HttpPlugin>(std::move(fetch_options), body_limit);
}

// Needs the plugin's set-up to have run, since that is what puts the HttpPluginState into the app;
// the same holds for build_client_with_middleware.
void add_middleware_layer(const App& app, std::shared_ptr<ph::Middleware> layer) {
  app.state<HttpPluginState>()->add_layer(std::move(layer));
}

// Wraps the client in the layers present at this moment. Unlike start_fetch, it adds no redirect
// layer and no scope check.
ph::ClientWithMiddleware build_client_with_middleware(const App& app, ph::HttpClient client) {
  return ph::ClientWithMiddleware(std::move(client), app.state<HttpPluginState>()->layers());
}

}  // namespace palvren::shell::plugins::http
