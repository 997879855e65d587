#include "services/session_identity/title_provider.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace palvren::services::session_identity {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::services::session_identity";
// The webview of the main window, whose page answers title requests.
constexpr const char* kTitleWebview = "main";

// The listener's end of the answer: the first title wins.
struct Answer {
  std::mutex mutex;
  std::optional<rt::oneshot::Sender<std::string>> sender;

  void deliver(std::string title) {
    std::lock_guard lock(mutex);
    if (!sender) return;
    sender->send(std::move(title));
    sender.reset();
  }
};

}  // namespace

std::string default_session_title(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return "Desktop Recording " + std::string(text, n);
}

rt::Task<std::string> ShellSessionTitleProvider::get_translated_title_from_frontend() {
  static std::atomic<std::uint64_t> next_request_id{1};
  const std::uint64_t request_id = next_request_id.fetch_add(1);
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  auto answer = std::make_shared<Answer>();
  answer->sender = std::move(tx);
  const shell::ListenerId id = app_.listen("session-title-provided", [answer, request_id](const shell::Event& event) {
    // Only the main window's page words the title; other pages and native
    // code cannot name a meeting's session.
    if (event.source.webview_label != std::optional<std::string>(kTitleWebview)) {
      log::warn(kTarget, "session-title-provided ignored: it does not come from the main window");
      return;
    }
    const auto& payload = event.payload;
    if (payload.is_object()) {
      // An answer to another request is not ours; one without an id (an
      // older page) is.
      auto answered = payload.find("request_id");
      if (answered != payload.end() && !(answered->is_number_unsigned() && answered->get<std::uint64_t>() == request_id)) {
        return;
      }
    }
    auto title = payload.is_object() ? payload.find("title") : payload.end();
    if (!payload.is_object() || title == payload.end() || !title->is_string()) {
      answer->deliver(std::string());
      return;
    }
    answer->deliver(title->get<std::string>());
  });
  app_.emit("request-session-title", nlohmann::json{{"request_id", request_id}});
  auto wait = rt::timeout(wait_, rx.recv());
  auto received = co_await std::move(wait);
  app_.unlisten(id);
  if (received && *received) co_return std::move(**received);
  co_return default_session_title();
}

}  // namespace palvren::services::session_identity
