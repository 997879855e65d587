#pragma once
// Estimated traffic of the backend client: request and reply sizes of every
// attempt that got a reply, added to shared counters that the resource
// monitor takes (and sets back to 0) once a minute.

#include <atomic>
#include <cstdint>
#include <memory>

#include "http_client/middleware.hpp"

namespace palvren::apis {

class NetworkBytesAccumulator {
 public:
  void add_sent(std::uint64_t n) { bytes_sent_.fetch_add(n, std::memory_order_relaxed); }
  void add_received(std::uint64_t n) { bytes_received_.fetch_add(n, std::memory_order_relaxed); }

  // Each counter's value, set back to 0 in the same atomic step.
  std::uint64_t take_sent() { return bytes_sent_.exchange(0, std::memory_order_relaxed); }
  std::uint64_t take_received() { return bytes_received_.exchange(0, std::memory_order_relaxed); }

  std::uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
};

// Sum over every value of every header of name + value + 4 (": " and CR LF).
std::uint64_t calculate_header_bytes(const http::HeaderMap& headers);

// "{method} {path[?query]} HTTP/1.1\r\n" + headers + in-memory body + 2.
std::uint64_t estimate_request_bytes(const http::HttpRequest& request);
// "HTTP/1.1 {status} {reason}\r\n" + headers + declared content length + 2.
std::uint64_t estimate_response_bytes(const http::HttpResponse& response);

class TrackNetworkIoMiddleware final : public http::Middleware {
 public:
  explicit TrackNetworkIoMiddleware(std::shared_ptr<NetworkBytesAccumulator> accumulator)
      : accumulator_(std::move(accumulator)) {}

  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override;

  const std::shared_ptr<NetworkBytesAccumulator>& accumulator() const { return accumulator_; }

 private:
  std::shared_ptr<NetworkBytesAccumulator> accumulator_;
};

}  // namespace palvren::apis
