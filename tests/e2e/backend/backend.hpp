#pragma once
// The whole backend of the application on one loopback server, for runs of
// the real executable: the API, the live-transcription WebSocket, the
// presigned object storage, the metrics, analytics and error-report sinks,
// the feature gates, the connectivity probe and an update manifest that
// offers nothing. The executable reaches it under the deployment host names
// (env(): the host map, the CA bundle, the guard that refuses any other
// name). Every request goes into a journal; faults are scripted per route
// and time.
//
//   palvren::e2e::Backend backend;
//   backend.start();
//   Subprocess app(PALVREN_DESKTOP, {}, backend.env());
//   backend.wait_until([&] { return backend.count("api", "POST", "/sessions") == 1; });
//
// Handlers run on the server's thread; the accessors may be called from any
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvren::e2e {

using Clock = std::chrono::steady_clock;

// One request as the backend saw it. `host` is the deployment label
// ("api", "recordings", "connectivity", "featuregates", "analytics",
// "otel", "errors", "updates"), or the full Host header for any other name.
struct JournalEntry {
  std::string host;
  std::string method;
  std::string path;
  std::string target;
  int status = 0;  // 0: dropped without an answer; 101: WebSocket accepted
  Clock::time_point at;
  std::string body;
  std::string authorization;
};

// An object the storage form delivered.
struct StoredObject {
  std::string key;
  std::string file_name;
  std::string bytes;
};

// A scripted fault: requests matching host ("*": any), method ("*": any)
// and path pattern (exact, or a prefix ending in '*') between `from` and
// `until` get `status` with `body` (empty: a JSON "scripted failure"), or no
// answer at all when `drop`.
struct Fault {
  std::string host = "*";
  std::string method = "*";
  std::string path = "*";
  int status = 500;
  std::string body;
  bool drop = false;
  Clock::time_point from = Clock::time_point::min();
  Clock::time_point until = Clock::time_point::max();
  // The fault answers at most this many requests (0: no limit).
  std::size_t times = 0;
  // Instead of failing: the request is answered as without the fault, only
  // this much later (held while the test acts on the client).
  std::optional<std::chrono::milliseconds> hold;
};

// One message the transcription stream received from the client.
struct StreamAudio {
  std::size_t session = 0;  // index of the WebSocket session
  std::vector<std::string> speakers;
};

class Backend {
 public:
  struct Options {
    std::string domain = "palvren.example";
    // The stream sends a transcript turn after every this many audio
    // messages (40 ms each: 25 = one second of audio).
    std::size_t turn_every = 50;
    // The executable reaches the server through a relay of the backend's
    // own, which refuse_connections_for() can close.
    bool relay = false;
  };

  Backend();
  explicit Backend(Options options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void start();
  void stop();
  std::uint16_t port() const;

  // The deployment host names, "api.<domain>" …
  std::vector<std::string> host_names() const;
  // The environment that points the executable here: PALVREN_TEST_CONNECT_TO
  // (every deployment host on 443), PALVREN_TEST_NO_OUTSIDE_NAMES,
  // PALVREN_TEST_NETWORK_GUARD and SSL_CERT_FILE (a bundle holding the CA
  // of this backend's certificate).
  std::map<std::string, std::string> env() const;

  // The tokens of this run (random per backend) and the sign-in link that
  // hands them over. Every token the backend ever issued is in
  // issued_tokens().
  const std::string& access_token() const;
  const std::string& refresh_token() const;
  std::string sign_in_link() const;
  std::vector<std::string> issued_tokens() const;
  // Accounts: every token belongs to one ("u-e2e" for the pair above), a
  // refresh keeps the account of the token it was asked with, and
  // GET /users/me answers that account's user. Another account's link
  // carries a pair of that account's own, made on the first call.
  static constexpr const char* kDefaultAccount = "u-e2e";
  std::string sign_in_link_for(const std::string& account) const;
  // The account whose token an entry carried (empty: none, or unknown).
  std::string account_of(const JournalEntry& entry) const;
  // The second account of the runs that need just one more ("u-e2e-b"):
  // its link (the same on every call) and every token issued to it so far.
  static constexpr const char* kSecondAccount = "u-e2e-b";
  std::string second_account_sign_in_link() { return sign_in_link_for(kSecondAccount); }
  std::vector<std::string> second_account_tokens() const;

  // ---- journal ------------------------------------------------------------------
  std::vector<JournalEntry> journal() const;
  std::size_t count(const std::string& host, const std::string& method, const std::string& path_pattern) const;
  // Entries whose host is not one of the deployment labels.
  std::vector<JournalEntry> outside_requests() const;
  // Calls `condition` until it holds (true) or `limit` passes (false); wakes
  // up on every request.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;

  // ---- state --------------------------------------------------------------------
  std::vector<std::string> sessions_created() const;
  std::vector<std::string> sessions_ended() const;
  // Bodies of POST /recordings, in order (one per backend recording).
  std::vector<std::string> recordings_created() const;
  std::vector<StoredObject> objects() const;
  // Writes an object to `folder` (to decode it) and gives the path.
  std::filesystem::path save_object(const StoredObject& object, const std::filesystem::path& folder) const;
  // Every body the metrics, analytics and error-report sinks received.
  std::vector<std::string> sink_bodies() const;
  std::size_t metrics_exports() const;
  std::size_t analytics_posts() const;
  // Frame uploads (POST /sessions/<id>/audio/<frame>) and the frame
  // metadata bodies.
  std::size_t frames_received() const;
  std::vector<std::string> frame_metadata() const;
  // The log archives support requests carried (their file parts).
  std::vector<StoredObject> support_archives() const;

  // ---- the transcription stream ------------------------------------------------------
  std::size_t stream_sessions() const;
  std::size_t audio_messages() const;
  std::size_t turns_sent() const;
  std::size_t end_messages() const;
  std::vector<std::string> stream_speakers() const;
  // The first stream session is cut (TCP dropped, no close frame) once it
  // has received this many audio messages.
  void cut_stream_after(std::size_t audio_messages);
  std::size_t streams_cut() const;

  // ---- faults ---------------------------------------------------------------------
  // Every connection refused (and the open ones cut) from now for `length`
  // (Options::relay only).
  void refuse_connections_for(std::chrono::milliseconds length);
  // Storage refuses, with `status` and `body`, every post of the first file
  // name it is sent from now on (an item's later attempts carry the same
  // name), until lift_file_refusal(); other files are stored.
  void refuse_first_file(int status, std::string body);
  void lift_file_refusal();
  // The refused file's name (empty before one came).
  std::string refused_file() const;
  // "Sign out everywhere": every token issued so far is refused from now on
  // (401, refreshes included); the sign-in link carries a fresh pair.
  void revoke_tokens();
  void add_fault(Fault fault);
  // 500 for every request, now until now + `length`.
  void fail_everything_for(std::chrono::milliseconds length, int status = 500);
  void clear_faults();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvren::e2e
