/*
 * Switches starting at login on and off, in memory for tests or through an autostart desktop
 * entry, and recognises executables that run from a build tree. The simulated item counts a call
 * and checks for an injected failure before it reads or changes its flag, under one mutex. For the
 * real one, the options give the path and the text of the entry; enabling writes that text through
 * a temporary file, disabling removes the file, and the state is read back from the file on each
 * query, so edits made by other programs are noticed.
 */
#include "platform/login_item/login_item.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

namespace palvren::platform::login_item {

namespace fs = std::filesystem;

std::string LoginItemError::debug() const {
  std::string_view name = kind == Kind::Io ? "Io" : kind == Kind::Unavailable ? "Unavailable" : "Other";
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("{}(\"{}\")", name, escaped);
}

// ---- simulated ------------------------------------------------------------------

tl::expected<bool, LoginItemError> SimulatedLoginItem::is_enabled() {
  std::lock_guard lock(mutex_);
  ++calls_[Op::IsEnabled];
  if (auto f = failures_.find(Op::IsEnabled); f != failures_.end()) return tl::unexpected(f->second);
  return enabled_;
}

tl::expected<void, LoginItemError> SimulatedLoginItem::enable() {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Enable];
  if (auto f = failures_.find(Op::Enable); f != failures_.end()) return tl::unexpected(f->second);
  // The flag changes only after the failure check, so an injected error leaves the previous state
  // as it was.
  enabled_ = true;
  return {};
}

tl::expected<void, LoginItemError> SimulatedLoginItem::disable() {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Disable];
  if (auto f = failures_.find(Op::Disable); f != failures_.end()) return tl::unexpected(f->second);
  enabled_ = false;
  return {};
}

void SimulatedLoginItem::set_failure(Op op, std::optional<LoginItemError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

bool SimulatedLoginItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void SimulatedLoginItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

std::size_t SimulatedLoginItem::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// ---- XDG autostart -------------------------------------------------------------------

std::string quote_exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes as well, or it would vanish between the blanks of the command
  // line.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out.push_back('"');
  for (char c : arg) {
    // A percent sign starts a field code in an Exec value, with or without quotes. It does not
    // call for quotes by itself: 50% becomes 50%%.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (needs_quotes) out.push_back('"');
  return out;
}

std::string escape_desktop_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry_exec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    // An empty argument has already become a pair of quotes, so exec is empty only before the
    // first argument.
    if (!exec.empty()) exec.push_back(' ');
    exec += quote_exec_argument(arg);
  }
  // The order matters: quoting works on single arguments, escaping on the finished line. The
  // argument a\b contains a reserved character, so it becomes "a\\b" after quoting and "a\\\\b"
  // after escaping. A reader undoes the two steps in reverse.
  return escape_desktop_entry_value(exec);
}

tl::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  fs::path tmp = path;
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system. The process id keeps two running instances from writing to the same temporary file.
  tmp += fmt::format(".tmp-{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the check brings errors of buffered writes into the stream state. The
    // enclosing block then closes the file before it is renamed.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return tl::unexpected(fmt::format("cannot write {}", tmp.string()));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code for the clean-up keeps the reason of the failed rename in ec for the
    // message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return tl::unexpected(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  return {};
}

namespace {

LoginItemError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return {LoginItemError::Kind::Io, fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

std::optional<fs::path> default_config_home() {
  // A relative XDG_CONFIG_HOME is ignored like an empty one, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(XdgAutostartOptions options) : options_(std::move(options)) {}

tl::expected<fs::path, LoginItemError> XdgAutostartLoginItem::entry_path() const {
  auto base = options_.config_home ? options_.config_home : default_config_home();
  if (!base) return tl::unexpected(LoginItemError{LoginItemError::Kind::Unavailable, "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)"});
  return *base / "autostart" / (options_.app_id + ".desktop");
}

std::string XdgAutostartLoginItem::entry_text() const {
  std::vector<std::string> argv{options_.executable.string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  // The name is escaped here, while desktop_entry_exec returns a value that is already escaped and
  // must not be escaped twice.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_desktop_entry_value(options_.app_name), desktop_entry_exec(argv));
}

tl::expected<bool, LoginItemError> XdgAutostartLoginItem::is_enabled() {
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    // exists returns false both for a missing file and for a failed inspection. Only the latter
    // sets ec, so a missing entry reads as off and not as an error.
    if (ec) return tl::unexpected(io_error("cannot inspect", *path, ec));
    return false;
  }
  std::ifstream in(*path);
  if (!in) return tl::unexpected(LoginItemError{LoginItemError::Kind::Io, fmt::format("cannot read {}", path->string())});
  std::string line;
  bool in_entry_group = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Keys count only inside the main group. A Hidden key in another group, such as one that
      // describes an action, has no effect.
      in_entry_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Blanks around the equals sign are dropped, so "Hidden = true" is recognised too. The values
    // are compared exactly, in lower case.
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

tl::expected<void, LoginItemError> XdgAutostartLoginItem::enable() {
  if (options_.executable.empty()) return tl::unexpected(LoginItemError{LoginItemError::Kind::Other, "no executable to start at login"});
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  if (auto written = write_file_atomically(*path, entry_text()); !written) {
    return tl::unexpected(LoginItemError{LoginItemError::Kind::Io, written.error()});
  }
  return {};
}

tl::expected<void, LoginItemError> XdgAutostartLoginItem::disable() {
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  // A file that is already gone counts as success, so disabling twice works.
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(io_error("cannot remove", *path, ec));
  return {};
}

tl::expected<void, LoginItemError> BuildTreeLoginItem::enable() {
  return tl::unexpected(LoginItemError{LoginItemError::Kind::Unavailable,
                                       "a build tree is not started at login; an installed Palvren is"});
}

bool is_build_tree_executable(const fs::path& executable) {
  std::vector<std::string> parts;
  for (const auto& part : executable) {
    // Iterating an absolute path yields the root as its own element, and a trailing slash yields
    // an empty one. Both are dropped so that the last three parts can be compared by position.
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  const std::size_t n = parts.size();
  if (n >= 3 && parts[n - 3] == "target" && parts[n - 2] == "debug" && parts[n - 1] == "palvren_desktop") return true;
  std::error_code ec;
  // A bare file name has no parent folder and therefore cannot have a marker beside it. A marker
  // that cannot be inspected counts as absent.
  return executable.has_parent_path() && fs::exists(executable.parent_path() / kBuildTreeMarker, ec);
}

}  // namespace palvren::platform::login_item
