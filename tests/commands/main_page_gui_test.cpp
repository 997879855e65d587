// The main page on a real web engine (GTK + WebKitGTK on a virtual display):
// the application set up as at start on the simulated platform, the real
// command handler behind the page, and the loopback backend behind every
// deployment host. The page opens the sign-in page on the web application's
// host and completes the sign-in, changes a setting, lists the simulated
// microphones, starts a recording (a session at the backend), shows the
// moving level meter and the backend's transcript lines, stops, shows the
// upload's progress and its failure, renames and retries it until the
// backend holds the recording. A screenshot per step goes to the test output
// folder. Texts holding markup show as text.
//
// Like the shell's GUI test, the executable runs itself again under
// `xvfb-run -a`; without a display it skips.

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "e2e/backend/backend.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "support/gui_app.hpp"
#include "support/gui_display.hpp"
#include "support/main_page_app.hpp"
#include "support/temp_home.hpp"

namespace palvren::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kMarkupLine = "<b>bold</b><img src=x onerror=\"document.title='owned'\">";
const std::string kMarkupTitle = "<i>Q3</i> <script>document.title='owned'</script>";

// Every label, legend and control of the settings section with its box, the
// pairs whose boxes overlap, and those that reach past the section.
constexpr const char* kSettingsLayout = R"js((() => {
  const section = document.getElementById("settings").getBoundingClientRect();
  const nodes = [...document.querySelectorAll(
      "#settings legend, #settings .setting-label, #settings input, #settings select, #settings button, #settings li")]
    .filter((n) => n.getClientRects().length > 0);
  const name = (n) => `${n.tagName.toLowerCase()}#${n.id || ""}:${(n.textContent || "").trim().slice(0, 40)}`;
  // A text's own extent, which may reach past its element's box.
  const extent = (n) => {
    const box = n.getBoundingClientRect();
    if (n.matches("input, select, button")) return box;
    const range = document.createRange();
    range.selectNodeContents(n);
    const text = range.getBoundingClientRect();
    return { left: Math.min(box.left, text.left), right: Math.max(box.right, text.right),
             top: Math.min(box.top, text.top), bottom: Math.max(box.bottom, text.bottom) };
  };
  const boxes = nodes.map((n) => ({ n, r: extent(n) }));
  const overlaps = [];
  for (let i = 0; i < boxes.length; ++i) {
    for (let j = i + 1; j < boxes.length; ++j) {
      const a = boxes[i].r, b = boxes[j].r;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 0.5 && h > 0.5) overlaps.push(`${name(boxes[i].n)} / ${name(boxes[j].n)}`);
    }
  }
  const outside = boxes.filter(({ r }) => r.left < section.left - 0.5 || r.right > section.right + 0.5).map(({ n }) => name(n));
  const shownKeys = [...document.querySelectorAll("#settings [data-key]")].map((n) => n.dataset.key);
  const timing = [...document.querySelectorAll("#setting-join_and_start_meeting_notification_timing option")]
    .map((o) => o.textContent);
  return { width: window.innerWidth, labels: boxes.length, overlaps, outside, keys: shownKeys, timing,
           text: document.getElementById("settings").innerText };
})())js";

bool display_present() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// `ready` with the section `id` scrolled into view, so that the step's
// screenshot shows it.
std::string shown(const std::string& id, const std::string& ready) {
  return "(() => { document.getElementById(" + json(id).dump() + ")?.scrollIntoView(); return " + ready + "; })()";
}

using Scenario = palvren::testing::PageSteps;

TEST(MainPageGui, TheMainPageDrivesARecordingThroughTheRealCommands) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = shell::gtk::GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  // Every deployment host leads to the loopback backend; any other name is
  // refused.
  palvren::testing::MainPageMachine machine;
  palvren::testing::TempHome& home = machine.home;
  e2e::Backend& backend = machine.backend;
  const std::string sign_in_url = palvren::testing::sign_in_page_url();

  Scenario run;
  run.backend = *created;
  run.output = palvren::testing::screenshot_folder(PALVREN_TEST_OUTPUT_DIR, {});

  // Microphones that hear a tone, at real-time pace.
  namespace devices = platform::audio_devices;
  palvren::testing::SimulatedMicrophones microphones(
      {{{"sim-mic", "Simulated Microphone", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440.0, 0.5f)},
       {{"sim-desk-mic", "Desk Microphone", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(220.0, 0.3f)}});
  // The browser: records what it was asked to open.
  auto browser = std::make_shared<shell::plugins::opener::RecordingLauncher>();
  auto full = palvren::testing::full_app(run.backend, home.path());
  ASSERT_TRUE(full) << full.error();
  palvren::testing::add_start_plugins(full->builder, browser);
  std::string setup_failure;
  full->builder.setup([&setup_failure](shell::App& app) -> tl::expected<void, std::string> {
    auto ready = palvren::testing::set_up_as_at_start(app);
    if (!ready) setup_failure = ready.error();
    return ready;
  });
  full->builder.invoke_handler(full->commands);
  auto built = full->builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());
  shell::App app = *run.app;

  const auto opened = [&] {
    const auto calls = browser->calls();
    return std::find(calls.begin(), calls.end(), "open " + sign_in_url) != calls.end();
  };
  bool toggled_to = false;
  std::string item_id;
  // The settings section at two widths: what the page measured.
  constexpr double kNarrow = 800, kWide = 1440, kUsual = 1200;
  std::map<double, json> layouts;
  const auto resize = [&](double width) {
    if (auto main = app.get_webview_window("main")) (void)main->set_size(shell::LogicalSize{width, 1000});
  };
  const auto width_is = [](double width) {
    return "window.innerWidth === " + std::to_string(static_cast<int>(width)) +
           " && document.querySelectorAll('#settings .setting-label').length > 8";
  };
  const auto measure_settings = [&](double width) {
    run.backend->evaluate("main", kSettingsLayout, [&layouts, width, &run](shell::gtk::GtkBackend::EvalResult r) {
      if (!r) return run.fail("the settings could not be measured: " + r.error());
      layouts[width] = *r;
    });
  };
  run.steps = {
      {"signed_out",
       "document.getElementById('auth-state')?.dataset.signedIn === 'false'"
       " && !document.getElementById('sign-in').disabled"
       " && document.getElementById('sign-in').dataset.url === " +
           json(sign_in_url).dump(),
       nullptr,
       [&] {
         // A sign-in link that arrives while no sign-in was started here is
         // declined (nobody confirms it), and the page says so.
         run.js("(() => { document.getElementById('callback-url').value = " + json(backend.sign_in_link()).dump() +
                "; document.getElementById('complete-callback').click(); return true; })()");
       }},
      {"unrequested_sign_in_declined",
       "document.getElementById('account-status')?.textContent === 'The sign-in was not confirmed.'"
       " && document.getElementById('auth-state').dataset.signedIn === 'false'",
       [&] { return backend.count("api", "GET", "/users/me") == 0; },
       [&] { run.js("document.getElementById('sign-in').click(); true"); }},
      {"sign_in_page_opened", "document.getElementById('account-status')?.textContent === 'Continue in your browser.'",
       opened,
       [&] {
         // The browser ends the sign-in at the callback address.
         run.js("(() => { document.getElementById('callback-url').value = " + json(backend.sign_in_link()).dump() +
                "; document.getElementById('complete-callback').click(); return true; })()");
       }},
      {"signed_in",
       "document.getElementById('auth-state')?.dataset.signedIn === 'true'"
       " && document.getElementById('auth-user')?.textContent === 'road@tester.example'"
       " && document.querySelectorAll('#microphones option').length >= 2"
       " && document.getElementById('setting-meeting_detected_notifications')",
       [&] { return backend.count("api", "GET", "/users/me") >= 1; },
       [&] {
         run.backend->evaluate("main", "document.getElementById('setting-meeting_detected_notifications').checked",
                               [&](shell::gtk::GtkBackend::EvalResult r) {
                                 toggled_to = !(r && r->is_boolean() && r->get<bool>());
                                 run.js("document.getElementById('setting-meeting_detected_notifications').click(); true");
                               });
       }},
      {"setting_saved",
       "document.getElementById('settings-status')?.textContent === 'Saved: Notify me when a meeting is detected.'",
       [&] {
         auto settings = shared::get_persisted_settings(app);
         return settings && settings->to_json().value("meeting_detected_notifications", !toggled_to) == toggled_to;
       },
       [&] { resize(kNarrow); }},
      // The settings read as a person would: at a narrow and a wide window
      // no two labels (nor their controls) overlap and none leaves the section.
      {"settings_800", shown("settings", width_is(kNarrow)), nullptr,
       [&] { measure_settings(kNarrow); }},
      {"settings_800_measured", "true", [&] { return layouts.size() == 1; }, [&] { resize(kWide); }},
      {"settings_1440", shown("settings", width_is(kWide)), nullptr, [&] { measure_settings(kWide); }},
      {"settings_1440_measured", "true", [&] { return layouts.size() == 2; },
       [&] {
         resize(kUsual);
         run.js("document.getElementById('start-recording').click(); true");
       }},
      {"recording",
       // The permission dialog is answered when the flow asks for it.
       "(() => { const d = document.getElementById('permissions-decision');"
       " if (d && !d.hidden) document.getElementById('permissions-continue').click();"
       " return document.getElementById('recording-step').dataset.step === 'Recording'"
       " && Number(document.getElementById('level-meter').dataset.level) > 0; })()",
       [&] { return backend.sessions_created().size() == 1 && backend.audio_messages() > 0; }, nullptr},
      {"transcript",
       // The backend answers the streamed audio with turns.
       shown("live-transcript",
             "[...document.querySelectorAll('#transcript li .text')].some((t) => t.textContent.startsWith('spoken words number'))"),
       [&] { return backend.turns_sent() >= 1; },
       [&] {
         (void)app.emit("broadcast-transcript",
                        json{{"type", "turn_fragment"},
                             {"data", {{"id", "markup"}, {"text", kMarkupLine}, {"speaker", "Ada"}, {"startTimeMs", 0},
                                       {"endTimeMs", 900}, {"words", json::array()}}}});
       }},
      {"transcript_markup",
       shown("live-transcript",
             "document.querySelector('#transcript li[data-turn=\"markup\"] .text')?.textContent === " +
                 json(kMarkupLine).dump() +
                 " && !document.querySelector('#transcript b, #transcript img') && document.title !== 'owned'"),
       nullptr,
       [&] {
         // The storage refuses the first upload, after taking its bytes.
         backend.add_fault(e2e::Fault{.host = "recordings", .method = "POST", .path = "*", .status = 500});
         run.js("document.getElementById('stop-recording').click(); true");
       }},
      {"upload_progress",
       shown("uploads",
             "document.getElementById('recording-step').dataset.step === 'idle'"
             " && document.querySelectorAll('#upload-queue li').length === 1"
             " && Number(document.querySelector('#upload-queue li').dataset.progress) > 0"
             " && document.querySelector('#upload-queue li progress').value > 0"
             " && document.querySelector('#upload-queue li').dataset.status === 'Failed'"),
       [&] { return backend.count("recordings", "POST", "*") >= 1; },
       [&] {
         run.js("(() => { const li = document.querySelector('#upload-queue li');"
                " li.querySelector('input.title').value = " +
                json(kMarkupTitle).dump() + "; li.querySelector('button[id^=\"rename-\"]').click(); return true; })()");
       }},
      {"renamed",
       shown("uploads", "document.querySelector('#upload-queue li .name')?.textContent === " + json(kMarkupTitle).dump() +
                            " && !document.querySelector('#upload-queue i, #upload-queue script')"
                            " && document.title !== 'owned'"),
       nullptr,
       [&] {
         backend.clear_faults();
         run.js("document.querySelector('#upload-queue li button[id^=\"retry-\"]').click(); true");
       }},
      {"uploaded", shown("uploads", "document.querySelectorAll('#upload-queue li').length === 0"),
       [&] { return backend.objects().size() == 1 && backend.recordings_created().size() == 1; }, nullptr},
  };

  const int code = palvren::testing::run_page_steps(*built, run, std::chrono::seconds(150));
  run.app.reset();

  ASSERT_TRUE(setup_failure.empty()) << setup_failure;
  ASSERT_TRUE(run.done) << run.failure << " (" << run.at << " of " << run.steps.size() << " steps)";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run.shots.size(), run.steps.size());
  for (const auto& shot : run.shots) EXPECT_GT(fs::file_size(shot), 0u) << shot;

  // The backend's journal: the sign-in's user fetch, one session, the frames
  // of the stream, the refused upload and its retry, one recording; nothing
  // went to a name outside the deployment.
  std::string journal;
  for (const auto& entry : backend.journal()) {
    journal += fmt::format("{} {} {} -> {}\n", entry.host, entry.method, entry.path, entry.status);
  }
  EXPECT_GE(backend.count("api", "GET", "/users/me"), 1U) << journal;
  EXPECT_EQ(backend.count("api", "POST", "/sessions"), 1U) << journal;
  EXPECT_GE(backend.stream_sessions(), 1U);
  EXPECT_GE(backend.count("api", "POST", "/recordings/generate-presigned-post"), 2U);
  EXPECT_GE(backend.count("recordings", "POST", "*"), 2U);
  EXPECT_EQ(backend.recordings_created().size(), 1U);
  // Every change of a session went to the one the recording made.
  const auto sessions = backend.sessions_created();
  const auto changed = backend.sessions_ended();
  EXPECT_FALSE(changed.empty()) << journal;
  for (const auto& id : changed) EXPECT_TRUE(!sessions.empty() && id == sessions.front()) << id << "\n" << journal;
  for (const auto& entry : backend.outside_requests()) ADD_FAILURE() << "request outside the deployment: " << entry.host;

  // The settings section at both widths: labels in words, choices as
  // choices, no internal keys, nothing overlapping or cut off.
  ASSERT_EQ(layouts.size(), 2u);
  for (const auto& [width, layout] : layouts) {
    SCOPED_TRACE(fmt::format("{} px wide", width));
    EXPECT_EQ(layout.value("width", 0), static_cast<int>(width));
    EXPECT_GT(layout.value("labels", 0), 20);
    EXPECT_EQ(layout["overlaps"], json::array()) << layout.dump(1);
    EXPECT_EQ(layout["outside"], json::array()) << layout.dump(1);
    const std::string text = layout.value("text", "");
    for (const char* internal : {"autostartDefaultApplied", "showToolbarRecoveryApplied", "mixpanelV120RecoveryApplied",
                                 "join_and_start_meeting_notification_behavior", "intended_autostart", "_"}) {
      EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in\n" << text;
    }
    for (const char* words : {"Notifications", "Recording", "Start-up", "Privacy", "Notify me when a meeting is detected",
                              "Open Palvren when I log in", "Send usage events"}) {
      EXPECT_NE(text.find(words), std::string::npos) << words << " in\n" << text;
    }
    EXPECT_EQ(layout["timing"], (json{"When it starts", "15 seconds before", "1 minute before", "2 minutes before"}));
    const json keys = layout["keys"];
    for (const char* key : {"autostartDefaultApplied", "intended_autostart", "toolbar_position", "theme",
                            "meeting_detected_known_apps", "mixpanel_enabled"}) {
      EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
  }
}

}  // namespace
}  // namespace palvren::commands

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
