#pragma once
// The per-second "who was talking" batch sent after a frame's audio was
// accepted: one entry per second of the frame, each with a fresh ULID.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/datetime.hpp"
#include "audio/source.hpp"

namespace palvren::auth {
class AuthManager;
}

namespace palvren::services::participant_metadata {

inline constexpr const char* kDefaultParticipantName = "Desktop User";

// The signed-in user's full name; signed out, "USER", else "USERNAME", else
// "Desktop User".
std::string local_participant_name(const auth::AuthManager* auth);

// "%Y-%m-%d %H:%M:%S%.6f" in UTC.
std::string format_frame_time(apis::UtcTime time);

// One entry per id; speaker i and remote name i (none past the end of the
// names) decide who talked in second i.
std::vector<nlohmann::ordered_json> build_participant_metadata_frames(
    const std::vector<std::string>& entry_ids, apis::UtcTime t_start,
    const std::vector<std::optional<audio::AudioSource>>& speaker_per_second,
    const std::vector<std::optional<std::string>>& remote_name_per_second, const std::string& local_name);

// The compact JSON array; nothing for no entries or when it cannot be
// written.
std::optional<std::string> participant_metadata_batch_body(const std::vector<nlohmann::ordered_json>& entries);

}  // namespace palvren::services::participant_metadata
