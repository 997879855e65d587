#pragma once
// A whole file read into memory in one pass: one open, reads straight into
// the result (sized from the file when it tells its size), one close. Files
// that report no size (those of /proc) are read until their end.

#include <filesystem>
#include <optional>
#include <string>

namespace palvren::util {

// The file's bytes, or nullopt when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace palvren::util
