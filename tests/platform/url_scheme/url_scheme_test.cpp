/*
 * Checks that registering a URL scheme handler writes the expected desktop entry, icons and
 * default associations, by reading the files back from a temporary home. The data and config
 * folders are passed in explicitly, so the results land under that home. The other tests work on
 * values in memory: the editing of the association list, the queue that holds opened links until a
 * handler is set, and the picking of links from program arguments.
 */
#include "platform/url_scheme/url_scheme.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace us = palvren::platform::url_scheme;

namespace {

TEST(XdgUrlSchemeRegistrar, WritesTheHandlerEntryAndMakesItTheDefaultKeepingOtherAssociations) {
  palvren::testing::TempHome home;
  // The list starts with an old default for palvren, which must be replaced, and with unrelated
  // entries, which must survive.
  home.write_file(".config/mimeapps.list",
                  "[Added Associations]\ntext/plain=editor.desktop;\n\n"
                  "[Default Applications]\nx-scheme-handler/palvren=old.desktop\ntext/html=browser.desktop\n");
  us::XdgUrlSchemeOptions options;
  options.data_home = home.path() / ".local/share";
  options.config_home = home.path() / ".config";
  us::XdgUrlSchemeRegistrar registrar(options);

  ASSERT_TRUE(registrar.register_handler({"/opt/Palvren/palvren_desktop", "/opt", {"palvren", "palvren-staging"}}));

  const auto entry = home.read_file(".local/share/applications/com.palvren.desktop.desktop").value();
  EXPECT_NE(entry.find("Exec=/opt/Palvren/palvren_desktop %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/palvren;x-scheme-handler/palvren-staging;\n"), std::string::npos);
  // The whole file is compared: palvren keeps its line and gets the new value, while
  // palvren-staging, which had none, is added at the end of the group.
  EXPECT_EQ(home.read_file(".config/mimeapps.list").value(),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/palvren=com.palvren.desktop.desktop\ntext/html=browser.desktop\n"
            "x-scheme-handler/palvren-staging=com.palvren.desktop.desktop\n");

  // A space is not allowed in a scheme, so the call is refused.
  EXPECT_FALSE(registrar.register_handler({"/x", "/", {"bad scheme"}}));
}

TEST(XdgUrlSchemeRegistrar, InstallsTheIconsAndAnEntryTheDesktopListsAndValidates) {
  palvren::testing::TempHome home;
  us::XdgUrlSchemeOptions options;
  options.data_home = home.path() / "data";
  options.config_home = home.path() / "config";
  us::XdgUrlSchemeRegistrar registrar(options);
  ASSERT_TRUE(registrar.register_handler(
      {"/opt/Palvren App/palvren_desktop", "/opt", {"palvren"}, {{16, "sixteen"}, {256, "two hundred"}}}));

  // The size picks the folder, so 16 goes to 16x16. The bytes are stored as given, which is why
  // plain text can stand for an image here.
  EXPECT_EQ(home.read_file("data/icons/hicolor/16x16/apps/com.palvren.desktop.png"), "sixteen");
  EXPECT_EQ(home.read_file("data/icons/hicolor/256x256/apps/com.palvren.desktop.png"), "two hundred");
  const std::filesystem::path entry = home.path() / "data/applications/com.palvren.desktop.desktop";
  // The program path holds a space, so Exec puts it in quotes and leaves %u outside them. The path
  // without spaces in the test above is written bare.
  EXPECT_EQ(home.read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Palvren\n"
            "Comment=Meeting notes\n"
            "Exec=\"/opt/Palvren App/palvren_desktop\" %u\n"
            "Terminal=false\n"
            "Categories=Office;\n"
            "MimeType=x-scheme-handler/palvren;\n"
            "StartupWMClass=Palvren\n"
            "Icon=com.palvren.desktop\n");

  // The desktop's own checker finds nothing to say about it.
  const char* validate = "/usr/bin/desktop-file-validate";
  ASSERT_TRUE(std::filesystem::exists(validate)) << "desktop-file-validate is missing: scripts/install-deps.sh "
                                                    "installs desktop-file-utils";
  palvren::testing::Subprocess check(validate, {entry.string()}, {});
  const auto status = check.wait();
  ASSERT_TRUE(status.has_value());
  check.drain();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << check.output();
  // Empty output also rules out remarks that leave the exit status at 0.
  EXPECT_EQ(check.output(), "");

  // The scheme is valid here; the icon size of 0 alone makes the call fail.
  EXPECT_FALSE(registrar.register_handler({"/x", "/", {"palvren"}, {{0, "no size"}}}));
}

TEST(SetDefaultApplication, AddsTheGroupOrTheKeyWhereMissing) {
  // A missing group is added after a blank line, and a missing key goes at the end of its group,
  // before the blank line. The same key under [Other] is left alone. " k = old" still matches k
  // and is rewritten without the spaces.
  const std::tuple<const char*, const char*> cases[] = {
      {"", "[Default Applications]\nk=v\n"},
      {"[Other]\na=b\n", "[Other]\na=b\n\n[Default Applications]\nk=v\n"},
      {"[Default Applications]\na=b\n\n[Other]\nk=x\n", "[Default Applications]\na=b\nk=v\n\n[Other]\nk=x\n"},
      {"[Default Applications]\n k = old\n", "[Default Applications]\nk=v\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(us::set_default_application(in, "k", "v"), out) << in;
}

TEST(DeepLinkSource, KeepsOpensUntilAHandlerIsSetThenDeliversInOrder) {
  us::DeepLinkSource source;
  source.open_urls({"palvren://auth/callback?a=1"});
  source.open_urls({});  // dropped
  source.open_urls({"palvren://integration/callback", "palvren://second"});
  EXPECT_EQ(source.current()->size(), 2u);

  std::vector<std::vector<std::string>> seen;
  source.set_handler([&](const std::vector<std::string>& urls) { seen.push_back(urls); });
  // Setting the handler delivers what was kept. Each open_urls call stays a batch of its own, so
  // there are two deliveries, not three single addresses.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::vector<std::string>{"palvren://auth/callback?a=1"});
  EXPECT_EQ(seen[1].size(), 2u);

  source.open_urls({"palvren://later"});
  // With a handler in place, the batch is delivered within the open_urls call itself.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2][0], "palvren://later");
}

TEST(DeepLinkUrlsInArgs, PicksAddressesWithTheApplicationsSchemesAfterTheProgramPath) {
  // The first element resembles a palvren address but is the program path, so it is skipped.
  // Schemes match in any letter case, and the address keeps its spelling. The flag and the https
  // address are left out.
  const std::vector<std::string> args = {"palvren:/program", "--full-app", "PALVREN://auth/callback?x=1",
                                         "https://example.com", "palvren-development://integration/callback"};
  EXPECT_EQ(us::deep_link_urls_in_args(args, {"palvren", "palvren-staging", "palvren-development"}),
            (std::vector<std::string>{"PALVREN://auth/callback?x=1", "palvren-development://integration/callback"}));
}

}  // namespace
