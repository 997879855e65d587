#pragma once
// The fallback per-user data folder, for callers that cannot get the
// application data folder from the shell.

#include <filesystem>
#include <optional>

namespace palvren::services::directories {

// <home>/Library/Application Support/Palvren, or the relative path
// "AudioFrames" when there is no home folder. Neither creates nor checks it.
std::filesystem::path default_base_dir(const std::optional<std::filesystem::path>& home);

// The same for the current user's home folder: $HOME when set and not empty,
// else the home folder of the user's account entry.
std::filesystem::path default_base_dir();

// The current user's home folder as default_base_dir() finds it.
std::optional<std::filesystem::path> user_home_dir();

// Closes a folder of this application to other local users: the folder
// becomes 0700 and the regular files directly in it 0600. Only what this
// user owns is changed; symbolic links are never followed; a missing
// folder is left missing. Files created later are private through the
// process's file-mode mask (see restrict_new_file_modes). Returns how many
// entries were changed.
std::size_t make_private(const std::filesystem::path& dir);

// Makes every folder and file this process creates from now on private to
// its user (umask 077).
void restrict_new_file_modes();

}  // namespace palvren::services::directories
