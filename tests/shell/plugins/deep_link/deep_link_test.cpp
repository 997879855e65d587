/*
 * Follows a link from its arrival, on the command line or through open_urls, to the places where
 * it can end up: the native handler, the current link that pages ask for, the event sent to the
 * window, or a log line when it is dropped. Handlers get links after start_delivery has been
 * called; links that come earlier wait. Native code sees a link with its tokens, while pages see
 * them masked. The log tests install a recording sink for a limited scope and compare its lines
 * exactly.
 */
#include "shell/plugins/deep_link/plugin.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log.hpp"
#include "shell/plugins/core/plugin_harness.hpp"

namespace palvren::shell::plugins::deep_link {
namespace {

using nlohmann::json;

// Makes a new list at each call, because a harness takes its plugins over by move.
std::vector<std::unique_ptr<Plugin>> plugins() { return test::plugin_list(make_plugin()); }

test::PluginHarness launched_with(std::vector<std::string> args) {
  ShellOptions options = test::headless_options();
  options.args = std::move(args);
  return test::PluginHarness(plugins(), std::move(options));
}

TEST(DeepLinkPlugin, CurrentLinkFromTheLaunchArguments) {
  struct Case {
    // Laid out like argv: the first element is the program path, and links are looked for after
    // it.
    std::vector<std::string> args;
    json current;
  };
  const Case cases[] = {
      {{"palvren_desktop"}, nullptr},
      {{"palvren_desktop", "--full-app"}, nullptr},
      // Pages never see token values.
      {{"palvren_desktop", "palvren://auth/callback?access_token=a"}, json::array({"palvren://auth/callback?access_token=***"})},
      // A fragment some sign-in pages append is accepted and dropped.
      {{"palvren_desktop", "palvren://auth/callback?refresh_token=R&x=1#_=_"},
       json::array({"palvren://auth/callback?refresh_token=***&x=1"})},
      {{"palvren_desktop", "PALVREN://integration/callback"}, json::array({"PALVREN://integration/callback"})},
      {{"palvren_desktop", "https://example.com"}, nullptr},
      {{"palvren://auth/callback"}, nullptr},  // the program path is no link
  };
  for (const Case& c : cases) {
    auto shell = launched_with(c.args);
    // Null stands for "no link"; otherwise the reply is an array, even for a single link.
    EXPECT_EQ(shell.ok("plugin:deep-link|get_current"), c.current) << json(c.args).dump();
  }
}

TEST(DeepLinkPlugin, OpenedLinksBecomeCurrentAndReachListeners) {
  test::PluginHarness shell(plugins());
  auto links = shell.app().state<DeepLinks>();
  EXPECT_EQ(links->schemes(), std::vector<std::string>{"palvren"});
  std::vector<std::string> seen;
  links->on_open_url([&seen](const std::vector<std::string>& urls) { seen = urls; });
  links->start_delivery();

  // The result is false when no entry of the list is accepted, and the current link then stays
  // unset.
  EXPECT_FALSE(links->open_urls(shell.app(), {"https://example.com", "not a url"}));
  EXPECT_TRUE(shell.ok("plugin:deep-link|get_current").is_null());
  // One accepted entry is enough for true. The foreign address is filtered out, so the handler and
  // the page see a list of one.
  EXPECT_TRUE(links->open_urls(shell.app(), {"https://example.com", "palvren://auth/callback"}));
  EXPECT_EQ(seen, std::vector<std::string>{"palvren://auth/callback"});
  EXPECT_EQ(shell.ok("plugin:deep-link|get_current"), json::array({"palvren://auth/callback"}));
  const auto events = shell.app().get_webview_window("main")->webview().received_event_names();
  // Exactly one event for two calls: the refused list must not raise one.
  EXPECT_EQ(std::count(events.begin(), events.end(), kNewUrlEvent), 1);

  EXPECT_EQ(shell.error("plugin:deep-link|register"), "Command plugin:deep-link|register not allowed by ACL");
}

// Keeps each message as "LEVEL text" so that a test can compare whole lines. The mutex allows
// writing and reading from different threads.
class Lines final : public palvren::log::Sink {
 public:
  // Accepts every level, so the info lines under test are not filtered out before write.
  bool enabled(std::string_view, palvren::log::Level) const override { return true; }
  void write(std::string_view, palvren::log::Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(palvren::log::level_name(level)) + " " + std::string(message));
  }
  // Returns a copy made under the lock, which later writes cannot change.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Routes logging to a new Lines object for as long as the scope lives, and installs null at its
// end so that later tests do not write into it.
struct LogScope {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  LogScope() { palvren::log::install(lines); }
  ~LogScope() { palvren::log::install(nullptr); }
};

TEST(DeepLinkPlugin, LinksWaitForDeliveryAndReachTheHandlerOnceInOrderWithTheirTokens) {
  auto shell = launched_with({"palvren_desktop", "--full-app", "palvren://auth/callback?access_token=A&refresh_token=R#_=_"});
  auto links = shell.app().state<DeepLinks>();
  // One inner list for each handler call, so the order, the grouping and any repetition are all
  // visible.
  std::vector<std::vector<std::string>> seen;
  links->on_open_url([&seen](const std::vector<std::string>& urls) { seen.push_back(urls); });
  // True means accepted, not delivered: the handler has not run at this point.
  EXPECT_TRUE(links->open_urls(shell.app(), {"palvren://integration/callback"}));
  EXPECT_TRUE(seen.empty());  // the application is not set up yet

  links->start_delivery();
  links->start_delivery();  // once only
  EXPECT_TRUE(links->open_urls(shell.app(), {"palvren://integration/callback?error=true"}));
  // The launch link comes first, without its "#_=_", then the one that waited, then the one opened
  // after delivery began. A second start that replayed the queue would add entries here.
  const std::vector<std::vector<std::string>> expected = {
      {"palvren://auth/callback?access_token=A&refresh_token=R"},
      {"palvren://integration/callback"},
      {"palvren://integration/callback?error=true"},
  };
  EXPECT_EQ(seen, expected);
  // The native side keeps the tokens; pages get them masked, in the event too.
  EXPECT_EQ(links->current().value_or(std::vector<std::string>{}), std::vector<std::string>{"palvren://integration/callback?error=true"});
  auto with_token = test::PluginHarness(plugins());
  auto other = with_token.app().state<DeepLinks>();
  other->start_delivery();
  // "%5F" is an encoded underscore, so "Refresh%5FToken" has to be recognised as refresh_token
  // despite its encoding and capitals. The name keeps its spelling, the value becomes "***", and
  // api_host is left alone.
  EXPECT_TRUE(other->open_urls(with_token.app(), {"palvren://auth/callback?access_token=A&Refresh%5FToken=R&api_host=h"}));
  EXPECT_EQ(with_token.ok("plugin:deep-link|get_current"),
            json::array({"palvren://auth/callback?access_token=***&Refresh%5FToken=***&api_host=h"}));
  EXPECT_EQ(other->current().value_or(std::vector<std::string>{}), std::vector<std::string>{"palvren://auth/callback?access_token=A&Refresh%5FToken=R&api_host=h"});
}

TEST(DeepLinkPlugin, EveryDroppedLinkLogsOneInfoLineWithoutItsQuery) {
  // Declared before the shell, so it also records the launch and is destroyed after the shell.
  LogScope logs;
  test::PluginHarness shell(plugins());
  auto links = shell.app().state<DeepLinks>();
  links->start_delivery();  // and no handler: dropped too
  // Three entries are refused but just one line is expected: the option and the file path are
  // passed over without a log line.
  EXPECT_FALSE(links->open_urls(shell.app(), {"--full-app", "/usr/bin/palvren", "https://evil.example/p?access_token=S"}));
  EXPECT_TRUE(links->open_urls(shell.app(), {"palvren://auth/callback?access_token=S"}));
  std::vector<std::string> lines;
  for (const auto& line : logs.lines->lines()) {
    // Other parts of the application may log too, so the lines are narrowed to those about deep
    // links.
    if (line.find("deep link") != std::string::npos) lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "INFO deep link dropped (not a scheme of this application): https://evil.example/p",
      "INFO deep link dropped (nothing handles deep links): palvren://auth/callback",
  };
  EXPECT_EQ(lines, expected);
  // The encoded "%0A" is harmless text and stays; the raw control byte is written out as "\x01",
  // and the query and fragment are cut off.
  EXPECT_EQ(describe_for_log("palvren://a%0Ab/p\x01th?q=1#f"), "palvren://a%0Ab/p\\x01th");
  EXPECT_EQ(describe_for_log("palvren://host/pa\nth?x"), "palvren://host/pa\\x0ath");
}

// A dropped link's line shows no character that ends a line or turns its
// direction for a reader, and no more than a bound of the link.
TEST(DeepLinkPlugin, ADroppedLinksLineIsEscapedAndBounded) {
  struct Case {
    std::string link;
    std::string line;
  };
  const std::string invalid = "INFO deep link dropped (not a valid URL): ";
  const std::string unhandled = "INFO deep link dropped (nothing handles deep links): ";
  const std::vector<Case> cases = {
      {"palvren://h/a\u0085b", invalid + "palvren://h/a\\u0085b"},                  // NEL
      {"palvren://h/a\u2028b\u2029c", invalid + "palvren://h/a\\u2028b\\u2029c"},   // line, paragraph separators
      {"palvren://h/a\u202eb\u2066c\u200fd", invalid + "palvren://h/a\\u202eb\\u2066c\\u200fd"},  // direction
      {"palvren://h/" + std::string(5000, 'p'), unhandled + "palvren://h/" + std::string(288, 'p') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A new sink for each case, so that no case sees the lines of the one before.
    LogScope logs;
    test::PluginHarness shell(plugins());
    auto links = shell.app().state<DeepLinks>();
    // Needed for the unhandled case: before delivery starts, a link waits instead of being
    // dropped.
    links->start_delivery();
    (void)links->open_urls(shell.app(), {c.link});
    std::vector<std::string> lines;
    for (const auto& line : logs.lines->lines()) {
      if (line.find("deep link") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace palvren::shell::plugins::deep_link
