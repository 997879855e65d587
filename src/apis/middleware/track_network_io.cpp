/*
 * Wraps each pass through the chain and adds estimated request and reply sizes to shared counters.
 * The sizes are rebuilt from the start line, the headers and the known body length, not measured
 * on the wire. handle copies the shared accumulator into the coroutine, so the counters live until
 * the task is done.
 */
#include "apis/middleware/track_network_io.hpp"

#include <fmt/format.h>

#include "http_client/status.hpp"
#include "http_client/url.hpp"

namespace palvren::apis {
namespace {

rt::Task<http::HttpResult> count_attempt(std::shared_ptr<NetworkBytesAccumulator> accumulator,
                                         http::HttpRequest request, http::Extensions extensions, http::Next next) {
  // Measured first, because the next line moves the request away.
  const std::uint64_t sent = estimate_request_bytes(request);
  auto attempt = next.run(std::move(request), std::move(extensions));  // not inside co_await (g++ 12)
  auto result = co_await std::move(attempt);
  if (result) {
    accumulator->add_sent(sent);
    accumulator->add_received(estimate_response_bytes(*result));
  }
  co_return result;
}

}  // namespace

std::uint64_t calculate_header_bytes(const http::HeaderMap& headers) {
  std::uint64_t total = 0;
  // A header "host" with value "a.b" counts 4 + 3 + 4 = 11 bytes.
  for (const auto& [name, value] : headers) total += name.size() + value.size() + 4;
  return total;
}

std::uint64_t estimate_request_bytes(const http::HttpRequest& request) {
  auto parts = http::parse_http_url(request.url);
  const std::string target = parts ? http::path_and_query(*parts) : std::string("/");
  const std::string line = fmt::format("{} {} HTTP/1.1\r\n", request.method, target);
  // The final 2 is the blank line after the headers; a body of unknown length counts as 0.
  return line.size() + calculate_header_bytes(request.headers) + request.body.memory_length().value_or(0) + 2;
}

std::uint64_t estimate_response_bytes(const http::HttpResponse& response) {
  const std::string line = fmt::format("HTTP/1.1 {} {}\r\n", response.status, http::reason_phrase(response.status));
  return line.size() + calculate_header_bytes(response.headers) + response.content_length().value_or(0) + 2;
}

rt::Task<http::HttpResult> TrackNetworkIoMiddleware::handle(http::HttpRequest request, http::Extensions extensions,
                                                            http::Next next) {
  return count_attempt(accumulator_, std::move(request), std::move(extensions), std::move(next));
}

}  // namespace palvren::apis
