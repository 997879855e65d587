// The main road of the real executable on the desktop shell (GTK with
// WebKitGTK on a virtual display) against its loopback backend, driven
// through its pages: start, sign-in by a second launch's link, the meeting
// application of the scenario file taking the microphone and the
// notification it brings, a minute of recording on both sources with live
// transcript and the remote speaker's name in the frames, the upload of the
// joined file, the report-ready notification, and a support request with the
// logs. One screenshot per step goes to test-output/e2e/main_road/. Prints
// one benchmark line (no timed assertion).
//
// The program runs itself again under `xvfb-run -a`; without a display the
// road skips.

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/e2e_run.hpp"
#include "support/gui_display.hpp"
#include "support/process_usage.hpp"

namespace palvren::e2e {
namespace {

constexpr double kRecordSeconds = 60;
const fs::path kShots = fs::path(PALVREN_TEST_OUTPUT_DIR) / "e2e" / "main_road";

// The cores this process may run on (taskset narrows them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

bool display_present() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// Requests for the recent reports since `from`.
std::size_t polls_since(const Backend& backend, Clock::time_point from) {
  std::size_t n = 0;
  for (const auto& entry : backend.journal()) {
    n += entry.host == "api" && entry.path.starts_with("/sessions/poll/recent") && entry.at >= from ? 1 : 0;
  }
  return n;
}

// When the backend had the recording and the ended session (the report is
// listed from then on).
Clock::time_point report_listed_at(const Backend& backend) {
  Clock::time_point recorded = Clock::time_point::max(), ended = Clock::time_point::max();
  for (const auto& entry : backend.journal()) {
    if (entry.host != "api") continue;
    if (entry.method == "POST" && entry.path == "/recordings" && entry.status == 201) recorded = std::min(recorded, entry.at);
    if (entry.method == "PATCH" && entry.path.starts_with("/sessions/")) ended = std::min(ended, entry.at);
  }
  return std::max(recorded, ended);
}

bool any_body_names(const std::vector<std::string>& bodies, const std::string& name) {
  return std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.find(name) != std::string::npos; });
}

TEST(MainRoad, DetectRecordUploadReportAndSupportThroughThePages) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  E2eRun run(Backend::Options{.turn_every = 50}, /*keyring=*/true);
  run.shell_backend = "gtk";
  run.use_scenario(PALVREN_E2E_SCENARIO);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  fs::remove_all(kShots);

  // 1. Start: the update check, then the full instance; the sign-in link of
  // a second launch.
  ASSERT_NO_FATAL_FAILURE(run.launch());
  EXPECT_GE(run.backend.count("updates", "GET", "*"), 1U);
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  // The refresh token survives a restart: the next start signs in on its
  // own, in time for the metrics and the hardware snapshot. The scenario's
  // timeline and the report checker start again at that sign-in.
  run.quit();
  const auto relaunched_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  ASSERT_TRUE(run.hooks().step({{"op", "show"}, {"window", "main"}}).value("ok", false));
  ASSERT_TRUE(run.wait_page("main",
                            "document.getElementById('auth-state')?.dataset.signedIn === 'true'"
                            " && document.getElementById('auth-user')?.textContent === 'road@tester.example'"
                            // the scenario's microphone
                            " && [...document.querySelectorAll('#microphones option')]"
                            ".some((o) => o.textContent === 'Built-in Microphone')",
                            60s))
      << run.page_text("main");
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "main", "signed_in"));

  // 2. The meeting application takes the microphone: the notification.
  ASSERT_TRUE(run.wait_page("notification",
                            "document.body.dataset.route === 'meeting-detected'"
                            " && document.getElementById('notification-title')?.textContent.includes('Zoom')",
                            90s))
      << run.page_text("notification") << run.output();
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "notification", "meeting_detected"));
  run.act("notification", "document.getElementById('notification-close').click()");

  // 3. Start recording from the main page (the permission question is
  // answered when the flow asks it); a minute of audio on both sources.
  run.act("main", "document.getElementById('start-recording').click()");
  ASSERT_TRUE(run.wait_page("main",
                            "(() => { const d = document.getElementById('permissions-decision');"
                            " if (d && !d.hidden) document.getElementById('permissions-continue').click();"
                            " return document.getElementById('recording-step').dataset.step === 'Recording'; })()",
                            90s))
      << run.page_text("main") << run.output();
  ASSERT_TRUE(run.wait([&] { return run.backend.audio_messages() > 0; }, 90s)) << run.output();
  const auto started = Clock::now();
  const auto cpu_before = testing::process_tree_usage(run.full_pid());
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "main", "recording"));
  ASSERT_NO_FATAL_FAILURE(run.record_for(kRecordSeconds));
  const auto cpu_after = testing::process_tree_usage(run.full_pid());
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();

  // 4. Transcript lines on the page; frames naming the remote speakers of
  // the meeting window (the scenario changes the speaker mid-way).
  ASSERT_TRUE(run.wait([&] { return run.backend.turns_sent() >= 10; }, 60s));
  ASSERT_TRUE(run.wait_page("main", "document.querySelectorAll('#transcript li').length >= 5", 60s))
      << run.page_text("main");
  run.reveal("main", "transcript");
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "main", "transcript"));
  auto events = run.hooks().step({{"op", "events"}, {"window", "main"}, {"event", "broadcast-transcript"}});
  EXPECT_GE(events.value("payload", 0), 10) << events.dump();
  EXPECT_GE(run.backend.frames_received(), 1U);

  // 5. Stop from the page: the joined file through the presigned form, the
  // backend recording, the session ended, the stream closed.
  run.act("main", "document.getElementById('stop-recording').click()");
  ASSERT_TRUE(run.wait_page("main", "document.getElementById('recording-step').dataset.step === 'idle'", 90s))
      << run.page_text("main");
  const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(run.wait(
      [&] {
        return !run.backend.recordings_created().empty() && !run.backend.sessions_ended().empty() &&
               run.backend.end_messages() >= 1 && !run.backend.objects().empty();
      },
      240s))
      << run.output();
  run.reveal("main", "upload-queue");
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "main", "uploaded"));
  const double seconds = run.expect_arrived_once(run.output());
  // The file holds the recording from its start to its stop: the stream's
  // first audio and the stop bound it from both sides.
  EXPECT_GE(seconds, kRecordSeconds - 0.1);
  EXPECT_LE(seconds, recorded + 5.0);
  // Every 40-ms block the recorder took also went to the stream, but for
  // what the stream dropped (and logged) when a busy machine held it back:
  // the file is as long as what was recorded.
  const double stream_seconds = run.streamed_seconds();
  EXPECT_NEAR(seconds, stream_seconds + run.stream_dropped_seconds(), 0.1) << run.output();
  // Five-second frames for the whole minute.
  EXPECT_GE(run.backend.frames_received(), static_cast<std::size_t>(kRecordSeconds / 5) - 1);
  std::printf("e2e-road recording_seconds=%.3f stream_seconds=%.3f\n", seconds, stream_seconds);
  // The frames' metadata (sent as the frames are) named both remote
  // speakers and never the local user as the remote one.
  ASSERT_TRUE(run.wait(
      [&] {
        const auto metadata = run.backend.frame_metadata();
        return any_body_names(metadata, "Dana Smith") && any_body_names(metadata, "Lee Park");
      },
      120s))
      << ::testing::PrintToString(run.backend.frame_metadata()) << run.output();

  // 6. The report-ready notification, at the checker's first poll after the
  // backend lists the report; the first poll of the instance only seeded.
  ASSERT_TRUE(run.wait_for_output("report_ready_checker: emitting notification for session", 300s)) << run.output();
  const std::size_t polls = polls_since(run.backend, relaunched_at);
  const std::size_t polls_after_listing = polls_since(run.backend, report_listed_at(run.backend));
  EXPECT_GE(polls, 2U);
  EXPECT_EQ(polls_after_listing, 1U);
  EXPECT_NE(run.output().find("seeded 0 report(s) without notifying"), std::string::npos);
  std::printf("e2e-road report_ready_at_poll=%zu\n", polls);
  ASSERT_TRUE(run.wait_page("notification",
                            "document.body.dataset.route === 'report-ready'"
                            " && document.getElementById('notification-title') !== null",
                            60s))
      << run.page_text("notification");
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "notification", "report_ready"));

  // 7. The logs from the support page: saved as an archive, and sent with a
  // support request.
  run.act("main", "document.getElementById('package-logs').click()");
  ASSERT_TRUE(run.wait_page("main", "document.getElementById('support-status')?.textContent.startsWith('Logs saved: the archive is in ')", 60s))
      << run.page_text("main");
  run.act("main",
          "document.getElementById('ticket-subject').value = 'The road';"
          " document.getElementById('ticket-description').value = 'Logs of the main road.';"
          " document.getElementById('submit-ticket').click()");
  ASSERT_TRUE(run.wait_page("main", "document.getElementById('support-status')?.textContent === 'Request sent.'", 90s))
      << run.page_text("main") << run.output();
  run.reveal("main", "support-status");
  ASSERT_NO_FATAL_FAILURE(run.screenshot(kShots, "main", "support_request"));
  const auto archives = run.backend.support_archives();
  ASSERT_EQ(archives.size(), 1U);
  EXPECT_TRUE(archives.front().file_name.ends_with("-logs.zip")) << archives.front().file_name;
  EXPECT_TRUE(archives.front().bytes.starts_with(std::string("PK\x03\x04", 4)));

  // The sinks received usage events and a metrics export.
  EXPECT_TRUE(run.wait([&] { return run.backend.analytics_posts() >= 1; }, 60s));
  run.quit();
  EXPECT_GE(run.backend.metrics_exports(), 1U);
  run.check_no_secret_left();
  EXPECT_EQ(run.screenshots.size(), 7U);  // one per step

  // The instance and everything it started (the web engine's processes,
  // reaped children).
  const double cpu_pct = 100.0 * (cpu_after.cpu_seconds - cpu_before.cpu_seconds) / wall;
  std::printf("e2e-bench start_to_ready_ms=%lld recorder_cpu_pct=%.1f cores=%u\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.start_to_ready()).count()),
              cpu_pct, usable_cores());
}

// A build tree registers nothing at login: the settings' "Open Palvren when
// I log in" reads unticked at its first start and at the next, as the
// desktop's autostart entry (absent) says.
TEST(MainRoad, ABuildTreesLoginSettingShowsWhatIsRegisteredFromTheFirstStartOn) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  E2eRun run;
  run.shell_backend = "gtk";
  const fs::path entry = run.home.path() / ".config" / "autostart" / "com.palvren.desktop.desktop";
  for (const char* start : {"first", "next"}) {
    SCOPED_TRACE(start);
    ASSERT_NO_FATAL_FAILURE(run.launch());
    ASSERT_TRUE(run.wait_page("main", "document.getElementById('setting-autostart')", 60s)) << run.output();
    const json settings = run.hooks().invoke("get_app_settings");
    ASSERT_TRUE(settings.value("ok", false)) << settings.dump();
    EXPECT_EQ(settings["payload"]["autostart"], false) << settings.dump();
    // The page has its settings once the folder field is filled.
    ASSERT_TRUE(run.wait_page("main", "document.getElementById('setting-recording_location').value !== ''", 60s))
        << run.page_text("main");
    EXPECT_EQ(run.query("main", "document.getElementById('setting-autostart').checked")["payload"], false);
    EXPECT_FALSE(fs::exists(entry));
    // Ticked, it cannot be turned on here: the page says so and shows it off again.
    run.act("main", "document.getElementById('setting-autostart').click()");
    EXPECT_TRUE(run.wait_page("main",
                              "document.getElementById('settings-status').textContent.startsWith('The setting could not be saved.') && "
                              "!document.getElementById('setting-autostart').checked",
                              30s))
        << run.page_text("main");
    EXPECT_FALSE(fs::exists(entry));
    run.quit();
  }
}

}  // namespace
}  // namespace palvren::e2e

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
