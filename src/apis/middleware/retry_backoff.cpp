/*
 * Sends a request down the middleware chain and sends it again while the reply's status permits.
 * handle starts a coroutine that keeps a copy of the request before each send, since sending uses
 * the request up. After a retryable reply it sleeps for the Retry-After time or for backoff_delay,
 * then loops; with max_retries 3 at most four sends happen.
 */
#include "apis/middleware/retry_backoff.hpp"

#include <limits>

#include "apis/utils/retry.hpp"
#include "http_client/status.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"
#include "utils/log_text.hpp"

namespace palvren::apis {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::apis::middleware::retry_backoff";

// self is a plain pointer read again after each resume, so the middleware must outlive the task;
// the other arguments live by value in the coroutine frame.
rt::Task<http::HttpResult> retry_loop(const RetryBackoffMiddleware* self, http::HttpRequest request,
                                      http::Extensions extensions, http::Next next) {
  for (std::uint32_t attempt = 1; attempt <= self->max_retries(); ++attempt) {
    auto copy = request.try_clone();
    // Tasks are made outside co_await expressions: g++ 12 may destroy their
    // temporaries (the arguments) twice.
    auto attempt_task = next.run(std::move(request), extensions);
    auto result = co_await std::move(attempt_task);
    // The order matters: result is tested before its status is read, and copy before its method.
    if (!result || !copy || !is_retryable_status(copy->method, result->status)) co_return result;

    std::chrono::milliseconds delay = self->backoff_delay(attempt);
    // A Retry-After that is missing, unreadable or zero leaves the computed delay in place.
    if (auto asked = parse_retry_after(result->headers.get("retry-after")); asked && asked->count() > 0) {
      delay = std::min(*asked, self->max_delay());
    }
    log::warn(kTarget, "[RetryBackoffMiddleware] retrying {} {} after status={} attempt={} delay_ms={}", util::escape_for_log(copy->method),
              util::address_for_log(copy->url), http::status_text(result->status), attempt, delay.count());
    co_await rt::sleep(delay);
    request = std::move(*copy);
  }
  auto last_task = next.run(std::move(request), std::move(extensions));
  auto last = co_await std::move(last_task);
  co_return last;
}

}  // namespace

bool is_retryable_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

bool is_retryable_status(std::string_view method, int status) {
  // A POST or PATCH that got a 5xx may have been carried out before the
  // failure: only the answers that say it was not (429, 503) are repeated.
  if (method == "POST" || method == "PATCH") return status == 429 || status == 503;
  return is_retryable_status(status);
}

std::chrono::milliseconds RetryBackoffMiddleware::backoff_delay(std::uint32_t attempt) const {
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // Capping the factor keeps the shift below 32 bits: attempt 4 gives exponent 3 and factor 8.
  const std::uint64_t factor = exponent >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << exponent);
  // A negative base counts as 0, and the base != 0 test below then avoids dividing by zero.
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(base_delay_.count(), 0));
  const auto cap = std::numeric_limits<std::int64_t>::max();
  // A product beyond the largest duration counts as the largest.
  const std::int64_t product = base != 0 && factor > static_cast<std::uint64_t>(cap) / base
                                   ? cap
                                   : static_cast<std::int64_t>(base * factor);
  return std::min(std::chrono::milliseconds(product), max_delay_);
}

rt::Task<http::HttpResult> RetryBackoffMiddleware::handle(http::HttpRequest request, http::Extensions extensions,
                                                          http::Next next) {
  return retry_loop(this, std::move(request), std::move(extensions), std::move(next));
}

}  // namespace palvren::apis
