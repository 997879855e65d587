#pragma once
// Joining the m4a segments of one recording into one file for the upload.

#include <cstdint>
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

// A stretch of a recording whose audio is missing, in the timeline of its
// segments joined back to back (milliseconds): silent, the joined file holds
// silence of `duration_ms` from `at_ms`; else that much audio is not in the
// file, which goes on at `at_ms` with what came after it.
struct JoinedGap {
  std::int64_t at_ms = 0;
  std::int64_t duration_ms = 0;
  bool silent = true;
  bool operator==(const JoinedGap&) const = default;
};

// The missing stretches that the writers listed beside `segments` (their
// ".gaps.json" files), placed as the join places the segments: back to back,
// unreadable ones left out. Blocks.
std::vector<JoinedGap> joined_gaps(const std::vector<std::filesystem::path>& segments);

// The join itself; blocks the calling thread.
tl::expected<void, std::string> concatenate_m4a_blocking(const std::vector<std::filesystem::path>& segments,
                                                         const std::filesystem::path& output);

}  // namespace palvren::audio::macos
