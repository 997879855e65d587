#include "http_client/probe.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "http_client/detail/trust_store.hpp"
#include "http_client/network_guard.hpp"
#include "http_client/request.hpp"
#include "http_client/url.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace palvren::http {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A response head larger than this is no answer of a connectivity check.
constexpr std::size_t kMaxHead = 16 * 1024;
// How long a resolved name is used again (as long as the client keeps one).
constexpr auto kNameLifetime = std::chrono::seconds(60);

using K = HttpError::Kind;

std::atomic<std::size_t> g_contexts_built{0};

// Where a TLS connection keeps its session key and a context its own
// object (Asio uses the "app data" slots for its verify callbacks).
int connection_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}
int context_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The TLS context of one set of roots, and the sessions its handshakes
// left, by "host:port" (the name the certificate was verified for).
class TlsContext {
 public:
  explicit TlsContext(detail::TrustStore trust) : trust_(std::move(trust)), context_(ssl::context::tls_client) {
    ++g_contexts_built;
    SSL_CTX* native = context_.native_handle();
    SSL_CTX_set1_cert_store(native, trust_.get());
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(native, context_slot(), this);
    SSL_CTX_sess_set_new_cb(native, &TlsContext::on_new_session);
  }
  ~TlsContext() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const detail::TrustStore& trust() const { return trust_; }
  ssl::context& context() { return context_; }

  // Offers the session kept for `key` to the handshake of `tls`, and files
  // the sessions its handshake brings under `key`. `key` must outlive `tls`.
  void prepare(SSL* tls, const std::string* key) {
    SSL_set_ex_data(tls, connection_slot(), const_cast<std::string*>(key));
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(*key);
    if (found != sessions_.end() && SSL_SESSION_is_resumable(found->second) == 1) SSL_set_session(tls, found->second);
  }

 private:
  static int on_new_session(SSL* tls, SSL_SESSION* session) {
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), context_slot()));
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(tls, connection_slot()));
    if (self == nullptr || key == nullptr) return 0;
    std::lock_guard lock(self->mutex_);
    auto& slot = self->sessions_[*key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
    return 1;  // the session is ours now
  }

  detail::TrustStore trust_;
  ssl::context context_;
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// The context of the standard roots lives for the process (and is replaced
// when they change, as a test CA is added); roots of a caller's own get a
// context for that probe alone.
tl::expected<std::shared_ptr<TlsContext>, HttpError> context_for(const TlsOptions& options) {
  auto trust = detail::trust_store_for(options);
  if (!trust) return tl::unexpected(HttpError::make(K::Tls, std::move(trust.error())));
  const bool standard = !options.extra_ca_file && options.extra_ca_pem.empty();
  if (!standard) return std::make_shared<TlsContext>(std::move(*trust));
  static std::mutex mutex;
  static auto* current = new std::shared_ptr<TlsContext>;
  std::lock_guard lock(mutex);
  if (!*current || (*current)->trust() != *trust) *current = std::make_shared<TlsContext>(std::move(*trust));
  return *current;
}

// Resolved names, each for a minute.
class NameCache {
 public:
  std::optional<std::vector<tcp::endpoint>> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() - found->second.at >= kNameLifetime) {
      entries_.erase(found);
      return std::nullopt;
    }
    return found->second.endpoints;
  }
  void keep(const std::string& key, std::vector<tcp::endpoint> endpoints) {
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{std::move(endpoints), std::chrono::steady_clock::now()};
  }

 private:
  struct Entry {
    std::vector<tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

NameCache& names() {
  static auto* cache = new NameCache;
  return *cache;
}

// Whether the environment names a proxy for `scheme`, as libcurl reads it
// (no upper-case form for http).
bool proxy_configured(const std::string& scheme) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("all_proxy") || set("ALL_PROXY")) return true;
  if (scheme == "https") return set("https_proxy") || set("HTTPS_PROXY");
  return set("http_proxy");
}

struct Target {
  UrlParts parts;
  std::uint16_t port = 0;
  std::string connect_host;  // where the connection goes (a test mapping may move it)
  std::uint16_t connect_port = 0;
  std::string key;           // "host:port", the TLS sessions' key
  std::string request;       // the request's bytes
};

tl::expected<Target, HttpError> target_for(const std::string& url, const HttpClientOptions& options) {
  auto parts = parse_http_url(url);
  if (!parts) return tl::unexpected(HttpError::make(K::InvalidUrl, "not an http(s) address: " + url));
  if (parts->has_userinfo) return tl::unexpected(HttpError::make(K::InvalidUrl, "an address with user information"));
  if (auto refusal = network_guard_refusal(parts->host)) return tl::unexpected(HttpError::make(K::Connect, *refusal));
  Target t;
  t.port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  t.connect_host = parts->host;
  t.connect_port = t.port;
  if (auto mapped = network_guard_active() ? test_connect_to(parts->host, t.port) : std::nullopt) {
    t.connect_host = mapped->host;
    t.connect_port = mapped->port;
  }
  t.key = fmt::format("{}:{}", parts->host, t.port);
  const bool ipv6 = parts->host.find(':') != std::string::npos;
  std::string host_header = ipv6 ? "[" + parts->host + "]" : parts->host;
  if (parts->port && *parts->port != (parts->scheme == "https" ? 443 : 80)) host_header += fmt::format(":{}", t.port);
  t.request = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n", path_and_query(*parts), host_header);
  if (!options.user_agent.empty()) t.request += fmt::format("User-Agent: {}\r\n", options.user_agent);
  t.request += "Accept: */*\r\nConnection: close\r\n\r\n";
  t.parts = std::move(*parts);
  return t;
}

HttpError failure(K kind, std::string_view what, const error_code& ec) {
  return HttpError::make(kind, fmt::format("{}: {}", what, ec.message()));
}

// The status of a response head ("HTTP/1.1 204 No Content\r\n..."), or
// nullopt when it is none.
std::optional<int> status_of(std::string_view head) {
  if (head.size() < 12 || !head.starts_with("HTTP/") || head[6] != '.' || head[8] != ' ') return std::nullopt;
  if (head[5] < '0' || head[5] > '9' || head[7] < '0' || head[7] > '9') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return std::nullopt;
  return status;
}

// One probe's connection, on a strand of the runtime.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(asio::strand<asio::any_io_executor> strand, Target target, std::shared_ptr<TlsContext> tls)
      : strand_(strand), target_(std::move(target)), tls_(std::move(tls)) {
    if (tls_) {
      stream_.emplace(strand_, tls_->context());
    } else {
      plain_.emplace(strand_);
    }
  }

  // Ends every operation under way (the waiting caller is gone).
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      error_code ignored;
      self->socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->socket().close(ignored);
    });
  }

  asio::awaitable<tl::expected<int, HttpError>> run() {
    auto endpoints = co_await resolve();
    if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
    // A connect would open the socket again.
    if (closed_) co_return tl::unexpected(HttpError::make(K::Cancelled, "the probe was abandoned"));
    auto [cec, endpoint] = co_await asio::async_connect(socket(), *endpoints, use_nothrow);
    (void)endpoint;
    if (cec) co_return tl::unexpected(failure(K::Connect, "connect to " + target_.parts.host, cec));
    if (stream_) {
      if (auto prepared = prepare_tls(); !prepared) co_return tl::unexpected(std::move(prepared.error()));
      auto [hec] = co_await stream_->async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec) co_return tl::unexpected(failure(K::Tls, "TLS handshake with " + target_.parts.host, hec));
      auto answer = co_await exchange(*stream_);
      // The connection ends without a close_notify, as an answered probe
      // has nothing more to say; a quiet shutdown keeps its session good
      // for the next probe's handshake (a connection dropped unshut would
      // spoil it).
      if (answer) {
        SSL_set_quiet_shutdown(stream_->native_handle(), 1);
        (void)SSL_shutdown(stream_->native_handle());
      }
      co_return answer;
    }
    co_return co_await exchange(*plain_);
  }

 private:
  tcp::socket& socket() { return stream_ ? stream_->next_layer() : *plain_; }

  asio::awaitable<tl::expected<std::vector<tcp::endpoint>, HttpError>> resolve() {
    error_code literal;
    const auto address = asio::ip::make_address(target_.connect_host, literal);
    if (!literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, target_.connect_port)};
    const std::string key = fmt::format("{}:{}", target_.connect_host, target_.connect_port);
    if (auto known = names().find(key)) co_return std::move(*known);
    tcp::resolver resolver(strand_);
    auto [rec, results] =
        co_await resolver.async_resolve(target_.connect_host, std::to_string(target_.connect_port), use_nothrow);
    if (rec) co_return tl::unexpected(failure(K::Connect, "resolve " + target_.connect_host, rec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return tl::unexpected(HttpError::make(K::Connect, "no address for " + target_.connect_host));
    names().keep(key, endpoints);
    co_return endpoints;
  }

  tl::expected<void, HttpError> prepare_tls() {
    SSL* native = stream_->native_handle();
    const std::string& host = target_.parts.host;
    error_code not_address;
    (void)asio::ip::make_address(host, not_address);
    // SNI takes names only, not addresses.
    if (not_address && SSL_set_tlsext_host_name(native, host.c_str()) != 1) {
      return tl::unexpected(HttpError::make(K::Tls, "cannot set the server name"));
    }
    stream_->set_verify_callback(ssl::host_name_verification(host));
    tls_->prepare(native, &target_.key);
    return {};
  }

  template <class Stream>
  asio::awaitable<tl::expected<int, HttpError>> exchange(Stream& stream) {
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(target_.request), use_nothrow);
    (void)written;
    if (wec) co_return tl::unexpected(failure(K::Send, "send the request", wec));
    std::string head;
    auto [rec, length] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head, kMaxHead), "\r\n\r\n",
                                                         use_nothrow);
    if (rec) co_return tl::unexpected(failure(K::Receive, "read the response", rec));
    auto status = status_of(std::string_view(head).substr(0, length));
    if (!status) co_return tl::unexpected(HttpError::make(K::Receive, "not an HTTP response"));
    co_return *status;
  }

  asio::strand<asio::any_io_executor> strand_;
  Target target_;
  std::shared_ptr<TlsContext> tls_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::optional<tcp::socket> plain_;
  bool closed_ = false;  // on the strand
};

// Closes the probe's connection when the waiting caller lets go of it.
struct Closer {
  std::shared_ptr<Probe> probe;
  ~Closer() {
    if (probe) probe->close();
  }
};

struct Outcome {
  tl::expected<int, HttpError> value;
};

rt::Task<tl::expected<int, HttpError>> probe_by_client(std::string url, HttpClientOptions options) {
  options.fresh_connections = true;
  auto client = HttpClient::create(std::move(options));
  if (!client) co_return tl::unexpected(std::move(client.error()));
  HttpRequest request;
  request.method = "HEAD";
  request.url = std::move(url);
  auto sent = client->send(std::move(request));
  auto response = co_await std::move(sent);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  co_return response->status;
}

}  // namespace

rt::Task<tl::expected<int, HttpError>> head_probe(std::string url, HttpClientOptions options) {
  auto target = target_for(url, options);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  if (proxy_configured(target->parts.scheme)) {
    auto by_client = probe_by_client(std::move(url), std::move(options));
    co_return co_await std::move(by_client);
  }
  std::shared_ptr<TlsContext> tls;
  if (target->parts.scheme == "https") {
    auto context = context_for(options.tls);
    if (!context) co_return tl::unexpected(std::move(context.error()));
    tls = std::move(*context);
  }
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto probe = std::make_shared<Probe>(strand, std::move(*target), std::move(tls));
  auto closer = std::make_shared<Closer>();
  closer->probe = probe;
  auto [tx, rx] = rt::oneshot::channel<Outcome>();
  asio::co_spawn(strand, probe->run(),
                 [tx = std::move(tx), probe](std::exception_ptr e, tl::expected<int, HttpError> result) mutable {
                   if (e) result = tl::unexpected(HttpError::make(K::Other, "the probe failed unexpectedly"));
                   tx.send(Outcome{std::move(result)});
                 });
  auto wait = rx.recv();
  if (!options.timeout) {
    auto outcome = co_await std::move(wait);
    if (!outcome) co_return tl::unexpected(HttpError::make(K::Cancelled, "the probe was abandoned"));
    co_return std::move(outcome->value);
  }
  // The options' overall limit; leaving the wait closes the connection.
  auto bounded = rt::timeout(*options.timeout, std::move(wait));
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return tl::unexpected(HttpError::make(K::Timeout, "no answer in time"));
  if (!*outcome) co_return tl::unexpected(HttpError::make(K::Cancelled, "the probe was abandoned"));
  co_return std::move((*outcome)->value);
}

std::size_t probe_tls_contexts_built() { return g_contexts_built.load(); }

}  // namespace palvren::http
