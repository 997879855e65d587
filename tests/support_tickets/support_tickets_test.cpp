// Log archives: what is packaged (regular "*.log" files only), how (names,
// sizes, UTC times in two time zones, mode, Deflate), the day window, the
// archive names and the checks on an upload form.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/support_tickets_client.hpp"
#include "support/temp_home.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren {
namespace {

namespace fs = std::filesystem;
using support::SupportError;

// What the tests compare for one archive entry: contents, time, compression method and Unix file
// mode.
struct ZipEntry {
  std::string data;
  std::time_t mtime = 0;  // as libzip reads it back (local interpretation)
  zip_uint16_t method = 0;
  zip_uint32_t mode = 0;
};

std::map<std::string, ZipEntry> read_zip(const std::string& bytes) {
  std::map<std::string, ZipEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  // The expectation above does not end the function, and the loop below needs an open archive.
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry;
    entry.mtime = st.mtime;
    entry.method = st.comp_method;
    zip_uint8_t os = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &os, &entry.mode);
    // The Unix mode sits in the upper 16 bits of the external attributes: 0x81A40000 becomes
    // 0x81A4, which is octal 100644, a regular file with mode 0644.
    entry.mode >>= 16;
    entry.data.resize(st.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.data.data(), st.size);
    zip_fclose(file);
    out[st.name] = std::move(entry);
  }
  zip_discard(archive);
  return out;
}

// Runs `body` in a child process whose effective capabilities lack the two
// that let root read any file; its exit code (-1: it did not exit).
int without_read_override(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The capabilities are given up in the child alone, so the test process keeps its own. The child
  // leaves through _exit, which skips the exit handlers and static destructors inherited from the
  // test program. Codes 90 and 91 mark a failed setup, apart from the codes `body` returns.
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the 64 capability bits over two 32-bit words, hence the array of two
    // below.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
    // The capability number picks the word and the bit: CAP_DAC_OVERRIDE is 1 and
    // CAP_DAC_READ_SEARCH is 2, so bits 1 and 2 of word 0 are cleared.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only that case is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Switches the process's time zone for a scope. The setting is global, so it also affects other
// code that converts local times meanwhile.
struct ScopedTimeZone {
  std::optional<std::string> previous;
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string, because the setenv below may invalidate the pointer from getenv. An
    // unset variable stays nullopt, and the destructor then removes TZ instead of setting it to an
    // empty value.
    if (const char* tz = std::getenv("TZ")) previous = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous) {
      ::setenv("TZ", previous->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
};

TEST(LogArchive, RoundTripKeepsNamesBytesUtcTimesAndMode) {
  palvren::testing::TempHome home;
  const fs::path logs = home.path() / "logs";
  fs::create_directories(logs);
  write_file(logs / "app.log", std::string(10'000, 'a'));
  write_file(logs / "APP2.LOG", "second");
  write_file(logs / "notes.txt", "not a log");
  write_file(logs / "a.log.1", "rotated");
  // For std::filesystem a name that is just a dot and letters has no extension, so this file does
  // not count as a log.
  write_file(logs / ".log", "no extension");
  fs::create_directory(logs / "old.log");                 // a folder: passed over
  fs::create_symlink("/etc/hostname", logs / "link.log");  // a link: not followed
  const std::time_t mtime = 1'718'020'801;                 // 2024-06-10 12:00:01 UTC
  for (const char* name : {"app.log", "APP2.LOG"}) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs / name).c_str(), times, 0), 0);
  }
  // POSIX zone strings count westwards: "EST5" is 5 hours behind UTC and "IST-5:30" is 5 and a
  // half hours ahead. Storing local time would give 07:00 and 17:30 instead of 12:00.
  for (const char* zone : {"EST5", "IST-5:30"}) {
    ScopedTimeZone tz(zone);
    auto archive = support::package_logs_into_zip(logs);
    ASSERT_TRUE(archive) << archive.error().display();
    auto entries = read_zip(*archive);
    ASSERT_EQ(entries.size(), 2u) << zone;
    EXPECT_EQ(entries["app.log"].data, std::string(10'000, 'a'));
    EXPECT_EQ(entries["APP2.LOG"].data, "second");
    EXPECT_EQ(entries["app.log"].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries["app.log"].mode, static_cast<zip_uint32_t>(S_IFREG | 0644));
    // The stored DOS time reads as the UTC time (2-second steps).
    std::tm stored{};
    ::localtime_r(&entries["app.log"].mtime, &stored);
    // libzip turned the stored fields into a time_t using the local zone, and localtime_r under
    // the same zone undoes that, leaving the fields as stored.
    EXPECT_EQ(stored.tm_hour, 12) << zone;
    EXPECT_EQ(stored.tm_min, 0) << zone;
    // The file's time ends in second 1, which the 2-second steps round down to 0.
    EXPECT_EQ(stored.tm_sec, 0) << zone;
    EXPECT_EQ(stored.tm_mday, 10) << zone;
  }
  // An unreadable file is skipped with a warning. Root reads every file, so
  // the packaging runs in a child process without that power.
  write_file(logs / "secret.log", "x");
  fs::permissions(logs / "secret.log", fs::perms::none);
  // Failed expectations in a child process would not reach this one, so the checks inside return a
  // number that becomes the exit code.
  const int outcome = without_read_override([&] {
    telemetry_testing::ScopedLogCapture capture;
    auto archive = support::package_logs_into_zip(logs);
    if (!archive) return 2;
    const auto entries = read_zip(*archive);
    if (entries.count("secret.log") != 0 || entries.size() != 2) return 3;
    if (capture->count("skipping unreadable log file") != 1) return 4;
    return 0;
  });
  EXPECT_EQ(outcome, 0) << "2: no archive, 3: wrong entries, 4: no warning";
}

TEST(LogArchive, DayWindowAndEmptyFolders) {
  palvren::testing::TempHome home;
  const fs::path logs = home.path() / "logs";
  fs::create_directories(logs);
  // Five days before noon on 10 June is 5 June 12:00:00. The first name lies exactly on that limit
  // and stays in, the second is a second too old, and the two names without a full date and time
  // are kept.
  for (const char* name : {"2024-06-05_12-00-00.log", "2024-06-05_11-59-59.log", "app.log", "2024-06-05.log"}) {
    write_file(logs / name, name);
  }
  ScopedTimeZone tz("UTC0");
  const std::time_t noon = 1'718'020'800;  // 2024-06-10 12:00:00
  auto archive = support::package_logs_into_zip(logs, 5, noon);
  ASSERT_TRUE(archive);
  auto entries = read_zip(*archive);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.count("2024-06-05_11-59-59.log"), 0u);
  // The name is made of day, user id and kind; without an id that piece and its dash disappear. A
  // slash in the id becomes an underscore, so the result stays a single file name.
  EXPECT_EQ(support::generate_zip_filename("logs", std::string("1234"), noon), "2024-06-10-1234-logs.zip");
  EXPECT_EQ(support::generate_zip_filename("crash_logs", std::nullopt, noon), "2024-06-10-crash_logs.zip");
  EXPECT_EQ(support::generate_zip_filename("logs", std::string("a/b"), noon), "2024-06-10-a_b-logs.zip");

  // A folder holding only other files and a folder that does not exist are different errors.
  const fs::path empty = home.path() / "empty";
  fs::create_directories(empty);
  write_file(empty / "x.zip", "z");
  auto none = support::package_logs_into_zip(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no .log files found in " + empty.string());
  auto missing = support::package_logs_into_zip(home.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SupportError::Kind::ReadLogDir);
}

TEST(SupportUploads, FormsAndFieldsThatCannotBeSentSafelyAreRefused) {
  struct Row {
    const char* url;
    std::map<std::string, std::string> fields;
    const char* file_name;
    bool accepted;
  };
  // Each refused row has one defect: the scheme, a quote or a line break in a field name, or a
  // quote in the file name. The first row shows that a quote in a value is accepted.
  for (const Row& row : {Row{"https://bucket.test/", {{"key", "a\"b"}}, "f.zip", true},  // values go as they are
                         Row{"http://bucket.test/", {{"key", "k"}}, "f.zip", false},
                         Row{"https://bucket.test/", {{"ke\"y", "k"}}, "f.zip", false},
                         Row{"https://bucket.test/", {{"key\r\nX-Injected: 1", "k"}}, "f.zip", false},
                         Row{"https://bucket.test/", {}, "f\".zip", false}}) {
    apis::PresignPostResp form{row.url, row.fields, std::nullopt};
    EXPECT_EQ(support::check_upload_form(form, row.file_name).has_value(), row.accepted) << row.url;
  }
  // Both shapes are read, an object with "id" and "value", where further keys are ignored, and a
  // two-element array. The id has to be a non-negative whole number: -1, 1.5 and the string "5"
  // are refused.
  EXPECT_TRUE(support::read_custom_field(nlohmann::json{{"id", 5}, {"value", "v"}, {"extra", 1}}));
  EXPECT_TRUE(support::read_custom_field(nlohmann::json::array({5, "v"})));
  EXPECT_FALSE(support::read_custom_field(nlohmann::json{{"id", -1}, {"value", "v"}}));
  EXPECT_FALSE(support::read_custom_field(nlohmann::json{{"id", 1.5}, {"value", "v"}}));
  EXPECT_FALSE(support::read_custom_field(nlohmann::json{{"id", "5"}, {"value", "v"}}));
  const SupportError api{SupportError::Kind::Api, {}, "x"};
  EXPECT_EQ(api.display(), "API error: x");
}

}  // namespace
}  // namespace palvren
