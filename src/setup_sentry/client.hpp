#pragma once
// The error-reporting client and the process-wide hub that holds it with
// the current scope.
//
//   auto client = sentry::Client::create(options);   // disabled when the DSN does not parse
//   sentry::bind_client(client);
//   sentry::capture_message("Failed to finish app initialization", sentry::Level::Error,
//                           [](sentry::Scope& s) { s.set_fingerprint({"palvren_desktop", "..."}); });
//
// Without a bound client every capture call does nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "setup_sentry/dsn.hpp"
#include "setup_sentry/envelope.hpp"
#include "setup_sentry/event.hpp"
#include "setup_sentry/scope.hpp"
#include "setup_sentry/transport.hpp"

namespace palvren::sentry {

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment = "production";
  double sample_rate = 1.0;          // share of error events sent
  double traces_sample_rate = 0.0;   // this client sends no traces
  std::size_t max_breadcrumbs = 100;
  bool attach_stacktrace = true;     // message events carry the capturing thread's stack
  bool send_default_pii = false;
  bool auto_session_tracking = true; // one release-health session per run
  bool default_integrations = true;  // os, device and runtime contexts
  bool trim_backtraces = true;       // the client's own frames are left out
  bool debug = false;
  // Runs on every event before it is sent; nullopt drops it.
  std::function<std::optional<Event>(Event)> before_send;
  // Null: HttpTransport to the DSN.
  std::shared_ptr<Transport> transport;
  std::optional<std::filesystem::path> extra_ca_file;  // for HttpTransport
};

class Client {
 public:
  static std::shared_ptr<Client> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the DSN did not parse: nothing is ever sent.
  bool is_enabled() const { return dsn_.has_value() && transport_ != nullptr; }
  const ClientOptions& options() const { return options_; }
  const std::optional<Dsn>& dsn() const { return dsn_; }

  // The event as it would be sent: scope applied, release, environment,
  // contexts, the capturing stack (unless `with_stacktrace` is false), then
  // before_send. nullopt when before_send dropped it.
  std::optional<Event> prepare(Event event, const Scope& scope, bool with_stacktrace = true) const;
  // Prepares and queues the event; its id, or nullopt when nothing is sent.
  std::optional<std::string> capture_event(Event event, const Scope& scope);
  // Queues an envelope as it is (the crash reporter's).
  void send_envelope(Envelope envelope);
  // Sends an envelope as it is and waits for the service's answer, at most
  // `timeout`: true only when it was accepted (see Transport).
  bool send_envelope_confirmed(Envelope envelope, std::chrono::milliseconds timeout);

  // Release health: opens the session of this run (sent at once), or ends
  // it with `status` (sent at once). Both do nothing without tracking.
  void start_session(std::optional<std::string> user_id);
  void end_session(SessionStatus status);
  std::optional<Session> session() const;
  // Called with the session's state after every change (the crash reporter
  // keeps it).
  void set_session_observer(std::function<void(const Session&)> observer);

  bool flush(std::chrono::milliseconds timeout);

 private:
  explicit Client(ClientOptions options);

  ClientOptions options_;
  std::optional<Dsn> dsn_;
  std::shared_ptr<Transport> transport_;
  mutable std::mutex session_mutex_;
  std::optional<Session> session_;
  std::function<void(const Session&)> session_observer_;
};

// The client's identification towards the service.
inline constexpr const char* kClientName = "palvren-native/1.0";

// ---- the process-wide hub ----------------------------------------------------------

using ScopeFn = std::function<void(Scope&)>;

// Binds `client` (null unbinds). The scope is kept.
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();
// A client is bound and enabled.
bool is_active();

// Changes the process-wide scope.
void configure_scope(const ScopeFn& fn);
Scope scope_snapshot();
// Called with the new scope after every change (the crash reporter keeps it).
void set_scope_observer(std::function<void(const Scope&)> observer);
void add_breadcrumb(Breadcrumb breadcrumb);

// Captures under a copy of the scope that `local` may change first (a scope
// of its own); nothing happens without an active client.
std::optional<std::string> capture_event(Event event, const ScopeFn& local = {});
std::optional<std::string> capture_message(std::string message, Level level = Level::Info, const ScopeFn& local = {});
// One error with its chain, the reported error first and its causes after.
struct ErrorLink {
  std::string type;
  std::string value;
};
std::optional<std::string> capture_error(std::vector<ErrorLink> chain, const ScopeFn& local = {});

}  // namespace palvren::sentry
