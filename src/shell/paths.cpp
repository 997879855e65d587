/*
 * Works out folder paths from the home folder, the identifier and an environment lookup, and moves
 * trees from the old layout to the new one. Each XDG folder goes through base, then below appends
 * the identifier; a failure on the way is handed on as an error text. The move step takes both
 * ends of each tree from the same Paths object, renames one tree at a time and records each
 * outcome. Logging the outcomes is a separate call that needs only the returned list.
 */
#include "shell/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "logging/log.hpp"

namespace palvren::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "shell::paths";

std::string trim(std::string_view text) {
  // Newlines need no mention because getline has already removed them; a text of blanks alone
  // gives an empty string.
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// The value of `XDG_<name>_DIR` in a user-dirs.dirs text, when it has one of
// the two forms the file allows: "$HOME/…" (or "$HOME") and an absolute path.
std::optional<fs::path> user_dirs_value(std::istream& in, std::string_view name, const fs::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    // Blanks around the key are accepted: for the name MUSIC, the line XDG_MUSIC_DIR =
    // "$HOME/Music" matches.
    if (eq == std::string::npos || trim(std::string_view(t).substr(0, eq)) != key) continue;
    std::string value = trim(std::string_view(t).substr(eq + 1));
    // The size check comes first because a lone quote is both the front and the back of its
    // string, and removing two characters from it would underflow.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      // Six is the length of "$HOME/", so "$HOME/Music" becomes home / "Music". The slash has to
      // go too, since an absolute right-hand side would replace home altogether.
      found = home / value.substr(6);
    } else if (value.starts_with("/")) {
      // A value of any other form leaves the result of an earlier line in place.
      found = fs::path(value);
    }
    // A later line of the same key wins, as when the shell sources the file.
  }
  return found;
}

// Creates `dir` and its missing parents with mode 0700.
std::error_code create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The recursion climbs until it meets an existing folder. The root is its own parent, which the
  // second test catches so that the climb ends.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path())) return parent;
  }
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link counts as existing and its name as
  // taken.
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
  };
}

Paths::Paths(std::optional<fs::path> home, std::string identifier, EnvironmentLookup environment)
    : home_(std::move(home)), identifier_(std::move(identifier)), environment_(std::move(environment)) {
  // An empty home is treated as none, so home_or_error has one case to test and no default turns
  // into a relative path.
  if (home_ && home_->empty()) home_.reset();
}

Paths Paths::of_current_user(std::string identifier) {
  std::optional<fs::path> home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') home = fs::path(value);
  return Paths(std::move(home), std::move(identifier), process_environment());
}

std::optional<fs::path> Paths::home_dir() const { return home_; }

tl::expected<fs::path, std::string> Paths::home_or_error() const {
  if (!home_) return tl::unexpected(std::string("no home directory"));
  return *home_;
}

tl::expected<fs::path, std::string> Paths::base(const char* variable, const char* default_below_home) const {
  if (environment_) {
    // The home folder is not consulted when the variable is usable, so these folders can be found
    // even without a home.
    if (auto value = environment_(variable); value && !value->empty() && fs::path(*value).is_absolute()) {
      return fs::path(*value);
    }
  }
  return home_or_error().map([default_below_home](const fs::path& home) { return home / default_below_home; });
}

tl::expected<fs::path, std::string> Paths::data_home() const { return base("XDG_DATA_HOME", ".local/share"); }
tl::expected<fs::path, std::string> Paths::config_home() const { return base("XDG_CONFIG_HOME", ".config"); }
tl::expected<fs::path, std::string> Paths::cache_home() const { return base("XDG_CACHE_HOME", ".cache"); }
tl::expected<fs::path, std::string> Paths::state_home() const { return base("XDG_STATE_HOME", ".local/state"); }

tl::expected<fs::path, std::string> Paths::runtime_dir() const {
  if (environment_) {
    // No test for an empty value is needed, as an empty path is not absolute. There is also no
    // default under home to fall back on.
    if (auto value = environment_("XDG_RUNTIME_DIR"); value && fs::path(*value).is_absolute()) return fs::path(*value);
  }
  return tl::unexpected(std::string("unknown path"));
}

namespace {

tl::expected<fs::path, std::string> below(tl::expected<fs::path, std::string> base, const std::string& identifier,
                                          const char* sub = nullptr) {
  if (!base) return base;
  // Joining an empty identifier would give the base folder itself, which other applications share,
  // so it is an error.
  if (identifier.empty()) return tl::unexpected(std::string("no application identifier"));
  fs::path dir = *base / identifier;
  // With base ~/.local/state, identifier "demo" and sub "logs" the result is
  // ~/.local/state/demo/logs.
  if (sub != nullptr) dir /= sub;
  return dir;
}

}  // namespace

tl::expected<fs::path, std::string> Paths::app_data_dir() const { return below(data_home(), identifier_); }
tl::expected<fs::path, std::string> Paths::app_log_dir() const { return below(state_home(), identifier_, "logs"); }
tl::expected<fs::path, std::string> Paths::app_cache_dir() const { return below(cache_home(), identifier_); }
tl::expected<fs::path, std::string> Paths::app_config_dir() const { return below(config_home(), identifier_); }

tl::expected<fs::path, std::string> Paths::user_dir(std::string_view name) const {
  auto home = home_or_error();
  // A home is required even if the file would give an absolute path, since it is also the
  // fallback.
  if (!home) return home;
  if (auto config = config_home()) {
    std::ifstream in(*config / "user-dirs.dirs");
    if (in) {
      // A missing file, a missing key and a value in an unaccepted form all end at the fallback
      // below.
      if (auto dir = user_dirs_value(in, name, *home)) return *dir;
    }
  }
  return name == "DESKTOP" ? *home / "Desktop" : *home;
}

tl::expected<fs::path, std::string> Paths::legacy(const char* library_folder) const {
  // An error for a missing home passes through map and below unchanged. For "Logs" and identifier
  // "demo" the result is ~/Library/Logs/demo.
  return below(home_or_error().map([library_folder](const fs::path& h) { return h / "Library" / library_folder; }),
               identifier_);
}

tl::expected<fs::path, std::string> Paths::legacy_app_data_dir() const { return legacy("Application Support"); }
tl::expected<fs::path, std::string> Paths::legacy_app_log_dir() const { return legacy("Logs"); }
tl::expected<fs::path, std::string> Paths::legacy_app_cache_dir() const { return legacy("Caches"); }

tl::expected<fs::path, std::string> Paths::executable_path() const {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return tl::unexpected("cannot determine the executable: " + error.message());
  return path;
}

// ---- the one-time move of an earlier build's trees ------------------------------------------

std::vector<LegacyMove> move_legacy_folders(const Paths& paths,
                                            const std::vector<std::pair<fs::path, fs::path>>& extra,
                                            const std::function<void(const LegacyMove&)>& after_each) {
  std::vector<std::pair<fs::path, fs::path>> trees;
  const auto add = [&trees](const tl::expected<fs::path, std::string>& from,
                            const tl::expected<fs::path, std::string>& to) {
    // A pair with an end that cannot be computed, for want of a home or an identifier, is dropped
    // silently and does not appear in the result.
    if (from && to) trees.emplace_back(*from, *to);
  };
  // Data goes before logs: if both base variables named the same folder, moving the logs first
  // would create the identifier's folder there, and the data tree would then find its place taken.
  add(paths.legacy_app_data_dir(), paths.app_data_dir());
  add(paths.legacy_app_log_dir(), paths.app_log_dir());
  add(paths.legacy_app_cache_dir(), paths.app_cache_dir());
  trees.insert(trees.end(), extra.begin(), extra.end());

  std::vector<LegacyMove> moves;
  for (const auto& [from, to] : trees) {
    std::error_code ec;
    // The status is read without following links, so a symbolic link to a folder is skipped. Equal
    // paths are skipped too, or the tree would be reported as being in its own way.
    if (!fs::is_directory(fs::symlink_status(from, ec)) || from == to) continue;
    LegacyMove move{from, to, LegacyMove::Outcome::Moved, {}};
    // Tested before the rename because rename may replace an empty destination folder without an
    // error.
    if (exists_no_follow(to)) {
      move.outcome = LegacyMove::Outcome::KeptBoth;
    } else if (auto created = create_private_dirs(to.parent_path())) {
      move.outcome = LegacyMove::Outcome::Failed;
      move.error = created.message();
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      // Another file system (EXDEV) or no right to move it: the tree stays
      // whole where it is rather than half copied.
      move.outcome = LegacyMove::Outcome::Failed;
      // errno is read straight after the failed rename, before another call can change it.
      move.error = std::strerror(errno);
    }
    moves.push_back(move);
    if (after_each) after_each(move);
  }

  // The folders of the macOS layout that a move emptied, up to ~/Library,
  // when this start moved a tree: around every tree that now lives only in
  // its new place, moved now or by an earlier start that was cut short
  // (rmdir never removes a folder that still holds anything).
  const bool moved_now = std::any_of(moves.begin(), moves.end(),
                                     [](const LegacyMove& m) { return m.outcome == LegacyMove::Outcome::Moved; });
  if (auto home = paths.home_dir(); home && moved_now) {
    const fs::path library = *home / "Library";
    for (const auto& [from, to] : trees) {
      // Skips a tree still in its old place and one that never existed in either.
      if (exists_no_follow(from) || !exists_no_follow(to)) continue;
      // After ~/Library/Logs/demo has moved, this tries ~/Library/Logs, then ~/Library, and stops
      // at the home folder. The added slash keeps a sibling such as ~/Library2 from matching, and
      // extra trees from outside ~/Library never enter the loop.
      for (fs::path dir = from.parent_path(); dir == library || dir.string().starts_with(library.string() + "/");
           dir = dir.parent_path()) {
        // A folder that cannot be removed still sits in its parents, so trying them would fail as
        // well.
        if (::rmdir(dir.c_str()) != 0) break;
      }
    }
  }
  return moves;
}

void log_legacy_moves(const std::vector<LegacyMove>& moves) {
  for (const LegacyMove& move : moves) {
    switch (move.outcome) {
      case LegacyMove::Outcome::Moved:
        log::info(kLog, "moved {} of an earlier version to {}", move.from.string(), move.to.string());
        break;
      case LegacyMove::Outcome::KeptBoth:
        // "In use" means only that the new place already existed; no running process is looked
        // for.
        log::warn(kLog, "{} of an earlier version is left where it is: {} is in use", move.from.string(),
                  move.to.string());
        break;
      case LegacyMove::Outcome::Failed:
        log::warn(kLog, "{} of an earlier version is left where it is: moving it to {} failed: {}", move.from.string(),
                  move.to.string(), move.error);
        break;
    }
  }
}

}  // namespace palvren::shell
