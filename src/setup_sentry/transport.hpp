#pragma once
// How envelopes reach the service. HttpTransport posts them from one
// background thread, one at a time, out of a bounded queue: a full queue
// drops the new envelope, so reporting never holds up or grows without
// bound in the application. Nothing waits for delivery except flush().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "setup_sentry/dsn.hpp"
#include "setup_sentry/envelope.hpp"

namespace palvren::sentry {

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues the envelope; never blocks for the network.
  virtual void send(Envelope envelope) = 0;
  // Waits until everything queued so far was sent (or given up), at most
  // `timeout`; false when that did not happen in time.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Sends the envelope now, beside the queue, and waits at most `timeout`
  // for the answer: true only when the service accepted it. What must not
  // be lost (a crash dump) is deleted only after this said true. Default:
  // queue it and flush.
  virtual bool send_confirmed(Envelope envelope, std::chrono::milliseconds timeout) {
    send(std::move(envelope));
    return flush(timeout);
  }
};

struct HttpTransportOptions {
  Dsn dsn;
  std::string client_name = "palvren-native/1.0";
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Further trusted CA (PEM file), e.g. a test server's.
  std::optional<std::filesystem::path> extra_ca_file;
};

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(HttpTransportOptions options);
  // Gives what is still queued one second, then cancels the request in
  // flight and stops the thread.
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  void send(Envelope envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;
  // True only on a 2xx answer within `timeout`.
  bool send_confirmed(Envelope envelope, std::chrono::milliseconds timeout) override;

  // Envelopes dropped because the queue was full.
  std::uint64_t dropped() const;
  // Envelopes the service accepted (2xx).
  std::uint64_t delivered() const;

  struct Sender;

 private:
  HttpTransportOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t delivered_ = 0;
  std::unique_ptr<Sender> sender_;
  std::thread thread_;

  void run();
};

}  // namespace palvren::sentry
