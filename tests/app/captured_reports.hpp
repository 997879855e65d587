/*
 * Routes error reports into memory for a test: the constructor binds a client to a fake transport,
 * events() reads that transport, and the destructor undoes the binding.
 */
#pragma once
// Binds an enabled error-reporting client whose transport keeps what it
// would send, until the scope ends:
//
//   palvren::testing::CapturedReports reports;
//   ...
//   EXPECT_EQ(reports.events()[0]["fingerprint"], ...);

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup_sentry/client.hpp"
#include "setup_sentry/fake_transport.hpp"

namespace palvren::testing {

struct CapturedReports {
  std::shared_ptr<sentry::testing::FakeTransport> transport = std::make_shared<sentry::testing::FakeTransport>();

  CapturedReports() {
    sentry::ClientOptions options;
    options.dsn = "https://0123456789abcdef0123456789abcdef@errors.example.com/1";
    // Shared with the client, so events() reads the same object it sends to.
    options.transport = transport;
    options.auto_session_tracking = false;
    sentry::bind_client(sentry::Client::create(std::move(options)));
  }
  ~CapturedReports() {
    sentry::bind_client(nullptr);
    // A fresh scope keeps what one test set on it out of the next.
    sentry::configure_scope([](sentry::Scope& scope) { scope = sentry::Scope(100); });
  }
  // A copy's destructor would unbind the client while the original still captures.
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;

  std::vector<nlohmann::json> events() const { return transport->events(); }
};

}  // namespace palvren::testing
