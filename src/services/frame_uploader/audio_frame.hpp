#pragma once
// Turns a stored frame's bytes (48 kHz stereo s16le) into the upload body
// (16 kHz mono s16le).

#include <cstdint>
#include <string>
#include <string_view>

namespace palvren::services::audio_frame {

inline constexpr std::uint32_t kUploadSampleRateHz = 16000;

// (left + right) / 2 per 4-byte frame, truncated toward zero; trailing
// bytes that do not fill a frame are dropped.
std::string downmix_stereo_s16le_to_mono(std::string_view stereo);
// Equal rates: the bytes unchanged. Otherwise decoded (/ 32767), resampled
// linearly and encoded again (clamped, rounded half away from zero). A rate
// of 0 on either side gives the bytes unchanged.
std::string resample_mono_to_s16le(std::string mono, std::uint32_t source_rate, std::uint32_t target_rate);

}  // namespace palvren::services::audio_frame
