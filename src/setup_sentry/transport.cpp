/*
 * Posts serialized envelopes over HTTP from a worker thread that owns the sending side of a queue.
 * send() appends a body, run() takes it off, spawns Sender::post on a small runtime and waits on a
 * Completion for the answer. send_confirmed() takes the same route without the queue, on the
 * caller's thread. mutex_ guards the queue, flags and counters, and cv_ wakes both the worker and
 * flush().
 */
#include "setup_sentry/transport.hpp"

#include "http_client/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace palvren::sentry {

// The HTTP side, kept out of the header.
struct HttpTransport::Sender {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1, .name = "sentry-tx"}};
  std::optional<http::HttpClient> client;

  // Shared by the waiting thread and the posting task through a shared_ptr, so it stays valid
  // whichever lets go first.
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool accepted = false;
  };

  static rt::Task<void> post(http::HttpClient client, http::HttpRequest request,
                             std::shared_ptr<Completion> completion) {
    auto sending = client.send(std::move(request));
    http::HttpResult result = co_await std::move(sending);
    std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->accepted = result && result->is_success();
    completion->cv.notify_all();
  }
};

HttpTransport::HttpTransport(HttpTransportOptions options)
    : options_(std::move(options)), sender_(std::make_unique<Sender>()) {
  http::HttpClientOptions client_options;
  client_options.user_agent = options_.client_name;
  client_options.connect_timeout = std::chrono::seconds(10);
  client_options.timeout = options_.request_timeout;
  if (options_.extra_ca_file) client_options.tls.extra_ca_file = *options_.extra_ca_file;
  // On failure the client stays empty: send() then counts each envelope as dropped and
  // send_confirmed() returns false.
  if (auto client = http::HttpClient::create(client_options)) sender_->client = std::move(*client);
  // Started last, because run() uses the options and the sender from its first envelope on.
  thread_ = std::thread([this] { run(); });
}

HttpTransport::~HttpTransport() {
  flush(std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The worker spawns tasks on the runtime, so it has to be joined before the runtime shuts down.
  if (thread_.joinable()) thread_.join();
  sender_->runtime.shutdown();
}

void HttpTransport::send(Envelope envelope) {
  // Serialized before locking, so a large envelope does not hold up the other users of mutex_.
  std::string body = envelope.serialize();
  {
    std::lock_guard lock(mutex_);
    // Stopping and a missing client count as drops too. The envelope in flight has left the queue
    // and takes no place in it.
    if (stopping_ || queue_.size() >= options_.queue_capacity || !sender_->client) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(body));
  }
  cv_.notify_all();
}

bool HttpTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since the last envelope may still be on its way.
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
}

bool HttpTransport::send_confirmed(Envelope envelope, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !sender_->client) return false;
  }
  http::HttpRequest request =
      http::HttpRequest::post(options_.dsn.envelope_url(), http::HttpBody::bytes(envelope.serialize()));
  request.headers.set("content-type", "application/x-sentry-envelope");
  request.headers.set("x-sentry-auth", options_.dsn.auth_header(options_.client_name));
  auto completion = std::make_shared<Sender::Completion>();
  rt::JoinHandle<void> handle = sender_->runtime.spawn(Sender::post(*sender_->client, std::move(request), completion));
  bool accepted = false;
  {
    std::unique_lock done_lock(completion->mutex);
    // The predicate covers an answer that arrives before the wait begins.
    completion->cv.wait_for(done_lock, timeout, [&] { return completion->done; });
    accepted = completion->done && completion->accepted;
  }
  if (!handle.is_finished()) handle.abort();
  handle.wait();
  if (accepted) {
    std::lock_guard lock(mutex_);
    ++delivered_;
  }
  return accepted;
}

std::uint64_t HttpTransport::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t HttpTransport::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void HttpTransport::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Checked before the queue, so envelopes still waiting at this point are not sent.
    if (stopping_) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop; otherwise flush() could see an empty queue and return
    // too early.
    in_flight_ = true;
    lock.unlock();

    http::HttpRequest request = http::HttpRequest::post(options_.dsn.envelope_url(), http::HttpBody::bytes(std::move(body)));
    request.headers.set("content-type", "application/x-sentry-envelope");
    request.headers.set("x-sentry-auth", options_.dsn.auth_header(options_.client_name));
    auto completion = std::make_shared<Sender::Completion>();
    rt::JoinHandle<void> handle = sender_->runtime.spawn(Sender::post(*sender_->client, std::move(request), completion));
    bool accepted = false;
    {
      std::unique_lock done_lock(completion->mutex);
      // Wakes on completion; the stop flag is checked every 100 ms so that
      // shutting down never waits for a slow service.
      while (!completion->done) {
        completion->cv.wait_for(done_lock, std::chrono::milliseconds(100));
        if (completion->done) break;
        // Lock order is the completion's mutex, then mutex_. The worker released mutex_ above, and
        // nothing here takes the two the other way round.
        std::lock_guard stop_lock(mutex_);
        if (stopping_) break;
      }
      accepted = completion->done && completion->accepted;
    }
    if (!handle.is_finished()) handle.abort();
    handle.wait();

    lock.lock();
    in_flight_ = false;
    if (accepted) ++delivered_;
    // Wakes flush(), which waits on the same condition variable as this loop.
    cv_.notify_all();
  }
}

}  // namespace palvren::sentry
