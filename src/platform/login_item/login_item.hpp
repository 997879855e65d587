#pragma once
// The login item: whether the operating system starts the application when
// the user logs in. Backends:
//   SimulatedLoginItem      in memory, failures injectable (tests)
//   XdgAutostartLoginItem   an XDG autostart entry,
//                           $XDG_CONFIG_HOME/autostart/<id>.desktop

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::login_item {

struct LoginItemError {
  enum class Kind { Io, Unavailable, Other };
  Kind kind = Kind::Other;
  std::string message;

  std::string display() const { return message; }
  // Variant name and message, e.g. `Io("permission denied")`.
  std::string debug() const;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual tl::expected<bool, LoginItemError> is_enabled() = 0;
  virtual tl::expected<void, LoginItemError> enable() = 0;
  virtual tl::expected<void, LoginItemError> disable() = 0;
};

class SimulatedLoginItem final : public LoginItem {
 public:
  enum class Op { IsEnabled, Enable, Disable };

  explicit SimulatedLoginItem(bool enabled = false) : enabled_(enabled) {}

  tl::expected<bool, LoginItemError> is_enabled() override;
  tl::expected<void, LoginItemError> enable() override;
  tl::expected<void, LoginItemError> disable() override;

  // Every later call of `op` fails with `error` (nullopt: works again).
  void set_failure(Op op, std::optional<LoginItemError> error);
  // Test access, bypassing injected failures.
  bool enabled() const;
  void set_enabled(bool enabled);
  std::size_t calls(Op op) const;

 private:
  mutable std::mutex mutex_;
  bool enabled_;
  std::map<Op, LoginItemError> failures_;
  std::map<Op, std::size_t> calls_;
};

// The login item of a build tree, which the desktop never starts: nothing is
// registered, so it reads as off; turning it on fails (Unavailable) with
// the reason, turning it off does nothing.
class BuildTreeLoginItem final : public LoginItem {
 public:
  tl::expected<bool, LoginItemError> is_enabled() override { return false; }
  tl::expected<void, LoginItemError> enable() override;
  tl::expected<void, LoginItemError> disable() override { return {}; }
};

struct XdgAutostartOptions {
  std::string app_id = "com.palvren.desktop";  // file name without ".desktop"
  std::string app_name = "Palvren";
  std::filesystem::path executable;            // the program to start
  std::vector<std::string> args = {"--from-autostart"};
  // Folder holding "autostart/"; default $XDG_CONFIG_HOME, else $HOME/.config.
  std::optional<std::filesystem::path> config_home;
};

// Enabled means: our entry exists and is neither Hidden nor switched off with
// X-GNOME-Autostart-enabled=false. Enabling writes the entry atomically;
// disabling removes it (a missing entry is not an error).
class XdgAutostartLoginItem final : public LoginItem {
 public:
  explicit XdgAutostartLoginItem(XdgAutostartOptions options);

  tl::expected<bool, LoginItemError> is_enabled() override;
  tl::expected<void, LoginItemError> enable() override;
  tl::expected<void, LoginItemError> disable() override;

  // The entry's path, or an error when no configuration folder is known.
  tl::expected<std::filesystem::path, LoginItemError> entry_path() const;
  // The text written by enable().
  std::string entry_text() const;

 private:
  XdgAutostartOptions options_;
};

// Quotes one argument of a desktop entry's Exec key (the freedesktop.org
// desktop-entry rules for that key): arguments with reserved characters are put
// in double quotes with '"', '`', '$' and '\' escaped; '%' is doubled.
std::string quote_exec_argument(std::string_view arg);

// The value of an Exec key for `argv` as written in the file: each argument
// quoted as above, joined by blanks, then escaped as a desktop-entry string
// (so a literal backslash inside quotes ends up as four).
std::string desktop_entry_exec(const std::vector<std::string>& argv);
// Replaces `path` with `content` atomically (a temporary file beside it,
// then a rename), creating the parent folders; the error says what failed.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);
// Escapes a desktop-entry string value (\\, \n, \t, \r).
std::string escape_desktop_entry_value(std::string_view value);

// The file the build writes beside the executable it links in a build tree.
inline constexpr const char* kBuildTreeMarker = ".palvren-build-tree";

// Whether `executable` runs from a build tree rather than an installation:
// the build tree's marker lies beside it, or it is a ".../target/debug/
// palvren_desktop" of a development build. A build tree registers nothing
// with the desktop (no autostart entry, desktop entry, link handler or
// icons): they would point into a folder that is rebuilt and removed.
bool is_build_tree_executable(const std::filesystem::path& executable);

}  // namespace palvren::platform::login_item
