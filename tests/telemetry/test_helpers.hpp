/*
 * Lets a test switch the online state and the usage-event setting by hand, and build a whole
 * application without a display. The two fakes implement the interfaces the production code takes
 * and keep their state in atomics, so a test can change them while another thread reads. The
 * application lives in a temporary home and is ready once its constructor returns. Code that talks
 * to the local test server over TLS first has to add the test authority to the trusted ones.
 */
#pragma once
// Small fakes shared by the usage-event, metrics, updater and support tests.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "logging/log.hpp"
#include "services/online_status/online_status.hpp"
#include "shared/app_settings.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

namespace palvren::telemetry_testing {

using palvren::testing::LogCapture;
using palvren::testing::ScopedLogCapture;

class FakeOnline final : public services::online_status::ManageOnlineStatus {
 public:
  explicit FakeOnline(bool online = true) : online_(online) {}
  // Answers with the value last set and never asks the network, so refreshing cannot undo what a
  // test chose.
  rt::Task<bool> refresh() override { co_return online_.load(); }
  bool is_online() const override { return online_.load(); }
  void set(bool online) { online_.store(online); }

 private:
  std::atomic<bool> online_;
};

class FakeSettings final : public shared::AppSettingsService {
 public:
  explicit FakeSettings(bool mixpanel_enabled = true) : enabled_(mixpanel_enabled) {}
  tl::expected<shared::CombinedAppSettings, std::string> get_app_settings() override {
    // Broken wins over enabled: callers get an error, not a default setting.
    if (broken_) return tl::unexpected(std::string("unreadable"));
    shared::CombinedAppSettings settings;
    settings.settings.mixpanel_enabled = enabled_.load();
    return settings;
  }
  tl::expected<void, std::string> record_known_meeting_app(shared::KnownMeetingApp) override { return {}; }
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  void set_broken(bool broken) { broken_.store(broken); }

 private:
  std::atomic<bool> enabled_;
  std::atomic<bool> broken_{false};
};

// A headless application for one test.
struct HeadlessApp {
  // Declared before the application and so destroyed after it, which keeps the folder alive while
  // the application shuts down.
  palvren::testing::TempHome home;
  std::optional<shell::Application> application;
  explicit HeadlessApp(std::size_t workers = 0, std::vector<std::unique_ptr<shell::Plugin>> plugins = {}) {
    shell::ShellOptions options;
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.runtime.worker_threads = workers;
    shell::Builder builder(std::move(options));
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    auto built = builder.build();
    // A constructor cannot use ASSERT, so a failed build throws and the test fails with the
    // message.
    if (!built) throw std::runtime_error(built.error());
    application.emplace(std::move(*built));
  }
  shell::App app() { return application->handle(); }
};

inline void trust_loopback_ca() {
  // One flag per process, shared by all test sources that include this function, so repeated calls
  // add the authority once.
  static std::once_flag once;
  std::call_once(once, [] { http::trust_extra_ca_for_testing(palvren::testing::TestCertificates::shared()->ca_pem()); });
}

}  // namespace palvren::telemetry_testing
