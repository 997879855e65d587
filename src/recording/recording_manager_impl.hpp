#pragma once
// What the parts of the recording manager share: its log target, the helpers
// its start, stop, save and microphone code all use, and the publication of a
// new capture state. Internal to this folder; no other subsystem includes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.hpp"
#include "recording/recording_manager.hpp"
#include "utils/log_text.hpp"

namespace palvren::recording {
namespace manager_detail {

using namespace capture_state;
using Store = shell::plugins::store::Store;

inline constexpr const char* kTarget = "palvren_desktop::recording::manager";
inline constexpr const char* kModule = "palvren_desktop::recording::manager";

inline std::string dq(std::string_view text) { return util::debug_quote(text); }

inline nlohmann::json error_context(const std::string& debug_text) {
  nlohmann::json context = nlohmann::json::object();
  context["error"] = debug_text;
  return context;
}

inline std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whether `state` is still the Stopped recording of `paths`.
inline bool same_stopped(const CaptureState& state, const std::vector<std::filesystem::path>& paths) {
  const auto* s = std::get_if<Stopped>(&state);
  return s && s->recording_filepaths == paths;
}

inline desktop::CaptureState watch_value(const CaptureState& state) {
  switch (state.index()) {
    case 1: return desktop::CaptureState::Recording;
    case 2: return desktop::CaptureState::Stopping;
    case 3: return desktop::CaptureState::Stopped;
    case 4: return desktop::CaptureState::Error;
    case 5: return desktop::CaptureState::Cancelled;
    default: return desktop::CaptureState::Idle;
  }
}

}  // namespace manager_detail

struct RecordingManager::Impl {
  // Publishes `state` into the quit path's watch and keeps it; called with
  // the capture-state lock held.
  static void set(RecordingManager& m, rt::Mutex<CaptureState>::Guard& guard, CaptureState state) {
    *guard = std::move(state);
    m.watch_->publish(manager_detail::watch_value(*guard));
  }
};

}  // namespace palvren::recording
