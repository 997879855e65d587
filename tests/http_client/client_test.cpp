// The HTTP client against the loopback HTTPS server: replies, request shape,
// TLS trust, time-outs, broken transfers, cancellation and progress.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "http_client/client.hpp"
#include "http_client/drive.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "runtime/time.hpp"
#include "support/loopback_server.hpp"

namespace palvren::http {
namespace {

using namespace std::chrono_literals;
using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using Kind = HttpError::Kind;

// Google Test builds a new fixture for each test, so no routes, request counts or runtime state
// carry over from one test to the next. The server is declared after the runtime and is therefore
// destroyed before it; clients made inside a test body go before both.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }

  // Adds the server's CA to the caller's options, so a test names just the option it is about and
  // still passes the TLS check. A test that wants an untrusting client has to call
  // HttpClient::create itself.
  HttpClient client(HttpClientOptions options = {}) {
    options.tls.extra_ca_file = server.ca_file();
    return HttpClient::create(std::move(options)).value();
  }
  // Runs the send on the fixture's runtime and hands back its finished result, so the tests read
  // as plain sequential code.
  HttpResult send(const HttpClient& c, HttpRequest request) { return palvren::testing::drive(rt, c.send(std::move(request))); }
  // Makes a new client for each call. Tests that need two requests to share one client's state
  // keep a client of their own and use send.
  HttpResult get(std::string_view path) { return send(client(), HttpRequest::get(server.url(path))); }

  palvren::testing::TestRuntime rt;
  LoopbackServer server;
};

TEST_F(HttpClientTest, RepliesOfAnyStatusAreResponses) {
  server.on("GET", "/json", Response::json(R"({"id":"u1"})").with_header("X-Thing", "a"));
  server.on("GET", "/missing", Response::text("nope", 404));
  server.on("GET", "/boom", Response::status_only(500));
  // The length 10 (three raw bytes and the seven letters of "garbage") is given because the text
  // starts with a NUL byte; built from the pointer alone, the string would be empty.
  server.on("GET", "/garbage", Response::bytes(std::string("\x00\xff\x10garbage", 10)));
  server.on("GET", "/empty", Response::status_only(204));
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/json", 200, R"({"id":"u1"})"},
      {"/missing", 404, "nope"},
      {"/boom", 500, ""},
      {"/garbage", 200, std::string("\x00\xff\x10garbage", 10)},
      {"/empty", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->url, server.url(c.path));
  }
  // The look-up spells the name differently from the server's X-Thing, so it passes only when
  // names are matched without regard to case. The length is that of the JSON text: 11 characters.
  auto r = get("/json");
  EXPECT_EQ(r->headers.get("x-THING"), "a");
  EXPECT_EQ(r->content_length(), 11u);
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a known reason phrase is shown as the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

TEST_F(HttpClientTest, BodiesPastTheClientsLimitAreRefused) {
  server.on("GET", "/1000", Response::bytes(std::string(1000, 'a')));
  server.on("GET", "/1001", Response::bytes(std::string(1001, 'a')));
  server.on("GET", "/64m", Response::bytes(std::string(64u << 20, 'z')));
  // The limit is inclusive: a body of exactly 1000 bytes is delivered, and one byte more turns the
  // whole reply into an error instead of a shortened body.
  const auto small = client({.max_response_bytes = 1000});
  auto fits = send(small, HttpRequest::get(server.url("/1000")));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), 1000u);
  auto over = send(small, HttpRequest::get(server.url("/1001")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_EQ(over.error().display(), "response too large: the body exceeds the limit of 1000 bytes");

  // The default limit, 16 MiB, against a 64 MiB reply.
  auto huge = get("/64m");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::TooLarge);
  EXPECT_EQ(huge.error().display(), "response too large: the body exceeds the limit of 16777216 bytes");
}

TEST_F(HttpClientTest, SendsTheRequestAsWritten) {
  server.on("*", "/echo", Response::status_only(200));
  auto c = client({.user_agent = "palvren-test/1"});

  HttpRequest post = HttpRequest::post(server.url("/echo?x=1"), HttpBody::bytes(std::string(5000, 'b')));
  // append keeps both values as separate fields in their order, and an empty value set on purpose
  // must still travel as a header.
  post.headers.append("X-Multi", "1");
  post.headers.append("X-Multi", "2");
  post.headers.set("X-Empty", "");
  ASSERT_TRUE(send(c, post));
  auto seen = server.last_request().value();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.body, std::string(5000, 'b'));
  EXPECT_EQ(seen.headers.all("x-multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(seen.headers.contains("x-empty"));
  // With an Expect header the client would ask for the server's go-ahead before sending the body;
  // a POST of 5000 bytes must go out without that step.
  EXPECT_FALSE(seen.headers.contains("expect"));
  EXPECT_FALSE(seen.headers.contains("content-type"));  // none was given
  EXPECT_EQ(seen.header("user-agent"), "palvren-test/1");

  for (const char* method : {"PUT", "PATCH", "DELETE", "GET"}) {
    HttpRequest r;
    r.method = method;
    r.url = server.url("/echo");
    ASSERT_TRUE(send(c, r)) << method;
    auto s = server.last_request().value();
    EXPECT_EQ(s.method, method);
    EXPECT_EQ(s.body, "");
    // A PUT or PATCH without a body must still state a length of zero, so that the server knows
    // nothing follows the headers.
    if (std::string_view(method) == "PUT" || std::string_view(method) == "PATCH") {
      EXPECT_EQ(s.header("content-length"), "0");
    }
  }
}

TEST_F(HttpClientTest, RefusesWhatCannotBeSentWithoutSendingIt) {
  auto c = client();
  struct Case {
    HttpRequest request;
    Kind kind;
  };
  HttpRequest injected = HttpRequest::get(server.url("/x"));
  // Written out as it stands, the line break would end X-A after "1" and make the rest a header of
  // its own, so the request has to be refused as a whole.
  injected.headers.set("X-A", "1\r\nX-Injected: 2");
  HttpRequest bad_method = HttpRequest::get(server.url("/x"));
  // The space would split the method in the request line, where spaces separate method, target and
  // version.
  bad_method.method = "GE T";
  const Case cases[] = {
      {HttpRequest::get("ftp://127.0.0.1/x"), Kind::InvalidUrl},
      {HttpRequest::get("file:///etc/passwd"), Kind::InvalidUrl},
      {HttpRequest::get("not a url"), Kind::InvalidUrl},
      {injected, Kind::InvalidRequest},
      {bad_method, Kind::InvalidRequest},
  };
  for (const auto& c2 : cases) {
    auto r = send(c, c2.request);
    ASSERT_FALSE(r) << c2.request.url;
    EXPECT_EQ(r.error().kind, c2.kind) << r.error().display();
  }
  // The error kinds alone do not show when the refusal came; the count proves that no request
  // reached the server in any of the cases.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, TrustsOnlyItsRoots) {
  server.on("GET", "/x", Response::text("ok"));
  // Made without the fixture's helper, so it lacks the server's CA and has to reject the
  // certificate.
  auto untrusting = HttpClient::create({}).value();
  auto first = send(untrusting, HttpRequest::get(server.url("/x")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::Tls) << first.error().display();

  // A trusting client's open connection is never lent to another client.
  ASSERT_TRUE(get("/x"));
  auto again = send(untrusting, HttpRequest::get(server.url("/x")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Tls);

  // A host name the certificate does not name is refused too.
  auto wrong_name = send(client(), HttpRequest::get("https://127.0.0.2:" + std::to_string(server.port()) + "/x"));
  // This client does trust the CA and uses the right port; the address is what differs. Any kind
  // of error passes here.
  ASSERT_FALSE(wrong_name);

  // An unreadable CA file makes the creation of the client fail, before there is any request to
  // send.
  auto bad_ca = HttpClient::create({.tls = {.extra_ca_file = "/nonexistent/ca.pem"}});
  ASSERT_FALSE(bad_ca);
  EXPECT_EQ(bad_ca.error().kind, Kind::Tls);
}

TEST_F(HttpClientTest, ConnectionFailures) {
  // Starting the server yields a URL with a real port; stopping it again leaves that port with no
  // listener. The URL has to be taken in between.
  LoopbackServer closed;
  closed.start();
  const auto url = closed.url("/x");
  closed.stop();
  auto refused = send(client(), HttpRequest::get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect) << refused.error().display();

  server.on("GET", "/drop", Response::dropped());
  // A body that breaks off must come back as an error, not as a response holding the part that did
  // arrive.
  server.on("GET", "/cut", Response::bytes(std::string(1000, 'x')).with_truncated_body(100));
  auto dropped = get("/drop");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::Receive) << dropped.error().display();
  auto cut = get("/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::Receive) << cut.error().display();
}

TEST_F(HttpClientTest, StalledTransfersAreAbortedAndSlowOnesGoOn) {
  server.on("GET", "/stall", Response::text("late").with_delay(10s));
  server.on("GET", "/slow", Response::text(std::string(40, 's')).with_slow_body(4, 100ms));
  // The limit judges the rate, not the total time. The /stall reply sends nothing for 10 s and
  // trips it after about one; the /slow body comes as ten pieces of 4 bytes 100 ms apart, about a
  // second in all, and must get through because bytes keep flowing.
  auto c = client({.low_speed = LowSpeedLimit{1, 1s}});
  auto stalled = send(c, HttpRequest::get(server.url("/stall")));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::Timeout) << stalled.error().display();

  auto slow = send(c, HttpRequest::get(server.url("/slow")));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, std::string(40, 's'));

  HttpRequest limited = HttpRequest::get(server.url("/stall"));
  // This client has no low-speed option set by the test, so the request's own 200 ms is what has
  // to end the wait.
  limited.timeout = 200ms;
  auto timed_out = send(client(), limited);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is_timeout());
}

TEST_F(HttpClientTest, CancellingTheTaskStopsTheTransfer) {
  server.on("GET", "/stall", Response::text("late").with_delay(10s));
  server.on("GET", "/ok", Response::text("ok"));
  auto c = client();
  auto handle = rt.spawn(c.send(HttpRequest::get(server.url("/stall"))));
  // Polls by hand until the server has seen the request, so that the abort meets a transfer in
  // flight. Aborting straight after the spawn could cancel a task that had sent nothing yet.
  while (server.request_count() == 0) {
    rt.poll();
    std::this_thread::sleep_for(1ms);
  }
  const auto started = std::chrono::steady_clock::now();
  handle.abort();
  auto result = palvren::testing::drive_join(rt, handle);
  // Well under the reply's 10 s delay, so the test cannot pass by waiting for the transfer to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Two outcomes count as cancelled: the join itself reports no result, or the task finished with
  // the client's own cancellation error.
  EXPECT_TRUE(!result || (!*result && result->error().is_cancelled()));

  // A time limit on the task's clock cancels the same way.
  auto limited = palvren::testing::drive(rt, rt::timeout(30s, c.send(HttpRequest::get(server.url("/stall")))));
  // The 30 s limit is longer than the server's 10 s delay, so it can win only when the runtime's
  // clock reaches it before the reply arrives.
  EXPECT_FALSE(limited);
  // The same client goes on working after two transfers were cancelled under it.
  auto after = palvren::testing::drive(rt, c.send(HttpRequest::get(server.url("/ok"))));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
}

// Takes the client by value, so the coroutine's frame owns it and dropping the task drops the
// client too. The pending operation is a local and is destroyed before the client it came from.
rt::Task<HttpResult> send_with_own_client(HttpClient c, HttpRequest request) {
  auto op = c.send(std::move(request));
  co_return co_await std::move(op);
}

TEST_F(HttpClientTest, ARuntimeEndingWithARequestInFlightDropsItsTask) {
  server.on("GET", "/late", Response::text("late").with_delay(300ms));
  {
    // Held in an optional so that the runtime can be destroyed at a chosen moment, while the
    // server is still holding back its reply.
    std::optional<palvren::testing::TestRuntime> other(std::in_place, "ending-rt");
    // The task holds the only client, so the transfer outlives the runtime.
    {
      auto handle = other->spawn(send_with_own_client(client(), HttpRequest::get(server.url("/late"))));
      // Without this wait the runtime might end before the request had left, and there would be no
      // late reply to deal with.
      while (server.request_count() == 0) {
        other->poll();
        std::this_thread::sleep_for(1ms);
      }
    }
    // The handle's scope has closed by now, so the unfinished task is left to the runtime, which
    // goes with the request still open.
    other.reset();
  }
  std::this_thread::sleep_for(600ms);  // the reply arrives after the runtime is gone
  // A full request after the late reply shows that transfers still work. The temporary client
  // lives to the end of this statement, which covers the whole drive.
  auto after = palvren::testing::drive(rt, client().send(HttpRequest::get(server.url("/late"))));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "late");
}

// Yields `total` bytes in pieces of at most `piece`.
class CountingSource final : public BodySource {
 public:
  CountingSource(std::uint64_t total, std::size_t piece) : total_(total), piece_(piece) {}
  std::uint64_t length() const override { return total_; }
  // Gives the smallest of the room offered, the piece size and what is left, and 0 once everything
  // is sent. Letters follow the position in the whole stream, not in the piece: with pieces of
  // 10000, the second starts at 'a' + 10000 % 26, which is 'q'.
  tl::expected<std::size_t, std::string> read(char* out, std::size_t max) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({max, piece_, total_ - sent_}));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += n;
    return n;
  }

 private:
  std::uint64_t total_;
  std::size_t piece_;
  // Never exceeds total_, which keeps the subtraction in read from wrapping. Nothing resets it, so
  // one source serves a single upload.
  std::uint64_t sent_ = 0;
};

// Promises 100 bytes and then fails on the first read, so the error comes after a length has been
// given for the body.
class FailingSource final : public BodySource {
 public:
  std::uint64_t length() const override { return 100; }
  tl::expected<std::size_t, std::string> read(char*, std::size_t) override { return tl::unexpected(std::string("disk gone")); }
};

TEST_F(HttpClientTest, StreamedUploadAndDownloadReportProgress) {
  // Answers with the number of bytes received, so the reply's text confirms the size from the
  // server's side.
  server.on("PUT", "/upload", [](const palvren::testing::Request& r) { return Response::text(std::to_string(r.body.size())); });
  server.on("GET", "/download", Response::bytes(std::string(300000, 'd')));
  constexpr std::uint64_t kSize = 1'000'000;
  HttpRequest put;
  put.method = "PUT";
  put.url = server.url("/upload");
  put.body = HttpBody::stream(std::make_shared<CountingSource>(kSize, 10000));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  put.on_upload_progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
  EXPECT_FALSE(put.try_clone());  // a stream that cannot be rewound

  auto r = send(client(), put);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, std::to_string(kSize));
  auto seen = server.last_request().value();
  EXPECT_EQ(seen.body.substr(0, 3), "abc");
  EXPECT_EQ(seen.body.size(), kSize);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(kSize, kSize));
  // Pairs compare by bytes done first, so this checks that progress never runs backwards; repeated
  // reports of the same amount are allowed.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  HttpRequest download = HttpRequest::get(server.url("/download"));
  std::uint64_t last = 0, total = 0;
  // Keeps the latest report alone. The callback refers to these locals, so they must outlive the
  // send.
  download.on_download_progress = [&](std::uint64_t d, std::uint64_t t) { last = d, total = t; };
  auto d = send(client(), download);
  ASSERT_TRUE(d);
  EXPECT_EQ(last, 300000u);
  EXPECT_EQ(total, 300000u);

  // The copy takes over the method, URL and callback but needs a new body, because the counting
  // source has already been read to its end.
  HttpRequest failing = put;
  failing.body = HttpBody::stream(std::make_shared<FailingSource>());
  auto f = send(client(), failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, Kind::Send);
  // The source's own message must survive into the error's text, or a failed upload could not be
  // traced to its cause.
  EXPECT_NE(f.error().display().find("disk gone"), std::string::npos);
}

TEST_F(HttpClientTest, TheTransferThreadSleepsUntilThereIsWork) {
  server.on("GET", "/json", Response::json(R"({"id":"u1"})"));
  const auto c = client();
  ASSERT_TRUE(send(c, HttpRequest::get(server.url("/json"))));
  // Idle, with a client (and its pooled connection) alive: the thread that
  // waited a second at a time woke at least twice in this window.
  const auto before = network_thread_wakeups();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(network_thread_wakeups() - before, 0u);
  // A new request still wakes it at once.
  auto again = send(c, HttpRequest::get(server.url("/json")));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, 200);
  // Checks for more wake-ups, not for an exact number, since how often the thread wakes during one
  // request is not part of the promise.
  EXPECT_GT(network_thread_wakeups(), before);
}

TEST_F(HttpClientTest, RedirectsAndConcurrentRequests) {
  server.on("GET", "/old", Response::status_only(302).with_header("Location", "/new"));
  server.on("GET", "/new", Response::text("here"));
  auto followed = get("/old");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "here");
  // The response carries the address it finally came from, not the one asked for, with the
  // relative Location resolved against the server.
  EXPECT_EQ(followed->url, server.url("/new"));
  auto not_followed = send(client({.redirects = {.follow = false}}), HttpRequest::get(server.url("/old")));
  ASSERT_TRUE(not_followed);
  // With following switched off, the redirect is an ordinary response and not an error.
  EXPECT_EQ(not_followed->status, 302);

  server.on("GET", "/n/*", [](const palvren::testing::Request& r) { return Response::text(r.path); });
  auto c = client();
  std::vector<rt::JoinHandle<HttpResult>> handles;
  // All sixteen are spawned before the first is joined, so they can overlap on one client. Each
  // reply repeats its own path, which would show up replies handed to the wrong request.
  for (int i = 0; i < 16; ++i) handles.push_back(rt.spawn(c.send(HttpRequest::get(server.url("/n/" + std::to_string(i))))));
  for (int i = 0; i < 16; ++i) {
    auto r = palvren::testing::drive_join(rt, handles[i]);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "/n/" + std::to_string(i));
  }
}

// The client follows redirects itself: a hop to another origin (here the
// same server under its other name) reaches it without any header that
// names the user or the device; a hop on the same origin keeps them, and the
// other headers go on either way.
TEST_F(HttpClientTest, RedirectsToAnotherOriginDropTheHeadersThatNameTheUserOrDevice) {
  std::string other = server.url("/land");
  // Swaps the nine characters of the address for a host name and leaves the port alone: the same
  // server, but a different origin. The TLS check must accept both names for the hop to land.
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  server.on("*", "/away", Response::status_only(307).with_header("Location", other));
  server.on("*", "/near", Response::status_only(302).with_header("Location", "/land"));
  server.on("*", "/land", Response::text("landed"));
  const std::vector<std::string> identity = {"Authorization", "X-Palvren-App-Info", "X-Palvren-App-User-Id",
                                             "X-Palvren-App-Location", "Cookie"};
  struct Case {
    const char* method;
    const char* path;
    bool kept;
  };
  // The 307 cases must also arrive with their method unchanged, PATCH included; the 302 case stays
  // on the origin through a relative Location.
  for (const Case& c : {Case{"GET", "/away", false}, Case{"PATCH", "/away", false}, Case{"GET", "/near", true}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = server.url(c.path);
    for (const auto& name : identity) request.headers.set(name, "v-" + name);
    request.headers.set("X-Other", "kept");
    if (request.method == "PATCH") request.body = HttpBody::bytes("{}");
    // The server's record grows over the three cases, so the count before the send is what shows
    // that this request landed exactly once.
    const std::size_t before = server.requests_to("/land").size();
    auto r = send(client(), std::move(request));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "landed");
    const auto landed = server.requests_to("/land");
    ASSERT_EQ(landed.size(), before + 1);
    const auto& hop = landed.back();
    EXPECT_EQ(hop.method, c.method);
    // A header that was dropped reads back as an empty string, which is why the values sent are
    // never empty.
    for (const auto& name : identity) EXPECT_EQ(hop.header(name), c.kept ? "v-" + name : "") << name;
    EXPECT_EQ(hop.header("X-Other"), "kept");
  }
}

// The request's time-out bounds the whole chain of redirects, as it bounds
// one transfer: hops each within it but together past it end as a time-out.
TEST_F(HttpClientTest, TheTimeOutBoundsTheWholeChainOfRedirects) {
  Response first = Response::status_only(302).with_header("Location", "/slow-2");
  first.delay = std::chrono::milliseconds(700);
  Response second = Response::status_only(302).with_header("Location", "/slow-3");
  second.delay = std::chrono::milliseconds(700);
  Response third = Response::text("late");
  third.delay = std::chrono::milliseconds(700);
  server.on("GET", "/slow-1", first);
  server.on("GET", "/slow-2", second);
  server.on("GET", "/slow-3", third);
  HttpRequest request = HttpRequest::get(server.url("/slow-1"));
  // Each hop takes 700 ms, well within 1500 ms. Two are done after 1400 ms and the third would
  // need 2100 ms, so the limit strikes during the third; a timer restarted at each hop would let
  // "late" through.
  request.timeout = std::chrono::milliseconds(1500);
  auto r = send(client(), std::move(request));
  ASSERT_FALSE(r) << r->body;
  EXPECT_TRUE(r.error().is_timeout()) << r.error().display();
}

TEST(HttpHelpers, UrlPathSegmentAndParts) {
  EXPECT_EQ(url_path_segment("abc-1.2_~"), "abc-1.2_~");
  // The slash is escaped so that a value cannot add a path level, and the percent sign too, so
  // text that is already escaped gets escaped a second time.
  EXPECT_EQ(url_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  // Left as they are, dot segments would be resolved as steps through the path, just as /a/../b
  // becomes /b in the parsing check below.
  EXPECT_EQ(url_path_segment(".."), "%2E%2E");
  EXPECT_EQ(url_path_segment("."), "%2E");
  // Escaping works on UTF-8 bytes, so this one letter gives two escapes.
  EXPECT_EQ(url_path_segment("é"), "%C3%A9");
  // In a query a space becomes a plus sign, unlike the %20 of a path segment; the two helpers
  // cannot stand in for each other.
  EXPECT_EQ(url_query_component("a b&c=d"), "a+b%26c%3Dd");

  auto parts = parse_http_url("HTTPS://API.Example.com:8443/a/../b?x=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "api.example.com");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(path_and_query(*parts), "/b?x=1");
  // A well-formed address of another scheme is refused, and so is a path without scheme and host.
  EXPECT_FALSE(parse_http_url("mailto:a@b"));
  EXPECT_FALSE(parse_http_url("/relative"));

  HeaderMap h{{"A", "1"}, {"b", "2"}, {"a", "3"}};
  // Setting a name that occurs twice leaves one field, at the place of the first and with the new
  // spelling.
  h.set("a", "9");
  EXPECT_EQ(h.fields(), (std::vector<HeaderMap::Field>{{"a", "9"}, {"b", "2"}}));
  // Old values of a name are removed once, before the new ones go in, so both x and y stay;
  // replacing field by field would leave y alone.
  h.replace_from(HeaderMap{{"B", "x"}, {"b", "y"}, {"c", "z"}});
  EXPECT_EQ(h.get_all("b"), (std::vector<std::string>{"x", "y"}));
  // A line break would end the header line, so it is refused, while tabs and bytes above 0x7F are
  // allowed.
  EXPECT_FALSE(HeaderMap::is_valid_value("a\nb"));
  EXPECT_TRUE(HeaderMap::is_valid_value("a\tb\x80"));
}

}  // namespace
}  // namespace palvren::http
