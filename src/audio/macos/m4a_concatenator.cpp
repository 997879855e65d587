#include "audio/macos/m4a_concatenator.hpp"

#include <system_error>

#include <fmt/format.h>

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
  if (probed) return std::nullopt;
  if (probed.error().kind == media::ProbeFailure::Unreadable) {
    return fmt::format("[M4aConcatenator] insertTimeRange:ofAsset:atTime: failed: {}", probed.error().text);
  }
  return std::string("[M4aConcatenator] audio_stream reported an unusable duration");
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
  if (!result) co_return tl::make_unexpected(fmt::format("[M4aConcatenator] task panicked: {}", result.error().message));
  co_return std::move(*result);
}

}  // namespace palvren::audio::macos
