// Backend replies that trickle in: each request of the upload road ends at
// its limit, the item settles as for any failed request, and the tick (with
// the state lock that deletions wait for) is free again.

#include <gtest/gtest.h>

#include <fstream>

#include "upload_queue/queue_fixture.hpp"
#include "support/temp_home.hpp"

namespace palvren::upload_queue {
namespace {

namespace fs = std::filesystem;
using palvren::testing::QueueApp;
using palvren::testing::QueueAppOptions;
using palvren::testing::Response;
using palvren::testing::serve_backend;
using namespace std::chrono_literals;

// A reply whose head comes at once and whose body comes at 3 bytes a second:
// fast enough for any low-speed abort, slow enough to last half an hour.
Response trickle() { return Response::json(std::string(6000, ' ') + "{}").with_slow_body(3, 1000ms); }

std::string time_text(std::int64_t seconds) { return apis::format_datetime(apis::UtcTime(std::chrono::seconds(seconds))); }

class RequestLimitTest : public ::testing::Test {
 protected:
  RequestLimitTest() {
    server.start();
    serve_backend(server);
    palvren::testing::serve_user(server);
    fs::create_directories(rec);
    QueueAppOptions options;
    options.backend_request_timeout = 300ms;
    app = std::make_unique<QueueApp>(home, server, options);
    EXPECT_TRUE(app->wait_for_user());
  }
  ~RequestLimitTest() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  QueueItem enqueue(const std::string& name, const std::string& session) {
    std::ofstream(rec / name, std::ios::binary) << "AUDIO";
    RecordingMetadata m;
    m.session_id = session;
    m.user_event_group_id = "g1";
    m.user_set_title = "Standup";
    m.start_time = time_text(app->now - 60);
    m.end_time = time_text(app->now - 10);
    auto item = app->queue().enqueue(Consolidated{(rec / name).string()}, std::move(m), app->owner());
    EXPECT_TRUE(item) << item.error();
    return item ? *item : QueueItem{};
  }
  std::vector<QueueItem> items() { return *app->queue().get_all_items(); }

  palvren::testing::LoopbackServer server;
  fs::path home = palvren::testing::make_unique_temp_dir("upload-limit");
  fs::path rec = home / ".local/share/com.palvren.desktop/rec";
  std::unique_ptr<QueueApp> app;
};

struct TrickleCase {
  const char* name;
  const char* method;
  const char* path;
  bool item_fails;  // else the road goes on past it and the recording is uploaded
};

class TrickledRequestTest : public RequestLimitTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TrickledRequestTest, EndsAtItsLimitAndTheItemSettles) {
  const TrickleCase& c = GetParam();
  server.on(c.method, c.path, trickle());
  const QueueItem item = enqueue("a.m4a", "s1");
  ASSERT_TRUE(app->tick());
  EXPECT_GE(server.request_count(c.path), 1u);
  if (c.item_fails) {
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].id, item.id);
    EXPECT_EQ(items()[0].status, UploadStatus::Failed);
    EXPECT_EQ(items()[0].retry_count, 1u);
    EXPECT_EQ(items()[0].error->error_type, UploadQueueErrorType::UploadRecordingRequestFailed);
    // Backs off like any failure, then goes again.
    app->now += 29;
    ASSERT_TRUE(app->tick());
    EXPECT_EQ(items()[0].retry_count, 1u);
    server.on(c.method, c.path,
              c.path == std::string("/recordings")
                  ? Response::status_only(201)
                  : Response::json(R"({"url":")" + server.url("/bucket") + R"(","fields":{"key":"k1"}})"));
    app->now += 1;
    ASSERT_TRUE(app->tick());
  }
  EXPECT_TRUE(items().empty());
  EXPECT_GE(server.request_count("/bucket"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TrickledRequestTest,
    ::testing::Values(TrickleCase{"session_read", "GET", "/sessions/s1", false},
                      TrickleCase{"event_link", "PATCH", "/sessions/s1/user_event_group/g1", false},
                      TrickleCase{"title_and_end", "PATCH", "/sessions/s1", false},
                      TrickleCase{"presign", "POST", "/recordings/generate-presigned-post", true},
                      TrickleCase{"recording", "POST", "/recordings", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user deletes another recording while the tick waits on a trickling
// reply: the deletion waits for the tick, which ends at the limit.
TEST_F(RequestLimitTest, ADeletionDuringATrickledReplyAnswers) {
  server.on("POST", "/recordings/generate-presigned-post", trickle());
  const QueueItem uploading = enqueue("a.m4a", "s1");
  app->now += 1;
  const QueueItem other = enqueue("b.m4a", "s2");
  rt::JoinHandle<tl::expected<void, std::string>> deletion;
  app->on_step = [&](std::string_view step) {
    // The tick holds the state lock from here to its end.
    if (step == "session stored" && !deletion.valid()) {
      deletion = app->runtime().spawn(app->queue().delete_pending_upload(other.id));
    }
  };
  ASSERT_TRUE(app->tick());
  ASSERT_TRUE(deletion.valid());
  auto deleted = palvren::testing::drive_join(app->runtime(), deletion);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error();
  const auto left = items();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, uploading.id);
  EXPECT_EQ(left[0].status, UploadStatus::Failed);
  EXPECT_FALSE(fs::exists(rec / "b.m4a"));
  const auto s2 = server.requests_to("/sessions/s2");
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0].method, "DELETE");
}

}  // namespace
}  // namespace palvren::upload_queue
