#pragma once
// Repeats a request whose reply says the server is overloaded or failing
// (429 or 5xx; for POST and PATCH only 429 and 503, the answers that say
// the request was not carried out, so no session or recording is created
// twice): waits as long as its Retry-After asks (at most max_delay),
// else base_delay * 2^(attempt-1) (at most max_delay), and after max_retries
// such replies sends one last, unchecked try. Transport errors and requests
// whose body cannot be sent again are never repeated. Waits run on the
// runtime's clock and suspend only the request's own task. The warning of a
// retry names the address without its query.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http_client/middleware.hpp"

namespace palvren::apis {

class RetryBackoffMiddleware final : public http::Middleware {
 public:
  RetryBackoffMiddleware(std::chrono::milliseconds base_delay, std::chrono::milliseconds max_delay,
                         std::uint32_t max_retries)
      : base_delay_(base_delay), max_delay_(max_delay), max_retries_(max_retries) {}

  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override;

  // The wait before attempt `attempt` + 1 without a usable Retry-After.
  std::chrono::milliseconds backoff_delay(std::uint32_t attempt) const;

  std::chrono::milliseconds base_delay() const { return base_delay_; }
  std::chrono::milliseconds max_delay() const { return max_delay_; }
  std::uint32_t max_retries() const { return max_retries_; }

 private:
  std::chrono::milliseconds base_delay_;
  std::chrono::milliseconds max_delay_;
  std::uint32_t max_retries_;
};

bool is_retryable_status(int status);
// Whether a reply with `status` to a request of `method` is repeated.
bool is_retryable_status(std::string_view method, int status);

}  // namespace palvren::apis
