/*
 * Tests a service that probes an address with a HEAD request and reports changes between online
 * and offline through a callback, and the checker that refreshes such a service on a timer. The
 * service tests talk to a loopback TLS server in real time, while the runtime's own clock moves
 * only when a test advances it. A refresh is therefore spawned on the runtime and polled until it
 * finishes, and the callback's values collect in one list under a mutex. The checker is tested
 * against a stub that only counts refreshes.
 */
#include "services/online_status/online_status.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "http_client/client.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::online_status {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;

// Nothing is expected to listen on port 1, so a probe of this address fails at once without the
// loopback server.
constexpr const char* kRefused = "https://127.0.0.1:1/generate_204";

class OnlineStatusTest : public ::testing::Test {
 protected:
  OnlineStatusTest() {
    static std::once_flag trusted;
    // A fixture is built for each test, but the test CA has to be added only once per process.
    std::call_once(trusted, [] { http::trust_extra_ca_for_testing(palvren::testing::TestCertificates::shared()->ca_pem()); });
    server_.start();
  }

  // Every service made in one test reports into the same events_, so a test with two services sees
  // their changes mixed. The callback holds this, so a service must not report after the fixture
  // is gone.
  std::shared_ptr<OnlineStatusService> service(std::string url) {
    OnlineStatusOptions options;
    options.probe_url = std::move(url);
    return OnlineStatusService::create(
        [this](bool online) {
          std::lock_guard lock(mutex_);
          events_.push_back(online);
        },
        options);
  }
  std::vector<bool> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Drives the runtime in real time (the manual clock stands still) until
  // `handle` finishes.
  template <class T>
  T drive(rt::JoinHandle<T> handle) {
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::kDefaultWait;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < deadline) {
      // Sleeps only when there was nothing to run, which leaves time for real socket traffic
      // without spinning.
      if (rt_.runtime().poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(handle.is_finished());
    return handle.wait().value();
  }
  // Drives the runtime in real time until the server has seen `n` requests.
  void pump_until_requests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::kDefaultWait;
    while (server_.request_count() < n && std::chrono::steady_clock::now() < deadline) {
      if (rt_.runtime().poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(server_.request_count(), n);
  }
  bool refresh(OnlineStatusService& s) { return drive(rt_.runtime().spawn(s.refresh())); }

  palvren::testing::TestRuntime rt_;
  LoopbackServer server_;
  std::mutex mutex_;
  std::vector<bool> events_;
};

TEST_F(OnlineStatusTest, AnyResponseIsOnline) {
  for (int status : {204, 200, 404, 503}) {
    server_.clear_routes();
    server_.on("HEAD", "/generate_204", Response::status_only(status));
    events_.clear();
    auto offline_first = service(kRefused);
    EXPECT_FALSE(refresh(*offline_first)) << status;
    auto s = service(server_.url("/generate_204"));
    EXPECT_TRUE(refresh(*s)) << status;
    // The one false comes from offline_first. The second service has its own state and starts as
    // online, so its successful first probe adds no event.
    EXPECT_EQ(events(), (std::vector<bool>{false})) << "the first answer that stays online is silent: " << status;
  }
  // The probe is a HEAD request without the backend's headers.
  const auto last = server_.last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "HEAD");
  EXPECT_FALSE(last->headers.contains("Authorization"));
}

TEST_F(OnlineStatusTest, EveryProbeConnectsAnewAndResumesTheTlsSessionOfTheLast) {
  server_.on("HEAD", "/generate_204", Response::status_only(204));
  auto s = service(server_.url("/generate_204"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refresh(*s));
  // A connection and a handshake each; only the first handshake is a full
  // one.
  EXPECT_EQ(server_.connection_count(), 3u);
  EXPECT_EQ(server_.resumed_handshake_count(), 2u);
  // Three distinct connection ids show that each request used its own connection, which the count
  // alone would not prove.
  std::set<std::uint64_t> connections;
  for (const auto& r : server_.requests()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 3u);
}

TEST_F(OnlineStatusTest, FailuresFlipOnceAndRecoveryFlipsBack) {
  server_.on_sequence("HEAD", "/generate_204", {Response::dropped(), Response::dropped(), Response::dropped(),
                                                Response::status_only(204)});
  auto s = service(server_.url("/generate_204"));
  // Each refresh must use up exactly one scripted response. If a refresh retried, the second one
  // would already reach the 204 and return true.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(events(), (std::vector<bool>{false}));
  EXPECT_TRUE(refresh(*s));
  EXPECT_EQ(events(), (std::vector<bool>{false, true}));

  auto refused = service(kRefused);
  EXPECT_FALSE(refresh(*refused));
  EXPECT_EQ(events(), (std::vector<bool>{false, true, false}));
}

TEST_F(OnlineStatusTest, ASilentServerIsOfflineAfterFiveSecondsOnTheRuntimeClock) {
  server_.on("HEAD", "/generate_204", Response::status_only(204).with_delay(std::chrono::seconds(60)));
  auto s = service(server_.url("/generate_204"));
  auto handle = rt_.runtime().spawn(s->refresh());
  // The clock moves only once the request has reached the server, so the probe is waiting for an
  // answer, not still connecting. 4999 ms must leave it waiting and the 5000th must end it.
  pump_until_requests(1);
  rt_.runtime().poll();
  EXPECT_FALSE(handle.is_finished());
  rt_.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(handle.is_finished());
  rt_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(drive(handle));
  EXPECT_EQ(events(), (std::vector<bool>{false}));
}

TEST_F(OnlineStatusTest, AnOlderProbeThatAnswersLateDoesNotOverwriteANewerAnswer) {
  // The first probe gets its answer (online) late; the second, started
  // after it, fails at once.
  server_.on_sequence("HEAD", "/generate_204",
                      {Response::status_only(204).with_delay(std::chrono::seconds(2)), Response::dropped()});
  auto s = service(server_.url("/generate_204"));
  auto older = rt_.runtime().spawn(s->refresh());
  // Waiting here ties the delayed 204 to the older probe; otherwise the newer one could take the
  // first scripted response.
  pump_until_requests(1);
  auto newer = rt_.runtime().spawn(s->refresh());
  EXPECT_FALSE(drive(newer));
  EXPECT_FALSE(older.is_finished());
  // The older probe did get a 204, yet its refresh returns false: a result overtaken by a newer
  // probe is dropped and the current state is returned.
  EXPECT_FALSE(drive(older));
  EXPECT_FALSE(s->is_online());
  EXPECT_EQ(events(), (std::vector<bool>{false}));
}

class CountingStatus final : public ManageOnlineStatus {
 public:
  rt::Task<bool> refresh() override {
    ++refreshes;
    co_return true;
  }
  bool is_online() const override { return true; }
  int refreshes = 0;
};

TEST(OnlineStatusChecker, RefreshesEveryFiveSecondsWhileAwakeAndOnlyForASignedInUser) {
  palvren::testing::TestRuntime rt;
  auto status = std::make_shared<CountingStatus>();
  auto checker = std::make_shared<OnlineStatusChecker>(rt.runtime(), status);
  EXPECT_TRUE(checker->requires_authenticated_user());
  auto stop = background::make_stop_flag();
  auto power = std::make_shared<background::PowerStateService>();
  checker->start(checker, stop, power);
  rt.advance(std::chrono::seconds(0));
  EXPECT_EQ(status->refreshes, 1);
  rt.advance(std::chrono::seconds(5));
  EXPECT_EQ(status->refreshes, 2);
  power->set(background::PowerState::Unattended);
  // Ten seconds cover two periods, so an unchanged count shows that refreshes are skipped, not
  // merely late.
  rt.advance(std::chrono::seconds(10));
  EXPECT_EQ(status->refreshes, 2);
  power->set(background::PowerState::FullyAwake);
  // Power is restored first, so only the stop flag can explain the missing refresh. The flag is
  // noticed when the timer next fires, after which no task is left alive.
  stop->store(true);
  rt.advance(std::chrono::seconds(5));
  EXPECT_EQ(status->refreshes, 2);
  EXPECT_EQ(rt.runtime().live_tasks(), 0u);
}

}  // namespace
}  // namespace palvren::services::online_status
