/*
 * Holds the process-wide permissions backend and the scripted one used by tests. A simulated
 * request counts itself, takes the next answer from its script and passes it to answer(), which
 * updates the stored status and then calls the completion, at once or from a timer. The simulated
 * state sits behind one mutex, which is released before any completion is called, so a completion
 * may query or call the same object again.
 */
#include "platform/capture_permissions/capture_permissions.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace palvren::platform::capture_permissions {
namespace {

constexpr std::string_view kTarget = "platform::capture_permissions";

// Guards the g_permissions pointer only; the backend it points to does its own locking.
std::mutex g_mutex;
std::shared_ptr<CapturePermissions> g_permissions;

}  // namespace

void LinuxCapturePermissions::open_pane(const std::string& address) {
  log::info(kTarget, "No privacy settings on this system; not opening {}", address);
}

SimulatedCapturePermissions::SimulatedCapturePermissions() : SimulatedCapturePermissions(Script{}) {}

SimulatedCapturePermissions::SimulatedCapturePermissions(Script script) : script_(std::move(script)) {}

// The late-answer callbacks capture this object, so pending ones are cancelled before it goes. The
// clocks are held as plain pointers and must outlive it.
SimulatedCapturePermissions::~SimulatedCapturePermissions() {
  for (auto& [clock, id] : timers_) clock->cancel(id);
}

// Must be called without mutex_ held: on_answer takes it through the status setters, and
// std::mutex is not recursive.
void SimulatedCapturePermissions::answer(DialogAnswer answer, Completion completion,
                                         std::function<void(bool)> on_answer) {
  switch (answer) {
    case DialogAnswer::Grant:
    case DialogAnswer::Deny: {
      const bool granted = answer == DialogAnswer::Grant;
      // The status changes first, so a completion that reads it already sees the new value.
      on_answer(granted);
      completion(granted);
      return;
    }
    case DialogAnswer::Never: {
      std::lock_guard lock(mutex_);
      // Keeping the completion keeps whatever it captured alive until this object is destroyed, as
      // with a dialog left open.
      unanswered_.push_back(std::move(completion));
      return;
    }
    case DialogAnswer::Late: {
      rt::Clock& clock = rt::Runtime::current().clock();
      // With the default delay of 40 seconds, a request made at time t is granted at t + 40 s.
      // Until then the status stays as it was.
      auto id = clock.schedule(clock.now() + script_.late_delay,
                               [completion = std::move(completion), on_answer = std::move(on_answer)](bool fired) {
                                 // When called with fired false, neither the status nor the
                                 // completion is touched.
                                 if (!fired) return;
                                 on_answer(true);
                                 completion(true);
                               });
      std::lock_guard lock(mutex_);
      timers_.emplace_back(&clock, id);
      return;
    }
    case DialogAnswer::Dropped:
      // Releases the callable and its captures right away, so a caller can notice the loss through
      // the destruction of a captured object.
      completion = nullptr;
      return;
  }
}

int SimulatedCapturePermissions::microphone_authorization_status() {
  std::lock_guard lock(mutex_);
  return script_.microphone_status;
}

// Each request uses up one scripted answer, and an empty script means Never. With Deny, Grant
// scripted, the first request leaves status 2, the second 3, and a third goes unanswered.
void SimulatedCapturePermissions::request_microphone_access(Completion completion) {
  DialogAnswer next = DialogAnswer::Never;
  {
    std::lock_guard lock(mutex_);
    ++microphone_dialogs_;
    if (!script_.microphone_dialog.empty()) {
      next = script_.microphone_dialog.front();
      script_.microphone_dialog.pop_front();
    }
  }
  answer(next, std::move(completion), [this](bool granted) { set_microphone_status(granted ? kAuthorized : kDenied); });
}

bool SimulatedCapturePermissions::audio_capture_available() {
  std::lock_guard lock(mutex_);
  return script_.audio_capture_available;
}

std::int32_t SimulatedCapturePermissions::audio_capture_preflight() {
  std::lock_guard lock(mutex_);
  return script_.audio_capture_status;
}

void SimulatedCapturePermissions::request_audio_capture(Completion completion) {
  DialogAnswer next = DialogAnswer::Never;
  {
    std::lock_guard lock(mutex_);
    ++audio_capture_dialogs_;
    if (!script_.audio_capture_dialog.empty()) {
      next = script_.audio_capture_dialog.front();
      script_.audio_capture_dialog.pop_front();
    }
  }
  // The values run opposite to a plain flag here: 0 is authorised and 1 is denied.
  answer(next, std::move(completion), [this](bool granted) { set_audio_capture_status(granted ? 0 : 1); });
}

bool SimulatedCapturePermissions::screen_capture_preflight() {
  std::lock_guard lock(mutex_);
  return script_.screen_capture;
}

// Only counts the request; the preflight result changes through set_screen_capture() alone.
void SimulatedCapturePermissions::request_screen_capture() {
  std::lock_guard lock(mutex_);
  ++screen_requests_;
}

void SimulatedCapturePermissions::open_pane(const std::string& address) {
  std::lock_guard lock(mutex_);
  panes_.push_back(address);
}

void SimulatedCapturePermissions::set_microphone_status(int status) {
  std::lock_guard lock(mutex_);
  script_.microphone_status = status;
}

void SimulatedCapturePermissions::set_audio_capture_status(std::int32_t status) {
  std::lock_guard lock(mutex_);
  script_.audio_capture_status = status;
}

void SimulatedCapturePermissions::set_screen_capture(bool granted) {
  std::lock_guard lock(mutex_);
  script_.screen_capture = granted;
}

// Counts requests, including those that never got an answer.
int SimulatedCapturePermissions::microphone_dialogs() const {
  std::lock_guard lock(mutex_);
  return microphone_dialogs_;
}

int SimulatedCapturePermissions::audio_capture_dialogs() const {
  std::lock_guard lock(mutex_);
  return audio_capture_dialogs_;
}

int SimulatedCapturePermissions::screen_capture_requests() const {
  std::lock_guard lock(mutex_);
  return screen_requests_;
}

std::vector<std::string> SimulatedCapturePermissions::panes() const {
  std::lock_guard lock(mutex_);
  return panes_;
}

// Creates the Linux backend on first use, under the lock, so that concurrent first callers share
// one instance.
std::shared_ptr<CapturePermissions> default_permissions() {
  std::lock_guard lock(g_mutex);
  if (!g_permissions) g_permissions = std::make_shared<LinuxCapturePermissions>();
  return g_permissions;
}

// Callers that already hold the earlier backend keep it alive and go on using it. Installing null
// makes the next default_permissions() call create a new Linux backend.
void set_default_permissions(std::shared_ptr<CapturePermissions> permissions) {
  std::lock_guard lock(g_mutex);
  g_permissions = std::move(permissions);
}

}  // namespace palvren::platform::capture_permissions
