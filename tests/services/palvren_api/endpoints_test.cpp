// The session and recording calls against the scripted backend: paths,
// queries, bodies, reply reading and the failure texts.

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"

namespace palvren::services::palvren_api {
namespace {

using namespace std::chrono_literals;
using palvren::testing::ApiApp;
using palvren::testing::ApiAppOptions;
using palvren::testing::Response;

// Replies are scripted up front and used in call order, so the n-th create_session reads the n-th
// case. The last reply is HTML with status 200, which passes the status check and has to fail in
// the JSON reading instead.
TEST(CreateSession, ReadsTheIdFromTheFirstKeyPresent) {
  ApiApp app;
  struct Case {
    std::string reply;
    tl::expected<std::string, CreateSessionError> result;
  };
  // Key priority does not follow the order in the reply: with session_id "b" written before
  // sessionId "a", the result is "a". The first key present decides for good, so a null sessionId
  // is an error even though id holds "d". A number or a top-level array also counts as a missing
  // id.
  const std::vector<Case> cases = {
      {R"({"session_id":"s1"})", "s1"},
      {R"({"session_id":"b","sessionId":"a"})", "a"},
      {R"({"id":"c","extra":[1]})", "c"},
      {R"({"sessionId":null,"id":"d"})", tl::unexpected(CreateSessionError::other("missing session id"))},
      {R"({"session_id":5})", tl::unexpected(CreateSessionError::other("missing session id"))},
      {R"(["s1"])", tl::unexpected(CreateSessionError::other("missing session id"))},
  };
  std::vector<Response> replies;
  for (const auto& c : cases) replies.push_back(Response::json(c.reply, 201));
  replies.push_back(Response::text("<html>", 200));
  app.server().on_sequence("POST", "/sessions", replies);

  for (const auto& c : cases) EXPECT_EQ(app.run(app.client().create_session("T", "desktop-1")), c.result) << c.reply;
  auto garbage = app.run(app.client().create_session("T", "desktop-1"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("parse failed: ")) << garbage.error().message();

  const auto sent = app.server().requests_to("/sessions").front();
  // The whole body is compared as text, so key order counts too. Platform and creation reason are
  // filled in by the client; the caller passes just the title and the meeting id.
  EXPECT_EQ(sent.body, R"({"title":"T","meeting_id":"desktop-1","meeting_platform":"desktop","creation_reason":"desktop_app"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-palvren-app-info"), "@app/desktop:v1.44.0");
}

TEST(CreateSession, RefusalsAndTimeLimit) {
  // The limit of 300ms lies far below the 5s delay of the last scripted reply, so that call ends
  // by timeout and not with its "{}" body.
  ApiApp app(ApiAppOptions{.client_options = {.create_session_timeout = 300ms}});
  const std::string disabled = R"({"detail":{"error_code":"app_recording_disabled"}})";
  // recording_disabled needs both the 403 status and the error code in the body. The second reply
  // has the status without the code, the third has the code with a 401, and both come back as
  // other errors carrying status, address and body.
  app.server().on_sequence("POST", "/sessions",
                           {Response::json(disabled, 403), Response::json(R"({"detail":"no"})", 403),
                            Response::json(disabled, 401), Response::json("{}").with_delay(5s)});
  EXPECT_EQ(app.run(app.client().create_session("T", "m")), tl::unexpected(CreateSessionError::recording_disabled()));
  EXPECT_EQ(app.run(app.client().create_session("T", "m")),
            tl::unexpected(CreateSessionError::other(
                R"(status=403 Forbidden url=https://api.palvren.example/sessions body={"detail":"no"})")));
  auto unauthorized = app.run(app.client().create_session("T", "m"));
  EXPECT_EQ(unauthorized.error().display(),
            "create_session failed: status=401 Unauthorized url=https://api.palvren.example/sessions body=" + disabled);
  auto slow = app.run(app.client().create_session("T", "m"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("request failed: HttpError { kind: Timeout")) << slow.error().message();
}

TEST(SessionCalls, GetSessionQueryIdsAndFailures) {
  ApiApp app;
  // The wildcard route serves all three ids below from one sequence: a good reply, a 404 and a 200
  // whose JSON lacks a required field.
  app.server().on_sequence("GET", "/sessions/*",
                           {Response::json(R"({"meeting_platform":"zoom","opt_out":false,"state":"ended","id":"x"})"),
                            Response::status_only(404), Response::json(R"({"state":"ended"})")});
  auto session = app.run(app.client().get_session("a?b#c"));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->state, apis::SessionState::Ended);
  const auto first = app.server().requests().back();
  // The ? and # of the id are percent-encoded, so they stay part of the path. Sent raw, they would
  // start the query or the fragment, and the request would name session "a".
  EXPECT_EQ(first.target, "/sessions/a%3Fb%23c?include_summary_fields=false");

  // Two dots after a letter are no parent segment, so "s.." is a valid id and reaches the server
  // unchanged. Ids made of dots alone are refused in a later test.
  EXPECT_EQ(app.run(app.client().get_session("s..")).error(),
            (GetSessionError{404, "[get_session] GET /sessions/s.. returned status=404 Not Found"}));
  EXPECT_EQ(app.server().requests().back().path, "/sessions/s..");
  EXPECT_EQ(app.run(app.client().get_session("s1")).error().message,
            "[get_session] parse failed: missing field `meeting_platform`");
}

TEST(SessionCalls, DeleteAndEndReportFailuresAsFailures) {
  ApiApp app;
  app.server().on_sequence("DELETE", "/sessions/s1", {Response::status_only(204), Response::status_only(404)});
  app.server().on_sequence("PATCH", "/sessions/s1",
                           {Response::json("{}"), Response::json("{}"), Response::text("gone", 404), Response::dropped()});

  EXPECT_TRUE(app.run(app.client().delete_session("s1")));
  EXPECT_EQ(app.run(app.client().delete_session("s1")).error(),
            "[delete_session] DELETE /sessions/s1 returned status=404 Not Found");

  EXPECT_TRUE(app.run(app.client().end_session("s1", std::nullopt, "2025-03-04T09:30:00Z")));
  EXPECT_TRUE(app.run(app.client().end_session("s1", std::nullopt, std::nullopt)));
  // DELETE and PATCH have separate reply sequences, but requests_to() goes by path alone. The two
  // deletes therefore take places 0 and 1, and the first two PATCH bodies stand at 2 and 3.
  auto bodies = app.server().requests_to("/sessions/s1");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2].body, R"({"state":"ended","end_time":"2025-03-04T09:30:00Z"})");
  // An absent end time drops the key altogether; it is not sent as null.
  EXPECT_EQ(bodies[3].body, R"({"state":"ended"})");
  EXPECT_TRUE(app.logs().contains("Ending session s1 at Some(\"2025-03-04T09:30:00Z\")"));
  EXPECT_TRUE(app.logs().contains("Ending session s1 at None"));

  // The body "gone" goes to the log but not into the returned error, which names just the method,
  // path and status.
  EXPECT_EQ(app.run(app.client().end_session("s1", "a", "b")).error(),
            "[end_session] PATCH /sessions/s1 returned status=404 Not Found");
  EXPECT_TRUE(app.logs().contains("Ended session s1. Status Code: 404 Not Found, Body gone"));

  auto dropped = app.run(app.client().end_session("s1", "a", "b"));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("[end_session] request failed: ")) << dropped.error();
  auto reports = app.reporter().reports();
  // One report after a 404 and a dropped connection: an HTTP refusal is logged and returned, while
  // a transport failure is reported as well.
  ASSERT_EQ(reports.size(), 1u);
  // The fingerprint holds the log target and the fixed message. The varying error text sits in the
  // context, so repeated failures of this kind share one fingerprint.
  EXPECT_EQ(reports[0].fingerprint, (std::vector<std::string>{"palvren_desktop::services::palvren_api",
                                                              "[end_session] Ran into an error while ending session"}));
  EXPECT_TRUE(reports[0].context["error"].get<std::string>().starts_with("HttpError {"));
  EXPECT_TRUE(app.logs().contains("ERROR palvren_desktop::services::palvren_api: [end_session] Ran into an error while ending session ({"));
}

TEST(SessionCalls, DeleteFailsWhenTheBackendIsUnreachable) {
  ApiApp app;
  app.server().on("DELETE", "/sessions/s1", Response::dropped());
  auto deleted = app.run(app.client().delete_session("s1"));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("[delete_session] request failed: ")) << deleted.error();
}

TEST(SessionCalls, AssociationTitleAndRecordingRead) {
  ApiApp app;
  app.server().on_sequence("PATCH", "/sessions/s1/user_event_group/g1", {Response::status_only(200), Response::text("nope", 404)});
  app.server().on("PATCH", "/sessions/s2", Response::text("bad", 422));
  app.server().on_sequence("GET", "/recordings/r1", {Response::json(R"([1,{"a":null}])"), Response::text("x", 404), Response::text("{")});

  // Both associate calls reach the same route: this one takes the 200, and the user_event_group
  // one below takes the 404.
  EXPECT_TRUE(app.run(app.client().associate_session_with_event("s1", "g1")));
  const auto linked = app.server().requests_to("/sessions/s1/user_event_group/g1").front();
  EXPECT_EQ(linked.target, "/sessions/s1/user_event_group/g1?share_with_participants=false");
  EXPECT_EQ(linked.body, "{}");
  EXPECT_EQ(linked.header("content-type"), "application/json");
  EXPECT_EQ(app.run(app.client().associate_session_with_user_event_group("s1", "g1")).error(),
            "associate session->ueg failed: status=404 Not Found url=https://api.palvren.example/sessions/s1/user_event_group/g1 body=nope");

  EXPECT_EQ(app.run(app.client().update_session_title("s2", "a \"q\"\n")).error(),
            "update_session_title failed: status=422 Unprocessable Entity body=bad");
  EXPECT_EQ(app.server().requests_to("/sessions/s2").front().body, R"({"title":"a \"q\"\n"})");

  auto recording = app.run(app.client().get_recording("r1"));
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->dump(), R"([1,{"a":null}])");
  EXPECT_EQ(app.run(app.client().get_recording("r1")).error(),
            "get recording failed: status=404 Not Found url=https://api.palvren.example/recordings/r1");
  EXPECT_TRUE(app.run(app.client().get_recording("r1")).error().starts_with("get recording parse failed: "));
}

TEST(CreateRecording, CurrentFormThenLegacyWithConflictCheck) {
  struct Case {
    std::vector<Response> posts;
    std::vector<Response> reads;
    std::size_t requests;  // posts and reads
    std::string error;     // empty: success
  };
  // The current form is posted first, and 201 or 409 ends it as a success. A 422 leads to the
  // legacy form, where a 409 counts as success only once the recording can be read back. A 404 on
  // that read is tried once more, so the fifth and sixth cases make two posts and two reads, 4
  // requests. The sixth has a single scripted 404, which answers both reads.
  const std::vector<Case> cases = {
      {{Response::status_only(201)}, {}, 1, ""},
      {{Response::status_only(409)}, {}, 1, ""},
      {{Response::status_only(422), Response::status_only(201)}, {}, 2, ""},
      {{Response::status_only(422), Response::status_only(409)}, {Response::json("{}")}, 3, ""},
      {{Response::status_only(422), Response::status_only(409)}, {Response::status_only(404), Response::json("{}")}, 4, ""},
      {{Response::status_only(422), Response::status_only(409)},
       {Response::status_only(404)},
       4,
       "create_recording 409 conflict but verification failed: get recording failed: status=404 Not Found "
       "url=https://api.palvren.example/recordings/r1"},
      {{Response::status_only(422), Response::text("no", 400)}, {}, 2, "create recording failed: status=400 Bad Request body=no"},
  };
  for (const auto& c : cases) {
    ApiApp app;
    app.server().on_sequence("POST", "/recordings", c.posts);
    if (!c.reads.empty()) app.server().on_sequence("GET", "/recordings/r1", c.reads);
    auto created = app.run(app.client().create_recording("s1", "r1", "01J.m4a", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(created ? std::string() : created.error(), c.error);
    EXPECT_EQ(app.server().request_count(), c.requests) << c.error;
    auto posts = app.server().requests_to("/recordings");
    EXPECT_EQ(posts[0].body, R"({"session_id":"s1","id":"r1"})");
    if (posts.size() > 1) {
      // With the three optional arguments empty, the legacy form uses the file name as the title
      // as well.
      EXPECT_EQ(posts[1].body, R"({"id":"r1","file_name":"01J.m4a","title":"01J.m4a","session_id":"s1"})");
    }
  }
}

// An id that names no session (the path itself, its parent, another path)
// is refused by every session call before a request is made.
TEST(SessionCalls, IdsOfDotsOrWithAPathSeparatorSendNothing) {
  ApiApp app;
  // A request that slipped through would get a good reply here, and so show up both as a missing
  // error and in the final count.
  app.server().on("*", "/*", Response::json("{}"));
  // A backslash separates like a slash. The empty id and "..." are refused too, though neither
  // contains a separator.
  for (const std::string id : {".", "..", "...", "a/b", "/", "..\\x", ""}) {
    SCOPED_TRACE(id);
    const auto refused = [&](const std::string& error) {
      EXPECT_TRUE(error.starts_with("invalid session id `")) << error;
    };
    refused(app.run(app.client().get_session(id)).error().message);
    refused(app.run(app.client().delete_session(id)).error());
    refused(app.run(app.client().end_session(id, {}, {})).error());
    refused(app.run(app.client().associate_session_with_event(id, "g")).error());
    refused(app.run(app.client().update_session_title(id, "t")).error());
    refused(app.run(app.client().put_frame_audio(id, "f1", 16000, "t", "PCM")).error().message);
    refused(app.run(app.client().post_batch_frames_metadata(id, "[]")).error().message);
    refused(app.run(app.client().bot_poll(id)).error());
  }
  EXPECT_EQ(app.server().request_count(), 0u);
}

TEST(SessionCalls, AnAddressThatDoesNotParseSendsNothing) {
  ApiApp app;
  // The space in the host does not stop create() from returning a client; the address fault comes
  // out when a call is made, as that call's own error.
  auto broken = PalvrenApiClient::create(app.app(), "https://exa mple.com");
  EXPECT_TRUE(app.run(broken->create_session("T", "m")).error().message().starts_with("invalid URL"));
  EXPECT_TRUE(app.run(broken->get_session("s")).error().message.starts_with("invalid URL"));
  EXPECT_FALSE(app.run(broken->get_session("s")).error().status.has_value());
  EXPECT_TRUE(app.run(broken->delete_session("s")).error().starts_with("invalid URL"));
  EXPECT_TRUE(app.run(broken->end_session("s", {}, {})).error().starts_with("invalid URL"));
  EXPECT_TRUE(app.run(broken->associate_session_with_event("s", "g")).error().starts_with("invalid URL"));
  EXPECT_TRUE(app.run(broken->update_session_title("s", "t")).error().starts_with("invalid URL"));
  EXPECT_EQ(app.server().request_count(), 0u);
}

}  // namespace
}  // namespace palvren::services::palvren_api
