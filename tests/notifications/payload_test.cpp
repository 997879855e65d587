/*
 * Checks how notification payloads and page events are read from JSON, how notifications are
 * written back, and when a meeting detection counts as already pending. No application is started:
 * each test feeds text or structs straight to the functions and looks at the result. Reading
 * yields either a payload or an error text, and the tests pin both, since a refused document must
 * say why. Writing is compared as exact text, so key order and explicit nulls are part of what is
 * fixed here.
 */
#include "notifications/payload.hpp"

#include <gtest/gtest.h>

namespace palvren::notifications {
namespace {

// Hands the payload's own read function to the general document reader, so syntax errors and field
// errors come back through the same result.
apis::ReadResult<InteractiveNotificationPayload> read(std::string_view text) {
  return apis::read_document<InteractiveNotificationPayload>(text, &InteractiveNotificationPayload::read);
}

TEST(InteractiveNotificationPayload, ReadsBothFormsAndRefusesBadInput) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Each error is a fragment to be found in the message. Kinds are case sensitive, so
  // "Report-Ready" is refused with the list of accepted kinds. In the array form the data has
  // twelve places: the eleven optional ones may be null, and the closing boolean may be left out
  // but not be null. Unknown keys are ignored, repeated ones refused.
  const Case cases[] = {
      {R"({"type":"report-ready","data":{"id":"x"}})", nullptr},
      {R"({"type":{"report-ready":null},"data":{}})", nullptr},
      {R"({"type":"report-ready","data":{"foo":1},"extra":true})", nullptr},
      {R"(["no-microphone-detected",[null,null,null,null,null,null,null,null,null,null,null]])", nullptr},
      {R"(["no-microphone-detected",[null,null,null,null,null,null,null,null,null,null,null,true]])", nullptr},
      {R"({"type":"Report-Ready","data":{}})", "meeting-detected"},
      {R"({"type":"report-ready","data":{"id":"a","id":"b"}})", "duplicate field `id`"},
      {R"({"type":"report-ready","data":null})", "expected InteractiveNotificationPayloadData at `data`"},
      {R"({"type":"report-ready","type":"report-ready","data":{}})", "duplicate field `type`"},
      {R"({"data":{}})", "missing field `type`"},
      {R"({"type":"report-ready"})", "missing field `data`"},
      {R"(["report-ready",[null,null]])", "invalid length 2"},
      {R"({"type":"report-ready","data":{"is_current_recording_active":null}})", "expected a boolean"},
  };
  for (const Case& c : cases) {
    auto read_back = read(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read_back) << c.text << ": " << read_back.error();
    } else {
      ASSERT_FALSE(read_back) << c.text;
      EXPECT_NE(read_back.error().find(c.error), std::string::npos) << c.text << ": " << read_back.error();
    }
  }
  // Eleven nulls fill the optional fields, so the twelfth entry must land in the recording flag.
  auto positional = read(R"(["no-microphone-detected",[null,null,null,null,null,null,null,null,null,null,null,true]])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->data.is_current_recording_active);
  // An unknown kind names the five accepted texts.
  auto unknown = read(R"({"type":"other","data":{}})");
  ASSERT_FALSE(unknown);
  for (const char* text : {"meeting-detected", "report-ready", "join-and-start-meeting", "meeting-end-detected",
                           "no-microphone-detected"}) {
    EXPECT_NE(unknown.error().find(text), std::string::npos) << unknown.error();
  }
}

TEST(InteractiveNotificationPayload, WritesEveryKeyInOrderAndNeverTheQueueTime) {
  auto sparse = read(R"({"type":"report-ready","data":{"id":"x"}})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->data.meeting_name, std::nullopt);
  EXPECT_FALSE(sparse->data.is_current_recording_active);
  // Set on purpose, so that its absence from the text below shows that writing skips it rather
  // than that it was empty.
  sparse->data.queued_at = apis::UtcTime{};
  // Absent values are written as null instead of being left out, and the flag, which the input did
  // not give, comes out as false.
  EXPECT_EQ(apis::dump_compact(sparse->to_json()),
            R"({"type":"report-ready","data":{"id":"x","meeting_name":null,"platform":null,)"
            R"("platform_display_name":null,"detected_platform":null,"start_time_iso":null,"end_time_iso":null,)"
            R"("opt_in":null,"meeting_links":null,"detached_app":null,"user_event_group":null,)"
            R"("is_current_recording_active":false}})");

  auto links = read(R"({"type":"join-and-start-meeting","data":{"meeting_links":[null,"a"]}})");
  ASSERT_TRUE(links);
  // A null inside the list keeps its place and is not filtered out.
  EXPECT_EQ(apis::dump_compact(links->to_json()["data"]["meeting_links"]), R"([null,"a"])");

  // The queue time is never read either.
  auto queued = read(R"({"type":"report-ready","data":{"queued_at":"2025-01-01T00:00:00Z"}})");
  ASSERT_TRUE(queued);
  // The key is treated like any unknown one: the document still reads, and the field stays empty.
  EXPECT_EQ(queued->data.queued_at, std::nullopt);
}

TEST(InteractiveNotificationPayload, DebugFormCanLeaveTheLinksOut) {
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::JoinAndStartMeeting;
  // The same link is placed here and in the event group, so the redacted form passes only if both
  // places are covered.
  payload.data.meeting_links = std::vector<std::optional<std::string>>{"https://meet.example/j/1?pwd=secret"};
  apis::UserEventGroup group;
  group.id = "g1";
  group.meeting_links = {"https://meet.example/j/1?pwd=secret"};
  payload.data.user_event_group = group;
  const std::string full = payload.debug_string();
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(full.rfind("InteractiveNotificationPayload { notification_type: JoinAndStartMeeting, data: "
                       "InteractiveNotificationPayloadData { id: None,",
                       0),
            0u)
      << full;
  EXPECT_NE(full.find("pwd=secret"), std::string::npos);
  EXPECT_NE(full.find("queued_at: None }"), std::string::npos) << full;
  const std::string redacted = payload.debug_string(false);
  EXPECT_EQ(redacted.find("pwd=secret"), std::string::npos) << redacted;
  // Only the links go: the event group itself is still printed with its id.
  EXPECT_NE(redacted.find("id: \"g1\""), std::string::npos) << redacted;
}

TEST(PageEventPayloads, ReadAsTheirRecordsOrNotAtAll) {
  auto ready = read_page_payload<UiReadyEventPayload>(nlohmann::json::parse(R"({"id":"n"})"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->width, std::nullopt);
  EXPECT_EQ(ready->height, std::nullopt);
  // The id is the one required field; width and height may be missing, but they do not make up for
  // it.
  EXPECT_FALSE(read_page_payload<UiReadyEventPayload>(nlohmann::json::parse(R"({"width":300,"height":120})")));
  // A JSON text is read strictly: a key given twice fails.
  EXPECT_FALSE(read_page_payload<UiReadyEventPayload>(nlohmann::json(R"({"id":"a","id":"b"})")));
  auto text = read_page_payload<ResizePayload>(nlohmann::json(R"({"id":"n","width":400,"height":90})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->width, 400u);
  EXPECT_FALSE(read_page_payload<ResizePayload>(nlohmann::json::parse(R"({"id":"n","width":400})")));
  // The array form follows the order id, width, height.
  EXPECT_TRUE(read_page_payload<ResizePayload>(nlohmann::json::parse(R"(["n",1,2])")));
}

TEST(PendingMeetingDetected, MatchesTheDetectedApplicationExactly) {
  auto detected = [](std::optional<std::string> app) {
    InteractiveNotificationPayload p;
    p.notification_type = NotificationType::MeetingDetected;
    p.data.detected_platform = std::move(app);
    return p;
  };
  // Carries the searched application but is of another kind, so it must never match. The check
  // with only this report and a detection without an application proves that.
  InteractiveNotificationPayload report;
  report.notification_type = NotificationType::ReportReady;
  report.data.detected_platform = "zoom";
  std::deque<InteractiveNotificationPayload> queue{report, detected(std::nullopt), detected("zoom")};
  EXPECT_TRUE(has_pending_meeting_detected(std::nullopt, queue, "zoom"));
  EXPECT_FALSE(has_pending_meeting_detected(std::nullopt, queue, "Zoom"));
  EXPECT_FALSE(has_pending_meeting_detected(std::nullopt, {report, detected(std::nullopt)}, "zoom"));
  // The first argument counts as pending too, even when the queue is empty.
  EXPECT_TRUE(has_pending_meeting_detected(detected("teams"), {}, "teams"));
}

}  // namespace
}  // namespace palvren::notifications
