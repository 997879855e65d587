// Checking and requesting the capture permissions against scripted
// dialogs on the manual clock, and the screen-recording probe process.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "audio/audio_test_support.hpp"
#include "audio/macos/permissions.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::macos {
namespace {

namespace perms = platform::capture_permissions;
using audio::testing::ScopedLogCapture;
using perms::DialogAnswer;
using palvren::testing::TestRuntime;

// Keeps the scripted permissions reachable beside the object under test. Both work on the same
// SimulatedCapturePermissions, so a test can read the dialog and pane counters after a call, or
// change a status between two calls.
struct Setup {
  std::shared_ptr<perms::SimulatedCapturePermissions> os;
  std::unique_ptr<CapturePermissionRequests> requests;
};

// Wires one script, the process tap switch and the probe options into a fresh requests object.
// main_thread is not set here; the test that needs a failing dispatch builds its own options.
Setup make(perms::SimulatedCapturePermissions::Script script, bool tap_supported = true, ScreenProbeOptions probe = {}) {
  Setup s;
  s.os = std::make_shared<perms::SimulatedCapturePermissions>(std::move(script));
  CapturePermissionRequests::Options options;
  options.permissions = s.os;
  // The flag is captured by value because the callback is stored in the requests object and called
  // after this function has returned.
  options.audio_tap_supported = [tap_supported] { return tap_supported; };
  options.probe = std::move(probe);
  s.requests = std::make_unique<CapturePermissionRequests>(std::move(options));
  return s;
}

TEST(CapturePermissions, ChecksWhatIsProbed) {
  struct Case {
    const char* name;
    perms::SimulatedCapturePermissions::Script script;
    bool probe_mic, probe_sys;
    // Microphone first, system audio second, as the "no framework" case shows: the microphone is
    // granted there and system audio is not.
    PermissionCheck expected;
  };
  // A permission that is not probed is reported as false, even when its status is granted. For
  // system audio only a raw status of 0 counts as granted: 1 and 7 both give false, and so does a
  // missing framework although the script says 0.
  const std::vector<Case> cases = {
      {"nothing probed", {.microphone_status = perms::kAuthorized, .audio_capture_status = 0}, false, false, {false, false}},
      {"both granted", {.microphone_status = perms::kAuthorized, .audio_capture_status = 0}, true, true, {true, true}},
      {"both denied", {.microphone_status = perms::kDenied, .audio_capture_status = 1}, true, true, {false, false}},
      {"not determined", {.microphone_status = perms::kNotDetermined, .audio_capture_status = 7}, true, true, {false, false}},
      {"no framework",
       {.microphone_status = perms::kAuthorized, .audio_capture_available = false, .audio_capture_status = 0},
       true,
       true,
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    auto s = make(c.script);
    EXPECT_EQ(rt.run_value(s.requests->check_permissions(c.probe_mic, c.probe_sys)), c.expected);
  }
  // A missing framework has its own raw value, -1, apart from the 0 that means granted. The
  // temporary Setup lives until the end of the whole expression, so the dereferenced object is
  // still there during the call.
  EXPECT_EQ(tcc_audio::preflight_raw(*make({.audio_capture_available = false}).os), -1);
}

TEST(CapturePermissions, MicrophoneRequests) {
  struct Case {
    const char* name;
    int status;
    // Answers for the dialogs the case expects; empty where the status alone must settle the
    // request.
    std::deque<DialogAnswer> dialog;
    PermissionRequestOutcome outcome;
    int dialogs;
    bool pane;
    const char* log;
  };
  // Only the undetermined status leads to a dialog. Denied and restricted open the settings pane
  // instead, and authorised does neither. A refusal or a timeout in the dialog leaves the pane
  // closed, unlike system audio below. A dropped callback counts as NotRequested although one
  // dialog was shown.
  const std::vector<Case> cases = {
      {"denied before", perms::kDenied, {}, PermissionRequestOutcome::NotRequested, 0, true, nullptr},
      {"restricted", perms::kRestricted, {}, PermissionRequestOutcome::NotRequested, 0, true, nullptr},
      {"authorised", perms::kAuthorized, {}, PermissionRequestOutcome::NotRequested, 0, false, nullptr},
      {"allowed", perms::kNotDetermined, {DialogAnswer::Grant}, PermissionRequestOutcome::Granted, 1, false, nullptr},
      {"refused", perms::kNotDetermined, {DialogAnswer::Deny}, PermissionRequestOutcome::Denied, 1, false, nullptr},
      {"never answered", perms::kNotDetermined, {DialogAnswer::Never}, PermissionRequestOutcome::TimedOut, 1, false,
       "[MacRecorder] microphone permission request timed out"},
      {"answered late", perms::kNotDetermined, {DialogAnswer::Late}, PermissionRequestOutcome::TimedOut, 1, false,
       "[MacRecorder] microphone permission request timed out"},
      {"callback dropped", perms::kNotDetermined, {DialogAnswer::Dropped}, PermissionRequestOutcome::NotRequested, 1,
       false, "[MacRecorder] microphone permission callback never fired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    ScopedLogCapture logs;
    auto s = make({.microphone_status = c.status, .microphone_dialog = c.dialog});
    EXPECT_EQ(rt.run_value(s.requests->request_microphone_permission()), c.outcome);
    EXPECT_EQ(s.os->microphone_dialogs(), c.dialogs);
    // Compares the whole list, so a pane opened twice, or the wrong one, fails as well.
    EXPECT_EQ(s.os->panes(), c.pane ? std::vector<std::string>{kMicrophonePane} : std::vector<std::string>{});
    if (c.log != nullptr) {
      EXPECT_TRUE(logs->contains(c.log));
    }
    rt.advance(std::chrono::minutes(1));  // a late answer now finds nobody waiting
  }
}

TEST(CapturePermissions, MicrophoneRequestWithoutAMainThread) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto os = std::make_shared<perms::SimulatedCapturePermissions>(
      perms::SimulatedCapturePermissions::Script{.microphone_dialog = {DialogAnswer::Grant}});
  // Built directly because the dispatcher has to refuse: it returns false and never runs the task.
  // The granting dialog in the script must then stay untouched, which the count of 0 below checks.
  CapturePermissionRequests requests({.main_thread = [](std::function<void()>) { return false; }, .permissions = os});
  EXPECT_EQ(rt.run_value(requests.request_microphone_permission()), PermissionRequestOutcome::NotRequested);
  EXPECT_EQ(os->microphone_dialogs(), 0);
  // The expected text ends at the colon, so the reason that follows it is left open.
  EXPECT_TRUE(logs->contains("[MacRecorder] failed to dispatch microphone permission request to the main thread: "));
}

TEST(CapturePermissions, SystemAudioRequests) {
  struct Case {
    const char* name;
    perms::SimulatedCapturePermissions::Script script;
    PermissionRequestOutcome outcome;
    int dialogs;
    bool pane;
    const char* log;
  };
  // The raw status picks the path: 0 is done, 1 goes straight to the pane, 2 asks in the dialog.
  // The pane stays closed only when access is already there or is granted in the dialog; a
  // refusal, a timeout, a dropped callback and a missing framework all open it.
  const std::vector<Case> cases = {
      {"authorised", {.audio_capture_status = 0}, PermissionRequestOutcome::NotRequested, 0, false,
       "[MacRecorder] System audio permission already authorized"},
      {"denied before", {.audio_capture_status = 1}, PermissionRequestOutcome::NotRequested, 0, true,
       "[MacRecorder] System audio permission denied, opening System Preferences"},
      {"allowed", {.audio_capture_status = 2, .audio_capture_dialog = {DialogAnswer::Grant}},
       PermissionRequestOutcome::Granted, 1, false, "[MacRecorder] System audio permission granted via TCC dialog"},
      {"refused", {.audio_capture_status = 2, .audio_capture_dialog = {DialogAnswer::Deny}},
       PermissionRequestOutcome::Denied, 1, true, "[TCC] request_audio_capture callback: granted=false"},
      {"never answered", {.audio_capture_status = 2, .audio_capture_dialog = {DialogAnswer::Never}},
       PermissionRequestOutcome::TimedOut, 1, true, "[MacRecorder] System audio dialog timed out, opening System Preferences"},
      {"callback dropped", {.audio_capture_status = 2, .audio_capture_dialog = {DialogAnswer::Dropped}},
       PermissionRequestOutcome::NotRequested, 1, true, "[TCC] request_audio_capture callback never fired"},
      {"no framework", {.audio_capture_available = false}, PermissionRequestOutcome::NotRequested, 0, true,
       "[MacRecorder] System audio TCC unavailable, opening System Preferences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    ScopedLogCapture logs;
    auto s = make(c.script);
    EXPECT_EQ(rt.run_value(s.requests->request_system_audio_permission()), c.outcome);
    EXPECT_EQ(s.os->audio_capture_dialogs(), c.dialogs);
    EXPECT_EQ(s.os->panes(), c.pane ? std::vector<std::string>{kScreenCapturePane} : std::vector<std::string>{});
    EXPECT_TRUE(logs->contains(c.log));
  }
  // The table holds one log text per case, so the second line written without the framework gets a
  // run of its own.
  TestRuntime rt;
  ScopedLogCapture logs;
  auto s = make({.audio_capture_available = false});
  (void)rt.run_value(s.requests->request_system_audio_permission());
  EXPECT_TRUE(logs->contains("[TCC] Handle unavailable, cannot request"));
}

TEST(CapturePermissions, BeforeProcessTapsTheScreenCapturePermissionStandsIn) {
  TestRuntime rt;
  // Without process taps the request goes to the screen-capture permission. It is made once and
  // the pane opens too, yet the outcome is NotRequested, since no dialog answer is waited for.
  auto s = make({.screen_capture = false}, /*tap_supported=*/false);
  EXPECT_EQ(rt.run_value(s.requests->request_system_audio_permission()), PermissionRequestOutcome::NotRequested);
  EXPECT_EQ(s.os->screen_capture_requests(), 1);
  EXPECT_EQ(s.os->panes(), std::vector<std::string>{kScreenCapturePane});
  // The status is read when the check is made, so the same requests object sees the change without
  // being built again.
  s.os->set_screen_capture(true);
  EXPECT_TRUE(rt.run_value(s.requests->check_permissions(false, true)).system_audio_granted);
}

// The probe process: its answer counts only with exit status 0, and one
// that hangs is killed at the limit.
class ScreenProbe : public ::testing::Test {
 protected:
  // Writes an executable shell script and returns its path. The process id keeps test processes
  // that run side by side apart, and n_ separates the scripts of one test. n_ starts at 0 again
  // for the next test, which then overwrites probe0.sh.
  std::filesystem::path script(const std::string& body) {
    const auto dir = std::filesystem::path(std::getenv("PALVREN_TEST_TMP") ? std::getenv("PALVREN_TEST_TMP") : "/tmp") /
                     ("probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / ("probe" + std::to_string(n_++) + ".sh");
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  int n_ = 0;
};

TEST_F(ScreenProbe, CountsOnlyAGrantedAnswerWithSuccess) {
  struct Case {
    const char* body;
    bool granted;
  };
  // The first body exits with 3 unless it gets the expected argument, so its success also proves
  // the argument is passed; the blank and newline around its answer must not matter. The second
  // gives the right word with the wrong status. In the last, exec turns the shell into sleep
  // itself, so killing the child leaves no sleeping process behind.
  for (const Case& c : std::vector<Case>{{"[ \"$1\" = --check-screen-permission ] || exit 3\nprintf ' granted\\n'", true},
                                         {"printf 'granted\\n'; exit 1", false},
                                         {"printf 'denied\\n'", false},
                                         {"exec sleep 30", false}}) {
    SCOPED_TRACE(c.body);
    ScreenProbeOptions options{script(c.body), std::chrono::milliseconds(200)};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_screen_permission_check_subprocess(options), c.granted);
    // Far above the 200 ms limit to allow for a slow machine, but below the 30 seconds of the
    // sleep: waiting for the script to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  }
  // A program that cannot be started counts as not granted, like any other failed probe.
  EXPECT_FALSE(run_screen_permission_check_subprocess({"/nonexistent/probe", std::chrono::milliseconds(200)}));
}

TEST_F(ScreenProbe, ChecksRunTheProbeOnTheBlockingPool) {
  // The script answers at once; five seconds only keep a busy machine from running into the limit.
  ScreenProbeOptions probe{script("printf 'granted\\n'"), std::chrono::milliseconds(5000)};
  // The scripted screen-capture status is false, so a granted result can only come from the
  // probe's answer.
  auto s = make({.screen_capture = false}, /*tap_supported=*/false, probe);
  // The probe is a real process, so this test uses a real runtime with one worker instead of the
  // one on the manual clock.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "probe-test"});
  EXPECT_TRUE(runtime.block_on(s.requests->check_permissions(false, true)).system_audio_granted);
}

}  // namespace
}  // namespace palvren::audio::macos
