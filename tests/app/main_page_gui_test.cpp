// The main page as a person meets it, on a real web engine (GTK + WebKitGTK
// on a virtual display): the application set up as at start with no sound
// server (simulated devices), on Linux, the loopback backend behind every
// deployment host and an xdg-open that finds no browser at first. The page
// is shown at 1366x768 and at 1440x900: the first start, a recording, the
// uploads and the settings (brought up by the menu's Settings…), each with
// a screenshot in the test output folder and a reading of what it shows:
// nothing wider than the window, no developer's words (raw step names,
// event lists, test buttons, a device id, program error texts), and the
// words a person needs (what to do when the browser did not open, that the
// devices are simulated, that Linux asks no permission, where the logs
// went, what "Save and quit" does next). What cannot be done yet is not
// offered (saving an empty transcript, a title with no recording), and an
// incomplete support form names what is missing and is never sent.
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips.

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "macos/shell/menu.hpp"
#include "notifications/notification_service.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/os/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "support/gui_app.hpp"
#include "support/gui_display.hpp"
#include "support/main_page_app.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

// What the window shows: its size, every shown element that reaches past
// it, how wide the document is, and the text a person reads.
constexpr const char* kReading = R"js((() => {
  const width = document.documentElement.clientWidth;
  const name = (n) => `${n.tagName.toLowerCase()}#${n.id || ""}.${n.className || ""}`;
  const wide = [...document.querySelectorAll("body *")]
    .filter((n) => n.getClientRects().length > 0)
    .filter((n) => { const r = n.getBoundingClientRect(); return r.right > width + 0.5 || r.left < -0.5; })
    .map(name);
  return { width: window.innerWidth, height: window.innerHeight, scrollWidth: document.documentElement.scrollWidth,
           wide, text: document.body.innerText, headings: document.querySelectorAll("h1").length,
           version: document.getElementById("version")?.textContent ?? "" };
})())js";

// Words that belong to a developer's console, never to the application.
const std::vector<std::string> kNeverShown = {
    "Step:", "Events", "Test notification", "Resize it", "Dismiss it", "Store as is", "Device ", "Backend:",
    "xdg-open", "API error", "failed", "{\"", "Hide toolbar", "Show toolbar", "RequestPermissions", "audioPermissions",
};

// The desktop's own xdg-open, as on a machine with no browser: it exits
// with status 3 ("no method available") until the test lets it open, then
// notes each address it opened in a file.
class Browser {
 public:
  explicit Browser(const fs::path& folder)
      : bin_(folder / "bin"), works_(folder / "browser-works"), opened_(folder / "browser-opened"),
        path_("PATH", (bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"))) {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n[ -e '" << works_.string()
                                     << "' ] || { echo 'xdg-open: no method available for opening' >&2; exit 3; }\n"
                                     << "echo \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  void let_open() { std::ofstream(works_) << "yes\n"; }
  int opened() const {
    std::ifstream in(opened_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

 private:
  fs::path bin_, works_, opened_;
  palvren::testing::EnvVar path_;
};

// The notification service's lines of the log, for a failure message.
std::string notification_lines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[notifications]") != std::string::npos) out += line + "\n";
  }
  return out;
}

struct Scenario : palvren::testing::PageSteps {
  json after_save;  // the page right after "Save and quit"
  json quit_sent;   // what "Save and quit" sent with nothing named
  std::string notification_route;  // the notification page's route, as last read

  // Reads the notification page's route for the next look.
  void read_notification_route() {
    backend->evaluate("notification", "document.body ? document.body.dataset.route || '' : ''",
                      [this](shell::gtk::GtkBackend::EvalResult r) {
                        if (r && r->is_string()) notification_route = r->get<std::string>();
                      });
  }
  bool panel_shows(const std::string& route) {
    read_notification_route();
    auto panel = backend->native_state("notification");
    return notification_route == route && panel && panel->mapped;
  }
  // What the toolbar's page last said of the recording that ended.
  std::string toolbar_ended;
  bool toolbar_says(const std::string& words) {
    backend->evaluate("toolbar", "document.getElementById('toolbar-ended')?.textContent ?? ''",
                      [this](shell::gtk::GtkBackend::EvalResult r) {
                        if (r && r->is_string()) toolbar_ended = r->get<std::string>();
                      });
    return toolbar_ended == words;
  }
  bool panel_gone() {
    auto panel = backend->native_state("notification");
    return !panel || !panel->mapped;
  }

  void resize(double width, double height) {
    if (auto main = app->get_webview_window("main")) (void)main->set_size(shell::LogicalSize{width, height});
  }
};

std::string by_id(const std::string& id) { return "document.getElementById(" + json(id).dump() + ")"; }
std::string click(const std::string& id) { return by_id(id) + ".click(); true"; }
// The window at that size, `ready` with the section `id` in view (no id:
// the top of the page).
std::string at_size(int width, int height, const std::string& id, const std::string& ready) {
  const std::string scroll = id.empty() ? "window.scrollTo(0, 0)" : by_id(id) + "?.scrollIntoView()";
  return fmt::format("window.innerWidth === {} && window.innerHeight === {} && (() => {{ {}; return {}; }})()", width,
                     height, scroll, ready);
}
// A section's top edge inside the window while the page is scrolled: the
// section was brought into view.
std::string in_view(const std::string& id) {
  return "(() => { const r = " + by_id(id) + ".getBoundingClientRect();" +
         " return window.scrollY > 0 && r.top >= -1 && r.top < window.innerHeight / 2; })()";
}
const std::string kRecording = by_id("recording-step") + ".dataset.step === 'Recording'" + " && /^Recording\\s*\\d+:\\d\\d$/.test(" +
                               by_id("recording-step") + ".textContent.trim())" + " && Number(" + by_id("level-meter") +
                               ".dataset.level) > 0 && " + by_id("level-meter") + ".getClientRects().length > 0";

// The window at that size shows a running recording (the permission
// question, where there is one, answered).
std::string recording_at(int width, int height) {
  return at_size(width, height, "recording",
                 "(() => { const d = " + by_id("permissions-decision") + "; if (d && !d.hidden) " +
                     click("permissions-continue") + "; return " + kRecording + "; })()");
}

TEST(MainPageGui, TheMainPageSpeaksToAPersonAtTwoWindowSizes) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::MainPageMachine machine;
  palvren::testing::TempHome& home = machine.home;
  e2e::Backend& backend = machine.backend;
  const std::string sign_in_url = palvren::testing::sign_in_page_url();

  Scenario run;
  run.backend = *created;
  run.output = palvren::testing::screenshot_folder(PALVREN_TEST_OUTPUT_DIR, {}, "app_main_page_");
  run.shot_prefix = "app_main_page";
  run.reading = kReading;

  // No sound server: the simulated devices, which hear a tone.
  namespace devices = platform::audio_devices;
  palvren::testing::SimulatedMicrophones microphones(
      {{{"sim-mic", "Simulated Microphone", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440.0, 0.5f)}});

  Browser browser(home.path());
  auto full = palvren::testing::full_app(run.backend, home.path());
  ASSERT_TRUE(full) << full.error();
  palvren::testing::LogLines logs;
  palvren::testing::add_start_plugins(full->builder, std::make_shared<shell::plugins::opener::XdgOpenLauncher>(),
                                      logs.plugin());
  full->builder.plugin(shell::plugins::os::make_plugin());
  // The notification panel shows as at start.
  full->builder.plugin(shell::plugins::panels::make_plugin());
  std::string setup_failure;
  full->builder.setup([&setup_failure](shell::App& app) -> tl::expected<void, std::string> {
    auto ready = palvren::testing::set_up_as_at_start(app, shell::LogicalSize{1366, 768});
    if (!ready) setup_failure = ready.error();
    return ready;
  });
  // The last "Save and quit" is only noted as the page sent it: the test
  // discards that recording instead of quitting.
  struct HeldQuit {
    std::mutex mutex;
    bool holding = false;
    json args;
  };
  auto held = std::make_shared<HeldQuit>();
  full->builder.invoke_handler([handler = full->commands, held](shell::App app,
                                                                shell::InvokeRequest request) -> rt::Task<shell::CommandResult> {
    if (request.command == "cmd_try_quit_while_recording") {
      std::lock_guard lock(held->mutex);
      if (held->holding) {
        held->args = request.args;
        co_return shell::Json(nullptr);
      }
    }
    co_return co_await handler(std::move(app), std::move(request));
  });
  const auto held_quit = [held] {
    std::lock_guard lock(held->mutex);
    return held->args;
  };
  auto built = full->builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());
  shell::App app = *run.app;

  const auto log_folder = app.path().app_log_dir();
  ASSERT_TRUE(log_folder) << log_folder.error();
  // The log plugin of this test writes no file: one log file of an earlier
  // run, for the archive.
  fs::create_directories(*log_folder);
  { std::ofstream(*log_folder / "2026-01-01_09-00-00.log") << "an earlier run\n"; }
  const auto archives = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(*log_folder)) n += entry.path().extension() == ".zip";
    return n;
  };
  // The log file a failure sends a person to, written as they would type it.
  ASSERT_EQ(*log_folder, home.path() / ".local/state/com.palvren.desktop/logs");
  const std::string details_in_log = "The details are in the log, “~/.local/state/com.palvren.desktop/logs/Palvren.log”.";
  const auto support_requests = [&] { return backend.count("api", "POST", "/integrations/zendesk/*"); };
  const auto transcript = [&](const char* text) {
    (void)app.emit_to("main", "broadcast-transcript",
                      json{{"type", "partial"}, {"data", {{"id", "turn-1"}, {"speaker", "Ana"}, {"text", text}}}});
  };
  const auto menu = [&](const char* id) { macos::menu::handle_menu_events(app, id); };
  // The meeting application let the microphone go, as the release monitor
  // tells the notification service.
  const auto show_meeting_ended = [&] {
    auto service = app.try_state<notifications::NotificationService>();
    if (!service) return run.fail("no notification service");
    notifications::InteractiveNotificationPayload payload;
    payload.notification_type = notifications::NotificationType::MeetingEndDetected;
    payload.data.detected_platform = "zoom";
    payload.data.detached_app = "Zoom";
    app.runtime().spawn([](std::shared_ptr<notifications::NotificationService> service,
                           notifications::InteractiveNotificationPayload payload) -> rt::Task<void> {
      (void)co_await service->show_interactive(std::move(payload));
    }(service, std::move(payload)));
  };
  // The storage refuses the uploads: the item stays in the list, and the
  // application does not quit before the test has seen it.
  const auto refuse_uploads = [&] {
    backend.add_fault(e2e::Fault{.host = "recordings", .method = "POST", .path = "*", .status = 500});
  };

  run.steps = {
      {"first_start_1366",
       at_size(1366, 768, "",
               by_id("auth-state") + "?.dataset.signedIn === 'false'" + " && " + by_id("microphones") +
                   ".options.length >= 1" + " && !" + by_id("audio-simulated") + ".hidden" + " && " +
                   by_id("permissions-state") + ".textContent.includes('needs no permission')" + " && " +
                   by_id("version") + ".dataset.version" +
                   // Nothing to save and nothing to title yet: both wait, and
                   // the card says when a title can be set.
                   " && " + by_id("save-transcript") + ".disabled && " + by_id("set-title") + ".disabled && !" +
                   by_id("title-hint") + ".hidden"),
       nullptr,
       [&] {
         // Every promise the page leaves rejected is noted.
         run.js("window.__rejections = []; window.addEventListener('unhandledrejection',"
                " (e) => window.__rejections.push(String(e.reason && e.reason.message || e.reason))); true");
         run.resize(1440, 900);
         // "Set title" with no recording claims nothing; a turn with no
         // words yet gives nothing to save.
         run.js("(() => { " + by_id("recording-title") + ".value = 'Standup'; " + click("set-title") + "; " +
                by_id("recording-title") + ".value = ''; return true; })()");
         transcript("  ");
       }},
      {"first_start_1440",
       at_size(1440, 900, "",
               by_id("auth-state") + "?.dataset.signedIn === 'false' && " + by_id("recording-status") +
                   ".textContent === '' && document.querySelectorAll('#transcript li').length === 1 && " +
                   by_id("save-transcript") + ".disabled"),
       nullptr, [&] { transcript("We ship on Friday."); }},
      // Words arrived: the transcript can be saved.
      {"transcript_1440",
       at_size(1440, 900, "live-transcript",
               "!" + by_id("save-transcript") + ".disabled && " + by_id("transcript-empty") + ".hidden"),
       nullptr,
       [&] {
         run.resize(1366, 768);
         run.js(click("sign-in"));
       }},
      // The browser could not be opened: the address to copy, in words.
      {"browser_not_opened_1366",
       at_size(1366, 768, "account",
               "!" + by_id("sign-in-manual") + ".hidden && " + by_id("sign-in-address") + ".value === " +
                   json(sign_in_url).dump()),
       nullptr,
       [&] {
         browser.let_open();
         run.js(click("sign-in"));
       }},
      {"browser_opened", by_id("account-status") + ".textContent === 'Continue in your browser.' && " + by_id("sign-in-manual") + ".hidden",
       [&] { return browser.opened() == 1; },
       [&] {
         run.js("(() => { " + by_id("callback-url") + ".value = " + json(backend.sign_in_link()).dump() + "; " +
                click("complete-callback") + "; })()");
       }},
      {"signed_in", by_id("auth-state") + ".dataset.signedIn === 'true' && " + by_id("auth-user") + ".textContent === 'road@tester.example'",
       nullptr, [&] { (void)app.emit_to("main", "online-status-changed", false); }},
      // Offline is told as a notice in the page's own text colour, not as an
      // error in red.
      {"offline_1366",
       at_size(1366, 768, "account",
               "(() => { const n = " + by_id("online-status") + "; const c = getComputedStyle(n).color;"
               " return !n.hidden && n.classList.contains('notice') && n.getAttribute('role') === 'status'"
               " && c === getComputedStyle(document.body).color && c !== 'rgb(220, 38, 38)'; })()"),
       nullptr,
       [&] {
         (void)app.emit_to("main", "online-status-changed", true);
         // The support desk's fields cannot be had: the page says so in words.
         backend.add_fault(e2e::Fault{.host = "api", .method = "GET", .path = "/integrations/zendesk/*", .status = 502});
         run.js(click("load-ticket-fields"));
       }},
      // The failure says what did not work and names the log file.
      {"support_error_1366",
       at_size(1366, 768, "support",
               by_id("support-status") + ".textContent === " +
                   json("The support form could not be loaded. Check your connection and try again. " + details_in_log)
                       .dump()),
       [&] { return backend.count("api", "GET", "/integrations/zendesk/*") >= 1; },
       [&] { run.js(click("submit-ticket")); }},
      // "Send request" with the form empty names what is missing and sends
      // nothing; with the subject given, what is still missing.
      {"support_missing_1366",
       at_size(1366, 768, "support",
               by_id("support-status") + ".textContent === 'Fill in a subject and what happened before sending.' && " +
                   by_id("ticket-subject") + ".getAttribute('aria-invalid') === 'true' && " + by_id("ticket-description") +
                   ".getAttribute('aria-invalid') === 'true' && document.activeElement === " + by_id("ticket-subject")),
       nullptr,
       [&] {
         run.js("(() => { const s = " + by_id("ticket-subject") +
                "; s.value = 'Upload stuck'; s.dispatchEvent(new Event('input')); return true; })()");
       }},
      // Typing in a marked field takes the mark away; the other stays.
      {"support_subject_given_1366",
       by_id("ticket-subject") + ".getAttribute('aria-invalid') === 'false' && " + by_id("ticket-description") +
           ".getAttribute('aria-invalid') === 'true'",
       nullptr, [&] { run.js(click("submit-ticket")); }},
      {"support_missing_description_1366",
       at_size(1366, 768, "support",
               by_id("support-status") + ".textContent === 'Fill in what happened before sending.' && " +
                   by_id("ticket-subject") + ".getAttribute('aria-invalid') === 'false' && document.activeElement === " +
                   by_id("ticket-description")),
       [&] { return support_requests() == 0; },
       [&] {
         backend.clear_faults();
         refuse_uploads();
         run.js(click("start-recording"));
       }},
      // A new recording starts with an empty transcript: the words of
      // before are gone.
      {"recording_1366",
       recording_at(1366, 768) + " && !" + by_id("set-title") + ".disabled && " + by_id("title-hint") + ".hidden" +
           " && ![...document.querySelectorAll('#transcript li .text')].some((t) => t.textContent === 'We ship on Friday.')",
       nullptr, [&] { show_meeting_ended(); }},
      // The meeting application let the microphone go: the panel asks
      // whether to stop.
      {"meeting_ended_panel_1366", kRecording, [&] { return run.panel_shows("meeting-end-detected"); },
       [&] {
         run.backend->snapshot("notification", run.output / "app_main_page_meeting_ended_panel.png",
                               [&](tl::expected<void, std::string> written) {
                                 if (!written) run.fail("no screenshot of the panel: " + written.error());
                               });
         run.js(click("stop-recording"));
       }},
      // The recording stopped from the main window: the panel about it is
      // gone with it.
      {"uploads_1366",
       at_size(1366, 768, "uploads",
               "document.querySelectorAll('#upload-queue li').length === 1 && document.querySelector('#upload-queue "
               "li').dataset.status === 'Failed' && " +
                   by_id("recording-step") + ".dataset.step === 'idle'"),
       [&] { return backend.count("recordings", "POST", "*") >= 1 && run.panel_gone(); },
       [&] {
         // A press on the panel's "Stop recording" that came too late.
         (void)app.emit_to("main", "external-stop-recording", json{{"source", "notification"}});
       }},
      // Said quietly: no error, nothing left rejected.
      {"late_stop_1366",
       by_id("recording-status") + ".textContent === 'The recording had already stopped.' && !" + by_id("recording-status") +
           ".classList.contains('error') && window.__rejections.length === 0",
       nullptr,
       [&] { run.js("document.querySelector('#upload-queue li .actions > button[id^=delete-]:not(.delete-file)').click(); true"); }},
      // "Remove" of a recording that never reached Palvren asks first; its
      // row reads like a recording and only a failed row offers Retry.
      {"remove_question_1366",
       at_size(1366, 768, "uploads",
               "(() => { const row = document.querySelector('#upload-queue li');"
               " const q = row.querySelector('[role=alertdialog]');"
               " return !q.hidden && /^Recording of /.test(row.querySelector('.name').textContent)"
               " && !row.querySelector('[id^=retry-]').hidden; })()"),
       nullptr,
       [&] {
         run.js("(() => { document.querySelector('#upload-queue li [id^=delete-keep-]').click();"
                " document.querySelector('#upload-queue li button.delete-file').click(); return true; })()");
       }},
      // "Delete file" of that recording asks too, and deletes nothing
      // before the answer.
      {"delete_file_question_1366",
       at_size(1366, 768, "uploads",
               "(() => { const row = document.querySelector('#upload-queue li');"
               " const q = row.querySelector('[id^=delete-file-confirm-]').closest('[role=alertdialog]');"
               " return !q.hidden && document.activeElement === row.querySelector('[id^=delete-file-keep-]')"
               " && " + by_id("queue-status") + ".textContent !== 'File deleted.'; })()"),
       nullptr,
       [&] {
         run.js("document.querySelector('#upload-queue li [id^=delete-file-keep-]').click(); true");
         run.resize(1440, 900);
       }},
      {"uploads_1440",
       at_size(1440, 900, "uploads",
               "document.querySelectorAll('#upload-queue li').length === 1 && [...document.querySelectorAll('#upload-queue li "
               "[role=alertdialog]')].every((q) => q.hidden) && " + by_id("queue-status") + ".textContent !== 'File deleted.'"),
       nullptr,
       [&] {
         run.js("window.scrollTo(0, 0); true");
         menu("open_settings");
       }},
      // The menu's Settings… brings the settings into view.
      {"settings_1440", "window.innerWidth === 1440 && " + in_view("settings"), nullptr,
       [&] {
         // Meeting detection is switched off for an application, as its
         // notification's "Don't detect" does.
         run.js("window.__PALVREN_IPC__.post(JSON.stringify({ kind: 'invoke', id: 900002,"
                " command: 'cmd_disable_meeting_detected_app', args: { platform: 'zoom' } })); true");
       }},
      // It can be undone from the settings.
      {"detection_off_1440",
       "document.querySelectorAll('#disabled-apps li button').length === 1 && " + in_view("settings"), nullptr,
       [&] { run.js("document.querySelector('#disabled-apps li button').click(); true"); }},
      {"detection_on_1440",
       "document.getElementById('disabled-apps').innerText.trim() === 'None' && " + by_id("settings-status") +
           ".textContent.startsWith('Detecting ')",
       [&] {
         auto settings = shared::get_persisted_settings(app);
         return settings && settings->meeting_detected_disabled_apps.empty();
       },
       [&] {
         run.resize(1366, 768);
         run.js("window.scrollTo(0, 0); true");
       }},
      {"top_again_1366", "window.innerWidth === 1366 && window.scrollY === 0", nullptr, [&] { menu("open_settings"); }},
      {"settings_1366", "window.innerWidth === 1366 && " + in_view("settings"), nullptr,
       [&] { run.js(click("package-logs")); }},
      // Save logs says where the archive is.
      {"logs_saved_1366",
       at_size(1366, 768, "support",
               by_id("support-status") + ".textContent === " +
                   json("Logs saved: the archive is in " + log_folder->string()).dump()),
       [&] { return archives() == 1; },
       [&] {
         run.resize(1440, 900);
         run.js(click("start-recording"));
       }},
      {"recording_1440",
       recording_at(1440, 900),
       nullptr, [&] { run.js(click("abort-recording")); }},
      // Discard asks before it deletes anything.
      {"discard_question_1440",
       at_size(1440, 900, "recording",
               "!" + by_id("discard-question") + ".hidden && " + by_id("abort-recording") + ".hidden && " +
                   by_id("recording-step") + ".dataset.step === 'Recording'"),
       nullptr, [&] { run.js(click("discard-confirm")); }},
      // Discarded: said so, never "Saved"; nothing new in the uploads.
      {"discarded_1440",
       at_size(1440, 900, "recording",
               by_id("recording-step") + ".dataset.step === 'idle' && " + by_id("recording-status") +
                   ".textContent === 'Recording discarded. Nothing was kept.' && " +
                   "document.querySelectorAll('#upload-queue li').length === 1"),
       nullptr, [&] { run.js(click("start-recording")); }},
      {"recording_again_1440",
       recording_at(1440, 900),
       nullptr, [&] {
         run.js("(() => { " + by_id("recording-title") + ".value = 'Weekly sync'; " + click("set-title") + "; })()");
         // The microphone goes away mid-recording, as the recorder tells.
         (void)app.emit_to("main", "recording-microphone-lost", json{{"lost", "Headset Microphone"}, {"now", "Simulated Microphone"}});
       }},
      // The card names the microphone that went away and the one that
      // records now, and why the meter may be flat.
      {"title_set_1440",
       by_id("recording-status") + ".textContent === 'Title set.' && !" + by_id("microphone-lost") + ".hidden && " +
           by_id("microphone-lost") + ".textContent.includes('“Headset Microphone” went away')",
       nullptr,
       [&] { (void)app.emit_to("main", "external-try-quit-while-recording", nullptr); }},
      // The quit question names the recording by the title it was given.
      {"quit_question_1440", "!" + by_id("quit-dialog") + ".hidden && " + by_id("quit-recording-name") + ".value === 'Weekly sync'", nullptr,
       [&] {
         // What the page shows in the same task as the click: at once.
         run.backend->evaluate("main",
                               "(() => { " + click("quit-save") + "; return { dialog: " + by_id("quit-dialog") +
                                   ".hidden, notice: " + by_id("quit-notice") + ".hidden ? '' : " + by_id("quit-notice") +
                                   ".innerText, line: " + by_id("recording-status") + ".textContent, meeting: " +
                                   by_id("recording-meeting") + ".textContent }; })()",
                               [&](GtkBackend::EvalResult r) {
                                 if (!r) return run.fail("Save and quit could not be clicked: " + r.error());
                                 run.after_save = *r;
                               });
       }},
      // Online and signed in: the quit waits for the upload, and offers no
      // new recording meanwhile.
      {"saving_and_quitting_1440",
       "!" + by_id("quit-notice") + ".hidden && " + by_id("quit-notice") + ".innerText.includes('in a minute') && " +
           by_id("start-recording") + ".hidden",
       [&] { return !run.after_save.is_null(); },
       // A recording started from elsewhere (the status item's Start) in
       // that minute calls the quit off.
       [&] { (void)app.emit_to("main", "external-start-recording", json{{"source", "tray_menu"}}); }},
      {"quit_called_off_1440",
       by_id("quit-notice") + ".innerText.startsWith('Quit called off: a new recording started') && " +
           recording_at(1440, 900) + " && !" + by_id("stop-recording") + ".hidden && " +
           "[...document.querySelectorAll('#upload-queue li .name')].some((n) => n.textContent === 'Weekly sync')",
       nullptr, [&] { run.js(click("stop-recording")); }},
      {"stopped_after_quit_called_off_1440",
       at_size(1440, 900, "recording",
               by_id("recording-step") + ".dataset.step === 'idle' && " + by_id("recording-status") +
                   ".textContent === 'Saved. The recording is in your uploads.' && !" + by_id("start-recording") +
                   ".hidden"),
       nullptr, [&] { run.js(click("start-recording")); }},
      // The title was the last recording's: this one starts untitled.
      {"recording_untitled_1440", recording_at(1440, 900) + " && " + by_id("recording-title") + ".value === ''", nullptr,
       [&] {
         // The server refuses the session.
         auto auth = app.try_state<auth::AuthManager>();
         if (!auth) return run.fail("no authentication manager");
         auth->clear_tokens_in_memory_only(auth::LogoutReason::Kind::TokenRefreshFailed401);
       }},
      // The refused session is said in words; the sign-out stopped the
      // recording and saved it for the account it was made under, so the
      // page of nobody signed in does not call it saved into its uploads.
      {"session_ended_1440",
       at_size(1440, 900, "account",
               by_id("auth-state") + ".dataset.signedIn === 'false' && " + by_id("auth-state") +
                   ".textContent === 'Your session ended. Sign in again.' && " + by_id("recording-step") +
                   ".dataset.step === 'idle' && !" + by_id("start-recording") + ".hidden && " + by_id("recording-status") +
                   ".textContent === ''"),
       // The toolbar says it was saved, not where.
       [&] { return run.toolbar_says("Recording saved."); }, [&] { run.js(click("start-recording")); }},
      {"recording_signed_out_1440", recording_at(1440, 900), nullptr,
       [&] { (void)app.emit_to("main", "external-try-quit-while-recording", nullptr); }},
      // Nothing named: the name typed at the last quit was another
      // recording's, and "Save and quit" sends no made-up name.
      {"quit_question_untitled_1440", "!" + by_id("quit-dialog") + ".hidden && " + by_id("quit-recording-name") + ".value === ''",
       nullptr,
       [&] {
         {
           std::lock_guard lock(held->mutex);
           held->holding = true;
         }
         run.js(click("quit-save"));
       }},
      {"quit_untitled_sent_1440", "true", [&] { return !held_quit().is_null(); },
       [&] {
         run.quit_sent = held_quit();
         // The recording is discarded instead (the page, quitting, offers
         // no button for it).
         run.js("window.__PALVREN_IPC__.post(JSON.stringify({ kind: 'invoke', id: 900001,"
                " command: 'cmd_signal_recording_abort', args: {} })); true");
       }},
      {"discarded_after_quit_1440", by_id("recording-step") + ".dataset.step === 'idle'", nullptr, nullptr},
  };

  const int code = palvren::testing::run_page_steps(*built, run, std::chrono::seconds(60));
  run.app.reset();

  // The log beside the screenshots.
  std::ofstream(run.output / "app_main_page.log") << logs.text();
  ASSERT_TRUE(setup_failure.empty()) << setup_failure;
  ASSERT_TRUE(run.done) << run.failure << " (" << run.at << " of " << run.steps.size() << " steps)\n"
                        << notification_lines(logs.text());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run.shots.size(), run.steps.size());
  for (const auto& shot : run.shots) EXPECT_GT(fs::file_size(shot), 0u) << shot;
  // The incomplete support form never reached the desk.
  EXPECT_EQ(support_requests(), 0u);

  // Every reading: nothing wider than the window, no developer's words, the
  // name once and the version without it.
  for (const auto& [step, page] : run.readings) {
    SCOPED_TRACE(step);
    const std::string text = page.value("text", "");
    EXPECT_EQ(page["wide"], json::array()) << page.dump(1);
    EXPECT_LE(page.value("scrollWidth", 0), page.value("width", 0));
    for (const auto& words : kNeverShown) EXPECT_EQ(text.find(words), std::string::npos) << words << " in\n" << text;
    EXPECT_EQ(page.value("headings", 0), 1);
    EXPECT_TRUE(std::regex_match(page.value("version", ""), std::regex(R"(Version \d+\.\d+\.\d+)"))) << page["version"];
  }
  // What a person needs to read, by step.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"first_start_1366", "no microphone is recorded"},
      {"first_start_1366", "On Linux, recording the microphone and the system audio needs no permission."},
      {"first_start_1440", "no microphone is recorded"},
      {"browser_not_opened_1366", "Palvren could not open your browser. Open this address in your browser to sign in:"},
      {"offline_1366", "You are offline. Recordings are kept and uploaded once you are back online."},
      {"support_error_1366", "The support form could not be loaded. Check your connection and try again."},
      {"support_missing_1366", "Fill in a subject and what happened before sending."},
      {"first_start_1366", "You can set a title while a recording runs."},
      {"transcript_1440", "Ana: We ship on Friday."},
      {"recording_1366", "Recording"},
      {"uploads_1366", "Not uploaded. Retry to try again."},
      {"uploads_1440", "Not uploaded. Retry to try again."},
      {"settings_1440", "Notify me when a meeting is detected"},
      {"settings_1366", "Notify me when a meeting is detected"},
      {"logs_saved_1366", "Logs saved: the archive is in "},
      {"recording_1440", "Recording"},
      {"remove_question_1366", "Remove this recording? It was never uploaded, so it is deleted for good."},
      {"discard_question_1440", "Discard this recording? It is deleted for good and cannot be recovered."},
      {"discarded_1440", "Recording discarded. Nothing was kept."},
      {"title_set_1440", "Palvren goes on recording with “Simulated Microphone”; if the level stays flat"},
      {"saving_and_quitting_1440", "Palvren quits when its upload has finished, or in a minute at the latest."},
  };
  for (const auto& [step, words] : expected) {
    const auto reading =
        std::find_if(run.readings.begin(), run.readings.end(), [&](const auto& r) { return r.first == step; });
    ASSERT_NE(reading, run.readings.end()) << step;
    const std::string text = reading->second.value("text", "");
    EXPECT_NE(text.find(words), std::string::npos) << step << ": " << words << " in\n" << text;
  }
  // Right after "Save and quit": the question is gone, the notice is up,
  // the recording's line and meeting are cleared.
  EXPECT_EQ(run.after_save.value("dialog", false), true) << run.after_save.dump();
  EXPECT_NE(run.after_save.value("notice", "").find("Saving the recording"), std::string::npos) << run.after_save.dump();
  EXPECT_EQ(run.after_save.value("line", "?"), "") << run.after_save.dump();
  EXPECT_EQ(run.after_save.value("meeting", "?"), "") << run.after_save.dump();
  // With nothing named the recording keeps the name of its start.
  EXPECT_EQ(run.quit_sent, (json{{"recordingName", ""}}));
}

}  // namespace
}  // namespace palvren::app

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
