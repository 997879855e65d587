/*
 * Finds the user's home and fallback data folder, and closes files to other local users.
 * make_private() repairs modes that already exist, while restrict_new_file_modes() covers what is
 * created afterwards, so the two complement each other.
 */
#include "config/directories.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace palvren::services::directories {

std::filesystem::path default_base_dir(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::filesystem::path("AudioFrames");
  return *home / "Library" / "Application Support" / "Palvren";
}

std::filesystem::path default_base_dir() { return default_base_dir(user_home_dir()); }

std::optional<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; 16384 bytes then hold the strings that `entry`
  // points into.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account entry also returns 0, with `found` left null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// Changes the mode of `path` (relative to `dir_fd`, or absolute) when it is
// ours, of the expected type and not already `mode`.
bool restrict_mode(int dir_fd, const char* path, bool want_dir, mode_t mode) {
  struct stat st {};
  // Without following links, a symbolic link shows its own type and fails the type test below.
  if (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_uid != ::getuid()) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // A mode with no group or other bits is left alone even if it differs from `mode`: 0400 stays,
  // while 0644 becomes 0600.
  if ((st.st_mode & 07777) == mode || (st.st_mode & 077) == 0) return false;
  return ::fchmodat(dir_fd, path, mode, 0) == 0;
}

}  // namespace

std::size_t make_private(const std::filesystem::path& dir) {
  std::size_t changed = restrict_mode(AT_FDCWD, dir.c_str(), true, 0700) ? 1 : 0;
  // The names below are resolved against this descriptor. A missing folder or a symbolic link
  // fails to open and ends the work here.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return changed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (restrict_mode(fd, name.c_str(), false, 0600)) ++changed;
  }
  ::close(fd);
  return changed;
}

// The mask is process-wide and only removes bits at creation: a file requested as 0666 comes out
// as 0600.
void restrict_new_file_modes() { ::umask(0077); }

}  // namespace palvren::services::directories
