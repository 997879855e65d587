#pragma once
// The screen-recording permission check. On macOS it asks the screen-capture
// framework for the current shareable content (displays, windows,
// applications), which succeeds only with the permission; the content
// itself is discarded. This build has no such framework: the check runs on
// a simulated backend.
//
// The simulated backend of a process reads the environment variable
// PALVREN_SIMULATED_SCREEN_PERMISSION once: "granted" grants, anything else
// denies, as on a system where the user never allowed it. Unset, it answers
// as this system does: no such permission exists here, so capture is
// allowed (the capture-permission backend says the same).
// Tests inside one process install their own backend instead.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace palvren::platform::screen_permission {

inline constexpr const char* kSimulationVariable = "PALVREN_SIMULATED_SCREEN_PERMISSION";

class ScreenRecordingCheck {
 public:
  virtual ~ScreenRecordingCheck() = default;
  // Whether the request for the shareable content succeeds.
  virtual bool shareable_content_available() = 0;
};

class SimulatedScreenRecordingCheck final : public ScreenRecordingCheck {
 public:
  explicit SimulatedScreenRecordingCheck(bool granted = false) : granted_(granted) {}
  bool shareable_content_available() override { return granted_.load(); }
  void set_granted(bool granted) { granted_.store(granted); }

 private:
  std::atomic<bool> granted_;
};

// The process's backend: the one installed last, else the simulated one
// configured from the environment.
std::shared_ptr<ScreenRecordingCheck> default_check();
// Installs `check` as the process's backend (nullptr: back to the default).
void set_default_check(std::shared_ptr<ScreenRecordingCheck> check);

// The shareable content (its displays, windows and applications are not
// modelled here: only whether the query succeeded).
struct ShareableContent {};

inline constexpr std::chrono::milliseconds kShareableContentLimit{5000};

class UnsafeSCShareableContent {
 public:
  // Blocking: the content, or the query's error text; a query without an
  // answer within `limit` counts as refused.
  static tl::expected<ShareableContent, std::string> get(std::chrono::milliseconds limit = kShareableContentLimit);
};

// True when the system reports the screen-recording permission as granted.
bool check_screen_permission_via_sck_standalone();

}  // namespace palvren::platform::screen_permission
