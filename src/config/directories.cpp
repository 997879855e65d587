#include "config/directories.hpp"

#include <pwd.h>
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
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace palvren::services::directories
