#include "services/session_identity/title_provider.hpp"

#include <ctime>
#include <mutex>
#include <optional>

#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace palvren::services::session_identity {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::services::session_identity";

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
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  auto answer = std::make_shared<Answer>();
  answer->sender = std::move(tx);
  const shell::ListenerId id = app_.listen("session-title-provided", [answer](const shell::Event& event) {
    const auto& payload = event.payload;
    auto title = payload.is_object() ? payload.find("title") : payload.end();
    if (!payload.is_object() || title == payload.end() || !title->is_string()) {
      log::warn(kTarget, "session-title-provided ignored: its payload is not {{\"title\": text}}");
      return;
    }
    answer->deliver(title->get<std::string>());
  });
  app_.emit("request-session-title");
  auto wait = rt::timeout(wait_, rx.recv());
  auto received = co_await std::move(wait);
  app_.unlisten(id);
  if (received && *received) co_return std::move(**received);
  co_return default_session_title();
}

}  // namespace palvren::services::session_identity
