// The operations that turn the program's events into notifications, under
// the user's settings. The page's router is never ready here, so whatever
// they enqueue stays in the queue for the test to read.

#include <gtest/gtest.h>

#include "notifications/notification_fixture.hpp"

namespace palvren::notifications::test {
namespace {

using meeting_detection::TrackedApplications;
using std::chrono::seconds;

// Copies the queue while holding the manager's mutex, so the caller can inspect the result without
// the lock. It must not be called by code that already holds that mutex.
std::vector<InteractiveNotificationPayload> queued(NotificationApp& app) {
  std::lock_guard lock(app.manager().mutex);
  return {app.manager().queue.begin(), app.manager().queue.end()};
}

TEST(MeetingDetectedProducer, SettingsKeyDisabledAppsAndFlowDecide) {
  struct Case {
    TrackedApplications app;
    std::optional<std::string> owner_name;
    std::optional<std::string> bundle;
    std::vector<std::string> disabled;
    bool flow_active;
    const char* disabled_key;  // nullptr: enqueued
  };
  // The key looked up in the disabled list is the application's slug, and for Other the lowercased
  // bundle id if there is one. So "other" silences Whereby only when no bundle is known. Entries
  // match whatever their case, as "ZOOM" does for zoom. An active flow suppresses the notification
  // as well and logs the same message.
  const Case cases[] = {
      {TrackedApplications::Zoom, std::nullopt, std::nullopt, {}, false, nullptr},
      {TrackedApplications::Zoom, std::nullopt, std::nullopt, {"ZOOM"}, false, "zoom"},
      {TrackedApplications::Zoom, std::nullopt, std::nullopt, {}, true, "zoom"},
      {TrackedApplications::Other, "Whereby", "Com.Example.Whereby", {"com.example.whereby"}, false,
       "com.example.whereby"},
      {TrackedApplications::Other, "Whereby", std::nullopt, {"other"}, false, "other"},
      {TrackedApplications::Other, "Whereby", "com.example.whereby", {"other"}, false, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh application, so neither queue, settings nor log lines carry over from
    // the one before.
    NotificationApp app;
    app.set_setting("meeting_detected_disabled_apps", shared::Value(c.disabled));
    app.recording().set_flow_active(c.flow_active);
    auto done = app.rt().run_value(app.service().show_meeting_detected_notification(c.app, c.owner_name, c.bundle));
    EXPECT_TRUE(done);
    const std::string what = std::string(meeting_detection::slug(c.app)) + " " + c.bundle.value_or("-");
    if (c.disabled_key != nullptr) {
      EXPECT_EQ(app.queue_len(), 0u) << what;
      EXPECT_TRUE(app.logs().contains(
          fmt::format("Meeting Detected notification is disabled locally for {}.", c.disabled_key)))
          << what;
    } else {
      EXPECT_EQ(app.queue_len(), 1u) << what;
    }
  }
  // The general switch wins even though the list of disabled applications was never set.
  NotificationApp off;
  off.set_setting("meeting_detected_notifications", false);
  off.rt().run_value(off.service().show_meeting_detected_notification(TrackedApplications::Teams, {}, {}));
  EXPECT_EQ(off.queue_len(), 0u);
}

TEST(MeetingDetectedProducer, BuildsItsPayloadAndSkipsDuplicates) {
  NotificationApp app;
  auto& service = app.service();
  app.rt().run_value(service.show_meeting_detected_notification(TrackedApplications::Zoom, std::nullopt, std::nullopt));
  // A different owner name does not make this a new detection, since the pending one is already
  // for zoom.
  app.rt().run_value(service.show_meeting_detected_notification(TrackedApplications::Zoom, "zoom.us", std::nullopt));
  EXPECT_TRUE(app.logs().contains("MeetingDetected for zoom already pending; skipping duplicate."));
  app.rt().run_value(service.show_meeting_detected_notification(TrackedApplications::Chrome, std::nullopt, std::nullopt));
  app.rt().run_value(service.show_meeting_detected_notification(TrackedApplications::Other, "Whereby", "x.y"));
  // An unknown application queues nothing. With the duplicate skipped as well, five calls leave
  // three entries.
  app.rt().run_value(service.show_meeting_detected_notification(TrackedApplications::Unknown, "?", std::nullopt));
  auto all = queued(app);
  ASSERT_EQ(all.size(), 3u);
  const auto& zoom = all[0].data;
  EXPECT_EQ(zoom.platform, "zoom");
  EXPECT_EQ(zoom.platform_display_name, "Zoom");
  EXPECT_EQ(zoom.detected_platform, "zoom");
  EXPECT_FALSE(zoom.is_current_recording_active);
  // Chrome is a browser and not a meeting platform, so the platform is "unknown" while the
  // detected application is still recorded as "chrome".
  EXPECT_EQ(all[1].data.platform, "unknown");
  EXPECT_EQ(all[1].data.platform_display_name, "Google Chrome");
  EXPECT_EQ(all[1].data.detected_platform, "chrome");
  // For Other the display name comes from the owner name, while the detected platform stays the
  // general "other" and not the bundle id.
  EXPECT_EQ(all[2].data.platform_display_name, "Whereby");
  EXPECT_EQ(all[2].data.detected_platform, "other");
}

TEST(ReportReadyProducer, FollowsItsSetting) {
  NotificationApp app;
  EXPECT_TRUE(app.rt().run_value(app.service().show_report_ready_notification("s1", "Weekly")));
  auto all = queued(app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].notification_type, NotificationType::ReportReady);
  EXPECT_EQ(all[0].data.id, "s1");
  EXPECT_EQ(all[0].data.meeting_name, "Weekly");
  app.set_setting("report_ready_notifications", false);
  // Skipping because of the setting is a success for the caller; only the queue, still at one
  // entry, and the log show the difference.
  EXPECT_TRUE(app.rt().run_value(app.service().show_report_ready_notification("s2", "Other")));
  EXPECT_EQ(app.queue_len(), 1u);
  EXPECT_TRUE(app.logs().contains("Report Ready notifications disabled; skipping (session_id=s2)"));
}

// Makes an event that qualifies by default: two attendees and no recorded responses.
apis::UserEventGroup event(std::string id, apis::UtcTime start, std::int32_t attendees = 2,
                           std::optional<std::vector<apis::AttendeeResponseStatus>> responses = std::nullopt) {
  apis::UserEventGroup group;
  group.id = std::move(id);
  // Reads the id back from the group, because the parameter has just been moved from.
  group.title = "Meeting " + group.id;
  group.start_time = start;
  group.end_time = start + std::chrono::hours(1);
  group.attendee_count = attendees;
  group.user_response_status = std::move(responses);
  group.meeting_links = {std::nullopt, "https://meet.example/abc"};
  return group;
}

TEST(JoinAndStartProducer, LeadTimesAndTheLookAheadWindow) {
  struct Case {
    const char* timing;
    seconds starts_in;
    std::optional<seconds> fires_after;  // nullopt: skipped
  };
  // The delay is the time to the start less the lead time: 140 - 120 = 20 seconds. An event
  // further out is left for a later pass, as with 150 seconds at a two minute lead or 90 at none.
  // Once the moment has passed the notification is due at once, even 30 seconds after the start.
  const Case cases[] = {
      {"two_minutes_before", seconds(140), seconds(20)},
      {"two_minutes_before", seconds(150), std::nullopt},
      {"at_start", seconds(60), seconds(60)},
      {"at_start", seconds(90), std::nullopt},
      {"one_minute_before", seconds(30), seconds(0)},
      {"fifteen_seconds_before", seconds(-30), seconds(0)},
  };
  for (const Case& c : cases) {
    NotificationApp app;
    app.set_setting("join_and_start_meeting_notification_timing", c.timing);
    const std::string what = fmt::format("{} starting in {}s", c.timing, c.starts_in.count());
    auto group = event("e1", app.utc_now() + c.starts_in);
    app.rt().run_value(app.service().queue_notifications_for_upcoming_events({group}, app.utc_now()));
    app.settle();
    {
      // The lock is confined to this block because advancing the clock and reading the queue below
      // need the manager again.
      std::lock_guard lock(app.manager().mutex);
      // An event beyond the window must not be recorded, or a later pass would take it for one
      // already handled.
      EXPECT_EQ(app.manager().pending.contains("e1"), c.fires_after.has_value()) << what;
    }
    if (!c.fires_after) {
      // Ten minutes go well past the start of every skipped event, so a notification that was
      // merely late would show up here.
      app.advance(seconds(600));
      EXPECT_EQ(app.queue_len(), 0u) << what;
      continue;
    }
    if (*c.fires_after > seconds(0)) {
      // Stops one second short first, then takes the last second, which pins the firing time from
      // both sides.
      app.advance(*c.fires_after - seconds(1));
      EXPECT_EQ(app.queue_len(), 0u) << what;
      app.advance(seconds(1));
    }
    auto all = queued(app);
    ASSERT_EQ(all.size(), 1u) << what;
    EXPECT_EQ(all[0].data.user_event_group, group) << what;
  }
}

TEST(JoinAndStartProducer, WhichEventsQualify) {
  using apis::AttendeeResponseStatus;
  struct Case {
    const char* name;
    std::int32_t attendees;
    std::optional<std::vector<AttendeeResponseStatus>> responses;
    bool with_no_attendees;
    bool scheduled;
  };
  // A response list excludes the event when it holds nothing but a refusal; a tentative answer
  // beside it is enough to qualify, and so is an empty list. An event with no attendees depends on
  // the setting.
  const Case cases[] = {
      {"accepted", 2, std::vector{AttendeeResponseStatus::Accepted}, false, true},
      {"declined only", 2, std::vector{AttendeeResponseStatus::Declined}, false, false},
      {"declined and tentative", 2, std::vector{AttendeeResponseStatus::Declined, AttendeeResponseStatus::Tentative},
       false, true},
      {"no responses", 2, std::vector<AttendeeResponseStatus>{}, false, true},
      {"no attendees", 0, std::nullopt, false, false},
      {"no attendees, allowed", 0, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    NotificationApp app;
    app.set_setting("join_and_start_meeting_notifications_with_no_attendees", c.with_no_attendees);
    // Switched on so that the payload's recording flag has to be taken from the recording state
    // and cannot pass as its default of false.
    app.recording().set_recording(true);
    // Thirty seconds ahead is already due under the default timing, so settling is enough and the
    // clock need not move.
    const auto group = event("e1", app.utc_now() + seconds(30), c.attendees, c.responses);
    app.rt().run_value(app.service().queue_notifications_for_upcoming_events({group}, app.utc_now()));
    app.settle();
    {
      std::lock_guard lock(app.manager().mutex);
      // Unlike an event outside the look-ahead window, one that fails to qualify is still
      // recorded.
      EXPECT_TRUE(app.manager().pending.contains("e1")) << c.name << ": recorded in every case";
    }
    EXPECT_EQ(app.queue_len(), c.scheduled ? 1u : 0u) << c.name;
    // The length is tested again because a failed EXPECT does not stop the test, and indexing an
    // empty copy would be undefined.
    if (c.scheduled && app.queue_len() == 1) {
      const auto data = queued(app)[0].data;
      EXPECT_TRUE(data.is_current_recording_active) << c.name;
      // The fixture's clock stands at 09:00:00, so 30 seconds later gives 09:00:30, written with a
      // numeric offset and not with Z.
      EXPECT_EQ(data.start_time_iso, "2025-03-04T09:00:30+00:00");
      EXPECT_EQ(data.platform, "unknown");
      EXPECT_EQ(data.meeting_links, group.meeting_links);
    }
  }
}

TEST(JoinAndStartProducer, SchedulesEachEventOncePerRun) {
  NotificationApp app;
  const auto group = event("e1", app.utc_now() + seconds(30));
  // The first pass queues the notification; the two that follow, five seconds apart and still
  // before the start, must recognise the event and add nothing.
  for (int tick = 0; tick < 3; ++tick) {
    app.rt().run_value(app.service().queue_notifications_for_upcoming_events({group}, app.utc_now()));
    app.advance(seconds(5));
  }
  EXPECT_EQ(app.queue_len(), 1u);
  NotificationApp off;
  off.set_setting("join_and_start_meeting_notifications", false);
  off.rt().run_value(off.service().queue_notifications_for_upcoming_events({group}, off.utc_now()));
  off.settle();
  EXPECT_EQ(off.queue_len(), 0u);
}

TEST(NoMicrophoneProducer, EnvironmentOverrideBeatsTheFeatureGate) {
  struct Case {
    std::optional<std::string> override_value;
    bool gate;
    bool enqueued;
  };
  // The override is trimmed and read without regard to case, so " TRUE " opens a closed gate,
  // while "0" and "false" close an open one. Without the variable the gate decides. The
  // unrecognised "maybe" does not suppress the notification when the gate is open.
  const Case cases[] = {
      {"0", true, false},      {" TRUE ", false, true}, {std::nullopt, true, true},
      {std::nullopt, false, false}, {"maybe", true, true},   {"false", true, false},
  };
  for (const Case& c : cases) {
    // Declared before the application, so the variable is in place while the application is built
    // and outlasts it.
    palvren::testing::EnvVar env("PALVREN_DESKTOP_NO_MICROPHONE_NOTIFICATION", c.override_value);
    NotificationApp app;
    app.gates().on = c.gate;
    // The call succeeds whether or not it queues anything, so the queue length is what tells the
    // cases apart.
    EXPECT_TRUE(app.rt().run_value(app.service().show_no_microphone_detected_notification()));
    EXPECT_EQ(app.queue_len(), c.enqueued ? 1u : 0u) << c.override_value.value_or("unset") << " gate " << c.gate;
  }
}

}  // namespace
}  // namespace palvren::notifications::test
