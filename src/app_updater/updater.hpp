#pragma once
// Signed updates: which manifest the application consults, checking,
// downloading and installing, the app-state flags that survive the restart
// after an install, the "desktop_update_failed" event and the idle
// back-off record.
//
// The manifest is JSON: {"version", "notes", "pub_date", "platforms":
// {"linux-x86_64": {"url", "signature"}}, "rollback"?}. Only a higher
// version is offered, another one only with "rollback": true. The package
// (a ZIP of the installed folder) must carry a minisign signature (Base64
// of the signature file) made with the definition's public key; it is
// checked before anything is unpacked, then unpacked beside the install
// root and swapped in atomically, and the application restarts through the
// run loop (so the orderly-exit bookkeeping runs).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::services::app_state {
class AppState;
}
namespace palvren::auth {
class AuthManager;
}

namespace palvren::app_updater {

inline constexpr const char* kUpdaterTarget = "palvren_desktop::app_updater::updater";
inline constexpr const char* kManifestTarget = "palvren_desktop::app_updater::updater_manifest";
inline constexpr const char* kPlatformKey = "linux-x86_64";

inline constexpr const char* kUseInternalManifest = "use_internal_manifest";
inline constexpr const char* kForcedUpdateRestorePending = "forced_update_restore_pending";
inline constexpr const char* kSuppressForegroundOnRelaunch = "suppress_foreground_on_relaunch";
inline constexpr const char* kIdleUpdateBackoff = "idle_update_backoff";

struct ManifestPlatform {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, ManifestPlatform> platforms;
  bool rollback = false;
};
tl::expected<UpdateManifest, std::string> parse_manifest(std::string_view body);

// The update a check found.
struct Update {
  std::string current_version;
  std::string version;
  std::string url;
  std::string signature;
  bool rollback = false;  // the manifest allows going back
};

// Every executable carries its own version as a text in the binary: this
// prefix, the version and a NUL. The signature covers the package but not
// the manifest, so the build in a package is believed only by this text.
inline constexpr std::string_view kBuildVersionPrefix = "palvren_desktop build version ";
// The text as a build of `version` carries it (with its NUL).
std::string build_version_stamp(std::string_view version);
// The version an executable file carries; nothing when it carries none (or
// the file cannot be read).
std::optional<std::string> read_build_version(const std::filesystem::path& executable);
// The version this build carries.
std::string own_build_version();

// Why an operation failed; the idle updater backs off only for Download
// and Install. Abandoned: the caller's gate said no once the package was in
// hand; nothing was installed or reported.
struct UpdaterError {
  enum class Kind { Unavailable, Check, Download, Install, Busy, Abandoned };
  Kind kind = Kind::Check;
  std::string message;
  const std::string& display() const { return message; }
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https manifest addresses, tried in order
  std::string public_key;              // Base64 of the minisign public-key file
  std::string current_version;
  // The running executable; its folder is the install root when it holds the
  // install marker.
  std::optional<std::filesystem::path> executable;
  std::function<void()> restart;      // restarts through the run loop
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
  // Whether `offered` is an update for `running` (`rollback`: the manifest
  // allows going back). Null: nothing is ever offered.
  std::function<bool(std::string_view running, std::string_view offered, bool rollback)> version_comparator;
};

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  // No update (nullopt), an update, or the error of the last endpoint tried.
  rt::Task<tl::expected<std::optional<Update>, std::string>> check() const;
  // The executable's folder when it holds the install marker; otherwise
  // "not an installed application".
  tl::expected<std::filesystem::path, std::string> install_root() const;
  // Streams the package into a file beside the install root (at most
  // max_package_bytes; short or over-long bodies fail) and returns the file
  // once its signature verified. A failure leaves no file behind.
  rt::Task<tl::expected<std::filesystem::path, std::string>> download(const Update& update, ChunkCallback on_chunk,
                                                                      std::function<void()> on_finished) const;
  // Unpacks the downloaded package beside the install root, removes the
  // package and swaps the new folder in, but only when the unpacked
  // executable's own version is the announced one and is an update for the
  // running version (a rollback only where the manifest allows it);
  // otherwise nothing is swapped.
  tl::expected<void, std::string> install(const std::filesystem::path& package, const Update& update) const;
  void restart() const;
  const UpdaterSettings& settings() const { return settings_; }

 private:
  // Why the unpacked build in `staging` may not replace the running one.
  std::optional<std::string> refused_build(const std::filesystem::path& staging, const Update& update) const;

  UpdaterSettings settings_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings preset) : settings_(std::move(preset)) {}
  // Refused unless every address is https (or loopback http in tests).
  tl::expected<void, std::string> endpoints(std::vector<std::string> urls);
  tl::expected<Updater, std::string> build() const;
  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

// The preset builder the application registers (its public manifest and
// key), looked up by build_updater.
struct UpdaterPreset {
  UpdaterSettings settings;
};

// The app-state store the updater keeps its flags and back-off in: the
// application's persisted one, else any registered AppState; null when none.
std::shared_ptr<services::app_state::AppState> app_state_of(const shell::App& app);

// ---- manifest choice ----------------------------------------------------------------------
// The preset, or the internal manifest when "use_internal_manifest" is true
// and the configuration names one.
tl::expected<Updater, std::string> build_updater(const shell::App& app);
// Whether `email` belongs to the company's own staff (trimmed, lower case).
bool is_internal_address(const std::optional<std::string>& email, std::string_view company_domain);
void record_updater_manifest(services::app_state::AppState& store, const std::optional<std::string>& email);
// Follows the signed-in user for the life of the application.
void track_updater_manifest(rt::Runtime& runtime, std::shared_ptr<auth::AuthManager> auth,
                            std::shared_ptr<services::app_state::AppState> store);

// ---- install -----------------------------------------------------------------------------------
rt::Task<std::optional<std::string>> available_update_version(shell::App app);
// Asked once the package is downloaded and verified, right before anything
// is written: false abandons the install (the package is removed).
using InstallGate = std::function<rt::Task<bool>()>;
rt::Task<tl::expected<void, UpdaterError>> install_update(shell::App app, std::string source, bool suppress_foreground,
                                                          InstallGate proceed = nullptr);
// `proceed` is asked after the verified download; `before_install` runs
// after it, right before the swap.
rt::Task<tl::expected<void, UpdaterError>> download_and_install_update(shell::App app, const Updater& updater,
                                                                       Update update, std::string source,
                                                                       std::function<void()> before_install = nullptr,
                                                                       InstallGate proceed = nullptr);
void emit_update_failed(const shell::App& app, std::string_view reason, std::string_view new_version,
                        std::string_view source, std::string_view error);
bool is_starting_from_autostart(const std::vector<std::string>& args);
void set_flag(services::app_state::AppState& store, std::string_view key, bool value);
bool flag_is_set(const services::app_state::AppState& store, std::string_view key);

// {"currentVersion", "version"}, null, or the error text.
rt::Task<tl::expected<nlohmann::ordered_json, std::string>> cmd_check_for_update(shell::App app);
rt::Task<tl::expected<nlohmann::ordered_json, std::string>> cmd_install_update(shell::App app, std::string source);
bool cmd_take_forced_update_restore(services::app_state::AppState& store);

// ---- idle back-off -------------------------------------------------------------------------------
struct IdleUpdateBackoff {
  std::string version;
  std::uint64_t failed_attempts = 0;
  std::optional<std::int64_t> next_attempt_at;
};
std::optional<IdleUpdateBackoff> read_backoff(const nlohmann::ordered_json& value);
void record_idle_update_failure(services::app_state::AppState& store, std::string_view version, std::int64_t now);
bool should_attempt_idle_update(const services::app_state::AppState& store, std::string_view version,
                                std::int64_t now);

// The download progress lines: a whole percentage at every multiple of 10
// and at the end (no total: nothing).
class DownloadProgress {
 public:
  // The percentage to log after this chunk, if any.
  std::optional<std::uint32_t> add(std::size_t chunk, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
};

}  // namespace palvren::app_updater
