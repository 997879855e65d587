// The notification panel: how it is built, what hover sends to its page and
// the loop that keeps it in place; the placement helpers; the delegate of
// the system's notification centre.

#include <gtest/gtest.h>

#include "notifications/notification_delegate.hpp"
#include "notifications/notification_fixture.hpp"
#include "services/window/placement.hpp"

namespace palvren::notifications::test {
namespace {

namespace panels = shell::plugins::panels;
namespace window = services::window;

// Looks the panel up by label in the application's registry on each call. The construction test
// asserts the pointer before using it; the hover tests dereference it straight away, so they rely
// on the fixture having built the panel.
std::shared_ptr<panels::Panel> notification_panel(NotificationApp& app) {
  return panels::registry(app.app())->get(kNotificationWindowLabel);
}

// The fixture alone builds the panel, so all that is checked here is the state before any
// notification has been queued: window, panel class and native settings are already final while
// the window is still hidden.
TEST(NotificationPanel, IsBuiltHiddenAsANonActivatingPanelAtTheTopRight) {
  NotificationApp app;
  auto w = app.panel_window();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->is_visible());
  EXPECT_FALSE(w->is_focused());
  EXPECT_TRUE(w->is_panel());
  EXPECT_TRUE(w->is_always_on_top());
  EXPECT_EQ(w->url(), "app://localhost/notifications/idle");
  EXPECT_FALSE(w->config().decorations);
  EXPECT_TRUE(w->config().transparent);
  EXPECT_TRUE(w->config().accept_first_mouse);
  EXPECT_EQ(w->inner_size(), (shell::LogicalSize{384, 160}));
  // Physical pixels at two per logical point: the 384 wide window takes 768 and the margin of 12
  // takes 24, so x is 2880 - 768 - 24 = 2088. The y of 72 is 36 points, a menu bar of 24 plus the
  // same margin.
  EXPECT_EQ(w->outer_position(), (shell::PhysicalPosition{2880 - 768 - 24, 72}));
  auto panel = notification_panel(app);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->class_name(), "OverlayPanel");
  const auto s = panel->settings();
  EXPECT_EQ(s.style_mask, 128u);
  EXPECT_EQ(s.level, 2147483647);
  EXPECT_EQ(s.collection_behavior, 257u);
  EXPECT_FALSE(s.hides_on_deactivate);
  EXPECT_TRUE(s.works_when_modal && s.becomes_key_only_if_needed && s.floating_panel);
  EXPECT_EQ(s.tracking_area_options, 647u);
  EXPECT_EQ(s.autoresizing_masks, (std::vector<std::uint64_t>{18, 18}));
}

TEST(NotificationPanel, HoverReachesTheNotificationPageOnly) {
  NotificationApp app;
  // A second window in the same application shows that hover events are addressed to the
  // notification page and not broadcast; its list of received events must stay empty to the end.
  shell::WindowConfig main;
  main.label = "main";
  main.visible = false;
  auto main_window = app.app().create_window(main);
  ASSERT_TRUE(main_window);
  auto panel = notification_panel(app);
  // Entering and leaving become the focus values true and false, and entering sends no move of its
  // own. The cursor update sends neither kind of event, which is why both lists below are compared
  // whole.
  panel->send_mouse_event(panels::MouseEventKind::Entered, {{10, 10}});
  panel->send_mouse_event(panels::MouseEventKind::Moved, {{0, 0}});
  panel->send_mouse_event(panels::MouseEventKind::Exited, {{0, 0}});
  panel->send_mouse_event(panels::MouseEventKind::CursorUpdate, {{0, 0}});
  EXPECT_EQ(app.page_received("notification_hover_focus"), (std::vector<nlohmann::json>{true, false}));
  // The panel counts y from the bottom edge and the page from the top, so y = 0 arrives as 160 - 0
  // = 160. The point on the very edge still counts as inside.
  EXPECT_EQ(app.page_received_texts("virtual_hover_move"),
            std::vector<std::string>{R"({"x":0.0,"y":160.0,"is_inside":true})"});
  EXPECT_TRUE((*main_window)->webview().received_events().empty());
}

// A pointer event from the window system goes where the tracking area says.
TEST(NotificationPanel, WindowSystemPointerEventsFollowTheTrackingArea) {
  NotificationApp app;
  shell::WindowConfig plain;
  plain.label = "plain";
  plain.visible = false;
  ASSERT_TRUE(app.app().create_window(plain));
  // This window was made without a panel, so the pointer event fed to it must reach neither its
  // own page nor the notification page.
  panels::feed_pointer(app.app(), "plain", panels::MouseEventKind::Entered, {{1, 1}});
  panels::feed_pointer(app.app(), kNotificationWindowLabel, panels::MouseEventKind::Entered, {{1, 1}});
  // With the settings the panel was built with, moves are delivered: 150 from the bottom becomes
  // 160 - 150 = 10 from the top.
  panels::feed_pointer(app.app(), kNotificationWindowLabel, panels::MouseEventKind::Moved, {{20, 150}});
  auto panel = notification_panel(app);
  // Without "moved" in the tracking area only crossings arrive.
  panel->configure([](panels::PanelSettings& s) { s.tracking_area_options = panels::kTrackEnteredAndExited; });
  panels::feed_pointer(app.app(), kNotificationWindowLabel, panels::MouseEventKind::Moved, {{30, 150}});
  panels::feed_pointer(app.app(), kNotificationWindowLabel, panels::MouseEventKind::Exited, {{0, 0}});
  // With no tracking options even crossings are dropped, so the entry fed next must not add a
  // second true to the focus list.
  panel->configure([](panels::PanelSettings& s) { s.tracking_area_options = 0; });
  panels::feed_pointer(app.app(), kNotificationWindowLabel, panels::MouseEventKind::Entered, {{1, 1}});
  EXPECT_EQ(app.page_received("notification_hover_focus"), (std::vector<nlohmann::json>{true, false}));
  EXPECT_EQ(app.page_received_texts("virtual_hover_move"),
            std::vector<std::string>{R"({"x":20.0,"y":10.0,"is_inside":true})"});
  EXPECT_TRUE(app.app().get_webview_window("plain")->webview().received_events().empty());
}

TEST(NotificationPanel, ASecondInitStartsNoLoopAndTheLoopFollowsTheScreens) {
  // An application that came and went before leaves no loop claimed.
  { NotificationApp earlier; }
  NotificationApp app;
  // The baseline is taken after the fixture has set up the window and its loop. Both init calls
  // are then repeated, and settling lets anything they spawned start before the count is compared.
  const std::size_t tasks = app.rt().runtime().live_tasks();
  ShellNotificationProvider::init_notification_window(app.app());
  ShellNotificationProvider::init_notification_reposition_loop(app.app());
  app.settle();
  EXPECT_TRUE(app.logs().contains("[notifications] init_notification_window: window already exists"));
  EXPECT_EQ(app.rt().runtime().live_tasks(), tasks);

  // The loop moves the panel only while it is visible, and it becomes visible only after this
  // sequence: router ready, notification queued, handshake with the page completed.
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.handshake();
  auto w = app.panel_window();
  ASSERT_TRUE(w->is_visible());
  shell::Monitor wide;
  wide.position = {0, 0};
  wide.size = {1920, 1080};
  wide.scale_factor = 1.0;
  wide.work_area = shell::WorkArea{{0, 30}, {1920, 1050}};
  app.backend().set_monitors({wide});
  app.advance(std::chrono::seconds(1));
  // One second is enough for the loop to notice the new screen. At scale 1 the work area starts at
  // y = 30, so the panel goes to x = 1920 - 384 - 12 = 1524 and y = 30 + 12 = 42.
  EXPECT_EQ(w->position(), (shell::LogicalPosition{1920 - 384 - 12, 42}));

  // Hidden, it is left where it is.
  app.close();
  // Counting operations is stricter than comparing positions, since it would also catch a move to
  // the place where the window already is.
  const auto before = w->operations().size();
  app.backend().set_monitors({retina_monitor()});
  app.advance(std::chrono::seconds(3));
  EXPECT_EQ(w->operations().size(), before);
  // Nor does the loop tick for it meanwhile: no timer of the loop is due.
  EXPECT_GT(app.rt().clock().next_deadline(), app.rt().now() + std::chrono::minutes(1));

  // Shown again, it follows the screens again.
  app.enqueue(report_ready("B"));
  app.handshake();
  ASSERT_TRUE(w->is_visible());
  app.backend().set_monitors({wide});
  app.advance(std::chrono::seconds(1));
  EXPECT_EQ(w->position(), (shell::LogicalPosition{1920 - 384 - 12, 42}));
}

// Builds an application on a headless backend with just the given monitors, without the
// notification fixture. The application is owned by the caller's holder, which the tests declare
// before the handle so that it is destroyed after it. EXPECT is used because ASSERT cannot return
// from a function with a result.
shell::App bare_app(std::vector<shell::Monitor> monitors, std::unique_ptr<shell::Application>& holder) {
  shell::ShellOptions options;
  options.home = "/home/tester";
  options.backend = std::make_shared<shell::HeadlessBackend>(std::move(monitors));
  options.runtime.worker_threads = 0;
  shell::Builder builder(std::move(options));
  auto built = builder.build();
  EXPECT_TRUE(built);
  holder = std::make_unique<shell::Application>(std::move(*built));
  return holder->handle();
}

// The label is fixed to "w", the name the placement helpers are later given, so each application
// can be given one such window.
std::shared_ptr<shell::WebviewWindow> make_window(shell::App& app, shell::LogicalPosition at, shell::LogicalSize size) {
  shell::WindowConfig config;
  config.label = "w";
  config.position = at;
  config.size = size;
  config.visible = false;
  return app.create_window(config).value();
}

TEST(WindowPlacement, MenuBarHeightAndTopRightPlacement) {
  struct Case {
    std::optional<double> work_top;  // nullopt: no work area
    double expected_height;
    shell::LogicalPosition placed;
  };
  // The top of the work area is the menu bar height, and 25 stands in when it is zero or there is
  // no work area. The window sits 12 below that: 24 gives 36 and 25 gives 37, while 24.5 is
  // reported unrounded but the window lands at 36.
  const Case cases[] = {
      {24.0, 24.0, {1440 - 384 - 12, 36}},
      {24.5, 24.5, {1440 - 384 - 12, 36}},
      {0.0, 25.0, {1440 - 384 - 12, 37}},
      {std::nullopt, 25.0, {1440 - 384 - 12, 37}},
  };
  for (const Case& c : cases) {
    shell::Monitor m = retina_monitor();
    m.work_area.reset();
    if (c.work_top) m.work_area = shell::WorkArea{{0, *c.work_top}, {1440, 900 - *c.work_top}};
    std::unique_ptr<shell::Application> holder;
    shell::App app = bare_app({m}, holder);
    EXPECT_EQ(window::macos_menu_bar_height(app), c.expected_height);
    auto w = make_window(app, {0, 0}, {384, 160});
    window::position_notification(app, "w", 384, 160, 12, 12);
    EXPECT_EQ(w->position(), c.placed) << c.expected_height;
  }
}

TEST(WindowPlacement, ScaledSizeRoundsAndNeedsAMonitor) {
  std::unique_ptr<shell::Application> holder;
  shell::App app = bare_app({retina_monitor()}, holder);
  auto w = make_window(app, {0, 0}, {100, 100});
  window::set_scaled_size(*w, 384.5, 160.4);
  EXPECT_EQ(w->inner_size(), (shell::LogicalSize{385, 160}));
  (void)w->set_position({5000, 5000});
  // Counted after the move off the screen, so only an operation made by the resize itself could
  // change the number.
  const auto before = w->operations().size();
  window::set_scaled_size(*w, 200, 200);
  EXPECT_EQ(w->operations().size(), before) << "a window on no monitor is left alone";
}

TEST(WindowPlacement, ClampKeepsWindowsInsideTheScreens) {
  shell::Monitor left;
  left.position = {0, 0};
  left.size = {1920, 1080};
  left.scale_factor = 1.0;
  shell::Monitor right = left;
  right.position = {1920, 0};
  right.size = {2560, 1440};
  struct Case {
    shell::LogicalPosition at;
    shell::LogicalSize size;
    shell::PhysicalPosition position;
    shell::PhysicalSize outer;
    bool untouched;
  };
  // The two screens span 4480 by 1440 together, and that rectangle is the limit. At x = 4400 a
  // width of 200 would end at 4600, so x becomes 4480 - 200 = 4280. At x = 100 the window may go
  // down to 1440 - 100 = 1340 although the left screen is only 1080 high. A window larger than the
  // rectangle is shrunk to it.
  const Case cases[] = {
      {{4400, 100}, {200, 100}, {4280, 100}, {200, 100}, false},
      {{100, 1400}, {200, 100}, {100, 1340}, {200, 100}, false},
      {{100, 100}, {5000, 2000}, {0, 0}, {4480, 1440}, false},
      {{100, 100}, {200, 100}, {100, 100}, {200, 100}, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<shell::Application> holder;
    shell::App app = bare_app({left, right}, holder);
    auto w = make_window(app, c.at, c.size);
    const auto before = w->operations().size();
    window::clamp_window_to_visible_area_by_label(app, "w");
    EXPECT_EQ(w->outer_position(), c.position) << c.at.x << "," << c.at.y;
    EXPECT_EQ(w->outer_size(), c.outer) << c.at.x << "," << c.at.y;
    // A window that already fits must see no operation at all, not even one that sets the same
    // values again.
    EXPECT_EQ(w->operations().size() == before, c.untouched) << c.at.x << "," << c.at.y;
  }
}

TEST(NotificationDelegate, PresentsEveryNotificationWhileFrontmost) {
  using platform::user_notifications::SimulatedUserNotificationCenter;
  platform::user_notifications::set_default_center(nullptr);
  macos::notification::install_notification_delegate("1.2.3");  // no centre: nothing to do
  // The centre is static because it is still the default centre when the test ends.
  static auto center = std::make_shared<SimulatedUserNotificationCenter>();
  // With no delegate installed, a notification that arrives while the application is frontmost is
  // not presented. It therefore does not count towards the single presented one at the end.
  EXPECT_FALSE(center->deliver({"Before", ""}, true));
  platform::user_notifications::set_default_center(center);
  macos::notification::install_notification_delegate("1.2.3");
  ASSERT_NE(center->delegate(), nullptr);
  EXPECT_EQ(center->delegate()->class_name(), "palvren_desktop::macos::notification::NotificationDelegate1.2.3");
  EXPECT_TRUE(center->deliver({"Report ready", "Weekly"}, true));
  EXPECT_EQ(center->presented().size(), 1u);
}

}  // namespace
}  // namespace palvren::notifications::test
