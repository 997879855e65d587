/*
 * Packs the application's log files into a ZIP held in memory, then sends it with a support
 * ticket, uploads it as a crash report or writes it beside the logs. package_logs_into_zip() is
 * the step these share: it picks regular .log files, leaves out those stamped before a cut-off and
 * returns the archive's bytes. A ticket passes the bytes straight to the API client, while a crash
 * report first fetches and checks an upload form and stages the bytes in a temporary file. The
 * cmd_ functions wrap these flows, taking JSON arguments where needed and turning a SupportError
 * into its display text.
 */
#include "support/support_tickets_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "setup_sentry/client.hpp"

namespace palvren::support {
namespace {

namespace fs = std::filesystem;
using Kind = SupportError::Kind;

SupportError error(Kind kind, std::string path, std::string detail = {}) {
  return SupportError{kind, std::move(path), std::move(detail)};
}

// Walks the text one character at a time: the high bits of the lead byte tell how many
// continuation bytes (10xxxxxx) must follow. A continuation byte in the lead position matches no
// branch and fails. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
    } else {
      return false;
    }
    // i + extra is the index of the character's last byte. A three-byte lead at 0 in a two-byte
    // text gives 0 + 2 >= 2 and is refused before the loop could read past the end.
    if (extra != 0 && i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Ignores case, so "app.LOG" counts too.
bool has_log_extension(const fs::path& name) {
  const std::string ext = name.extension().string();  // ".log"; a bare ".log" has none
  if (ext.size() != 4) return false;
  for (std::size_t i = 1; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(ext[i])) != "log"[i - 1]) return false;
  }
  return true;
}

// Seconds of a date-time without zone, for comparisons only.
std::optional<std::int64_t> naive_seconds_of_stamp(std::string_view stem) {
  // The stamp is the first 19 characters, as in "2024-03-05_14-30-00"; whatever follows it in the
  // stem is ignored. Shorter stems carry no stamp.
  if (stem.size() < 19 || !valid_utf8(stem.substr(0, 19))) return std::nullopt;
  const std::string head(stem.substr(0, 19));
  std::tm tm{};
  const char* end = ::strptime(head.c_str(), "%Y-%m-%d_%H-%M-%S", &tm);
  // strptime returns where it stopped, so anything but the terminator means the 19 characters were
  // not a full stamp.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC and applies no zone or daylight rule. naive_local_seconds()
  // does the same with the local clock, which makes the two numbers comparable.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The local wall clock read as if it were UTC: 14:30 in a zone two hours ahead gives the number
// for 14:30 UTC, not 12:30. Compare it only with naive_seconds_of_stamp(), never with a real
// time_t.
std::int64_t naive_local_seconds(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  return static_cast<std::int64_t>(::timegm(&local));
}

// Owns one reference to a libzip source and drops it on every way out of the scope.
struct ZipSource {
  zip_source_t* source = nullptr;
  ~ZipSource() {
    if (source) zip_source_free(source);
  }
};

// The text belongs to the archive, so it must be copied out before zip_discard() frees the
// archive; callers here take it first.
std::string zip_error_text(zip_t* archive) { return archive ? zip_strerror(archive) : "zip error"; }

// Writes `bytes` to a new file "<folder>/.<name>.<random>" (owner-only) and
// returns its path; nothing is left behind on failure.
tl::expected<fs::path, std::string> stage_archive(const fs::path& folder, const std::string& name, std::string_view bytes) {
  std::string path = (folder / ("." + name + ".XXXXXX")).string();
  // mkostemp replaces the six X's inside `path` itself, so afterwards `path` holds the real name.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  int failure = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    // An interrupted write is repeated from the same place; a short write moves `at` forward and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closing can be the first call to report a failed write, so its result counts, but an earlier
  // error is kept as the cause.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return tl::unexpected(std::string(std::strerror(failure)));
  }
  return fs::path(path);
}

}  // namespace

std::string SupportError::display() const {
  switch (kind) {
    case Kind::ReadLogDir: return fmt::format("failed to read log directory {}: {}", path, detail);
    case Kind::ReadFile: return fmt::format("failed to read {}: {}", path, detail);
    case Kind::WriteFile: return fmt::format("failed to write {}: {}", path, detail);
    case Kind::InvalidFilename: return fmt::format("invalid filename: {}", path);
    case Kind::NoLogFiles: return fmt::format("no .log files found in {}", path);
    case Kind::Zip: return fmt::format("zip error: {}", detail);
    case Kind::ResolveLogDir: return fmt::format("failed to resolve log directory: {}", detail);
    case Kind::Api: return fmt::format("API error: {}", detail);
  }
  return detail;
}

// nullopt when no AuthManager is registered or it has no current user; file names then go without
// an id.
std::optional<std::string> user_id_from_app(const shell::App& app) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth) return std::nullopt;
  auto user = auth->get_current_user();
  if (!user) return std::nullopt;
  return user->id;
}

// Prefix "logs" and id "a/b" on 5 March 2024 give "2024-03-05-a_b-logs.zip", or
// "2024-03-05-logs.zip" without an id. The date is local. A slash in the id is replaced because
// callers join the name to a folder, where it would read as a subfolder.
std::string generate_zip_filename(std::string_view prefix, const std::optional<std::string>& user_id, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  if (!user_id) return fmt::format("{}-{}.zip", date, prefix);
  std::string id = *user_id;
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return fmt::format("{}-{}-{}.zip", date, id, prefix);
}

std::string generate_zip_filename(std::string_view prefix, const std::optional<std::string>& user_id) {
  return generate_zip_filename(prefix, user_id, std::time(nullptr));
}

// libzip writes entry times in local time, so this shifts a time until its local reading shows the
// UTC fields. In a zone two hours ahead, 12:00 UTC becomes the time_t of 12:00 local (10:00 UTC),
// and the entry says 12:00.
std::time_t zip_time_for_utc(std::time_t utc) {
  std::tm fields{};
  ::gmtime_r(&utc, &fields);
  // Lets mktime work out daylight saving for that date; the 0 left by gmtime_r would claim
  // standard time and put summer dates an hour off.
  fields.tm_isdst = -1;
  return ::mktime(&fields);
}

tl::expected<std::string, SupportError> package_logs_into_zip(const fs::path& log_dir, std::optional<std::uint32_t> days) {
  return package_logs_into_zip(log_dir, days, std::time(nullptr));
}

tl::expected<std::string, SupportError> package_logs_into_zip(const fs::path& log_dir, std::optional<std::uint32_t> days,
                                                              std::time_t now) {
  std::optional<std::int64_t> cut_off;
  // Counted back from the local wall clock, because the stamps in file names have no zone. Five
  // days take off 432000 seconds; without `days` there is no cut-off and old logs go in too.
  if (days) cut_off = naive_local_seconds(now) - static_cast<std::int64_t>(*days) * 86400;

  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return tl::unexpected(error(Kind::ReadLogDir, log_dir.string(), ec.message()));

  zip_error_t zerr;
  zip_error_init(&zerr);
  ZipSource buffer{zip_source_buffer_create(nullptr, 0, 0, &zerr)};
  if (!buffer.source) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return tl::unexpected(error(Kind::Zip, {}, text));
  }
  // The archive takes over one reference when it opens and drops it when it is closed or
  // discarded. This second one keeps the buffer alive so the finished bytes can be read after
  // zip_close().
  zip_source_keep(buffer.source);
  zip_t* archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &zerr);
  if (!archive) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    // A failed open takes no reference, so both are still held here: this call drops one and
    // ZipSource drops the other.
    zip_source_free(buffer.source);  // the reference kept above
    return tl::unexpected(error(Kind::Zip, {}, text));
  }
  zip_error_fini(&zerr);

  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      zip_discard(archive);
      return tl::unexpected(error(Kind::ReadLogDir, log_dir.string(), ec.message()));
    }
    const fs::path path = it->path();
    const fs::path name = path.filename();
    if (!has_log_extension(name)) continue;
    // Regular files only: a link is not followed and a folder is passed over.
    std::error_code type_ec;
    const auto status = fs::symlink_status(path, type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    if (cut_off) {
      const std::string stem = name.stem().string();
      // Only a readable stamp earlier than the cut-off leaves a file out. A name without a stamp,
      // such as "app.log", is kept whatever its age, and so is a stamp equal to the cut-off.
      if (auto stamp = naive_seconds_of_stamp(stem); stamp && *stamp < *cut_off) continue;
    }
    const std::string file_name = name.string();
    // Entry names are stored as UTF-8, so a name that is not ends the whole packaging, unlike an
    // unreadable file, which is passed over.
    if (!valid_utf8(file_name)) {
      zip_discard(archive);
      return tl::unexpected(error(Kind::InvalidFilename, path.string()));
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // For an empty file this sets the fail state of `bytes`, not of `in`, so the file still goes
    // in as an empty entry.
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      log::warn(kTarget, "skipping unreadable log file {}: {}", path.string(), std::strerror(errno));
      continue;
    }
    std::string data = bytes.str();
    // libzip reads the data only in zip_close(), long after `data` is gone, so it needs its own
    // copy. The copy comes from malloc because the final 1 passed to zip_source_buffer() makes
    // libzip release it with free(). At least one byte is asked for, since malloc(0) may return
    // null and would look like lack of memory.
    void* copy = std::malloc(data.size() ? data.size() : 1);
    if (!copy) {
      zip_discard(archive);
      return tl::unexpected(error(Kind::Zip, {}, "out of memory"));
    }
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* file_source = zip_source_buffer(archive, copy, data.size(), 1);
    if (!file_source) {
      std::free(copy);
      std::string text = zip_error_text(archive);
      zip_discard(archive);
      return tl::unexpected(error(Kind::Zip, {}, text));
    }
    // On success the archive owns the source and its copy. On failure they are still ours, and
    // freeing the source frees the copy as well.
    const zip_int64_t index = zip_file_add(archive, file_name.c_str(), file_source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(file_source);
      std::string text = zip_error_text(archive);
      zip_discard(archive);
      return tl::unexpected(error(Kind::Zip, {}, text));
    }
    // The entry time: the modification time in UTC (2-second steps), or
    // the packaging time when it cannot be read or is outside 1980-2107.
    std::time_t utc = now;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      std::tm fields{};
      ::gmtime_r(&st.st_mtime, &fields);
      if (fields.tm_year + 1900 >= 1980 && fields.tm_year + 1900 <= 2107) utc = st.st_mtime;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // A Unix entry keeps its file mode in the upper 16 bits of the external attributes: S_IFREG |
    // 0644 is 0x81A4, stored as 0x81A40000. The file's real permissions are not carried over.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0 ||
        zip_file_set_mtime(archive, i, zip_time_for_utc(utc), 0) != 0) {
      std::string text = zip_error_text(archive);
      zip_discard(archive);
      return tl::unexpected(error(Kind::Zip, {}, text));
    }
    ++count;
  }
  // Reached for an empty folder and also when the files found were all too old, not regular or
  // unreadable.
  if (count == 0) {
    zip_discard(archive);
    return tl::unexpected(error(Kind::NoLogFiles, log_dir.string()));
  }
  // The entries are compressed and written to the buffer here. After success `archive` must not be
  // touched again; after a failure it is still open and has to be discarded.
  if (zip_close(archive) != 0) {
    std::string text = zip_error_text(archive);
    zip_discard(archive);
    return tl::unexpected(error(Kind::Zip, {}, text));
  }
  std::string out;
  if (zip_source_open(buffer.source) != 0) return tl::unexpected(error(Kind::Zip, {}, "failed to read the archive"));
  // The length is found by going to the end and asking for the position, then the source is
  // rewound for one read of everything.
  zip_source_seek(buffer.source, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer.source);
  zip_source_seek(buffer.source, 0, SEEK_SET);
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  // A failed tell gives -1: nothing is read, and 0 differs from -1 in the check below, so the
  // failure is still reported.
  const zip_int64_t read = size > 0 ? zip_source_read(buffer.source, out.data(), out.size()) : 0;
  zip_source_close(buffer.source);
  if (read != size) return tl::unexpected(error(Kind::Zip, {}, "failed to read the archive"));
  log::info(kTarget, "Packaged {} log files into ZIP ({} bytes)", count, out.size());
  return out;
}

// Run before any byte is uploaded. Field and file names stand in quotes in the header lines of a
// multipart form, where a quote or line break would end the name early. The https test is
// case-sensitive.
tl::expected<void, std::string> check_upload_form(const apis::PresignPostResp& form, std::string_view file_name) {
  if (!form.url.starts_with("https://")) return tl::unexpected(std::string("upload address is not https"));
  auto bad = [](std::string_view text) { return text.find_first_of("\"\r\n") != std::string_view::npos; };
  for (const auto& [name, value] : form.fields) {
    if (bad(name)) return tl::unexpected(fmt::format("invalid form field name: {:?}", name));
  }
  if (bad(file_name)) return tl::unexpected(std::string("invalid file name"));
  return {};
}

// Takes both {"id": 7, "value": "x"} and [7, "x"]; further keys of an object are ignored.
tl::expected<services::palvren_api::CustomFieldValue, std::string> read_custom_field(const nlohmann::json& value) {
  nlohmann::json id;
  nlohmann::json text;
  if (value.is_object()) {
    if (!value.contains("id") || !value.contains("value")) return tl::unexpected(std::string("missing field `id` or `value`"));
    id = value["id"];
    text = value["value"];
  } else if (value.is_array() && value.size() == 2) {
    id = value[0];
    text = value[1];
  } else {
    return tl::unexpected(std::string("expected a custom field"));
  }
  // A whole number may be held as signed or unsigned, so a signed one is also tested for being
  // negative before it is read as unsigned. 7.0 is a floating-point value and is refused.
  if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0)) {
    return tl::unexpected(std::string("invalid custom field id"));
  }
  if (!text.is_string()) return tl::unexpected(std::string("invalid custom field value"));
  return services::palvren_api::CustomFieldValue{id.get<std::uint64_t>(), text.get<std::string>()};
}

rt::Task<tl::expected<std::vector<apis::ZendeskTicketField>, SupportError>> get_ticket_fields(shell::App app) {
  auto client = services::palvren_api::PalvrenApiClient::from_app(app);
  auto fields_task = client->get_zendesk_ticket_fields();
  auto fields = co_await std::move(fields_task);
  if (!fields) {
    SupportError e = error(Kind::Api, {}, fields.error());
    log::error(kTarget, "get_ticket_fields failed: {}", e.display());
    co_return tl::unexpected(std::move(e));
  }
  co_return std::move(*fields);
}

// Packs the logs, then sends them with the ticket in one request. The logs are a required part:
// when packaging fails, even with NoLogFiles, no ticket is sent.
rt::Task<tl::expected<void, SupportError>> submit_support_ticket(
    shell::App app, std::string subject, std::string description,
    std::optional<std::vector<services::palvren_api::CustomFieldValue>> custom_fields, std::vector<std::string> tags) {
  log::info(kTarget, "submit_support_ticket: starting (subject={:?})", subject);
  auto log_dir = app.path().app_log_dir();
  if (!log_dir) co_return tl::unexpected(error(Kind::ResolveLogDir, {}, log_dir.error()));
  log::debug(kTarget, "Log directory: {}", log_dir->string());
  log::info(kTarget, "Packaging logs for support ticket...");
  auto archive = package_logs_into_zip(*log_dir);
  if (!archive) co_return tl::unexpected(archive.error());
  const std::string name = generate_zip_filename("logs", user_id_from_app(app));
  // The size is logged here because the archive is moved into the request just below.
  log::info(kTarget, "Submitting support request with {} ({} bytes)...", name, archive->size());
  auto client = services::palvren_api::PalvrenApiClient::from_app(app);
  auto sent_task = client->submit_zendesk_request(std::move(subject), std::move(description),
                                                      std::move(custom_fields), std::move(tags), std::move(*archive), name);
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return tl::unexpected(error(Kind::Api, {}, sent.error()));
  log::info(kTarget, "Support request submitted successfully");
  co_return tl::expected<void, SupportError>{};
}

// Packs the logs, asks the API for an upload form, checks it, stages the archive on disk and
// uploads it from there. A failure before staging leaves no file behind.
rt::Task<tl::expected<void, SupportError>> submit_crash_report(shell::App app) {
  log::info(kTarget, "submit_crash_report: starting");
  auto log_dir = app.path().app_log_dir();
  if (!log_dir) co_return tl::unexpected(error(Kind::ResolveLogDir, {}, log_dir.error()));
  log::info(kTarget, "Packaging recent logs for crash report...");
  // Leaves out logs stamped more than five days ago; logs without a stamp still go in.
  auto archive = package_logs_into_zip(*log_dir, 5);
  if (!archive) co_return tl::unexpected(archive.error());
  const std::string name = generate_zip_filename("crash_logs", user_id_from_app(app));
  log::info(kTarget, "Uploading crash report {} ({} bytes)...", name, archive->size());
  auto client = services::palvren_api::PalvrenApiClient::from_app(app);
  auto form_task = client->generate_presigned_post("/crash-reports/generate-presigned-post", {});
  auto form = co_await std::move(form_task);
  if (!form) co_return tl::unexpected(error(Kind::Api, {}, form.error()));
  if (auto checked = check_upload_form(*form, name); !checked) co_return tl::unexpected(error(Kind::Api, {}, checked.error()));
  // Used only in the messages after the upload, so a form without a key does not stop the report.
  std::string key = "unknown";
  if (auto it = form->fields.find("key"); it != form->fields.end()) key = it->second;
  // The storage upload streams a file: the archive goes into a private one
  // beside the logs for the upload's length.
  auto staged = stage_archive(*log_dir, name, *archive);
  if (!staged) co_return tl::unexpected(error(Kind::WriteFile, (*log_dir / name).string(), staged.error()));
  // The bytes are on disk now; this gives their memory back before the upload is awaited.
  archive->clear();
  archive->shrink_to_fit();
  std::function<void(std::uint8_t)> ignore_progress = [](std::uint8_t) {};
  auto uploading = client->s3_multipart_post(form->url, form->fields, name, staged->string(), ignore_progress);
  auto uploaded = co_await std::move(uploading);
  std::error_code removed;
  // Comes before the result is looked at, so the staged file goes whether or not the upload
  // worked. A failed removal is ignored and does not fail the report.
  fs::remove(*staged, removed);
  if (!uploaded) co_return tl::unexpected(error(Kind::Api, {}, uploaded.error()));
  sentry::capture_message(fmt::format("Crash report uploaded: key={}", key), sentry::Level::Warning);
  log::info(kTarget, "Crash report uploaded successfully (key={})", key);
  co_return tl::expected<void, SupportError>{};
}

rt::Task<tl::expected<nlohmann::json, std::string>> cmd_get_ticket_fields(shell::App app) {
  auto fields_task = get_ticket_fields(app);
  auto fields = co_await std::move(fields_task);
  if (!fields) co_return tl::unexpected(fields.error().display());
  co_return nlohmann::json(apis::to_json(*fields));
}

rt::Task<tl::expected<nlohmann::json, std::string>> cmd_submit_support_ticket(shell::App app, nlohmann::json args) {
  // A missing key, null and a value of another type all give nullopt. find() on JSON that is not
  // an object returns end(), so such arguments end in the "required" error.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto subject = text("subject");
  auto description = text("description");
  if (!subject || !description) co_return tl::unexpected(std::string("invalid args: `subject` and `description` are required"));
  std::optional<std::vector<services::palvren_api::CustomFieldValue>> custom;
  if (auto it = args.find("customFields"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) co_return tl::unexpected(std::string("invalid args `customFields`: expected an array"));
    // Created before the loop so that an empty array gives an empty list, while an absent or null
    // `customFields` stays nullopt.
    custom.emplace();
    for (const auto& entry : *it) {
      auto field = read_custom_field(entry);
      if (!field) co_return tl::unexpected("invalid args `customFields`: " + field.error());
      custom->push_back(std::move(*field));
    }
  }
  // Unlike `customFields`, tags must be given, if only as an empty array.
  auto tags_it = args.find("tags");
  if (tags_it == args.end() || !tags_it->is_array()) co_return tl::unexpected(std::string("invalid args `tags`: expected an array"));
  std::vector<std::string> tags;
  for (const auto& tag : *tags_it) {
    if (!tag.is_string()) co_return tl::unexpected(std::string("invalid args `tags`: expected strings"));
    tags.push_back(tag.get<std::string>());
  }
  auto sent_task = submit_support_ticket(app, std::move(*subject), std::move(*description), std::move(custom), std::move(tags));
  auto sent = co_await std::move(sent_task);
  if (!sent) {
    log::error(kTarget, "submit_support_ticket failed: {}", sent.error().display());
    co_return tl::unexpected(sent.error().display());
  }
  co_return nlohmann::json(nullptr);
}

// Leaves the ZIP in the log folder and returns null rather than its path. The name holds only the
// date and user id, so a second run on the same day replaces the first file.
rt::Task<tl::expected<nlohmann::json, std::string>> cmd_package_logs(shell::App app) {
  auto log_dir = app.path().app_log_dir();
  if (!log_dir) co_return tl::unexpected(error(Kind::ResolveLogDir, {}, log_dir.error()).display());
  auto archive = package_logs_into_zip(*log_dir);
  if (!archive) co_return tl::unexpected(archive.error().display());
  const std::string name = generate_zip_filename("logs", user_id_from_app(app));
  const fs::path target = *log_dir / name;
  // Written under another name and then renamed within the same folder, so the final name never
  // shows a half-written archive.
  const fs::path partial = *log_dir / ("." + name + ".part");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(archive->data(), static_cast<std::streamsize>(archive->size()));
    // Closing flushes the buffered rest, so an error such as a full disk shows in the test of
    // `out` before the rename.
    out.close();
    std::error_code ec;
    if (!out) {
      fs::remove(partial, ec);
      co_return tl::unexpected(error(Kind::WriteFile, target.string(), std::strerror(errno)).display());
    }
    fs::rename(partial, target, ec);
    if (ec) {
      fs::remove(partial, ec);
      co_return tl::unexpected(error(Kind::WriteFile, target.string(), ec.message()).display());
    }
  }
  log::info(kTarget, "Wrote {} ({} bytes) to {}", name, archive->size(), target.string());
  co_return nlohmann::json(nullptr);
}

rt::Task<tl::expected<nlohmann::json, std::string>> cmd_submit_crash_report(shell::App app) {
  auto sent_task = submit_crash_report(app);
  auto sent = co_await std::move(sent_task);
  if (!sent) {
    log::error(kTarget, "submit_crash_report failed: {}", sent.error().display());
    co_return tl::unexpected(sent.error().display());
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace palvren::support
