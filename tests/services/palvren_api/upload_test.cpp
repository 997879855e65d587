// Presigned uploads, the report and calendar polls, the support desk and
// the audio-frame calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "services/palvren_api/api_fixture.hpp"
#include "support/temp_home.hpp"

namespace palvren::services::palvren_api {
namespace {

using namespace std::chrono_literals;
using palvren::testing::ApiApp;
using palvren::testing::Response;

TEST(StorageUpload, PiecesAndPercentages) {
  // A piece is a hundredth of the total, but never less than 100 bytes. For 150 bytes the
  // hundredth would be 1, so the minimum applies; 10,050 gives 100.5 and the fraction is dropped;
  // 1,000,000 gives 10,000.
  EXPECT_EQ(upload_piece_size(0), 100u);
  EXPECT_EQ(upload_piece_size(150), 100u);
  EXPECT_EQ(upload_piece_size(10'050), 100u);
  EXPECT_EQ(upload_piece_size(1'000'000), 10'000u);
  // 100 of 150 is 66.7 percent, which is rounded to 67.
  EXPECT_EQ(upload_percent(100, 150), 67);
  EXPECT_EQ(upload_percent(150, 150), 100);
  EXPECT_EQ(upload_percent(1, 200), 1);  // 0.5 rounds away from zero
}

TEST(StorageUpload, FormBodyLayout) {
  // The delimiter line is two dashes plus the boundary, so "----b" appears with six dashes, and
  // the closing one has two more behind it. The file comes after the fields, since S3 ignores form
  // fields that follow the file.
  const std::string body = storage_form_body({{"key", "crash/1.zip"}, {"policy", "p"}}, "a.zip", "ZIP", "----b");
  EXPECT_EQ(body,
            "------b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\ncrash/1.zip\r\n"
            "------b\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\np\r\n"
            "------b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nZIP\r\n"
            "------b--\r\n");
  // With no fields the body opens directly with the file part, even for an empty file.
  EXPECT_TRUE(storage_form_body({}, "f", "", "B").starts_with("--B\r\nContent-Disposition: form-data; name=\"file\""));
}

TEST(StorageUpload, PostsTheFormStreamedWithProgress) {
  ApiApp app;
  // The first upload is accepted and the second refused. Later calls in this test must not reach
  // the bucket at all.
  app.server().on_sequence("POST", "/bucket", {Response::status_only(204), Response::text("<Error>EntityTooSmall</Error>", 403)});
  std::mutex mutex;
  std::vector<int> progress;
  // The mutex allows the callback to run on another thread than the test's.
  auto record = [&](std::uint8_t p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  };
  // For this size the piece size is 300 bytes, so the upload makes about a hundred progress
  // reports.
  const std::string file(30'000, 'x');
  const auto dir = palvren::testing::make_unique_temp_dir("storage-upload");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the upload opens the file.
  std::ofstream(dir / "r.m4a", std::ios::binary) << file;
  std::ofstream(dir / "small", std::ios::binary) << "abc";
  auto posted = app.run(app.client().s3_multipart_post(app.server().url("/bucket"), {{"key", "k1"}}, "01J.m4a",
                                                       (dir / "r.m4a").string(), record));
  ASSERT_TRUE(posted) << posted.error();
  const auto sent = app.server().requests_to("/bucket").front();
  const std::string content_type = sent.header("content-type");
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=----palvrenboundary")) << content_type;
  // The boundary differs from what the test could know beforehand, so it is read back from the
  // header and used to build the expected body.
  const std::string boundary = content_type.substr(content_type.find('=') + 1);
  EXPECT_EQ(boundary.size(), std::string("----palvrenboundary").size() + 36);
  // The streamed upload must match, byte for byte, the body that the in-memory builder makes from
  // the same parts.
  EXPECT_EQ(sent.body, storage_form_body({{"key", "k1"}}, "01J.m4a", file, boundary));
  // The length is announced up front although the file is streamed, so it has to be worked out
  // from the form's framing plus the file size.
  EXPECT_EQ(sent.header("content-length"), std::to_string(sent.body.size()));
  // The storage host is authorized by the form fields alone. The user's token and the app's own
  // headers must not go to it.
  EXPECT_FALSE(sent.headers.contains("authorization"));
  EXPECT_FALSE(sent.headers.contains("x-palvren-app-info"));
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Leaves some room below the hundred or so expected reports, without letting a few coarse
    // jumps pass.
    EXPECT_GE(progress.size(), 90u);
    // Equal neighbours are allowed, so a percentage may be reported twice, but it may never fall.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }

  // A null callback is allowed and means that no progress is reported.
  auto refused = app.run(app.client().s3_multipart_post(app.server().url("/bucket"), {}, "f", (dir / "small").string(), nullptr));
  EXPECT_EQ(refused.error(), "s3 upload failed: status=403 Forbidden body=<Error>EntityTooSmall</Error>");
  EXPECT_EQ(app.server().request_count("/bucket"), 2u);  // never retried

  app.server().on("POST", "/gone", Response::dropped());
  // The text says whether a timeout was the cause, and a dropped connection must not be shown as
  // one.
  auto dropped = app.run(app.client().s3_multipart_post(app.server().url("/gone"), {}, "f", (dir / "small").string(), nullptr));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("s3 upload (post) failed: timeout=false")) << dropped.error();
  // A form value that would end its part early is never sent.
  auto forged = app.run(app.client().s3_multipart_post(app.server().url("/bucket"), {{"key", "a\r\nb"}}, "f",
                                                       (dir / "small").string(), nullptr));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().starts_with("s3 form refused: ")) << forged.error();
  EXPECT_EQ(app.server().request_count("/bucket"), 2u);
  // Storage is reached over https only.
  std::string plain = app.server().url("/bucket");
  // Changes the scheme only. Host, port and path still point at the running server, so the refusal
  // is due to the scheme.
  plain.replace(0, plain.find("://"), "http");
  auto clear_text = app.run(app.client().s3_multipart_post(plain, {}, "f", (dir / "small").string(), nullptr));
  EXPECT_EQ(clear_text.error(), "s3 form refused: the storage address is not https");
  EXPECT_EQ(app.server().request_count("/bucket"), 2u);
  // The scheme is matched without regard to case.
  for (const char* address : {"https://b.example/u", "HTTPS://b.example/u"}) EXPECT_TRUE(is_https_address(address));
  // These fail for different reasons: another scheme, a single slash, no host after the slashes,
  // and an empty address.
  for (const char* address : {"http://b.example/u", "https:/b.example", "https://", "ftp://b.example/u", ""}) {
    EXPECT_FALSE(is_https_address(address)) << address;
  }
  std::filesystem::remove_all(dir);
}

TEST(Presign, QueryOrderAndFailures) {
  ApiApp app;
  // The first reply has an extra member, which is ignored; the second lacks the form fields, which
  // is an error; the third is refused with a status.
  app.server().on_sequence("POST", "/recordings/generate-presigned-post",
                           {Response::json(R"({"url":"https://b.example/u","fields":{"key":"k"},"other":1})"),
                            Response::json(R"({"url":"https://b.example/u"})"), Response::text("no", 403)});
  auto form = app.run(app.client().generate_presigned_post("/recordings/generate-presigned-post",
                                                           {{"session_id", "s 1"}, {"recording_filename", "a&b.m4a"}}));
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->url, "https://b.example/u");
  EXPECT_EQ(form->fields.at("key"), "k");
  const auto sent = app.server().requests_to("/recordings/generate-presigned-post").front();
  // The parameters keep the order in which they were given. The space becomes a plus, and the
  // ampersand is escaped so that it does not split the file name into two parameters.
  EXPECT_EQ(sent.target, "/recordings/generate-presigned-post?session_id=s+1&recording_filename=a%26b.m4a");
  // Everything travels in the query, and the POST itself has no body.
  EXPECT_TRUE(sent.body.empty());
  EXPECT_EQ(sent.header("x-palvren-app-info"), "@app/desktop:v1.44.0");

  EXPECT_EQ(app.run(app.client().generate_presigned_post("/recordings/generate-presigned-post", {})).error(),
            "presign parse failed: missing field `fields`");
  EXPECT_EQ(app.run(app.client().generate_presigned_post("/recordings/generate-presigned-post", {})).error(),
            "presign failed: status=403 Forbidden url=https://api.palvren.example/recordings/generate-presigned-post body=no");
}

TEST(Polls, RecentReportsAndEventGroups) {
  ApiApp app;
  app.server().on_sequence("GET", "/sessions/poll/recent",
                           {Response::json(R"([{"session_id":"s","title":"T","start_time":"x","meeting_platform":"zoom","state":"ended"}])"),
                            Response::json(R"([{"session_id":"s"}])"), Response::status_only(500)});
  // The two times have different forms, one with T and Z and one with a space and no zone. Both
  // must parse, or the whole list would fail.
  app.server().on_sequence("GET", "/user-event-groups",
                           {Response::json(R"([{"id":"g","title":"Secret","opt_in":true,"start_time":"2025-03-04T09:30:00Z",
                                               "end_time":"2025-03-04 10:00:00","meeting_links":[],"attendee_count":2}])"),
                            Response::text("nope")});
  // Half a second past 09:30:01, so that the fraction and its padding to six digits show up in the
  // query.
  const apis::UtcTime t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 9h + 30min + 1500ms;

  auto reports = app.run(app.client().poll_for_recent_reports(t, std::nullopt, std::nullopt));
  ASSERT_TRUE(reports) << reports.error();
  EXPECT_EQ(reports->size(), 1u);
  // The raw target is compared here. The plus of the offset must be sent as %2B, because a bare
  // plus in a query reads as a space. Arguments that are not set leave no parameter behind.
  EXPECT_EQ(app.server().requests_to("/sessions/poll/recent").front().target,
            "/sessions/poll/recent?start_after=2025-03-04T09%3A30%3A01.500000%2B00%3A00");
  // The second reply has only the session id, and the error names the first field found missing.
  EXPECT_TRUE(app.run(app.client().poll_for_recent_reports(t, SortDirection::Desc, 5))
                  .error()
                  .starts_with("failed to parse recent reports: missing field `title`"));
  // These are the decoded pairs, so the same time appears unescaped, now followed by both optional
  // parameters.
  EXPECT_EQ(app.server().requests_to("/sessions/poll/recent").back().query,
            (std::vector<std::pair<std::string, std::string>>{
                {"start_after", "2025-03-04T09:30:01.500000+00:00"}, {"sort_direction", "desc"}, {"limit", "5"}}));

  auto groups = app.run(app.client().list_event_groups(t, t + 24h));
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().title, "Secret");
  // A day after the start; the date moves on and the time of day stays the same.
  EXPECT_EQ(app.server().requests_to("/user-event-groups").front().query_param("end_date"),
            "2025-03-05T09:30:01.500000+00:00");
  EXPECT_TRUE(app.logs().contains("events: "));
  EXPECT_FALSE(app.logs().contains("Secret"));  // titles never reach the log
  EXPECT_TRUE(app.run(app.client().list_event_groups(t, t)).error().starts_with("failed to parse events: "));
}

TEST(Support, TicketFieldsAndRequest) {
  ApiApp app;
  // The second reply has a field without options, which fails the parse. The third has an empty
  // body, so its error text ends right after the colon.
  app.server().on_sequence("GET", "/integrations/zendesk/ticket-fields",
                           {Response::json(R"({"fields":[{"id":1,"title":"Kind","options":[{"name":"Bug","value":"bug"}]}]})"),
                            Response::json(R"({"fields":[{"id":1,"title":"Kind"}]})"), Response::text("", 404)});
  app.server().on_sequence("POST", "/integrations/zendesk/requests", {Response::status_only(201), Response::text("", 422)});

  auto fields = app.run(app.client().get_zendesk_ticket_fields());
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(fields->at(0).options.at(0).value, "bug");
  EXPECT_TRUE(app.logs().contains("Fetched 1 ticket fields"));
  EXPECT_TRUE(app.run(app.client().get_zendesk_ticket_fields()).error().starts_with("failed to parse ticket fields: "));
  EXPECT_EQ(app.run(app.client().get_zendesk_ticket_fields()).error(), "get ticket fields failed (404 Not Found): ");

  EXPECT_TRUE(app.run(app.client().submit_zendesk_request("Help", "It broke", std::vector<CustomFieldValue>{{7, "bug"}},
                                                         {"desktop"}, "PK", "2024-06-10-1234-logs.zip")));
  const auto sent = app.server().requests_to("/integrations/zendesk/requests").front();
  const std::string type = sent.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is taken from the header, and the two dashes in front turn it into the delimiter
  // shared by all the parts.
  const std::string b = "--" + type.substr(type.find('=') + 1);
  // Pins the order of the parts as well as their content. The custom fields and the tags are sent
  // as JSON text in plain form parts, and the archive sits between the comment and the custom
  // fields.
  EXPECT_EQ(sent.body, b + "\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nHelp\r\n" + b +
                           "\r\nContent-Disposition: form-data; name=\"comment_body\"\r\n\r\nIt broke\r\n" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"2024-06-10-1234-logs.zip\"\r\n"
                           "Content-Type: application/zip\r\n\r\nPK\r\n" + b +
                           "\r\nContent-Disposition: form-data; name=\"custom_fields\"\r\n\r\n[{\"id\":7,\"value\":\"bug\"}]\r\n" + b +
                           "\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\n[\"desktop\"]\r\n" + b + "--\r\n");
  EXPECT_EQ(app.run(app.client().submit_zendesk_request("s", "d", std::nullopt, {}, "", "x.zip")).error(),
            "zendesk request failed (422 Unprocessable Entity): ");
  // Custom fields that are not given leave out their part altogether, instead of sending an empty
  // or null one.
  EXPECT_EQ(app.server().requests_to("/integrations/zendesk/requests").back().body.find("custom_fields"), std::string::npos);
}

TEST(Frames, AudioMetadataAndBotPoll) {
  ApiApp app;
  // The star stands for the frame id, so the uploads of f1, f2 and f3 share this sequence and take
  // its replies in turn.
  app.server().on_sequence("PUT", "/sessions/s1/audio/*",
                           {Response::status_only(200), Response::json(R"({"detail":"Insufficient permissions"})", 403),
                            Response::status_only(404)});
  app.server().on_sequence("POST", "/sessions/s1/batch_frames_metadata", {Response::status_only(200), Response::status_only(502)});
  app.server().on("GET", "/sessions/s1/bot-poll", Response::json("{}"));

  EXPECT_TRUE(app.run(app.client().put_frame_audio("s1", "f1", 16000, "2025-03-04 05:06:07.500000", "PCM")));
  const auto sent = app.server().requests_to("/sessions/s1/audio/*").front();
  // Only the sample rate goes into the query. The other facts about the audio are sent as headers,
  // and the body is the bare samples.
  EXPECT_EQ(sent.target, "/sessions/s1/audio/f1?sample_rate=16000");
  EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent.header("channels"), "1");
  EXPECT_EQ(sent.header("encoding"), "s16le");
  EXPECT_EQ(sent.header("meeting-platform"), "zoom");
  EXPECT_EQ(sent.header("palvren-stream-metadata"), R"({"live_notes_enabled":false})");
  // The timestamp is passed on exactly as the caller wrote it.
  EXPECT_EQ(sent.header("t"), "2025-03-04 05:06:07.500000");
  EXPECT_EQ(sent.body, "PCM");

  auto forbidden = app.run(app.client().put_frame_audio("s1", "f2", 16000, "t", "PCM"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, FrameUploadError::Kind::Forbidden);
  // The reason is lifted out of the JSON body, so a caller can use it without parsing the reply
  // again.
  EXPECT_EQ(forbidden.error().detail, "Insufficient permissions");
  // The text shows the detail quoted inside Some(...) and then the raw body, so the same reason
  // appears twice.
  EXPECT_EQ(forbidden.error().display(),
            "frame upload forbidden: status=403 Forbidden url=https://api.palvren.example/sessions/s1/audio/f2?sample_rate=16000 "
            "detail=Some(\"Insufficient permissions\") body={\"detail\":\"Insufficient permissions\"}");
  EXPECT_TRUE(app.logs().contains("[palvren_api] frame upload forbidden: status=403 Forbidden"));
  // Any detail and body are left out here: a 404 is a plain failure, not the forbidden kind.
  EXPECT_EQ(app.run(app.client().put_frame_audio("s1", "f3", 16000, "t", "PCM")).error().display(),
            "frame upload failed: status=404 Not Found url=https://api.palvren.example/sessions/s1/audio/f3?sample_rate=16000");

  EXPECT_TRUE(app.run(app.client().post_batch_frames_metadata("s1", "[]")));
  const auto batch = app.server().requests_to("/sessions/s1/batch_frames_metadata").front();
  // The caller passes only the session and a ready JSON string; this header is added by the
  // client.
  EXPECT_EQ(batch.header("recording-status"), "recording");
  EXPECT_EQ(batch.header("content-type"), "application/json");
  palvren::testing::DriveLog waits;
  auto bad_gateway = app.run(app.client().post_batch_frames_metadata("s1", "[]"), &waits);
  EXPECT_EQ(bad_gateway.error().status, 502);
  // The text is built from the status alone and adds the standard reason phrase to the number.
  EXPECT_EQ(display(bad_gateway.error()), "HTTP Request failed with status 502 Bad Gateway");

  // An empty JSON object is enough for the poll to succeed.
  EXPECT_TRUE(app.run(app.client().bot_poll("s1")));
}

}  // namespace
}  // namespace palvren::services::palvren_api
