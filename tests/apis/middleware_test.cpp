// The back-off retry and traffic-counting layers, driven by a scripted
// innermost layer that answers in place of the network, on a manual clock.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <date/date.h>

#include "apis/middleware/retry_backoff.hpp"
#include "apis/middleware/track_network_io.hpp"
#include "apis/utils/retry.hpp"
#include "logging/log.hpp"
#include "http_client/drive.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace palvren::apis {
namespace {

using namespace std::chrono_literals;
using http::HttpRequest;
using http::HttpResponse;
using http::HttpResult;

HttpResponse reply(int status, http::HeaderMap headers = {}, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Answers each attempt with the next scripted result and records when (on
// the manual clock) and what was asked.
class Script final : public http::Middleware {
 public:
  Script(std::deque<HttpResult> results, rt::ManualClock& clock) : results_(std::move(results)), clock_(clock) {}

  rt::Task<HttpResult> handle(HttpRequest request, http::Extensions, http::Next) override {
    times.push_back(clock_.now());
    bodies.push_back(request.body.bytes());
    HttpResult r = results_.size() > 1 ? results_.front() : results_.back();
    if (results_.size() > 1) results_.pop_front();
    co_return r;
  }

  std::vector<rt::TimePoint> times;
  std::vector<std::string> bodies;

 private:
  std::deque<HttpResult> results_;
  rt::ManualClock& clock_;
};

class NonRewindable final : public http::BodySource {
 public:
  std::uint64_t length() const override { return 3; }
  tl::expected<std::size_t, std::string> read(char*, std::size_t) override { return 0; }
};

struct Chain {
  testing::TestRuntime rt;
  std::shared_ptr<NetworkBytesAccumulator> bytes = std::make_shared<NetworkBytesAccumulator>();
  std::shared_ptr<Script> script;

  HttpResult run(std::deque<HttpResult> results, HttpRequest request, std::uint32_t max_retries = 3) {
    script = std::make_shared<Script>(std::move(results), rt.clock());
    http::ClientWithMiddleware client(http::palvren_http_client(),
                                      {std::make_shared<RetryBackoffMiddleware>(2000ms, 30000ms, max_retries),
                                       std::make_shared<TrackNetworkIoMiddleware>(bytes), script});
    return rt.run_value(client.execute(std::move(request)));
  }
  // Waits between attempts, in whole milliseconds.
  std::vector<long> waits() const {
    std::vector<long> out;
    for (std::size_t i = 1; i < script->times.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(script->times[i] - script->times[i - 1]).count());
    }
    return out;
  }
};

HttpRequest post_json(std::string url = "https://api.palvren.example/sessions") {
  return HttpRequest::post(std::move(url), http::HttpBody::bytes(R"({"a":1})"));
}

TEST(RetryBackoff, RetriesOverloadedRepliesWithDoublingWaits) {
  // A POST or PATCH is repeated only on the answers that say it was not
  // carried out (429, 503); other methods on every 5xx and 429.
  struct Case {
    const char* method;
    std::vector<int> statuses;
    std::vector<long> waits;
    int final_status;
  };
  const Case cases[] = {
      {"GET", {429, 500, 200}, {2000, 4000}, 200},
      {"PUT", {502, 504, 200}, {2000, 4000}, 200},
      {"DELETE", {599, 200}, {2000}, 200},
      {"POST", {429, 503, 200}, {2000, 4000}, 200},
      {"POST", {503, 503, 503, 200}, {2000, 4000, 8000}, 200},
      {"POST", {503, 503, 503, 503, 200}, {2000, 4000, 8000}, 503},  // the last try goes back unchecked
      {"PATCH", {429, 200}, {2000}, 200},
      {"POST", {500, 200}, {}, 500},
      {"POST", {502, 200}, {}, 502},
      {"POST", {504, 200}, {}, 504},
      {"PATCH", {500, 200}, {}, 500},
      {"PATCH", {502, 200}, {}, 502},
      {"POST", {429, 502, 200}, {2000}, 502},
      {"POST", {404}, {}, 404},
      {"GET", {401}, {}, 401},
  };
  for (const auto& c : cases) {
    Chain chain;
    std::deque<HttpResult> results;
    for (int s : c.statuses) results.push_back(reply(s));
    HttpRequest request = post_json();
    request.method = c.method;
    auto result = chain.run(results, std::move(request));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.final_status) << c.method << " " << c.statuses.front();
    EXPECT_EQ(chain.waits(), c.waits) << c.method << " " << c.statuses.front();
    for (const auto& body : chain.script->bodies) EXPECT_EQ(body, R"({"a":1})");  // every copy keeps the body
  }
}

class Lines final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view, log::Level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RetryBackoff, TheRetryWarningNamesTheAddressWithoutQueryOrUserInfo) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://bucket.example/rec/1.wav?X-Amz-Signature=SECRET&X-Amz-Credential=SECRET",
       "retrying GET https://bucket.example/rec/1.wav after status=503 Service Unavailable attempt=1 delay_ms=2000"},
      {"https://user:SECRET@api.palvren.example/p?key=SECRET#frag",
       "retrying GET https://api.palvren.example/p after status=503"},
      {"https://api.palvren.example/a%0Ab%5Cc", "retrying GET https://api.palvren.example/a%0Ab%5Cc after"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Lines>();
    log::install(sink);
    Chain chain;
    auto result = chain.run({reply(503), reply(200)}, HttpRequest::get(c.url));
    log::install(nullptr);
    ASSERT_TRUE(result);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
  }
}

TEST(RetryBackoff, HonoursRetryAfterUpToTheMaximum) {
  // An HTTP date is read against the wall clock, so it is written just before
  // its own run; a slow run may eat into it, hence the wide lower bound.
  const std::string date_10s = "in 10 s";
  const auto http_date_in_10s = [] {
    const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 10s);
    return date::format("%a, %d %b %Y %H:%M:%S GMT", at);
  };
  struct Case {
    std::string retry_after;
    long low, high;  // expected wait range in ms
  };
  const Case cases[] = {
      {"5", 5000, 5000}, {"0", 2000, 2000},   {"+7", 7000, 7000},   {"-7", 2000, 2000},
      {"120", 30000, 30000}, {"soon", 2000, 2000}, {date_10s, 5000, 10000}, {"Tue, 15 Nov 1994 08:12:31 GMT", 2000, 2000},
  };
  for (const auto& c : cases) {
    Chain chain;
    const std::string retry_after = c.retry_after == date_10s ? http_date_in_10s() : c.retry_after;
    auto result = chain.run({reply(429, {{"Retry-After", retry_after}}), reply(200)}, post_json());
    ASSERT_TRUE(result);
    ASSERT_EQ(chain.waits().size(), 1u) << c.retry_after;
    EXPECT_GE(chain.waits()[0], c.low) << c.retry_after;
    EXPECT_LE(chain.waits()[0], c.high) << c.retry_after;
  }
}

TEST(RetryBackoff, NeverRepeatsErrorsOrBodiesThatCannotBeSentAgain) {
  {
    Chain chain;
    auto result = chain.run({tl::unexpected(http::HttpError::make(http::HttpError::Kind::Connect, "refused")), reply(200)},
                            post_json());
    ASSERT_FALSE(result);
    EXPECT_EQ(chain.script->times.size(), 1u);
    EXPECT_EQ(chain.bytes->bytes_sent(), 0u);  // nothing counted without a reply
  }
  {
    Chain chain;
    auto result = chain.run({reply(500), reply(200)},
                            HttpRequest::post("https://x.test/u", http::HttpBody::stream(std::make_shared<NonRewindable>())));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(chain.script->times.size(), 1u);
  }
  {
    Chain chain;
    auto result = chain.run({reply(500), reply(200)}, post_json(), /*max_retries=*/0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
  }
}

TEST(RetryBackoff, DelayFormula) {
  RetryBackoffMiddleware m(2000ms, 30000ms, 3);
  EXPECT_EQ(m.backoff_delay(1), 2000ms);
  EXPECT_EQ(m.backoff_delay(4), 16000ms);
  EXPECT_EQ(m.backoff_delay(5), 30000ms);
  EXPECT_EQ(m.backoff_delay(40), 30000ms);  // no overflow past 2^32
  RetryBackoffMiddleware huge(std::chrono::milliseconds(INT64_MAX / 2), std::chrono::milliseconds::max(), 3);
  EXPECT_EQ(huge.backoff_delay(3), std::chrono::milliseconds::max());
}

TEST(RetryAfter, Parsing) {
  const auto now = std::chrono::sys_days(std::chrono::year{2025} / 3 / 4) + 9h + 30min;
  struct Case {
    std::optional<std::string> value;
    std::optional<long> ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"120", 120000},
      {" \t+7 ", 7000},
      {"-7", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Tue, 04 Mar 2025 09:30:10 GMT", 10000},
      {"4 Mar 2025 10:30:10 +0100", 10000},
      {"Tue, 04 Mar 2025 09:30 GMT", 0},
      {"Tue, 04 Mar 2025 09:29:00 GMT", 0},
      {"Tue, 04 Mar 2025 09:30:05 EST", 5 * 3600 * 1000 + 5000},
      {"Tue, 04 Mar 2025 09:30:10 XYZ", std::nullopt},
      {"2025-03-04T09:30:10Z", std::nullopt},
      {"5\x01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_retry_after(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt,
                               std::chrono::system_clock::time_point(now));
    if (c.ms) {
      ASSERT_TRUE(d) << c.value.value_or("<none>");
      EXPECT_EQ(d->count(), *c.ms) << *c.value;
    } else {
      EXPECT_FALSE(d) << c.value.value_or("<none>");
    }
  }
}

TEST(TrackNetworkIo, EstimatesEveryAttemptThatGotAReply) {
  HttpRequest get = HttpRequest::get("https://api.palvren.example/users/me");
  get.headers.set("accept", "application/json");
  EXPECT_EQ(estimate_request_bytes(get), 52u);
  get.url += "?a=1";
  EXPECT_EQ(estimate_request_bytes(get), 56u);

  EXPECT_EQ(estimate_response_bytes(reply(200, {{"content-length", "2"}}, "{}")), 40u);
  EXPECT_EQ(estimate_response_bytes(reply(599)), 15u + 2u);
  EXPECT_EQ(calculate_header_bytes({{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}}), 2u * (10 + 3 + 4));

  Chain chain;
  HttpRequest request = HttpRequest::get("https://api.palvren.example/users/me");
  request.headers.set("accept", "application/json");
  auto result = chain.run({reply(503), reply(503), reply(503), reply(200, {{"content-length", "2"}}, "{}")}, request);
  ASSERT_TRUE(result);
  EXPECT_EQ(chain.bytes->take_sent(), 4u * 52u);
  EXPECT_EQ(chain.bytes->take_received(), 3u * (34u + 2u) + 40u);  // "HTTP/1.1 503 Service Unavailable\r\n" is 34
  EXPECT_EQ(chain.bytes->bytes_sent(), 0u);                         // taken
}

TEST(BackendChain, RetriesAndCountsOverTheNetworkOnTheManualClock) {
  palvren::testing::TestRuntime rt;
  palvren::testing::LoopbackServer server;
  using palvren::testing::Response;
  server.on_sequence("POST", "/sessions",
                     {Response::status_only(429), Response::status_only(503), Response::json(R"({"id":"s1"})", 201)});
  server.start();
  auto bytes = std::make_shared<NetworkBytesAccumulator>();
  http::HttpClientOptions options;
  options.tls.extra_ca_file = server.ca_file();
  http::ClientWithMiddleware client(http::HttpClient::create(options).value(),
                                    {std::make_shared<RetryBackoffMiddleware>(2000ms, 30000ms, 3),
                                     std::make_shared<TrackNetworkIoMiddleware>(bytes)});
  palvren::testing::DriveLog log;
  auto result = palvren::testing::drive(rt, client.execute(post_json(server.url("/sessions"))), &log);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"id":"s1"})");
  EXPECT_EQ(log.clock_moves, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  ASSERT_EQ(server.request_count(), 3u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.body, R"({"a":1})");
  // Three attempts with replies: "POST /sessions HTTP/1.1\r\n" (25) + 7 body + 2 each.
  EXPECT_EQ(bytes->take_sent(), 3u * (25u + 7u + 2u));
  EXPECT_GT(bytes->take_received(), 0u);
}

TEST(BackendChain, FactoryClientsTrustTheTestCaOnlyWhenTold) {
  palvren::testing::TestRuntime rt;
  palvren::testing::LoopbackServer server;
  server.on("GET", "/users/me", palvren::testing::Response::json("{}"));
  server.start();
  auto before = palvren::testing::drive(rt, http::palvren_http_client().send(HttpRequest::get(server.url("/users/me"))));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, http::HttpError::Kind::Tls);
  http::trust_extra_ca_for_testing(server.ca_pem());
  auto after = palvren::testing::drive(rt, http::palvren_http_client().send(HttpRequest::get(server.url("/users/me"))));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace palvren::apis
