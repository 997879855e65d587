#pragma once
// A headless application with the backend client's stack over the loopback
// test server: HTTP and store plugins, the AuthManager on a simulated
// keychain, the app-state store, the four middleware layers, the shared
// token refresh, and the registered client.
//
// The backend's real host names reach the loopback server through one more
// layer, innermost and test-only, that sends every request to the server
// (keeping path and query) and notes the address it was meant for in
// "x-test-original-url". So the host rules are exercised with the real
// names (https://api.palvren.example, http://..., other hosts) while the
// server answers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/accounts_fixture.hpp"
#include "http_client/drive.hpp"
#include "http_client/url.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "services/palvren_api/middleware/layers.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shell/command.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "support/loopback_server.hpp"

namespace palvren::testing {

namespace api = services::palvren_api;

inline constexpr const char* kApiBase = "https://api.palvren.example";

class ToLoopback final : public http::Middleware {
 public:
  explicit ToLoopback(std::string base) : base_(std::move(base)) {}
  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override {
    // The path and query exactly as written (no normalisation).
    const auto scheme_end = request.url.find("://");
    if (scheme_end != std::string::npos) {
      const auto path_start = request.url.find_first_of("/?", scheme_end + 3);
      request.headers.set("x-test-original-url", request.url);
      request.url = base_ + (path_start == std::string::npos ? std::string("/") : request.url.substr(path_start));
    }
    auto task = next.run(std::move(request), std::move(extensions));
    co_return co_await std::move(task);
  }

 private:
  std::string base_;
};

// Lets the pages fetch any http(s) address (the application definition's
// scopes are not under test here).
class AllowAnyUrl final : public shell::CommandAuthority {
 public:
  tl::expected<shell::Access, std::string> check(const shell::InvokeRequest&) const override {
    shell::Access access;
    access.command.allow = {nlohmann::json{{"url", "https://*"}}, nlohmann::json{{"url", "http://*"}}};
    return access;
  }
};

struct ApiAppOptions {
  // Register the four layers (and the loopback redirect after them).
  bool layers = true;
  // The registered client's base; nullopt: https://api.palvren.example.
  std::optional<std::string> base;
  bool shared_refresh = true;  // the gate of the shared refresh
  std::optional<std::string> not_fully_awake;
  std::vector<shell::WindowConfig> windows;
  api::ApiClientOptions client_options;
  // The AuthManager's keychain; null: a simulated one.
  std::shared_ptr<platform::keychain::Keychain> keychain;
  // The token endpoints the shared refresh calls; null: the server's.
  std::shared_ptr<auth::AuthTokenApi> token_api;
};

class ApiApp {
 public:
  explicit ApiApp(ApiAppOptions options = {}) : options_(std::move(options)) {
    static std::once_flag trusted;
    std::call_once(trusted, [] { http::trust_extra_ca_for_testing(TestCertificates::shared()->ca_pem()); });
    server_.start();

    shell::ShellOptions shell_options;
    shell_options.home = home_.path();
    shell_options.backend = std::make_shared<shell::HeadlessBackend>();
    shell_options.external_runtime = &runtime_.runtime();
    shell::Builder builder(std::move(shell_options));
    shell::Context context;
    context.package.version = "1.44.0";
    context.windows = options_.windows;
    context.authority = std::make_shared<AllowAnyUrl>();
    builder.context(std::move(context));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::http::make_plugin());
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());

    log::install(logs_);
    app().manage<reporting::ErrorReporter>(reporter_);
    auth_ = auth::AuthManager::create(app(), options_.keychain ? options_.keychain : keychain_);
    app().manage(auth_);
    app().manage(services::app_state::PersistedDesktopAppState::create(app()));
    if (options_.layers) {
      api::add_api_middleware_layers(app(), accumulator_);
      shell::plugins::http::add_middleware_layer(app(), std::make_shared<ToLoopback>(server_.base_url()));
    }
    client_ = api::PalvrenApiClient::create(app(), options_.base.value_or(kApiBase), options_.client_options);
    api::PalvrenApiClient::manage(app(), client_);

    api::SharedAuthRefresherOptions refresh;
    const bool shared = options_.shared_refresh;
    refresh.shared_refresh_enabled = [shared] { return shared; };
    const auto awake = options_.not_fully_awake;
    refresh.not_fully_awake = [awake] { return awake; };
    // The token calls go straight to the server (they bypass the layers).
    token_client_ = api::PalvrenApiClient::create(app(), server_.base_url(), options_.client_options);
    std::shared_ptr<auth::AuthTokenApi> token_api = token_client_;
    if (options_.token_api) token_api = options_.token_api;
    refresher_ = api::SharedAuthRefresher::create(token_api, auth_, refresh);
    api::SharedAuthRefresher::manage(app(), refresher_);
  }
  ~ApiApp() {
    runtime_.poll();
    runtime_.runtime().shutdown();  // ends the background user fetches
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  api::PalvrenApiClient& client() { return *client_; }
  std::shared_ptr<api::PalvrenApiClient> client_ptr() { return client_; }
  api::PalvrenApiClient& token_client() { return *token_client_; }
  api::SharedAuthRefresher& refresher() { return *refresher_; }
  auth::AuthManager& auth() { return *auth_; }
  LoopbackServer& server() { return server_; }
  TestRuntime& runtime() { return runtime_; }
  LogCapture& logs() { return *logs_; }
  RecordingReporter& reporter() { return *reporter_; }
  apis::NetworkBytesAccumulator& bytes() { return *accumulator_; }
  services::app_state::PersistedDesktopAppState& app_state() {
    return *app().state<services::app_state::PersistedDesktopAppState>();
  }

  // Signs in with this pair and, optionally, a loaded user.
  void sign_in(std::string access, std::string refresh, std::optional<apis::ApiUser> user = std::nullopt) {
    auth().set_tokens(auth::AuthTokens{std::move(access), std::move(refresh)});
    runtime_.poll();
    if (user) auth().set_current_user(std::move(user));
  }

  template <class T>
  T run(rt::Task<T> task, DriveLog* log = nullptr) {
    return drive(runtime_, std::move(task), log);
  }

  // One request to `path` on the backend (as the server saw it).
  Request only_request(std::string_view path) {
    auto requests = server_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << path;
    return requests.empty() ? Request{} : requests.front();
  }

 private:
  ApiAppOptions options_;
  TempHome home_;
  TestRuntime runtime_;
  LoopbackServer server_;
  std::shared_ptr<platform::keychain::SimulatedKeychain> keychain_ =
      std::make_shared<platform::keychain::SimulatedKeychain>();
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<apis::NetworkBytesAccumulator> accumulator_ = std::make_shared<apis::NetworkBytesAccumulator>();
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<api::PalvrenApiClient> client_;
  std::shared_ptr<api::PalvrenApiClient> token_client_;
  std::shared_ptr<api::SharedAuthRefresher> refresher_;
};

}  // namespace palvren::testing
