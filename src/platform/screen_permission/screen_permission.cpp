#include "platform/screen_permission/screen_permission.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace palvren::platform::screen_permission {
namespace {

std::mutex g_mutex;
std::shared_ptr<ScreenRecordingCheck> g_check;

std::shared_ptr<ScreenRecordingCheck> from_environment() {
  const char* value = std::getenv(kSimulationVariable);
  return std::make_shared<SimulatedScreenRecordingCheck>(value != nullptr && std::string_view(value) == "granted");
}

}  // namespace

std::shared_ptr<ScreenRecordingCheck> default_check() {
  std::lock_guard lock(g_mutex);
  if (!g_check) g_check = from_environment();
  return g_check;
}

void set_default_check(std::shared_ptr<ScreenRecordingCheck> check) {
  std::lock_guard lock(g_mutex);
  g_check = std::move(check);
}

bool check_screen_permission_via_sck_standalone() { return default_check()->shareable_content_available(); }

}  // namespace palvren::platform::screen_permission
