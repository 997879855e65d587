/*
 * Builds the JSON telling the backend, second by second, who was talking in an audio frame. The
 * entry builder pairs ids, speakers and remote names by index and stamps entry i with the start
 * time plus i seconds; the batch function then serializes the entries into one array. The local
 * name is passed in, so building entries reads neither the environment nor the signed-in user. No
 * state is kept between calls.
 */
#include "services/frame_uploader/participant_metadata.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "auth/auth_manager.hpp"

namespace palvren::services::participant_metadata {
namespace {

// Serializing is the test itself, because nlohmann's default dump() throws on bytes that are not
// UTF-8.
bool is_valid_text(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // throws on invalid UTF-8
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string local_participant_name(const auth::AuthManager* auth) {
  if (auth) {
    if (auto user = auth->get_current_user()) return user->full_name();
  }
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    // A name with invalid bytes would later make the whole batch unserializable, so the next
    // variable is tried instead.
    if (value && is_valid_text(value)) return value;
  }
  return kDefaultParticipantName;
}

std::string format_frame_time(apis::UtcTime time) {
  // date's %S prints as many decimals as the time's precision, so flooring to microseconds fixes
  // it at six digits.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  return date::format("%Y-%m-%d %H:%M:%S", micros);
}

std::vector<nlohmann::ordered_json> build_participant_metadata_frames(
    const std::vector<std::string>& entry_ids, apis::UtcTime t_start,
    const std::vector<std::optional<audio::AudioSource>>& speaker_per_second,
    const std::vector<std::optional<std::string>>& remote_name_per_second, const std::string& local_name) {
  std::vector<nlohmann::ordered_json> entries;
  // The shorter of ids and speakers decides: 5 ids with 4 speakers give 4 entries. Missing remote
  // names do not shorten it.
  const std::size_t n = std::min(entry_ids.size(), speaker_per_second.size());
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& speaker = speaker_per_second[i];
    const std::optional<std::string> remote =
        i < remote_name_per_second.size() ? remote_name_per_second[i] : std::optional<std::string>();
    std::string name = local_name;
    bool talking = false;
    // A second with no speaker, or with system audio but no remote name, keeps the local name with
    // is_talking false.
    if (speaker == audio::AudioSource::Microphone) {
      talking = true;
    } else if (speaker == audio::AudioSource::SystemAudio && remote) {
      name = *remote;
      talking = true;
    }
    nlohmann::ordered_json participant;
    participant["participant_name"] = name;
    participant["is_talking"] = talking;
    participant["is_muted"] = false;
    participant["is_onscreen"] = nullptr;
    participant["camera_on"] = true;
    participant["video_frame_bounding_box"] = nullptr;
    nlohmann::ordered_json stream;
    stream["participants"] = nlohmann::ordered_json::array({std::move(participant)});
    stream["is_muted"] = false;
    nlohmann::ordered_json entry;
    entry["frame_id"] = entry_ids[i];
    // t_start + i seconds; past the representable range, t_start itself.
    apis::UtcTime at = t_start;
    const auto offset = std::chrono::seconds(i);
    // Subtracting the offset from the maximum, rather than adding it to the time, tests the range
    // without forming a sum that overflows.
    if (t_start.time_since_epoch().count() <= std::numeric_limits<std::int64_t>::max() -
                                                  std::chrono::nanoseconds(offset).count()) {
      at = t_start + offset;
    }
    entry["time"] = format_frame_time(at);
    entry["stream_metadata"] = std::move(stream);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> participant_metadata_batch_body(const std::vector<nlohmann::ordered_json>& entries) {
  if (entries.empty()) return std::nullopt;
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) array.push_back(entry);
    // One name that is not valid UTF-8 makes this throw, which loses the batch, not just its
    // entry.
    return array.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace palvren::services::participant_metadata
