/*
 * Checks who may open what, and how the opening is carried out. Page commands and navigations go
 * through the plugin's scope, path and budget checks and end at a launcher, which these tests
 * replace with one that records calls or one that holds openings in progress. The launcher's calls
 * are compared before and after a request, so a refusal must also leave no trace there. The
 * XdgOpenLauncher tests instead run real child processes, with a script placed first in PATH
 * standing in for xdg-open. PATH, standard error and the count of running children belong to the
 * whole process, so those tests restore them or wait for them before they end.
 */
#include "shell/plugins/opener/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/plugins/core/plugin_harness.hpp"
#include "support/deadline.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace palvren::shell::plugins::opener {
namespace {

using nlohmann::json;

// Both plugins get the same launcher, so an opening asked through either one shows up in a single
// list. The launcher is declared first because the initializer of the shell uses it.
class OpenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  test::PluginHarness shell_{test::plugin_list(make_plugin(launcher_), make_shell_plugin(launcher_))};
};

// A window shows only the application: an address of another origin opens
// in the browser and the window stays where it is.
TEST_F(OpenerTest, AWindowGoesOnlyToItsOwnOriginAndOtherAddressesOpenInTheBrowser) {
  auto main = shell_.app().get_webview_window("main");
  ASSERT_NE(main, nullptr);
  // The start address is remembered because a navigation that is turned away must leave the window
  // exactly here.
  const std::string start = main->url();
  struct Case {
    const char* url;
    const char* window_url;  // nullptr: stays at the start page
    std::vector<std::string> browser;
  };
  const Case cases[] = {
      {"https://outside.example/signin?next=1", nullptr, {"open https://outside.example/signin?next=1"}},
      {"http://127.0.0.1:9/", nullptr, {"open http://127.0.0.1:9/"}},
      {"mailto:someone@example.com", nullptr, {"open mailto:someone@example.com"}},
      {"data:text/html,<form>", nullptr, {}},
      {"file:///etc/passwd", nullptr, {}},
      {"app://localhost.example/", nullptr, {}},
      {"/settings", "app://localhost/settings", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = launcher_->calls().size();
    // navigate reports success even for an address that the window does not go to, so the result
    // alone proves nothing; the window's address and the launcher's calls decide.
    ASSERT_TRUE(main->navigate(c.url));
    EXPECT_EQ(main->url(), c.window_url ? c.window_url : start);
    // An address for the browser takes the road of the page's open_url, a
    // task on the runtime, which the next call a page makes runs first.
    shell_.ok("plugin:app|version");
    auto calls = launcher_->calls();
    // Compares just the calls added by this case, since the recorder keeps those of the earlier
    // cases too.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.browser);
  }
}

// Holds every opening in progress until the test ends it.
class HoldingLauncher final : public Launcher {
 public:
  // Plain openings are not held; those made through open_tracked stay in progress.
  tl::expected<void, std::string> open(const std::string&) override { return {}; }
  tl::expected<void, std::string> reveal(const std::filesystem::path&) override { return {}; }
  tl::expected<void, std::string> open_tracked(const std::string& target, std::function<void()> ended) override {
    std::lock_guard lock(mutex_);
    // The opening counts as in progress for as long as its callback is kept here uncalled.
    held_.push_back({target, std::move(ended)});
    return {};
  }
  // Ends the openings of `target` that are in progress.
  void end(const std::string& target) {
    // The callbacks are moved out under the lock and called after it is released. Otherwise a
    // callback that came back to this launcher would wait on a mutex its own thread already holds.
    std::vector<std::function<void()>> ended;
    {
      std::lock_guard lock(mutex_);
      // The predicate also does the moving: a matching entry gives up its callback before it is
      // erased, and the others stay untouched.
      std::erase_if(held_, [&](auto& held) {
        if (held.first != target) return false;
        ended.push_back(std::move(held.second));
        return true;
      });
    }
    for (auto& call : ended) call();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> held_;
};

// A window's pages open within their window's budget: the main window has
// its own, the panels share a smaller one with a rate; a refusal names the
// limit of the window that asked.
TEST(OpenerBudgets, EachWindowOpensWithinItsOwnBudget) {
  auto launcher = std::make_shared<HoldingLauncher>();
  test::PluginHarness shell{test::plugin_list(make_plugin(launcher))};
  // Reduces a call to one word or its error text, so that a whole sequence can be written as a
  // table of steps.
  const auto open = [&](const std::string& window, const std::string& target) {
    auto result = shell.call("plugin:opener|open_url", {{"url", target}}, window);
    return result ? std::string("opened") : result.error().text();
  };
  const std::string panels_busy = "failed to open: 4 openings of the panels are still in progress";
  const std::string main_busy = "failed to open: 12 openings of this window are still in progress";
  const std::string panels_rate = "failed to open: the panels open at most 6 addresses a minute";
  struct Step {
    std::string window, target, outcome;
  };
  // The toolbar's pages open nothing themselves; what the shell opens for
  // them (an address they navigated to) takes the panels' budget.
  auto opener = shell.app().state<Opener>();
  std::vector<Step> steps;
  // Three openings from the notification window and one for the toolbar fill the four places of
  // the panels. The toolbar's next one is refused although it holds a single place itself, which
  // shows that the budget is shared.
  for (int i = 0; i < 3; ++i) steps.push_back({"notification", "https://a.example/n", "opened"});
  for (const Step& step : steps) EXPECT_EQ(open(step.window, step.target), step.outcome) << step.window;
  ASSERT_TRUE(opener->open_for_page("toolbar", "https://a.example/t"));
  EXPECT_EQ(opener->open_for_page("toolbar", "https://a.example/t").error(), panels_busy);
  steps.clear();
  // With the panels full, the main window still gets its twelve places; its thirteenth request is
  // refused with the main window's own message.
  steps.push_back({"notification", "https://a.example/n", panels_busy});
  for (int i = 0; i < 12; ++i) steps.push_back({"main", "https://a.example/m", "opened"});
  steps.push_back({"main", "https://a.example/m", main_busy});
  for (const Step& step : steps) EXPECT_EQ(open(step.window, step.target), step.outcome) << step.window;

  // Ended openings give their places back; the panels' rate still holds.
  launcher->end("https://a.example/n");
  launcher->end("https://a.example/m");
  EXPECT_EQ(open("main", "https://a.example/m"), "opened");
  // Four panel openings were accepted before, so these two reach the limit of six a minute. The
  // two panel requests refused earlier did not count; otherwise the first of these would already
  // fail.
  EXPECT_EQ(open("notification", "https://a.example/n"), "opened");
  EXPECT_EQ(open("notification", "https://a.example/n"), "opened");
  // One toolbar opening is still held and two were just added, so three of the four places are
  // taken. The refusal therefore comes from the rate and not from the openings in progress.
  EXPECT_EQ(open("notification", "https://a.example/n"), panels_rate);
  EXPECT_EQ(opener->open_for_page("toolbar", "https://a.example/t").error(), panels_rate);
  // This is the fourteenth opening of the main window within the test, so the panels' limit of six
  // does not apply to it.
  EXPECT_EQ(open("main", "https://a.example/m"), "opened");
}

// One row of the scope table. The row does not say whether the call should succeed: the result
// picks which comparison is made, and the two kinds of text cannot be confused.
struct OpenCase {
  const char* command;
  json args;
  const char* outcome;  // the launcher call, or the error text
};

// The scopes of the definition decide: the global scope lets mail,
// telephone, HTTP and HTTPS addresses through every opener command, the
// second grant of open_url adds the settings pages, scope 1 every path.
TEST_F(OpenerTest, ScopesTable) {
  const OpenCase cases[] = {
      {"plugin:opener|open_url", {{"url", "https://palvren.example/analytics/signin"}},
       "open https://palvren.example/analytics/signin"},
      {"plugin:opener|open_url", {{"url", "http://example.com/a?b=c"}}, "open http://example.com/a?b=c"},
      {"plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, "open mailto:someone@example.com"},
      {"plugin:opener|open_url", {{"url", "tel:+41000000"}}, "open tel:+41000000"},
      {"plugin:opener|open_url", {{"url", "ms-settings:privacy-microphone"}}, "open ms-settings:privacy-microphone"},
      {"plugin:opener|open_url",
       {{"url", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}},
       "open x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"plugin:opener|open_url",
       {{"url", "x-apple.systempreferences:com.apple.preference.notifications?id=com.palvren.desktop"}},
       "open x-apple.systempreferences:com.apple.preference.notifications?id=com.palvren.desktop"},
      {"plugin:opener|open_url", {{"url", "x-apple.systempreferences:com.apple.preference.displays"}},
       "Not allowed to open url x-apple.systempreferences:com.apple.preference.displays"},
      {"plugin:opener|open_url", {{"url", "$VITE_APP_HOST/analytics/signin"}},
       "Not allowed to open url $VITE_APP_HOST/analytics/signin"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"plugin:opener|open_url", {{"url", "https://a.example/\nb"}}, "Not allowed to open url https://a.example/\nb"},
      {"plugin:opener|open_url", {{"url", "https://a.example"}, {"with", "firefox"}},
       "opening with `firefox` is not supported on this platform"},
      {"plugin:opener|open_path", {{"path", "relative/a.txt"}}, "Not allowed to open path relative/a.txt"},
      {"plugin:shell|open", {{"path", "https://palvren.example"}}, "open https://palvren.example"},
      {"plugin:shell|open", {{"path", "/etc/passwd"}}, "Scoped shell IO error: Not allowed to open /etc/passwd"},
      {"plugin:shell|open", {{"path", "https://"}}, "Scoped shell IO error: Not allowed to open https://"},
      {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "id"}}},
       "program not allowed on the configured shell scope: sh"},
  };
  for (const OpenCase& c : cases) {
    const std::size_t before = launcher_->calls().size();
    const auto result = shell_.call(c.command, c.args);
    if (result) {
      // Exactly one new launcher call, so an address that is opened twice fails here as well.
      ASSERT_EQ(launcher_->calls().size(), before + 1) << c.command << c.args.dump();
      EXPECT_EQ(launcher_->calls().back(), c.outcome) << c.args.dump();
    } else {
      EXPECT_EQ(result.error(), c.outcome) << c.args.dump();
      EXPECT_EQ(launcher_->calls().size(), before) << "opened although refused: " << c.args.dump();
    }
  }
}

// Runs in a real temporary folder, because the checks look at the file itself: its type, its
// permissions and where a link leads.
TEST_F(OpenerTest, OpensOnlyExistingPlainFilesAndFolders) {
  namespace fs = std::filesystem;
  palvren::testing::TempHome home;
  const fs::path report = home.write_file("docs/report.pdf", "%PDF");
  const fs::path folder = report.parent_path();
  const fs::path script = home.write_file("docs/run.sh", "#!/bin/sh\n");
  // The owner's execute bit alone is enough to have the file refused.
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  const fs::path entry = home.write_file("docs/launcher.desktop", "[Desktop Entry]\nExec=sh\n");
  // The same extension in capitals, which must not get past the check for desktop entries.
  const fs::path entry_upper = home.write_file("docs/LAUNCHER.DESKTOP", "[Desktop Entry]\n");
  // The link has an innocent name, so the refusal has to come from the file it points to.
  const fs::path link_to_entry = folder / "harmless.txt";
  fs::create_symlink(entry, link_to_entry);
  const fs::path link_to_script = folder / "notes.txt";
  fs::create_symlink(script, link_to_script);
  // A pipe exists and is not executable, so it gets past the other checks and must be refused for
  // its type.
  const std::string fifo = (folder / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Spells docs/report.pdf as docs/../docs/./report.pdf. The launcher must receive the plain path,
  // the one that was checked.
  const std::string dotted = (folder / ".." / "docs" / "." / "report.pdf").string();
  struct Case {
    std::string path;
    std::string outcome;
  };
  // The message repeats the path as the caller wrote it. For a link that is the link's own path,
  // not its target's.
  const auto refused = [](const std::string& p, const char* why) { return "Not allowed to open path " + p + ": " + why; };
  const Case cases[] = {
      {report.string(), "open " + report.string()},
      {folder.string(), "open " + folder.string()},
      {dotted, "open " + report.string()},
      {(folder / "missing.pdf").string(), refused((folder / "missing.pdf").string(), "no such file or folder")},
      {script.string(), refused(script.string(), "executable files are not opened")},
      {link_to_script.string(), refused(link_to_script.string(), "executable files are not opened")},
      {entry.string(), refused(entry.string(), "desktop entries are not opened")},
      {entry_upper.string(), refused(entry_upper.string(), "desktop entries are not opened")},
      {link_to_entry.string(), refused(link_to_entry.string(), "desktop entries are not opened")},
      {fifo, refused(fifo, "not a regular file or folder")},
      {"relative/a.txt", "Not allowed to open path relative/a.txt"},
  };
  for (const Case& c : cases) {
    const std::size_t before = launcher_->calls().size();
    const auto result = shell_.call("plugin:opener|open_path", {{"path", c.path}});
    if (result) {
      ASSERT_EQ(launcher_->calls().size(), before + 1) << c.path;
      EXPECT_EQ(launcher_->calls().back(), c.outcome) << c.path;
    } else {
      EXPECT_EQ(result.error(), c.outcome) << c.path;
      EXPECT_EQ(launcher_->calls().size(), before) << "opened although refused: " << c.path;
    }
  }
}

// The hook must run for a page's command and for a native open_url alike, and stay silent when an
// address is refused.
TEST_F(OpenerTest, HooksHearOfEveryOpenedAddress) {
  auto opener = shell_.app().state<Opener>();
  std::vector<std::string> heard;
  opener->on_url_opened([&heard](const std::string& url) { heard.push_back(url); });
  ASSERT_TRUE(shell_.call("plugin:opener|open_url", {{"url", "https://palvren.example/analytics/signin"}}));
  EXPECT_FALSE(shell_.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}));
  ASSERT_TRUE(opener->open_url("https://palvren.example/analytics/signin?redirectTo=x"));
  // Text that is no address is refused for native callers too.
  EXPECT_FALSE(opener->open_url("no address"));
  EXPECT_EQ(heard, (std::vector<std::string>{"https://palvren.example/analytics/signin",
                                             "https://palvren.example/analytics/signin?redirectTo=x"}));
  // Two openings for the two addresses heard: the hook and the launcher agree, and both refusals
  // reached neither.
  EXPECT_EQ(launcher_->calls().size(), 2u);
}

TEST_F(OpenerTest, RevealsExistingItems) {
  palvren::testing::TempHome home;
  const auto file = home.write_file("recordings/a.m4a", "x");
  // Items can be given as a list in "paths" or, as in the failing call below, singly in "path".
  EXPECT_TRUE(shell_.ok("plugin:opener|reveal_item_in_dir", {{"paths", {file.string()}}}).is_null());
  EXPECT_EQ(launcher_->calls().back(), "reveal " + file.string());
  EXPECT_EQ(shell_.error("plugin:opener|reveal_item_in_dir", {{"path", "/no/such/item"}}),
            "Not allowed to reveal /no/such/item: no such absolute path");
}

// Shows that duplicates are removed before the limit is applied: 1001 entries that all name one
// file are within a limit of sixteen.
TEST_F(OpenerTest, ARevealCallNamesEachItemOnceAndAtMostSixteen) {
  palvren::testing::TempHome home;
  const auto file = home.write_file("recordings/a.m4a", "x");
  std::vector<std::string> same(1000, file.string());
  // The same file spelled with a "/./" step. Comparing the raw strings would count it as a second
  // item.
  same.push_back((file.parent_path() / "." / file.filename()).string());
  EXPECT_TRUE(shell_.ok("plugin:opener|reveal_item_in_dir", {{"paths", same}}).is_null());
  EXPECT_EQ(launcher_->calls(), std::vector<std::string>{"reveal " + file.string()});

  std::vector<std::string> many;
  // The <= makes one item more than the limit, 17 for a limit of 16.
  for (std::size_t i = 0; i <= kMaxRevealItems; ++i) {
    many.push_back(home.write_file("recordings/" + std::to_string(i) + ".m4a", "x").string());
  }
  EXPECT_EQ(shell_.error("plugin:opener|reveal_item_in_dir", {{"paths", many}}),
            "Not allowed to reveal 17 items at once: at most 16");
  many.pop_back();
  EXPECT_TRUE(shell_.ok("plugin:opener|reveal_item_in_dir", {{"paths", many}}).is_null());
  // One reveal from the first call and sixteen from the last; the refused call revealed none of
  // its items, not even the first sixteen.
  EXPECT_EQ(launcher_->calls().size(), 1 + kMaxRevealItems);
}

// Linux lists one entry per thread of the process in this folder, so counting entries counts the
// threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(XdgOpenLauncher, BoundsItsRunningChildrenAndReapsThemWithOneThread) {
  palvren::testing::TempHome home;
  const auto release = home.path() / "release";
  // An xdg-open that stays until the test lets it end (or its folder is
  // gone, so that a failed test leaves no process behind).
  const auto fake = home.write_file("bin/xdg-open", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ] && [ -d '" +
                                                        home.path().string() + "' ]; do sleep 0.02; done\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  // Copied into a string at once, because setenv below may invalidate the pointer that getenv
  // returned. PATH belongs to the process and is put back at the end of the test.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (fake.parent_path().string() + ":" + saved_path).c_str(), 1);

  XdgOpenLauncher launcher;
  // running() counts for the whole process, not for one launcher, so a child left over from an
  // earlier test would spoil the numbers below.
  ASSERT_EQ(XdgOpenLauncher::running(), 0u);
  // Taken before the first opening, so that a thread started for reaping shows up as a difference.
  const std::size_t threads = thread_count();
  // Each tracked opening is told once when its child has ended (or at once
  // when it was refused).
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  // Fills all places. The script loops until the release file appears, so none of these children
  // ends on its own while the limit is being checked.
  for (std::size_t i = 0; i < kMaxOpenersRunning; ++i) {
    auto opened = launcher.open_tracked("https://example.com/" + std::to_string(i), [ended] { ++*ended; });
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_FALSE(launcher.open_tracked("https://example.com/one-more", [ended] { ++*ended; }));
  // The one call is that of the refused opening, told at once; the sixteen running ones have not
  // been told yet.
  EXPECT_EQ(ended->load(), 1u);
  EXPECT_EQ(XdgOpenLauncher::running(), kMaxOpenersRunning);
  EXPECT_LE(thread_count(), threads + 1);  // one reaper, however many children
  // Revealing takes its place from the same limit as opening, so it is refused as well while all
  // sixteen are busy.
  auto refused = launcher.reveal(home.path() / "bin" / "xdg-open");
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error(), "failed to run xdg-open: 16 openings are still in progress");
  }

  // The appearance of this file ends the loop in each waiting script.
  home.write_file("release", "");
  // One deadline covers all the waiting loops below. It keeps a stuck child from hanging the test;
  // the expectations after the loops then report the failure.
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
  while (XdgOpenLauncher::running() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(XdgOpenLauncher::running(), 0u);
  // Waited for separately, because the count of running children may reach zero before the last
  // callback has run.
  while (ended->load() < kMaxOpenersRunning + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sixteen ended children plus the one refusal make 17 calls. A callback run twice would go past
  // that number.
  EXPECT_EQ(ended->load(), kMaxOpenersRunning + 1);
  // The places are free again. The release file still exists, so this child ends right away.
  EXPECT_TRUE(launcher.open("https://example.com/again"));
  while (XdgOpenLauncher::running() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(XdgOpenLauncher::running(), 0u);
  ::setenv("PATH", saved_path.c_str(), 1);
}

// A page's open_url answers with xdg-open's exit status: a desktop with
// no browser (status 3, "no method available") fails the call, so that the
// page shows the address instead; one still running after the bounded wait
// has found its handler. What xdg-open writes to its standard error never
// reaches the application's (the terminal of `make run`): one log line sums
// it up, a Warn for a failure, a Debug otherwise.
TEST(XdgOpenLauncher, APagesOpenUrlAnswersWithXdgOpensExitStatus) {
  palvren::testing::TempHome home;
  const auto release = home.path() / "release";
  const std::string url = "https://palvren.example/analytics/signin";
  // What xdg-open writes on a desktop without a browser: a line per method.
  std::string noise;
  // Nineteen lines here and the final one below make the 20 lines that the expected summary
  // counts.
  for (int i = 1; i < 20; ++i) noise += "echo \"/usr/bin/xdg-open: 882: x-www-browser" + std::to_string(i) + ": not found\" >&2\n";
  noise += "echo \"xdg-open: no method available for opening '" + url + "'\" >&2\n";
  struct Case {
    const char* name;
    std::string script;
    const char* error;    // empty: success
    std::string summary;  // the log line that stands for the error output (empty: none)
  };
  // The rows cover status and output independently: a failure is summed up even with no output, a
  // success just when something was written, and text without a closing newline still counts as
  // one line. "still opening" must stay last: its child outlives its own row, and its later exit
  // with status 3 would log a summary among those of a following row.
  const Case cases[] = {
      {"no method available", noise + "exit 3\n",
       "xdg-open exited with status 3: a required tool could not be found (no method available)",
       "WARN palvren_desktop::shell::opener: xdg-open exited with status 3: a required tool could not be found (no "
       "method available) (20 lines of error output, the last: \"xdg-open: no method available for opening '" +
           url + "'\")"},
      {"the action failed", "exit 4\n", "xdg-open exited with status 4: the action failed",
       "WARN palvren_desktop::shell::opener: xdg-open exited with status 4: the action failed (no error output)"},
      {"opened, with a warning", "printf 'gio: a warning' >&2\nexit 0\n", "",
       "DEBUG palvren_desktop::shell::opener: xdg-open exited with status 0 (1 line of error output, the last: \"gio: "
       "a warning\")"},
      {"opened", "exit 0\n", "", ""},
      {"still opening", "while [ ! -e '" + release.string() + "' ] && [ -d '" + home.path().string() +
                            "' ]; do sleep 0.02; done\nexit 3\n",
       "", ""},
  };
  palvren::testing::ScopedLogCapture logs;
  // The process's own standard error, into a file for the test.
  const auto err_file = home.path() / "stderr.txt";
  // Keeps the real standard error so that it can be put back after the cases.
  const int err_copy = ::dup(STDERR_FILENO);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  // Descriptor 2 now leads to the file. dup2 does not carry over the close-on-exec flag, so a
  // child that simply inherited descriptor 2 would write into this file and be noticed below.
  ASSERT_GE(::dup2(err_fd, STDERR_FILENO), 0);
  ::close(err_fd);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const auto fake = home.path() / "bin" / "xdg-open";
  ::setenv("PATH", (fake.parent_path().string() + ":" + saved_path).c_str(), 1);
  auto launcher = std::make_shared<XdgOpenLauncher>();
  test::PluginHarness shell{test::plugin_list(make_plugin(launcher))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same script, which is looked up through PATH when the page's call
    // starts it.
    home.write_file("bin/xdg-open", "#!/bin/sh\n" + c.script);
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    // Drops the records of the row before, so that its summary is not taken for this one's.
    logs->clear();
    const auto result = shell.call("plugin:opener|open_url", {{"url", url}});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // Reads the log anew on each call, so the loop below can poll it. Other records of the shell
    // are left out.
    const auto summaries = [&] {
      std::vector<std::string> out;
      for (const auto& line : logs->lines()) {
        if (line.find("shell::opener: xdg-open exited") != std::string::npos) out.push_back(line);
      }
      return out;
    };
    if (c.summary.empty()) {
      EXPECT_EQ(summaries(), std::vector<std::string>{});
    } else {
      // Logged once the child is reaped: at the answer, or a moment after.
      const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
      while (summaries().empty() && std::chrono::steady_clock::now() < until) {
        (void)XdgOpenLauncher::running();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Compares the whole list, so a second summary for the same child, or one log line per line
      // of output, would fail.
      EXPECT_EQ(summaries(), std::vector<std::string>{c.summary});
    }
  }
  ::dup2(err_copy, STDERR_FILENO);
  ::close(err_copy);
  // Read after standard error is restored. The scripts wrote both of the texts searched for, so
  // finding either means that output leaked through.
  std::ifstream written(err_file);
  const std::string on_stderr((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_stderr.find("xdg-open"), std::string::npos) << on_stderr;
  EXPECT_EQ(on_stderr.find("gio:"), std::string::npos) << on_stderr;
  // Ends the child of the last row and waits for it, so that a later test does not start with a
  // child still counted as running.
  home.write_file("release", "");
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
  while (XdgOpenLauncher::running() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(OpenerTest, ScopeEntries) {
  const App app = shell_.app();
  // Base directory variables are expanded; other "$" names stay.
  auto scope = parse_scope(app, {json{{"path", "$APPDATA/**"}}, json{{"path", "$VITE_APP_HOST/x"}}});
  ASSERT_TRUE(scope);
  // The harness runs with a fixed home and application identifier, so the expanded path can be
  // written out in full.
  EXPECT_EQ((*scope)[0].glob.source(), "/home/tester/.local/share/com.palvren.desktop/**");
  EXPECT_EQ((*scope)[1].glob.source(), "$VITE_APP_HOST/x");
  // "queryParams" and other members change nothing.
  Access access;
  access.command.allow = {json{{"url", "https://a.example/*"}, {"queryParams", true}}};
  EXPECT_EQ(scope_allows(app, access, "https://a.example/x?y=1"), true);
  // The address checked next still matches the allow entry, so the refusal shows that a deny entry
  // wins over an allow entry.
  access.command.deny = {json{{"url", "https://a.example/private*"}}};
  EXPECT_EQ(scope_allows(app, access, "https://a.example/private/x"), false);
  // Broken entries fail the scope.
  access.command.allow = {json{{"name", "x"}}};
  EXPECT_FALSE(scope_allows(app, access, "https://a.example"));
  // The bracket is never closed, so the pattern cannot be parsed.
  access.command.allow = {json{{"url", "https://[a"}}};
  EXPECT_FALSE(scope_allows(app, access, "https://a.example"));
  // An empty scope allows nothing.
  EXPECT_EQ(scope_allows(app, Access{}, "https://a.example"), false);
}

}  // namespace
}  // namespace palvren::shell::plugins::opener
