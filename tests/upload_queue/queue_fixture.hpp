#pragma once
// A headless application with the upload queue over the loopback server:
// the backend client (its real host names sent to the server), a signed-in
// user, a switchable online status, a scripted frame uploader, pending
// transcription ends that record what they close, and the queue itself.
// The home folder is given from outside, so that a second application can
// start over what the first left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "deep_link/deep_link_url.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "http_client/drive.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/api_fixture.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "support/deadline.hpp"
#include "support/event_recorder.hpp"
#include "upload_queue/commands.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::testing {

namespace uq = upload_queue;

class FakeOnline final : public services::online_status::ManageOnlineStatus {
 public:
  rt::Task<bool> refresh() override {
    ++refreshes;
    co_return online.load();
  }
  bool is_online() const override { return online.load(); }
  std::atomic<bool> online{true};
  std::atomic<int> refreshes{0};
};

class FakeFrames final : public services::FrameUploader {
 public:
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t>,
                             std::vector<std::optional<audio::AudioSource>>,
                             std::vector<std::optional<std::string>>) override {
    co_return;
  }
  bool has_pending_for_session(std::string_view id) const override {
    std::lock_guard lock(mutex);
    return pending.count(std::string(id)) > 0;
  }
  rt::Task<std::optional<std::string>> resolve_session_for_offline_id(std::string offline_id) override {
    std::lock_guard lock(mutex);
    auto it = resolved.find(offline_id);
    co_return it == resolved.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  rt::Task<void> discard_session(std::string id) override {
    std::lock_guard lock(mutex);
    discarded.push_back(id);
    co_return;
  }
  mutable std::mutex mutex;
  std::set<std::string> pending;
  std::map<std::string, std::string> resolved;
  std::vector<std::string> discarded;
};

// Records the sessions whose stream was closed.
class ClosedStreams {
 public:
  struct Closable final : audio::ClosablePipeline {
    Closable(ClosedStreams* owner, std::string s) : owner(owner), session(std::move(s)) {}
    rt::Task<void> close_consumers() override {
      std::lock_guard lock(owner->mutex);
      owner->closed.push_back(session);
      co_return;
    }
    ClosedStreams* owner;
    std::string session;
  };
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex);
    return closed;
  }
  mutable std::mutex mutex;
  std::vector<std::string> closed;
};

struct QueueAppOptions {
  std::vector<std::string> events = {"upload-queue-updated", "upload-queue-item-updated",
                                     "upload-queue-item-progress-updated", "save-report-asset-progress"};
  // The overall limit of each backend request of the queue (none: 60 s).
  std::optional<std::chrono::milliseconds> backend_request_timeout;
  // The keychain (one of its own when none); a test that restarts hands the
  // same one to the next start.
  std::shared_ptr<platform::keychain::SimulatedKeychain> keychain;
  // The sign-in the application starts with: these tokens, or (restore) the
  // keychain's refresh token restored as at a start, then these tokens from
  // its refresh.
  auth::AuthTokens tokens{"access", "refresh"};
  bool restore = false;
};

class QueueApp {
 public:
  QueueApp(std::filesystem::path home, LoopbackServer& server, QueueAppOptions options = {})
      : home_(std::move(home)), server_(server) {
    static std::once_flag trusted;
    std::call_once(trusted, [] { http::trust_extra_ca_for_testing(TestCertificates::shared()->ca_pem()); });
    shell::ShellOptions shell_options;
    shell_options.home = home_;
    shell_options.backend = std::make_shared<shell::HeadlessBackend>();
    shell_options.external_runtime = &runtime_.runtime();
    shell::Builder builder(std::move(shell_options));
    shell::Context context;
    context.package.version = "1.44.0";
    context.authority = std::make_shared<AllowAnyUrl>();
    builder.context(std::move(context));
    shell::plugins::autostart::Options autostart;
    autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>(false);
    builder.plugin(shell::plugins::autostart::make_plugin(autostart));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::http::make_plugin());
    builder.plugin(shell::plugins::dialog::make_plugin(dialogs_));
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());

    log::install(logs_);
    app().manage<reporting::ErrorReporter>(reporter_);
    if (options.keychain) keychain_ = options.keychain;
    auth_ = auth::AuthManager::create(app(), keychain_);
    app().manage(auth_);
    app().manage(services::app_state::PersistedDesktopAppState::create(app()));
    services::palvren_api::add_api_middleware_layers(app(), accumulator_);
    shell::plugins::http::add_middleware_layer(app(), std::make_shared<ToLoopback>(server_.base_url()));
    auto client = services::palvren_api::PalvrenApiClient::create(app(), kApiBase);
    services::palvren_api::PalvrenApiClient::manage(app(), client);
    app().manage<services::FrameUploader>(frames_);
    app().manage(ends_);
    app().manage(std::make_shared<shared::ForcedUpdateBlocker>());
    shared::register_settings_service(app());
    events_ = std::make_unique<EventRecorder>(app(), options.events);

    uq::QueueOptions queue_options;
    queue_options.now_seconds = [this] { return now.load(); };
    queue_options.backend_request_timeout = options.backend_request_timeout;
    queue_options.on_step = [this](std::string_view step) {
      {
        std::lock_guard lock(steps_mutex_);
        steps_.push_back(std::string(step));
      }
      // Without the lock: a test's hook may enqueue, which reaches a step.
      if (on_step) on_step(step);
      // Nothing after this point runs, as in a process killed here.
      if (kill_at_ && *kill_at_ == step) throw std::runtime_error("killed at " + std::string(step));
    };
    auto queue = uq::StoredUploadQueue::open(app(), online_, queue_options);
    if (!queue) throw std::runtime_error(queue.error());
    queue_ = *queue;
    uq::StoredUploadQueue::manage(app(), queue_);
    if (options.restore) auth_->init_user();
    auth_->set_tokens(options.tokens);
    runtime_.poll();
  }
  ~QueueApp() {
    events_.reset();
    runtime_.poll();
    runtime_.runtime().shutdown();
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  uq::StoredUploadQueue& queue() { return *queue_; }
  std::shared_ptr<uq::StoredUploadQueue> queue_ptr() { return queue_; }
  FakeOnline& online() { return *online_; }
  FakeFrames& frames() { return *frames_; }
  LogCapture& logs() { return *logs_; }
  RecordingReporter& reporter() { return *reporter_; }
  EventRecorder& events() { return *events_; }
  shell::plugins::dialog::HeadlessDialogs& dialogs() { return *dialogs_; }
  TestRuntime& runtime() { return runtime_; }
  auth::AuthManager& auth() { return *auth_; }
  // Runs the application's work until `done` holds (on the real clock: the
  // user fetch is a real request to the loopback backend); false when it
  // never does.
  bool settle_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::milliseconds(20000));
    while (!done()) {
      if (runtime_.poll() > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Until the backend has said who signed in (`id`, or anyone).
  bool wait_for_user(std::optional<std::string> id = std::nullopt) {
    return settle_until([&] { return id ? owner().user_id == id : owner().user_id.has_value(); });
  }
  // The sign-in that the browser hands back ("r-" + `access` its refresh
  // token), confirmed by the user when asked.
  tl::expected<auth::CallbackOutcome, std::string> sign_in_from_link(const std::string& access) {
    dialogs().answer_message("Sign In");
    auto link = deep_link::DeepLinkUrl::parse("palvren://auth/callback?access_token=" + access + "&refresh_token=r-" + access);
    if (!link) return tl::unexpected(std::string("not a link"));
    return auth().handle_auth_callback(*link);
  }
  // The owner of a recording made now (the sign-in current now).
  auth::RecordOwner owner() const { return auth_->current_owner().value_or(auth::RecordOwner{}); }

  template <class T>
  T run(rt::Task<T> task) {
    return drive(runtime_, std::move(task));
  }
  // One tick; the error text of a failed one.
  tl::expected<void, std::string> tick() {
    tick_ = runtime_.spawn(queue_->tick());
    auto result = drive_join(runtime_, tick_);
    tick_ = {};
    if (!result) return tl::unexpected(std::string("tick ended: ") + result.error().message);
    return *result;
  }
  // Cancels the next tick at `step` of the upload road (as a killed process
  // stops there).
  void kill_at(std::string step) { kill_at_ = std::move(step); }
  std::vector<std::string> steps() {
    std::lock_guard lock(steps_mutex_);
    return steps_;
  }
  // A closable stream for `session` in the pending transcription ends.
  void register_stream(const std::string& session) {
    auto task = ends_->register_closable(session, std::make_shared<ClosedStreams::Closable>(&closed_, session));
    (void)drive_join(runtime_, runtime_.spawn(std::move(task)));
  }
  std::vector<std::string> closed_streams() const { return closed_.list(); }
  void set_setting(std::string_view key, shared::Value value) {
    auto written = shared::set_app_setting(app(), key, std::move(value));
    ASSERT_TRUE(written) << written.error();
  }

  std::atomic<std::int64_t> now{1'750'000'000};
  std::function<void(std::string_view)> on_step;

 private:
  std::filesystem::path home_;
  LoopbackServer& server_;
  TestRuntime runtime_;
  std::shared_ptr<platform::keychain::SimulatedKeychain> keychain_ =
      std::make_shared<platform::keychain::SimulatedKeychain>();
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<apis::NetworkBytesAccumulator> accumulator_ = std::make_shared<apis::NetworkBytesAccumulator>();
  std::shared_ptr<shell::plugins::dialog::HeadlessDialogs> dialogs_ =
      std::make_shared<shell::plugins::dialog::HeadlessDialogs>();
  std::shared_ptr<FakeOnline> online_ = std::make_shared<FakeOnline>();
  std::shared_ptr<FakeFrames> frames_ = std::make_shared<FakeFrames>();
  std::shared_ptr<audio::PendingTranscriptionEnds> ends_ = std::make_shared<audio::PendingTranscriptionEnds>();
  ClosedStreams closed_;
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<uq::StoredUploadQueue> queue_;
  std::unique_ptr<EventRecorder> events_;
  std::mutex steps_mutex_;
  std::vector<std::string> steps_;
  std::optional<std::string> kill_at_;
  rt::JoinHandle<tl::expected<void, std::string>> tick_;
};

// A page's call of one of the queue's commands.
inline shell::CommandResult invoke_queue_command(QueueApp& app, const std::string& command, nlohmann::json args) {
  commands::CommandTable table;
  EXPECT_TRUE(uq::register_upload_queue_commands(table));
  shell::InvokeRequest request;
  request.command = command;
  request.args = std::move(args);
  return app.run(table.find(command)->run(app.app(), request));
}

// The whole content of a file (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Who signed in: the backend's answer to the profile request.
inline void serve_user(LoopbackServer& server, const std::string& id = "user-a") {
  server.on("GET", "/users/me", Response::json(nlohmann::json{{"id", id}, {"gdpr", false}}.dump()));
}

// The backend's answers for a whole upload road. The session's state is
// "active" unless told otherwise; storage is the server's "/bucket".
inline void serve_backend(LoopbackServer& server, std::string session_state = "active") {
  server.on("POST", "/sessions", Response::json(R"({"sessionId":"s-new"})"));
  server.on("GET", "/sessions/*",
            Response::json(R"({"meeting_platform":"desktop","state":")" + session_state + R"(","opt_out":false})"));
  server.on("PATCH", "/sessions/*", Response::json("{}"));
  server.on("DELETE", "/sessions/*", Response::status_only(204));
  server.on("POST", "/recordings/generate-presigned-post",
            Response::json(R"({"url":")" + server.url("/bucket") + R"(","fields":{"key":"k1"}})"));
  server.on("POST", "/bucket", Response::status_only(204));
  server.on("POST", "/recordings", Response::status_only(201));
}

}  // namespace palvren::testing
