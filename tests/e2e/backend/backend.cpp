/*
 * Plays the application's server side on loopback for the end-to-end runs. An HTTP request is
 * sorted by its host name, checked against the scripted faults, answered from state in memory and
 * written to a journal; a WebSocket handler takes the audio stream and sends back made-up
 * transcript turns. One mutex guards that state, and the accessors for recorded data hand out
 * copies, so a test can read while server threads write. A test calls start() before env(), which
 * needs the ports. An optional TCP relay in front of the server can refuse connections for a
 * while.
 */
#include "e2e/backend/backend.hpp"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace palvren::e2e {
namespace {

using testing::LoopbackServer;
using testing::Request;
using testing::Response;
using testing::WebSocketSession;

// This list drives the certificate's names, the connect map in env() and the test for outside
// requests, so a new service needs an entry here as well as a branch in dispatch(). Without the
// entry its requests are journaled under their full host name and get 404.
const std::vector<std::string> kLabels = {"api",       "recordings", "connectivity", "featuregates",
                                          "analytics", "otel",       "errors",       "updates"};

// Each of the 24 random bytes becomes two hex digits, so a token is its prefix and 48 characters.
std::string random_token(std::string_view prefix) {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("backend: no random bytes");
  std::string out(prefix);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool matches(const std::string& pattern, const std::string& value) {
  return pattern == "*" || LoopbackServer::path_matches(pattern, value);
}

// The file part of a multipart form: (file name, bytes).
std::optional<std::pair<std::string, std::string>> form_file(const std::string& content_type, const std::string& body) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string boundary = content_type.substr(at + 9);
  // The boundary may be followed by other parameters and may be quoted: boundary="ab"; x=1 is cut
  // at the semicolon, and the next line takes the quotes off.
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    const std::size_t start = pos + delimiter.size() + 2;  // past "\r\n"
    if (start > body.size()) break;
    // A blank line ends the headers of a part. After the closing delimiter none is expected, so
    // the search fails there and the loop ends without a file.
    const std::size_t head_end = body.find("\r\n\r\n", start);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(start, head_end - start);
    // The search starts right after the blank line, so an empty file is found too, with next equal
    // to head_end + 4 and zero bytes of content. The "\r\n" before a delimiter belongs to the
    // delimiter and not to the file.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    const auto name_at = head.find("filename=\"");
    if (name_at != std::string::npos) {
      const auto name_end = head.find('"', name_at + 10);
      return std::make_pair(head.substr(name_at + 10, name_end - name_at - 10),
                            body.substr(head_end + 4, next - head_end - 4));
    }
    pos = next + 2;
  }
  return std::nullopt;
}

// A TCP relay on a loopback port of its own to the server's port, which can
// refuse every connection for a while (its listening socket closed, the open
// connections cut) and then listen on the same port again.
class Relay {
 public:
  // Listens before the thread starts, so that port() is valid once the constructor returns and a
  // failure reaches the caller as an exception. Port 0 lets the kernel choose a free one.
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_on(0);
    if (listener_ < 0) throw std::runtime_error("relay: cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Sets the end of the refusal and moves the generation on. The relay thread then closes the
  // listener at its next pass, after a poll of at most 100 ms, and the open pumps see that their
  // generation is old and hang up. A second call replaces the end time, so a shorter one also
  // shortens the refusal.
  void refuse_for(std::chrono::milliseconds length) {
    std::lock_guard lock(mutex_);
    refuse_until_ = Clock::now() + length;
    ++generation_;
  }

 private:
  void listen_on(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections cut by a refusal can leave the port in TIME_WAIT; without this option the later
    // bind to the same port could fail.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is kept for listening again after a refusal, so that the address given out by env()
    // stays right.
    port_ = ntohs(address.sin_port);
  }

  // While this thread runs, it alone opens and closes the listener, which is why refuse_for() just
  // sets a time under the lock. Each accepted client gets a connection of its own to the target,
  // and the pair of sockets passes to a pump thread, which closes both.
  void run() {
    while (!stop_) {
      bool refusing = false;
      {
        std::lock_guard lock(mutex_);
        refusing = Clock::now() < refuse_until_;
      }
      if (refusing && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
      }
      if (!refusing && listener_ < 0) listen_on(port_);
      if (listener_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      // The timeout makes the loop look at stop_ and the refusal time again even when nobody
      // connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, upstream, generation = generation_] { pump(client, upstream, generation); });
    }
  }

  // Copies both ways until either side closes, the relay stops or a refusal
  // begins.
  void pump(int a, int b, std::uint64_t generation) {
    char buffer[16384];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_ || generation != generation_) break;
      }
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      const int n = ::poll(fds, 2, 100);
      if (n < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // Hang-up and error events are read as well, since read() then returns 0 or -1 once no
        // data is left, and that ends the copy.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          closed = true;
          break;
        }
        const int to = i == 0 ? b : a;
        for (ssize_t sent = 0; sent < got;) {
          // send() may take just part of the data, so the loop goes on from there: if 10000 of
          // 16384 bytes were taken, the next call offers 6384. MSG_NOSIGNAL turns a write to a
          // closed peer into an error; a SIGPIPE would by default end the test process.
          const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Clock::time_point refuse_until_ = Clock::time_point::min();
  std::uint64_t generation_ = 0;
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

}  // namespace

// State shared by the server's threads and the test's own. The mutex is not recursive: a method
// that takes it must not be called with it held, while the methods ending in _locked expect the
// caller to hold it.
struct Backend::Impl {
  Options options;
  std::shared_ptr<const testing::TestCertificates> certificates;
  std::unique_ptr<LoopbackServer> server;
  std::filesystem::path bundle;
  // The default account's sign-in pair, set at construction and by revoke_tokens(). Tokens from a
  // refresh are not stored here; the sign-in link goes on using this pair, which stays valid until
  // the next revocation.
  std::string access;
  std::string refresh;
  std::string second_access;  // the second account's first tokens (none before its link)
  std::string second_refresh;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<JournalEntry> journal;
  std::vector<Fault> faults;
  std::vector<std::size_t> fault_hits;  // requests each fault has answered
  std::vector<std::string> issued;
  std::vector<std::string> revoked;
  std::map<std::string, std::string> account_of_token;
  std::map<std::string, std::string> links;  // the sign-in link of each other account
  std::vector<std::string> sessions;
  std::vector<std::string> ended;
  std::vector<std::string> recordings;
  std::set<std::string> recording_ids;
  std::vector<StoredObject> objects;
  std::vector<std::string> sink_bodies;
  std::size_t metrics = 0;
  std::size_t analytics = 0;
  std::size_t frames = 0;
  std::vector<std::string> frame_metadata;
  std::vector<StoredObject> support_archives;
  std::size_t stream_sessions = 0;
  std::size_t audio_messages = 0;
  std::size_t turns = 0;
  std::size_t ends = 0;
  std::vector<std::string> speakers;
  std::optional<std::size_t> cut_after;
  std::size_t cuts = 0;
  std::unique_ptr<Relay> relay;
  std::optional<std::pair<int, std::string>> file_refusal;  // status, body
  std::string refused_name;

  // Turns the Host header into a service label. With the domain "x.test", "api.x.test:443" loses
  // its port and then the suffix and gives "api". A host with an unknown label or another domain
  // comes back whole, without its port, and outside_requests() finds it by that. A bracketed IPv6
  // address is left alone, since its last colon may belong to the address.
  std::string label_of(const Request& request) const {
    std::string host = request.header("Host");
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host.resize(colon);
    }
    const std::string suffix = "." + options.domain;
    if (host.size() > suffix.size() && host.ends_with(suffix)) {
      std::string label = host.substr(0, host.size() - suffix.size());
      if (std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end()) return label;
    }
    return host;
  }

  // Adds the journal entry and wakes wait_until(). dispatch() calls it after the answer is made,
  // so a test that sees the entry also finds the state that the request changed.
  void record(const Request& request, const std::string& label, int status) {
    std::lock_guard lock(mutex);
    journal.push_back(JournalEntry{label, request.method, request.path, request.target, status, Clock::now(),
                                   request.body, request.header("Authorization")});
    changed.notify_all();
  }

  // Takes the first fault, in the order they were added, that fits the label, method, path and
  // time. The hit is counted under the same lock, so a fault with times = 2 answers two requests
  // and no more even when several arrive together; 0 sets no limit. The window includes from but
  // not until. The result is a copy, so the caller can use it after clear_faults().
  std::optional<Fault> fault_for(const std::string& label, const Request& request) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const Fault& f = faults[i];
      if (now < f.from || now >= f.until) continue;
      if (f.times != 0 && fault_hits[i] >= f.times) continue;
      if ((f.host == "*" || f.host == label) && (f.method == "*" || f.method == request.method) &&
          matches(f.path, request.path)) {
        ++fault_hits[i];
        return f;
      }
    }
    return std::nullopt;
  }

  bool authorized(const Request& request) {
    std::lock_guard lock(mutex);
    const std::string header = request.header("Authorization");
    return std::any_of(issued.begin(), issued.end(), [&](const std::string& t) { return header == "Bearer " + t; });
  }

  // The account of a bearer header (lock held).
  std::string account_locked(const std::string& header) const {
    const std::string prefix = "Bearer ";
    if (!header.starts_with(prefix)) return {};
    auto found = account_of_token.find(header.substr(prefix.size()));
    return found == account_of_token.end() ? std::string() : found->second;
  }

  // A new token of `account` (lock held).
  std::string issue_locked(const char* prefix, const std::string& account) {
    std::string token = random_token(prefix);
    issued.push_back(token);
    account_of_token[token] = account;
    return token;
  }

  // The new tokens belong to the account of the one presented and travel as cookies; the JSON body
  // is empty. Older tokens stay valid, as nothing is taken out of issued here.
  Response token_reply(const Request& request, bool both) {
    std::lock_guard lock(mutex);
    const std::string account = account_locked(request.header("Authorization"));
    const std::string next_access = issue_locked("acc-", account);
    Response r = Response::json("{}");
    r.headers.add("Set-Cookie", "access_token=" + next_access + "; Path=/; Secure; HttpOnly");
    if (both) {
      const std::string next_refresh = issue_locked("ref-", account);
      r.headers.add("Set-Cookie", "refresh_token=" + next_refresh + "; Path=/; Secure; HttpOnly");
    }
    return r;
  }

  std::string user_reply(const Request& request) {
    std::string account;
    {
      std::lock_guard lock(mutex);
      account = account_locked(request.header("Authorization"));
    }
    if (account.empty() || account == kDefaultAccount) {
      return R"({"id":"u-e2e","email":"road@tester.example","first_name":"Road","last_name":"Tester","gdpr":false,"is_email_verified":true})";
    }
    return nlohmann::json{{"id", account},          {"email", account + "@tester.example"}, {"first_name", "Other"},
                          {"last_name", account},   {"gdpr", false},                         {"is_email_verified", true}}
        .dump();
  }

  // Token renewal comes first, with a 401 text of its own; what follows needs a valid token. The
  // order of the path tests matters, as many paths begin with "/sessions/": the report poll must
  // stand before the general GET, which would answer it with a session's state. Branches lock for
  // themselves, because authorized() and the reply helpers take the same mutex.
  Response api(const Request& request) {
    const std::string& m = request.method;
    const std::string& p = request.path;
    if ((p == "/users/me/token" || p == "/users/me/token/v2") && m == "POST") {
      if (!authorized(request)) return Response::json(R"({"detail":"invalid token"})", 401);
      return token_reply(request, p.ends_with("/v2"));
    }
    if (!authorized(request)) return Response::json(R"({"detail":"not signed in"})", 401);
    if (p == "/users/me" && m == "GET") return Response::json(user_reply(request));
    if (p == "/sessions" && m == "POST") {
      std::lock_guard lock(mutex);
      const std::string id = fmt::format("s-e2e-{}", sessions.size() + 1);
      sessions.push_back(id);
      return Response::json(nlohmann::json{{"sessionId", id}}.dump(), 201);
    }
    if (p.starts_with("/sessions/poll/recent")) {
      // A session's report is ready once its recording arrived and the
      // session ended.
      std::lock_guard lock(mutex);
      nlohmann::json reports = nlohmann::json::array();
      if (!recordings.empty()) {
        for (const auto& id : sessions) {
          const bool over = std::any_of(ended.begin(), ended.end(), [&](const std::string& e) { return e.starts_with(id); });
          if (!over) continue;
          reports.push_back({{"session_id", id}, {"title", "Quarterly plan"}, {"start_time", "2026-01-05T10:00:00Z"},
                             {"end_time", "2026-01-05T10:01:00Z"}, {"meeting_platform", "zoom"}, {"state", "completed"},
                             {"processing_status", "completed"}});
        }
      }
      return Response::json(reports.dump());
    }
    if (p.starts_with("/sessions/") && p.find("/audio/") != std::string::npos && (m == "PUT" || m == "POST")) {
      std::lock_guard lock(mutex);
      ++frames;
      return Response::json("{}");
    }
    if (p.ends_with("/batch_frames_metadata") && m == "POST") {
      std::lock_guard lock(mutex);
      frame_metadata.push_back(request.body);
      return Response::json("{}");
    }
    if (p.ends_with("/bot-poll")) return Response::json("{}");
    if (p.find("/user_event_group/") != std::string::npos) return Response::json("{}");
    if (p.starts_with("/sessions/") && m == "GET") {
      return Response::json(R"({"meeting_platform":"desktop","state":"active","opt_out":false})");
    }
    if (p.starts_with("/sessions/") && m == "PATCH") {
      std::lock_guard lock(mutex);
      // Drops the ten characters of "/sessions/", so "/sessions/s-e2e-1" leaves "s-e2e-1". The
      // body is not read: a PATCH of a session counts as its end, and a repeated one is listed
      // again.
      ended.push_back(p.substr(10));
      return Response::json("{}");
    }
    if (p.starts_with("/sessions/") && m == "DELETE") return Response::status_only(204);
    if (p.ends_with("/generate-presigned-post") && m == "POST") {
      std::lock_guard lock(mutex);
      const std::string key = fmt::format("objects/{}", objects.size() + journal.size());
      return Response::json(
          nlohmann::json{{"url", "https://recordings." + options.domain + "/upload"}, {"fields", {{"key", key}}}}.dump());
    }
    if (p == "/recordings" && m == "POST") {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      std::string id;
      if (body.is_object()) {
        for (const char* name : {"recording_id", "id", "recordingId"}) {
          if (auto it = body.find(name); it != body.end() && it->is_string()) id = it->get<std::string>();
        }
      }
      std::lock_guard lock(mutex);
      // insert() tells whether the id was new. A repeat gets 409 and is left out of recordings, so
      // an id counts once in recordings_created(). A body without a readable id cannot be compared
      // and is accepted each time.
      if (!id.empty() && !recording_ids.insert(id).second) return Response::json(R"({"detail":"exists"})", 409);
      recordings.push_back(request.body);
      return Response::json("{}", 201);
    }
    if (p == "/integrations/zendesk/requests" && m == "POST") {
      auto file = form_file(request.header("Content-Type"), request.body);
      if (!file) return Response::json(R"({"detail":"no file"})", 400);
      std::lock_guard lock(mutex);
      support_archives.push_back(StoredObject{"", file->first, file->second});
      return Response::json("{}", 201);
    }
    if (p.starts_with("/integrations/zendesk/")) return Response::json(R"({"ticket_fields":[]})");
    return Response::json(R"({"detail":"not found"})", 404);
  }

  // A fault with a hold does not replace the answer: the request is carried out and journaled as
  // usual and just the response is delayed, so the state has changed while the client still waits.
  // A dropped connection is journaled with status 0.
  Response dispatch(const Request& request) {
    const std::string label = label_of(request);
    std::optional<std::chrono::milliseconds> held;
    if (auto fault = fault_for(label, request); fault && fault->hold) {
      held = fault->hold;
    } else if (fault) {
      record(request, label, fault->drop ? 0 : fault->status);
      if (fault->drop) return Response::dropped();
      if (!fault->body.empty()) return Response::text(fault->body, fault->status);
      return Response::json(R"({"detail":"scripted failure"})", fault->status);
    }
    Response response = Response::status_only(404);
    if (label == "api") {
      response = api(request);
    } else if (label == "recordings" && request.method == "POST") {
      auto file = form_file(request.header("Content-Type"), request.body);
      std::unique_lock lock(mutex);
      // The first file to arrive while a refusal is set gives it its name. Retries of that file
      // are then refused, while files with other names are stored.
      if (file && file_refusal && (refused_name.empty() || refused_name == file->first)) {
        refused_name = file->first;
        response = Response::text(file_refusal->second, file_refusal->first);
      } else if (file) {
        objects.push_back(StoredObject{"", file->first, file->second});
        response = Response::status_only(204);
      } else {
        response = Response::text("<Error>MalformedPOSTRequest</Error>", 400);
      }
    } else if (label == "connectivity") {
      response = Response::status_only(204);
    } else if (label == "featuregates") {
      response = Response::json(
          R"({"feature_gates":{"desktop_otel_metric_tracking":{"name":"desktop_otel_metric_tracking","value":true},)"
          R"("desktop_token_refresh_v2":{"name":"desktop_token_refresh_v2","value":true}}})");
    } else if (label == "updates") {
      response = Response::status_only(204);
    } else if (label == "otel" || label == "analytics" || label == "errors") {
      std::lock_guard lock(mutex);
      sink_bodies.push_back(request.body);
      if (label == "otel") ++metrics;
      if (label == "analytics") ++analytics;
      response = label == "analytics" ? Response::text("1") : Response::json("{}");
    }
    record(request, label, response.status);
    if (held) response.with_delay(*held);
    return response;
  }

  // Serves one transcript stream until the client sends "end", the scripted cut falls due, a send
  // fails or read() gives no more messages. The lock is taken for the bookkeeping of a message and
  // released before anything is sent, so a slow client does not hold up other requests.
  void stream(WebSocketSession& session) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = stream_sessions++;
    }
    std::size_t received = 0;
    while (auto message = session.read(std::chrono::minutes(5))) {
      if (!message->binary) continue;
      // The flags ask for the whole input to be one value and for a discarded result in place of
      // an exception, so a malformed message is skipped.
      auto decoded = nlohmann::json::from_msgpack(message->data, true, false);
      if (decoded.is_discarded() || !decoded.is_object()) continue;
      const std::string type = decoded.value("type", "");
      if (type == "end") {
        {
          std::lock_guard lock(mutex);
          ++ends;
          changed.notify_all();
        }
        session.close(1000);
        return;
      }
      if (type != "audio") continue;
      ++received;
      std::size_t turn_number = 0;
      bool cut = false;
      {
        std::lock_guard lock(mutex);
        ++audio_messages;
        if (auto frames_it = decoded.find("audio_frames"); frames_it != decoded.end() && frames_it->is_array()) {
          for (const auto& frame : *frames_it) {
            if (auto s = frame.find("speakers"); s != frame.end() && s->is_array()) {
              for (const auto& speaker : *s) {
                if (speaker.is_object() && speaker.contains("name") && speaker["name"].is_string()) {
                  speakers.push_back(speaker["name"].get<std::string>());
                }
              }
            }
          }
        }
        // Index 0 is the first stream opened; later ones are left to run, so a client can connect
        // again. Because of >=, a limit set after the count has passed it still takes effect at
        // the next audio message. The message that triggers the cut gets no turn.
        if (cut_after && index == 0 && received >= *cut_after) {
          cut = true;
          ++cuts;
        } else if (received % options.turn_every == 0) {
          // With turn_every at 25, messages 25 and 50 of a stream each bring a turn. The number
          // counts over all streams, so it does not start again after a reconnect.
          turn_number = ++turns;
        }
        changed.notify_all();
      }
      if (cut) {
        session.drop();
        return;
      }
      if (turn_number > 0) {
        // Each audio message is counted as 40 ms: after 50 messages the turn ends at 2000 ms and
        // starts at 1000 ms.
        const std::int64_t end_ms = static_cast<std::int64_t>(received) * 40;
        nlohmann::json turn = {
            {"type", "turn"},
            {"data",
             {{"id", fmt::format("turn-{}-{}", index, turn_number)},
              {"text", fmt::format("spoken words number {}", turn_number)},
              {"start_time_ms", end_ms - 1000},
              {"end_time_ms", end_ms},
              {"speaker", "Remote Speaker"},
              {"words", nlohmann::json::array()}}}};
        if (!session.send_text(turn.dump())) return;
      }
    }
  }
};

Backend::Backend() : Backend(Options{}) {}

// The options must be stored first, as host_names() reads the domain for the certificate. The
// tokens can be issued without the lock, since no handler is registered before start().
Backend::Backend(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->certificates = testing::TestCertificates::generate(host_names());
  LoopbackServer::Options server_options;
  server_options.certificates = impl_->certificates;
  impl_->server = std::make_unique<LoopbackServer>(server_options);
  impl_->access = impl_->issue_locked("acc-", kDefaultAccount);
  impl_->refresh = impl_->issue_locked("ref-", kDefaultAccount);
  // The bundle: the machine's roots and this backend's CA.
  impl_->bundle = impl_->certificates->ca_file().parent_path() / "bundle.pem";
  std::ofstream out(impl_->bundle, std::ios::binary | std::ios::trunc);
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  // The extra newline keeps the CA's first line apart from the system file, should that not end in
  // one. If there is no system file, the bundle holds this CA alone.
  if (system) out << system.rdbuf() << "\n";
  out << impl_->certificates->ca_pem();
}

Backend::~Backend() { stop(); }

// Registers the handlers, starts the server and then the relay, which needs the server's port. The
// handlers hold a weak pointer because Impl owns the server that keeps them; a shared one would
// make a cycle and keep Impl alive. A request that comes when Impl is gone gets 503.
void Backend::start() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->server->on("*", "/*", [weak](const Request& request) {
    auto self = weak.lock();
    return self ? self->dispatch(request) : Response::status_only(503);
  });
  impl_->server->on_websocket(
      "/broadcast/app-audio-transcript/*",
      [weak](WebSocketSession& session) {
        if (auto self = weak.lock()) self->stream(session);
      },
      [weak](const Request& request) -> std::optional<Response> {
        auto self = weak.lock();
        if (!self) return Response::status_only(503);
        const std::string label = self->label_of(request);
        if (auto fault = self->fault_for(label, request)) {
          self->record(request, label, fault->status);
          return Response::json(R"({"detail":"scripted failure"})", fault->status);
        }
        if (!self->authorized(request)) {
          self->record(request, label, 401);
          return Response::json(R"({"detail":"not signed in"})", 401);
        }
        self->record(request, label, 101);
        return std::nullopt;
      });
  impl_->server->start();
  if (impl_->options.relay) impl_->relay = std::make_unique<Relay>(impl_->server->port());
}

void Backend::stop() {
  if (impl_) impl_->relay.reset();
  if (impl_ && impl_->server) impl_->server->stop();
}

// The server's own port even when a relay is in use, so a connection made to it goes past the
// relay.
std::uint16_t Backend::port() const { return impl_->server->port(); }

std::vector<std::string> Backend::host_names() const {
  std::vector<std::string> out;
  for (const auto& label : kLabels) out.push_back(label + "." + impl_->options.domain);
  return out;
}

std::map<std::string, std::string> Backend::env() const {
  std::string map;
  for (const auto& name : host_names()) {
    if (!map.empty()) map += ",";
    map += fmt::format("{}:443=127.0.0.1:{}", name, impl_->relay ? impl_->relay->port() : port());
  }
  return {{"PALVREN_TEST_CONNECT_TO", map},
          {"PALVREN_TEST_NO_OUTSIDE_NAMES", "1"},
          {"PALVREN_TEST_NETWORK_GUARD", "1"},
          // The runs read the application's detail on its standard output.
          {"PALVREN_TERMINAL_LOG", "trace"},
          {"SSL_CERT_FILE", impl_->bundle.string()}};
}

const std::string& Backend::access_token() const { return impl_->access; }
const std::string& Backend::refresh_token() const { return impl_->refresh; }

std::string Backend::sign_in_link() const {
  std::lock_guard lock(impl_->mutex);
  return fmt::format("palvren://auth/callback?access_token={}&refresh_token={}", impl_->access, impl_->refresh);
}

// The first call for an account issues its tokens and stores the link; later calls return the same
// link, so signing in again uses the same tokens. The default account is handled before the lock,
// because sign_in_link() takes the same mutex.
std::string Backend::sign_in_link_for(const std::string& account) const {
  if (account == kDefaultAccount) return sign_in_link();
  std::lock_guard lock(impl_->mutex);
  auto [at, added] = impl_->links.try_emplace(account);
  if (added) {
    at->second = fmt::format("palvren://auth/callback?access_token={}&refresh_token={}",
                             impl_->issue_locked("acc-", account), impl_->issue_locked("ref-", account));
  }
  return at->second;
}

std::vector<std::string> Backend::second_account_tokens() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [token, account] : impl_->account_of_token) {
    if (account == kSecondAccount) out.push_back(token);
  }
  return out;
}

std::string Backend::account_of(const JournalEntry& entry) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_locked(entry.authorization);
}

std::vector<std::string> Backend::issued_tokens() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out = impl_->revoked;
  out.insert(out.end(), impl_->issued.begin(), impl_->issued.end());
  return out;
}

// The old tokens are copied to revoked first, so that issued_tokens() still lists them, and the
// new pair must come after clear(), which would remove it. account_of_token is left as it is, so
// account_of() can still name the account behind an earlier request.
void Backend::revoke_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked.insert(impl_->revoked.end(), impl_->issued.begin(), impl_->issued.end());
  impl_->issued.clear();
  impl_->access = impl_->issue_locked("acc-", kDefaultAccount);
  impl_->refresh = impl_->issue_locked("ref-", kDefaultAccount);
}

void Backend::refuse_connections_for(std::chrono::milliseconds length) {
  // The relay exists only with the option set and after start(); a call without it throws.
  if (!impl_->relay) throw std::logic_error("refuse_connections_for needs Options::relay");
  impl_->relay->refuse_for(length);
}

void Backend::refuse_first_file(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->file_refusal = std::make_pair(status, std::move(body));
}

void Backend::lift_file_refusal() {
  std::lock_guard lock(impl_->mutex);
  // The name is kept, so refused_file() can still tell which file it was.
  impl_->file_refusal.reset();
}

std::string Backend::refused_file() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused_name;
}

std::vector<JournalEntry> Backend::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::size_t Backend::count(const std::string& host, const std::string& method, const std::string& path_pattern) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->journal.begin(), impl_->journal.end(), [&](const JournalEntry& e) {
    return (host == "*" || e.host == host) && (method == "*" || e.method == method) && matches(path_pattern, e.path);
  }));
}

std::vector<JournalEntry> Backend::outside_requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<JournalEntry> out;
  for (const auto& e : impl_->journal) {
    if (std::find(kLabels.begin(), kLabels.end(), e.host) == kLabels.end()) out.push_back(e);
  }
  return out;
}

// The condition runs without the lock, because it may call accessors that take it. A change can
// therefore slip in between the check and the wait, and some changes notify nobody, so a wait
// lasts at most 200 ms. With a limit of 500 ms and no wake-up, the checks come at about 0, 200,
// 400 and 500 ms. The last one is made after the deadline, so a change just before it still
// counts.
bool Backend::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    std::unique_lock lock(impl_->mutex);
    if (impl_->changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(200))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      lock.unlock();
      return condition();
    }
  }
}

std::vector<std::string> Backend::sessions_created() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}
std::vector<std::string> Backend::sessions_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}
std::vector<std::string> Backend::recordings_created() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recordings;
}
std::vector<StoredObject> Backend::objects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->objects;
}

std::filesystem::path Backend::save_object(const StoredObject& object, const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  std::string name = object.file_name;
  // Slashes are replaced so that the name stays one file in the folder: "a/b.ogg" becomes
  // "a_b.ogg". An object with the same resulting name overwrites the earlier file.
  std::replace(name.begin(), name.end(), '/', '_');
  const auto path = folder / (name.empty() ? std::string("object.bin") : name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << object.bytes;
  return path;
}

std::vector<std::string> Backend::sink_bodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sink_bodies;
}
std::size_t Backend::metrics_exports() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->metrics;
}
std::size_t Backend::analytics_posts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->analytics;
}
std::size_t Backend::frames_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}
std::vector<std::string> Backend::frame_metadata() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frame_metadata;
}
std::vector<StoredObject> Backend::support_archives() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->support_archives;
}
std::size_t Backend::stream_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_sessions;
}
std::size_t Backend::audio_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->audio_messages;
}
std::size_t Backend::turns_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->turns;
}
std::size_t Backend::end_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ends;
}
std::vector<std::string> Backend::stream_speakers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->speakers;
}
void Backend::cut_stream_after(std::size_t audio_messages) {
  std::lock_guard lock(impl_->mutex);
  impl_->cut_after = audio_messages;
}
std::size_t Backend::streams_cut() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cuts;
}

// fault_hits[i] belongs to faults[i], so both lists grow and are cleared together under the lock.
// Earlier faults are tried first: a broad one hides a narrower one added after it while it
// applies.
void Backend::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
  impl_->fault_hits.push_back(0);
}

// Sets just the status and the time window; the other fields keep the defaults of Fault. The
// window ends by itself, so no clear_faults() is needed afterwards.
void Backend::fail_everything_for(std::chrono::milliseconds length, int status) {
  Fault f;
  f.status = status;
  f.from = Clock::now();
  f.until = f.from + length;
  add_fault(f);
}

void Backend::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
  impl_->fault_hits.clear();
}

}  // namespace palvren::e2e
