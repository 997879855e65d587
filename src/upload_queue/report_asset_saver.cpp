/*
 * Saves one report asset under a path the user picks and answers that path as text.
 * save_report_asset runs the dialog on a blocking thread, then hands the picked path to save_text
 * for an inline text or to download for a media file. Both choose the target with destination_for,
 * write into a temporary file beside it and let put_in_place give it the final name, so that a
 * half-written asset does not appear under that name. In a download the FileSink receives the
 * body, and it has to be finished before the file is moved. Failures travel as SaveReportError,
 * whose kind separates the user's cancel, a bad address, the network and the disk.
 */
#include "upload_queue/report_asset_saver.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "http_client/client.hpp"
#include "runtime/runtime.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "upload_queue/records_json.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::upload_queue {

namespace fs = std::filesystem;
using Kind = SaveReportError::Kind;

namespace {

// What follows this prefix is the percent-encoded content itself. save_report_asset also uses the
// prefix to tell the inline text from an address to fetch.
constexpr std::string_view kTextPrefix = "data:text/plain,";

SaveReportError err(Kind kind, std::string text) { return SaveReportError{kind, std::move(text)}; }

// Asked for the first address by validate_is_palvren_url and again for every redirect target, so
// that both are judged by the same pattern.
bool recordings_host_matches(const shell::App& app, std::string_view url) {
  if (auto own = app.try_state<RecordingsHostPattern>()) return own->pattern.full_match(url);
  return config::CONFIG->recordings_host_pattern.full_match(url);
}

// A null total tells the page that the size is unknown.
void emit_progress(const shell::App& app, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  (void)app.emit("save-report-asset-progress",
                 nlohmann::json{{"downloaded_bytes", downloaded},
                                {"total_bytes", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
}

// The file the asset goes to: the picked path with the asset's extension.
// When that changes the path, an existing file of that name was not picked
// by the user and is never replaced: a numbered name is taken instead.
fs::path destination_for(const fs::path& picked, const std::string& extension) {
  fs::path target = picked;
  target.replace_extension(extension);
  if (target == picked) return target;
  // With the error code the existence check does not throw; a failed check counts as "not there"
  // and ends the search. Each round starts again from the picked path, so that numbers do not pile
  // up in the name. If a.mov was picked for an mp4 and a.mp4 exists, the names for 2, 3 and so on
  // up to 9999 are tried. A name taken after this check is still not overwritten, because
  // put_in_place then moves without replacing.
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec) && n < 10'000; ++n) {
    target = picked;
    target.replace_extension(extension);
    target = numbered_name(target, n);
  }
  return target;
}

// Gives ".report.mp4.download" for "report.mp4". The file must lie in the target's own folder,
// because a rename works only within one file system.
fs::path temporary_beside(const fs::path& target) {
  fs::path temp = target;
  temp.replace_filename("." + target.filename().string() + ".download");
  return temp;
}

// Puts the finished temporary file in place: over the picked file, or
// under a name nobody holds.
tl::expected<fs::path, std::string> put_in_place(const fs::path& temp, const fs::path& target, bool picked) {
  // The bytes must be on disk before the name changes; otherwise a power loss could leave the
  // final name on an incomplete file.
  if (auto flushed = fsync_file(temp); !flushed) return tl::unexpected(flushed.error());
  if (picked) {
    std::error_code ec;
    // The user picked exactly this path, so an existing file there is replaced, in one step, by
    // the rename.
    fs::rename(temp, target, ec);
    if (ec) return tl::unexpected(ec.message());
    return target;
  }
  return move_without_replacing(temp, target);
}

// Streams the body into the temporary file and reports progress.
class FileSink final : public http::ResponseSink {
 public:
  // Nothing is opened here; the file is created by the first of start, write or finish.
  FileSink(shell::App app, fs::path path) : app_(std::move(app)), path_(std::move(path)) {}
  ~FileSink() override { close(); }

  tl::expected<void, std::string> start(int, const http::HeaderMap& headers) override {
    std::lock_guard lock(mutex_);
    // The length serves progress alone. A header that is not a number leaves the total unknown and
    // the download goes on.
    if (auto length = headers.get("content-length")) {
      try {
        total_ = std::stoull(std::string(*length));
      } catch (...) {
      }
    }
    return open_locked();
  }

  tl::expected<void, std::string> write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    // Opens the file here too, so that a write does not depend on start having done it.
    if (auto opened = open_locked(); !opened) return opened;
    downloaded_ += bytes.size();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      write_error_ = std::string("failed to write whole buffer");
      return tl::unexpected(*write_error_);
    }
    // Reports only when the share lies less than 0.05 above a whole percent, which keeps the
    // events few: 25.01 % is reported, 25.5 % is not. A chunk may jump past a whole percent, so
    // listeners cannot count on seeing each one. A total of zero is left out because of the
    // division.
    if (total_ && *total_ > 0) {
      const double percent = static_cast<double>(downloaded_) / static_cast<double>(*total_) * 100.0;
      if (percent - std::floor(percent) < 0.05) emit_progress(app_, downloaded_, total_);
    }
    return {};
  }

  // Closes the file, creating it when the body was empty.
  tl::expected<void, std::string> finish() {
    std::lock_guard lock(mutex_);
    // An empty body still needs a file, since put_in_place flushes and moves one.
    if (auto opened = open_locked(); !opened) return opened;
    std::fflush(file_);
    close_locked();
    return {};
  }
  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  const std::optional<std::string>& write_error() const { return write_error_; }

 private:
  // The caller holds mutex_; it is not recursive, so the two _locked helpers must not take it
  // themselves. Opening truncates, therefore no write may follow finish or close: it would start
  // the file anew.
  tl::expected<void, std::string> open_locked() {
    if (file_) return {};
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) {
      write_error_ = std::string(std::strerror(errno));
      return tl::unexpected(*write_error_);
    }
    return {};
  }
  void close_locked() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::mutex mutex_;
  shell::App app_;
  fs::path path_;
  std::FILE* file_ = nullptr;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
  // Kept so that download can report a failing disk as SaveFile, though the client hands it back
  // as a failed request.
  std::optional<std::string> write_error_;
};

rt::Task<tl::expected<std::string, SaveReportError>> save_text(shell::App app, std::string url, fs::path picked) {
  const std::string content = percent_decode(std::string_view(url).substr(kTextPrefix.size()));
  if (!is_valid_utf8(content)) co_return tl::unexpected(err(Kind::SaveFile, "invalid utf-8 sequence"));
  const fs::path target = destination_for(picked, "txt");
  const fs::path temp = temporary_beside(target);
  // The task runs on another thread and gets copies of all it needs. picked_same says whether the
  // target is the very path the user picked, which decides if an existing file may be replaced.
  auto write = app.runtime().spawn_blocking([temp, target, content, picked_same = target == picked]()
                                                -> tl::expected<fs::path, std::string> {
    {
      // The inner block closes the stream before put_in_place, so that the buffered bytes have
      // reached the file when it is flushed.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) return tl::unexpected(std::string(std::strerror(errno)));
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) return tl::unexpected(std::string("failed to write whole buffer"));
    }
    auto placed = put_in_place(temp, target, picked_same);
    if (!placed) std::remove(temp.c_str());
    return placed;
  });
  auto joined = co_await write.join();
  // Two results are nested here: the outer one says whether the task ran at all, the inner one
  // whether the file was written.
  if (!joined) co_return tl::unexpected(err(Kind::SaveFile, "background task failed"));
  if (!*joined) co_return tl::unexpected(err(Kind::SaveFile, joined->error()));
  // Inline text has no download to follow, so one event of 1 out of 1 marks it complete.
  emit_progress(app, 1, 1);
  co_return convert_path_to_string(**joined);
}

rt::Task<tl::expected<std::string, SaveReportError>> download(shell::App app, std::string url, fs::path picked) {
  const fs::path target = destination_for(picked, "mp4");
  // Must come before the request is built, so that no connection is made to an address outside the
  // pattern.
  if (auto valid = validate_is_palvren_url(app, url); !valid) co_return tl::unexpected(valid.error());
  const fs::path temp = temporary_beside(target);
  auto sink = std::make_shared<FileSink>(app, temp);
  http::HttpRequest request = http::HttpRequest::get(url);
  request.response_sink = sink;
  // Every hop must stay on the recordings host.
  request.redirect_check = [app](std::string_view next) -> std::optional<std::string> {
    if (recordings_host_matches(app, next)) return std::nullopt;
    return fmt::format("redirect to {} refused: not a recordings address", next);
  };
  const http::HttpClient client = http::palvren_http_client();
  auto send = client.send(std::move(request));
  auto reply = co_await std::move(send);
  // Closes before removing. Closing twice does no harm, so it can be used both before and after
  // finish.
  auto discard_temp = [&] {
    sink->close();
    std::error_code ec;
    fs::remove(temp, ec);
  };
  if (!reply) {
    discard_temp();
    if (sink->write_error()) co_return tl::unexpected(err(Kind::SaveFile, *sink->write_error()));
    co_return tl::unexpected(err(Kind::Download, reply.error().display()));
  }
  // An error reply has a body as well, and it went into the temporary file like an asset would; it
  // must not be kept as one.
  if (reply->status >= 400) {
    discard_temp();
    co_return tl::unexpected(err(Kind::Download, fmt::format("HTTP status {} for url ({})", reply->status, reply->url)));
  }
  // Flushes and closes the file first, so that the blocking step below moves complete content.
  if (auto finished = sink->finish(); !finished) {
    discard_temp();
    co_return tl::unexpected(err(Kind::SaveFile, finished.error()));
  }
  auto place = app.runtime().spawn_blocking(
      [temp, target, same = target == picked] { return put_in_place(temp, target, same); });
  auto placed = co_await place.join();
  if (!placed || !*placed) {
    discard_temp();
    co_return tl::unexpected(err(Kind::SaveFile, placed ? placed->error() : std::string("background task failed")));
  }
  co_return convert_path_to_string(**placed);
}

}  // namespace

nlohmann::json to_json(const SaveReportError& error) {
  switch (error.kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::InvalidUrl: return nlohmann::json{{"InvalidUrl", error.text}};
    case Kind::InvalidFilePath: return nlohmann::json{{"InvalidFilePath", error.text}};
    case Kind::Download: return nlohmann::json{{"Download", error.text}};
    case Kind::SaveFile: return nlohmann::json{{"SaveFile", error.text}};
  }
  // Reached only by a value outside the enumeration.
  return "Cancelled";
}

// Replaces what follows the last dot and nothing before it: "a.b.c" with "mp4" gives "a.b.mp4",
// and "a" gives "a.mp4".
std::string with_extension(const std::string& name, const std::string& extension) {
  fs::path p(name);
  p.replace_extension(extension);
  return p.string();
}

// "%41b" becomes "Ab", as 4 * 16 + 1 is 65. A percent sign without two hex digits after it stays
// as it is, and so does a plus sign. The result can be any bytes, which is why save_text checks it
// for valid UTF-8.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

tl::expected<fs::path, std::string> file_url_to_path(const std::string& url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return tl::unexpected(std::string("not a file URL"));
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return tl::unexpected(fmt::format("file URL with host {}", host));
  if (slash == std::string::npos) return tl::unexpected(std::string("file URL without a path"));
  return fs::path(percent_decode(rest.substr(slash)));
}

tl::expected<fs::path, SaveReportError> ask_user_for_destination_path(const shell::App& app, const std::string& default_name) {
  auto dialogs = app.try_state<shell::plugins::dialog::DialogBackend>();
  // A missing dialog backend ends like a dialog the user closed: as Cancelled.
  if (!dialogs) return tl::unexpected(err(Kind::Cancelled, {}));
  shell::plugins::dialog::FileRequest request;
  request.mode = shell::plugins::dialog::FileRequest::Mode::Save;
  request.default_path = default_name;
  auto chosen = dialogs->pick(request);
  if (!chosen || chosen->empty()) return tl::unexpected(err(Kind::Cancelled, {}));
  const std::string& answer = chosen->front();
  // An answer with "://" is read as a URL, and any scheme but file is an InvalidFilePath. A plain
  // path is taken literally, without decoding percent signs.
  if (answer.find("://") != std::string::npos) {
    auto path = file_url_to_path(answer);
    if (!path) return tl::unexpected(err(Kind::InvalidFilePath, path.error()));
    return *path;
  }
  return fs::path(answer);
}

tl::expected<void, SaveReportError> validate_is_palvren_url(const shell::App& app, const std::string& url) {
  if (recordings_host_matches(app, url)) return {};
  return tl::unexpected(err(Kind::InvalidUrl, url));
}

tl::expected<std::string, SaveReportError> convert_path_to_string(const fs::path& path) {
  const std::string text = path.string();
  if (!is_valid_utf8(text)) return tl::unexpected(err(Kind::SaveFile, "Could not convert file path to string"));
  return text;
}

rt::Task<tl::expected<std::string, SaveReportError>> save_report_asset(shell::App app, std::string url,
                                                                     std::string default_name) {
  const bool is_text = url.size() >= kTextPrefix.size() && url.starts_with(kTextPrefix);
  // The dialog proposes the name the file will really get.
  const std::string proposed = with_extension(default_name, is_text ? "txt" : "mp4");
  // The dialog blocks until the user answers, so it must not run on the thread that drives this
  // coroutine.
  auto ask = app.runtime().spawn_blocking([app, proposed] { return ask_user_for_destination_path(app, proposed); });
  auto answered = co_await ask.join();
  if (!answered) co_return tl::unexpected(err(Kind::SaveFile, "background task failed"));
  // Passed on unchanged, so that the page can tell a cancel from a failure.
  if (!*answered) co_return tl::unexpected(answered->error());
  const fs::path picked = **answered;
  if (is_text) {
    auto text = save_text(app, std::move(url), picked);
    co_return co_await std::move(text);
  }
  auto fetched = download(app, std::move(url), picked);
  co_return co_await std::move(fetched);
}

rt::Task<tl::expected<std::string, SaveReportError>> cmd_save_report_asset(shell::App app, std::string url,
                                                                         std::string default_name) {
  // Lives in the coroutine's frame, so the block lasts until the awaited save has ended, on every
  // way out.
  shared::ForcedUpdateBlockerGuard guard(app.state<shared::ForcedUpdateBlocker>());
  auto save = save_report_asset(app, std::move(url), std::move(default_name));
  co_return co_await std::move(save);
}

}  // namespace palvren::upload_queue
