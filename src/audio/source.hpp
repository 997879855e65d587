#pragma once
// Which capture source a packet or a frame classification belongs to.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace palvren::audio {

enum class AudioSource : std::uint8_t { Microphone = 0, SystemAudio = 1 };

// Display and debug text: "Microphone", "SystemAudio".
constexpr std::string_view to_string(AudioSource source) {
  return source == AudioSource::Microphone ? "Microphone" : "SystemAudio";
}

// JSON text: "microphone", "system_audio".
constexpr std::string_view json_name(AudioSource source) {
  return source == AudioSource::Microphone ? "microphone" : "system_audio";
}

// Accepts exactly "microphone" and "system_audio".
std::optional<AudioSource> parse_audio_source(std::string_view text);

// nlohmann-json conversions; an absent optional source is null. from_json
// throws nlohmann::json::type_error for anything but the two texts (and null
// for an optional source).
void to_json(nlohmann::json& j, AudioSource source);
void from_json(const nlohmann::json& j, AudioSource& source);
void to_json(nlohmann::json& j, const std::optional<AudioSource>& source);
void from_json(const nlohmann::json& j, std::optional<AudioSource>& source);

}  // namespace palvren::audio
