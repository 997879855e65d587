// The notification page's events, the main-window proxy and who may send
// them.

#include <gtest/gtest.h>

#include "notifications/notification_fixture.hpp"
#include "services/window/proxy.hpp"

namespace palvren::notifications::test {
namespace {

// The window starts hidden, so a test that later finds it visible knows that the event under test
// showed it.
std::shared_ptr<shell::WebviewWindow> open_window(shell::App& app, std::string label) {
  shell::WindowConfig config;
  config.label = std::move(label);
  config.visible = false;
  auto window = app.create_window(config);
  EXPECT_TRUE(window) << window.error();
  return *window;
}

std::vector<std::string> names(const shell::Webview& page) { return page.received_event_names(); }

// The list is kept in a local because names() returns a new vector on each call; the iterators
// compared below must come from the same one.
bool received(const shell::Webview& page, std::string_view name) {
  const auto all = names(page);
  return std::find(all.begin(), all.end(), name) != all.end();
}

TEST(NotificationPageListeners, UiReadySizesThePanelOrDismissesAnOrphan) {
  NotificationApp app;
  // Sent before anything is enqueued, so the page claims to be ready for a notification that does
  // not exist: the service dismisses and sends the page no content.
  app.ui_ready();
  EXPECT_TRUE(app.logs().contains("received notification_ui_ready without an active notification; dismissing"));
  EXPECT_TRUE(app.logs().contains(R"(dismiss_interactive start, source=Some("orphaned-ui-ready"))"));
  EXPECT_TRUE(app.page_received("init_notification_content").empty());

  struct Case {
    nlohmann::json payload;
    shell::LogicalSize size;
  };
  // Width and height fall back separately, to 384 and 160. The last payload is a JSON string
  // holding the record, not an object, and has to read the same way.
  const Case cases[] = {
      {{{"id", "n"}}, {384, 160}},
      {{{"id", "n"}, {"width", 500}}, {500, 160}},
      {nlohmann::json(R"({"id":"n","height":90})"), {384, 90}},
  };
  // The router has to be ready first, or the enqueued notification would stay waiting and each
  // ui_ready below would count as an orphan.
  app.router_ready();
  app.enqueue(report_ready("A"));
  for (const Case& c : cases) {
    app.ui_ready(c.payload);
    EXPECT_EQ(app.panel_window()->inner_size(), c.size) << c.payload.dump();
    // The right edge stays 12 inside a 1440 wide screen whatever the width: 384 puts x at 1044,
    // 500 puts it at 928.
    EXPECT_EQ(app.panel_window()->position().x, 1440 - c.size.width - 12) << c.payload.dump();
  }
  // One for each case above; the orphan at the start added none.
  EXPECT_EQ(app.page_received("init_notification_content").size(), 3u);
  // A payload without an id does not read: nothing happens.
  app.ui_ready({{"width", 300}});
  EXPECT_EQ(app.page_received("init_notification_content").size(), 3u);
}

TEST(NotificationPageListeners, ResizeNeedsTheWholeRecordAndDismissReadsNothing) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.ui_ready();
  // Without a height the record is refused as a whole. Unlike the ready event, a resize has no
  // default to fall back on, so the panel stays hidden.
  app.page_emit("notification_resize", {{"id", "n"}, {"width", 400}});
  EXPECT_FALSE(app.panel_window()->is_visible());
  app.resize(400, 100);
  EXPECT_TRUE(app.panel_window()->is_visible());
  // The payload is no object at all, yet the dismissal goes through: the listener only logs it.
  app.page_emit("dismiss_notification", "oops");
  EXPECT_TRUE(app.logs().contains("[notifications] dismiss_notification event received: raw=oops"));
  EXPECT_FALSE(app.panel_window()->is_visible());
  EXPECT_EQ(app.current_kind(), std::nullopt);
}

TEST(NotificationPageListeners, OnlyTheNotificationPageDrivesTheService) {
  NotificationApp app;
  auto toolbar = open_window(app.app(), "toolbar");
  // The same event name the notification page uses, but from another window; had it been accepted,
  // the notification enqueued next would become current at once.
  toolbar->webview().emit("notification_router_ready");
  app.settle();
  EXPECT_TRUE(app.logs().contains("[notifications] refused notification_router_ready from toolbar"));
  app.enqueue(report_ready("A"));
  EXPECT_EQ(app.current_kind(), std::nullopt) << "the router is still not ready";
  // Now from the notification page itself: the notification that was waiting becomes current, and
  // the handshake brings up the panel.
  app.router_ready();
  app.handshake();
  toolbar->webview().emit("dismiss_notification");
  app.settle();
  EXPECT_EQ(app.current_name(), "A");
  EXPECT_TRUE(app.panel_window()->is_visible());
  // Native code may send them.
  app.app().emit("dismiss_notification");
  // Sent through the app instead of a page, the dismissal that was refused from the toolbar takes
  // effect.
  app.settle();
  EXPECT_EQ(app.current_kind(), std::nullopt);
}

// "Don't detect" on a meeting card, from the page's event to the next
// detection of that application: the page names the card it shows
// ("meeting-detected", its kind, as it has no id); the service stores the
// key it built the card under, so the next meeting of that application
// notifies no more, while another application still does.
TEST(NotificationPageListeners, DontDetectSwitchesOffTheApplicationOfTheCardShown) {
  using meeting_detection::TrackedApplications;
  struct Case {
    TrackedApplications app;
    std::optional<std::string> owner_name;
    std::optional<std::string> bundle;
    const char* key;  // what the setting stores
  };
  // Known applications are stored under the name of their kind. For Other the kind would cover
  // unrelated applications, so the key is the bundle id in lower case.
  const Case cases[] = {
      {TrackedApplications::Zoom, std::nullopt, std::nullopt, "zoom"},
      {TrackedApplications::Slack, std::nullopt, std::nullopt, "slack"},
      {TrackedApplications::Other, "Whereby", "Com.Example.Whereby", "com.example.whereby"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A new application for each case, since the setting is compared with a list of exactly one
    // key.
    NotificationApp app;
    app.router_ready();
    // Expects success on each call, also when detection is switched off: a suppressed meeting is
    // not an error. Whether a card came up is read from the state afterwards.
    auto detect = [&](TrackedApplications which, std::optional<std::string> name, std::optional<std::string> bundle) {
      EXPECT_TRUE(app.rt().run_value(app.service().show_meeting_detected_notification(which, name, bundle)));
      app.settle();
    };
    detect(c.app, c.owner_name, c.bundle);
    ASSERT_EQ(app.current_kind(), NotificationType::MeetingDetected);
    app.handshake();
    ASSERT_TRUE(app.panel_window()->is_visible());
    // The page's button: the card's id, then its dismissal.
    app.page_emit("disable_meeting_detection", {{"id", "meeting-detected"}});
    // The card has to be gone before the second detection; otherwise a current card could be the
    // old one.
    app.close();
    EXPECT_EQ(app.current_kind(), std::nullopt);
    auto settings = shared::get_persisted_settings(app.app());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->meeting_detected_disabled_apps, (std::vector<std::string>{c.key}));
    EXPECT_TRUE(app.logs().contains(fmt::format("[notifications] meeting detection switched off for {}", c.key)));

    // The next meeting of that application: no notification.
    detect(c.app, c.owner_name, c.bundle);
    EXPECT_EQ(app.current_kind(), std::nullopt);
    // With no current card, an empty queue shows that the meeting was dropped and is not waiting
    // its turn.
    EXPECT_EQ(app.queue_len(), 0u);
    EXPECT_TRUE(app.logs().contains(
        fmt::format("[notifications] Meeting Detected notification is disabled locally for {}.", c.key)));
    // Another application still notifies.
    detect(TrackedApplications::Other, std::string("Jitsi"), std::string("org.jitsi.desktop"));
    // In the Whereby case this application is of the kind Other too, so it notifies only because
    // the setting holds the bundle id and not the kind.
    EXPECT_EQ(app.current_kind(), NotificationType::MeetingDetected);
  }
}

TEST(NotificationPageListeners, DontDetectNamesOnlyACardThatWasShown) {
  NotificationApp app;
  app.router_ready();
  // No meeting card yet; then a card of another kind.
  app.page_emit("disable_meeting_detection", {{"id", "meeting-detected"}});
  app.enqueue(report_ready("A"));
  app.handshake();
  // This id belongs to the report card on display, so being shown is not enough: the card must be
  // a meeting card.
  app.page_emit("disable_meeting_detection", {{"id", "s-A"}});
  // The record lacks `id`, so it fails at reading, before any card is looked up.
  app.page_emit("disable_meeting_detection", {{"card", "meeting-detected"}});
  auto settings = shared::get_persisted_settings(app.app());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->meeting_detected_disabled_apps.empty());
  EXPECT_TRUE(app.logs().contains("[notifications] disable_meeting_detection: no meeting card meeting-detected was shown"));
  EXPECT_TRUE(app.logs().contains("[notifications] disable_meeting_detection: no meeting card s-A was shown"));
  EXPECT_TRUE(app.logs().contains("[notifications] disable_meeting_detection: unreadable payload"));
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    main_ = open_window(app_.app(), "main");
    toolbar_ = open_window(app_.app(), "toolbar");
    services::window::install_open_main_window_and_emit_event_listener(app_.app());
    // Starts as Accessory so that the tests can tell whether the proxy switched the policy to
    // Regular or left it alone.
    app_.app().set_activation_policy(shell::ActivationPolicy::Accessory);
  }
  // Declared before the windows: it is constructed first, as they are opened on it, and destroyed
  // after their handles.
  NotificationApp app_;
  std::shared_ptr<shell::WebviewWindow> main_;
  std::shared_ptr<shell::WebviewWindow> toolbar_;
};

TEST_F(ProxyTest, ForwardsAnAllowedEventToTheMainPageOnly) {
  app_.page_emit("open_main_window_and_emit_event", {{"event", "open-desktop-settings"}});
  EXPECT_TRUE(received(main_->webview(), "open-desktop-settings"));
  EXPECT_FALSE(received(toolbar_->webview(), "open-desktop-settings"));
  EXPECT_FALSE(received(app_.page(), "open-desktop-settings"));
  for (const auto& e : main_->webview().received_events()) {
    if (e.name == "open-desktop-settings") {
      // The request had no `data`, so the event is forwarded with a null payload.
      EXPECT_TRUE(e.payload.is_null());
    }
  }
  EXPECT_TRUE(main_->is_visible());
  EXPECT_TRUE(main_->is_focused());
  EXPECT_EQ(app_.app().activation_policy(), shell::ActivationPolicy::Regular);

  app_.page_emit("open_main_window_and_emit_event",
                 R"({"event":"external-start-recording","data":{"captureScreen":false}})");
  // Without this flag the loop would pass with no matching event at all.
  bool forwarded = false;
  for (const auto& e : main_->webview().received_events()) {
    if (e.name != "external-start-recording") continue;
    forwarded = true;
    EXPECT_EQ(e.payload, (nlohmann::json{{"captureScreen", false}}));
    // The event is addressed to the main window by label, not broadcast, which is why the other
    // pages do not receive it.
    EXPECT_EQ(e.target, std::optional<std::string>("main"));
  }
  EXPECT_TRUE(forwarded);
}

TEST_F(ProxyTest, RefusesOtherSendersAndOtherEvents) {
  struct Case {
    std::function<void()> send;
    const char* log;
  };
  // The first case pairs an allowed event with the wrong sender, the next two the right sender
  // with events that are not allowed, and the last leaves out the event name.
  const Case cases[] = {
      {[&] { toolbar_->webview().emit("open_main_window_and_emit_event", {{"event", "open-desktop-settings"}}); },
       "[app] refused open_main_window_and_emit_event from toolbar"},
      {[&] { app_.page_emit("open_main_window_and_emit_event", {{"event", "auth-callback-handled"}}); },
       "[app] refused proxied event 'auth-callback-handled' from notification"},
      {[&] {
         app_.page_emit("open_main_window_and_emit_event", {{"event", "external-try-quit-while-recording"}});
       },
       "[app] refused proxied event 'external-try-quit-while-recording' from notification"},
      {[&] { app_.page_emit("open_main_window_and_emit_event", {{"data", 1}}); },
       "[app] failed to parse ProxyPayload from open_main_window_and_emit_event: missing field `event` | "
       "raw={\"data\":1}"},
  };
  for (const Case& c : cases) {
    c.send();
    // Lets the emitted event reach the listener before the log is read.
    app_.settle();
    EXPECT_TRUE(app_.logs().contains(c.log)) << c.log << "\n" << app_.logs().all();
  }
  for (const char* name : {"open-desktop-settings", "auth-callback-handled", "external-try-quit-while-recording"}) {
    EXPECT_FALSE(received(main_->webview(), name)) << name;
  }
  // A refusal comes before any side effect: the main window stays hidden and the activation policy
  // is untouched.
  EXPECT_FALSE(main_->is_visible());
  EXPECT_EQ(app_.app().activation_policy(), shell::ActivationPolicy::Accessory);
}

}  // namespace
}  // namespace palvren::notifications::test
