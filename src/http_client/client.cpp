#include "http_client/client.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include "http_client/detail/trust_store.hpp"
#include "http_client/network_guard.hpp"
#include "http_client/redirect.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"

namespace asio = boost::asio;

namespace palvren::http {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::http_client";


void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- completion -------------------------------------------------------------

// Resumes the awaiting task with the result, on the task's own executor.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(HttpResult result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(HttpResult result) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), result = std::move(result), work = std::move(work_)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Holds a transfer's completion until the transfer ends or the awaiting
// task's execution context shuts down, whichever comes first. A runtime that
// goes away with requests in flight then drops their tasks while it still
// exists, instead of the transfer thread resuming them on a dead context.
class CompletionSlot {
 public:
  explicit CompletionSlot(std::unique_ptr<Completion> completion) : completion_(std::move(completion)) {}

  // The post happens under the lock, so a shutdown waits for it.
  void complete(HttpResult result) {
    std::lock_guard lock(mutex_);
    if (auto completion = std::move(completion_)) completion->complete(std::move(result));
  }

  std::unique_ptr<Completion> take() {
    std::lock_guard lock(mutex_);
    return std::move(completion_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Completion> completion_;
};

// Per execution context: the slots of its tasks' transfers still in flight.
class PendingCompletions final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingCompletions(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<CompletionSlot>& slot) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const std::weak_ptr<CompletionSlot>& s) { return s.expired(); });
    slots_.push_back(slot);
  }

 private:
  // Runs before the context's scheduler goes. The tasks are dropped outside
  // every lock: dropping one may end the last client and join its thread.
  void shutdown() override {
    std::vector<std::weak_ptr<CompletionSlot>> slots;
    {
      std::lock_guard lock(mutex_);
      slots.swap(slots_);
    }
    for (const auto& weak : slots) {
      if (auto slot = weak.lock()) slot->take().reset();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CompletionSlot>> slots_;
};

// ---- what fresh-connection clients keep between requests ----------------------

// A share handle of TLS sessions and resolved names, for clients that never
// keep a connection. Used by every thread that sets up or ends a transfer,
// so each kind of data has its own lock. It goes once no client and no
// transfer holds it; a transfer lets go only after its easy handle is gone.
class SessionShare {
 public:
  explicit SessionShare(detail::TrustStore trust) : trust_(std::move(trust)), handle_(curl_share_init()) {
    if (!handle_) return;
    const bool ok = curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &SessionShare::lock) == CURLSHE_OK &&
                    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock) == CURLSHE_OK &&
                    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  ~SessionShare() {
    if (handle_) curl_share_cleanup(handle_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // Null when the handle could not be set up: the client then keeps nothing.
  CURLSH* handle() const { return handle_; }
  const detail::TrustStore& trust() const { return trust_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SessionShare*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SessionShare*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  // A session is resumed without the certificate check it was made under,
  // so sessions are shared only by clients that trust the same roots.
  detail::TrustStore trust_;
  CURLSH* handle_ = nullptr;
  std::array<std::recursive_mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The share of fresh-connection clients on the standard roots: one per
// process (made anew when the standard roots change, in tests). A client
// with roots of its own gets a share of its own.
std::shared_ptr<SessionShare> session_share_for(const detail::TrustStore& trust, bool standard_roots) {
  if (!standard_roots) return std::make_shared<SessionShare>(trust);
  // Never destroyed: a transfer ending at exit may still let go of it.
  static auto* mutex = new std::mutex;
  static auto* current = new std::shared_ptr<SessionShare>;
  std::lock_guard lock(*mutex);
  if (!*current || (*current)->trust() != trust) *current = std::make_shared<SessionShare>(trust);
  return *current;
}

// ---- one transfer -------------------------------------------------------------

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  CURLSH* share = nullptr;
  // Fresh-connection clients: their share, held until the easy handle is
  // cleaned up (in the destructor's body, before the members go).
  std::shared_ptr<SessionShare> sessions;
  detail::TrustStore trust;
  HttpRequest request;
  std::shared_ptr<BodySource> source;  // streamed body being sent
  HttpResponse response;
  bool in_headers = false;
  std::optional<std::string> source_error;
  std::uint64_t max_body = kDefaultMaxResponseBytes;
  bool body_too_large = false;
  std::uint64_t last_up = 0, last_down = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::string> sink_error;
  bool sink_started = false;
  std::shared_ptr<CompletionSlot> completion;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or "100 Continue") starts over.
    t->response.headers = HeaderMap();
    t->in_headers = true;
    return n;
  }
  if (line.empty()) {
    t->in_headers = false;
    return n;
  }
  const auto colon = line.find(':');
  if (!t->in_headers || colon == std::string_view::npos || colon == 0) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.append(line.substr(0, colon), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request.response_sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      if (!t->sink_started) {
        t->sink_started = true;
        if (auto started = t->request.response_sink->start(static_cast<int>(status), t->response.headers); !started) {
          t->sink_error = std::move(started.error());
          return 0;
        }
      }
      if (auto written = t->request.response_sink->write(std::string_view(data, n)); !written) {
        t->sink_error = std::move(written.error());
        return 0;
      }
      return n;
    }
  }
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->source) return 0;
  auto n = t->source->read(buffer, size * count);
  if (!n) {
    t->source_error = std::move(n.error());
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto up = static_cast<std::uint64_t>(ulnow), down = static_cast<std::uint64_t>(dlnow);
  if (t->request.on_upload_progress && up != t->last_up) {
    t->last_up = up;
    const auto total = t->request.body.length();
    t->request.on_upload_progress(up, total ? total : static_cast<std::uint64_t>(ultotal));
  }
  if (t->request.on_download_progress && down != t->last_down) {
    t->last_down = down;
    t->request.on_download_progress(down, static_cast<std::uint64_t>(dltotal));
  }
  return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

HttpError error_for(CURLcode code, const Transfer& t) {
  if (t.body_too_large) {
    return HttpError::make(HttpError::Kind::TooLarge, fmt::format("the body exceeds the limit of {} bytes", t.max_body));
  }
  std::string detail = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
  using K = HttpError::Kind;
  if (t.sink_error) return HttpError::make(K::Receive, "body sink failed: " + *t.sink_error);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::make(K::InvalidUrl, std::move(detail));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::make(K::Connect, std::move(detail));
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::make(K::Timeout, std::move(detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpError::make(K::Tls, std::move(detail));
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return HttpError::make(K::Send, t.source_error ? "body source failed: " + *t.source_error : std::move(detail));
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return HttpError::make(K::Send, std::move(detail));
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::make(K::Receive, std::move(detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::make(K::Redirect, std::move(detail));
    default:
      return HttpError::make(K::Other, std::move(detail));
  }
}

// ---- the transfer thread ---------------------------------------------------------

// The longest waits of the transfer thread (milliseconds): without a
// transfer as long as poll allows, so that an idle process never wakes for
// it; while transfers run, a second at most.
constexpr int kWaitForWork = std::numeric_limits<int>::max();
constexpr int kWaitWhileTransferring = 1000;
std::atomic<std::uint64_t> network_thread_wakeup_count{0};

// The state of the transfer thread: one libcurl multi handle with its
// queues. The thread holds a reference of its own, so the state outlives
// every transfer callback, whichever thread lets go of the engine last.
class EngineState {
 public:
  EngineState() {
    global_init();
    multi_ = curl_multi_init();
    if (!multi_) {
      log::error(kTarget, "[http_client] cannot create the transfer handle");
      std::abort();
    }
  }

  ~EngineState() {
    finish_all_cancelled();
    for (auto& [share, state] : shares_) curl_share_cleanup(share);
    for (CURLSH* share : released_) curl_share_cleanup(share);
    curl_multi_cleanup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  std::uint64_t next_id() { return ++last_id_; }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  // The share handle (a client's connection pool) is cleaned up on this
  // thread once no transfer uses it.
  void release_share(CURLSH* share) {
    {
      std::lock_guard lock(mutex_);
      released_.push_back(share);
    }
    curl_multi_wakeup(multi_);
  }

  // The loop of the transfer thread; returns after stop().
  void run() {
    pthread_setname_np(pthread_self(), "palvren-http");
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      std::vector<CURLSH*> released;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        released.swap(released_);
      }
      for (auto& t : incoming) start(std::move(t));
      for (auto id : cancels) {
        auto it = by_id_.find(id);
        if (it != by_id_.end()) finish(it->second, tl::unexpected(HttpError::make(HttpError::Kind::Cancelled, {})));
      }
      for (CURLSH* share : released) {
        auto& state = shares_[share];
        state.released = true;
        drop_share_if_unused(share);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        Transfer& t = *it->second;
        const CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
          char* url = nullptr;
          curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
          t.response.status = static_cast<int>(status);
          if (url) t.response.url = url;
          finish(msg->easy_handle, std::move(t.response));
        } else {
          finish(msg->easy_handle, tl::unexpected(error_for(code, t)));
        }
      }
      // With no transfer there is nothing to time: the thread sleeps until
      // submit, cancel, release or stop wakes it. A running transfer's own
      // deadlines shorten the wait inside libcurl.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kWaitForWork : kWaitWhileTransferring, nullptr);
      network_thread_wakeup_count.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  struct ShareState {
    int active = 0;
    bool released = false;
  };

  void start(std::unique_ptr<Transfer> t) {
    CURL* easy = t->easy;
    if (t->share) shares_[t->share].active++;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      if (t->share) shares_[t->share].active--;
      t->completion->complete(tl::unexpected(HttpError::make(HttpError::Kind::Other, "cannot start the transfer")));
      return;
    }
    by_id_[t->id] = easy;
    active_[easy] = std::move(t);
  }

  void finish(CURL* easy, HttpResult result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    by_id_.erase(t->id);
    curl_multi_remove_handle(multi_, easy);
    CURLSH* share = t->share;
    auto completion = std::move(t->completion);
    t.reset();  // the easy handle goes before its share handle may
    if (share) {
      shares_[share].active--;
      drop_share_if_unused(share);
    }
    completion->complete(std::move(result));
  }

  void drop_share_if_unused(CURLSH* share) {
    auto it = shares_.find(share);
    if (it == shares_.end() || !it->second.released || it->second.active > 0) return;
    curl_share_cleanup(share);
    shares_.erase(it);
  }

  void finish_all_cancelled() {
    while (!active_.empty()) {
      finish(active_.begin()->first, tl::unexpected(HttpError::make(HttpError::Kind::Cancelled, {})));
    }
    for (auto& t : incoming_) t->completion->complete(tl::unexpected(HttpError::make(HttpError::Kind::Cancelled, {})));
    incoming_.clear();
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::vector<CURLSH*> released_;
  std::atomic<std::uint64_t> last_id_{0};
  // Engine thread only:
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::unordered_map<std::uint64_t, CURL*> by_id_;
  std::unordered_map<CURLSH*, ShareState> shares_;
};

// The process's transfer thread, shared by every client while any exists.
class Engine {
 public:
  Engine() : state_(std::make_shared<EngineState>()) {
    thread_ = std::thread([state = state_] { state->run(); });
  }
  ~Engine() {
    state_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // let go of on its own thread: it ends by itself
    } else {
      thread_.join();
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static std::shared_ptr<Engine> shared() {
    static std::mutex mutex;
    static std::weak_ptr<Engine> current;
    std::lock_guard lock(mutex);
    auto engine = current.lock();
    if (!engine) {
      engine = std::make_shared<Engine>();
      current = engine;
    }
    return engine;
  }

  EngineState& state() const { return *state_; }
  std::weak_ptr<EngineState> weak_state() const { return state_; }

 private:
  std::shared_ptr<EngineState> state_;
  std::thread thread_;
};

// Removes the transfer when the awaiting task is cancelled.
struct CancelTransfer {
  std::weak_ptr<EngineState> engine;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto e = engine.lock()) e->cancel(id);
  }
};

}  // namespace

// ---- client ---------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientOptions options;
  detail::TrustStore trust;
  std::shared_ptr<Engine> engine;
  CURLSH* share = nullptr;  // this client's connection pool and TLS sessions
  // Instead of `share`, for fresh-connection clients: TLS sessions and
  // names, no connections.
  std::shared_ptr<SessionShare> sessions;

  ~Impl() {
    if (share) engine->state().release_share(share);
  }
};

namespace {

bool is_token(std::string_view s) { return HeaderMap::is_valid_name(s); }

bool set_ok(CURLcode c) { return c == CURLE_OK; }

tl::expected<std::unique_ptr<Transfer>, HttpError> prepare(const HttpClient::Impl& impl, HttpRequest request) {
  using K = HttpError::Kind;
  const auto parts = parse_http_url(request.url);
  if (!parts) return tl::unexpected(HttpError::make(K::InvalidUrl, "not an http(s) address"));
  if (auto refusal = network_guard_refusal(parts->host)) return tl::unexpected(HttpError::make(K::Connect, *refusal));
  if (!is_token(request.method)) return tl::unexpected(HttpError::make(K::InvalidRequest, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!HeaderMap::is_valid_name(name) || !HeaderMap::is_valid_value(value)) {
      return tl::unexpected(HttpError::make(K::InvalidRequest, fmt::format("invalid header `{}`", name)));
    }
  }

  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return tl::unexpected(HttpError::make(K::Other, "cannot create a transfer"));
  t->id = impl.engine->state().next_id();
  t->share = impl.share;
  t->sessions = impl.sessions;
  t->trust = impl.trust;
  t->request = std::move(request);
  t->max_body = impl.options.max_response_bytes;
  CURL* e = t->easy;
  const auto& o = impl.options;
  const auto& r = t->request;

  bool ok = set_ok(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str())) &&
            set_ok(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https")) &&
            set_ok(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) &&
            set_ok(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get())) &&
            set_ok(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get())) &&
            set_ok(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()))) &&
            // Redirects are followed hop by hop in send(), never by curl:
            // a hop to another origin must lose the headers that name the
            // user or the device, and curl keeps all but Authorization.
            set_ok(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr)) &&
            // curl's own CA-store cache is per transfer thread, not per
            // client: it would hand one client's roots to another.
            set_ok(curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context)) &&
            set_ok(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->trust.get()));
  if (ok && t->share) ok = set_ok(curl_easy_setopt(e, CURLOPT_SHARE, t->share));
  if (ok && t->sessions && t->sessions->handle()) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_SHARE, t->sessions->handle()));
  }
  if (ok && o.fresh_connections) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L)) && set_ok(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  }
  const std::uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  if (auto target = network_guard_active() ? test_connect_to(parts->host, port) : std::nullopt; ok && target) {
    const std::string entry = fmt::format("{}:{}:{}:{}", parts->host, port, target->host, target->port);
    t->connect_to = curl_slist_append(nullptr, entry.c_str());
    ok = t->connect_to && set_ok(curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to));
  }
  if (ok && o.low_speed) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed->bytes_per_second))) &&
         set_ok(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed->period.count())));
  }
  if (const auto limit = r.timeout ? r.timeout : o.timeout; ok && limit) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count())));
  }
  if (ok && !o.user_agent.empty()) ok = set_ok(curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str()));
  if (ok && (r.on_upload_progress || r.on_download_progress)) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L)) &&
         set_ok(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress)) &&
         set_ok(curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get()));
  }

  // Method and body. POST, PUT and PATCH always carry a body (maybe empty,
  // "Content-Length: 0"); a POST is not forced to stay POST on a 301-303
  // redirect, as browsers do.
  const bool has_body = !r.body.is_empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (ok && r.method == "HEAD") {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (ok && has_body) {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_POST, 1L));
    if (ok && r.body.is_stream()) {
      t->source = r.body.source();
      ok = set_ok(curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read)) &&
           set_ok(curl_easy_setopt(e, CURLOPT_READDATA, t.get())) &&
           set_ok(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.length())));
    } else if (ok) {
      const auto& bytes = r.body.bytes();
      ok = set_ok(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()))) &&
           set_ok(curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data()));
    }
    if (ok && r.method != "POST") ok = set_ok(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  } else if (ok && r.method != "GET") {
    ok = set_ok(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  }

  // Headers as given; curl's own "Expect: 100-continue" and form content
  // type are switched off.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) return false;
    t->header_list = next;
    return true;
  };
  for (const auto& [name, value] : r.headers) {
    if (!ok) break;
    ok = add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (ok && !r.headers.contains("expect")) ok = add("Expect:");
  if (ok && has_body && !r.headers.contains("content-type")) ok = add("Content-Type:");
  if (ok) ok = set_ok(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list));

  if (!ok) return tl::unexpected(HttpError::make(K::InvalidRequest, "the transfer cannot be set up"));
  return t;
}

struct StartTransfer {
  std::shared_ptr<Engine> engine;

  template <class Handler>
  void operator()(Handler&& handler, std::unique_ptr<Transfer> transfer) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelTransfer>(CancelTransfer{engine->weak_state(), transfer->id});
    }
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    transfer->completion = std::make_shared<CompletionSlot>(
        std::make_unique<HandlerCompletion<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
    asio::use_service<PendingCompletions>(context).add(transfer->completion);
    engine->state().submit(std::move(transfer));
  }
};

rt::Task<HttpResult> send_on(std::shared_ptr<const HttpClient::Impl> impl, HttpRequest request) {
  auto transfer = prepare(*impl, std::move(request));
  if (!transfer) co_return tl::unexpected(std::move(transfer.error()));
  // Named objects only: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  StartTransfer start{impl->engine};
  std::unique_ptr<Transfer> owned = std::move(*transfer);
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(start), asio::use_awaitable, std::move(owned));
  HttpResult result = co_await std::move(operation);
  co_return result;
}

}  // namespace

tl::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  auto trust = detail::trust_store_for(options.tls);
  if (!trust) return tl::unexpected(HttpError::make(HttpError::Kind::Tls, std::move(trust.error())));
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->trust = std::move(*trust);
  impl->engine = Engine::shared();
  if (impl->options.fresh_connections) {
    const auto& tls = impl->options.tls;
    impl->sessions = session_share_for(impl->trust, !tls.extra_ca_file && tls.extra_ca_pem.empty());
    return HttpClient(std::move(impl));
  }
  impl->share = curl_share_init();
  if (impl->share) {
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return HttpClient(std::move(impl));
}

namespace {

// One hop of a chain of redirects, given what is left of the request's
// overall time-out (as one transfer that follows its redirects has).
rt::Task<HttpResult> send_hop_before(std::shared_ptr<const HttpClient::Impl> impl, HttpRequest hop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      co_return tl::unexpected(HttpError::make(HttpError::Kind::Timeout, "the redirects took the whole time-out"));
    }
    hop.timeout = left;
  }
  co_return co_await send_on(std::move(impl), std::move(hop));
}

}  // namespace

rt::Task<HttpResult> HttpClient::send(HttpRequest request) const {
  const RedirectPolicy& redirects = impl_->options.redirects;
  if (!redirects.follow) return send_on(impl_, std::move(request));
  // Test builds: a hop the network guard refuses ends as a refused redirect.
  HopCheck guard;
  if (network_guard_active()) guard = [](std::string_view next) { return network_guard_refusal_for_location(next); };
  const auto limit = request.timeout ? request.timeout : impl_->options.timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  return follow_redirects(
      std::move(request), redirects.max_redirects,
      [impl = impl_, deadline](HttpRequest hop) { return send_hop_before(impl, std::move(hop), deadline); },
      std::move(guard));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

HttpClientBuilder palvren_http_client_builder() {
  native_roots_usable();  // decided once, before the first client
  return HttpClientBuilder(HttpClientOptions{});
}

HttpClient palvren_http_client() {
  auto client = palvren_http_client_builder().build();
  if (!client) {
    log::error(kTarget, "[http_client] cannot build the TLS client: {}", client.error());
    std::abort();
  }
  return *client;
}

bool native_roots_usable() { return detail::system_roots_usable(); }

void trust_extra_ca_for_testing(std::string pem) { detail::add_test_ca(std::move(pem)); }

std::uint64_t network_thread_wakeups() { return network_thread_wakeup_count.load(std::memory_order_relaxed); }

}  // namespace palvren::http
