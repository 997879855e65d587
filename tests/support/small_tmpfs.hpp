#pragma once
// A small tmpfs mounted for one test, so that a test can fill a file system
// for real. Mounting needs root (CI runs as root); where it is refused,
// mounted() is false and skip_reason() says why.
//
//   palvren::testing::SmallTmpfs disk(4 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
//   auto filler = palvren::testing::fill_until_full(disk.path() / "filler");

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/temp_home.hpp"

namespace palvren::testing {

class SmallTmpfs {
 public:
  // With `inodes`, the file system also holds at most that many files and
  // folders (its root counts as one).
  explicit SmallTmpfs(std::size_t bytes, std::size_t inodes = 0) : path_(make_unique_temp_dir("small-tmpfs")) {
    std::string options = fmt::format("size={},mode=0700", bytes);
    if (inodes > 0) options += fmt::format(",nr_inodes={}", inodes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      skip_reason_ = fmt::format("cannot mount a {}-byte tmpfs at {}: {} (mounting needs root)", bytes, path_.string(),
                                 std::strerror(errno));
    }
  }
  ~SmallTmpfs() {
    std::error_code ec;
    if (mounted_) {
      for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry, ec);
      if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    }
    std::filesystem::remove_all(path_, ec);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string skip_reason_;
};

// Writes `file` until its file system refuses more (every free byte is then
// taken); the bytes written, or -1 when the refusal was not for space.
inline long long fill_until_full(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> chunk(64 * 1024, 'f');
  long long written = 0;
  bool full = false;
  for (;;) {
    // A write that fits only in part writes that part.
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      written += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    full = n < 0 && errno == ENOSPC;
    break;
  }
  ::close(fd);
  return full ? written : -1;
}

// Creates empty files in `folder` until its file system refuses another
// (every free inode is then taken); the files made, or -1 when the refusal
// was not for space.
inline long long fill_inodes(const std::filesystem::path& folder) {
  for (long long made = 0;; ++made) {
    const auto file = folder / fmt::format("inode-filler-{}", made);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    return errno == ENOSPC ? made : -1;
  }
}

}  // namespace palvren::testing
