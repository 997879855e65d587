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

}  // namespace palvren::services::directories
