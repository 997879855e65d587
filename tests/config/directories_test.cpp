#include "config/directories.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace palvren::services::directories {
namespace {

TEST(DefaultBaseDir, JoinsHomeWithApplicationSupportFolder) {
  EXPECT_EQ(default_base_dir(std::filesystem::path("/Users/anna")),
            std::filesystem::path("/Users/anna/Library/Application Support/Palvren"));
  auto parts = std::vector<std::string>();
  for (const auto& part : default_base_dir(std::filesystem::path("/h"))) parts.push_back(part.string());
  EXPECT_EQ(parts, (std::vector<std::string>{"/", "h", "Library", "Application Support", "Palvren"}));
}

TEST(DefaultBaseDir, WithoutHomeIsRelativeFallback) {
  auto base = default_base_dir(std::nullopt);
  EXPECT_EQ(base, std::filesystem::path("AudioFrames"));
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
  EXPECT_EQ(default_base_dir(), default_base_dir(from_account));
}

}  // namespace
}  // namespace palvren::services::directories
