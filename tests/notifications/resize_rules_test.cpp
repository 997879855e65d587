// Which resizes reach the shown notification, and how large it may get.

#include <gtest/gtest.h>

#include "notifications/notification_fixture.hpp"

namespace palvren::notifications::test {
namespace {

TEST(NotificationResize, OnlyTheShownNotificationsPageSizesThePanelWithinTheScreen) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("Weekly"));
  app.handshake();
  auto window = app.panel_window();
  ASSERT_TRUE(window);
  // This is the size before any resize call, kept so that the first case can show that an ignored
  // resize leaves it as it was.
  const shell::LogicalSize shown = window->inner_size();
  const auto monitor = app.app().primary_monitor();
  ASSERT_TRUE(monitor);
  // A monitor may report no work area; its full size is then the limit the larger cases are held
  // to.
  const shell::LogicalSize area = monitor->work_area ? monitor->work_area->size : monitor->size;

  struct Case {
    const char* what;
    std::string id;
    std::uint32_t width;
    std::uint32_t height;
    shell::LogicalSize want;
  };
  // The cases share one window and run in order, so the ignored resize must come first: `shown`
  // holds only until another row sizes the panel. The third row asks for 4000000000, more than a
  // signed 32-bit number holds, and gets the whole area.
  const Case cases[] = {
      {"a late resize of the previous notification", "s-Earlier", 500, 300, shown},
      {"its own id", "s-Weekly", 420, 130, {420, 130}},
      {"larger than the screen", "s-Weekly", 4000000000u, 90000, area},
      {"as wide as the screen", "s-Weekly", static_cast<std::uint32_t>(area.width), 100, {area.width, 100}},
  };
  for (const Case& c : cases) {
    auto resized = app.rt().run_value(app.service().resize_interactive(c.id, c.width, c.height));
    app.settle();
    // An ignored resize succeeds too, so only the size and the log tell it apart.
    EXPECT_TRUE(resized) << c.what;
    EXPECT_EQ(window->inner_size(), c.want) << c.what;
  }
  EXPECT_TRUE(app.logs().contains("resize_interactive: ignoring \u2014 id s-Earlier is not the shown notification"));
}

TEST(NotificationResize, ANotificationWithoutAnIdTakesAnyResize) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(of_kind(NotificationType::MeetingDetected, "call"));
  app.handshake();
  auto resized = app.rt().run_value(app.service().resize_interactive("anything", 410, 140));
  app.settle();
  EXPECT_TRUE(resized);
  EXPECT_EQ(app.panel_window()->inner_size(), (shell::LogicalSize{410, 140}));
}

}  // namespace
}  // namespace palvren::notifications::test
