// Reading and writing the backend records: each record full, minimal, with
// unknown members, with wrong types and duplicate keys.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apis/api_user.hpp"
#include "apis/datetime.hpp"
#include "apis/json_reader.hpp"
#include "apis/report_records.hpp"
#include "apis/session_records.hpp"
#include "apis/user_event_group.hpp"
#include "http_client/request.hpp"

namespace palvren::apis {
namespace {

using namespace std::chrono_literals;

UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  return UtcTime(std::chrono::sys_days(std::chrono::year{y} / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + frac;
}

// ---- duplicate keys ---------------------------------------------------------------

// Each key given more than once is named once, in the order of its second
// occurrence, for the object it stands in; a reply of many distinct
// duplicated keys still names every one.
TEST(JsonDocument, NamesEachDuplicatedKeyOncePerObjectInArrivalOrder) {
  auto doc = parse_json_document(R"({"b":1,"a":1,"b":2,"b":3,"a":2,"c":1,"in":{"x":1,"x":2,"y":1},"list":[{"z":1,"z":2},{"z":1}]})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->duplicates, (DuplicateKeys{{"", {"b", "a"}}, {"/in", {"x"}}, {"/list/0", {"z"}}}));

  constexpr int kKeys = 40000;
  std::string many = "{";
  for (int i = 0; i < kKeys; ++i) many += fmt::format(R"("k{0}":1,"k{0}":2,)", i);
  many += R"("end":true})";
  auto big = parse_json_document(many);
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->duplicates.size(), 1U);
  const auto& names = big->duplicates.at("");
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(names.front(), "k0");
  EXPECT_EQ(names.back(), fmt::format("k{}", kKeys - 1));
}

// ---- ApiUser -------------------------------------------------------------------

TEST(ApiUser, ReadsEveryFieldAndWritesTheWebFormInOrder) {
  auto user = parse_api_user(R"({
    "id": 12345, "email": "ada@example.com", "first_name": "Ada", "last_name": "Lovelace", "gdpr": true,
    "preferred_report_language": "en", "avatar_uri": "https://a/b.png", "created_on": "2024-01-01",
    "stale": false, "is_email_verified": true, "has_edu_email": false, "is_edu_eligible": false,
    "is_company_email": true, "has_email_account": true, "workspace_id": "w1", "zoom_plan_type": "pro",
    "calendar_provider": "google", "deployment": "eu", "app_bundle_participant": true,
    "workspace": {"z": 1, "a": [1, 2]}, "access_permissions": ["read"], "alerts": "none",
    "edit_options": 3, "delete_access": true, "create_access": {"x": null}, "edit_access": false,
    "something_new": {"ignored": true}})");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "12345");
  EXPECT_EQ(user->preferred_report_language, "en");
  EXPECT_EQ(user->full_name(), "Ada Lovelace");

  const Json web = to_web_json(*user);
  ASSERT_EQ(web.size(), 26u);
  const std::vector<std::string> keys = {
      "id", "email", "firstName", "lastName", "gdpr", "preferredReportLanguage", "avatarUri", "createdOn",
      "stale", "isEmailVerified", "hasEduEmail", "isEduEligible", "isCompanyEmail", "hasEmailAccount",
      "workspaceId", "zoomPlanType", "calendarProvider", "deployment", "appBundleParticipant", "workspace",
      "accessPermissions", "alerts", "editOptions", "deleteAccess", "createAccess", "editAccess"};
  std::vector<std::string> written;
  for (const auto& [k, v] : web.items()) written.push_back(k);
  EXPECT_EQ(written, keys);
  // JSON values are relayed whole, members in arrival order.
  EXPECT_EQ(web["workspace"].dump(), R"({"z":1,"a":[1,2]})");
  EXPECT_FALSE(web.contains("something_new"));
}

TEST(ApiUser, MinimalRecordWritesNullsAndRoundTripsOnlyTheSharedKeys) {
  auto user = parse_api_user(R"({"id": "u1", "gdpr": false})");
  ASSERT_TRUE(user) << user.error();
  const Json web = to_web_json(*user);
  int nulls = 0;
  for (const auto& [k, v] : web.items()) nulls += v.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 24);

  ApiUser full = *user;
  full.email = "e@x";
  full.first_name = "F";
  full.stale = true;
  full.workspace = Json::object({{"k", 1}});
  auto again = parse_api_user(dump_compact(to_web_json(full)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->email, "e@x");
  EXPECT_EQ(again->stale, true);
  EXPECT_EQ(again->workspace, full.workspace);
  EXPECT_FALSE(again->first_name);  // "firstName" is not a backend key
}

TEST(ApiUser, IdReader) {
  struct Case {
    const char* json;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"(12345)", "12345"},
      {R"("12345")", "12345"},
      {R"(-7)", "-7"},
      {R"("")", ""},
      {R"(12345.0)", std::nullopt},
      {R"(1e3)", std::nullopt},
      {R"(9223372036854775808)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto user = parse_api_user(std::string(R"({"gdpr": true, "id": )") + c.json + "}");
    if (c.id) {
      ASSERT_TRUE(user) << c.json << ": " << user.error();
      EXPECT_EQ(user->id, *c.id) << c.json;
    } else {
      ASSERT_FALSE(user) << c.json;
      EXPECT_EQ(user.error(), "data did not match any variant of untagged enum NumberOrString") << c.json;
    }
  }
}

TEST(ApiUser, RefusesBadRecordsWithoutQuotingTheirText) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id": "u"})", "missing field `gdpr`"},
      {R"({"gdpr": true})", "missing field `id`"},
      {R"({"id": "u", "gdpr": null})", "invalid type: null, expected a boolean at `gdpr`"},
      {R"({"id": "u", "gdpr": "true"})", "invalid type: string, expected a boolean at `gdpr`"},
      {R"({"id": "u", "gdpr": true, "email": 5})", "invalid type: integer `5`, expected a string at `email`"},
      {R"({"id": "u", "gdpr": true, "first_name": "A", "first_name": "B"})", "duplicate field `first_name`"},
      {R"("ada@example.com")", "invalid type: string, expected struct ApiUser"},
      {R"({"id": "u", "gdpr": true} x)", nullptr},
      {R"({"id": "u", "gdpr": tru)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto user = parse_api_user(c.body);
    ASSERT_FALSE(user) << c.body;
    if (c.error) {
      EXPECT_EQ(user.error(), c.error) << c.body;
    }
    EXPECT_EQ(user.error().find("ada@"), std::string::npos);
  }
  // Duplicates of unknown members are not the record's business.
  EXPECT_TRUE(parse_api_user(R"({"id": "u", "gdpr": true, "x": 1, "x": 2})"));
}

TEST(ApiUser, FromParsedValueAndDeepNesting) {
  auto user = api_user_from_json(nlohmann::json{{"id", 7}, {"gdpr", true}, {"alerts", nullptr}});
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "7");
  EXPECT_FALSE(user->alerts);  // null reads as absent

  const std::string deep = R"({"id":"u","gdpr":true,"workspace":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  auto refused = parse_api_user(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nested deeper"), std::string::npos);
}

TEST(ApiUser, FullName) {
  struct Case {
    std::optional<std::string> first, last, email;
    std::string expected;
  };
  const Case cases[] = {
      {"Ada", "Lovelace", "a@x", "Ada Lovelace"},
      {"  Ada \t", std::nullopt, "a@x", "Ada"},
      {std::nullopt, " Lovelace", std::nullopt, "Lovelace"},
      {"\u3000", "\u00a0", "ada.l@example.com", "ada.l"},
      {" ", std::nullopt, "no-at-sign", "no-at-sign"},
      {std::nullopt, std::nullopt, std::nullopt, "Desktop User"},
      {std::nullopt, std::nullopt, "", ""},
      {std::nullopt, std::nullopt, "@host", ""},
  };
  for (const auto& c : cases) {
    ApiUser u;
    u.first_name = c.first;
    u.last_name = c.last;
    u.email = c.email;
    EXPECT_EQ(u.full_name(), c.expected);
  }
}

// ---- timestamps -------------------------------------------------------------------

TEST(Datetime, ReadsTheLayoutsAndRefusesTheRest) {
  const auto base = utc(2025, 3, 4, 9, 30, 0);
  struct Case {
    const char* text;
    std::optional<UtcTime> expected;
  };
  const Case cases[] = {
      {"2025-03-04T09:30:00Z", base},
      {"2025-03-04T11:30:00+02:00", base},
      {"2025-03-04T04:00:00-05:30", base},
      {"2025-03-04 09:30:00", base},
      {"2025-03-04T09:30:00", base},
      {"2025-03-04 09:30:00.250", base + 250ms},
      {"2025-03-04T09:30:00.123456789123Z", base + 123456789ns},
      {"2025-03-04T09:30:00.000001", base + 1us},
      {"2025-03-04", std::nullopt},
      {"2025-03-04T09:30", std::nullopt},
      {"04/03/2025 09:30:00", std::nullopt},
      {" 2025-03-04T09:30:00Z", std::nullopt},
      {"2025-03-04T09:30:00Z ", std::nullopt},
      {"2025-03-04T09:30:00.", std::nullopt},
      {"2025-02-30T09:30:00Z", std::nullopt},
      {"2025-03-04T24:00:00Z", std::nullopt},
      {"9999-03-04T09:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = deserialize_datetime(Json(c.text));
    if (c.expected) {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(*t, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), "unrecognized datetime format") << c.text;
    }
  }
  auto number = deserialize_datetime(Json(1700000000));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `1700000000`, expected a string");
}

TEST(Datetime, WritesTheFewestFractionDigits) {
  const auto base = utc(2025, 3, 4, 9, 30, 0);
  EXPECT_EQ(format_datetime(base), "2025-03-04T09:30:00Z");
  EXPECT_EQ(format_datetime(base + 500ms), "2025-03-04T09:30:00.500Z");
  EXPECT_EQ(format_datetime(base + 1us), "2025-03-04T09:30:00.000001Z");
  EXPECT_EQ(format_datetime(base + 123456789ns), "2025-03-04T09:30:00.123456789Z");
  EXPECT_EQ(format_datetime(utc(1969, 12, 31, 23, 59, 59, 250ms)), "1969-12-31T23:59:59.250Z");
}

// ---- UserEventGroup -------------------------------------------------------------------

constexpr const char* kGroup = R"({
  "id": "g1", "title": "Standup", "opt_in": true, "start_time": "2025-03-04T09:30:00Z",
  "end_time": "2025-03-04 10:00:00.250", "calendar_event_id": "c1", "meeting_platform": "zoom",
  "meeting_links": ["https://zoom.example/j/1", null], "attendee_count": -1,
  "user_response_status": ["accepted", "declined"], "extra": {"a": 1}})";

TEST(UserEventGroup, ReadsWritesAndReadsBackEqual) {
  auto groups = parse_user_event_groups(std::string("[") + kGroup + "]");
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  const auto& g = groups->front();
  EXPECT_EQ(g.end_time, utc(2025, 3, 4, 10, 0, 0, 250ms));
  ASSERT_EQ(g.meeting_links.size(), 2u);
  EXPECT_FALSE(g.meeting_links[1]);
  EXPECT_EQ(g.attendee_count, -1);

  const Json written = to_json(g);
  EXPECT_EQ(dump_compact(written),
            R"({"id":"g1","title":"Standup","opt_in":true,"start_time":"2025-03-04T09:30:00Z",)"
            R"("end_time":"2025-03-04T10:00:00.250Z","calendar_event_id":"c1","meeting_platform":"zoom",)"
            R"("meeting_links":["https://zoom.example/j/1",null],"attendee_count":-1,)"
            R"("user_response_status":["accepted","declined"]})");
  auto again = user_event_group_from_json(nlohmann::json::parse(dump_compact(written)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, g);
}

TEST(UserEventGroup, CamelCaseDefaultsAndSequenceForm) {
  auto camel = user_event_group_from_json(nlohmann::json::parse(R"({
    "id": "g", "optIn": false, "startTime": "2025-03-04T09:30:00", "endTime": "2025-03-04T10:00:00Z",
    "meetingLinks": [], "attendeeCount": 2, "calendarEventId": "ignored", "userResponseStatus": null})"));
  ASSERT_TRUE(camel) << camel.error();
  EXPECT_EQ(camel->title, "Untitled Meeting");
  EXPECT_FALSE(camel->calendar_event_id);
  EXPECT_FALSE(camel->user_response_status);
  EXPECT_TRUE(to_json(*camel)["user_response_status"].is_null());

  auto seq = user_event_group_from_json(nlohmann::json::parse(
      R"(["g", "", true, "2025-03-04T09:30:00Z", "2025-03-04T09:30:00Z", null, null, [], 0, null])"));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->title, "");

  auto none = optional_user_event_group_from_json(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(UserEventGroup, RefusesBadRecords) {
  auto with = [](const char* key, const char* value) {
    auto j = nlohmann::json::parse(kGroup);
    if (value) {
      j[key] = nlohmann::json::parse(value);
    } else {
      j.erase(key);
    }
    return dump_compact(to_ordered_json(j).value());
  };
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {with("title", "null"), "invalid type: null, expected a string at `[0].title`"},
      {with("id", "42"), "invalid type: integer `42`, expected a string at `[0].id`"},
      {with("attendee_count", "2147483648"), "invalid value: integer `2147483648`, expected i32 at `[0].attendee_count`"},
      {with("attendee_count", "1.5"), "invalid type: floating point `1.5`, expected i32 at `[0].attendee_count`"},
      {with("meeting_links", "null"), "invalid type: null, expected a sequence at `[0].meeting_links`"},
      {with("start_time", "\"2025-03-04\""), "unrecognized datetime format"},
      {with("user_response_status", R"(["Accepted"])"),
       "unknown variant `Accepted`, expected one of `accepted`, `declined`, `tentative`"},
      {with("opt_in", nullptr), "missing field `opt_in`"},
      {with("startTime", R"("2025-03-04T09:30:00Z")"), "duplicate field `start_time`"},
      {R"(["g", "t", true])", "invalid length 3, expected struct UserEventGroup with 10 elements"},
  };
  for (const auto& c : cases) {
    auto g = parse_user_event_groups("[" + c.body + "]");
    ASSERT_FALSE(g) << c.body;
    EXPECT_EQ(g.error(), c.error) << c.body;
  }
  // The enumeration's generic object form.
  auto obj = user_event_group_from_json(nlohmann::json::parse(with("user_response_status", R"([{"tentative": null}])")));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->user_response_status->front(), AttendeeResponseStatus::Tentative);
}

TEST(UserEventGroup, DebugTextLeavesTheTitleOut) {
  auto g = user_event_group_from_json(nlohmann::json::parse(kGroup));
  ASSERT_TRUE(g);
  const auto text = to_debug_string(*g);
  EXPECT_EQ(text.find("Standup"), std::string::npos);
  EXPECT_NE(text.find(R"(id: "g1")"), std::string::npos);
  EXPECT_NE(text.find("start_time: 2025-03-04T09:30:00Z"), std::string::npos);
  EXPECT_NE(text.find(", .. }"), std::string::npos);
}

// ---- session records ---------------------------------------------------------------

TEST(SessionRecords, GetSessionResp) {
  struct Case {
    const char* body;
    std::optional<GetSessionResp> expected;
    const char* error;
  };
  using MP = MeetingPlatform;
  using SS = SessionState;
  const Case cases[] = {
      {R"({"meeting_platform":"zoom","opt_out":false,"state":"ended"})", GetSessionResp{MP::Zoom, false, SS::Ended, {}}},
      {R"({"id":"s","title":"t","meeting_platform":"teams","opt_out":true,"state":"hipaa_cancelled",)"
       R"("processing_status":null})",
       GetSessionResp{MP::Teams, true, SS::HipaaCancelled, {}}},
      {R"({"meeting_platform":"Zoom","opt_out":false,"state":{"active":null},"processing_status":"errored"})",
       GetSessionResp{MP::Other, false, SS::Active, SessionProcessingStatus::Errored}},
      {R"({"meeting_platform":"","opt_out":false,"state":"manual"})", GetSessionResp{MP::Other, false, SS::Manual, {}}},
      {R"(["desktop", false, "pending", "completed"])",
       GetSessionResp{MP::Desktop, false, SS::Pending, SessionProcessingStatus::Completed}},
      {R"({"meeting_platform":null,"opt_out":false,"state":"ended"})", {},
       "invalid type: null, expected enum MeetingPlatform at `meeting_platform`"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":"Ended"})", {},
       "unknown variant `Ended`, expected one of `cancelled`, `error`, `hipaa_cancelled`, `pending`, `active`, "
       "`ended`, `manual`, `uploaded`"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":"ended","processing_status":"ended"})", {},
       "unknown variant `ended`, expected one of `pending`, `completed`, `errored`"},
      {R"({"meeting_platform":"zoom","optOut":false,"state":"ended"})", {}, "missing field `opt_out`"},
      {R"({"opt_out":false})", {}, "missing field `meeting_platform`"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":"ended","state":"ended"})", {},
       "duplicate field `state`"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":{"active":1}})", {},
       "invalid type: integer `1`, expected unit variant at `state`"},
      {R"({"meeting_platform":"zoom","opt_out":"false","state":"ended"})", {},
       "invalid type: string, expected a boolean at `opt_out`"},
      {R"(["zoom", false, "ended"])", {}, "invalid length 3, expected struct GetSessionResp with 4 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_get_session_resp(c.body);
    if (c.expected) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  EXPECT_EQ(display_name(SessionState::HipaaCancelled), "HipaaCancelled");
}

TEST(SessionRecords, TitleBodyIsCompactAndEscaped) {
  EXPECT_EQ(to_json_text(UpdateSessionTitleReq{"a \"b\"\nc – é"}), "{\"title\":\"a \\\"b\\\"\\nc – é\"}");
  EXPECT_EQ(to_json_text(UpdateSessionTitleReq{""}), R"({"title":""})");
}

// ---- report, ticket, upload-form and recording records ------------------------------

TEST(ReportRecords, RecentReports) {
  auto list = parse_recent_reports(R"([
    {"session_id":"s1","title":"Secret plans","start_time":"x","end_time":null,"meeting_platform":"zoomish",
     "state":"weird","live_link":"l"},
    {"session_id":"s2","title":"t","start_time":"y","meeting_platform":"m","state":"s","processing_status":"p"}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].end_time);
  EXPECT_EQ((*list)[1].processing_status, "p");
  const auto text = to_debug_string((*list)[0]);
  EXPECT_EQ(text.find("Secret"), std::string::npos);
  EXPECT_NE(text.find(R"(session_id: "s1")"), std::string::npos);

  auto empty = parse_recent_reports("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = parse_recent_reports(R"([{"session_id":"s1","title":"t","start_time":"x","meeting_platform":"m",)"
                                      R"("state":"s"},{"session_id":"s2","title":"t","start_time":"x",)"
                                      R"("meeting_platform":"m"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `state`");
  auto null_title = parse_recent_reports(R"([{"session_id":"s","title":null,"start_time":"x","meeting_platform":"m",)"
                                         R"("state":"s"}])");
  ASSERT_FALSE(null_title);
  EXPECT_EQ(null_title.error(), "invalid type: null, expected a string at `[0].title`");
}

TEST(ReportRecords, TicketFields) {
  auto fields = parse_ticket_fields_response(
      R"({"fields":[{"id":360001,"title":"Topic","options":[{"name":"Bug","value":"bug","x":1}]},)"
      R"({"id":2,"title":"Empty","options":[]}],"count":2})");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(dump_compact(to_json(fields->fields)),
            R"([{"id":360001,"title":"Topic","options":[{"name":"Bug","value":"bug"}]},)"
            R"({"id":2,"title":"Empty","options":[]}])");

  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"fields":[{"id":"1","title":"t","options":[]}]})", "invalid type: string, expected u64 at `fields[0].id`"},
      {R"({"fields":[{"id":-1,"title":"t","options":[]}]})", "invalid value: integer `-1`, expected u64 at `fields[0].id`"},
      {R"({"fields":[{"id":1,"title":"t","options":[{"name":"n"}]}]})", "missing field `value`"},
      {R"({"fields":[{"id":1,"title":"t","title":"u","options":[]}]})", "duplicate field `title`"},
      {R"({})", "missing field `fields`"},
  };
  for (const auto& c : cases) {
    auto r = parse_ticket_fields_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(ReportRecords, PresignPostResp) {
  auto form = parse_presign_post_resp(R"({"url":"https://bucket/","fields":{"key":"k","policy":"p"}})");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->fields.at("policy"), "p");
  EXPECT_FALSE(form->recording_id);
  auto with_id = parse_presign_post_resp(R"({"url":"u","fields":{},"recording_id":"r1"})");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->recording_id, "r1");
  auto bad = parse_presign_post_resp(R"({"url":"u","fields":{"key":5}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string at `fields.key`");
  auto missing = parse_presign_post_resp(R"({"fields":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `url`");
}

TEST(ReportRecords, CreateRecordingBodies) {
  EXPECT_EQ(dump_compact(to_json(CreateRecordingIosReq{"s", "i", {}, {}})), R"({"session_id":"s","id":"i"})");
  EXPECT_EQ(dump_compact(to_json(CreateRecordingLegacyReq{"", "f.m4a", "T", "a", "b", "c", "s"})),
            R"({"id":"","file_name":"f.m4a","title":"T","start_time":"a","end_time":"b",)"
            R"("calendar_event_id":"c","session_id":"s"})");

  http::HttpRequest request;
  attach_json_body(request, to_json(CreateRecordingIosReq{"s", "i", "t0", {}}));
  EXPECT_EQ(request.body.bytes(), R"({"session_id":"s","id":"i","start_time":"t0"})");
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  request.headers.set("content-type", "application/vnd.x+json");
  attach_json_body(request, Json::object());
  EXPECT_EQ(request.headers.get("content-type"), "application/vnd.x+json");
}

}  // namespace
}  // namespace palvren::apis
