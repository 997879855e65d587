/*
 * Checks starting at login through an XDG autostart entry, from the file written on disk to the
 * state read back from it. The fixture points the configuration folder into a temporary home, so
 * the user's own autostart folder is not touched. Separate tests cover the quoting of Exec
 * arguments and the simulated login item with its injected failures.
 */
#include "platform/login_item/login_item.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace li = palvren::platform::login_item;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so the text checks then fail instead of this
// function.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class XdgAutostart : public ::testing::Test {
 protected:
  li::XdgAutostartOptions options() const {
    li::XdgAutostartOptions o;
    // The space in the path forces the quoting that the Exec check looks for.
    o.executable = "/opt/Palvren App/bin/palvren_desktop";
    o.config_home = home_.path() / ".config";
    return o;
  }
  palvren::testing::TempHome home_;
};

TEST_F(XdgAutostart, EnableWritesTheEntryWithTheAutostartArgumentAndDisableRemovesIt) {
  li::XdgAutostartLoginItem item(options());
  const fs::path entry = home_.path() / ".config/autostart/com.palvren.desktop.desktop";
  EXPECT_EQ(item.entry_path().value(), entry);
  EXPECT_EQ(item.is_enabled().value(), false);

  ASSERT_TRUE(item.enable());
  EXPECT_EQ(item.is_enabled().value(), true);
  const std::string text = slurp(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/Palvren App/bin/palvren_desktop\" --from-autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(item.enable());  // idempotent
  // One file in the folder after two calls: enabling again adds no second entry and leaves no
  // temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(item.is_enabled().value(), false);
  EXPECT_TRUE(item.disable());  // nothing to remove is fine
}

TEST_F(XdgAutostart, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
  li::XdgAutostartLoginItem item(options());
  // Each key is tried alone, since either one is enough to switch the entry off.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    home_.write_file(".config/autostart/com.palvren.desktop.desktop",
                     std::string("[Desktop Entry]\nType=Application\nExec=x\n") + line + "\n");
    EXPECT_EQ(item.is_enabled().value(), false) << line;
  }
  // The same keys in another group do not count.
  home_.write_file(".config/autostart/com.palvren.desktop.desktop",
                   "[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(item.is_enabled().value(), true);
}

TEST_F(XdgAutostart, AConfigurationFolderThatCannotBeCreatedIsAnIoError) {
  home_.write_file("not-a-folder", "x");
  auto o = options();
  // A regular file stands where the folder should be, so no autostart folder can be created below
  // it.
  o.config_home = home_.path() / "not-a-folder";
  li::XdgAutostartLoginItem item(o);
  auto enabled = item.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind, li::LoginItemError::Kind::Io);
  EXPECT_TRUE(enabled.error().debug().starts_with("Io(\"cannot create"));
}

TEST(QuoteExecArgument, FollowsTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/palvren", "/usr/bin/palvren"},
      {"--from-autostart", "--from-autostart"},
      {"/a b/c", "\"/a b/c\""},
      {"say \"hi\" $HOME `x` \\", "\"say \\\"hi\\\" \\$HOME \\`x\\` \\\\\""},
      {"50%", "50%%"},
      {"", "\"\""},
  };
  // A space or a reserved character puts the argument in quotes, with a backslash before each
  // quote, dollar sign, backtick and backslash. A percent sign is doubled instead, because a
  // single one starts a field code in Exec.
  for (const auto& [in, out] : cases) EXPECT_EQ(li::quote_exec_argument(in), out) << in;
}

TEST(SimulatedLoginItem, InjectedFailuresLeaveTheStateAlone) {
  li::SimulatedLoginItem item(true);
  item.set_failure(li::SimulatedLoginItem::Op::Disable, li::LoginItemError{li::LoginItemError::Kind::Other, "denied"});
  EXPECT_FALSE(item.disable());
  EXPECT_TRUE(item.enabled());
  item.set_failure(li::SimulatedLoginItem::Op::Disable, std::nullopt);
  EXPECT_TRUE(item.disable());
  EXPECT_EQ(item.is_enabled().value(), false);
  // The refused call counts as well as the successful one.
  EXPECT_EQ(item.calls(li::SimulatedLoginItem::Op::Disable), 2u);
}

}  // namespace
