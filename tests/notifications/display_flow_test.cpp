// The queue and the display flow on the headless model with a scripted
// notification page and the manual clock.

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/deadline.hpp"

#include "notifications/notification_fixture.hpp"

namespace palvren::notifications::test {
namespace {

using std::chrono::seconds;

// Each case is queued before the page is ready, so it waits while the clock and the recording
// state change. Validity is judged when router_ready lets the queue move, not when the payload was
// enqueued.
TEST(NotificationDisplayFlow, ShowsOnlyWhatIsStillValidAtItsTurn) {
  struct Case {
    const char* name;
    // A function and not a ready payload, because the start time must be worked out from the clock
    // of the application created for that case.
    std::function<InteractiveNotificationPayload(NotificationApp&)> payload;
    seconds wait;  // in the queue before the page is ready
    bool flow_active;
    bool shown;
  };
  const auto kind = [](NotificationType k) {
    return [k](NotificationApp&) { return of_kind(k); };
  };
  // The start time is set back from the application's clock, so the event is already that old when
  // it is queued, without any waiting.
  const auto started_ago = [](seconds ago) {
    return [ago](NotificationApp& app) { return join_and_start("call", app.utc_now() - ago); };
  };
  // Both age limits exclude 300 seconds itself: 299 is shown and 300 is dropped. A report's age
  // counts from when it was queued, a meeting's from its start time. Whether a flow is running
  // decides the other kinds, and in opposite directions: a detected meeting needs none, a meeting
  // end or a missing microphone needs one.
  const Case cases[] = {
      {"report ready after 299 s", kind(NotificationType::ReportReady), seconds(299), false, true},
      {"report ready after 300 s", kind(NotificationType::ReportReady), seconds(300), false, false},
      {"meeting detected, no flow", kind(NotificationType::MeetingDetected), seconds(0), false, true},
      {"meeting detected while a flow runs", kind(NotificationType::MeetingDetected), seconds(0), true, false},
      {"meeting end while a flow runs", kind(NotificationType::MeetingEndDetected), seconds(0), true, true},
      {"meeting end, no flow", kind(NotificationType::MeetingEndDetected), seconds(0), false, false},
      {"no microphone while a flow runs", kind(NotificationType::NoMicrophoneDetected), seconds(0), true, true},
      {"no microphone, no flow", kind(NotificationType::NoMicrophoneDetected), seconds(0), false, false},
      {"join and start 299 s after its start", started_ago(seconds(299)), seconds(0), false, true},
      {"join and start 300 s after its start", started_ago(seconds(300)), seconds(0), false, false},
      {"join and start without an event", kind(NotificationType::JoinAndStartMeeting), seconds(0), false, false},
  };
  for (const Case& c : cases) {
    NotificationApp app;
    auto payload = c.payload(app);
    // The type is read before the payload is moved away, as the checks below still need it.
    const NotificationType type = payload.notification_type;
    app.enqueue(std::move(payload));
    EXPECT_TRUE(app.logs().contains("router not ready; deferring (queue_len=1)")) << c.name;
    app.advance(c.wait);
    // Set after the wait and before the page is ready, so this is the state the display step
    // finds.
    app.recording().set_flow_active(c.flow_active);
    app.router_ready();
    EXPECT_EQ(app.current_kind(), c.shown ? std::optional<NotificationType>(type) : std::nullopt) << c.name;
    // The queue is empty in both outcomes: a valid payload has become current, and an invalid one
    // is removed and not left to block those behind it.
    EXPECT_EQ(app.queue_len(), 0u) << c.name;
    const std::string dropped = fmt::format("[notifications] dropping {} notification", notification_type_debug(type));
    EXPECT_EQ(app.logs().contains(dropped), !c.shown) << c.name;
  }
}

// Follows the panel through its stages: the route and payload go out while it is hidden, the ready
// answer brings the content and a first size, and only the page's own size makes it visible.
// Closing hides it and sends the page back to its idle route.
TEST(NotificationDisplayFlow, OneNotificationGoesThroughThePageAndAway) {
  NotificationApp app;
  auto window = app.panel_window();
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->is_visible());
  app.router_ready();
  EXPECT_TRUE(app.logs().contains("[notifications] handle_router_ready: router ready (was_ready=false)"));

  app.enqueue(report_ready("Weekly"));
  EXPECT_EQ(app.current_name(), "Weekly");
  auto routes = app.page_received("set_notification_route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], (nlohmann::json{{"path", "/notifications/report-ready"}}));
  // The payload as the page gets it: "type" then "data", whose twelve
  // members keep the record's order.
  EXPECT_EQ(app.page_received_texts("preload_notification_payload"),
            std::vector<std::string>{
                R"({"type":"report-ready","data":{"id":"s-Weekly","meeting_name":"Weekly","platform":null,)"
                R"("platform_display_name":null,"detected_platform":null,"start_time_iso":null,"end_time_iso":null,)"
                R"("opt_in":null,"meeting_links":null,"detached_app":null,"user_event_group":null,)"
                R"("is_current_recording_active":false}})"});
  EXPECT_FALSE(window->is_visible()) << "the panel waits for the page's size";
  EXPECT_EQ(window->inner_size(), (shell::LogicalSize{600, 1000}));

  app.ui_ready();
  EXPECT_EQ(app.content_name(), "Weekly");
  EXPECT_EQ(window->inner_size(), (shell::LogicalSize{384, 160}));
  EXPECT_FALSE(window->is_visible());

  app.resize(400, 120);
  EXPECT_TRUE(window->is_visible());
  // The panel appears without taking the focus, so the user's typing stays where it was.
  EXPECT_FALSE(window->is_focused());
  EXPECT_EQ(window->inner_size(), (shell::LogicalSize{400, 120}));
  // The panel sits 12 points from the right edge, 1440 - 400 - 12 = 1028, and 12 points below the
  // menu bar, 24 + 12 = 36.
  EXPECT_EQ(window->position(), (shell::LogicalPosition{1440 - 400 - 12, 36}));

  app.close();
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(app.current_kind(), std::nullopt);
  EXPECT_EQ(app.page_received("set_notification_route").back(), (nlohmann::json{{"path", "/notifications/idle"}}));
  EXPECT_TRUE(app.logs().contains("[notifications] dismiss_interactive completed"));
  // Placed again at its own size.
  EXPECT_EQ(window->position(), (shell::LogicalPosition{1440 - 400 - 12, 36}));
}

TEST(NotificationDisplayFlow, RouterReadyAgainResendsTheCurrentNotification) {
  NotificationApp app;
  // Called on the service directly, without going through page_emit, so the test has to settle the
  // runtime itself.
  app.service().handle_router_ready();
  app.settle();
  EXPECT_TRUE(app.page_received("init_notification_content").empty()) << "nothing current, nothing sent";
  app.enqueue(report_ready("A"));
  // The page reports itself ready a second time, as it would after a reload. No ui_ready is sent
  // here, yet the content arrives, because readiness with a current notification sends it again.
  app.router_ready();
  EXPECT_TRUE(app.logs().contains("router ready (was_ready=true)"));
  EXPECT_EQ(app.content_name(), "A");
}

TEST(NotificationDisplayFlow, JoinAndStartPreemptsAndTheOtherDoesNotComeBack) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(of_kind(NotificationType::MeetingDetected, "detected"));
  app.handshake();
  // The start lies 30 seconds ahead, so the notification is valid and may push the current one out
  // at once, without waiting for the user to close it.
  app.enqueue(join_and_start("standup", app.utc_now() + seconds(30)));
  EXPECT_TRUE(app.logs().contains("JoinAndStartMeeting queued; dismissing current notification to make room"));
  EXPECT_TRUE(app.logs().contains(R"(dismiss_interactive start, source=Some("join-and-start-preempt"))"));
  EXPECT_EQ(app.current_kind(), NotificationType::JoinAndStartMeeting);
  app.handshake();
  app.close();
  EXPECT_EQ(app.current_kind(), std::nullopt);
  // An empty queue after the close shows that the detected meeting was discarded and not put back
  // when it was pushed out.
  EXPECT_EQ(app.queue_len(), 0u);
}

TEST(NotificationDisplayFlow, SecondDismissalWhileOneRunsIsIgnored) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.handshake();
  EXPECT_TRUE(app.service().should_show_current());
  {
    // A dismissal that has started and not finished yet.
    std::lock_guard lock(app.manager().mutex);
    // The flag is set by hand to freeze the service in the middle of a dismissal, a state that a
    // normal call would leave again before the test could look.
    app.manager().is_dismissing = true;
  }
  EXPECT_TRUE(app.service().has_current_notification());
  // The two questions differ during a dismissal: the notification still exists, but it should no
  // longer be shown.
  EXPECT_FALSE(app.service().should_show_current());
  // While it runs, a resize does not touch the panel.
  auto resized = app.rt().run_value(app.service().resize_interactive("n", 500, 200));
  // A resize that is ignored still reports success, so the page does not have to treat this timing
  // as an error.
  EXPECT_TRUE(resized);
  EXPECT_TRUE(app.logs().contains("resize_interactive: ignoring \u2014 no active notification"));
  EXPECT_NE(app.panel_window()->inner_size().width, 500);
  auto second = app.rt().run_value(app.service().dismiss_interactive(std::nullopt));
  EXPECT_TRUE(second);
  EXPECT_TRUE(app.logs().contains("dismiss already in progress; ignoring duplicate"));
  // The duplicate changed nothing: "A" is still current and visible, because clearing it is left
  // to the dismissal that is already running.
  EXPECT_EQ(app.current_name(), "A");
  EXPECT_TRUE(app.panel_window()->is_visible());
}

// The source comes from the page: it is logged in its debug form, control
// characters by name, so that it cannot break the line it stands in.
TEST(NotificationDisplayFlow, TheDismissalsSourceIsLoggedOnItsOwnLine) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.handshake();
  EXPECT_TRUE(app.rt().run_value(app.service().dismiss_interactive(std::string("page \"x\"\n[notifications] forged\t\x01"))));
  EXPECT_TRUE(app.logs().contains(
      R"(dismiss_interactive start, source=Some("page \"x\"\n[notifications] forged\t\u{1}"))"))
      << app.logs().all();
  // rfind with position 0 matches only at the start of a line, so this fails if the line break got
  // through and the rest of the source began a line of its own.
  for (const auto& line : app.logs().lines()) EXPECT_NE(line.rfind("[notifications] forged", 0), 0u) << line;
  EXPECT_EQ(app.current_kind(), std::nullopt);
}

TEST(NotificationDisplayFlow, WithoutTheWindowEachStepDropsOneAndReportsIt) {
  // The panel window is left out, so the page's events cannot be used and the service is called
  // directly.
  NotificationApp app({.create_window = false});
  app.service().handle_router_ready();
  app.settle();
  app.enqueue(report_ready("A"));
  app.enqueue(report_ready("B"));
  const char* message = "[notifications] show_next_async: pre-created window not found; aborting";
  auto reports = app.reporter().reports();
  // One report for each payload: the first failure neither stops the second step nor hides its
  // report, and neither payload is put back in the queue.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, message);
  // The fingerprint holds just the module and the fixed message, with nothing from the payload, so
  // both reports carry the same one.
  EXPECT_EQ(reports[0].fingerprint, (std::vector<std::string>{"palvren_desktop::services::notifications", message}));
  EXPECT_EQ(app.current_kind(), std::nullopt);
  EXPECT_EQ(app.queue_len(), 0u);
}

TEST(NotificationDisplayFlow, UnreadableInnerSizePlacesThePanelAtTheFallbackSize) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.ui_ready();
  app.resize(500, 200);
  auto window = app.panel_window();
  EXPECT_EQ(window->position(), (shell::LogicalPosition{1440 - 500 - 12, 36}));
  // The fault is set before closing, because closing places the panel again and needs its size for
  // that. With the size unreadable, 384 is used in place of 500, which moves the left edge from
  // 928 to 1044.
  app.faults().fail(kNotificationWindowLabel, shell::WindowQuery::InnerSize);
  app.close();
  EXPECT_EQ(window->position(), (shell::LogicalPosition{1440 - 384 - 12, 36}));
}

TEST(NotificationDisplayFlow, TwoInARowWithALatePageShowsTheFirstThenTheSecond) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  // The second arrives before the page answered for the first: the hidden
  // panel is no sign of stale state then.
  app.enqueue(report_ready("B"));
  // The page has not sent its size for "A", so the panel is hidden although a notification is
  // current. "B" has to wait in the queue and must not replace it.
  EXPECT_EQ(app.current_name(), "A");
  EXPECT_EQ(app.queue_len(), 1u);
  EXPECT_FALSE(app.logs().contains("clearing stale state"));
  app.handshake();
  EXPECT_EQ(app.content_name(), "A");
  app.close();
  // Closing "A" starts the next step by itself, with no new enqueue or ready event.
  EXPECT_EQ(app.current_name(), "B");
  app.handshake();
  EXPECT_EQ(app.content_name(), "B");
}

TEST(NotificationDisplayFlow, APanelHiddenBehindTheServicesBackIsStaleOnceShown) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.handshake();
  (void)app.panel_window()->hide();
  // "A" had been shown, so a hidden window now means that it is gone. Without this check "A" would
  // stay current and hold back what is queued after it.
  app.enqueue(report_ready("B"));
  EXPECT_TRUE(app.logs().contains("detected hidden window while has_current; clearing stale state"));
  EXPECT_EQ(app.current_name(), "B");
}

TEST(NotificationDisplayFlow, AStepFindsAPayloadBeingTakenAndTakesNothing) {
  NotificationApp app;
  app.enqueue(report_ready("A"));
  app.enqueue(report_ready("B"));
  {
    std::lock_guard lock(app.manager().mutex);
    // Set directly under the lock, as the page's ready event would start a step of its own and
    // take "A" before the test is prepared.
    app.manager().router_ready = true;
  }
  // The first step is held between taking "A" and making it current while
  // a second step runs.
  rt::Runtime holding(rt::RuntimeOptions{.worker_threads = 1, .name = "held-step"});
  std::promise<void> taken;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> first{true};
  app.manager().after_take_for_testing = [&taken, &first, resumed] {
    // Only the first caller is held. A later one returns at once, so a second take would show up
    // as a failed check below and not as a deadlock.
    if (!first.exchange(false)) return;
    taken.set_value();
    resumed.wait();
  };
  auto held = holding.spawn(app.service().show_next_async());
  taken.get_future().wait();
  app.rt().run_value(app.service().show_next_async());
  // has_current is already true although "A" is not current yet: taking a payload reserves the
  // place, which is what keeps the second step away from "B".
  EXPECT_TRUE(app.logs().contains("show_next_async: blocked (is_dismissing=false, has_current=true, limit=1)"));
  EXPECT_EQ(app.queue_len(), 1u);
  resume.set_value();
  ASSERT_TRUE(held.wait());
  holding.shutdown();
  // The hook refers to locals that are destroyed before the application, whose destructor still
  // runs pending work, so it is removed first.
  app.manager().after_take_for_testing = nullptr;
  EXPECT_EQ(app.current_name(), "A");
  EXPECT_EQ(app.queue_len(), 1u);
}

TEST(NotificationDisplayFlow, StepsRacingOnManyThreadsShowOnePayloadAndKeepTheRest) {
  NotificationApp app;
  // Steps of their own on a runtime with several threads, all at once.
  rt::RuntimeOptions options;
  options.worker_threads = 4;
  options.name = "racing-steps";
  rt::Runtime racing(std::move(options));
  // The first step to take a payload is held there until every other step
  // has ended: each of them finds the payload being taken.
  struct Hold {
    std::atomic<int> takes{0};
    std::promise<void> taken;
    std::promise<void> resume;
  };
  std::unique_ptr<Hold> hold;
  // The hook captures this pointer by reference, so one hook serves all rounds. Each round needs a
  // new Hold because a promise can be fulfilled only once.
  Hold* current_hold = nullptr;
  app.manager().after_take_for_testing = [&current_hold] {
    Hold* h = current_hold;
    if (h->takes.fetch_add(1) != 0) return;
    h->taken.set_value();
    h->resume.get_future().wait();
  };
  for (int round = 0; round < 20; ++round) {
    for (const char* name : {"A", "B", "C"}) app.enqueue(report_ready(name));
    {
      std::lock_guard lock(app.manager().mutex);
      app.manager().router_ready = true;
    }
    hold = std::make_unique<Hold>();
    // Must be in place before the steps are spawned, as the hook follows the pointer as soon as
    // one of them takes a payload.
    current_hold = hold.get();
    std::vector<rt::JoinHandle<void>> steps;
    for (int i = 0; i < 8; ++i) steps.push_back(racing.spawn(app.service().show_next_async()));
    hold->taken.get_future().wait();
    // The wait has a limit, so a step that hangs leads to a failed count and not to an endless
    // loop.
    const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(10));
    auto ended = [&] {
      return std::count_if(steps.begin(), steps.end(), [](const auto& step) { return step.is_finished(); });
    };
    while (ended() < 7 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Of eight steps one is held, so seven must have ended. They run on the three workers left
    // over from the four.
    EXPECT_EQ(ended(), 7) << "round " << round;
    hold->resume.set_value();
    for (auto& step : steps) ASSERT_TRUE(step.wait()) << "round " << round;
    EXPECT_EQ(hold->takes.load(), 1) << "round " << round;
    // One step took the first payload; the others found it taken and took
    // nothing, so none is lost.
    ASSERT_EQ(app.current_name(), std::optional<std::string>("A")) << "round " << round;
    ASSERT_EQ(app.queue_len(), 2u) << "round " << round;
    // Taken only now, because current_name and queue_len lock the same mutex. "A" is cleared along
    // with "B" and "C", and the page is marked not ready so that the next round's enqueues only
    // fill the queue.
    std::lock_guard lock(app.manager().mutex);
    app.manager().current.reset();
    app.manager().queue.clear();
    app.manager().router_ready = false;
  }
  racing.shutdown();
  app.manager().after_take_for_testing = nullptr;
}

TEST(NotificationDisplayFlow, AStaleJoinAndStartLeavesTheCurrentNotificationAlone) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(report_ready("A"));
  app.handshake();
  // An hour late is past the limit, so it is not allowed to push "A" out. It stays in the queue
  // and is dropped when its turn comes after the close.
  app.enqueue(join_and_start("hour-ago", app.utc_now() - std::chrono::hours(1)));
  EXPECT_FALSE(app.logs().contains("dismissing current notification to make room"));
  EXPECT_EQ(app.current_name(), "A");
  EXPECT_TRUE(app.panel_window()->is_visible());
  app.close();
  EXPECT_TRUE(app.logs().contains("[notifications] dropping JoinAndStartMeeting notification"));
  EXPECT_EQ(app.current_kind(), std::nullopt);
}

TEST(NotificationDisplayFlow, EnqueueStampsTheQueueTimeAndKeepsLinksOutOfTheLog) {
  NotificationApp app;
  auto payload = join_and_start("standup", app.utc_now() + seconds(60));
  payload.data.meeting_links = std::vector<std::optional<std::string>>{"https://zoom.example/j/1?pwd=hunter2"};
  payload.data.user_event_group->meeting_links = {"https://zoom.example/j/1?pwd=hunter2"};
  payload.data.queued_at = NotificationApp::at("2020-01-01T00:00:00Z");
  // The clock moves between building and queueing, so the stamp checked below can only come from
  // the enqueue. The page is not ready, which keeps the payload in the queue where it can be read.
  app.advance(seconds(5));
  app.enqueue(payload);
  {
    std::lock_guard lock(app.manager().mutex);
    ASSERT_EQ(app.manager().queue.size(), 1u);
    EXPECT_EQ(app.manager().queue.front().data.queued_at, app.utc_now());
  }
  EXPECT_TRUE(app.logs().contains("enqueue show_interactive: queue_len_before=0, payload=InteractiveNotificationPayload"));
  EXPECT_FALSE(app.logs().contains("hunter2"));
}

TEST(NotificationDisplayFlow, JoinAndStartShownLateLogsAWarning) {
  NotificationApp app;
  app.router_ready();
  app.enqueue(join_and_start("late", app.utc_now() - seconds(10)));
  // The clock stands at 09:00:00, so a start ten seconds earlier is 08:59:50, and the id is the
  // "g-" prefix plus the name.
  EXPECT_TRUE(app.logs().contains("JoinAndStartMeeting notification emitted 10 seconds after meeting start time "
                                  "(event_id=Some(\"g-late\"), start_time=2025-03-04T08:59:50+00:00)"));
  // A second application has its own log capture, so the check that no warning was logged cannot
  // pick up the one from above.
  NotificationApp early;
  early.router_ready();
  early.enqueue(join_and_start("early", early.utc_now() + seconds(10)));
  EXPECT_TRUE(early.logs().contains("JoinAndStartMeeting Notification emitted at 2025-03-04T09:00:00.000000000+00:00"));
  EXPECT_FALSE(early.logs().contains("seconds after meeting start time"));
}

}  // namespace
}  // namespace palvren::notifications::test
