// Saving report assets: the dialog, inline text, downloads and their hops.

#include <gtest/gtest.h>

#include <fstream>

#include "upload_queue/commands.hpp"
#include "upload_queue/queue_fixture.hpp"
#include "upload_queue/report_asset_saver.hpp"
#include "support/temp_home.hpp"

namespace palvren::upload_queue {
namespace {

namespace fs = std::filesystem;
using palvren::testing::QueueApp;
using palvren::testing::Response;
using palvren::testing::slurp;

class ReportAssetTest : public ::testing::Test {
 protected:
  ReportAssetTest() {
    server.start();
    other.start();
    app = std::make_unique<QueueApp>(home, server);
    auto pattern = util::Regex::compile("https://127\\.0\\.0\\.1:" + std::to_string(server.port()) + "(/.*)?");
    app->app().manage(std::make_shared<RecordingsHostPattern>(RecordingsHostPattern{*pattern}));
    fs::create_directories(out);
  }
  ~ReportAssetTest() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  tl::expected<std::string, SaveReportError> save(std::string url, std::string name) {
    return app->run(cmd_save_report_asset(app->app(), std::move(url), std::move(name)));
  }
  std::size_t blockers() { return app->app().state<shared::ForcedUpdateBlocker>()->available_permits(); }

  palvren::testing::LoopbackServer server, other;
  fs::path home = palvren::testing::make_unique_temp_dir("report-assets");
  fs::path out = home / "out";
  std::unique_ptr<QueueApp> app;
};

TEST_F(ReportAssetTest, DismissedDialog) {
  app->dialogs().answer_pick(std::nullopt);
  auto saved = save(server.url("/r.mp4"), "Report");
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_json(saved.error()), "Cancelled");
  EXPECT_EQ(server.request_count("/r.mp4"), 0u);
  EXPECT_EQ(blockers(), 0u);
}

TEST_F(ReportAssetTest, InlineTextGetsItsExtensionWithoutReplacingAnotherFile) {
  std::ofstream(out / "notes.txt") << "keep me";
  app->dialogs().answer_pick(std::vector<std::string>{(out / "notes.md").string()});
  auto saved = save("data:text/plain,Hello%20world%0A", "notes");
  ASSERT_TRUE(saved) << to_json(saved.error()).dump();
  EXPECT_EQ(*saved, (out / "notes (2).txt").string());
  EXPECT_EQ(slurp(*saved), "Hello world\n");
  EXPECT_EQ(slurp(out / "notes.txt"), "keep me");
  EXPECT_EQ(app->dialogs().picks().back().default_path, "notes.txt");
  EXPECT_EQ(app->events().payloads("save-report-asset-progress"),
            std::vector<nlohmann::json>{nlohmann::json({{"downloaded_bytes", 1}, {"total_bytes", 1}})});

  app->dialogs().answer_pick(std::vector<std::string>{"file://localhost" + (out / "empty.txt").string()});
  auto empty = save("data:text/plain,", "e");
  ASSERT_TRUE(empty);
  EXPECT_EQ(slurp(*empty), "");
}

TEST_F(ReportAssetTest, DownloadStreamsIntoTheFile) {
  const std::string body(200'000, 'v');
  server.on("GET", "/media/r", Response::bytes(body, "video/mp4").with_slow_body(20'000, std::chrono::milliseconds(0)));
  app->dialogs().answer_pick(std::vector<std::string>{(out / "meeting").string()});
  auto saved = save(server.url("/media/r"), "meeting");
  ASSERT_TRUE(saved) << to_json(saved.error()).dump();
  EXPECT_EQ(*saved, (out / "meeting.mp4").string());
  EXPECT_EQ(slurp(*saved), body);
  EXPECT_FALSE(fs::exists(out / ".meeting.mp4.download"));
  const auto progress = app->events().payloads("save-report-asset-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["total_bytes"], body.size());
}

TEST_F(ReportAssetTest, RefusedAndFailedDownloads) {
  server.on("GET", "/missing", Response::text("gone", 404));
  app->dialogs().answer_pick(std::vector<std::string>{(out / "a.mp4").string()});
  auto missing = save(server.url("/missing"), "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SaveReportError::Kind::Download);
  EXPECT_FALSE(fs::exists(out / "a.mp4"));

  // A hop to another host is refused before it is followed.
  other.on("GET", "/elsewhere", Response::bytes("stolen"));
  server.on("GET", "/hop", Response::status_only(302).with_header("Location", other.url("/elsewhere")));
  app->dialogs().answer_pick(std::vector<std::string>{(out / "b.mp4").string()});
  auto hopped = save(server.url("/hop"), "b");
  ASSERT_FALSE(hopped);
  EXPECT_EQ(hopped.error().kind, SaveReportError::Kind::Download);
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_FALSE(fs::exists(out / "b.mp4"));

  app->dialogs().answer_pick(std::vector<std::string>{(out / "c.mp4").string()});
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(server.port()) + "/media/r";
  EXPECT_EQ(to_json(save(plain_http, "c").error()), nlohmann::json({{"InvalidUrl", plain_http}}));
  app->dialogs().answer_pick(std::vector<std::string>{"file://host/x.mp4"});
  EXPECT_EQ(save(server.url("/media/r"), "d").error().kind, SaveReportError::Kind::InvalidFilePath);
  EXPECT_EQ(blockers(), 0u);
}

TEST_F(ReportAssetTest, TheCommandAnswersItsFailureAsTheErrorRecord) {
  commands::CommandTable table;
  ASSERT_TRUE(register_upload_queue_commands(table));
  auto invoke = [&](std::string url) {
    shell::InvokeRequest request{"cmd_save_report_asset", {{"url", std::move(url)}, {"defaultName", "c"}}, "main", "main"};
    return app->run(table.find("cmd_save_report_asset")->run(app->app(), std::move(request)));
  };
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(server.port()) + "/media/r";
  app->dialogs().answer_pick(std::vector<std::string>{(out / "c.mp4").string()});
  auto refused = invoke(plain_http);
  ASSERT_FALSE(refused);
  // The record itself, not its JSON text inside a string.
  EXPECT_EQ(refused.error().value.dump(), R"({"InvalidUrl":")" + plain_http + R"("})");
  app->dialogs().answer_pick(std::nullopt);
  auto dismissed = invoke(server.url("/r.mp4"));
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().value.dump(), R"("Cancelled")");
}

}  // namespace
}  // namespace palvren::upload_queue
