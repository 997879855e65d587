#pragma once
// Installing an update package: a ZIP of the installed folder, unpacked
// into a staging folder beside the install root and swapped in with one
// atomic exchange; the previous copy is removed at the next start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace palvren::app_updater {

// The file whose presence marks an installed application's folder.
inline constexpr const char* kInstallMarker = ".palvren-install";

// The executable's folder when it holds the install marker; otherwise
// "not an installed application".
tl::expected<std::filesystem::path, std::string> install_root_of(const std::filesystem::path& executable);

// "<parent>/.<name>.update", "<parent>/.<name>.previous" and, for the
// package while it downloads and until it is unpacked,
// "<parent>/.<name>.download".
std::filesystem::path staging_dir_for(const std::filesystem::path& install_root);
std::filesystem::path previous_dir_for(const std::filesystem::path& install_root);
std::filesystem::path download_dir_for(const std::filesystem::path& install_root);

// Unpacks `zip_bytes` into `target` (created; must not exist). Refused:
// absolute names, ".." components, symbolic links and any other entry that
// is neither a regular file nor a folder. File modes keep their permission
// bits (at most 0755).
tl::expected<void, std::string> unpack_package(std::string_view zip_bytes, const std::filesystem::path& target);
// The same, read from a file.
tl::expected<void, std::string> unpack_package_file(const std::filesystem::path& zip_file,
                                                    const std::filesystem::path& target);

// Exchanges `staging` and `install_root` atomically (renameat2 with
// RENAME_EXCHANGE), then moves the old copy to previous_dir_for(root).
tl::expected<void, std::string> swap_into_place(const std::filesystem::path& staging,
                                                const std::filesystem::path& install_root);

// Removes what an earlier install left: the previous copy, a staging folder
// and a downloaded package.
void remove_previous_install(const std::filesystem::path& install_root);

}  // namespace palvren::app_updater
