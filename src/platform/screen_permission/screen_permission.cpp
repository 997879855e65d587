/*
 * Tells whether screen capture is permitted by asking a replaceable, process-wide backend on a
 * separate thread and waiting a limited time for the answer. A refusal and a timeout both come
 * back as errors, with different texts.
 */
#include "platform/screen_permission/screen_permission.hpp"

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <mutex>
#include <string_view>

namespace palvren::platform::screen_permission {
namespace {

std::mutex g_mutex;
std::shared_ptr<ScreenRecordingCheck> g_check;

std::shared_ptr<ScreenRecordingCheck> from_environment() {
  const char* value = std::getenv(kSimulationVariable);
  // Unset: this system's answer. It has no screen-recording permission, so
  // capture is allowed, as the capture-permission backend answers the
  // application's own check.
  if (value == nullptr) return std::make_shared<SimulatedScreenRecordingCheck>(true);
  return std::make_shared<SimulatedScreenRecordingCheck>(std::string_view(value) == "granted");
}

}  // namespace

std::shared_ptr<ScreenRecordingCheck> default_check() {
  std::lock_guard lock(g_mutex);
  // Runs on first use and again after nullptr was installed, which reads the environment anew.
  if (!g_check) g_check = from_environment();
  return g_check;
}

void set_default_check(std::shared_ptr<ScreenRecordingCheck> check) {
  std::lock_guard lock(g_mutex);
  g_check = std::move(check);
}

tl::expected<ShareableContent, std::string> UnsafeSCShareableContent::get(std::chrono::milliseconds limit) {
  struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  // Shared by both threads: after a timeout this function returns while the detached thread may
  // still write its answer.
  auto reply = std::make_shared<Reply>();
  // default_check() is evaluated on the calling thread, so replacing the backend later does not
  // affect a query already under way.
  std::thread([reply, check = default_check()] {
    const bool granted = check->shareable_content_available();
    std::lock_guard lock(reply->mutex);
    reply->granted = granted;
    reply->cv.notify_all();
  }).detach();
  std::unique_lock lock(reply->mutex);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wakeups.
  if (!reply->cv.wait_for(lock, limit, [&] { return reply->granted.has_value(); })) {
    return tl::make_unexpected(std::string("Timeout getting shareable content (screen recording permission denied?)"));
  }
  if (!*reply->granted) {
    return tl::make_unexpected(std::string("The user declined TCCs for application, window, display capture"));
  }
  return ShareableContent{};
}

bool check_screen_permission_via_sck_standalone() { return UnsafeSCShareableContent::get().has_value(); }

}  // namespace palvren::platform::screen_permission
