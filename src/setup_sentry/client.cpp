/*
 * Prepares error events and release-health sessions and passes them to a transport, with a
 * process-wide hub that pairs the bound client with the current scope. A capture takes the client
 * and a scope copy from the hub, lets the caller adjust the copy, and hands both to the client,
 * which samples, completes and sends the event. The client's session and the hub's state each have
 * their own mutex. Observers are called after the lock is released, on copies, so they may call
 * back into this code.
 */
#include "setup_sentry/client.hpp"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <random>

namespace palvren::sentry {
namespace {

const nlohmann::json& default_contexts() {
  // Built once, on first use, and shared from then on. If uname fails, the os and device entries
  // are left out and only the runtime remains.
  static const nlohmann::json contexts = [] {
    struct utsname names {};
    nlohmann::json out = nlohmann::json::object();
    if (::uname(&names) == 0) {
      out["os"] = {{"name", names.sysname}, {"version", names.release}, {"kernel_version", names.version}};
      out["device"] = {{"arch", names.machine}};
    }
    out["runtime"] = {{"name", "glibc"}, {"version", ::gnu_get_libc_version()}};
    return out;
  }();
  return contexts;
}

bool sampled(double rate) {
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  // One engine per thread, so drawing needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The draw lies in [0, 1), so a rate of 0.25 passes about a quarter of the events.
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

}  // namespace

std::shared_ptr<Client> Client::create(ClientOptions options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (auto dsn = Dsn::parse(options_.dsn)) dsn_ = std::move(*dsn);
  // Without a valid DSN the transport stays null, even one supplied in the options, and is_enabled
  // is false from then on.
  if (!dsn_) return;
  transport_ = options_.transport;
  if (!transport_) {
    HttpTransportOptions transport_options;
    transport_options.dsn = *dsn_;
    transport_options.client_name = kClientName;
    transport_options.extra_ca_file = options_.extra_ca_file;
    transport_ = std::make_shared<HttpTransport>(std::move(transport_options));
  }
}

Client::~Client() = default;

std::optional<Event> Client::prepare(Event event, const Scope& scope, bool with_stacktrace) const {
  // The scope goes first; release, environment and default contexts then only fill what the event
  // and scope left empty.
  scope.apply_to(event);
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (options_.default_integrations) {
    for (const auto& [key, value] : default_contexts().items()) {
      if (!event.contexts.contains(key)) event.contexts[key] = value;
    }
  }
  // A stack the event already carries is kept.
  if (with_stacktrace && options_.attach_stacktrace && !event.thread_stacktrace) {
    event.thread_stacktrace = capture_stacktrace(options_.trim_backtraces ? 2 : 0);
  }
  // Runs last, so the hook sees the completed event and its result is what gets sent.
  if (options_.before_send) return options_.before_send(std::move(event));
  return event;
}

std::optional<std::string> Client::capture_event(Event event, const Scope& scope) {
  // Sampling comes before preparation, so a skipped event costs no stack capture, never reaches
  // before_send and does not count as a session error.
  if (!is_enabled() || !sampled(options_.sample_rate)) return std::nullopt;
  std::optional<Event> prepared = prepare(std::move(event), scope);
  if (!prepared) return std::nullopt;
  Envelope envelope;
  envelope.add_event(*prepared);
  std::optional<Session> update;
  std::function<void(const Session&)> observer;
  if (prepared->level == Level::Error || prepared->level == Level::Fatal) {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      ++session_->errors;
      session_->timestamp = now_seconds();
      // The copy is taken under the lock and used after it. Calling the observer while holding
      // session_mutex_ would deadlock as soon as it asked for session().
      update = *session_;
      session_->init = false;
      observer = session_observer_;
    }
  }
  // The updated session travels in the same envelope as the error that changed it.
  if (update) envelope.add_session(*update);
  if (observer) observer(*update);
  envelope.header["sent_at"] = rfc3339(now_seconds());
  transport_->send(std::move(envelope));
  return prepared->event_id;
}

void Client::send_envelope(Envelope envelope) {
  if (!is_enabled()) return;
  envelope.header["sent_at"] = rfc3339(now_seconds());
  transport_->send(std::move(envelope));
}

bool Client::send_envelope_confirmed(Envelope envelope, std::chrono::milliseconds timeout) {
  if (!is_enabled()) return false;
  envelope.header["sent_at"] = rfc3339(now_seconds());
  return transport_->send_confirmed(std::move(envelope), timeout);
}

void Client::start_session(std::optional<std::string> user_id) {
  if (!is_enabled() || !options_.auto_session_tracking) return;
  Session session;
  session.release = options_.release;
  session.environment = options_.environment;
  session.did = std::move(user_id);
  std::function<void(const Session&)> observer;
  {
    std::lock_guard lock(session_mutex_);
    // A second start while a session is open does nothing; the test shares the lock with the
    // assignment, so two threads cannot both open one.
    if (session_) return;
    session_ = session;
    // Only the stored copy has init cleared. The local one, sent below, keeps its initial value,
    // so later updates are not taken for a new session.
    session_->init = false;
    observer = session_observer_;
  }
  if (observer) observer(session);
  Envelope envelope;
  envelope.add_session(session);
  send_envelope(std::move(envelope));
}

void Client::end_session(SessionStatus status) {
  std::optional<Session> ended;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    ended = std::move(session_);
    // Moving out of an optional leaves it engaged, so it has to be reset for a repeated end to
    // find no session.
    session_.reset();
  }
  ended->status = status;
  ended->timestamp = now_seconds();
  // A session started at 100 and ended at 160 gets a duration of 60 seconds.
  ended->duration = ended->timestamp - ended->started;
  Envelope envelope;
  envelope.add_session(*ended);
  send_envelope(std::move(envelope));
}

std::optional<Session> Client::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void Client::set_session_observer(std::function<void(const Session&)> observer) {
  std::optional<Session> current;
  {
    std::lock_guard lock(session_mutex_);
    session_observer_ = observer;
    current = session_;
  }
  // A new observer gets the running session at once, so it need not wait for the next change. An
  // empty function just removes the old observer.
  if (observer && current) observer(*current);
}

// A disabled client has nothing queued, so it reports success.
bool Client::flush(std::chrono::milliseconds timeout) { return transport_ ? transport_->flush(timeout) : true; }

// ---- hub -------------------------------------------------------------------------------

namespace {

// The mutex guards the other three members. It is not recursive, so code that runs under it must
// not call the hub's functions.
struct Hub {
  std::mutex mutex;
  std::shared_ptr<Client> client;
  Scope scope{100};
  std::function<void(const Scope&)> observer;
};

Hub& hub() {
  static Hub* instance = new Hub();  // never destroyed: threads may capture while the process ends
  return *instance;
}

}  // namespace

void bind_client(std::shared_ptr<Client> client) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (client) {
    // The breadcrumb limit is given at construction, so a new scope is built with the client's
    // limit and the old contents are copied over. Data recorded before a client was bound is
    // thereby kept. Unbinding with null leaves the scope untouched.
    Scope resized(client->options().max_breadcrumbs);
    resized.set_user(h.scope.user());
    for (const auto& [key, value] : h.scope.tags()) resized.set_tag(key, value);
    for (const auto& [key, value] : h.scope.extra().items()) resized.set_extra(key, value);
    resized.set_fingerprint(h.scope.fingerprint());
    for (const auto& crumb : h.scope.breadcrumbs()) resized.add_breadcrumb(crumb);
    h.scope = std::move(resized);
  }
  h.client = std::move(client);
}

std::shared_ptr<Client> current_client() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  // Returns a shared reference, so the client stays alive for the caller even if another is bound
  // meanwhile.
  return h.client;
}

bool is_active() {
  auto client = current_client();
  return client && client->is_enabled();
}

void configure_scope(const ScopeFn& fn) {
  Hub& h = hub();
  std::function<void(const Scope&)> observer;
  std::optional<Scope> copy;
  {
    std::lock_guard lock(h.mutex);
    // The callback changes the scope in place under the hub's lock. It must not capture events,
    // add breadcrumbs or configure the scope again, since each of these would wait for the same
    // lock.
    fn(h.scope);
    observer = h.observer;
    // The scope is copied only when somebody observes it.
    if (observer) copy = h.scope;
  }
  if (observer) observer(*copy);
}

Scope scope_snapshot() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  return h.scope;
}

void set_scope_observer(std::function<void(const Scope&)> observer) {
  Hub& h = hub();
  std::optional<Scope> copy;
  {
    std::lock_guard lock(h.mutex);
    h.observer = observer;
    copy = h.scope;
  }
  // The observer receives the present scope immediately, so it starts from the full state.
  if (observer) observer(*copy);
}

void add_breadcrumb(Breadcrumb breadcrumb) {
  configure_scope([&breadcrumb](Scope& scope) { scope.add_breadcrumb(std::move(breadcrumb)); });
}

std::optional<std::string> capture_event(Event event, const ScopeFn& local) {
  std::shared_ptr<Client> client;
  std::optional<Scope> scope;
  {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    client = h.client;
    // Leaves before the scope is copied, which keeps captures cheap when reporting is off.
    if (!client || !client->is_enabled()) return std::nullopt;
    scope = h.scope;
  }
  // Works on this event's own copy and outside the lock, so its changes do not reach later events,
  // and it may use the hub's functions.
  if (local) local(*scope);
  return client->capture_event(std::move(event), *scope);
}

std::optional<std::string> capture_message(std::string message, Level level, const ScopeFn& local) {
  Event event;
  event.level = level;
  event.message = std::move(message);
  return capture_event(std::move(event), local);
}

std::optional<std::string> capture_error(std::vector<ErrorLink> chain, const ScopeFn& local) {
  Event event;
  event.level = Level::Error;
  // Walked backwards so that the root cause comes first, the order Sentry uses for exception
  // lists: a chain of "save failed", "disk full" is stored as "disk full", "save failed".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ExceptionValue value;
    value.type = it->type;
    value.value = it->value;
    event.exceptions.push_back(std::move(value));
  }
  return capture_event(std::move(event), local);
}

}  // namespace palvren::sentry
