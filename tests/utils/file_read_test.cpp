#include "utils/file_read.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace palvren::util {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string stream_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReadWholeFile, GivesEveryByteOfFilesOfAnySize) {
  palvren::testing::TempHome home;
  std::string big(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 256);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "one line\n"},
      {"binary", std::string("\0\x01\xff\n\0", 5)},
      {"big", big},
  };
  for (const auto& [name, bytes] : cases) {
    const fs::path path = home.path() / name;
    write(path, bytes);
    EXPECT_EQ(read_whole_file(path), bytes) << name;
  }
}

TEST(ReadWholeFile, ReadsFilesThatTellNoSizeToTheirEnd) {
  // The kernel's files report a size of 0; the maps of a test program run
  // past one read buffer.
  for (const char* path : {"/proc/self/stat", "/proc/self/maps"}) {
    const auto read = read_whole_file(path);
    ASSERT_TRUE(read) << path;
    EXPECT_FALSE(read->empty()) << path;
    EXPECT_EQ(read->substr(0, 16), stream_read(path).substr(0, 16)) << path;
  }
  EXPECT_GT(read_whole_file("/proc/self/maps")->size(), 4096u);
}

TEST(ReadWholeFile, NothingForAMissingFileOrAFolder) {
  palvren::testing::TempHome home;
  EXPECT_FALSE(read_whole_file(home.path() / "missing"));
  EXPECT_FALSE(read_whole_file(home.path()));
}

}  // namespace
}  // namespace palvren::util
