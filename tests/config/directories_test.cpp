/*
 * Checks how the application's base folder is derived from a home folder and how make_private
 * tightens file modes. The path tests mostly compare path values, with HOME replaced for the
 * duration of a scope where the no-argument form is tested. The permission test works on a real
 * temporary tree, reads modes back through mode_of, and removes the tree at the end.
 */
#include "config/directories.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace palvren::services::directories {
namespace {

TEST(DefaultBaseDir, JoinsHomeWithApplicationSupportFolder) {
  EXPECT_EQ(default_base_dir(std::filesystem::path("/Users/anna")),
            std::filesystem::path("/Users/anna/Library/Application Support/Palvren"));
  // Walking the path part by part shows that "Application Support" is a single component, space
  // included, and that the root is a part of its own.
  auto parts = std::vector<std::string>();
  for (const auto& part : default_base_dir(std::filesystem::path("/h"))) parts.push_back(part.string());
  EXPECT_EQ(parts, (std::vector<std::string>{"/", "h", "Library", "Application Support", "Palvren"}));
}

TEST(DefaultBaseDir, WithoutHomeIsRelativeFallback) {
  auto base = default_base_dir(std::nullopt);
  EXPECT_EQ(base, std::filesystem::path("AudioFrames"));
  // Being relative, the fallback resolves against the process's working directory.
  EXPECT_TRUE(base.is_relative());
  EXPECT_EQ(base / "frames", std::filesystem::path("AudioFrames/frames"));
}

TEST(DefaultBaseDir, NoArgumentReadsHomeVariable) {
  {
    palvren::testing::EnvVar home("HOME", "/tmp/some-home");
    EXPECT_EQ(default_base_dir(), std::filesystem::path("/tmp/some-home/Library/Application Support/Palvren"));
  }
  // An empty HOME does not count: the account's home folder is used.
  palvren::testing::EnvVar empty("HOME", "");
  auto from_account = user_home_dir();
  EXPECT_NE(from_account, std::optional<std::filesystem::path>(""));
  // Both sides take the same route whatever the account lookup returns; if it finds no home, both
  // give the relative fallback.
  EXPECT_EQ(default_base_dir(), default_base_dir(from_account));
}

// Returns the permission bits of the entry itself, since lstat does not follow a link. The mask
// drops the file type but keeps setuid, setgid and sticky, so a stray special bit would also fail
// a comparison. If lstat fails, the failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MakePrivate, ClosesTheFolderAndItsFilesWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const fs::path root = palvren::testing::make_unique_temp_dir("private");
  const fs::path dir = root / "Logs";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "Palvren.log") << "line";
  std::ofstream(dir / "already.dmp") << "x";
  std::ofstream(root / "outside") << "x";
  // chmod follows symbolic links, so a plain chmod on this entry would change the 0644 file
  // outside the folder.
  fs::create_symlink(root / "outside", dir / "link");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "Palvren.log").c_str(), 0644);
  ::chmod((dir / "already.dmp").c_str(), 0600);
  ::chmod((dir / "sub").c_str(), 0755);
  ::chmod((root / "outside").c_str(), 0644);

  EXPECT_EQ(make_private(dir), 2u);  // the folder and Palvren.log
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "Palvren.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "already.dmp"), 0600u);
  EXPECT_EQ(mode_of(dir / "sub"), 0755u);       // only the folder's own files
  EXPECT_EQ(mode_of(root / "outside"), 0644u);  // the link is not followed
  // The result counts changes, not entries looked at, so a second pass over the same folder gives
  // 0.
  EXPECT_EQ(make_private(dir), 0u);
  // A missing folder counts as nothing to do, and the call must not create it.
  EXPECT_EQ(make_private(root / "missing"), 0u);
  EXPECT_FALSE(fs::exists(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace palvren::services::directories
