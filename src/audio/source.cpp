/*
 * Converts a capture source to and from its JSON text; the optional overloads delegate to the
 * plain ones and add just the null case.
 */
#include "audio/source.hpp"

#include <nlohmann/json.hpp>

namespace palvren::audio {

std::optional<AudioSource> parse_audio_source(std::string_view text) {
  if (text == json_name(AudioSource::Microphone)) return AudioSource::Microphone;
  if (text == json_name(AudioSource::SystemAudio)) return AudioSource::SystemAudio;
  return std::nullopt;
}

void to_json(nlohmann::json& j, AudioSource source) { j = std::string(json_name(source)); }

void from_json(const nlohmann::json& j, AudioSource& source) {
  if (j.is_string()) {
    // An unknown text falls through to the same throw as a value that is not a string.
    if (auto parsed = parse_audio_source(j.get_ref<const std::string&>())) {
      source = *parsed;
      return;
    }
  }
  throw nlohmann::json::type_error::create(302, "invalid AudioSource variant: " + j.dump(), &j);
}

void to_json(nlohmann::json& j, const std::optional<AudioSource>& source) {
  if (source) {
    to_json(j, *source);
  } else {
    j = nullptr;
  }
}

void from_json(const nlohmann::json& j, std::optional<AudioSource>& source) {
  if (j.is_null()) {
    source.reset();
    return;
  }
  AudioSource value{};
  from_json(j, value);
  // Assigned after the plain overload has returned, so a throw leaves the caller's old value in
  // place.
  source = value;
}

}  // namespace palvren::audio
