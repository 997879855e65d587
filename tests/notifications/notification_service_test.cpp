/*
 * Checks how a notification payload is read from JSON and what the service that has no panel to
 * show answers. The reading cases feed JSON text through one helper and look for a fragment of the
 * error in each refusal. The service cases run the returned tasks to their end on a test runtime:
 * requests to show fail with a fixed text, while dismissing, resizing and queueing succeed.
 */
#include "notifications/notification_service.hpp"

#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace palvren::notifications {
namespace {

// Goes through the document parser because the repeated keys it notes are handed to the read
// context; a parsed JSON object alone could not tell that `type` came twice.
apis::ReadResult<InteractiveNotificationPayload> read(std::string_view text) {
  auto doc = apis::parse_json_document(text);
  EXPECT_TRUE(doc) << text;
  return InteractiveNotificationPayload::read(doc->value, apis::ReadContext(&doc->duplicates));
}

TEST(InteractiveNotificationPayload, ReadsTypeAndDataStrictly) {
  // The unknown key `extra` is there to show that strictness does not extend to fields the payload
  // does not know.
  auto ok = read(R"({"type": "report-ready", "data": {"id": "s1", "meeting_name": "Standup"}, "extra": 1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->type, NotificationType::ReportReady);
  EXPECT_EQ(ok->id(), std::optional<std::string>("s1"));
  EXPECT_EQ(ok->to_json()["type"], "report-ready");
  EXPECT_EQ(ok->to_json()["data"]["meeting_name"], "Standup");

  struct Case {
    const char* text;
    const char* error;
  };
  // In the duplicate case both values of `type` are valid, so only the repetition can cause the
  // refusal.
  const Case cases[] = {
      {R"({"data": {}})", "missing field `type`"},
      {R"({"type": "report-ready"})", "missing field `data`"},
      {R"({"type": "popup", "data": {}})", "unknown variant `popup`"},
      {R"({"type": "report-ready", "type": "meeting-detected", "data": {}})", "duplicate field `type`"},
      {R"({"type": "report-ready", "data": []})", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(LoggingNotificationService, ShowsNothingAndSaysSo) {
  palvren::testing::TestRuntime rt;
  LoggingNotificationService service;
  InteractiveNotificationPayload payload;
  payload.type = NotificationType::MeetingDetected;
  EXPECT_EQ(rt.run_value(service.show_interactive(payload)), tl::unexpected(std::string(kNotAvailable)));
  EXPECT_EQ(rt.run_value(service.show_report_ready_notification("s1", "t")),
            tl::unexpected(std::string("notifications are not available yet")));
  EXPECT_EQ(rt.run_value(service.show_no_microphone_detected_notification()),
            tl::unexpected(std::string(kNotAvailable)));
  EXPECT_TRUE(rt.run_value(service.dismiss_interactive(std::nullopt)));
  EXPECT_TRUE(rt.run_value(service.resize_interactive("n", 10, 20)));
  EXPECT_TRUE(rt.run_value(service.queue_notifications_for_upcoming_events({}, std::chrono::system_clock::now())));
  EXPECT_EQ(notification_type_text(NotificationType::NoMicrophoneDetected), "no-microphone-detected");
}

}  // namespace
}  // namespace palvren::notifications
