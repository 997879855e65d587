// The recording toolbar: the visibility rule, saved and default positions,
// the page's commands, the panel's hover events and the reconcile loop.

#include <gtest/gtest.h>

#include <chrono>

#include "commands/frame_commands.hpp"
#include "shell/webview.hpp"
#include "tray/shell_fixture.hpp"

namespace palvren::desktop_shell::test {
namespace {

namespace panels = shell::plugins::panels;

// Each test gets a fresh application. rule() runs the asynchronous visibility check to its end on
// the manual clock, and saved() reads the stored place for one layout.
class ToolbarTest : public ::testing::Test {
 protected:
  bool rule() { return app_.run(toolbar::should_show_toolbar(app_.app())); }
  std::optional<shell::PhysicalPosition> saved(toolbar::ToolbarLayout layout) {
    return toolbar::saved_toolbar_position(app_.app(), layout);
  }
  ShellApp app_;
};

TEST_F(ToolbarTest, VisibilityRule) {
  // The status item is on the desktop (the simulated one has a host).
  app_.tray().refresh_tray();
  // Lets the status item finish appearing; without it the switch and the dismissal tested below
  // would not hide the toolbar.
  app_.settle();
  (void)app_.main()->hide();
  // The main window is hidden at this point, so its focus plays no part until the end of the test.
  app_.record(1000);
  EXPECT_TRUE(rule()) << "signed out, the recording is shown all the same";
  app_.sign_in();
  EXPECT_TRUE(rule()) << "no show_toolbar key";
  // Just a real boolean switches the toolbar off; a value of another type counts as if the key
  // were missing.
  app_.set_setting("show_toolbar", "false");
  EXPECT_TRUE(rule()) << "a text is not the boolean false";
  app_.set_setting("show_toolbar", false);
  EXPECT_FALSE(rule()) << "switched off";
  app_.set_setting("show_toolbar", true);

  // Stored by start time. It matches the recording that began at 1000, and the one at 2000 further
  // down no longer matches, so nobody has to clear it.
  app_.dismissal().dismiss(1000);
  EXPECT_FALSE(rule()) << "dismissed for this recording";
  // Stopping carries no start time to compare with, and the toolbar shows again while the
  // recording is being finished.
  app_.set_state(recording::capture_state::Stopping{});
  EXPECT_TRUE(rule()) << "stopping ignores the dismissal";
  app_.record(2000);
  EXPECT_TRUE(rule()) << "the next recording shows it again";
  app_.set_state(recording::capture_state::Idle{});
  EXPECT_FALSE(rule()) << "idle";

  // Recording again after the idle step, so that focus is what decides from here on.
  app_.record(2000);
  (void)app_.main()->show();
  (void)app_.main()->set_focus();
  EXPECT_FALSE(rule()) << "main window focused";
  (void)app_.main()->minimize();
  EXPECT_TRUE(rule()) << "main window minimised";
  (void)app_.main()->unminimize();
  (void)app_.bar()->set_focus();
  app_.faults().fail("main", shell::WindowQuery::Focused);
  EXPECT_TRUE(rule()) << "a failing focus query counts as not focused";
}

// The switch and the page's dismissal keep a recording's toolbar away only
// while the status item is on the desktop: made, and shown by a host.
// Otherwise the toolbar is all that shows the recording, and it stays.
TEST(ToolbarWithoutStatusItem, NothingButAShownStatusItemLetsTheRecordingsToolbarGo) {
  // may_go is true just when both the item and its host exist. The checks below expect the toolbar
  // hidden in that row and kept in the other two.
  struct Row {
    const char* name;
    bool item_made;
    bool host;
    bool may_go;
  };
  for (const Row& row : {Row{"shown by a host", true, true, true}, Row{"no host", true, false, false},
                         Row{"no item", false, true, false}}) {
    SCOPED_TRACE(row.name);
    ShellApp app;
    // Set before the item is made, so the refresh already meets the right desktop.
    app.backend().set_status_item_host(row.host);
    if (row.item_made) {
      app.tray().refresh_tray();
      app.settle();
    }
    EXPECT_EQ(toolbar::status_item_shows_recording(app.app()), row.may_go);
    (void)app.main()->hide();
    app.sign_in();
    app.record(1000);
    const auto rule = [&app] { return app.run(toolbar::should_show_toolbar(app.app())); };

    app.set_setting("show_toolbar", false);
    EXPECT_EQ(rule(), !row.may_go) << "switched off";
    // Switched back on so that the next part tests the dismissal by itself.
    app.set_setting("show_toolbar", true);

    (void)app.bar()->show();
    auto dismissed = app.run(toolbar::dismiss_toolbar(app.app(), app.app().try_state<toolbar::ToolbarDismissal>(),
                                                      app.app().try_state<recording::RecordingService>()));
    // The dismissal reports success even where the toolbar has to stay; a caller learns the
    // outcome from the window, not from this result.
    EXPECT_TRUE(dismissed) << (dismissed ? "" : dismissed.error());
    EXPECT_EQ(app.bar()->is_visible(), !row.may_go) << "the page's \u00d7";
    EXPECT_EQ(rule(), !row.may_go) << "dismissed for this recording";
  }
}

// Feeds hand-written settings to the reader, which has to turn odd numbers into a usable pixel
// position and refuse wrong shapes.
TEST_F(ToolbarTest, StoredPositions) {
  struct Row {
    const char* stored;
    std::optional<shell::PhysicalPosition> expected;
  };
  // Halves round away from zero: 10.5 gives 11 and -3.5 gives -4. The integer 4294967297 is 2^32 +
  // 1 and keeps its low 32 bits, which is 1, while the largest unsigned 64-bit number and 1e12 are
  // held at 2147483647. A text, a missing y or an array gives no position at all.
  const std::vector<Row> rows = {
      {R"({"x": 10.5, "y": -3.5})", shell::PhysicalPosition{11, -4}},
      {R"({"x": 4294967297, "y": 0})", shell::PhysicalPosition{1, 0}},
      {R"({"x": 18446744073709551615, "y": 1e12})", shell::PhysicalPosition{2147483647, 2147483647}},
      {R"({"x": "10", "y": 0})", std::nullopt},
      {R"({"x": 1})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& row : rows) {
    app_.set_setting("toolbar_position", shared::Value::parse(row.stored));
    EXPECT_EQ(saved(toolbar::ToolbarLayout::Legacy), row.expected) << row.stored;
  }
  // The rows wrote the legacy key, and the pill layout does not borrow from it.
  EXPECT_EQ(saved(toolbar::ToolbarLayout::Pill), std::nullopt);
}

TEST_F(ToolbarTest, PersistsUnderTheCurrentLayoutsKey) {
  // No layout was chosen yet, and the place goes under the legacy key.
  toolbar::persist_toolbar_position(app_.app(), {5, 6});
  EXPECT_EQ(app_.setting("toolbar_position"), shared::Value::parse(R"({"x":5,"y":6})"));
  // The layout state alone picks the key, so it has to be switched before saving; otherwise the
  // pill's place would overwrite the legacy one.
  app_.layout().swap_layout(toolbar::ToolbarLayout::Pill);
  toolbar::persist_toolbar_position(app_.app(), {7, -8});
  EXPECT_EQ(app_.setting("toolbar_pill_position"), shared::Value::parse(R"({"x":7,"y":-8})"));
  EXPECT_TRUE(app_.logs().contains("persist_toolbar_position: key=toolbar_pill_position, x=7, y=-8"));
}

TEST_F(ToolbarTest, DefaultPlace) {
  ASSERT_TRUE(toolbar::place_toolbar_at_default(app_.app(), *app_.bar(), 320));
  // The toolbar ends at the right edge of the display: 1440 - 320 = 1120.
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{1120, 300}));
  ASSERT_TRUE(toolbar::place_toolbar_at_default(app_.app(), *app_.bar(), 2000));
  // 1440 - 2000 would be -560, so the left edge is held at 0 and a too wide toolbar still begins
  // on the display.
  EXPECT_EQ(app_.bar()->position().x, 0);

  auto zero = retina_display();
  // A display that reports scale 0 must still give the same place as one with scale 2.
  zero.scale_factor = 0;
  app_.backend().set_monitors({zero});
  // With the window's own display unknown, the primary display is used instead.
  app_.faults().fail("toolbar", shell::WindowQuery::CurrentMonitor);
  ASSERT_TRUE(toolbar::place_toolbar_at_default(app_.app(), *app_.bar(), 320));
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{1120, 300}));
  // Now both queries fail, and the function reports failure and logs it instead of guessing a
  // place.
  app_.faults().fail("toolbar", shell::WindowQuery::PrimaryMonitor);
  EXPECT_FALSE(toolbar::place_toolbar_at_default(app_.app(), *app_.bar(), 320));
  EXPECT_TRUE(app_.logs().contains("[toolbar] no display to place the toolbar on"));
}

// Sends commands through the real table and handler, so argument parsing and the per-window
// permission check are tested along with the command itself.
class ToolbarCommandsTest : public ToolbarTest {
 protected:
  void SetUp() override {
    auto table = commands::build_command_table();
    ASSERT_TRUE(table) << table.error();
    table_ = *table;
  }
  // The label is used for both window and webview. It decides whether the command is allowed, so
  // commands meant for the main window pass "main".
  shell::CommandResult invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                              std::string window = "toolbar") {
    shell::InvokeRequest request;
    request.command = std::move(command);
    request.args = std::move(args);
    request.window_label = window;
    request.webview_label = window;
    auto handler = commands::make_command_handler(table_);
    return app_.run(handler(app_.app(), request));
  }
  std::shared_ptr<commands::CommandTable> table_;
};

TEST_F(ToolbarCommandsTest, SetToolbarSize) {
  // The size is given as an object here and as a pair of numbers further down; the command accepts
  // both forms.
  const nlohmann::json size = {{"width", 300}, {"height", 50}};
  // Legacy first: recorded and resized, nothing placed.
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", size}, {"layout", "legacy"}}));
  EXPECT_EQ(app_.layout().current_layout(), toolbar::ToolbarLayout::Legacy);
  EXPECT_EQ(app_.bar()->inner_size(), (shell::LogicalSize{300, 50}));
  // Still the starting place from the fixture.
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{600, 300}));

  // Pill without a saved place: the first-run default at once.
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", {320, 55}}, {"layout", {{"pill", nullptr}}}}));
  // The layout came as an object with a null value, which works like the plain text "pill". The x
  // follows from the new width: 1440 - 320 = 1120.
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{1120, 300}));
  // Cleared once the default was applied, so later size changes do not move the toolbar back
  // there.
  EXPECT_FALSE(app_.layout().first_run_default_pending.load());

  // Back to legacy moves nothing; to pill with a saved place moves there.
  app_.set_setting("toolbar_pill_position", shared::Value::parse(R"({"x": 400, "y": 500})"));
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", size}, {"layout", "legacy"}}));
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{1120, 300}));
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", size}, {"layout", "pill"}}));
  // Saved places are physical pixels, unlike the logical default above: at scale 2 this is the
  // point 200, 250.
  EXPECT_EQ(app_.bar()->outer_position(), (shell::PhysicalPosition{400, 500}));

  // An unknown layout name and a missing size are both refused.
  EXPECT_FALSE(invoke("set_toolbar_size", {{"size", size}, {"layout", "round"}}));
  EXPECT_FALSE(invoke("set_toolbar_size", {{"layout", "pill"}}));
  // The arguments are valid, so it is the calling window that gets the command rejected.
  EXPECT_EQ(invoke("set_toolbar_size", {{"size", size}, {"layout", "pill"}}, "notification").error(),
            "Command set_toolbar_size not allowed by ACL");
}

TEST_F(ToolbarCommandsTest, FirstRunDefaultWaitsForADisplay) {
  // Placing by hand falls back to the primary display, but the first-run default waits until the
  // window's own display is known.
  app_.faults().fail("toolbar", shell::WindowQuery::CurrentMonitor);
  // The command still succeeds; the missing placement is remembered in the pending flag.
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", {320, 55}}, {"layout", "pill"}}));
  EXPECT_TRUE(app_.layout().first_run_default_pending.load());
  EXPECT_TRUE(app_.logs().contains("[toolbar] deferring first-run default until the window is sized"));
  app_.faults().clear();
  // The layout is already pill, so it is the pending flag and not a layout change that triggers
  // the placement.
  ASSERT_TRUE(invoke("set_toolbar_size", {{"size", {320, 55}}, {"layout", "pill"}}));
  EXPECT_FALSE(app_.layout().first_run_default_pending.load());
  EXPECT_EQ(app_.bar()->position(), (shell::LogicalPosition{1120, 300}));
}

TEST_F(ToolbarCommandsTest, DismissHideAndMissingWindow) {
  (void)app_.bar()->show();
  EXPECT_TRUE(invoke("dismiss_toolbar"));
  // With no recording there is no start time to store, so the toolbar is hidden and the next
  // recording is not affected.
  EXPECT_FALSE(app_.dismissal().dismissed_started_at_unix_ms()) << "nothing records";
  EXPECT_FALSE(app_.bar()->is_visible());

  app_.record(1234);
  (void)app_.bar()->show();
  EXPECT_TRUE(invoke("hide_toolbar", nlohmann::json::object(), "main"));
  EXPECT_FALSE(app_.bar()->is_visible());

  (void)app_.bar()->destroy();
  // The window is gone, so the command fails, yet the next check finds the dismissal stored: the
  // choice is kept even if hiding goes wrong.
  EXPECT_EQ(invoke("dismiss_toolbar").error(), "toolbar window not found");
  EXPECT_EQ(app_.dismissal().dismissed_started_at_unix_ms(), 1234) << "recorded before the failure";
  EXPECT_EQ(invoke("hide_toolbar", nlohmann::json::object(), "main").error(), "toolbar window not found");
  EXPECT_EQ(invoke("set_toolbar_size", {{"size", {1, 1}}, {"layout", "pill"}}).error(), "toolbar window not found");
  ASSERT_FALSE(app_.reporter().reports().empty());
  // The fingerprint consists of the module and the message.
  EXPECT_EQ(app_.reporter().reports().back().fingerprint,
            (std::vector<std::string>{"palvren_desktop::services::toolbar", "toolbar window not found"}));
  app_.set_state(recording::capture_state::Idle{});
  // The rule is asked before the window is looked up, which is why the destroyed window causes no
  // error here.
  EXPECT_TRUE(invoke("show_toolbar", nlohmann::json::object(), "main")) << "the rule is false: nothing to show";
}

// Sends mouse events to the panel and follows them to the page, to the saved position and to the
// number of settings writes.
TEST_F(ToolbarTest, PanelReportsHoverAndPersistsMovesOnce) {
  // Needed first: it puts the panel into the registry and attaches the handler that the events
  // below go through.
  toolbar::install_toolbar_listeners(app_.app());
  auto panel = panels::registry(app_.app())->get("toolbar");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->class_name(), "ToolbarPanel");
  EXPECT_EQ(panel->settings().style_mask, 136u);
  EXPECT_EQ(panel->settings().collection_behavior, 257u);
  EXPECT_EQ(panel->settings().tracking_area_options, 647u);

  panel->send_mouse_event(panels::MouseEventKind::Entered, {});
  panel->send_mouse_event(panels::MouseEventKind::Exited, {});
  // Panel coordinates count upwards from the bottom, page coordinates downwards from the top. With
  // a height of 55, a y of 55 becomes 0 and a y of 0 becomes 55; both edges count as inside.
  panel->send_mouse_event(panels::MouseEventKind::Moved, {{20, 55}});
  panel->send_mouse_event(panels::MouseEventKind::Moved, {{20, 0}});
  std::vector<nlohmann::json> hover;
  std::vector<std::string> moves;
  for (const auto& e : app_.bar()->webview().received_events()) {
    if (e.name == "toolbar_hover_focus") hover.push_back(e.payload);
    if (e.name == "virtual_hover_move") moves.push_back(e.payload.dump());
  }
  EXPECT_EQ(hover, (std::vector<nlohmann::json>{true, false}));
  EXPECT_EQ(moves, (std::vector<std::string>{R"({"x":20.0,"y":0.0,"is_inside":true})",
                                             R"({"x":20.0,"y":55.0,"is_inside":true})"}));
  // The first move found no saved place and wrote one; the second saw the same place and wrote
  // nothing.
  EXPECT_EQ(app_.events().count("app-settings-changed"), 1u) << "one write for a panel that stayed put";

  (void)app_.bar()->set_physical_position({900, 700});
  // Taken after the panel was moved, so the difference below counts just the writes caused by
  // mouse events.
  const auto writes = app_.events().count("app-settings-changed");
  panel->send_mouse_event(panels::MouseEventKind::Moved, {{1, 1}});
  panel->send_mouse_event(panels::MouseEventKind::Moved, {{2, 2}});
  // The moved panel is saved once; the second move finds it where it was.
  EXPECT_EQ(app_.events().count("app-settings-changed"), writes + 1);
  EXPECT_EQ(app_.setting("toolbar_position"), shared::Value::parse(R"({"x":900,"y":700})"));

  // Presenting twice applies the properties again but keeps the handler.
  auto handler = panel->delegate();
  (void)toolbar::present_toolbar(*app_.bar());
  (void)toolbar::present_toolbar(*app_.bar());
  // A second handler would be a new object, so equality shows that presenting again did not
  // replace it.
  EXPECT_EQ(panel->delegate(), handler);
  EXPECT_EQ(panel->settings().style_mask, 128u);
  EXPECT_TRUE(app_.bar()->is_visible());
  // Presenting shows the toolbar without taking the focus, so the window the user works in keeps
  // it.
  EXPECT_FALSE(app_.bar()->is_focused());
}

// The loop looks at the rule every period, and the steps of 33 ms give it the time for one look.
TEST_F(ToolbarTest, LoopFollowsTheRuleWithinOnePeriod) {
  app_.sign_in();
  (void)app_.main()->hide();
  toolbar::install_toolbar_listeners(app_.app());
  // Runs the loop's first pass, which finds no recording and leaves the toolbar hidden.
  app_.settle();
  EXPECT_FALSE(app_.bar()->is_visible());

  app_.record(1000);
  app_.advance(std::chrono::milliseconds(33));
  EXPECT_TRUE(app_.bar()->is_visible());
  std::size_t asks = 0;
  for (const auto& e : app_.bar()->webview().received_events()) asks += e.name == "get_toolbar_size";
  // Showing the toolbar asks its page for the size, and does so once.
  EXPECT_EQ(asks, 1u);

  // Hidden by the page while the rule holds: back within one period.
  (void)app_.run(toolbar::hide_toolbar(app_.app()));
  EXPECT_FALSE(app_.bar()->is_visible());
  // Hiding is not a dismissal, so the rule still holds and the loop shows the window again.
  app_.advance(std::chrono::milliseconds(33));
  EXPECT_TRUE(app_.bar()->is_visible());

  // The main window in front hides it.
  (void)app_.main()->show();
  (void)app_.main()->set_focus();
  // The recording goes on; the focused main window alone makes the rule false.
  app_.advance(std::chrono::milliseconds(33));
  EXPECT_FALSE(app_.bar()->is_visible());
}

// Idle with the toolbar hidden, the loop arms no timer at all; the next
// recording brings the toolbar back at once.
TEST_F(ToolbarTest, LoopRestsWhileNoRecordingRuns) {
  app_.sign_in();
  (void)app_.main()->hide();
  toolbar::install_toolbar_listeners(app_.app());
  app_.settle();
  // With no timer pending, the loop can be woken just by a change of state.
  EXPECT_EQ(app_.rt().clock().pending_timers(), 0u) << "idle and hidden";

  app_.record(1000);
  // Settling without moving the clock is enough here, since the published state wakes the loop and
  // not a timer.
  app_.settle();
  EXPECT_TRUE(app_.bar()->is_visible());
  EXPECT_EQ(app_.rt().clock().pending_timers(), 1u) << "the loop ticks during a recording";

  // The recording ends while the toolbar is the one thing on screen: it
  // stays a moment (its page says what became of the recording), then goes,
  // and the loop rests.
  app_.set_state(recording::capture_state::Idle{});
  // One period after the end the toolbar is still up, although the rule is already false.
  app_.advance(std::chrono::milliseconds(33));
  EXPECT_TRUE(app_.bar()->is_visible());
  // The delay before hiding is over somewhere within these five seconds; the test does not fix its
  // exact length.
  app_.advance(std::chrono::seconds(5));
  EXPECT_FALSE(app_.bar()->is_visible());
  // One more period lets the last timer run out before the loop is expected to have none.
  app_.advance(std::chrono::milliseconds(33));
  EXPECT_EQ(app_.rt().clock().pending_timers(), 0u);

  // Shown by hand while idle: the loop wakes for nothing, and the toolbar
  // stays hidden by the rule the next time a recording ends.
  app_.record(2000);
  // A rested loop has to wake for a second recording just as it did for the first.
  app_.settle();
  EXPECT_TRUE(app_.bar()->is_visible());
  (void)app_.main()->show();
  (void)app_.main()->set_focus();
  app_.advance(std::chrono::milliseconds(33));
  // The delay granted at the end of a recording does not apply here: the recording still runs, and
  // focus on the main window hides the toolbar within one period.
  EXPECT_FALSE(app_.bar()->is_visible());
}

}  // namespace
}  // namespace palvren::desktop_shell::test
