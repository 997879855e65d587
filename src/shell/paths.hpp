#pragma once
// Where the application's folders are on this desktop: the XDG base
// directories for the application identifier, as a Linux desktop resolves
// them for an application.
//
//   app data    $XDG_DATA_HOME/<identifier>          (default ~/.local/share)
//   app log     $XDG_STATE_HOME/<identifier>/logs    (default ~/.local/state)
//   app cache   $XDG_CACHE_HOME/<identifier>         (default ~/.cache)
//   app config  $XDG_CONFIG_HOME/<identifier>        (default ~/.config)
//
// A variable that is unset, empty or not an absolute path is ignored, as the
// XDG rules say. The user's own folders (documents, downloads, music…) come
// from "user-dirs.dirs" in the configuration folder, the file xdg-user-dir
// reads, and are the home folder when it names none. Earlier builds kept
// data and logs in the macOS layout under ~/Library; move_legacy_folders
// moves such trees once. Folders are computed, never created, here.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::shell {

// Looks up an environment variable; nullopt: unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (getenv).
EnvironmentLookup process_environment();

class Paths {
 public:
  // The current user's: home from $HOME, the process environment.
  static Paths of_current_user(std::string identifier);

  // A null `environment` has no variable set: every folder is its default
  // under `home`.
  Paths(std::optional<std::filesystem::path> home, std::string identifier, EnvironmentLookup environment = {});

  std::optional<std::filesystem::path> home_dir() const;

  // The XDG base folders of the user.
  tl::expected<std::filesystem::path, std::string> data_home() const;
  tl::expected<std::filesystem::path, std::string> config_home() const;
  tl::expected<std::filesystem::path, std::string> cache_home() const;
  tl::expected<std::filesystem::path, std::string> state_home() const;
  // $XDG_RUNTIME_DIR; an error when it is not set to an absolute path.
  tl::expected<std::filesystem::path, std::string> runtime_dir() const;

  // The application's folders (see the table above).
  tl::expected<std::filesystem::path, std::string> app_data_dir() const;
  tl::expected<std::filesystem::path, std::string> app_log_dir() const;
  tl::expected<std::filesystem::path, std::string> app_cache_dir() const;
  tl::expected<std::filesystem::path, std::string> app_config_dir() const;

  // A user folder by its xdg-user-dirs name ("DESKTOP", "DOCUMENTS",
  // "DOWNLOAD", "MUSIC", "PICTURES", "PUBLICSHARE", "TEMPLATES", "VIDEOS"):
  // the value of XDG_<name>_DIR in user-dirs.dirs when it is "$HOME/…" or an
  // absolute path; else the home folder (~/Desktop for "DESKTOP"), as
  // xdg-user-dir answers.
  tl::expected<std::filesystem::path, std::string> user_dir(std::string_view name) const;

  // Where earlier builds kept the application's folders:
  // ~/Library/Application Support/<identifier>, ~/Library/Logs/<identifier>
  // and ~/Library/Caches/<identifier>.
  tl::expected<std::filesystem::path, std::string> legacy_app_data_dir() const;
  tl::expected<std::filesystem::path, std::string> legacy_app_log_dir() const;
  tl::expected<std::filesystem::path, std::string> legacy_app_cache_dir() const;

  // The running executable (/proc/self/exe).
  tl::expected<std::filesystem::path, std::string> executable_path() const;

 private:
  tl::expected<std::filesystem::path, std::string> base(const char* variable, const char* default_below_home) const;
  tl::expected<std::filesystem::path, std::string> home_or_error() const;
  tl::expected<std::filesystem::path, std::string> legacy(const char* library_folder) const;

  std::optional<std::filesystem::path> home_;
  std::string identifier_;
  EnvironmentLookup environment_;
};

// One tree of an earlier build and where it goes.
struct LegacyMove {
  enum class Outcome {
    Moved,     // renamed into the new place
    KeptBoth,  // both existed: the new one is used, the old one is left
    Failed,    // the rename failed: the old one is left, the new place is used
  };
  std::filesystem::path from;
  std::filesystem::path to;
  Outcome outcome = Outcome::Moved;
  std::string error;  // Failed only
};

// Moves the application's trees of an earlier build (the legacy_* folders
// and `extra`, each a pair old -> new) into their new places, each by one
// rename, so that files keep their contents, times and modes and a process
// killed at any point leaves every tree whole in exactly one place. Missing
// parents of a new place are created 0700. A tree whose new place exists
// stays where it is. Trees that do not exist are skipped; the emptied
// ~/Library folders are removed. `after_each` is called after each tree
// (tests stop there). Returns what was found, in order; nothing is logged.
std::vector<LegacyMove> move_legacy_folders(
    const Paths& paths, const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& extra = {},
    const std::function<void(const LegacyMove&)>& after_each = {});

// Logs each move: Info for a moved tree, Warn naming the old tree for the
// others.
void log_legacy_moves(const std::vector<LegacyMove>& moves);

}  // namespace palvren::shell
