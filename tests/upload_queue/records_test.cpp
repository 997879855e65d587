// The stored and web forms of the queue's records, ranks and back-off, and
// file names made from titles.

#include <gtest/gtest.h>

#include "services/palvren_api/palvren_api_client.hpp"
#include "upload_queue/file_names.hpp"
#include "upload_queue/records_json.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::upload_queue {
namespace {

using apis::Json;

// Has the shape of a UUID because the reader refuses other ids, as the "not-a-uuid" case below
// shows.
constexpr const char* kId = "0b6f3c1e-8a2d-4c1b-9f3e-2d7a5b6c8e90";

// Both arguments are pasted in as raw JSON. The status must bring its own quotes or braces, and
// the rest must be empty or start with a comma, since it follows created_at directly. A caller may
// repeat a key: the origins test passes a second "metadata" and relies on it winning over the
// empty one here.
std::string item_json(const std::string& status, const std::string& rest) {
  return std::string(R"({"id":")") + kId + R"(","status":)" + status + R"(,"metadata":{},"created_at":10)" + rest + "}";
}

apis::ReadResult<QueueItem> read(const std::string& text) { return read_stored_item(Json::parse(text)); }

TEST(QueueRecords, LegacySourcesConvert) {
  struct Case {
    std::string rest;
    RecordingSource source;
  };
  // The rows pin the order of precedence: "source" beats both older keys, a non-empty
  // "segment_paths" beats "file_path", and an empty list falls through to "file_path". With none
  // of them present, the item still reads, with an empty consolidated path.
  const std::vector<Case> cases = {
      {R"(,"source":{"Consolidated":"/r/c.m4a"},"file_path":"/old.m4a","segment_paths":["/x.m4a"])", Consolidated{"/r/c.m4a"}},
      {R"(,"segment_paths":["/a.m4a","/b.m4a"],"file_path":"/f.m4a")", Segmented{{"/a.m4a", "/b.m4a"}}},
      {R"(,"segment_paths":[],"file_path":"/f.m4a")", Consolidated{"/f.m4a"}},
      {R"(,"file_path":"/f.m4a")", Consolidated{"/f.m4a"}},
      {"", Consolidated{""}},
  };
  for (const auto& c : cases) {
    auto item = read(item_json(R"("Pending")", c.rest));
    // Must be an ASSERT, because the lines below dereference the item, which holds no value after
    // a failed read.
    ASSERT_TRUE(item) << c.rest << ": " << item.error();
    EXPECT_EQ(item->source, c.source) << c.rest;
    EXPECT_EQ(item->retry_count, 0u);
    EXPECT_FALSE(item->recording_uploaded);
    // Written back in the current form only.
    const Json written = *to_json(*item);
    EXPECT_FALSE(written.contains("file_path"));
    EXPECT_FALSE(written.contains("segment_paths"));
  }
}

TEST(QueueRecords, WrittenFormHasEveryKeyInOrder) {
  // The input leaves out the optional keys on purpose, so that the expected text shows each of
  // them written as an explicit null.
  auto item = read(item_json(R"({"Failed":{"error":{"error_type":"Defer","error_reason":"r","occurred_at":5}}})",
                             R"(,"source":{"Segmented":["/a.m4a"]},"retry_count":2,"recording_uploaded":true)"));
  ASSERT_TRUE(item) << item.error();
  // Comparing the dumped text, not parsed values, makes the order of the keys part of the check.
  EXPECT_EQ(to_json(*item)->dump(),
            std::string(R"({"id":")") + kId +
                R"(","status":{"Failed":{"error":{"error_type":"Defer","error_reason":"r","occurred_at":5,"resolved_session_id":null}}},)"
                R"("source":{"Segmented":["/a.m4a"]},"metadata":{"user_set_title":null,"calendar_event_id":null,)"
                R"("user_event_group_id":null,"session_id":null,"start_time":null,"end_time":null,"offline_id":null,)"
                R"("final_filename":null,"origin":null},"created_at":10,"retry_count":2,"recording_uploaded":true})");
}

TEST(QueueRecords, PlainTextErrorOfEarlierVersions) {
  // Taken before the read, because a plain text error carries no time and gets one from the clock
  // while being read. Both sides count whole seconds, so the two may be equal, hence the GE below.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto item = read(item_json(R"({"Failed":{"error":"network down"}})", ""));
  ASSERT_TRUE(item) << item.error();
  ASSERT_TRUE(item->error);
  EXPECT_EQ(item->status, UploadStatus::Failed);
  EXPECT_EQ(item->error->error_type, UploadQueueErrorType::GeneralError);
  EXPECT_EQ(item->error->error_reason, "network down");
  EXPECT_GE(item->error->occurred_at, before);
  EXPECT_FALSE(item->error->resolved_session_id);
  // Writing upgrades the old form: the string comes back out as a full error object.
  EXPECT_TRUE((*to_json(*item))["status"]["Failed"]["error"].is_object());
}

TEST(QueueRecords, OriginsAndRecordingId) {
  // An origin without data is a bare string, while one with data is an object keyed by its name,
  // as in the orphan case below.
  auto saved = read(item_json(R"("Pending")", R"(,"metadata":{"origin":"UserSaved"},"recording_id":"01J")"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->metadata.origin, UploadOrigin(UserSaved{}));
  EXPECT_EQ(saved->recording_id, "01J");
  auto orphan = read(item_json(R"("Completed")", R"(,"metadata":{"origin":{"OrphanRecovery":{}}})"));
  ASSERT_TRUE(orphan) << orphan.error();
  EXPECT_EQ(orphan->metadata.origin, UploadOrigin(OrphanRecovery{}));
  EXPECT_EQ((*to_json(*orphan))["metadata"]["origin"].dump(), R"({"OrphanRecovery":{"stop_reason":null}})");
}

TEST(QueueRecords, UnreadableItems) {
  // An absent "retry_count" or "recording_uploaded" gets a default, but an explicit null is
  // refused. "Failed" as a bare string is refused too, since that status has to carry its error.
  const std::vector<std::string> cases = {
      item_json(R"({"Failed":{"error":{"error_type":"Defer","error_reason":"r"}}})", ""),         // no occurred_at
      item_json(R"({"Failed":{"error":{"error_type":"Later","error_reason":"r","occurred_at":1}}})", ""),
      item_json(R"("Failed")", ""),
      item_json(R"("Paused")", ""),
      item_json(R"("Pending")", R"(,"recording_uploaded":null)"),
      item_json(R"("Pending")", R"(,"retry_count":null)"),
      item_json(R"("Pending")", R"(,"source":"Segmented")"),
      R"({"id":"not-a-uuid","status":"Pending","metadata":{},"created_at":1})",
      std::string(R"({"id":")") + kId + R"(","status":"Pending","metadata":{}})",
  };
  for (const auto& c : cases) EXPECT_FALSE(read(c)) << c;
  EXPECT_EQ(read(item_json(R"({"Failed":{"error":{"error_type":"Later","error_reason":"r","occurred_at":1}}})", "")).error(),
            "data did not match any variant of untagged enum UploadQueueErrorWrapper");
}

TEST(QueueRecords, NonUtf8PathCannotBeWritten) {
  QueueItem item;
  item.id = kId;
  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON string form, and writing
  // reports failure instead of altering the path.
  item.source = Consolidated{"/r/\xff.m4a"};
  EXPECT_FALSE(to_json(item));
}

TEST(QueueRanks, RankAndBackOff) {
  auto failed = [](UploadQueueErrorType type) {
    QueueItem i;
    i.status = UploadStatus::Failed;
    i.error = UploadQueueError{type, "", 0, std::nullopt};
    return i;
  };
  QueueItem pending, uploading, completed;
  uploading.status = UploadStatus::Uploading;
  completed.status = UploadStatus::Completed;
  EXPECT_EQ(processing_rank(pending), 0u);
  EXPECT_EQ(processing_rank(failed(UploadQueueErrorType::UploadRecordingRequestFailed)), 1u);
  EXPECT_EQ(processing_rank(failed(UploadQueueErrorType::GeneralError)), 2u);
  // The largest 32-bit unsigned value puts items that are uploading or completed behind every
  // pending or failed one.
  EXPECT_EQ(processing_rank(uploading), 4294967295u);
  EXPECT_EQ(processing_rank(completed), 4294967295u);
  // The delay doubles from 30 seconds: count 3 gives 30 * 4 = 120. Count 7 would give 1920 and is
  // capped at 1800. Count 40 checks that the cap still holds where plain doubling would no longer
  // fit in 32 bits.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> backoff = {{1, 30}, {2, 60}, {3, 120}, {7, 1800}, {40, 1800}};
  for (const auto& [count, seconds] : backoff) EXPECT_EQ(failed_item_backoff_seconds(count), seconds) << count;
  EXPECT_EQ(merged_file_name("/r/c.m4a"), std::filesystem::path("/r/c.merged.m4a"));
}

TEST(FileNames, SanitizeFilenameComponent) {
  const std::string euro = "\xe2\x82\xac";
  std::string euros40, euros41;
  for (int i = 0; i < 40; ++i) euros40 += euro;
  euros41 = euros40 + euro;
  // Only the last real path component is kept, and unsafe characters become underscores. Trimming
  // follows the cut to 120: 118 b's plus "._cdef" is cut to end in "._", which is then dropped,
  // leaving 118. The limit counts characters, not bytes, so 41 euro signs (123 bytes) pass whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "recording"},
      {"...", "recording"},
      {"___", "recording"},
      {"/", "recording"},
      {"a/b/c", "c"},
      {"name/..", "name"},
      {"Weekly sync: Q3 plan", "Weekly sync_ Q3 plan"},
      {"Q1/Q2 review", "Q2 review"},
      {"::::", "recording"},
      {"  a\tb\x01 ", "a_b"},
      {"x<y>z|w*\"?", "x_y_z_w"},
      {std::string(150, 'a'), std::string(120, 'a')},
      {std::string(118, 'b') + "._cdef", std::string(118, 'b')},
      {euros40, euros40},
      {euros41, euros41},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_filename_component(in), out) << in;
}

TEST(StorageForm, RefusesValuesThatBreakTheFraming) {
  namespace api = services::palvren_api;
  const std::string b = "----palvrenboundaryX";
  // Quotes and slashes are harmless in a field's value. A quote is refused only in field names and
  // file names, as the cases below show.
  EXPECT_FALSE(api::refused_form_value({{"key", "a/b"}, {"policy", "p=\"q\""}}, "01J.m4a", b));
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> refused = {
      {{{"ke\"y", "v"}}, "f"},
      {{{"key", "line\r\nContent-Disposition: x"}}, "f"},
      {{{"key", "has " + b}}, "f"},
      {{}, "a\".m4a"},
      {{}, "a\n.m4a"},
  };
  for (const auto& [fields, name] : refused) EXPECT_TRUE(api::refused_form_value(fields, name, b)) << name;
  EXPECT_EQ(api::storage_upload_limit(10'000'000, std::chrono::seconds(1800)), std::chrono::seconds(1800));
  // The limit grows with size once the given minimum is too short: 500,000,000 over 10,000 seconds
  // is 50,000 per second. At that rate the 10,000,000 above needs only 200 seconds, so the 1800
  // minimum stands.
  EXPECT_EQ(api::storage_upload_limit(500'000'000, std::chrono::seconds(1800)), std::chrono::seconds(10'000));
}

}  // namespace
}  // namespace palvren::upload_queue
