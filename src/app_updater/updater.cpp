/*
 * Finds, downloads, verifies and installs a new application version. On the main path,
 * install_update builds an Updater from the preset and the manifest flag, check asks the endpoints
 * in turn, download writes the package and verifies its signature, and install unpacks it,
 * compares its build stamp and swaps the folders before the restart. One process-wide slot admits
 * a single such run at a time. The app-state store carries the restore flags, the manifest choice
 * and the idle back-off record between the functions.
 */
#include "app_updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_updater/minisign.hpp"
#include "app_updater/package.hpp"
#include "palvren/deployment_settings.hpp"
#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "http_client/client.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "runtime/runtime.hpp"
#include "services/app_state/app_state.hpp"

namespace palvren::app_updater {
namespace {

// Shared by the whole process and changed only through InstallSlot.
std::atomic<bool> g_installing{false};

class InstallSlot {
 public:
  // exchange returns the old value, so of several callers at once only the one that saw false owns
  // the slot.
  InstallSlot() : taken_(!g_installing.exchange(true)) {}
  ~InstallSlot() {
    // A holder that did not get the slot must leave the flag alone, or it would release the slot
    // of the install still running.
    if (taken_) g_installing.store(false);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

std::string lower_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares prefixes with case as written. The ':' or '/' after the loopback address matters:
// without it, a longer host name that merely begins with those digits would match too.
bool secure_address(std::string_view url) {
  if (url.starts_with("https://")) return true;
  // Plain http only to this machine (the tests' loopback manifests use https too).
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
}

}  // namespace

// Prefers the PersistedDesktopAppState registration and falls back to the plain AppState. The
// result is null when neither is registered, so callers have to test it.
std::shared_ptr<services::app_state::AppState> app_state_of(const shell::App& app) {
  if (auto store = app.try_state<services::app_state::PersistedDesktopAppState>()) return store;
  return app.try_state<services::app_state::AppState>();
}

namespace {

UpdaterError error_of(UpdaterError::Kind kind, std::string message) { return UpdaterError{kind, std::move(message)}; }

}  // namespace

// ---- manifest -------------------------------------------------------------------------------

tl::expected<UpdateManifest, std::string> parse_manifest(std::string_view body) {
  // With exceptions turned off, nlohmann::json reports bad input as a discarded value instead of
  // throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string("the manifest is not a JSON object"));
  UpdateManifest manifest;
  // Returns false when a required key is absent or a value is not text. JSON null counts as
  // absent, so "notes": null is accepted and leaves the field empty.
  auto text = [&](const char* key, bool required, std::string& out) -> bool {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("version", true, manifest.version)) return tl::unexpected(std::string("the manifest has no version"));
  if (!text("notes", false, manifest.notes) || !text("pub_date", false, manifest.pub_date)) {
    return tl::unexpected(std::string("the manifest's notes or pub_date is not text"));
  }
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return tl::unexpected(std::string("the manifest has no platforms"));
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    // One malformed entry refuses the whole manifest, even when it belongs to a platform other
    // than the one running.
    if (!it->is_object()) return tl::unexpected(fmt::format("invalid platform entry {}", it.key()));
    ManifestPlatform platform;
    auto url = it->find("url");
    auto signature = it->find("signature");
    if (url == it->end() || !url->is_string()) return tl::unexpected(fmt::format("platform {} has no url", it.key()));
    platform.url = url->get<std::string>();
    // A missing signature is no error at this stage; the field stays empty, and download refuses
    // such an update.
    if (signature != it->end() && signature->is_string()) platform.signature = signature->get<std::string>();
    manifest.platforms.emplace(it.key(), std::move(platform));
  }
  // Only a JSON true turns rollback on; the text "true" or the number 1 counts as false.
  if (auto rollback = json.find("rollback"); rollback != json.end()) manifest.rollback = rollback->is_boolean() && rollback->get<bool>();
  return manifest;
}

// ---- the build's own version ----------------------------------------------------------------

namespace {

// The length leaves out the closing NUL, which is why the arrays are one longer.
constexpr std::size_t kStampLength = kBuildVersionPrefix.size() + std::char_traits<char>::length(deployment::kAppVersion);

// Built at compile time so that prefix, version and NUL lie next to each other in the binary,
// where read_build_version can find them by a plain byte search.
constexpr std::array<char, kStampLength + 1> make_stamp() {
  std::array<char, kStampLength + 1> stamp{};
  std::size_t at = 0;
  for (char c : kBuildVersionPrefix) stamp[at++] = c;
  for (const char* c = deployment::kAppVersion; *c != '\0'; ++c) stamp[at++] = *c;
  stamp[at] = '\0';
  return stamp;
}

}  // namespace

// In the binary as one text, read by read_build_version of a later build.
extern const std::array<char, kStampLength + 1> kBuildVersionStamp;
// A const at namespace scope would have internal linkage without the extern declaration above, and
// the attribute makes the compiler emit the array even if nothing refers to it.
[[gnu::used]] const std::array<char, kStampLength + 1> kBuildVersionStamp = make_stamp();

std::string own_build_version() {
  const std::string_view stamp(kBuildVersionStamp.data(), kStampLength);
  return std::string(stamp.substr(kBuildVersionPrefix.size()));
}

// Gives the same byte layout as make_stamp for any version: prefix, version, NUL. The NUL is part
// of the returned string's size.
std::string build_version_stamp(std::string_view version) {
  std::string stamp(kBuildVersionPrefix);
  stamp.append(version);
  stamp.push_back('\0');
  return stamp;
}

// Searches the file's bytes for the stamp without running it. The first well-formed stamp wins;
// nullopt means that the file could not be opened or holds none.
std::optional<std::string> read_build_version(const std::filesystem::path& executable) {
  const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr std::size_t kVersionMax = 64;
  // The longest stamp is the prefix, 64 version characters and a NUL. A match starting before
  // `limit` has at least `keep` bytes after its first one, so even that NUL, at offset `keep`, is
  // in the buffer.
  const std::size_t keep = kBuildVersionPrefix.size() + kVersionMax;
  std::string buffer;
  std::vector<char> chunk(1 << 20);
  std::optional<std::string> found;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both make this the last pass, which searches the whole
    // remaining buffer since no further chunk will come.
    const bool last = n <= 0;
    if (!last) buffer.append(chunk.data(), static_cast<std::size_t>(n));
    // A match that starts before `limit` has all it may need in the buffer;
    // later ones wait for the next chunk.
    const std::size_t limit = last ? buffer.size() : buffer.size() - std::min(buffer.size(), keep);
    // A rejected match moves the search on by a single byte, because `continue` still runs the
    // loop's step expression.
    for (std::size_t at = buffer.find(kBuildVersionPrefix); at != std::string::npos && at < limit;
         at = buffer.find(kBuildVersionPrefix, at + 1)) {
      // The prefix, a version and its NUL; a copy of the prefix followed by
      // anything else does not count.
      const std::size_t begin = at + kBuildVersionPrefix.size();
      const std::size_t end = buffer.find('\0', begin);
      if (end == std::string::npos || end - begin > kVersionMax) continue;
      const std::string_view version(buffer.data() + begin, end - begin);
      // Only digits and dots form a version here: "1.20.3" is taken, while "1.20.3-beta" is passed
      // over and the search goes on.
      if (version.empty() || version.find_first_not_of("0123456789.") != std::string_view::npos) continue;
      found = std::string(version);
      break;
    }
    if (found || last) break;
    // Keeps the tail that was not searched yet, so a stamp split between two chunks is whole on
    // the next pass. If the buffer is no longer than `keep`, `limit` is 0 and nothing is dropped.
    buffer.erase(0, limit);
  }
  ::close(fd);
  return found;
}

// ---- the component ------------------------------------------------------------------------------

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Asks the endpoints in order. A failed request, a bad status or an unreadable manifest moves on
// to the next one, but the first usable answer is final, even when it says there is no update. An
// empty optional means no update; the error is that of the last endpoint tried.
rt::Task<tl::expected<std::optional<Update>, std::string>> Updater::check() const {
  std::string last_error = "no update endpoint";
  for (const std::string& endpoint : settings_.endpoints) {
    auto request = http::HttpRequest::get(endpoint);
    request.timeout = std::chrono::seconds(30);
    // The manifest server sees which build asks.
    request.headers.set("User-Agent", fmt::format("palvren-desktop/{}", settings_.current_version));
    auto response_task = http::palvren_http_client().send(std::move(request));
    auto response = co_await std::move(response_task);
    if (!response) {
      last_error = fmt::format("{}", response.error());
      continue;
    }
    // Status 204 is the server's way to say that there is no update, so no body is parsed.
    if (response->status == 204) co_return std::optional<Update>{};
    if (!response->is_success()) {
      last_error = fmt::format("the manifest request failed with status {}", response->status);
      continue;
    }
    auto manifest = parse_manifest(response->body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    // Without a comparator nothing is ever offered. The manifest's rollback flag is passed along
    // so that the comparator can take it into account.
    const bool offered = settings_.version_comparator
                             ? settings_.version_comparator(settings_.current_version, manifest->version, manifest->rollback)
                             : false;
    if (!offered) co_return std::optional<Update>{};
    auto platform = manifest->platforms.find(kPlatformKey);
    // An offered version without a package for this platform is an error and ends the check; later
    // endpoints are not asked.
    if (platform == manifest->platforms.end()) {
      co_return tl::unexpected(fmt::format("the manifest has no package for {}", kPlatformKey));
    }
    if (!secure_address(platform->second.url)) co_return tl::unexpected(std::string("the package address is not https"));
    co_return std::optional<Update>(Update{settings_.current_version, manifest->version, platform->second.url,
                                           platform->second.signature, manifest->rollback});
  }
  co_return tl::unexpected(last_error);
}

namespace {

// Writes the package body to a file as it arrives, refusing more than the
// limit; every piece goes to the chunk callback.
class PackageFileSink final : public http::ResponseSink {
 public:
  // Nothing is created here; the file is opened by start, or by the first write or finish if start
  // did not run.
  PackageFileSink(std::filesystem::path path, std::uint64_t limit, ChunkCallback on_chunk)
      : path_(std::move(path)), limit_(limit), on_chunk_(std::move(on_chunk)) {}
  ~PackageFileSink() override { close(); }

  tl::expected<void, std::string> start(int status, const http::HeaderMap& headers) override {
    std::lock_guard lock(mutex_);
    if (status != 200) return tl::unexpected(fmt::format("unexpected download status {}", status));
    if (auto length = headers.get("content-length")) {
      std::uint64_t value = 0;
      const auto* end = length->data() + length->size();
      // The declared length counts only if the entire header value is a number that fits;
      // otherwise total_ stays empty and finish has no length to compare.
      if (auto [at, ec] = std::from_chars(length->data(), end, value); ec == std::errc() && at == end) total_ = value;
    }
    // Refuses an oversized package before its first byte; a length equal to the limit is still
    // allowed.
    if (total_ && *total_ > limit_) return too_large();
    return open_locked();
  }

  tl::expected<void, std::string> write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return opened;
    // Compares against the room left instead of adding, so the sum cannot overflow, and std::min
    // keeps the subtraction from wrapping. With a limit of 100 and 90 written, 10 more bytes pass
    // and 11 are refused.
    if (bytes.size() > limit_ - std::min(limit_, written_)) return too_large();
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(fmt::format("failed to write the package: {}", std::strerror(errno)));
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    // Counted only after the whole piece is written, so written_ and the callback never include a
    // piece that failed.
    written_ += bytes.size();
    if (on_chunk_) on_chunk_(bytes.size(), total_);
    return {};
  }

  // Flushes the file to disk and closes it; the byte count and the declared
  // length (if any) must agree.
  tl::expected<void, std::string> finish() {
    std::lock_guard lock(mutex_);
    // Opening here as well means that an empty body still leaves a file behind.
    if (auto opened = open_locked(); !opened) return opened;
    if (total_ && *total_ != written_) return tl::unexpected(std::string("the download is incomplete"));
    const bool synced = ::fsync(fd_) == 0;
    // close may overwrite errno, so the value from fsync is saved for the message.
    const int saved = errno;
    close_locked();
    if (!synced) return tl::unexpected(fmt::format("failed to write the package: {}", std::strerror(saved)));
    return {};
  }

  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }

 private:
  tl::expected<void, std::string> too_large() const {
    return tl::unexpected(fmt::format("the package is larger than {} bytes", limit_));
  }
  // The caller must hold mutex_. The same goes for close_locked; the public methods take the lock
  // themselves and must not be called from inside one another, since std::mutex is not recursive.
  tl::expected<void, std::string> open_locked() {
    if (fd_ >= 0) return {};
    // Once closed, the file is not opened again, so a late piece fails instead of reaching a
    // package that is already being verified or was removed.
    if (opened_) return tl::unexpected(std::string("the package file is closed"));
    // O_EXCL makes an existing file an error, so the sink never writes into one it did not create.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return tl::unexpected(fmt::format("failed to create the package file: {}", std::strerror(errno)));
    opened_ = true;
    return {};
  }
  void close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t limit_;
  ChunkCallback on_chunk_;
  std::optional<std::uint64_t> total_;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  bool opened_ = false;
};

}  // namespace

tl::expected<std::filesystem::path, std::string> Updater::install_root() const {
  if (!settings_.executable) return tl::unexpected(std::string("not an installed application"));
  return install_root_of(*settings_.executable);
}

// Returns the path of a package whose signature has been verified. The signature, the key and the
// install root are checked before any network use. After success the caller owns the file and its
// folder; on a failure once the folder exists, `fail` removes both.
rt::Task<tl::expected<std::filesystem::path, std::string>> Updater::download(const Update& update, ChunkCallback on_chunk,
                                                                             std::function<void()> on_finished) const {
  using Result = tl::expected<std::filesystem::path, std::string>;
  if (update.signature.empty()) co_return tl::unexpected(std::string("the update is not signed"));
  auto key = parse_public_key_base64(settings_.public_key);
  if (!key) co_return tl::unexpected(key.error());
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) co_return tl::unexpected(std::string("invalid signature encoding"));
  auto root = install_root();
  if (!root) co_return tl::unexpected(root.error());

  // A fresh folder beside the install root (same file system as the swap),
  // private to this user.
  const std::filesystem::path folder = download_dir_for(*root);
  std::error_code ec;
  // mkdir fails on an existing folder, so what an interrupted download left has to go first.
  std::filesystem::remove_all(folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    co_return tl::unexpected(fmt::format("failed to create {}: {}", folder.string(), std::strerror(errno)));
  }
  const std::filesystem::path file = folder / "package.zip";
  auto sink = std::make_shared<PackageFileSink>(file, settings_.max_package_bytes, std::move(on_chunk));
  // Closes the sink before deleting its folder. The lambda refers to locals of this coroutine and
  // must not outlive it.
  auto fail = [&folder, &sink](std::string message) -> Result {
    sink->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return tl::unexpected(std::move(message));
  };
  auto request = http::HttpRequest::get(update.url);
  request.timeout = settings_.timeout;
  request.response_sink = sink;
  auto sending = http::palvren_http_client().send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(fmt::format("{}", response.error()));
  if (!response->is_success()) co_return fail(fmt::format("the download failed with status {}", response->status));
  // finish has to succeed before the verification, which opens the file by its path and needs all
  // of its bytes there.
  if (auto finished = sink->finish(); !finished) co_return fail(finished.error());
  // Called when the transfer is complete but before the signature is checked, so it does not mean
  // that the package is good.
  if (on_finished) on_finished();
  if (auto verified = verify_minisign_file(*key, file, *signature_file); !verified) co_return fail(verified.error());
  co_return Result(file);
}

// Runs blocking file work from start to end, so it should be called off the async threads.
// `package` must already be verified, as download does, because no signature is checked here.
// Until the final swap the install root is untouched, and the failures after unpacking remove the
// staging folder.
tl::expected<void, std::string> Updater::install(const std::filesystem::path& package, const Update& update) const {
  auto root = install_root();
  if (!root) return tl::unexpected(root.error());
  log::info(kUpdaterTarget, "replacing {} with the package of {}", own_build_version(), update.version);
  const auto staging = staging_dir_for(*root);
  std::error_code ec;
  // unpack_package_file requires that its target does not exist, so an earlier staging folder is
  // cleared first.
  std::filesystem::remove_all(staging, ec);
  auto unpacked = unpack_package_file(package, staging);
  // The package is not needed past this point, whatever the outcome.
  std::filesystem::remove_all(download_dir_for(*root), ec);
  if (!unpacked) {
    std::filesystem::remove_all(staging, ec);
    return unpacked;
  }
  // Without the marker, install_root_of would not recognise the new folder as installed, and later
  // updates would be refused.
  if (!std::filesystem::is_regular_file(staging / kInstallMarker, ec)) {
    std::filesystem::remove_all(staging, ec);
    return tl::unexpected(std::string("the package is not an installed application"));
  }
  if (auto refused = refused_build(staging, update); refused) {
    std::filesystem::remove_all(staging, ec);
    return tl::unexpected(std::move(*refused));
  }
  return swap_into_place(staging, *root);
}

// Returns the reason for a refusal, or nullopt if the build may be installed. The signature covers
// the package and not the manifest's version text, so the version is read again from the unpacked
// executable.
std::optional<std::string> Updater::refused_build(const std::filesystem::path& staging, const Update& update) const {
  if (!settings_.executable) return std::string("the running executable is unknown");
  // The package must hold an executable with the same file name as the running one.
  const auto built = read_build_version(staging / settings_.executable->filename());
  if (!built) return std::string("the package's executable carries no build version");
  // Compared as text, so "1.2" and "1.2.0" count as different builds.
  if (*built != update.version) {
    return fmt::format("the package holds build {}, not the announced {}", *built, update.version);
  }
  // Asks the comparator again, this time about the version found in the executable; as in check,
  // no comparator means a refusal.
  const bool offered = settings_.version_comparator &&
                       settings_.version_comparator(settings_.current_version, *built, update.rollback);
  if (!offered) return fmt::format("build {} is not an update for the running {}", *built, settings_.current_version);
  return std::nullopt;
}

void Updater::restart() const {
  if (settings_.restart) settings_.restart();
}

// All addresses are checked before the settings change, so one refused address leaves the earlier
// list as it was.
tl::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return tl::unexpected(std::string("no update endpoint"));
  for (const auto& url : urls) {
    if (!secure_address(url)) return tl::unexpected(fmt::format("update endpoint is not https: {}", url));
  }
  settings_.endpoints = std::move(urls);
  return {};
}

tl::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return tl::unexpected(std::string("no update endpoint"));
  // The key is parsed only to report a bad one early; download parses it again from the settings.
  if (auto key = parse_public_key_base64(settings_.public_key); !key) {
    return tl::unexpected("invalid updater public key: " + key.error());
  }
  return Updater(settings_);
}

// ---- manifest choice ------------------------------------------------------------------------------

bool flag_is_set(const services::app_state::AppState& store, std::string_view key) {
  // A missing key and a value that is not a boolean both read as false.
  auto value = store.get(key);
  return value && value->is_boolean() && value->get<bool>();
}

// A failed write is only logged, so the caller goes on without knowing that the flag kept its old
// value.
void set_flag(services::app_state::AppState& store, std::string_view key, bool value) {
  if (auto written = store.set(key, value); !written) {
    log::warn(kUpdaterTarget, "failed to set flag '{}' to {}: {}", key, value, written.error());
  }
}

// Reads the manifest flag on each call, so a change by record_updater_manifest takes effect with
// the next updater that is built. Both the store and the preset must be registered first.
tl::expected<Updater, std::string> build_updater(const shell::App& app) {
  auto store = app_state_of(app);
  if (!store) return tl::unexpected(std::string("the app-state store is not registered"));
  auto preset = app.try_state<UpdaterPreset>();
  if (!preset) return tl::unexpected(std::string("the updater is not installed"));
  UpdaterBuilder builder(preset->settings);
  if (flag_is_set(*store, kUseInternalManifest)) {
    const std::string& internal = config::CONFIG->internal_update_manifest_url;
    if (!internal.empty()) {
      if (!internal.starts_with("https://") || internal.size() <= 8) {
        log::warn(kManifestTarget, "invalid internal update manifest url: {}", "not an https address");
      } else if (auto replaced = builder.endpoints({internal}); !replaced) {
        return tl::unexpected(replaced.error());
      }
    }
  }
  return builder.build();
}

// The "@" in front of the domain demands a full match: for "example.com", an address at
// "sub.example.com" or "notexample.com" is not internal. Case and outer white space do not matter,
// and a missing email or empty domain gives false.
bool is_internal_address(const std::optional<std::string>& email, std::string_view company_domain) {
  if (!email || company_domain.empty()) return false;
  return lower_trimmed(*email).ends_with("@" + lower_trimmed(company_domain));
}

void record_updater_manifest(services::app_state::AppState& store, const std::optional<std::string>& email) {
  const bool internal = is_internal_address(email, config::CONFIG->company_mail_domain);
  // Writes only on a change. An unset flag reads as false, so a user outside the company domain
  // causes no write on a fresh store.
  if (flag_is_set(store, kUseInternalManifest) == internal) return;
  log::info(kManifestTarget, "updater manifest changed: internal={}", internal);
  if (auto written = store.set(kUseInternalManifest, internal); !written) {
    log::warn(kManifestTarget, "failed to persist updater manifest: {}", written.error());
  }
}

void track_updater_manifest(rt::Runtime& runtime, std::shared_ptr<auth::AuthManager> auth,
                            std::shared_ptr<services::app_state::AppState> store) {
  // The pointers are passed as parameters, not captured: a coroutine's parameters are copied into
  // its frame, while captures would die with the temporary lambda as soon as spawn returns.
  runtime.spawn([](std::shared_ptr<auth::AuthManager> auth,
                   std::shared_ptr<services::app_state::AppState> store) -> rt::Task<void> {
    auto watch = auth->subscribe_current_user();
    while (true) {
      // Runs before the first wait, so a user who is already signed in is handled at once. With no
      // user the flag keeps its last value.
      if (auto user = watch.borrow()) record_updater_manifest(*store, user->email);
      // The task ends when changed() yields false.
      if (!co_await watch.changed()) co_return;
    }
  }(std::move(auth), std::move(store)));
}

// ---- install ----------------------------------------------------------------------------------------

std::optional<std::uint32_t> DownloadProgress::add(std::size_t chunk, std::optional<std::uint64_t> total) {
  downloaded_ += chunk;
  // Without a known total there is no percentage, and a total of zero would divide by zero; the
  // bytes are still counted above.
  if (!total || *total == 0) return std::nullopt;
  const double share = static_cast<double>(downloaded_) / static_cast<double>(*total) * 100.0;
  // Converting a double that does not fit into 32 bits is undefined, so both ends are clamped
  // before the cast.
  const auto percent = share <= 0 ? 0u
                       : share >= 4294967295.0 ? 4294967295u
                                               : static_cast<std::uint32_t>(share);
  // With a total of 1000, 105 bytes give 10 and are reported, while 115 give 11 and are not. The
  // same step can be reported several times, since 100 and 105 bytes both give 10.
  if (percent % 10 == 0 || downloaded_ == *total) return percent;
  return std::nullopt;
}

// Uses the MixpanelService if there is one, else sends directly when an AnalyticsClient is
// registered. With neither, the event is dropped without an error.
void emit_update_failed(const shell::App& app, std::string_view reason, std::string_view new_version,
                        std::string_view source, std::string_view error) {
  nlohmann::ordered_json properties = {{"reason", reason}, {"new_version", new_version}, {"source", source},
                                       {"error", error}};
  static const mixpanel::MixpanelEvent kFailed = mixpanel::native_event("desktop_update_failed");
  if (auto service = app.try_state<mixpanel::MixpanelService>()) {
    service->track(kFailed, std::move(properties));
  } else if (app.try_state<mixpanel::AnalyticsClient>()) {
    mixpanel::track_mixpanel_event_directly(app, kFailed, std::move(properties));
  }
}

bool is_starting_from_autostart(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--from-autostart"; });
}

// A missing updater, a failed check and no update all give nullopt; callers who need the reason
// use cmd_check_for_update.
rt::Task<std::optional<std::string>> available_update_version(shell::App app) {
  auto updater = build_updater(app);
  if (!updater) co_return std::nullopt;
  auto found_task = updater->check();
  auto found = co_await std::move(found_task);
  if (!found || !*found) co_return std::nullopt;
  co_return (*found)->version;
}

// `updater` is held by reference, so the caller must keep it alive until the task ends, as
// install_update does in its own frame. The order is fixed: download and verify, ask the gate, run
// before_install, install, restart. Download and install failures are also sent as an event.
rt::Task<tl::expected<void, UpdaterError>> download_and_install_update(shell::App app, const Updater& updater,
                                                                       Update update, std::string source,
                                                                       std::function<void()> before_install,
                                                                       InstallGate proceed) {
  log::info(kUpdaterTarget, "Downloading and installing update {}...", update.version);
  // Nothing to install into (a build tree): no download.
  if (auto root = updater.install_root(); !root) {
    emit_update_failed(app, "install_failed", update.version, source, root.error());
    co_return tl::unexpected(error_of(UpdaterError::Kind::Install, root.error()));
  }
  // Shared ownership keeps the counter alive for as long as any copy of the callback exists.
  auto progress = std::make_shared<DownloadProgress>();
  // Callbacks and the task are named: temporaries inside a co_await
  // expression are destroyed twice by this compiler.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk =
      [progress](std::size_t chunk, std::optional<std::uint64_t> total) {
        if (auto percent = progress->add(chunk, total)) log::info(kUpdaterTarget, "Update download progress: {}%", *percent);
      };
  std::function<void()> on_finished = [] { log::info(kUpdaterTarget, "Update download finished, installing..."); };
  auto download = updater.download(update, on_chunk, on_finished);
  auto package = co_await std::move(download);
  if (!package) {
    emit_update_failed(app, "download_failed", update.version, source, package.error());
    co_return tl::unexpected(error_of(UpdaterError::Kind::Download, package.error()));
  }
  // The gate is asked only after the package is verified and before before_install, so calling the
  // install off leaves no restore flags behind. It is reported as Abandoned, without a failure
  // event.
  if (proceed) {
    auto asking = proceed();
    if (!co_await std::move(asking)) {
      std::error_code ignored;
      std::filesystem::remove(*package, ignored);
      std::filesystem::remove(package->parent_path(), ignored);  // the download folder, once empty
      co_return tl::unexpected(error_of(UpdaterError::Kind::Abandoned, "the install was called off"));
    }
  }
  if (before_install) before_install();
  // Unpacking and scanning the executable block, so they run on a blocking thread. Capturing by
  // reference works because this coroutine waits for the join below and its frame keeps the three
  // objects alive.
  auto install = app.runtime().spawn_blocking([&updater, &package, &update] { return updater.install(*package, update); });
  auto joined = install.join();
  auto installed = co_await std::move(joined);
  // Two failures are merged here: the blocking task itself failing, and install returning an
  // error.
  tl::expected<void, std::string> result =
      installed ? *installed : tl::expected<void, std::string>(tl::unexpected(installed.error().message));
  if (!result) {
    emit_update_failed(app, "install_failed", update.version, source, result.error());
    co_return tl::unexpected(error_of(UpdaterError::Kind::Install, result.error()));
  }
  log::info(kUpdaterTarget, "Update installed successfully");
  log::info(kUpdaterTarget, "Restarting application...");
  updater.restart();
  co_return tl::expected<void, UpdaterError>{};
}

// Having no update to install counts as success. Success after an install is reported only once
// the restart callback has returned.
rt::Task<tl::expected<void, UpdaterError>> install_update(shell::App app, std::string source, bool suppress_foreground,
                                                          InstallGate proceed) {
  auto updater = build_updater(app);
  if (!updater) {
    log::warn(kUpdaterTarget, "Updater not available, cannot install update");
    co_return tl::unexpected(error_of(UpdaterError::Kind::Unavailable, updater.error()));
  }
  // The slot lives in the coroutine frame, so it stays taken across the waits below and is
  // released on each way out.
  InstallSlot slot;
  if (!slot.taken()) co_return tl::unexpected(error_of(UpdaterError::Kind::Busy, "an update is already being installed"));
  auto found_task = updater->check();
  auto found = co_await std::move(found_task);
  if (!found) {
    log::warn(kUpdaterTarget, "Update check failed: {}", found.error());
    co_return tl::unexpected(error_of(UpdaterError::Kind::Check, found.error()));
  }
  if (!*found) {
    log::info(kUpdaterTarget, "No update found when attempting install from {}", source);
    co_return tl::expected<void, UpdaterError>{};
  }
  auto store = app_state_of(app);
  // Tells the failure path whether before_install ran, so a failed download does not touch the
  // flags.
  bool flags_set = false;
  // The restore flags are written only once the package verified, right
  // before the swap: a download killed half-way leaves none behind.
  auto before_install = [&] {
    if (!store) return;
    set_flag(*store, kForcedUpdateRestorePending, true);
    if (suppress_foreground) set_flag(*store, kSuppressForegroundOnRelaunch, true);
    flags_set = true;
  };
  auto result_task = download_and_install_update(app, *updater, **found, source, before_install, std::move(proceed));
  auto result = co_await std::move(result_task);
  // An abandoned install is the caller's own choice: it is not logged as a failure, and no flags
  // were written by then.
  if (!result && result.error().kind != UpdaterError::Kind::Abandoned) {
    log::warn(kUpdaterTarget, "Update install failed: {}", result.error().message);
    // The running version stays, so flags meant for the relaunch are taken back; otherwise the
    // next ordinary start would act on them.
    if (store && flags_set) {
      set_flag(*store, kForcedUpdateRestorePending, false);
      set_flag(*store, kSuppressForegroundOnRelaunch, false);
    }
  }
  co_return result;
}

rt::Task<tl::expected<nlohmann::ordered_json, std::string>> cmd_check_for_update(shell::App app) {
  auto updater = build_updater(app);
  if (!updater) co_return tl::unexpected(updater.error());
  auto found_task = updater->check();
  auto found = co_await std::move(found_task);
  if (!found) co_return tl::unexpected(found.error());
  // JSON null tells the caller that there is no update, as distinct from an error.
  if (!*found) co_return nlohmann::ordered_json(nullptr);
  co_return nlohmann::ordered_json{{"currentVersion", (*found)->current_version}, {"version", (*found)->version}};
}

rt::Task<tl::expected<nlohmann::ordered_json, std::string>> cmd_install_update(shell::App app, std::string source) {
  auto result_task = install_update(app, std::move(source), false);
  auto result = co_await std::move(result_task);
  if (!result) co_return tl::unexpected(result.error().message);
  co_return nlohmann::ordered_json(nullptr);
}

// Reads the flag and clears it in one step, so the restore is reported once and a second call
// gives false.
bool cmd_take_forced_update_restore(services::app_state::AppState& store) {
  if (!flag_is_set(store, kForcedUpdateRestorePending)) return false;
  set_flag(store, kForcedUpdateRestorePending, false);
  return true;
}

// ---- idle back-off ----------------------------------------------------------------------------------

std::optional<IdleUpdateBackoff> read_backoff(const nlohmann::ordered_json& value) {
  // Accepts an object with the three named keys or an array in the order version, attempts, next
  // attempt. Anything else gives nullopt, which the callers treat as no record.
  nlohmann::ordered_json version, attempts, next;
  if (value.is_object()) {
    if (!value.contains("version") || !value.contains("failed_attempts") || !value.contains("next_attempt_at")) {
      return std::nullopt;
    }
    version = value["version"];
    attempts = value["failed_attempts"];
    next = value["next_attempt_at"];
  } else if (value.is_array() && value.size() == 3) {
    version = value[0];
    attempts = value[1];
    next = value[2];
  } else {
    return std::nullopt;
  }
  // Signed values are accepted if they are not negative; without that test, -1 would turn into a
  // huge count in the unsigned conversion below.
  if (!version.is_string() || !attempts.is_number_integer() || (!attempts.is_number_unsigned() && attempts.get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  IdleUpdateBackoff out;
  out.version = version.get<std::string>();
  out.failed_attempts = attempts.get<std::uint64_t>();
  // Null is valid and means that no further attempt is planned for this version.
  if (next.is_number_integer()) {
    out.next_attempt_at = next.get<std::int64_t>();
  } else if (!next.is_null()) {
    return std::nullopt;
  }
  return out;
}

// A missing or unreadable record, or one for another version, allows the attempt at once. For the
// same version `now` must have reached the stored time, and a record without a time refuses for
// good.
bool should_attempt_idle_update(const services::app_state::AppState& store, std::string_view version,
                                std::int64_t now) {
  auto stored = store.get(kIdleUpdateBackoff);
  if (!stored) return true;
  auto record = read_backoff(*stored);
  if (!record || record->version != version) return true;
  return record->next_attempt_at && now >= *record->next_attempt_at;
}

void record_idle_update_failure(services::app_state::AppState& store, std::string_view version, std::int64_t now) {
  std::optional<IdleUpdateBackoff> record;
  if (auto stored = store.get(kIdleUpdateBackoff)) record = read_backoff(*stored);
  IdleUpdateBackoff next;
  next.version = std::string(version);
  // A record for another version counts as zero failures, so each new version starts its own
  // back-off.
  std::uint64_t previous = record && record->version == version ? record->failed_attempts : 0;
  next.failed_attempts = previous + 1;
  if (previous > 4) {
    log::info(kUpdaterTarget, "idle update to {} failed {} times, no further idle retries until next version", version,
              next.failed_attempts);
  } else {
    // The wait doubles with each failure: 300, 600, 1200, 2400 and 4800 seconds after the first
    // five. At the sixth, `previous` is 5 and the branch above leaves next_attempt_at empty.
    const std::int64_t delay = std::int64_t{300} << previous;
    log::debug(kUpdaterTarget, "idle update to {} failed {} time(s), retrying in {}s", version, next.failed_attempts,
               delay);
    next.next_attempt_at = now + delay;
  }
  // Written in the object form that read_backoff accepts; an empty next attempt must be stored as
  // null, because a missing key would make the record unreadable and allow retries again.
  nlohmann::ordered_json value = {{"version", next.version}, {"failed_attempts", next.failed_attempts},
                                  {"next_attempt_at", next.next_attempt_at ? nlohmann::ordered_json(*next.next_attempt_at)
                                                                           : nlohmann::ordered_json(nullptr)}};
  if (auto written = store.set(kIdleUpdateBackoff, std::move(value)); !written) {
    log::warn(kUpdaterTarget, "failed to persist idle update backoff: {}", written.error());
  }
}

}  // namespace palvren::app_updater
