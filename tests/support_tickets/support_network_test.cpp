// The support calls against the loopback backend and object store: the
// ticket fields, a support request carrying the packaged logs, and a crash
// report uploaded through a presigned form (what reaches the server, and
// what is refused before anything is sent).
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"
#include "support/support_tickets_client.hpp"

namespace palvren {
namespace {

namespace fs = std::filesystem;
using palvren::testing::ApiApp;
using palvren::testing::Request;
using palvren::testing::Response;

// One decoded form part. An absent `filename` marks a plain field, which differs from a file part
// sent with an empty name.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> parse_multipart(const Request& request) {
  const std::string type = request.header("Content-Type");
  const auto at = type.find("boundary=");
  EXPECT_NE(at, std::string::npos) << type;
  // EXPECT_NE records the failure but lets the function go on, so the missing boundary needs its
  // own way out before `at` is used.
  if (at == std::string::npos) return {};
  // Skips the 9 characters of "boundary=" and takes the rest of the header, so the boundary has to
  // be unquoted and the last parameter. "multipart/form-data; boundary=abc" gives the delimiter
  // "--abc".
  const std::string delimiter = "--" + type.substr(at + 9);
  std::vector<Part> parts;
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  // At the top of each round `pos` stands on the first dash of a delimiter.
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
    pos += 2;                                     // CRLF
    const auto head_end = body.find("\r\n\r\n", pos);
    // The line break ahead of a delimiter belongs to the delimiter and not to the data, so it is
    // part of the search text. When `head_end` is npos this search finds nothing either, and the
    // check below covers both.
    const auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "malformed multipart body";
      return parts;
    }
    Part part;
    std::string_view head(body.data() + pos, head_end - pos);
    // Returns the text between `key` and the next double quote, or nullopt without the key. The
    // first match counts, and name=" also occurs inside filename=", so the part's name has to
    // stand ahead of its file name.
    auto field = [&](std::string_view key) -> std::optional<std::string> {
      const auto k = head.find(key);
      if (k == std::string_view::npos) return std::nullopt;
      const auto start = k + key.size();
      return std::string(head.substr(start, head.find('"', start) - start));
    };
    part.name = field("name=\"").value_or("");
    part.filename = field("filename=\"");
    // The value starts 14 characters on, after "Content-Type: ". `head` stops short of the blank
    // line, so for the last header the search for a line end gives npos; the count is then huge
    // and substr cuts it at the end of `head`.
    if (const auto ct = head.find("Content-Type: "); ct != std::string_view::npos) {
      part.content_type = std::string(head.substr(ct + 14, head.find("\r\n", ct) - ct - 14));
    }
    // The 4 skipped bytes are the blank line's two line breaks. The data is copied by length, so
    // zero bytes and line breaks inside an archive survive.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Steps over the line break only, which puts `pos` back on the delimiter's first dash for the
    // next round.
    pos = next + 2;
  }
  return parts;
}

// Entry names and contents of a ZIP archive.
std::map<std::string, std::string> zip_contents(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `bytes`, which must
  // outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << "not a ZIP archive";
  if (!archive) {
    // A failed open leaves the source with the caller. After a successful one the archive owns it,
    // and zip_discard releases both.
    zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // `st.size` is the uncompressed size, so a single read fills the whole buffer.
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, data.data(), st.size);
    zip_fclose(file);
    out[st.name] = std::move(data);
  }
  zip_discard(archive);
  return out;
}

// Gives each test an application of its own with a signed-in user and an existing log folder. The
// token "access-1" and the user id "u-42" set here come back in the expected Authorization headers
// and archive names.
class SupportNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = *app_.app().path().app_log_dir();
    fs::create_directories(log_dir_);
    app_.sign_in("access-1", "refresh-1", palvren::testing::make_user("u-42"));
  }
  void write_log(const std::string& name, std::string_view text) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before a command packages it. An existing file of that name is replaced.
    std::ofstream(log_dir_ / name, std::ios::binary) << text;
  }
  // The files left in the log folder (no staged archive may stay behind).
  std::vector<std::string> log_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(log_dir_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  ApiApp app_;
  fs::path log_dir_;
};

// The backend wraps the list in an object under "fields", while the command hands out the bare
// array.
TEST_F(SupportNetwork, TicketFieldsComeBackInTheCommandsForm) {
  app_.server().on("GET", "/integrations/zendesk/ticket-fields",
                   Response::json(R"({"fields":[{"id":7,"title":"Topic","options":[{"name":"Audio","value":"audio"}]}]})"));
  auto fields = app_.run(support::cmd_get_ticket_fields(app_.app()));
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(*fields, nlohmann::json::parse(R"([{"id":7,"title":"Topic","options":[{"name":"Audio","value":"audio"}]}])"));
  EXPECT_EQ(app_.only_request("/integrations/zendesk/ticket-fields").header("Authorization"), "Bearer access-1");

  // From here on the same path answers 503, which has to arrive as an error text and not as an
  // empty list.
  app_.server().on("GET", "/integrations/zendesk/ticket-fields", Response::text("down", 503));
  auto failed = app_.run(support::cmd_get_ticket_fields(app_.app()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("API error: "), std::string::npos) << failed.error();
}

TEST_F(SupportNetwork, ASupportRequestCarriesItsFieldsAndTheLogArchive) {
  write_log("Palvren.log", "today's lines\n");
  // The upper-case extension has to be packaged too: the match ignores case.
  write_log("older.LOG", "older lines\n");
  write_log("notes.txt", "not a log\n");
  // The folder and the link carry a matching name, so only a check of the file type keeps them
  // out. The link leads to an existing text file; following it would add a third entry to the
  // archive.
  fs::create_directory(log_dir_ / "old.log");
  fs::create_symlink(log_dir_ / "notes.txt", log_dir_ / "linked.log");
  app_.server().on("POST", "/integrations/zendesk/requests", Response::json("{}", 201));

  // In these braces a list made up of pairs with a string first becomes an object and other lists
  // become arrays. The extra pair round the custom field therefore makes an array of one object,
  // and the tags an array of two strings.
  const nlohmann::json args = {{"subject", "Recording stopped"},
                               {"description", "It stopped after a minute."},
                               {"customFields", {{{"id", 7}, {"value", "audio"}}}},
                               {"tags", {"desktop", "linux"}}};
  auto sent = app_.run(support::cmd_submit_support_ticket(app_.app(), args));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_null());

  const Request request = app_.only_request("/integrations/zendesk/requests");
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  const auto parts = parse_multipart(request);
  std::map<std::string, Part> by_name;
  // The map used for lookups sorts by name and merges duplicates, so the order sent is kept
  // separately. A part sent twice would show up here.
  std::vector<std::string> order;
  for (const auto& part : parts) {
    order.push_back(part.name);
    by_name[part.name] = part;
  }
  // The argument names change on the way: "description" is sent as "comment_body" and
  // "customFields" as "custom_fields". The last two parts each hold one JSON text.
  EXPECT_EQ(order, (std::vector<std::string>{"subject", "comment_body", "file", "custom_fields", "tags"}));
  EXPECT_EQ(by_name["subject"].data, "Recording stopped");
  EXPECT_EQ(by_name["comment_body"].data, "It stopped after a minute.");
  EXPECT_EQ(nlohmann::json::parse(by_name["custom_fields"].data), nlohmann::json::parse(R"([{"id":7,"value":"audio"}])"));
  EXPECT_EQ(nlohmann::json::parse(by_name["tags"].data), nlohmann::json::parse(R"(["desktop","linux"])"));
  const Part& file = by_name["file"];
  // Has to stop the test here, as the next line dereferences the optional.
  ASSERT_TRUE(file.filename);
  EXPECT_EQ(*file.filename, support::generate_zip_filename("logs", std::string("u-42")));
  EXPECT_EQ(file.content_type, "application/zip");
  // Regular log files only: not the folder, the link or the text file.
  EXPECT_EQ(zip_contents(file.data),
            (std::map<std::string, std::string>{{"Palvren.log", "today's lines\n"}, {"older.LOG", "older lines\n"}}));

  // The backend refusing the request is the command's error.
  app_.server().on("POST", "/integrations/zendesk/requests", Response::text("bad", 422));
  auto refused = app_.run(support::cmd_submit_support_ticket(app_.app(), args));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("zendesk request failed"), std::string::npos) << refused.error();
}

// The upload takes two steps: the signed-in backend hands out a URL with form fields, then the
// archive is posted to that URL with those fields. The URL leads back to the loopback server, so
// both requests can be inspected.
TEST_F(SupportNetwork, ACrashReportGoesToTheStorageFormAndNothingStaysBehind) {
  write_log("Palvren.log", "the crash\n");
  app_.server().on("POST", "/crash-reports/generate-presigned-post",
                   Response::json(nlohmann::json{{"url", app_.server().url("/storage")},
                                                 {"fields", {{"key", "crash/u-42/report.zip"}, {"policy", "p1"}}}}
                                      .dump()));
  app_.server().on("POST", "/storage", Response::status_only(204));
  // Taken after the log is written and before the command runs, so a difference later can come
  // only from the command.
  const auto before = log_folder();

  auto sent = app_.run(support::cmd_submit_crash_report(app_.app()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_null());
  EXPECT_EQ(app_.only_request("/crash-reports/generate-presigned-post").header("Authorization"), "Bearer access-1");
  const Request upload = app_.only_request("/storage");
  // No credentials of the application go to object storage.
  EXPECT_FALSE(upload.headers.contains("Authorization"));
  // The body goes out with its exact length announced in advance.
  EXPECT_EQ(upload.header("Content-Length"), std::to_string(upload.body.size()));
  const auto parts = parse_multipart(upload);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "key");
  EXPECT_EQ(parts[0].data, "crash/u-42/report.zip");
  EXPECT_EQ(parts[1].name, "policy");
  // The file follows the signed fields, because S3-style storage ignores form fields that come
  // after it.
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, support::generate_zip_filename("crash_logs", std::string("u-42")));
  EXPECT_EQ(zip_contents(parts[2].data), (std::map<std::string, std::string>{{"Palvren.log", "the crash\n"}}));
  EXPECT_EQ(log_folder(), before);  // the archive staged for the upload is gone

  // Object storage refusing: the status and its body in the error; nothing left.
  app_.server().on("POST", "/storage", Response::text("<Error>AccessDenied</Error>", 403));
  auto refused = app_.run(support::cmd_submit_crash_report(app_.app()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("s3 upload failed: status=403"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("<Error>AccessDenied</Error>"), std::string::npos) << refused.error();
  EXPECT_EQ(log_folder(), before);
}

// Every row has to fail without an upload, but at different points: the empty folder before a form
// is requested, the others once the form has arrived.
TEST_F(SupportNetwork, CrashReportsThatCannotBeSentSafelySendNothing) {
  struct Row {
    const char* name;
    nlohmann::json form;  // null: no log file, no form asked for
  };
  const std::string storage = app_.server().url("/storage");
  // A field name lands between quotes in a part's header. A quote inside it would end the name
  // early, and a line break would start a header line of its own.
  const std::vector<Row> rows = {
      {"no log file", nullptr},
      {"plain http form", {{"url", "http://127.0.0.1:1/storage"}, {"fields", {{"key", "k"}}}}},
      {"quote in a field name", {{"url", storage}, {"fields", {{"ke\"y", "k"}}}}},
      {"line break in a field name", {{"url", storage}, {"fields", {{"key\r\nX-Evil: 1", "k"}}}}},
  };
  app_.server().on("POST", "/storage", Response::status_only(204));
  for (const Row& row : rows) {
    // Forgets the previous row's requests, so the counts below belong to this row alone.
    app_.server().clear_requests();
    if (row.form.is_null()) {
      fs::remove_all(log_dir_);
      // The folder is made again so that the row meets an empty folder and not a missing one.
      fs::create_directories(log_dir_);
    } else {
      write_log("Palvren.log", "lines\n");
      app_.server().on("POST", "/crash-reports/generate-presigned-post", Response::json(row.form.dump()));
    }
    auto sent = app_.run(support::cmd_submit_crash_report(app_.app()));
    EXPECT_FALSE(sent) << row.name;
    EXPECT_EQ(app_.server().request_count("/storage"), 0u) << row.name;
    // One form request for a row with a form shows that the refusal came from looking at the form;
    // zero shows that the logs are gathered first.
    EXPECT_EQ(app_.server().request_count("/crash-reports/generate-presigned-post"), row.form.is_null() ? 0u : 1u)
        << row.name;
  }
}

}  // namespace
}  // namespace palvren
