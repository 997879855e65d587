#pragma once
// The shell's opener plugin ("opener") and the legacy shell plugin ("shell").
//
// Opener page commands, each checked against its scopes: the entries of the
// command scopes of its grants and the plugin's global scope. An entry is
// {"url": <glob over the address>} or {"path": <glob over the path>}; a
// path may begin with a base directory variable ("$APPDATA/..."), and a
// leading "$NAME" that names none stays as it is. A target is opened when
// some allowed entry matches it and no denied entry does.
//
//   open_url {url, with?}             an absolute URL; reply null
//   open_path {path, with?}           an absolute path of an existing regular
//                                     file or folder, neither an executable
//                                     file nor a ".desktop" entry; reply null
//   reveal_item_in_dir {paths | path} absolute paths of existing items, each
//                                     revealed once, at most kMaxRevealItems
//                                     distinct ones; reply null
//
// "with" (a named application) is not supported on this platform. Refusals:
// "Not allowed to open url <url>", "Not allowed to open path <path>"; past
// the budget of the invoking window (see OpeningBudget), "failed to open:
// 12 openings of this window are still in progress", "failed to open: 4
// openings of the panels are still in progress" or "failed to open: the
// panels open at most 6 addresses a minute".
//
// Shell page commands:
//   open {path, with?}   mail, telephone, HTTP and HTTPS addresses only
//   execute {program, args?}  refused unless the grant's scope names the
//                        program ("program not allowed on the configured shell
//                        scope: <program>"); this build runs no program
//
// Native code opens addresses through the plugin's state (Opener), which
// also tells its hooks of every address it handed to the launcher, from a
// page or natively (the sign-in code notes that its sign-in page was opened).
//
// The launcher does the opening: xdg-open as a child process with the target
// as its one argument (never a shell command line), or a recording launcher
// in tests.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "definition/glob.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::opener {

inline constexpr const char* kPluginName = "opener";
inline constexpr const char* kShellPluginName = "shell";

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a URL or a path with its default handler.
  virtual tl::expected<void, std::string> open(const std::string& target) = 0;
  // Shows the item in its folder.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
  // The same, calling `ended` once the opening is over (its child ended,
  // or it failed); by default at once after open() or reveal().
  virtual tl::expected<void, std::string> open_tracked(const std::string& target, std::function<void()> ended);
  virtual tl::expected<void, std::string> reveal_tracked(const std::filesystem::path& item,
                                                         std::function<void()> ended);
};

// What the pages of a window may have the launcher open: how many openings
// at once, and how many a minute (0: any number). The main window has a
// budget of its own; every other window (the panels: toolbar,
// notifications) shares one, so that no panel can hold up the main window's
// "Sign in" or "Show in folder".
struct OpeningBudget {
  std::size_t running;
  std::size_t per_minute;
};
inline constexpr OpeningBudget kMainWindowOpenings{12, 0};
inline constexpr OpeningBudget kPanelOpenings{4, 6};

// The most distinct items one reveal_item_in_dir call may name.
inline constexpr std::size_t kMaxRevealItems = 16;
// The most xdg-open children that run at once, of every window and of the
// application's own openings; an opening beyond them fails ("failed to run
// xdg-open: 16 openings are still in progress").
inline constexpr std::size_t kMaxOpenersRunning = 16;

// Runs "xdg-open <target>"; reveals an item by opening its folder. The
// children are reaped by one thread shared by every launcher.
class XdgOpenLauncher final : public Launcher {
 public:
  tl::expected<void, std::string> open(const std::string& target) override;
  tl::expected<void, std::string> reveal(const std::filesystem::path& item) override;
  tl::expected<void, std::string> open_tracked(const std::string& target, std::function<void()> ended) override;
  tl::expected<void, std::string> reveal_tracked(const std::filesystem::path& item,
                                                 std::function<void()> ended) override;
  // How many children of every launcher are still running.
  static std::size_t running();
};

// Records what it was asked to open ("open <target>", "reveal <path>").
class RecordingLauncher final : public Launcher {
 public:
  tl::expected<void, std::string> open(const std::string& target) override;
  tl::expected<void, std::string> reveal(const std::filesystem::path& item) override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The plugin's state, registered by its set-up.
class Opener {
 public:
  using UrlOpenedHook = std::function<void(const std::string& url)>;
  // True when the page of `window_label` may not open `url`.
  using PageRule = std::function<bool(const std::string& url, const std::string& window_label)>;

  explicit Opener(std::shared_ptr<Launcher> launcher);

  // A place in the budget of the pages of `window_label` (see
  // OpeningBudget), given back by calling the function (once; later calls
  // do nothing); or the refusal, which names that window's limit.
  using Release = std::function<void()>;
  tl::expected<Release, std::string> take_opening(const std::string& window_label);
  // Opens `target` (open) or shows `item` (reveal) for a page of
  // `window_label`, within its budget.
  tl::expected<void, std::string> open_for_page(const std::string& window_label, const std::string& target);
  tl::expected<void, std::string> reveal_for_page(const std::string& window_label, const std::filesystem::path& item);

  // Opens an absolute URL natively (no page scope applies); the hooks are
  // told once the launcher took it.
  tl::expected<void, std::string> open_url(const std::string& url);
  // Adds a hook; hooks run on the opening thread and must not block.
  void on_url_opened(UrlOpenedHook hook);
  // Tells every hook of an address that was opened.
  void url_opened(const std::string& url) const;
  // Adds a rule over the addresses pages open ("open_url"): an address some
  // rule refuses for the invoking window is "Not allowed to open url <url>".
  void refuse_for_pages(PageRule rule);
  bool refused_for_page(const std::string& url, const std::string& window_label) const;
  const std::shared_ptr<Launcher>& launcher() const { return launcher_; }

 private:
  struct Budgets;
  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<Budgets> budgets_;
  mutable std::mutex mutex_;
  std::vector<UrlOpenedHook> hooks_;
  std::vector<PageRule> page_rules_;
};

// Why `path` may not be handed to the system's opener: not an existing
// regular file or folder, an executable file or a ".desktop" entry (also
// behind a symbolic link); nothing when it may.
std::optional<std::string> open_path_refusal(const std::filesystem::path& path);

// One parsed scope entry.
struct ScopePattern {
  enum class Kind { Url, Path };
  Kind kind;
  definition::Glob glob;
};

// Parses scope entries; an entry with neither "url" nor "path", or a
// pattern that does not compile, fails the whole scope.
tl::expected<std::vector<ScopePattern>, std::string> parse_scope(const App& app,
                                                                 const std::vector<nlohmann::json>& entries);
// Whether `target` is allowed by the command and global scopes of `access`.
tl::expected<bool, std::string> scope_allows(const App& app, const Access& access, const std::string& target);

std::unique_ptr<Plugin> make_plugin(std::shared_ptr<Launcher> launcher = std::make_shared<XdgOpenLauncher>());
std::unique_ptr<Plugin> make_shell_plugin(std::shared_ptr<Launcher> launcher = std::make_shared<XdgOpenLauncher>());

}  // namespace palvren::shell::plugins::opener
