// The queue over "uploads.dat", its tick against the loopback backend and
// storage, completion, deletion and the commands.

#include <gtest/gtest.h>

#include <thread>

#include <set>
#include <sys/stat.h>

#include <fstream>

#include "audio/macos/m4a_writer.hpp"
#include "platform/media/media.hpp"
#include "upload_queue/commands.hpp"
#include "upload_queue/queue_fixture.hpp"
#include "upload_queue/records_json.hpp"
#include "support/temp_home.hpp"

namespace palvren::upload_queue {
namespace {

namespace fs = std::filesystem;
using palvren::testing::QueueApp;
using palvren::testing::Response;
using palvren::testing::slurp;
using palvren::testing::serve_backend;

std::string rfc3339(std::int64_t seconds) {
  return apis::format_datetime(apis::UtcTime(std::chrono::seconds(seconds)));
}

// An object's member names in the order the page receives them.
std::vector<std::string> keys_of(const shell::Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    server.start();
    serve_backend(server);
    palvren::testing::serve_user(server);
    fs::create_directories(rec);
    start();
  }
  ~QueueTest() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void start() {
    app = std::make_unique<QueueApp>(home, server);
    ASSERT_TRUE(app->wait_for_user());
  }
  void restart() {
    app.reset();
    start();
  }

  // A real m4a segment of `frames` 10 ms frames.
  fs::path segment(const std::string& name, std::uint64_t frames = 50) {
    namespace media = platform::media;
    const fs::path file = rec / name;
    auto writer = media::make_m4a_writer();
    EXPECT_TRUE(writer->create(file));
    EXPECT_TRUE(writer->add_input({48000, 2, media::aac_bit_rate(2)}));
    EXPECT_TRUE(writer->start_writing());
    std::vector<float> samples(960);
    for (std::uint64_t i = 0; i < frames; ++i) {
      for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.3f * std::sin(0.05f * static_cast<float>(i * 480 + k / 2));
      EXPECT_TRUE(writer->append(samples, static_cast<std::int64_t>(i * 480)));
    }
    writer->finish(static_cast<std::int64_t>(frames * 480));
    return file;
  }
  // Where a recording of `name` lies in the capture folder.
  std::string at(const std::string& name) const { return (rec / name).string(); }
  fs::path raw(const std::string& name, const std::string& content = "AUDIO") {
    std::ofstream(rec / name, std::ios::binary) << content;
    return rec / name;
  }
  RecordingMetadata meta(std::optional<std::string> session = "s1") {
    RecordingMetadata m;
    m.session_id = std::move(session);
    m.start_time = rfc3339(app->now - 60);
    m.end_time = rfc3339(app->now - 10);
    return m;
  }
  QueueItem enqueue(RecordingSource source, RecordingMetadata m) {
    auto item = app->queue().enqueue(std::move(source), std::move(m), app->owner());
    EXPECT_TRUE(item) << item.error();
    return item ? *item : QueueItem{};
  }
  std::vector<QueueItem> items() { return *app->queue().get_all_items(); }
  shell::CommandResult invoke(const std::string& command, nlohmann::json args) {
    return palvren::testing::invoke_queue_command(*app, command, std::move(args));
  }
  std::vector<std::string> recording_ids() {
    std::vector<std::string> ids;
    for (const auto& r : server.requests_to("/recordings")) ids.push_back(nlohmann::json::parse(r.body).at("id"));
    return ids;
  }
  fs::path uploads_file() { return home / ".local/share/com.palvren.desktop/uploads.dat"; }

  palvren::testing::LoopbackServer server;
  fs::path home = palvren::testing::make_unique_temp_dir("upload-queue");
  // Recordings are kept in the application's data folder.
  fs::path rec = home / ".local/share/com.palvren.desktop/rec";
  std::unique_ptr<QueueApp> app;
};

TEST_F(QueueTest, FirstStartWritesAnEmptyListAndItemsSurviveARestart) {
  EXPECT_EQ(nlohmann::json::parse(slurp(uploads_file()))["upload_queue"], nlohmann::json::array());
  EXPECT_EQ(*invoke("cmd_get_upload_queue", {}), nlohmann::json::array());
  const QueueItem item = enqueue(Consolidated{raw("x.m4a").string()}, meta());
  restart();
  auto listed = invoke("cmd_get_upload_queue", {});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], item.id);
  // Each entry is the stored record, members in their order, then "frames_pending".
  auto record = to_json(item);
  ASSERT_TRUE(record) << record.error();
  (*record)["frames_pending"] = false;
  EXPECT_EQ((*listed)[0].dump(), record->dump());
  EXPECT_EQ((*listed)[0]["frames_pending"], false);
  app->frames().pending.insert("s1");
  EXPECT_EQ((*invoke("cmd_get_upload_queue", {}))[0]["frames_pending"], true);
}

TEST_F(QueueTest, ChangesFromManyThreadsAtOnceAreAllKept) {
  // Each thread adds its items and renames each once; every change is a
  // read and a write of the stored list, which must not interleave.
  constexpr int kThreads = 6;
  constexpr int kItems = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kItems; ++i) {
        auto added = app->queue().enqueue(Consolidated{at("t" + std::to_string(t) + "_" + std::to_string(i) + ".m4a")}, meta(), app->owner());
        if (!added) continue;
        (void)app->queue().rename_item(added->id, "renamed " + std::to_string(t) + "/" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = items();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kItems));
  std::set<std::string> titles;
  for (const auto& item : all) titles.insert(item.metadata.user_set_title.value_or("(none)"));
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(kThreads * kItems));
  EXPECT_EQ(titles.count("(none)"), 0u);
}

TEST_F(QueueTest, UnreadableItemsMoveToQuarantineOnce) {
  const QueueItem a = enqueue(Consolidated{at("a.m4a")}, meta());
  const QueueItem c = enqueue(Consolidated{at("c.m4a")}, meta());
  auto stored = nlohmann::json::parse(slurp(uploads_file()));
  const nlohmann::json odd = {{"id", util::new_uuid_v4()}, {"status", {{"Failed", {{"error", {{"error_type", "Throttled"}, {"error_reason", "x"}, {"occurred_at", 1}}}}}}},
                              {"source", {{"Consolidated", at("b.m4a")}}}, {"metadata", nlohmann::json::object()}, {"created_at", 5}};
  stored["upload_queue"].insert(stored["upload_queue"].begin() + 1, odd);
  std::ofstream(uploads_file()) << stored.dump();

  auto list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[1].id, c.id);
  EXPECT_EQ(*app->queue().quarantined_items(), std::vector<nlohmann::json>{odd});
  EXPECT_EQ(nlohmann::json::parse(slurp(uploads_file()))["upload_queue"].size(), 2u);
  (void)items();
  EXPECT_EQ(app->reporter().reports().size(), 1u);

  // A list that is not a list is corrupt: the file is copied aside as it is
  // and reported once, the value kept in the quarantine, and the queue goes
  // on as an empty list.
  for (const std::string wrong : {R"({"weird":true})", "12345"}) {
    SCOPED_TRACE(wrong);
    const std::string corrupt = R"({"upload_queue":)" + wrong + "}";
    std::ofstream(uploads_file(), std::ios::trunc) << corrupt;
    const std::size_t reports = app->reporter().reports().size();
    EXPECT_TRUE(items().empty());
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(app->reporter().reports().size(), reports + 1);
    EXPECT_EQ(app->reporter().reports().back().message, "[upload_queue] stored queue is corrupt");
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(uploads_file().parent_path())) {
      if (entry.path().filename().string().starts_with("uploads.dat.corrupt-")) copies.push_back(entry.path());
    }
    ASSERT_FALSE(copies.empty());
    std::sort(copies.begin(), copies.end());
    bool kept = false;
    for (const auto& copy : copies) kept = kept || slurp(copy) == corrupt;
    EXPECT_TRUE(kept);
    EXPECT_EQ(app->queue().quarantined_items()->back(), nlohmann::json::parse(wrong));
    EXPECT_EQ(nlohmann::json::parse(slurp(uploads_file()))["upload_queue"], nlohmann::json::array());
  }
  enqueue(Consolidated{at("d.m4a")}, meta());
  EXPECT_EQ(items().size(), 1u);

  auto refused = app->queue().enqueue(Consolidated{at("r/\xff.m4a")}, meta(), app->owner());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("serialize queue failed: ")) << refused.error();
  EXPECT_EQ(items().size(), 1u);
}

// A listed key given twice makes the item unreadable wherever it stands (the
// store's own reading would keep the last one); an unlisted key given twice is
// ignored, and a stop reason must be one of the recording's stop reasons.
TEST_F(QueueTest, ItemsWithAListedKeyTwiceOrAnUnknownStopReasonAreSetAside) {
  const QueueItem kept = enqueue(Consolidated{at("kept.m4a")}, meta("s-kept"));
  nlohmann::ordered_json base = nlohmann::ordered_json::parse(slurp(uploads_file()))["upload_queue"][0];
  base["id"] = "00000000-0000-4000-8000-000000000001";
  base["metadata"]["session_id"] = "s1";
  base["metadata"]["origin"] = {{"OrphanRecovery", {{"stop_reason", "SystemSleep"}}}};
  const std::string item = base.dump();
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = item;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"as written", item, true},
      {"top-level key twice", replaced(R"("created_at":)", R"("created_at":7,"created_at":)"), false},
      {"metadata key twice", replaced(R"("session_id":"s1")", R"("session_id":"s0","session_id":"s1")"), false},
      {"stop reason twice", replaced(R"("stop_reason":"SystemSleep")", R"("stop_reason":"UserLogOut","stop_reason":"SystemSleep")"), false},
      {"unlisted key twice", replaced(R"("created_at":)", R"("note":1,"note":2,"created_at":)"), true},
      {"other stop reason", replaced(R"("SystemSleep")", R"("UserLogOut")"), true},
      {"no stop reason", replaced(R"("SystemSleep")", "null"), true},
      {"unknown stop reason", replaced(R"("SystemSleep")", R"("Crashed")"), false},
      {"stop reason of another case", replaced(R"("SystemSleep")", R"("systemsleep")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept_text = nlohmann::ordered_json(nlohmann::json::parse(slurp(uploads_file()))["upload_queue"][0]).dump();
    std::ofstream(uploads_file(), std::ios::trunc) << R"({"upload_queue":[)" << kept_text << "," << c.text << "]}";
    const std::size_t quarantined = app->queue().quarantined_items()->size();
    const auto list = items();
    EXPECT_EQ(list.size(), c.readable ? 2u : 1u);
    if (!list.empty()) {
      EXPECT_EQ(list[0].id, kept.id);
    }
    EXPECT_EQ(app->queue().quarantined_items()->size(), quarantined + (c.readable ? 0 : 1));
  }
}

// What "uploads.dat" names is read, posted and deleted only when it is a
// recording in the capture folder: an item naming any other file (directly,
// through "..", or through a link) is set aside with one report and the file
// is left alone.
TEST_F(QueueTest, ItemsNamingFilesOutsideTheCaptureFolderAreSetAsideUntouched) {
  const fs::path documents = home / "Documents";
  fs::create_directories(documents);
  const fs::path secret = documents / "secret-plan.txt";
  const fs::path secret_audio = documents / "secret.m4a";
  std::ofstream(secret) << "the plan";
  std::ofstream(secret_audio) << "private audio";
  fs::create_symlink(secret_audio, rec / "link.m4a");
  const fs::path data = uploads_file().parent_path();
  std::ofstream(data / "notes.json") << "{}";
  const QueueItem own = enqueue(Consolidated{raw("own.m4a").string()}, meta("s-own"));

  auto stored = nlohmann::json::parse(slurp(uploads_file()));
  const std::vector<std::string> planted = {secret.string(), secret_audio.string(), at("../../../../Documents/secret.m4a"),
                                            at("link.m4a"), (data / "notes.json").string(), "relative/own.m4a"};
  for (std::size_t i = 0; i < planted.size(); ++i) {
    nlohmann::json item = stored["upload_queue"][0];
    item["id"] = util::new_uuid_v4();
    item["metadata"]["session_id"] = "s" + std::to_string(i);
    item["source"] = i % 2 == 0 ? nlohmann::json{{"Consolidated", planted[i]}}
                                : nlohmann::json{{"Segmented", {at("own.m4a"), planted[i]}}};
    stored["upload_queue"].push_back(item);
  }
  std::ofstream(uploads_file(), std::ios::trunc) << stored.dump();

  const std::size_t reports = app->reporter().reports().size();
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, own.id);
  EXPECT_EQ(app->queue().quarantined_items()->size(), planted.size());
  EXPECT_EQ(app->reporter().reports().size(), reports + planted.size());
  (void)items();
  EXPECT_EQ(app->reporter().reports().size(), reports + planted.size());  // once each

  // The ticks upload the own recording only, and no other file goes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(server.requests_to("/recordings").size(), 1u);
  EXPECT_EQ(slurp(secret), "the plan");
  EXPECT_EQ(slurp(secret_audio), "private audio");
  EXPECT_TRUE(fs::exists(data / "notes.json"));
  EXPECT_TRUE(fs::is_symlink(rec / "link.m4a"));
}

TEST_F(QueueTest, RetryAndRenameCommands) {
  const QueueItem item = enqueue(Consolidated{at("a.m4a")}, meta());
  const std::string unknown = util::new_uuid_v4();
  EXPECT_EQ(invoke("cmd_retry_failed_upload", {{"itemId", unknown}}).error(),
            "item " + unknown + " not found in upload queue");
  EXPECT_TRUE(invoke("cmd_retry_failed_upload", {{"itemId", "nope"}}).error().text().starts_with("invalid uuid: "));
  auto retried = invoke("cmd_retry_failed_upload", {{"itemId", "  " + item.id + " "}});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(retried->get<std::string>().starts_with("retry enqueued for item " + item.id + " at ")) << *retried;
  EXPECT_TRUE(retried->get<std::string>().ends_with("+00:00"));

  const auto events_before = app->events().count("upload-queue-updated");
  EXPECT_TRUE(invoke("cmd_rename_pending_upload", {{"itemId", unknown}, {"title", "T"}}));
  EXPECT_EQ(app->events().count("upload-queue-updated"), events_before);
  EXPECT_TRUE(invoke("cmd_rename_pending_upload", {{"itemId", item.id}, {"title", ""}}));
  EXPECT_EQ(items()[0].metadata.user_set_title, "");

  // A title past the bound is refused before the store is touched.
  const std::string stored = slurp(uploads_file());
  EXPECT_EQ(invoke("cmd_rename_pending_upload", {{"itemId", item.id}, {"title", std::string(9u << 20, 'T')}}).error(),
            "invalid args `title` for command `cmd_rename_pending_upload`: invalid value: a text of 9437184 bytes, "
            "expected a title of at most 1024 bytes");
  EXPECT_TRUE(invoke("cmd_rename_pending_upload", {{"itemId", item.id}, {"title", std::string(1024, 'T')}}));
  EXPECT_EQ(items()[0].metadata.user_set_title, std::string(1024, 'T'));
  EXPECT_EQ(items().size(), 1u);
  EXPECT_NE(slurp(uploads_file()), stored);
}

TEST_F(QueueTest, FullUploadOfJoinedSegments) {
  const fs::path a = segment("a.m4a"), b = segment("b.m4a"), c = segment("c.m4a");
  RecordingMetadata m = meta();
  m.user_set_title = "Weekly";
  m.user_event_group_id = "g1";
  const QueueItem item = enqueue(Segmented{{a.string(), b.string(), c.string()}}, m);
  app->register_stream("s1");

  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(fs::exists(a) || fs::exists(b) || fs::exists(c) || fs::exists(rec / "c.merged.m4a"));
  EXPECT_TRUE(app->logs().contains("recording deleted"));
  EXPECT_EQ(app->closed_streams(), std::vector<std::string>{"s1"});

  // Events: the list, the item uploading, its progress, the item completed,
  // the empty list.
  std::vector<std::string> names;
  for (const auto& n : app->events().names()) {
    if (names.empty() || names.back() != n) names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"upload-queue-updated", "upload-queue-item-updated",
                                             "upload-queue-item-progress-updated", "upload-queue-item-updated",
                                             "upload-queue-updated"}));
  const auto items_updated = app->events().payloads("upload-queue-item-updated");
  EXPECT_EQ(items_updated.front()["status"], "Uploading");
  EXPECT_EQ(items_updated.back()["status"], "Completed");
  const auto progress = app->events().payloads("upload-queue-item-progress-updated");
  EXPECT_EQ(progress.back()["uploadProgress"], 100);
  EXPECT_EQ(progress.back()["item"]["id"], item.id);
  // Every payload keeps the record's member order.
  auto record_keys = keys_of(*to_json(item));
  for (const auto& e : app->events().events("upload-queue-item-updated")) EXPECT_EQ(keys_of(e.payload), record_keys);
  for (const auto& e : app->events().events("upload-queue-item-progress-updated")) {
    EXPECT_EQ(keys_of(e.payload["item"]), record_keys);
  }
  record_keys.push_back("frames_pending");
  for (const auto& e : app->events().events("upload-queue-updated")) {
    for (const auto& entry : e.payload) EXPECT_EQ(keys_of(entry), record_keys);
  }

  const auto post = server.requests_to("/bucket");
  ASSERT_EQ(post.size(), 1u);
  const auto ids = recording_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(post[0].body.find("filename=\"" + ids[0] + ".m4a\""), std::string::npos);
  EXPECT_EQ(server.request_count("/sessions/s1/user_event_group/g1"), 1u);
  // Title, then the end of the session.
  const auto patches = server.requests_to("/sessions/s1");
  ASSERT_GE(patches.size(), 3u);  // the state read, the title, the end
  EXPECT_NE(patches.back().body.find("ended"), std::string::npos);
}

TEST_F(QueueTest, SaveFolderKeepsTheRecordingUnderAFreeName) {
  const fs::path saved = home / "saved";
  fs::create_directories(saved);
  std::ofstream(saved / "x.m4a") << "an earlier meeting";
  app->set_setting("save_recordings_to_computer", true);
  app->set_setting("recording_location", saved.string());
  enqueue(Consolidated{raw("x.m4a", "NEW").string()}, meta());
  ASSERT_TRUE(app->tick());
  EXPECT_EQ(slurp(saved / "x.m4a"), "an earlier meeting");
  EXPECT_EQ(slurp(saved / "x (2).m4a"), "NEW");
  {
    std::lock_guard lock(app->queue().saved_recordings().mutex);
    EXPECT_EQ(app->queue().saved_recordings().entries.at("s1"), saved / "x (2).m4a");
  }
  EXPECT_TRUE(invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", "s1"}}));
  EXPECT_FALSE(fs::exists(saved / "x (2).m4a"));
  EXPECT_TRUE(fs::exists(saved / "x.m4a"));
}

// The save folder was fine when it was set and takes nothing now: the
// recording stays where it is, and the log says where.
TEST_F(QueueTest, ASaveFolderThatTakesNoFileLeavesTheRecordingWhereTheLogSays) {
  const fs::path saved = home / "saved";
  fs::create_directories(saved);
  app->set_setting("save_recordings_to_computer", true);
  app->set_setting("recording_location", saved.string());
  fs::remove(saved);
  std::ofstream(saved) << "a file where the folder was";
  const fs::path file = raw("x.m4a", "NEW");
  enqueue(Consolidated{file.string()}, meta());
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(slurp(file), "NEW");
  EXPECT_TRUE(app->logs().contains("[upload_queue] the recording folder " + saved.string() +
                                   " cannot take the recording"));
  EXPECT_TRUE(app->logs().contains("it is kept at " + file.string()));
}

TEST_F(QueueTest, MovesAcrossVolumesCopyAndNeverReplace) {
  struct stat here {}, shm {};
  if (::stat(home.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "the temporary folder and /dev/shm are on one volume";
  }
  const fs::path other = palvren::testing::make_unique_temp_dir("/dev/shm/upload-queue-move");
  std::ofstream(other / "Weekly.m4a") << "first";
  auto moved = move_without_replacing(raw("w.m4a", "second"), other / "Weekly.m4a");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, other / "Weekly (2).m4a");
  EXPECT_EQ(slurp(other / "Weekly.m4a"), "first");
  EXPECT_EQ(slurp(*moved), "second");
  EXPECT_FALSE(fs::exists(rec / "w.m4a"));
  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST_F(QueueTest, StorageErrorsBackOffWithoutEndAndTheRecordingStaysUntilUploaded) {
  server.on("POST", "/bucket", Response::text("<Error>SlowDown</Error>", 503));
  const fs::path file = raw("x.m4a");
  const QueueItem item = enqueue(Consolidated{file.string()}, meta());
  // Each failure waits twice as long as the one before, at most 30 minutes;
  // the item is never given up.
  const std::vector<std::int64_t> waits = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800, 1800};
  ASSERT_TRUE(app->tick());
  for (std::size_t failures = 1; failures <= waits.size(); ++failures) {
    ASSERT_EQ(items().size(), 1u) << failures;
    EXPECT_EQ(items()[0].retry_count, failures);
    EXPECT_EQ(items()[0].status, UploadStatus::Failed);
    EXPECT_EQ(items()[0].error->error_type, UploadQueueErrorType::UploadRecordingRequestFailed);
    const std::int64_t wait = waits[failures - 1];
    app->now += wait - 1;
    ASSERT_TRUE(app->tick());  // within the back-off: not chosen
    EXPECT_EQ(server.request_count("/bucket"), failures);
    app->now += 1;
    ASSERT_TRUE(app->tick());
  }
  EXPECT_EQ(server.request_count("/bucket"), waits.size() + 1);
  EXPECT_FALSE(app->logs().contains("Discarding upload item"));
  for (const auto& r : server.requests_to("/sessions/s1")) EXPECT_EQ(r.method, "GET");  // never ended
  EXPECT_TRUE(fs::exists(file));
  // The page's Retry sends it again at once; storage is back.
  server.on("POST", "/bucket", Response::status_only(204));
  ASSERT_TRUE(invoke("cmd_retry_failed_upload", {{"itemId", item.id}}));
  EXPECT_EQ(items()[0].status, UploadStatus::Pending);
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(recording_ids().size(), 1u);
  EXPECT_EQ(server.request_count("/bucket"), waits.size() + 2);
}

// Reply bodies that are not UTF-8 (a proxy's page, a truncated character):
// the item is settled like any failure and the next recording is not held
// behind it.
TEST_F(QueueTest, ReplyBodiesThatAreNotUtf8NeverJamTheQueue) {
  const std::string bad = "<Error>\xff\xfe\xc3</Error>";
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool item_fails;
  };
  for (const Case& c : {Case{"POST", "/bucket", 503, true}, Case{"POST", "/recordings/generate-presigned-post", 500, true},
                        Case{"PATCH", "/sessions/s1/user_event_group/*", 404, false}}) {
    SCOPED_TRACE(c.path);
    serve_backend(server);
    server.on(c.method, c.path, Response::text(bad, c.status));
    RecordingMetadata m = meta();
    m.user_event_group_id = "g1";
    const QueueItem first = enqueue(Consolidated{raw("first.m4a").string()}, m);
    ASSERT_TRUE(app->tick());
    if (c.item_fails) {
      ASSERT_EQ(items().size(), 1u);
      EXPECT_EQ(items()[0].status, UploadStatus::Failed);
      EXPECT_EQ(items()[0].retry_count, 1u);
      EXPECT_NE(items()[0].error->error_reason.find("\xef\xbf\xbd"), std::string::npos) << items()[0].error->error_reason;
      auto event = app->events().last("upload-queue-item-updated");
      ASSERT_TRUE(event);
      const std::string shown = event->payload.at("status").at("Failed").at("error").at("error_reason");
      EXPECT_NE(shown.find("\xef\xbf\xbd"), std::string::npos) << shown;
    } else {
      EXPECT_TRUE(items().empty());
      bool reported = false;
      for (const auto& r : app->reporter().reports()) reported |= r.message == "upload_queue: session association failed";
      EXPECT_TRUE(reported);
    }
    // A later recording is tried on the next tick, while the first backs off.
    app->now += 1;
    const QueueItem next = enqueue(Consolidated{raw("next.m4a").string()}, meta("s2"));
    ASSERT_TRUE(app->tick());
    if (c.item_fails) {
      ASSERT_EQ(items().size(), 2u);
      for (const auto& item : items()) {
        EXPECT_EQ(item.status, UploadStatus::Failed) << item.id;
        EXPECT_EQ(item.retry_count, 1u) << item.id;
      }
      ASSERT_TRUE(app->queue().remove_item(first.id));
      ASSERT_TRUE(app->queue().remove_item(next.id));
    }
    EXPECT_TRUE(items().empty());
  }
}

// An error page of 9 MiB (more than a store may hold) from storage, the
// presign or the recording's creation: the failure is kept cut short, the
// item backs off as failed and the next recording goes out on the next tick.
TEST_F(QueueTest, ErrorPagesOfAnySizeAreKeptShortAndNeverJamTheQueue) {
  // Characters of two bytes, so that a cut in the middle of one shows.
  std::string page;
  while (page.size() < 9u * 1024 * 1024) page += "\xc3\xa9<p>\n";
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"POST", "/bucket", 503}, Case{"POST", "/recordings/generate-presigned-post", 500},
                        Case{"POST", "/recordings", 422}}) {
    SCOPED_TRACE(c.path);
    serve_backend(server);
    server.on(c.method, c.path, Response::text(page, c.status));
    const QueueItem first = enqueue(Consolidated{raw("first.m4a").string()}, meta());
    ASSERT_TRUE(app->tick());
    auto list = items();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, UploadStatus::Failed);
    EXPECT_EQ(list[0].retry_count, 1u);
    ASSERT_TRUE(list[0].error);
    const std::string& reason = list[0].error->error_reason;
    EXPECT_LE(reason.size(), 4096u);
    EXPECT_NE(reason.find("\xc3\xa9<p>"), std::string::npos) << reason.substr(0, 300);
    // Valid UTF-8 all through: no character is cut in two.
    EXPECT_NO_THROW((void)nlohmann::json(reason).dump());
    EXPECT_LT(fs::file_size(uploads_file()), 64u * 1024);

    // The next recording is posted on the next tick while the first backs off.
    server.on(c.method, c.path, Response::text(page, c.status));
    const std::size_t posted = server.request_count(c.path);
    app->now += 5;
    const QueueItem next = enqueue(Consolidated{raw("next.m4a").string()}, meta("s2"));
    ASSERT_TRUE(app->tick());
    EXPECT_GT(server.request_count(c.path), posted);
    list = items();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& item : list) {
      EXPECT_EQ(item.status, UploadStatus::Failed) << item.id;
      EXPECT_EQ(item.retry_count, 1u) << item.id;
    }
    ASSERT_TRUE(app->queue().remove_item(first.id));
    ASSERT_TRUE(app->queue().remove_item(next.id));
    EXPECT_TRUE(items().empty());
  }
}

// A storage address that is not https gets nothing: the item backs off as a
// failed upload and the recording stays where it is.
TEST_F(QueueTest, AStorageAddressThatIsNotHttpsIsRefusedAndTheFileKept) {
  std::string plain = server.url("/bucket");
  plain.replace(0, plain.find("://"), "http");
  server.on("POST", "/recordings/generate-presigned-post",
            Response::json(R"({"url":")" + plain + R"(","fields":{"key":"k1"}})"));
  const fs::path file = raw("x.m4a");
  enqueue(Consolidated{file.string()}, meta());
  ASSERT_TRUE(app->tick());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].status, UploadStatus::Failed);
  EXPECT_EQ(items()[0].retry_count, 1u);
  EXPECT_EQ(items()[0].error->error_type, UploadQueueErrorType::UploadRecordingRequestFailed);
  EXPECT_EQ(items()[0].error->error_reason, "s3 upload failed: s3 form refused: the storage address is not https");
  ASSERT_TRUE(app->tick());  // within the back-off: not chosen
  EXPECT_EQ(server.request_count("/recordings/generate-presigned-post"), 1u);
  EXPECT_EQ(server.request_count("/bucket"), 0u);
  EXPECT_EQ(recording_ids().size(), 0u);
  EXPECT_EQ(slurp(file), "AUDIO");
  EXPECT_FALSE(app->logs().contains("s3 upload successful"));
}

TEST_F(QueueTest, ExpiryAtNineHours) {
  for (const std::int64_t age : {32'400, 32'399}) {
    const fs::path file = raw("e" + std::to_string(age) + ".m4a");
    RecordingMetadata m = meta();
    m.start_time = rfc3339(app->now - age);
    enqueue(Consolidated{file.string()}, m);
    ASSERT_TRUE(app->tick());
    EXPECT_TRUE(items().empty()) << age;
    EXPECT_EQ(fs::exists(file), age == 32'400) << age;  // expired: kept; uploaded: deleted
  }
  EXPECT_EQ(server.request_count("/bucket"), 1u);
}

TEST_F(QueueTest, MissingFileIsAFailureNotAnUpload) {
  enqueue(Consolidated{(rec / "gone.m4a").string()}, meta());
  ASSERT_TRUE(app->tick());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].status, UploadStatus::Failed);
  EXPECT_EQ(items()[0].error->error_type, UploadQueueErrorType::FailedToReadRecordingFile);
  EXPECT_TRUE(items()[0].error->error_reason.starts_with("failed to read file ")) << items()[0].error->error_reason;
  EXPECT_EQ(server.request_count("/bucket"), 0u);
  EXPECT_EQ(server.request_count("/recordings"), 0u);
}

TEST_F(QueueTest, PendingFramesDefer) {
  app->frames().pending.insert("s1");
  const fs::path file = raw("x.m4a");
  enqueue(Consolidated{file.string()}, meta());
  ASSERT_TRUE(app->tick());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].status, UploadStatus::Pending);
  EXPECT_EQ(items()[0].retry_count, 0u);
  EXPECT_TRUE(app->logs().contains("Upload Deferred"));
  EXPECT_EQ(server.request_count("/bucket"), 0u);
  app->frames().pending.clear();
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
}

// The file a storage post carried.
std::string posted_file(const std::string& body) {
  const std::size_t part = body.find("filename=\"");
  const std::size_t from = body.find("\r\n\r\n", part);
  const std::size_t to = body.rfind("\r\n--");
  if (part == std::string::npos || from == std::string::npos || to == std::string::npos || to < from + 4) return {};
  return body.substr(from + 4, to - from - 4);
}

// A failed join uploads the last segment only when the join can read it;
// unreadable segments are never uploaded: the item fails with the reason and
// keeps every file.
// What the writers listed as missing beside the segments (a full disk) is
// placed in the joined file's timeline and kept on the item, which the pages
// receive, also once the file has its final name; the log names it, and the
// lists go with their segments.
TEST_F(QueueTest, TheJoinKeepsTheMissingAudioOfItsSegments) {
  server.on("POST", "/bucket", Response::text("<Error>SlowDown</Error>", 503));  // the item stays
  const fs::path a = segment("a.m4a"), b = segment("b.m4a"), c = segment("c.m4a");  // 500 ms each
  std::ofstream(rec / "b.gaps.json") << R"({"gaps":[{"from_ms":200,"to_ms":400,"silent":true}]})";
  std::ofstream(rec / "c.gaps.json") << R"({"gaps":[{"from_ms":500,"to_ms":1500,"silent":false}]})";
  // Each file holds a little more than its 500 ms (the encoder's last frame).
  auto length_ms = [](const fs::path& file) {
    auto info = platform::media::probe_audio_file(file);
    EXPECT_TRUE(info) << info.error();
    return info ? info->duration * 1000 / info->sample_rate : 0;
  };
  const std::int64_t a_ms = length_ms(a), b_ms = length_ms(b);
  EXPECT_NEAR(a_ms, 512, 12);
  RecordingMetadata m = meta();
  m.final_filename = "Weekly";
  enqueue(Segmented{{a.string(), b.string(), c.string()}}, std::move(m));
  ASSERT_TRUE(app->tick());
  ASSERT_EQ(items().size(), 1u);
  const std::vector<MissingAudio> expected = {{a_ms + 200, 200, true}, {a_ms + b_ms + 500, 1000, false}};
  EXPECT_EQ(items()[0].missing_audio, expected);
  EXPECT_EQ(items()[0].source, RecordingSource(Consolidated{(rec / "Weekly.m4a").string()}));
  EXPECT_FALSE(fs::exists(rec / "b.gaps.json") || fs::exists(rec / "c.gaps.json"));
  const auto listed = app->events().payloads("upload-queue-updated").back();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("missing_audio", nlohmann::json()),
            (nlohmann::json{{{"at_ms", a_ms + 200}, {"duration_ms", 200}, {"silent", true}},
                            {{"at_ms", a_ms + b_ms + 500}, {"duration_ms", 1000}, {"silent", false}}}));
  EXPECT_TRUE(app->logs().contains("misses 0.2s of audio at 0.7s (silence in its place)"));
  EXPECT_TRUE(app->logs().contains("misses 1.0s of audio at 1.5s (not in the file)"));
  // Stored, and read again after a restart.
  restart();
  EXPECT_EQ(items()[0].missing_audio, expected);
}

TEST_F(QueueTest, AFailedJoinUploadsTheLastSegmentOnlyWhenItIsReadable) {
  auto reports = [&](std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : app->reporter().reports()) n += r.message == message;
    return n;
  };
  struct Case {
    std::string name;
    bool last_readable;
  };
  for (const auto& c : std::vector<Case>{{"readable", true}, {"unreadable", false}}) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const fs::path a = raw(c.name + "-a.m4a", "not audio");
    const fs::path b = c.last_readable ? segment(c.name + "-b.m4a") : raw(c.name + "-b.m4a", "nor this");
    const std::string b_bytes = slurp(b);
    if (c.last_readable) {
      // The joined file cannot be put in place: a folder with a file holds its name.
      fs::create_directories(rec / (c.name + "-b.merged.m4a.partial"));
      raw(c.name + "-b.merged.m4a.partial/x");
    }
    // What the last segment's writer listed as missing goes with it.
    std::ofstream(rec / (c.name + "-b.gaps.json")) << R"({"gaps":[{"from_ms":100,"to_ms":300,"silent":false}]})";
    const std::size_t last_only = reports("[upload_queue] m4a merge failed, uploading last segment only");
    const std::size_t none = reports("[upload_queue] m4a merge failed, no readable segment to upload");
    const QueueItem item = enqueue(Segmented{{a.string(), b.string()}}, meta());
    ASSERT_TRUE(app->tick());
    EXPECT_TRUE(fs::exists(a));  // never uploaded: kept
    if (c.last_readable) {
      EXPECT_TRUE(items().empty());
      EXPECT_FALSE(fs::exists(b));
      EXPECT_EQ(reports("[upload_queue] m4a merge failed, uploading last segment only"), last_only + 1);
      EXPECT_EQ(posted_file(server.requests_to("/bucket").at(0).body), b_bytes);
      EXPECT_TRUE(app->logs().contains(b.string() + " misses 0.2s of audio at 0.1s (not in the file)"));
      EXPECT_FALSE(fs::exists(rec / (c.name + "-b.gaps.json")));
      continue;
    }
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].id, item.id);
    EXPECT_EQ(items()[0].status, UploadStatus::Failed);
    ASSERT_TRUE(items()[0].error);
    EXPECT_EQ(items()[0].error->error_type, UploadQueueErrorType::FailedToReadRecordingFile);
    EXPECT_TRUE(items()[0].error->error_reason.starts_with("failed to read file " + b.string() + ": [M4aConcatenator] "))
        << items()[0].error->error_reason;
    EXPECT_EQ(slurp(b), b_bytes);
    EXPECT_EQ(reports("[upload_queue] m4a merge failed, no readable segment to upload"), none + 1);
    EXPECT_EQ(reports("[upload_queue] m4a merge failed, uploading last segment only"), last_only);
    EXPECT_EQ(server.request_count("/bucket"), 0u);
    EXPECT_EQ(server.request_count("/recordings"), 0u);
  }
}

// A failed join that falls back to the last segment keeps what that
// segment's writer listed as missing: the item carries it until the upload.
TEST_F(QueueTest, AFailedJoinKeepsTheLastSegmentsMissingAudio) {
  server.on("POST", "/bucket", Response::text("<Error>SlowDown</Error>", 503));  // the item stays
  const fs::path a = segment("a.m4a"), b = segment("b.m4a");
  std::ofstream(rec / "b.gaps.json") << R"({"gaps":[{"from_ms":100,"to_ms":300,"silent":false}]})";
  // The joined file cannot be put in place: a folder with a file holds its name.
  fs::create_directories(rec / "b.merged.m4a.partial");
  raw("b.merged.m4a.partial/x");
  enqueue(Segmented{{a.string(), b.string()}}, meta());
  ASSERT_TRUE(app->tick());
  ASSERT_EQ(items().size(), 1u);
  const std::vector<MissingAudio> expected = {{100, 200, false}};
  EXPECT_EQ(items()[0].missing_audio, expected);
  EXPECT_EQ(app->events().payloads("upload-queue-updated").back().at(0).value("missing_audio", nlohmann::json()),
            (nlohmann::json{{{"at_ms", 100}, {"duration_ms", 200}, {"silent", false}}}));
  EXPECT_TRUE(app->logs().contains(b.string() + " misses 0.2s of audio at 0.1s (not in the file)"));
}

// A segment whose writer stopped inside a fragment (the disk filled, the
// process was killed) is cut back to its last whole fragment and joined: the
// upload plays what the whole fragments hold.
TEST_F(QueueTest, ASegmentEndingInsideAFragmentIsCutBackAndUploaded) {
  const fs::path a = segment("a.m4a", 1200);  // 12 s: fragments at 0, 5 and 10 s
  std::string bytes = slurp(a);
  const std::size_t last_moof = bytes.rfind("moof") - 4;
  fs::resize_file(a, last_moof + 764);  // the last moof cut short
  ASSERT_FALSE(platform::media::probe_audio_file(a));
  enqueue(Segmented{{a.string()}}, meta());
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(app->logs().contains("[M4aConcatenator] segment_file_path " + a.string() +
                                   " ended inside a fragment: cut back to " + std::to_string(last_moof) + " bytes"));
  const auto posts = server.requests_to("/bucket");
  ASSERT_EQ(posts.size(), 1u);
  const fs::path uploaded = home / "uploaded.m4a";
  std::ofstream(uploaded, std::ios::binary) << posted_file(posts[0].body);
  auto pcm = platform::media::read_audio_file(uploaded);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(static_cast<double>(pcm->samples.size() / pcm->channels), 10 * 48000, 1024);
}

TEST_F(QueueTest, AJoinLeftHalfDoneIsDoneAgain) {
  const fs::path a = segment("a.m4a"), b = segment("b.m4a");
  raw("b.merged.m4a.partial", "half a file");
  enqueue(Segmented{{a.string(), b.string()}}, meta());
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(fs::exists(rec / "b.merged.m4a.partial"));
  const std::string body = server.requests_to("/bucket").at(0).body;
  EXPECT_EQ(body.find("half a file"), std::string::npos);
  EXPECT_GT(body.size(), 1000u);
}

TEST_F(QueueTest, EnqueueAndRenameDuringAnUploadSurvive) {
  const QueueItem first = enqueue(Consolidated{raw("a.m4a").string()}, meta());
  app->now += 1;
  const QueueItem second = enqueue(Consolidated{raw("b.m4a").string()}, meta("s2"));
  std::optional<QueueItem> third;
  app->on_step = [&](std::string_view step) {
    if (step != "posting" || third) return;
    ASSERT_TRUE(app->queue().rename_item(second.id, "Renamed"));
    auto added = app->queue().enqueue(Consolidated{at("c.m4a")}, meta("s3"), app->owner());
    ASSERT_TRUE(added);
    third = *added;
  };
  ASSERT_TRUE(app->tick());
  auto list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second.id);
  EXPECT_EQ(list[0].metadata.user_set_title, "Renamed");
  EXPECT_EQ(list[1].id, third->id);
  (void)first;
}

TEST_F(QueueTest, QuitJobRunsOnceTheListIsEmptyEvenOffline) {
  app->online().online = false;
  int ran = 0;
  app->queue().add_jobs_to_run_when_not_active({[&](shell::App) { ++ran; }, [&](shell::App) { ran += 10; }});
  app->runtime().poll();
  ASSERT_TRUE(app->tick());
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(app->tick());
  EXPECT_EQ(ran, 11);
  ASSERT_TRUE(app->tick());
  EXPECT_EQ(ran, 11);
  EXPECT_EQ(app->online().refreshes, 1);
}

TEST_F(QueueTest, DeletionOfflineKeepsTheSessionDeletionForLater) {
  app->online().online = false;
  const fs::path file = raw("x.m4a");
  raw("x.gaps.json", R"({"gaps":[]})");  // the list of what is missing goes with the file
  const QueueItem item = enqueue(Consolidated{file.string()}, meta());
  app->register_stream("s1");
  const std::string unknown = util::new_uuid_v4();
  EXPECT_EQ(invoke("cmd_delete_pending_upload", {{"itemId", unknown}}).error(),
            "item " + unknown + " not found in upload queue");
  ASSERT_TRUE(invoke("cmd_delete_pending_upload", {{"itemId", item.id}}));
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(fs::exists(file) || fs::exists(rec / "x.gaps.json"));
  EXPECT_EQ(app->closed_streams(), std::vector<std::string>{"s1"});
  EXPECT_EQ(app->frames().discarded, std::vector<std::string>({"s1", "s1"}));
  EXPECT_EQ(server.request_count("/sessions/s1"), 0u);
  EXPECT_EQ(*app->queue().pending_session_deletions(), std::vector<std::string>{"s1"});

  restart();
  ASSERT_TRUE(app->tick());
  const auto deletes = server.requests_to("/sessions/s1");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_TRUE(app->queue().pending_session_deletions()->empty());
}

// A page's session id is kept only in the form the backend gives, and the
// deletions kept for later are bounded: the page's write is refused, never
// a recording's enqueue.
TEST_F(QueueTest, PendingDeletionsTakeSessionIdsOfTheBackendsFormAndAreBounded) {
  app->online().online = false;
  for (const std::string& bad : {std::string(), std::string(200, 'a'), std::string("s-1\n[2025-03-02][ERROR] x"),
                                std::string("s/../1"), std::string("."), std::string(".."), std::string("..."),
                                std::string("s\\1")}) {
    SCOPED_TRACE(bad);
    auto refused = invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid session id");
  }
  EXPECT_TRUE(app->queue().pending_session_deletions()->empty());
  const std::string uuid = util::new_uuid_v4();
  ASSERT_TRUE(invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", uuid}}));
  ASSERT_TRUE(invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", "s-new"}}));
  EXPECT_EQ(*app->queue().pending_session_deletions(), (std::vector<std::string>{uuid, "s-new"}));

  for (std::size_t i = 2; i < kMaxPendingSessionDeletions; ++i) {
    ASSERT_TRUE(app->run(app->queue().cancel_upload_by_session_id("s-" + std::to_string(i))));
  }
  // One more is refused with an answer the page shows, never taken as done.
  const std::string refusal =
      "The recording could not be deleted from your account now, and the deletion cannot wait for later: "
      "200 session deletions are pending already";
  auto refused = invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", "s-one-more"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  const QueueItem queued = enqueue(Consolidated{raw("y.m4a").string()}, meta("s-queued"));
  auto refused_item = invoke("cmd_delete_pending_upload", {{"itemId", queued.id}});
  ASSERT_FALSE(refused_item);
  EXPECT_EQ(refused_item.error(), refusal);
  const auto kept = *app->queue().pending_session_deletions();
  ASSERT_EQ(kept.size(), kMaxPendingSessionDeletions);
  EXPECT_EQ(kept.back(), "s-" + std::to_string(kMaxPendingSessionDeletions - 1));
  EXPECT_TRUE(app->logs().contains("200 session deletions are pending already"));
  enqueue(Consolidated{raw("x.m4a").string()}, meta());
  EXPECT_EQ(items().size(), 1u);
}

// Online, an id that names no session never reaches the backend: the
// command is refused before any request, and no later pass sends one.
TEST_F(QueueTest, SessionIdsOfDotsAreRefusedBeforeAnyRequest) {
  server.on("DELETE", "/sessions/*", Response::status_only(204));
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    auto refused = invoke("cmd_delete_recording_file_by_session_id", {{"sessionId", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid session id");
  }
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(app->queue().pending_session_deletions()->empty());
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/sessions")) << r.method << " " << r.path;
}

// A deletion the backend refuses is not sent every five seconds for ever:
// it backs off like a failed upload, and it is forgotten once it is clear
// that it belongs to another account.
TEST_F(QueueTest, RefusedSessionDeletionsBackOffAndAnotherAccountsAreForgotten) {
  const auto sign_in_as = [&](const std::string& id) {
    apis::ApiUser user;
    user.id = id;
    app->auth().set_current_user(user);
  };
  sign_in_as("u1");
  app->online().online = false;
  for (const char* session : {"busy", "theirs"}) ASSERT_TRUE(app->run(app->queue().cancel_upload_by_session_id(session)));
  {
    // An entry an earlier version wrote: a bare session id.
    auto s = shell::plugins::store::open_store(app->app(), kUploadsStoreName);
    ASSERT_TRUE(s);
    auto list = (*s)->get(kPendingDeletionsKey).value_or(apis::Json::array());
    list.push_back("legacy");
    (*s)->set(kPendingDeletionsKey, list);
    ASSERT_TRUE((*s)->save());
  }
  EXPECT_EQ(*app->queue().pending_session_deletions(), (std::vector<std::string>{"busy", "theirs", "legacy"}));
  server.on("DELETE", "/sessions/busy", Response::json(R"({"detail":"conflict"})", 409));
  server.on("DELETE", "/sessions/theirs", Response::json(R"({"detail":"forbidden"})", 403));
  app->online().online = true;

  ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.request_count("/sessions/theirs"), 1u);
  EXPECT_EQ(server.request_count("/sessions/legacy"), 1u);
  auto left = *app->queue().pending_session_deletion_records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (PendingSessionDeletion{"busy", "u1", 1, app->now + 30}));
  // 30 s, then 60 s between refused attempts.
  for (const std::int64_t wait : {30, 60}) {
    const std::size_t sent = server.request_count("/sessions/busy");
    app->now += wait - 1;
    ASSERT_TRUE(app->tick());
    EXPECT_EQ(server.request_count("/sessions/busy"), sent);
    app->now += 1;
    ASSERT_TRUE(app->tick());
    EXPECT_EQ(server.request_count("/sessions/busy"), sent + 1);
  }
  // Another account signs in: its token never deletes u1's session.
  sign_in_as("u2");
  app->now += 3600;
  ASSERT_TRUE(app->tick());
  EXPECT_EQ(server.request_count("/sessions/busy"), 3u);
  EXPECT_TRUE(app->queue().pending_session_deletions()->empty());
  EXPECT_EQ(server.request_count("/sessions/theirs"), 1u);
}

// A process killed at each step of the upload road: the next run resumes
// the item, the backend sees one recording id, and no file goes before its
// upload.
class KillTest : public QueueTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillTest, NextRunResumesAndUploadsOnce) {
  const fs::path a = segment("a.m4a"), b = segment("b.m4a");
  enqueue(Segmented{{a.string(), b.string()}}, meta());
  app->kill_at(GetParam());
  EXPECT_FALSE(app->tick());
  auto steps = app->steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), GetParam());
  // A join cut short leaves its unfinished file behind.
  if (std::string_view(GetParam()) == "joining") raw("b.merged.m4a.partial", "half");
  restart();
  // Nothing was lost: the segments or their joined file are still there.
  const bool segments = fs::exists(a) && fs::exists(b);
  EXPECT_TRUE(segments || fs::exists(rec / "b.merged.m4a"));
  ASSERT_EQ(items().size(), 1u);
  ASSERT_TRUE(app->tick());
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(app->logs().contains("recording deleted"));
  const auto ids = recording_ids();
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_FALSE(fs::exists(rec / "b.merged.m4a"));
}

INSTANTIATE_TEST_SUITE_P(Steps, KillTest,
                         ::testing::Values("rewritten", "joining", "session stored", "posting", "recording created",
                                           "recording uploaded", "ending session"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace palvren::upload_queue
