// The main window's title bar, the application menu, the window-event
// handler and the global shortcuts.

#include <gtest/gtest.h>

#include <chrono>

#include "shell/webview.hpp"
#include "tray/shell_fixture.hpp"

namespace palvren::desktop_shell::test {
namespace {

namespace tb = macos::title_bar;
namespace gs = shell::plugins::global_shortcut;

// Puts a title bar of height 800 and width 1200 in the app's state, where the title-bar functions
// find it. The buttons are 14 wide and stand at x 7, 27 and 47, an even step of 20 that the inset
// can take over.
class TitleBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bar_ = std::make_shared<tb::NativeTitleBar>(800, 1200);
    // Spelling out std::pair in the first entry settles the element type, so the other entries can
    // be bare braces.
    for (auto [view, x] : {std::pair{tb::View::Close, 7.0}, {tb::View::Minimize, 27.0}, {tb::View::Zoom, 47.0}}) {
      bar_->set_frame(view, {x, 6, 14, 14});
    }
    app_.app().manage(bar_);
  }
  ShellApp app_;
  std::shared_ptr<tb::NativeTitleBar> bar_;
};

TEST_F(TitleBarTest, InsetPutsTheButtonsAtTheConfiguredPlace) {
  tb::init(app_.app());
  app_.settle();
  EXPECT_FALSE(bar_->title_visible());
  // Exactly one frame observer after init; the step below that moves a button relies on it.
  EXPECT_EQ(bar_->observer_count(tb::Notification::FrameDidChange), 1u);
  tb::apply_traffic_light_inset(app_.app());
  // The y axis points up, so a bar 46 high at the top of an 800 high window starts at 754.
  EXPECT_EQ(bar_->frame(tb::View::Container), (tb::Rect{0, 800 - 46, 1200, 46}));
  // The first button goes to x 16, and the others keep the step of 20 they had before: 36 and 56.
  EXPECT_EQ(bar_->frame(tb::View::Close), (tb::Rect{16, 7, 14, 14}));
  EXPECT_EQ(bar_->frame(tb::View::Minimize), (tb::Rect{36, 7, 14, 14}));
  EXPECT_EQ(bar_->frame(tb::View::Zoom), (tb::Rect{56, 7, 14, 14}));

  // The toolkit moves a button: the observer puts it back; its own frame
  // changes (the echo) are ignored while it insets.
  bar_->set_frame_origin(tb::View::Zoom, 3, 3);
  EXPECT_EQ(bar_->frame(tb::View::Zoom), (tb::Rect{56, 7, 14, 14}));
  // Frames of other views, and anything in full screen, are left alone.
  bar_->set_frame(tb::View::Content, {0, 0, 10, 10});
  // With the full-screen style set, the observer leaves the next move where it is, at (1, 1).
  bar_->set_fullscreen_style(true);
  bar_->set_frame_origin(tb::View::Close, 1, 1);
  EXPECT_EQ(bar_->frame(tb::View::Close), (tb::Rect{1, 1, 14, 14}));
}

TEST_F(TitleBarTest, UnevenSpacingMovesNothing) {
  // The steps are now 20 and 23, so there is no single spacing to keep. The inset then stores no
  // spacing and leaves the frames and the alpha as they were.
  bar_->set_frame(tb::View::Zoom, {50, 6, 14, 14});
  tb::apply_traffic_light_inset(app_.app());
  EXPECT_EQ(bar_->frame(tb::View::Close), (tb::Rect{7, 6, 14, 14}));
  EXPECT_FALSE(app_.app().state<tb::TitleBarState>()->traffic_light_spacing);
  EXPECT_EQ(bar_->alpha(tb::View::Close), 1.0);
}

TEST_F(TitleBarTest, FullScreenTransitions) {
  tb::init(app_.app());
  app_.settle();
  bar_->post(tb::Notification::WillEnterFullScreen);
  app_.settle();
  EXPECT_TRUE(bar_->title_visible());
  bar_->post(tb::Notification::WillExitFullScreen);
  // Checked before settling: the buttons must be hidden in the notification itself, while the
  // title follows only once the loop has run.
  EXPECT_EQ(bar_->alpha(tb::View::Zoom), 0.0);
  app_.settle();
  EXPECT_FALSE(bar_->title_visible());
  bar_->post(tb::Notification::DidExitFullScreen);
  // The buttons come back only after a delay, so time has to be moved on before the alpha is 1
  // again.
  app_.advance(std::chrono::milliseconds(300));
  EXPECT_EQ(bar_->alpha(tb::View::Zoom), 1.0);
  // One event for entering and one for leaving. DidExitFullScreen adds none.
  EXPECT_EQ(app_.events().events("main-window-fullscreen-will-change").size(), 2u);
  // A resize that keeps the windowed state posts nothing.
  bar_->set_title_visible(true);
  tb::on_main_window_resized(*app_.main());
  app_.settle();
  EXPECT_TRUE(bar_->title_visible());
  EXPECT_EQ(app_.events().events("main-window-fullscreen-will-change").size(), 2u);

  // A resize that shows the window in full screen (the toolkit tells of it
  // only then) is the change the page hears of, once; leaving likewise.
  (void)app_.main()->set_fullscreen(true);
  tb::on_main_window_resized(*app_.main());
  // The second resize finds the state unchanged and must not send another event.
  tb::on_main_window_resized(*app_.main());
  app_.settle();
  EXPECT_TRUE(bar_->fullscreen_style());
  (void)app_.main()->set_fullscreen(false);
  tb::on_main_window_resized(*app_.main());
  app_.settle();
  EXPECT_FALSE(bar_->fullscreen_style());
  const auto heard = app_.events().events("main-window-fullscreen-will-change");
  // Two from the notifications above, one from entering by resize and one from leaving. Indexes 2
  // and 3 are therefore the resize events, with the new state as their payload.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[2].payload, nlohmann::json(true));
  EXPECT_EQ(heard[3].payload, nlohmann::json(false));
}

class MenuTest : public ::testing::Test {
 protected:
  // Fails when the menu has no such id, then settles so that the handler's effects can be seen.
  void choose(const std::string& id) {
    ASSERT_TRUE(app_.backend().choose_app_menu_item(id));
    app_.settle();
  }
  ShellApp app_;
};

TEST_F(MenuTest, BuiltWithItsItemsAndAccelerators) {
  const auto menu = app_.backend().app_menu();
  // Help holds the web inspector, which only a development build offers.
#ifdef NDEBUG
  const std::vector<std::string> expected = {"Palvren", "File", "Edit", "View", "Window"};
#else
  const std::vector<std::string> expected = {"Palvren", "File", "Edit", "View", "Window", "Help"};
#endif
  // Asserted before the items are read by index below, as is the number of children of the first
  // menu.
  ASSERT_EQ(menu.size(), expected.size());
  std::vector<std::string> titles;
  for (const auto& m : menu) titles.push_back(m.label);
  EXPECT_EQ(titles, expected);
  // Quit on Ctrl+Q, as the desktop has it; no item closes the toolbar.
  ASSERT_EQ(menu[0].children.size(), 11u);
  EXPECT_EQ(menu[0].children[10].id, "quit_palvren");
  // Written with Cmd, which the shortcut parser in this program reads as Control.
  EXPECT_EQ(menu[0].children[10].accelerator, "Cmd+q");
  EXPECT_EQ(menu[1].children[0].accelerator, "Cmd+w");
  EXPECT_EQ(menu[1].children[0].id, "cmd_w");
  // The Window menu repeats the id of the File menu's close item, so both lead to the same action.
  EXPECT_EQ(menu[4].children[3].id, "cmd_w");
}

// Closing a window never changes a setting, focused main window or not.
TEST_F(MenuTest, CloseWindowHidesAFocusedMainAndChangesNoSetting) {
  (void)app_.bar()->set_focus();
  (void)app_.main()->set_focus();
  // The main window took the focus last, so it is the one this closes.
  choose("cmd_w");
  EXPECT_FALSE(app_.main()->is_visible());
  // Hidden but not destroyed, so it can be shown again.
  EXPECT_TRUE(app_.main()->is_open());
  // The setting is an optional, and false here means that nothing was stored. A stored value of
  // false would fail this check.
  EXPECT_FALSE(app_.setting("show_toolbar"));

  // Now the main window is already hidden. A second close must neither destroy it nor fall through
  // to the toolbar's setting.
  choose("cmd_w");
  EXPECT_FALSE(app_.setting("show_toolbar"));
  EXPECT_TRUE(app_.main()->is_open());
  EXPECT_EQ(app_.app().activation_policy(), shell::ActivationPolicy::Regular);
}

// Ctrl+Q during a recording asks the quit question on the main window and
// leaves the toolbar's setting alone.
TEST_F(MenuTest, QuitDuringARecordingAsksAndKeepsTheToolbarSetting) {
  // The recording comes first, so that Quit has something to ask about, and the window is hidden
  // next, so that its being visible at the end is the work of the quit question.
  app_.record(1000);
  (void)app_.main()->hide();
  choose("quit_palvren");
  EXPECT_EQ(app_.events().count("external-try-quit-while-recording"), 1u);
  EXPECT_TRUE(app_.main()->is_visible());
  EXPECT_FALSE(app_.setting("show_toolbar"));
}

TEST_F(MenuTest, QuitGoesThroughTheGuardAndOtherItemsForwardToThePage) {
  app_.record(1000);
  choose("quit_palvren");
  EXPECT_EQ(app_.events().count("external-try-quit-while-recording"), 1u);
  choose("open_settings");
  EXPECT_EQ(app_.events().count("open-desktop-settings"), 1u);
  choose("check_for_updates");
  // The tray sends the same event with "tray_menu"; the payload tells the page which menu it came
  // from.
  EXPECT_EQ(app_.events().events("tray-check-updates").at(0).payload, nlohmann::json("app_menu"));
  // Only shows that the item exists and can be chosen, through the assertion in choose().
  choose("open-app");
  // The web inspector: in a development build's Help menu, with no feature
  // gate; an optimised build has no such item.
#ifdef NDEBUG
  EXPECT_FALSE(app_.backend().choose_app_menu_item("open_dev_console"));
  EXPECT_FALSE(app_.main()->is_devtools_open());
#else
  choose("open_dev_console");
  EXPECT_TRUE(app_.main()->is_devtools_open());
#endif
}

class WindowEventsTest : public ::testing::Test {
 protected:
  ShellApp app_;
};

TEST_F(WindowEventsTest, ClosingTheMainWindowHidesIt) {
  app_.sign_in();
  app_.tray().refresh_tray();
  app_.settle();
  (void)app_.main()->close();
  app_.settle();
  // The close request is turned into a hide, so the window is still open afterwards.
  EXPECT_TRUE(app_.main()->is_open());
  EXPECT_FALSE(app_.main()->is_visible());
  // The status menu now offers the toolbar switch.
  auto item = app_.backend().status_item(tray::kTrayId);
  ASSERT_TRUE(item);
  // The test asks for no refresh after the close, so the hide itself must have renewed the status
  // menu. With the main window hidden the toolbar entry sits at index 3.
  EXPECT_EQ(item->description.menu.at(3).id, "toggle-toolbar");

  // Another window's close is not prevented.
  (void)app_.bar()->close();
  app_.settle();
  EXPECT_FALSE(app_.bar());
}

TEST_F(WindowEventsTest, ClosingInFullScreenLeavesItThenHidesAfterASecond) {
  app_.sign_in();
  app_.tray().refresh_tray();
  (void)app_.main()->set_fullscreen(true);
  app_.settle();
  (void)app_.main()->close();
  app_.settle();
  // Leaving full screen comes first and the hide waits, so at this point the window is windowed
  // and still visible.
  EXPECT_FALSE(app_.main()->is_fullscreen());
  EXPECT_TRUE(app_.main()->is_visible());
  app_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(app_.main()->is_visible());
  auto menu = app_.backend().status_item(tray::kTrayId)->description.menu;
  // The menu is renewed by the delayed hide as well, not only by a direct one.
  EXPECT_EQ(menu[3].id, "toggle-toolbar");

  // When the full-screen state can't be read, the window is hidden at once: no time is moved on
  // below, only the posted work is run. The failure is logged.
  app_.faults().fail("main", shell::WindowQuery::Fullscreen);
  (void)app_.main()->show();
  (void)app_.main()->close();
  app_.settle();
  EXPECT_FALSE(app_.main()->is_visible());
  EXPECT_TRUE(app_.logs().contains("failed to check fullscreen state before hide"));
}

TEST_F(WindowEventsTest, ToolbarMovesAreClampedAndPersisted) {
  // The layout decides which key the position is stored under, so it is set before the move.
  app_.layout().swap_layout(toolbar::ToolbarLayout::Pill);
  (void)app_.bar()->set_position({5000, 300});
  app_.settle();
  const auto position = app_.bar()->position();
  // An x of 5000 must come back as 1120 at most, so that 320 more still fits in 1440.
  EXPECT_LE(position.x + 320, 1440);
  auto stored = app_.setting("toolbar_pill_position");
  ASSERT_TRUE(stored);
  // What is stored is the position after clamping, not the 5000 that was asked for.
  EXPECT_EQ((*stored)["x"], app_.bar()->outer_position().x);
}

TEST_F(WindowEventsTest, FocusReachesTheTrackerOnlyForMainAndToolbar) {
  std::vector<std::pair<std::string, bool>> seen;
  auto hook = std::make_shared<macos::WindowFocusHook>();
  // Records each report in order; the hook has to be managed before the first focus change below,
  // or that change is missed.
  hook->on_window_focus_changed = [&](const std::string& label, bool focused) { seen.emplace_back(label, focused); };
  app_.app().manage(hook);
  shell::WindowConfig other;
  other.label = "notification";
  other.visible = false;
  ASSERT_TRUE(app_.app().create_window(other));
  // Set to Accessory first, so that finding Regular below proves that the window calls changed it.
  app_.app().set_activation_policy(shell::ActivationPolicy::Accessory);
  (void)app_.bar()->set_focus();
  (void)app_.bar()->show();
  (void)app_.bar()->set_focus();
  auto notification = app_.app().get_webview_window("notification");
  (void)notification->show();
  EXPECT_EQ(app_.app().activation_policy(), shell::ActivationPolicy::Regular);
  for (const auto& [label, focused] : seen) EXPECT_NE(label, "notification");
  // The loop above also passes on an empty list, so this makes sure that the hook was called at
  // all.
  EXPECT_FALSE(seen.empty());
}

TEST(GlobalShortcuts, ParseAndDeliverToTheRegisteringWindow) {
  // CommandOrControl becomes Control and KeyK becomes k, so other spellings of the same
  // combination end up alike.
  auto parsed = gs::parse_accelerator("CommandOrControl+Shift+KeyK");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->gtk(), "<Control><Shift>k");
  EXPECT_EQ(gs::parse_accelerator("Cmd+Alt+q")->text(), "Control+Alt+q");
  // An unknown modifier is refused, and so is a combination that ends without a key.
  EXPECT_FALSE(gs::parse_accelerator("Hyper+q"));
  EXPECT_FALSE(gs::parse_accelerator("Ctrl+"));

  ShellApp app;
  shell::InvokeRequest request;
  request.command = "plugin:global-shortcut|register";
  // The outer braces make a JSON object and the inner ones a list with one shortcut.
  request.args = {{"shortcuts", {"CommandOrControl+Shift+K"}}};
  // The label in the request decides which window gets the events, here the toolbar.
  request.window_label = request.webview_label = "toolbar";
  auto registered = app.run(app.app().invoke(request));
  ASSERT_TRUE(registered) << registered.error();
  auto shortcuts = gs::shortcuts(app.app());
  // Fired in another spelling than it was registered in, and still matched. The flag is true for a
  // press and false for a release.
  EXPECT_TRUE(shortcuts->fire("Ctrl+Shift+k", true));
  EXPECT_TRUE(shortcuts->fire("Ctrl+Shift+k", false));
  // Without Shift it is another combination, so nothing is registered for it.
  EXPECT_FALSE(shortcuts->fire("Ctrl+k", true));
  std::vector<nlohmann::json> got;
  for (const auto& e : app.bar()->webview().received_events()) {
    if (e.name == gs::kShortcutEvent) got.push_back(e.payload);
  }
  ASSERT_EQ(got.size(), 2u);
  // The page gets the text it registered with, not the spelling that was fired, so it can compare
  // the two directly.
  EXPECT_EQ(got[0], (nlohmann::json{{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}}));
  EXPECT_EQ(got[1]["state"], "Released");

  // The arguments and the label are kept from the registration; only the command changes.
  request.command = "plugin:global-shortcut|unregister";
  ASSERT_TRUE(app.run(app.app().invoke(request)));
  EXPECT_FALSE(shortcuts->fire("Ctrl+Shift+k", true));
}

// A key without Control, Alt or Super is typing, not a shortcut: refused,
// and a list holding one registers nothing. A display without grabs
// (Wayland) registers nothing either and says so.
TEST(GlobalShortcuts, TypingKeysAndDisplaysWithoutGrabsRegisterNothing) {
  // Shift alone isn't enough, and function keys, Space and digits are treated like letters.
  for (const char* typing : {"a", "KeyA", "Shift+a", "Shift+KeyB", "F5", "Space", "Digit1"}) {
    auto parsed = gs::parse_accelerator(typing);
    ASSERT_FALSE(parsed) << typing;
    EXPECT_EQ(parsed.error(), std::string("invalid shortcut `") + typing + "`: a global shortcut needs Control, Alt or Super");
  }
  // Option counts as Alt, which makes the last one valid although F5 alone is refused above.
  for (const char* combination : {"Alt+a", "Super+a", "Ctrl+a", "Option+Shift+F5"}) {
    EXPECT_TRUE(gs::parse_accelerator(combination)) << combination;
  }

  ShellApp app;
  auto shortcuts = gs::shortcuts(app.app());
  const auto register_from_main = [&app](nlohmann::json texts) {
    shell::InvokeRequest request;
    request.command = "plugin:global-shortcut|register";
    request.args = {{"shortcuts", std::move(texts)}};
    request.window_label = request.webview_label = "main";
    return app.run(app.app().invoke(request));
  };
  // The valid shortcut stands first, so a loop that registered as it went would already have taken
  // it by the time it met "a".
  auto mixed = register_from_main({"Control+Shift+K", "a"});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "invalid shortcut `a`: a global shortcut needs Control, Alt or Super");
  EXPECT_FALSE(shortcuts->is_registered("Control+Shift+K"));
  EXPECT_FALSE(shortcuts->fire("a", true));

  shortcuts->set_grabber(nullptr);  // what the plugin gets on Wayland
  // The same shortcut was refused before only because of its neighbour. Here it is alone and
  // valid, so the missing grabber is the cause.
  auto no_grabs = register_from_main({"Control+Shift+K"});
  ASSERT_FALSE(no_grabs);
  EXPECT_EQ(no_grabs.error().text(), gs::kNoGrabsError);
  // Pins the wording too, as comparing with the constant alone would let the text change
  // unnoticed.
  EXPECT_EQ(no_grabs.error().text(), "global shortcuts are not available on this display");
  EXPECT_FALSE(shortcuts->is_registered("Control+Shift+K"));
  EXPECT_FALSE(shortcuts->fire("Control+Shift+K", true));
  for (const auto& e : app.app().get_webview_window("main")->webview().received_events()) {
    EXPECT_NE(e.name, gs::kShortcutEvent);
  }
}

}  // namespace
}  // namespace palvren::desktop_shell::test
