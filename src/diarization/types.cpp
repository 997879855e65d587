/*
 * Maps the client and reading enums to fixed names through switches over string literals, so the
 * returned views stay valid for the whole run.
 */
#include "diarization/types.hpp"

namespace palvren::diarization {

std::string_view to_string(DiarizationClient client) {
  switch (client) {
    case DiarizationClient::Zoom: return "Zoom";
    case DiarizationClient::Teams: return "Teams";
    case DiarizationClient::Meet: return "Meet";
  }
  // Reached only by a value outside the enumerators, such as a cast integer 3, which then reads as
  // Zoom.
  return "Zoom";
}

std::string_view platform_label(DiarizationClient client) {
  switch (client) {
    case DiarizationClient::Zoom: return "zoom";
    case DiarizationClient::Teams: return "teams";
    case DiarizationClient::Meet: return "meet";
  }
  return "zoom";
}

std::string_view reading_label(SpeakerReading::Kind kind) {
  switch (kind) {
    case SpeakerReading::Kind::Speaker: return "speaker";
    case SpeakerReading::Kind::Indeterminate: return "indeterminate";
    case SpeakerReading::Kind::Unavailable: return "unavailable";
    case SpeakerReading::Kind::PermissionDenied: return "permission_denied";
  }
  // An out-of-range kind gets the same label as a default-constructed reading, so it never passes
  // for a speaker.
  return "indeterminate";
}

}  // namespace palvren::diarization
