/*
 * Exercises the temporary homes and environment guards on the real file system and process
 * environment. Leaving a block runs the destructors, and the expectations after the block check
 * what they left behind.
 */
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace palvren::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempHome, IsUniquePrivateAndRemovedWithItsContent) {
  fs::path kept;
  {
    TempHome home;
    TempHome other;
    kept = home.path();
    EXPECT_NE(home.path(), other.path());
    EXPECT_TRUE(fs::is_directory(home.path()));
    EXPECT_TRUE(fs::is_empty(home.path()));
    // The mask keeps only the nine permission bits, which must come to 0700.
    EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(home.path().parent_path(), test_tmp_root());
    EXPECT_EQ(home.app_data_dir(), home.path() / ".local/share/com.palvren.desktop");
    EXPECT_EQ(home.app_log_dir(), home.path() / ".local/state/com.palvren.desktop/logs");

    const fs::path file = home.write_file(home.app_data_dir() / "app_settings.json", R"({"a":1})");
    EXPECT_EQ(file, home.app_data_dir() / "app_settings.json");
    EXPECT_EQ(home.read_file(file), R"({"a":1})");
    // The explicit length keeps the leading null byte; taken as a C string, the literal would be
    // empty.
    home.write_file("notes/x.bin", std::string("\0\1", 2));
    EXPECT_EQ(home.read_file("notes/x.bin"), std::string("\0\1", 2));
    EXPECT_EQ(home.read_file("missing"), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempHome, TakesTheIdentifierAndLeavesHomeAlone) {
  const char* before = std::getenv("HOME");
  TempHome home("com.palvren.desktop.staging");
  EXPECT_EQ(home.app_log_dir().parent_path().filename(), "com.palvren.desktop.staging");
  // This compares pointers, not text, so it also holds when HOME is unset and both are null.
  EXPECT_EQ(std::getenv("HOME"), before);
}

TEST(TempHome, FollowsPalvrenTestTmp) {
  TempHome outer;
  // The folder does not exist yet, so making the inner home has to create it. Destruction runs
  // backwards: inner goes first, then the variable is restored, then outer removes the whole tree.
  const fs::path root = outer.path() / "nested-root";
  EnvVar tmp("PALVREN_TEST_TMP", root.string());
  TempHome inner;
  EXPECT_EQ(inner.path().parent_path(), root);
}

TEST(EnvVar, SetsUnsetsAndRestores) {
  // The variable is unset first, so the outermost guard has no value to restore and the last check
  // can expect null.
  const char* name = "PALVREN_SUPPORT_TEST_VAR";
  ::unsetenv(name);
  {
    EnvVar set(name, "1");
    EXPECT_STREQ(std::getenv(name), "1");
    {
      EnvVar inner(name, "2");
      EXPECT_STREQ(std::getenv(name), "2");
      {
        auto gone = EnvVar::unset(name);
        EXPECT_EQ(std::getenv(name), nullptr);
      }
      EXPECT_STREQ(std::getenv(name), "2");
    }
    EXPECT_STREQ(std::getenv(name), "1");
  }
  EXPECT_EQ(std::getenv(name), nullptr);
}

}  // namespace
}  // namespace palvren::testing
