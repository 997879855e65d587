/*
 * Checks the report poller and the calendar monitor against a fake HTTP server and a clock that
 * the test controls. A poller test sets the server's answer, runs one check to its end, moves the
 * clock and repeats, because what a poll notifies depends on the polls before it. Recorded
 * notification calls, sent requests, log lines and error reports show the outcome. Further tests
 * call the eviction, filter and debug text functions directly.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "services/background_services/calendar_event_monitor.hpp"
#include "services/background_services/report_ready_checker.hpp"
#include "services/palvren_api/api_fixture.hpp"

namespace palvren::services::background_services {
namespace {

using namespace std::chrono_literals;
using testing::ApiApp;
using testing::Response;

// Offset from midnight UTC on 5 March 2025, so at(10h) is 10:00 that day and at(48h) is midnight
// on 7 March.
apis::UtcTime at(std::chrono::nanoseconds since_start) {
  return apis::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 5).time_since_epoch()) + since_start;
}

struct CheckerFixture {
  ApiApp app;
  apis::UtcTime now = at(10h);
  std::shared_ptr<test::RecordingNotifications> notifications = std::make_shared<test::RecordingNotifications>();
  std::shared_ptr<ReportReadyChecker> checker;
  CheckerFixture() {
    // The clock lambda holds this and reads now on each call, so a test moves time by changing the
    // field, and the fixture must stay at its address while the checker lives.
    checker = ReportReadyChecker::create(app.app(), [this] { return now; });
    app.sign_in("access-1", "refresh-1");
  }
  // `body` lists "id|title" entries; the other fields are filled in.
  void reports(const std::string& body) {
    nlohmann::json list = nlohmann::json::array();
    // Parses a JSON array of objects; at() throws when an entry lacks session_id or title, so a
    // typo in a test's list fails at once.
    for (const auto& entry : nlohmann::json::parse(body)) {
      list.push_back({{"session_id", entry.at("session_id")}, {"title", entry.at("title")}, {"start_time", "x"},
                      {"meeting_platform", "zoom"}, {"state", "completed"}});
    }
    app.server().on("GET", "/sessions/poll/recent", Response::json(list.dump()));
  }
  tl::expected<void, std::string> tick() {
    return app.run(checker->check_report_ready(app.app().state<auth::AuthManager>(), app.client_ptr(), notifications));
  }
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    for (const auto& [id, title] : notifications->report_ready) out.push_back(id + "|" + title);
    return out;
  }
};

const char* kThree = R"([{"session_id":"s1","title":"A"},{"session_id":"s2","title":"B"},{"session_id":"s3","title":"C"}])";
// Adds s4 twice and without a title, to cover both a duplicate within one answer and the fallback
// title.
const char* kFour =
    R"([{"session_id":"s1","title":"A"},{"session_id":"s2","title":"B"},{"session_id":"s3","title":"C"},)"
    R"({"session_id":"s4","title":""},{"session_id":"s4","title":""}])";

TEST(ReportReadyChecker, FirstPollSeedsAndTheNextNotifiesOnlyTheNewSessionOnce) {
  CheckerFixture f;
  f.reports(kThree);
  auto first = f.tick();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(f.notified().empty());
  EXPECT_TRUE(f.app.logs().contains("report_ready_checker: no poll since None, seeded 3 report(s) without notifying"));
  auto request = f.app.only_request("/sessions/poll/recent");
  // The clock reads 10:00, so the first poll looks back 30 minutes.
  EXPECT_EQ(request.query_param("start_after"), "2025-03-05T09:30:00.000000+00:00");
  EXPECT_EQ(request.query.size(), 1u);

  // 120 s is inside the 240 s limit, so this poll compares with the seeded sessions instead of
  // seeding again.
  f.now += 120s;
  f.reports(kFour);
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.notified(), (std::vector<std::string>{"s4|Meeting Report"}));
}

TEST(ReportReadyChecker, AGapOfMoreThan240SecondsSeedsAgain) {
  struct Case {
    std::chrono::nanoseconds gap;
    bool notifies;
  };
  // The limit is inclusive: a gap of exactly 240 s still notifies s4, while one millisecond more
  // makes the poll seed and stay silent.
  for (const Case& c : {Case{240s, true}, Case{240s + 1ms, false}}) {
    CheckerFixture f;
    f.reports(kThree);
    ASSERT_TRUE(f.tick());
    f.now += c.gap;
    f.reports(kFour);
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(f.notified().size(), c.notifies ? 1u : 0u) << c.gap.count();
  }
}

TEST(ReportReadyChecker, ViewedAndViewingReportsAreNotNotified) {
  CheckerFixture f;
  // Seeding with an empty list makes s1, s2 and s3 all new at the next poll, so only the viewing
  // events can hold a notification back.
  f.reports("[]");
  ASSERT_TRUE(f.tick());
  f.app.app().emit("viewing-report", {{"sessionId", "s1"}});
  f.app.app().emit("viewed-completed-report", nlohmann::json::array({{{"sessionId", "s2"}}}));
  f.now += 120s;
  f.reports(kThree);
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.notified(), (std::vector<std::string>{"s3|C"}));
  EXPECT_TRUE(f.app.logs().contains("skipping notification for session s1 (user is viewing it)"));
  // Leaving the page brings no late notification.
  f.app.app().emit("viewing-report", {{"sessionId", nullptr}});
  f.now += 120s;
  ASSERT_TRUE(f.tick());
  // The server still lists s1, yet the count stays at 1: a session skipped once is not offered
  // again.
  EXPECT_EQ(f.notified().size(), 1u);
}

TEST(ReportReadyChecker, AFailedNotificationIsReportedAndTriedAgain) {
  CheckerFixture f;
  f.reports("[]");
  ASSERT_TRUE(f.tick());
  f.notifications->fail_report_ready = true;
  f.reports(R"([{"session_id":"s9","title":"T"}])");
  f.now += 120s;
  // The check itself succeeds although the notification fails; the session is not taken as
  // notified, so the next tick tries it again.
  ASSERT_TRUE(f.tick());
  f.now += 120s;
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.notified().size(), 2u);
  ASSERT_EQ(f.app.reporter().reports().size(), 2u);
  const auto report = f.app.reporter().reports().front();
  EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"palvren_desktop::services::background_services::report_ready_checker",
                                                          "failed to show report ready notification for session"}));
  // Both values carry their own quotes, because the context holds the quoted form of each string.
  EXPECT_EQ(report.context, (nlohmann::json{{"session_id", "\"s9\""}, {"error", "\"panel unavailable\""}}));
}

TEST(ReportReadyChecker, EvictionKeepsOnlyTheLast24Hours) {
  ReportReadyCells cells;
  const auto now = at(48h);
  // An entry aged exactly 86400 s is dropped and one of 86399 s stays, so the limit itself counts
  // as stale.
  cells.notified_sessions = {{"old", now - 86400s}, {"young", now - 86399s}};
  evict_stale_entries(cells, now);
  ASSERT_EQ(cells.notified_sessions.size(), 1u);
  EXPECT_EQ(cells.notified_sessions.begin()->first, "young");
}

TEST(ReportReadyChecker, SignedOutOrAFailedPollChangesNothing) {
  CheckerFixture f;
  f.app.server().on("GET", "/sessions/poll/recent", Response::status_only(404));
  auto failed = f.tick();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("request failed: status 404", 0), 0u) << failed.error();
  EXPECT_FALSE(f.checker->cells()->last_poll_at);

  f.app.auth().clear_tokens_in_memory_only(auth::LogoutReason::Kind::UserLogout);
  f.app.runtime().poll();
  // The failed poll above has already reached the server, so the test compares counts instead of
  // expecting zero.
  const auto before = f.app.server().requests_to("/sessions/poll/recent").size();
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.app.server().requests_to("/sessions/poll/recent").size(), before);
}

apis::UserEventGroup meeting(std::string id, apis::UtcTime start, apis::UtcTime end) {
  apis::UserEventGroup g;
  g.id = std::move(id);
  g.start_time = start;
  g.end_time = end;
  return g;
}

TEST(CalendarEventMonitor, FilterKeepsStartsWithinTheHorizonThatHaveNotEnded) {
  const auto now = at(10h);
  struct Case {
    const char* id;
    std::chrono::nanoseconds start;
    std::chrono::nanoseconds end;
    bool kept;
  };
  // The start offset behaves as whole seconds cut toward zero: 659.5 s counts as 659 and is kept,
  // 660 is out, -0.5 s counts as 0 and is kept, -1 is out. A meeting whose end equals now is
  // dropped even if its start lies ahead.
  const std::vector<Case> cases = {
      {"ahead_659_5", 659500ms, 3600s, true}, {"ahead_660", 660s, 3600s, false},
      {"past_half", -500ms, 3600s, true},     {"past_one", -1s, 3600s, false},
      {"ends_now", 300s, 0s, false},          {"ahead_300", 300s, 3600s, true},
  };
  std::vector<apis::UserEventGroup> events;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    events.push_back(meeting(c.id, now + c.start, now + c.end));
    if (c.kept) expected.push_back(c.id);
  }
  std::vector<std::string> kept;
  for (const auto& e : filter_upcoming(events, now)) kept.push_back(e.id);
  EXPECT_EQ(kept, expected);
}

TEST(CalendarEventMonitor, TickAsksForTenMinutesAndHandsOverEvenAnEmptyList) {
  ApiApp app;
  app.sign_in("access-1", "refresh-1");
  auto notifications = std::make_shared<test::RecordingNotifications>();
  CalendarEventMonitor monitor(app.app(), [] { return at(10h); });
  app.server().on("GET", "/user-event-groups", Response::json("[]"));
  ASSERT_TRUE(app.run(monitor.check_calendar_events(app.app().state<auth::AuthManager>(), app.client_ptr(), notifications)));
  ASSERT_EQ(notifications->upcoming.size(), 1u);
  EXPECT_TRUE(notifications->upcoming.front().empty());
  auto request = app.only_request("/user-event-groups");
  EXPECT_EQ(request.query_param("start_date"), "2025-03-05T10:00:00.000000+00:00");
  // The request spans 10 minutes, a little less than the 11 minutes that filter_upcoming lets
  // through.
  EXPECT_EQ(request.query_param("end_date"), "2025-03-05T10:10:00.000000+00:00");

  app.server().on("GET", "/user-event-groups", Response::status_only(503));
  auto failed = app.run(monitor.check_calendar_events(app.app().state<auth::AuthManager>(), app.client_ptr(), notifications));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("request failed: status 503", 0), 0u) << failed.error();
}

TEST(MeetingLinks, DebugFormsCountLinksInsteadOfWritingThem) {
  apis::UserEventGroup g = meeting("g1", at(0s), at(1h));
  // The null entry counts as well, so one URL and one null read as 2 links.
  g.meeting_links = {std::string("https://meet.example/secret-room"), std::nullopt};
  const std::string group = apis::to_debug_string(g);
  EXPECT_EQ(group.find("secret-room"), std::string::npos) << group;
  EXPECT_NE(group.find("meeting_links: 2 link(s)"), std::string::npos) << group;

  apis::ApiRecentReportsListEntity report;
  report.session_id = "s1";
  report.live_link = "https://live.example/secret-link";
  const std::string entry = apis::to_debug_string(report);
  EXPECT_EQ(entry.find("secret-link"), std::string::npos) << entry;
  EXPECT_NE(entry.find("live_link: 1 link(s)"), std::string::npos) << entry;
}

}  // namespace
}  // namespace palvren::services::background_services
