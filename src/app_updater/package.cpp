/*
 * Unpacks a ZIP of an application folder into a new staging folder and exchanges that folder with
 * the installed one. The staging, previous and download folders are hidden siblings of the install
 * root. Both unpack functions open the archive in their own way and hand it to unpack_archive,
 * which checks an entry's name and type before creating anything for it. A failed unpack leaves
 * the partly filled target behind, so the caller has to remove it. After a good one,
 * swap_into_place puts the new version in place, and remove_previous_install clears the leftovers
 * later.
 */
#include "app_updater/package.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace palvren::app_updater {
namespace {

namespace fs = std::filesystem;

// Judges the name alone, without touching the disk. "lib/../x" is refused because one component is
// "..", while "a..b" passes as an ordinary name.
tl::expected<fs::path, std::string> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return tl::unexpected(fmt::format("refused package entry name: {}", name));
  }
  fs::path path(name);
  for (const auto& part : path) {
    if (part == "..") return tl::unexpected(fmt::format("refused package entry name: {}", name));
  }
  return path;
}

tl::expected<void, std::string> unpack_archive(zip_t* archive, const fs::path& target) {
  std::error_code ec;
  // create_directory returns false without an error when the folder already exists, so old content
  // cannot mix with the new files.
  if (!fs::create_directory(target, ec) || ec) {
    return tl::unexpected(fmt::format("failed to create {}: {}", target.string(), ec ? ec.message() : "exists"));
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) return tl::unexpected(std::string("invalid package entry"));
    std::string_view name(raw_name);
    const bool is_folder = name.ends_with('/');
    // The slash that marks a folder is cut off before the check, so an entry named just "/"
    // becomes empty and is refused.
    auto relative = safe_relative(is_folder ? name.substr(0, name.size() - 1) : name);
    if (!relative) return tl::unexpected(relative.error());

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0) {
      return tl::unexpected(std::string("invalid package entry"));
    }
    // These defaults stand when the entry was not made on Unix or records no mode.
    mode_t mode = is_folder ? 0755 : 0644;
    if (opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = unix_mode & S_IFMT;
      // Type 0 means that the mode holds no file type; the trailing slash of the name then decides
      // alone.
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        return tl::unexpected(fmt::format("refused package entry (not a regular file): {}", name));
      }
      if ((type == S_IFDIR) != is_folder && type != 0) {
        return tl::unexpected(fmt::format("refused package entry: {}", name));
      }
      // Drops the set-id and sticky bits and write permission for group and others: 04777 becomes
      // 0755 and 0664 becomes 0644.
      mode = unix_mode & 0755;
    }
    const fs::path destination = target / *relative;
    if (is_folder) {
      fs::create_directories(destination, ec);
      if (ec) return tl::unexpected(fmt::format("failed to create {}: {}", destination.string(), ec.message()));
      continue;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return tl::unexpected(fmt::format("failed to create {}: {}", destination.parent_path().string(), ec.message()));
    // O_EXCL and O_NOFOLLOW: a name twice in the archive, or a path that
    // runs through something other than the folders made here, is refused.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0200);
    if (fd < 0) return tl::unexpected(fmt::format("failed to create {}: {}", destination.string(), std::strerror(errno)));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) {
      ::close(fd);
      return tl::unexpected(fmt::format("failed to read package entry {}", name));
    }
    bool ok = true;
    while (true) {
      const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      const char* at = buffer.data();
      zip_int64_t left = n;
      // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
      while (left > 0) {
        const ssize_t w = ::write(fd, at, static_cast<std::size_t>(left));
        if (w < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        at += w;
        left -= w;
      }
      if (!ok) break;
    }
    zip_fclose(file);
    // open applied the umask and the added owner-write bit, so fchmod sets the exact mode. The
    // calls stand left of `&& ok` so that both run even after a failed write; otherwise the
    // descriptor would leak.
    ok = ::fchmod(fd, mode) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return tl::unexpected(fmt::format("failed to unpack {}", name));
  }
  return {};
}


}  // namespace

// A bare file name has no parent folder and is refused, so the caller should pass a full path.
tl::expected<fs::path, std::string> install_root_of(const fs::path& executable) {
  const fs::path root = executable.parent_path();
  std::error_code ec;
  if (root.empty() || !fs::is_regular_file(root / kInstallMarker, ec)) {
    return tl::unexpected(std::string("not an installed application"));
  }
  return root;
}

// For "/opt/app" this gives "/opt/.app.update". Sharing the parent folder lets the swap work by
// renaming.
fs::path staging_dir_for(const fs::path& install_root) {
  return install_root.parent_path() / ("." + install_root.filename().string() + ".update");
}

fs::path previous_dir_for(const fs::path& install_root) {
  return install_root.parent_path() / ("." + install_root.filename().string() + ".previous");
}

fs::path download_dir_for(const fs::path& install_root) {
  return install_root.parent_path() / ("." + install_root.filename().string() + ".download");
}

tl::expected<void, std::string> unpack_package(std::string_view zip_bytes, const fs::path& target) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive reads straight from `zip_bytes` (the 0 means libzip does not free them), so the
  // bytes must stay valid until this function returns.
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected("invalid package: " + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // zip_open_from_source takes over the source only on success, so after a failure it is still
    // ours to free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected("invalid package: " + text);
  }
  zip_error_fini(&error);
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, zip_discard);
  return unpack_archive(archive, target);
}

tl::expected<void, std::string> unpack_package_file(const fs::path& zip_file, const fs::path& target) {
  int code = 0;
  zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected("invalid package: " + text);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, zip_discard);
  return unpack_archive(archive, target);
}

tl::expected<void, std::string> swap_into_place(const fs::path& staging, const fs::path& install_root) {
  // Both folders must exist on one file system. The install root is there at every moment, and
  // after success the `staging` path holds the old version.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_root.c_str(), RENAME_EXCHANGE) != 0) {
    return tl::unexpected(fmt::format("failed to swap in the new version: {}", std::strerror(errno)));
  }
  std::error_code ec;
  const fs::path previous = previous_dir_for(install_root);
  // rename cannot replace a folder that has content, so an older previous copy goes first. The new
  // version is already in place by now, so errors here do not fail the call.
  fs::remove_all(previous, ec);
  fs::rename(staging, previous, ec);  // removed at the next start either way
  return {};
}

// Must not run during an update, since it would delete the staging and download folders in use.
// Errors are ignored, and folders that do not exist are fine.
void remove_previous_install(const fs::path& install_root) {
  std::error_code ec;
  fs::remove_all(previous_dir_for(install_root), ec);
  fs::remove_all(staging_dir_for(install_root), ec);
  fs::remove_all(download_dir_for(install_root), ec);
}

}  // namespace palvren::app_updater
