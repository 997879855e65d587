/*
 * Calls the message and file panel commands as a page would, with a scripted object in place of
 * real dialogs. The fixture and the plugin share that object: a test first scripts an answer, then
 * makes the call, and afterwards reads back the requests the plugin passed on. Calls without a
 * script show what a dismissed box or a cancelled panel gives the page.
 */
#include "shell/plugins/dialog/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/core/plugin_harness.hpp"

namespace palvren::shell::plugins::dialog {
namespace {

using nlohmann::json;

class DialogTest : public ::testing::Test {
 protected:
  // Must stay declared before shell_, whose initializer hands this same object to the plugin.
  std::shared_ptr<HeadlessDialogs> dialogs_ = std::make_shared<HeadlessDialogs>();
  test::PluginHarness shell_{test::plugin_list(make_plugin(dialogs_))};
};

TEST_F(DialogTest, MessageBoxes) {
  // One scripted answer serves one call; the boxes after it fall back to their last button.
  dialogs_->answer_message("Yes");
  EXPECT_EQ(shell_.ok("plugin:dialog|message", {{"message", "Stop recording?"}, {"title", "Palvren"},
                                               {"kind", "warning"}, {"buttons", "YesNo"}}),
            "Yes");
  // Nothing scripted: the box is dismissed with its last button.
  EXPECT_EQ(shell_.ok("plugin:dialog|message",
                      {{"message", "Sure?"}, {"okButtonLabel", "Delete"}, {"cancelButtonLabel", "Keep"}}),
            "Keep");
  // Without any button arguments the box has a single "Ok" and, as checked below, the kind "info".
  EXPECT_EQ(shell_.ok("plugin:dialog|message", {{"message", "Saved"}}), "Ok");

  const auto asked = dialogs_->messages();
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Palvren");
  EXPECT_EQ(asked[0].kind, "warning");
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(asked[1].buttons, (std::vector<std::string>{"Delete", "Keep"}));
  EXPECT_EQ(asked[2].kind, "info");

  EXPECT_EQ(shell_.error("plugin:dialog|message", json::object()),
            "invalid args `message` for command `message`: missing required key");
  EXPECT_EQ(shell_.error("plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}),
            "invalid args `kind` for command `message`: expected \"info\", \"warning\" or \"error\"");
}

// Without a script no one is there to ask: the native side learns that
// (and the page gets the box's last button, as when it is dismissed).
TEST_F(DialogTest, TheHeadlessStandInSaysNoOneCouldBeAsked) {
  const MessageRequest question{"Palvren", "Sign in?", "warning", {"Sign In", "Cancel"}};
  EXPECT_EQ(dialogs_->ask(question), std::nullopt);
  // The same question gives nullopt through ask but "Cancel" through message, so native code that
  // must tell "nobody there" from "declined" needs ask.
  EXPECT_EQ(dialogs_->message(question), "Cancel");
  dialogs_->answer_message("Sign In");
  EXPECT_EQ(dialogs_->ask(question), "Sign In");
  // Unanswered questions are recorded as well: two without a script and one with.
  EXPECT_EQ(dialogs_->messages().size(), 3u);
}

// An answer of nullopt plays a cancelled panel, for which the page's reply is null.
struct PickCase {
  const char* command;
  json options;
  std::optional<std::vector<std::string>> answer;
  json reply;
};

TEST_F(DialogTest, FilePanels) {
  using Paths = std::vector<std::string>;
  // The reply's shape follows the request: a plain string for a single choice, an array when
  // "multiple" is set.
  const PickCase cases[] = {
      {"open", {{"title", "Pick"}}, Paths{"/a.txt"}, "/a.txt"},
      {"open", {{"multiple", true}}, Paths{"/a.txt", "/b.txt"}, json::array({"/a.txt", "/b.txt"})},
      {"open", {{"directory", true}}, std::nullopt, nullptr},
      {"save", {{"defaultPath", "/home/report.pdf"}}, Paths{"/home/report.pdf"}, "/home/report.pdf"},
      {"save", json::object(), std::nullopt, nullptr},
  };
  for (const PickCase& c : cases) {
    dialogs_->answer_pick(c.answer);
    EXPECT_EQ(shell_.ok(std::string("plugin:dialog|") + c.command, {{"options", c.options}}), c.reply)
        << c.command << c.options.dump();
  }
  const auto picks = dialogs_->picks();
  ASSERT_EQ(picks.size(), 5u);
  EXPECT_EQ(picks[0].title, "Pick");
  EXPECT_TRUE(picks[1].multiple);
  EXPECT_TRUE(picks[2].directory);
  EXPECT_EQ(picks[3].mode, FileRequest::Mode::Save);
  EXPECT_EQ(picks[3].default_path, "/home/report.pdf");

  // Nothing scripted: the panel is cancelled.
  EXPECT_TRUE(shell_.ok("plugin:dialog|open", {{"options", json::object()}}).is_null());
  // The error names the inner key alone, without the "options" it sits in.
  EXPECT_EQ(shell_.error("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}),
            "invalid args `multiple` for command `open`: expected a boolean");
}

}  // namespace
}  // namespace palvren::shell::plugins::dialog
