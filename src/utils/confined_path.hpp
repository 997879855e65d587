#pragma once
// Paths that must stay inside a folder of the application: files it writes
// its captures to, and recording files named by what it reads back from its
// stores (a store is a file on disk; what it names is checked before any file
// is read, moved or deleted).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "config/directories.hpp"

namespace palvren::util {

// True when `path` lies below `folder` (both normalised; the folder itself
// is not below itself).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// An output file's path with the symbolic links of its existing parents
// resolved, or nothing when it does not name a file inside `folder`.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& output,
                                                   const std::filesystem::path& folder);

// A recording file read back from a store: an absolute path of an ".m4a"
// file that, with every link resolved (the file's own included), lies inside
// one of `folders`. The resolved path, or why it is refused.
tl::expected<std::filesystem::path, std::string> confined_recording_file(
    const std::filesystem::path& path, std::span<const std::filesystem::path> folders);

// The folders the application writes its captures to: its data folder, and
// the per-user folder the captures go to when that cannot be determined (a
// recording made in such a run is still the application's own).
// `App` is the shell's application handle.
template <class App>
std::vector<std::filesystem::path> capture_folders(const App& app) {
  std::vector<std::filesystem::path> folders;
  if (auto data = app.path().app_data_dir()) folders.push_back(*data);
  folders.push_back(services::directories::default_base_dir());
  return folders;
}

}  // namespace palvren::util
