// The middleware chain over a real client: order, repeat runs, errors.

#include <gtest/gtest.h>

#include <mutex>

#include "http_client/drive.hpp"
#include "http_client/middleware.hpp"
#include "support/loopback_server.hpp"

namespace palvren::http {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;

// The event list both Tagging layers of a chain write to, held by shared_ptr so that the test can
// read it after the run. add() takes the mutex; the test reads events directly, but only once
// drive() has returned.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Adds its name to "x-path" and records entry and exit.
class Tagging final : public Middleware {
 public:
  Tagging(std::string name, std::shared_ptr<Trace> trace) : name_(std::move(name)), trace_(std::move(trace)) {}
  rt::Task<HttpResult> handle(HttpRequest request, Extensions extensions, Next next) override {
    trace_->add("in " + name_);
    // Appends rather than overwrites, so the header spells the layers in the order passed: "A"
    // after the first, "AB" after the second.
    request.headers.set("x-path", request.headers.get("x-path").value_or("") + name_);
    auto task = next.run(std::move(request), std::move(extensions));
    auto result = co_await std::move(task);
    // Recorded only after the inner run has been awaited, so whatever the inner layers log falls
    // between this layer's "in" and "out".
    trace_->add("out " + name_);
    co_return result;
  }

 private:
  std::string name_;
  std::shared_ptr<Trace> trace_;
};

// Sends a copy twice and returns the second result; or refuses.
// (g++ 12 takes the inlined coroutine frame allocator for a mismatched
// new/delete pair here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
class Twice final : public Middleware {
 public:
  rt::Task<HttpResult> handle(HttpRequest request, Extensions extensions, Next next) override {
    // Starts out as the refusal: with "x-refuse" set, next is not run and this value is returned
    // as it stands.
    HttpResult result = tl::unexpected(HttpError::middleware("refused by policy"));
    if (!request.headers.contains("x-refuse")) {
      // The copy has to be taken before the request is moved into the first run.
      auto copy = request.try_clone();
      extensions.insert(std::string("seen"));
      // The extensions are passed on without std::move, because the second run needs the same
      // "seen" entry.
      auto first = next.run(std::move(request), extensions);
      result = co_await std::move(first);
      // A failed first run, or a request that could not be cloned, ends here with the first
      // result.
      if (result && copy) {
        auto second = next.run(std::move(*copy), extensions);
        result = co_await std::move(second);
      }
    }
    co_return result;
  }
};
#pragma GCC diagnostic pop

class ReadsExtension final : public Middleware {
 public:
  rt::Task<HttpResult> handle(HttpRequest request, Extensions extensions, Next next) override {
    // Copies the extension into a header, where the server can see it; "none" would mean that the
    // entry Twice inserted did not get this far.
    request.headers.set("x-ext", extensions.get<std::string>().value_or("none"));
    auto task = next.run(std::move(request), std::move(extensions));
    auto result = co_await std::move(task);
    co_return result;
  }
};

TEST(Middleware, FirstLayerIsOutermostAndLayersMayRepeat) {
  palvren::testing::TestRuntime rt;
  LoopbackServer server;
  server.on("*", "/x", Response::text("ok"));
  server.start();
  auto trace = std::make_shared<Trace>();
  HttpClientOptions options;
  options.tls.extra_ca_file = server.ca_file();
  ClientWithMiddleware client(HttpClient::create(options).value(),
                              {std::make_shared<Tagging>("A", trace), std::make_shared<Twice>(),
                               std::make_shared<ReadsExtension>(), std::make_shared<Tagging>("B", trace)});
  EXPECT_EQ(client.layer_count(), 4u);

  auto result = palvren::testing::drive(rt, client.execute(HttpRequest::post(server.url("/x"), HttpBody::bytes("body"))));
  ASSERT_TRUE(result) << result.error();
  // Twice sits between A and B, so B's pair appears two times inside A's single pair.
  EXPECT_EQ(trace->events, (std::vector<std::string>{"in A", "in B", "out B", "in B", "out B", "out A"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // "AB" on both requests: the copy was made after A had tagged it and before B did, so the
    // repeat does not pick up a second "B".
    EXPECT_EQ(r.header("x-path"), "AB");
    EXPECT_EQ(r.header("x-ext"), "seen");
    EXPECT_EQ(r.body, "body");
  }

  HttpRequest refused = HttpRequest::get(server.url("/x"));
  refused.headers.set("x-refuse", "1");
  auto error = palvren::testing::drive(rt, client.execute(refused));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(), "middleware error: refused by policy");
  // Still the two requests from the first call: the refused one stopped at Twice.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace palvren::http
