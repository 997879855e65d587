#pragma once
// Support requests with the log files attached, the support desk's form
// fields, a ZIP of the logs written on request, and crash reports (the logs
// of the last five days uploaded through a presigned form).
//
// Packaging takes the log folder's regular "*.log" files (any letter case)
// only: a symbolic link or a folder is passed over, and a file that cannot
// be read is skipped with a warning, so one bad file never blocks a request.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apis/report_records.hpp"
#include "runtime/task.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shell/app.hpp"

namespace palvren::support {

inline constexpr const char* kTarget = "support::support_tickets_client";

struct SupportError {
  enum class Kind { ReadLogDir, ReadFile, WriteFile, InvalidFilename, NoLogFiles, Zip, ResolveLogDir, Api };
  Kind kind = Kind::Api;
  std::string path;    // ReadLogDir, ReadFile, WriteFile, InvalidFilename, NoLogFiles
  std::string detail;  // the underlying error's text
  std::string display() const;
};

std::optional<std::string> user_id_from_app(const shell::App& app);
// "<date>-<user id>-<prefix>.zip" or "<date>-<prefix>.zip" (local date,
// "%Y-%m-%d"); "/" in the user id is written as "_".
std::string generate_zip_filename(std::string_view prefix, const std::optional<std::string>& user_id);
std::string generate_zip_filename(std::string_view prefix, const std::optional<std::string>& user_id, std::time_t now);

// The archive bytes. With `days`, files whose name starts with a stamp
// "%Y-%m-%d_%H-%M-%S" earlier than now minus `days` days are left out.
tl::expected<std::string, SupportError> package_logs_into_zip(const std::filesystem::path& log_dir,
                                                              std::optional<std::uint32_t> days = std::nullopt);
tl::expected<std::string, SupportError> package_logs_into_zip(const std::filesystem::path& log_dir,
                                                              std::optional<std::uint32_t> days, std::time_t now);
// The DOS-time form libzip needs for `utc`: libzip writes the local time of
// the value it is given, so this returns the instant whose local time reads
// as `utc` in UTC.
std::time_t zip_time_for_utc(std::time_t utc);

rt::Task<tl::expected<std::vector<apis::ZendeskTicketField>, SupportError>> get_ticket_fields(shell::App app);
rt::Task<tl::expected<void, SupportError>> submit_support_ticket(
    shell::App app, std::string subject, std::string description,
    std::optional<std::vector<services::palvren_api::CustomFieldValue>> custom_fields, std::vector<std::string> tags);
rt::Task<tl::expected<void, SupportError>> submit_crash_report(shell::App app);

// Refuses what a multipart header cannot carry: a form-field name (or file
// name) with a double quote, CR or LF; and any form address that is not https.
tl::expected<void, std::string> check_upload_form(const apis::PresignPostResp& form, std::string_view file_name);

// The command bodies: null or the error's display text.
rt::Task<tl::expected<nlohmann::json, std::string>> cmd_get_ticket_fields(shell::App app);
rt::Task<tl::expected<nlohmann::json, std::string>> cmd_submit_support_ticket(shell::App app, nlohmann::json args);
rt::Task<tl::expected<nlohmann::json, std::string>> cmd_package_logs(shell::App app);
rt::Task<tl::expected<nlohmann::json, std::string>> cmd_submit_crash_report(shell::App app);

// {"id", "value"} or [id, value]; id a JSON integer >= 0, value a string.
tl::expected<services::palvren_api::CustomFieldValue, std::string> read_custom_field(const nlohmann::json& value);

}  // namespace palvren::support
