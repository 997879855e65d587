#pragma once
// A headless application with the accounts services on simulated platform
// backends: keychain, login item and deep-link source in memory, a scripted
// profile endpoint, a log capture and an error-report recorder. The keychain
// and the home folder can be handed to a second application ("restart").

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palvren/deployment_settings.hpp"
#include "apis/api_user.hpp"
#include "auth/auth_api.hpp"
#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/login_item/login_item.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"
#include "support/log_capture.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::testing {

inline apis::ApiUser make_user(std::string id, bool gdpr = false, std::optional<std::string> email = "ada@example.com") {
  apis::ApiUser user;
  user.id = std::move(id);
  user.gdpr = gdpr;
  user.email = std::move(email);
  return user;
}

// GET "/users/me" as scripted: the reply, after an optional delay on the
// runtime's clock. Each request's address is kept, taken as the API client
// takes it when the request starts: the stored "api_host", else the
// configured base address.
class FakeUserApi final : public auth::CurrentUserApi {
 public:
  rt::Task<tl::expected<apis::ApiUser, std::string>> get_current_user() override {
    tl::expected<apis::ApiUser, std::string> reply;
    rt::Duration delay{};
    {
      std::lock_guard lock(mutex_);
      std::string base = config::CONFIG->api_base_url;
      if (auto store = store_.lock()) {
        if (auto host = store->get("api_host"); host && host->is_string()) base = host->get<std::string>();
      }
      while (!base.empty() && base.back() == '/') base.pop_back();
      ++calls_;
      addresses_.push_back(base + "/users/me");
      reply = reply_;
      delay = delay_;
    }
    if (delay > rt::Duration::zero()) co_await rt::sleep(delay);
    co_return reply;
  }
  void reply_with(tl::expected<apis::ApiUser, std::string> reply, rt::Duration delay = {}) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    delay_ = delay;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The address of every request, in order.
  std::vector<std::string> addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
  }
  void read_host_from(std::weak_ptr<services::app_state::PersistedDesktopAppState> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<services::app_state::PersistedDesktopAppState> store_;
  std::vector<std::string> addresses_;
  tl::expected<apis::ApiUser, std::string> reply_ = tl::unexpected(std::string("user request failed: status 401 Unauthorized"));
  rt::Duration delay_{};
  int calls_ = 0;
};

class RecordingReporter final : public reporting::ErrorReporter {
 public:
  struct Report {
    std::vector<std::string> fingerprint;
    std::string message;
    nlohmann::json context;
  };
  void report(std::vector<std::string> fingerprint, std::string message, nlohmann::json context) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({std::move(fingerprint), std::move(message), std::move(context)});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// What outlives one application run.
struct AccountsShared {
  std::shared_ptr<TempHome> home = std::make_shared<TempHome>();
  std::shared_ptr<platform::keychain::SimulatedKeychain> keychain =
      std::make_shared<platform::keychain::SimulatedKeychain>();
  std::shared_ptr<platform::login_item::SimulatedLoginItem> login_item =
      std::make_shared<platform::login_item::SimulatedLoginItem>(false);
  // The shell's check of the pages' invocations (none: all pass unscoped).
  std::shared_ptr<const shell::CommandAuthority> authority;
};

// One application run. Destroy it and make another with the same shared
// parts to restart.
class AccountsApp {
 public:
  using Shared = AccountsShared;

  AccountsApp() : AccountsApp(AccountsShared{}) {}
  explicit AccountsApp(Shared shared) : shared_(std::move(shared)) {
    shell::ShellOptions options;
    options.home = shared_.home->path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &runtime_.runtime();
    shell::Builder builder(std::move(options));
    shell::Context context;
    context.plugin_config["deep-link"] = {{"desktop", {{"schemes", {"palvren"}}}}};
    context.authority = shared_.authority;
    builder.context(std::move(context));
    shell::plugins::autostart::Options autostart;
    autostart.login_item = shared_.login_item;
    builder.plugin(shell::plugins::autostart::make_plugin(autostart));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::deep_link::make_plugin());
    builder.plugin(shell::plugins::dialog::make_plugin(dialogs_));
    builder.plugin(shell::plugins::opener::make_plugin(launcher_));
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());

    log::install(logs_);
    app().manage<reporting::ErrorReporter>(reporter_);
    app().manage<auth::CurrentUserApi>(user_api_);
    auth_ = auth::AuthManager::create(app(), shared_.keychain);
    app().manage(auth_);
    auto app_state = services::app_state::PersistedDesktopAppState::create(app());
    app().manage(app_state);
    user_api_->read_host_from(app_state);
    events_ = std::make_unique<EventRecorder>(
        app(), std::vector<std::string>{"auth-state-changed", "auth-callback-handled", "navigate-to-home",
                                        "integration-callback-handled", "integration-callback-error",
                                        "app-settings-changed"});
  }
  ~AccountsApp() {
    events_.reset();
    runtime_.poll();
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  auth::AuthManager& auth() { return *auth_; }
  std::shared_ptr<auth::AuthManager> auth_ptr() { return auth_; }
  FakeUserApi& user_api() { return *user_api_; }
  TestRuntime& runtime() { return runtime_; }
  EventRecorder& events() { return *events_; }
  LogCapture& logs() { return *logs_; }
  RecordingReporter& reporter() { return *reporter_; }
  shell::plugins::dialog::HeadlessDialogs& dialogs() { return *dialogs_; }
  shell::plugins::opener::RecordingLauncher& launcher() { return *launcher_; }
  // Starts a sign-in as the sign-in page does: opens that page.
  void open_sign_in_page() {
    if (!app().state<shell::plugins::opener::Opener>()->open_url(
            std::string("https://") + deployment::kWebAppHost +
            "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback")) {
      throw std::runtime_error("the sign-in page did not open");
    }
  }
  platform::keychain::SimulatedKeychain& keychain() { return *shared_.keychain; }
  platform::login_item::SimulatedLoginItem& login_item() { return *shared_.login_item; }
  TempHome& home() { return *shared_.home; }
  const Shared& shared() const { return shared_; }

  // Opens addresses as the system would, to an application that is set up.
  void open_url(std::string url) {
    auto links = app().state<shell::plugins::deep_link::DeepLinks>();
    links->start_delivery();
    links->open_urls(app(), {std::move(url)});
  }
  // Runs the work that is ready (user fetches and the like).
  void settle() { runtime_.poll(); }
  std::optional<std::string> stored_refresh_token() const {
    return shared_.keychain->item("com.palvren.desktop", "refresh_token");
  }

 private:
  Shared shared_;
  TestRuntime runtime_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<FakeUserApi> user_api_ = std::make_shared<FakeUserApi>();
  std::shared_ptr<shell::plugins::dialog::HeadlessDialogs> dialogs_ =
      std::make_shared<shell::plugins::dialog::HeadlessDialogs>();
  std::shared_ptr<shell::plugins::opener::RecordingLauncher> launcher_ =
      std::make_shared<shell::plugins::opener::RecordingLauncher>();
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::unique_ptr<EventRecorder> events_;
};

}  // namespace palvren::testing
