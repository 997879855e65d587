#pragma once
// Saving a report asset the user downloads: an inline text ("data:text/plain,")
// or a media file from the recordings host, to a place the user picks.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "utils/regex.hpp"

namespace palvren::upload_queue {

// The addresses report assets may be downloaded from, when registered in
// the state registry (tests point it at the loopback server); otherwise the
// configured recordings-host pattern.
struct RecordingsHostPattern {
  util::Regex pattern;
};

struct SaveReportError {
  enum class Kind { Cancelled, InvalidUrl, InvalidFilePath, Download, SaveFile };
  Kind kind = Kind::Cancelled;
  std::string text;  // all but Cancelled
  bool operator==(const SaveReportError&) const = default;
};
// "Cancelled" or {"<Kind>": text}.
nlohmann::json to_json(const SaveReportError& error);

// Holds the forced-update blocker while it runs; answers the written path.
rt::Task<tl::expected<std::string, SaveReportError>> cmd_save_report_asset(shell::App app, std::string url,
                                                                         std::string default_name);
rt::Task<tl::expected<std::string, SaveReportError>> save_report_asset(shell::App app, std::string url,
                                                                     std::string default_name);
// Blocks the calling thread until the user answers the save dialog.
tl::expected<std::filesystem::path, SaveReportError> ask_user_for_destination_path(const shell::App& app,
                                                                                   const std::string& default_name);
tl::expected<void, SaveReportError> validate_is_palvren_url(const shell::App& app, const std::string& url);
tl::expected<std::string, SaveReportError> convert_path_to_string(const std::filesystem::path& path);
// `name` with its extension replaced by (or given) `extension`.
std::string with_extension(const std::string& name, const std::string& extension);
// A "file:" URL with an empty or "localhost" host as a local path.
tl::expected<std::filesystem::path, std::string> file_url_to_path(const std::string& url);
std::string percent_decode(std::string_view text);

}  // namespace palvren::upload_queue
