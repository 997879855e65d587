/*
 * Joins recording segments into one output file and works out where audio is missing on the joined
 * timeline. combine_recording_segments moves the work to the blocking pool, where
 * concatenate_m4a_blocking passes each segment through segment_failure and joins those that
 * remain. joined_gaps is a separate step that reads the lists beside the segments. It probes but
 * does not cut, so it belongs after the join, when damaged tails are already gone.
 */
#include "audio/macos/m4a_concatenator.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "audio/macos/m4a_writer.hpp"
#include "logging/log.hpp"
#include "platform/media/media.hpp"
#include "runtime/runtime.hpp"

namespace palvren::audio::macos {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;

constexpr std::string_view kTarget = "audio::macos::m4a_concatenator";

}  // namespace

std::optional<std::string> segment_failure(const fs::path& segment) {
  auto probed = media::probe_audio_file_detailed(segment);
  if (!probed) {
    // A writer stopped inside a fragment (killed, or refused by a full disk)
    // leaves a tail that no reader takes: without it the file plays up to
    // its last complete fragment.
    if (auto cut = media::cut_to_last_whole_fragment(segment); cut && *cut) {
      log::warn(kTarget, "[M4aConcatenator] segment_file_path {} ended inside a fragment: cut back to {} bytes",
                segment.string(), **cut);
      probed = media::probe_audio_file_detailed(segment);
    }
  }
  // Holds the first probe or the one after the cut; when nothing was cut, the first probe's error
  // is the one reported.
  if (probed) return std::nullopt;
  if (probed.error().kind == media::ProbeFailure::Unreadable) {
    return fmt::format("[M4aConcatenator] insertTimeRange:ofAsset:atTime: failed: {}", probed.error().text);
  }
  return std::string("[M4aConcatenator] audio_stream reported an unusable duration");
}

// Each gap is shifted by the lengths of the segments before it. If the first has 480000 frames at
// 48000 Hz, it is 10000 ms long, and a gap from 2000 to 3000 in the second comes out at 12000 with
// a duration of 1000.
std::vector<JoinedGap> joined_gaps(const std::vector<fs::path>& segments) {
  std::vector<JoinedGap> gaps;
  std::int64_t offset_ms = 0;
  for (const auto& segment : segments) {
    auto info = media::probe_audio_file(segment);
    if (!info || info->sample_rate == 0) continue;  // the join leaves it out
    const std::int64_t length_ms = info->duration * 1000 / info->sample_rate;
    std::ifstream in(gaps_file_name(segment));
    if (in) {
      // Parsed without exceptions: a broken list yields a value that is not an object, so the
      // segment counts as having no gaps but still moves the offset.
      const auto listed = nlohmann::json::parse(in, nullptr, false);
      const auto* list = listed.is_object() && listed.contains("gaps") ? &listed["gaps"] : nullptr;
      for (const auto& gap : list && list->is_array() ? *list : nlohmann::json::array()) {
        if (!gap.is_object() || !gap.value("from_ms", nlohmann::json()).is_number_integer() ||
            !gap.value("to_ms", nlohmann::json()).is_number_integer()) {
          continue;
        }
        // Only the start is held within the segment. Audio lost at the end lies past the file's
        // length: with 10000 ms kept, a gap from 10000 to 12500 keeps its 2500 ms.
        const std::int64_t from = std::clamp<std::int64_t>(gap["from_ms"].get<std::int64_t>(), 0, length_ms);
        const std::int64_t to = gap["to_ms"].get<std::int64_t>();
        if (to <= from) continue;
        gaps.push_back({offset_ms + from, to - from, gap.value("silent", true)});
      }
    }
    offset_ms += length_ms;
  }
  return gaps;
}

tl::expected<void, std::string> concatenate_m4a_blocking(const std::vector<fs::path>& segments,
                                                         const fs::path& output) {
  std::vector<fs::path> readable;
  for (const auto& segment : segments) {
    if (auto failure = segment_failure(segment)) {
      log::warn(kTarget, "[M4aConcatenator] skipping unreadable segment_file_path {}: {}", segment.string(), *failure);
      continue;
    }
    readable.push_back(segment);
  }
  if (readable.empty()) {
    return tl::make_unexpected(fmt::format(
        "[M4aConcatenator] none of the {} segment(s) were readable; nothing to merge", segments.size()));
  }
  // No stale joined file may remain when the export fails.
  std::error_code ec;
  // symlink_status looks at a link itself, so a link is removed rather than its target, even a
  // dangling one; a directory is left alone.
  if (fs::exists(fs::symlink_status(output, ec)) && !fs::is_directory(fs::symlink_status(output, ec))) {
    fs::remove(output, ec);  // a failed deletion is ignored; the export then fails on its own
  }
  if (auto joined = media::join_audio_files(readable, output); !joined) {
    return tl::make_unexpected(
        fmt::format("[M4aConcatenator] export failed: status=AVAssetExportSessionStatus(4) err={}", joined.error()));
  }
  log::info(kTarget, "[M4aConcatenator] export completed → {}", output.string());
  return {};
}

rt::Task<tl::expected<void, std::string>> combine_recording_segments(std::vector<fs::path> segments,
                                                                     fs::path output) {
  if (segments.empty()) {
    co_return tl::make_unexpected(std::string("[M4aConcatenator] at least 1 segment required, got 0"));
  }
  auto handle = rt::spawn_blocking(
      [segments = std::move(segments), output = std::move(output)] { return concatenate_m4a_blocking(segments, output); });
  auto joined = handle.join();
  auto result = co_await std::move(joined);
  // The outer result tells whether the task ran through, the inner one whether the join succeeded.
  if (!result) co_return tl::make_unexpected(fmt::format("[M4aConcatenator] task panicked: {}", result.error().message));
  co_return std::move(*result);
}

}  // namespace palvren::audio::macos
