// The status item: its menu per input, its actions, refreshes, the update
// checks it starts, and the recording timer beside it.

#include <gtest/gtest.h>

#include "tray/images.hpp"

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/update_check.hpp"
#include "support/deadline.hpp"
#include "tray/shell_fixture.hpp"

namespace palvren::desktop_shell::test {
namespace {

using tray::AppStatus;
using tray::Idle;
using tray::Recording;
using tray::RenderSignature;

// Stands in for the update service. The tests set found to choose the outcome of a check and read
// the counters to see what the tray asked for. The three fields are atomic, so a test can read or
// set them whichever thread runs a task.
class FakeUpdates final : public app::UpdateService {
 public:
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  std::atomic<bool> found{false};
  rt::Task<app::UpdateCheckResult> available_update_version(shell::App) override {
    // Counted before found is read, so a check that finds nothing still counts as a check.
    ++checks;
    if (!found.load()) co_return std::optional<app::AvailableUpdate>{};
    co_return std::optional<app::AvailableUpdate>(app::AvailableUpdate{"1.0.0", "1.1.0"});
  }
  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App, app::AvailableUpdate,
                                                                        std::string) override {
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> install_update(shell::App, std::string source) override {
    // Only an install asked for with the source "tray" is counted, so a count of 1 also proves
    // that the menu passed the right source.
    if (source == "tray") ++installs;
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<IdleInstall> install_idle_update(shell::App, std::string, bool, Proceed) override {
    // An idle install does nothing and touches no counter, so it can't disturb the counts the
    // tests compare.
    co_return IdleInstall::Skipped;
  }
};

// Flattens a menu into strings that compare in one step. A separator becomes "-" and a disabled
// entry gains " (off)", as in "Check for Updates (off)". Separators take up a place, so the
// indexes used on the result below count them too.
std::vector<std::string> labels(const std::vector<shell::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.kind == shell::MenuEntry::Kind::Separator) {
      out.push_back("-");
    } else {
      out.push_back(e.label + (e.enabled ? "" : " (off)"));
    }
  }
  return out;
}

TEST(StatusItemMenu, FollowsSignInStatusUpdateToolbarAndMainWindow) {
  struct Row {
    const char* name;
    // The rows fill this in the order status, signed in, update known, toolbar on, main window
    // hidden. The expected menus bear the order out: the toolbar entry appears only in rows whose
    // last flag is true.
    RenderSignature inputs;
    std::vector<std::string> expected;
  };
  // The first row sets each later flag to true, yet sign-out drops the update, toolbar, ask and
  // settings entries. The others show that a recording turns the update entry off without removing
  // it, and that a visible main window removes the toolbar entry even when the toolbar is on.
  const std::vector<Row> rows = {
      {"signed out while recording", {Recording{5}, false, true, true, true},
       {"Stop Recording", "-", "Open Palvren", "Quit Palvren"}},
      {"idle, main visible",
       {Idle{}, true, false, true, false},
       {"Start Recording", "-", "Open Palvren", "-", "Ask Palvren", "-", "App Settings", "Check for Updates",
        "Quit Palvren"}},
      {"recording, main hidden, toolbar on",
       {Recording{5}, true, false, true, true},
       {"Stop Recording", "-", "Open Palvren", "Hide Toolbar", "-", "Ask Palvren", "-", "App Settings",
        "Check for Updates (off)", "Quit Palvren"}},
      {"idle, main hidden, toolbar off, update known",
       {Idle{}, true, true, false, true},
       {"Start Recording", "-", "Open Palvren", "Show Toolbar", "-", "Ask Palvren", "-", "App Settings",
        "Install Update \u2913", "Quit Palvren"}},
      {"recording with an update known",
       {Recording{5}, true, true, true, false},
       {"Stop Recording", "-", "Open Palvren", "-", "Ask Palvren", "-", "App Settings", "Install Update \u2913 (off)",
        "Quit Palvren"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(labels(tray::build_tray_menu(row.inputs)), row.expected) << row.name;
  }
}

// Parsing is an exact match: a capital letter, a trailing space, an empty string or an underscore
// in place of a hyphen gives no id.
TEST(StatusItemMenu, IdsParseExactly) {
  EXPECT_EQ(tray::menu_id_from_str("quit"), tray::TrayMenuId::Quit);
  EXPECT_EQ(tray::menu_id_from_str("check-updates"), tray::TrayMenuId::CheckUpdates);
  for (const char* text : {"Quit", "quit ", "", "cmd_q", "open_app"}) {
    EXPECT_FALSE(tray::menu_id_from_str(text)) << text;
  }
}

class StatusItemTest : public ::testing::Test {
 protected:
  // The fake has to be managed before a test's first refresh, since the build of the item already
  // starts an update check.
  void SetUp() override { app_.app().manage<app::UpdateService>(updates_); }
  // Hands back a snapshot by value, or nothing before the item is built. Call it again after each
  // step; a kept copy doesn't follow later changes.
  std::optional<shell::HeadlessBackend::RecordedStatusItem> item() { return app_.backend().status_item(tray::kTrayId); }
  // Chooses an entry, then settles, so that the work the action posted is done before the caller
  // looks at events or settings. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void choose(const std::string& id) {
    ASSERT_TRUE(app_.backend().choose_status_item(tray::kTrayId, id));
    app_.settle();
  }
  ShellApp app_;
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
};

// The status item's images read on a dark panel and on a light one: put
// over black and over white, each keeps a good part of its pixels far from
// the background. The plain one is a ring (its centre and corners clear).
TEST(StatusItemImages, EachStandsOutOnABlackAndOnAWhitePanel) {
  constexpr std::size_t side = 128;
  struct Case {
    const char* name;
    const shell::StatusItemImage& image;
  };
  for (const Case& c : {Case{"plain", tray::plain_image()}, Case{"update", tray::update_image()}}) {
    // Four bytes a pixel, red, green, blue and alpha: 128 * 128 * 4 = 65536. The size is asserted
    // first because the loop below indexes by it unchecked.
    ASSERT_EQ(c.image.rgba.size(), side * side * 4) << c.name;
    for (const double background : {0.0, 255.0}) {
      std::size_t standing_out = 0;
      for (std::size_t p = 0; p < side * side; ++p) {
        const double alpha = c.image.rgba[p * 4 + 3] / 255.0;
        const double grey = (c.image.rgba[p * 4] + c.image.rgba[p * 4 + 1] + c.image.rgba[p * 4 + 2]) / 3.0;
        // Plain alpha blending over the background. An opaque white pixel shows as 255, which is
        // 255 away from black but 0 away from white, so a purely white image would fail on the
        // white panel.
        const double shown = grey * alpha + background * (1 - alpha);
        // A pixel counts when it moves the background by at least half the range. Black with an
        // alpha byte of 127 over white moves it by 127 and just misses.
        if (std::abs(shown - background) >= 128) ++standing_out;
      }
      // A ring line about 1 pixel wide at the panel's 22 pixels is some
      // 1500 of these pixels.
      EXPECT_GT(standing_out, 1500u) << c.name << " on " << background;
    }
  }
  const auto& plain = tray::plain_image().rgba;
  // Rows run one after another, so the alpha of (64, 64) is byte (64 * 128 + 64) * 4 + 3 = 33027.
  const auto alpha_at = [&plain](std::size_t x, std::size_t y) { return plain[(y * side + x) * 4 + 3]; };
  EXPECT_EQ(alpha_at(64, 64), 0);
  EXPECT_EQ(alpha_at(2, 2), 0);
  // The ring passes 44 pixels to the right of the centre, at (108, 64), and is fully opaque there.
  EXPECT_EQ(alpha_at(64 + 44, 64), 255);
  EXPECT_EQ(plain[((64 * side) + 64 + 44) * 4], 255) << "white on the ring";
  EXPECT_NE(tray::update_image(), tray::plain_image());
}

TEST_F(StatusItemTest, FirstRefreshBuildsTheItemAndUnchangedInputsPostNothing) {
  // Signing in comes first because the signed-out menu has no toolbar entry, which the last part
  // of this test looks for.
  app_.sign_in();
  app_.tray().refresh_tray();
  app_.settle();
  ASSERT_TRUE(item());
  EXPECT_EQ(item()->description.tooltip, "Palvren");
  EXPECT_TRUE(item()->description.icon_as_template);
  EXPECT_EQ(item()->description.image.rgba.size(), 128u * 128u * 4u);
  EXPECT_EQ(app_.backend().status_item_builds(), 1);

  // The item exists and nothing changed: no rebuild (the menu is not even
  // replaced, so a marker put into it stays).
  app_.backend().set_status_item_menu(tray::kTrayId, {});
  app_.tray().refresh_tray();
  app_.settle();
  EXPECT_TRUE(item()->description.menu.empty());

  // A change of input rebuilds the menu on the existing item.
  (void)app_.main()->hide();
  app_.tray().refresh_tray();
  app_.settle();
  // With the main window hidden the menu runs Start Recording, separator, Open Palvren, Hide
  // Toolbar, so the toolbar entry is at index 3.
  EXPECT_EQ(labels(item()->description.menu)[3], "Hide Toolbar");
  // Still one build: a new menu is set on the existing item and doesn't create another.
  EXPECT_EQ(app_.backend().status_item_builds(), 1);
}

TEST_F(StatusItemTest, FailingBuildsAreRetriedAndStartNoUpdateChecks) {
  app_.backend().fail_status_item_builds(true);
  // Several refreshes with the same inputs, none of which may start a check while there is no
  // item.
  for (int i = 0; i < 3; ++i) {
    app_.tray().refresh_tray();
    app_.settle();
  }
  EXPECT_FALSE(item());
  EXPECT_EQ(updates_->checks.load(), 0);
  EXPECT_TRUE(app_.logs().contains("failed to build tray icon"));
  // Stops the test before reports()[0] is read from an empty list.
  ASSERT_FALSE(app_.reporter().reports().empty());
  EXPECT_EQ(app_.reporter().reports()[0].fingerprint,
            (std::vector<std::string>{"palvren_desktop::tray::tray_manager", "failed to build tray icon"}));

  // Unchanged inputs but no item: the next refresh builds it, and only then
  // does the automatic check start, once.
  app_.backend().fail_status_item_builds(false);
  app_.tray().refresh_tray();
  app_.settle();
  EXPECT_TRUE(item());
  EXPECT_EQ(updates_->checks.load(), 1);
  EXPECT_FALSE(app_.tray().update_check_in_flight());
}

TEST_F(StatusItemTest, EachRecordingEndStartsOneCheckAndAFoundUpdateSwitchesIconAndLabel) {
  app_.sign_in();
  app_.tray().refresh_tray();
  app_.settle();
  const int after_build = updates_->checks.load();
  // The build of the item itself starts one check, so the later counts are compared with a value
  // read at that moment and not with zero.
  EXPECT_EQ(after_build, 1);
  EXPECT_EQ(item()->description.image, tray::plain_image());

  // The number is the recording's start in milliseconds. Its size doesn't matter here, as this
  // test doesn't look at the timer's title.
  app_.tray().update_status(AppStatus(Recording{1000}));
  app_.settle();
  EXPECT_EQ(labels(item()->description.menu)[0], "Stop Recording");
  const int during = updates_->checks.load();
  app_.tray().update_status(AppStatus(Idle{}));
  app_.settle();
  // The baseline was read while recording, so the one extra check belongs to the change from
  // recording to idle.
  EXPECT_EQ(updates_->checks.load(), during + 1);
  // Idle again changes nothing and checks nothing.
  app_.tray().update_status(AppStatus(Idle{}));
  app_.settle();
  EXPECT_EQ(updates_->checks.load(), during + 1);

  // Set only now, so the earlier checks found nothing and the plain image and label were still in
  // place.
  updates_->found = true;
  app_.tray().update_status(AppStatus(Recording{2000}));
  // There is no settle between the two updates: a recording that ends before the loop catches up
  // must still start its check.
  app_.tray().update_status(AppStatus(Idle{}));
  app_.settle();
  EXPECT_TRUE(app_.tray().update_available());
  EXPECT_EQ(labels(item()->description.menu).back(), "Quit Palvren");
  // The image switches from the plain one to the update one.
  EXPECT_EQ(item()->description.image, tray::update_image());
  EXPECT_NE(tray::update_image(), tray::plain_image());
  // Index 7 holds only while the main window is visible. A hidden one would add the toolbar entry
  // at index 3 and push the update entry to 8.
  EXPECT_NE(labels(item()->description.menu)[7].find("Install Update"), std::string::npos);
  // With an update known, no further automatic checks.
  const int checks = updates_->checks.load();
  app_.tray().update_status(AppStatus(Recording{3000}));
  app_.tray().update_status(AppStatus(Idle{}));
  app_.settle();
  EXPECT_EQ(updates_->checks.load(), checks);

  // "check-updates" now installs and emits nothing.
  choose("check-updates");
  EXPECT_EQ(updates_->installs.load(), 1);
  EXPECT_EQ(app_.events().count("tray-check-updates"), 0u);
}

TEST_F(StatusItemTest, MenuActions) {
  app_.sign_in();
  app_.tray().refresh_tray();
  app_.settle();
  (void)app_.main()->hide();

  choose("start-recording");
  EXPECT_TRUE(app_.main()->is_visible());
  ASSERT_EQ(app_.events().count("navigate-to-home"), 1u);
  auto start = app_.events().events("external-start-recording");
  ASSERT_EQ(start.size(), 1u);
  // The payload is compared whole, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(start[0].payload, (nlohmann::json{{"captureScreen", false}, {"source", "tray_menu"}}));

  choose("stop-recording");
  // at(0) throws when no event came, which fails the test instead of reading past the end.
  EXPECT_EQ(app_.events().events("external-stop-recording").at(0).payload, (nlohmann::json{{"source", "tray_menu"}}));
  choose("ask-palvren");
  EXPECT_EQ(app_.events().events("open-desktop-page").at(0).payload, (nlohmann::json{{"pageRoute", "/ask"}}));
  choose("app-settings");
  EXPECT_EQ(app_.events().count("open-desktop-settings"), 1u);
  choose("check-updates");
  // No update is known in this test, so the same entry emits an event, with the source as a bare
  // string, where it would otherwise install.
  EXPECT_EQ(app_.events().events("tray-check-updates").at(0).payload, nlohmann::json("tray_menu"));

  // The toolbar starts enabled, so the first toggle stores false and the second true: each choice
  // inverts the value in force at that time.
  EXPECT_TRUE(app_.tray().is_toolbar_enabled());
  choose("toggle-toolbar");
  EXPECT_EQ(app_.setting("show_toolbar"), shared::Value(false));
  choose("toggle-toolbar");
  EXPECT_EQ(app_.setting("show_toolbar"), shared::Value(true));

  // The backend accepts these ids, as choose() asserts, so it falls to the tray's own parsing to
  // drop them.
  for (const char* ignored : {"Quit", "quit ", "cmd_q"}) choose(ignored);
  EXPECT_EQ(app_.events().count("external-try-quit-while-recording"), 0u);

  // The recording has to be under way before Quit is chosen, because the question is asked only
  // then.
  app_.record(1000);
  choose("quit");
  EXPECT_EQ(app_.events().count("external-try-quit-while-recording"), 1u);
}

// Time is cut down to whole seconds, not rounded: 59,999 ms is still 00:59. Negative time shows as
// zero, and hours appear unpadded from 3,600,000 ms on. For 3,909,000 ms, 3909 s is one hour and
// 309 s, or 5 minutes 9 seconds, hence 1:05:09.
TEST(RecordingTimerText, Formats) {
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {-5000, "00:00"},    {0, "00:00"},          {59'999, "00:59"},         {60'000, "01:00"},
      {3'599'999, "59:59"}, {3'600'000, "1:00:00"}, {36'000'000, "10:00:00"}, {360'000'000, "100:00:00"},
      {3'909'000, "1:05:09"}};
  for (const auto& [elapsed, text] : rows) EXPECT_EQ(tray::format_recording_time(elapsed), text) << elapsed;
}

// Wall-clock milliseconds since the epoch, the form in which Recording carries its start, so a
// test can place a start in the past by subtracting.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(StatusItemTest, TimerShowsTheTimeAtOnceAndTwoStartsLeaveOneTask) {
  app_.tray().refresh_tray();
  app_.settle();
  // Read after the first refresh has settled, so that tasks of the build and its update check
  // aren't taken for timer tasks.
  const std::size_t before = app_.rt().runtime().live_tasks();
  app_.tray().update_status(AppStatus(Recording{now_ms() - 65'000}));
  // 3,700,000 ms is 3700 s, or 1:01:40. Only the first four characters are compared below, which
  // leaves about 20 seconds of real time before they would change.
  app_.tray().update_status(AppStatus(Recording{now_ms() - 3'700'000}));
  app_.settle();
  EXPECT_EQ(app_.rt().runtime().live_tasks(), before + 1);
  EXPECT_EQ(item()->title.substr(0, 4), "1:01");
  // Lets time pass for a further tick. A task left over from the first start would show some 01:05
  // here.
  app_.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(item()->title.substr(0, 4), "1:01");

  app_.tray().update_status(AppStatus(Idle{}));
  app_.settle();
  EXPECT_EQ(item()->title, "");
  EXPECT_EQ(app_.rt().runtime().live_tasks(), before);
  // Cancel without a timer still clears the title.
  app_.backend().set_status_item_title(tray::kTrayId, "stale");
  app_.tray().recording_timer().cancel(app_.app());
  EXPECT_EQ(item()->title, "");
}

// The main loop runs for real here: a start that holds the capture-state
// lock renders the timer's first title while the main thread waits for
// that lock, and Quit comes from the menu meanwhile.
TEST(DesktopShellFreeze, TimerUnderTheCaptureLockDoesNotWaitForTheMainThread) {
  palvren::testing::TempHome home;
  auto backend = std::make_shared<shell::HeadlessBackend>();
  shell::ShellOptions options;
  options.home = home.path();
  options.backend = backend;
  shell::Builder builder(std::move(options));
  builder.menu(macos::menu::build_menu);
  // Needed because Quit is chosen from the application menu later, and this handler turns the id
  // into an action.
  builder.on_menu_event(macos::menu::handle_menu_events);
  builder.context(shell_context());
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  shell::App app = built->handle();
  auto watch = std::make_shared<desktop::CaptureStateWatch>();
  app.manage(watch);
  auto tray_manager = std::make_shared<tray::SystemTrayManager>(app);
  app.manage(tray_manager);
  // Created before the loop starts, so the "ready" event can't come before anyone listens.
  palvren::testing::EventRecorder events(app, {"external-try-quit-while-recording", "ready"});

  std::mutex capture_lock;
  std::atomic<bool> started_on_main{false};
  std::thread loop([&] {
    built->run([&](shell::App& a, const shell::RunEvent& event) {
      if (event.kind == shell::RunEventKind::Ready) {
        // The timer started on the main thread returns.
        tray_manager->recording_timer().start(a, now_ms());
        tray_manager->recording_timer().cancel(a);
        // Set before the event goes out, so the test sees it as true once the wait ends.
        started_on_main = true;
        (void)a.emit("ready");
      }
    });
  });
  ASSERT_TRUE(events.wait_for("ready", palvren::testing::scaled_deadline(std::chrono::seconds(10))));
  EXPECT_TRUE(started_on_main.load());
  tray_manager->refresh_tray();

  {
    // Taken before the closure is posted; otherwise the main thread could get the lock at once and
    // never be held up.
    std::unique_lock held(capture_lock);
    // The main thread now waits for the capture-state lock.
    std::atomic<bool> main_waiting{false};
    (void)app.run_on_main_thread([&] {
      // Raised just before the lock is tried. Once this thread sees it, the main thread is busy in
      // this closure and runs nothing else until the lock is free.
      main_waiting = true;
      std::lock_guard wait(capture_lock);
    });
    while (!main_waiting.load()) std::this_thread::yield();
    watch->publish(desktop::CaptureState::Recording);
    // Has to return while the main thread is stuck. If it waited for that thread, neither could go
    // on, since the lock is released only at the end of this block.
    tray_manager->update_status(AppStatus(Recording{now_ms()}));
  }
  // The state is Recording, so this first Quit only asks, and the loop keeps running.
  ASSERT_TRUE(backend->choose_app_menu_item("quit_palvren"));
  EXPECT_TRUE(events.wait_for("external-try-quit-while-recording", palvren::testing::scaled_deadline(std::chrono::seconds(10))));
  std::atomic<bool> ran{false};
  (void)app.run_on_main_thread([&] { ran = true; });
  // With the state back at Idle the second Quit goes through and ends the loop, which is what lets
  // join() return.
  watch->publish(desktop::CaptureState::Idle);
  ASSERT_TRUE(backend->choose_app_menu_item("quit_palvren"));
  loop.join();
  // This closure was queued before the second Quit, so it shows that the loop was still doing
  // posted work after the freeze could have struck. It is read after the join, when the loop is
  // done.
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace palvren::desktop_shell::test
