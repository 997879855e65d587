#pragma once
// Joining the m4a segments of one recording into one file for the upload.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/task.hpp"

namespace palvren::audio::macos {

// Joins `segments` (in recording order) into `output` on the blocking pool.
// A segment that ends inside a fragment is cut back to its last complete
// one; segments unreadable even so are skipped with a warning; an empty list
// fails at once. Every error text begins with "[M4aConcatenator]".
rt::Task<tl::expected<void, std::string>> combine_recording_segments(std::vector<std::filesystem::path> segments,
                                                                     std::filesystem::path output);

// Why `segment` cannot be joined, or nothing when it can; blocks. A segment
// that ends inside a fragment is first cut back to its last complete one.
std::optional<std::string> segment_failure(const std::filesystem::path& segment);

// The join itself; blocks the calling thread.
tl::expected<void, std::string> concatenate_m4a_blocking(const std::vector<std::filesystem::path>& segments,
                                                         const std::filesystem::path& output);

}  // namespace palvren::audio::macos
