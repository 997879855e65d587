/*
 * Turns a captured audio buffer into float samples with a rate and channel count. try_raw_lpcm
 * copies samples that are already 32-bit floats, while decode_compressed_audio gathers the bytes
 * and tries an explicit AAC decode, then a format probe. Both read the block through copy_bytes,
 * because its data may lie in several runs, and both return nothing on failure. Progress is
 * printed to standard output.
 */
#include "macos/audio_decode.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace palvren::macos {
namespace {

namespace media = platform::media;

// Takes the length from the view, which need not end in a null character, and flushes so the text
// appears at once even through a pipe.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Copies `n` bytes from `offset` on, run by run (the bytes need not be
// contiguous); false when a data-pointer call fails.
bool copy_bytes(const media::BlockBuffer& block, std::size_t offset, std::size_t n, void* dst) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    auto run = block.data_pointer(offset);
    // A run of length zero must fail, since the loop would otherwise never advance.
    if (!run || run->data == nullptr || run->length_at_offset == 0) return false;
    // For 10 bytes over runs of 6 and 8, this takes 6, then only 4 of the second run.
    const std::size_t take = std::min(run->length_at_offset, n);
    std::memcpy(out, run->data, take);
    out += take;
    offset += take;
    n -= take;
  }
  return true;
}

// The whole data of a block buffer in one list sized in advance (one copy);
// nothing when a data-pointer call fails.
std::optional<std::vector<std::uint8_t>> gather(const media::BlockBuffer& block) {
  auto first = block.data_pointer(0);
  // With an empty block copy_bytes makes no data-pointer call, so this check is what catches a
  // failing one.
  if (!first || first->data == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes(block.data_length());
  if (!copy_bytes(block, 0, bytes.size(), bytes.data())) return std::nullopt;
  return bytes;
}

// Rate and channels come from the decoder's result, not from the buffer's description.
DecodedAudio from_pcm(media::DecodedPcm&& pcm) {
  return DecodedAudio{std::move(pcm.samples), pcm.sample_rate, pcm.channels};
}

}  // namespace

std::uint32_t saturating_rate(double rate) {
  // Written as a negation so that NaN gives 0 too, along with zero and negative rates.
  if (!(rate > 0.0)) return 0;
  // Converting a double beyond the target's range is undefined, so 5e9 is clamped to 4294967295
  // first; 44100.7 simply becomes 44100.
  if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);
}

std::string map_ns_error(int av_error) { return media::describe_error(av_error); }

std::optional<DecodedAudio> try_raw_lpcm(const media::SampleBuffer& buffer) {
  if (!buffer.format || !buffer.data) return std::nullopt;
  const media::BlockBuffer& block = *buffer.data;
  const std::size_t length = block.data_length();
  auto first = block.data_pointer(0);
  if (!first || first->data == nullptr) return std::nullopt;
  const auto& description = buffer.format->stream;
  if (!description) return std::nullopt;
  // The width alone is not enough: 32-bit integers would pass and then be read as floats.
  if (description->bits_per_channel != 32 || (description->format_flags & media::kFormatFlagIsFloat) == 0) {
    say("AudioDecode: Not 32-bit float LPCM, skipping.\n");
    return std::nullopt;
  }
  const std::size_t c = description->channels_per_frame;
  // A value takes 4 bytes: 3840 bytes give 960 values, which for 2 channels are 480 frames.
  const std::size_t values = length / 4;
  // Prevents a division by zero and rejects data shorter than one frame.
  if (c == 0 || values < c) return std::nullopt;
  const std::size_t frames = values / c;
  DecodedAudio out;
  out.sample_rate = saturating_rate(description->sample_rate);
  out.channel_count = static_cast<std::uint16_t>(c);
  if (c == 2 && (description->format_flags & media::kFormatFlagIsNonInterleaved) != 0) {
    // Two planes: every left value, then every right value.
    std::vector<float> planes(frames * 2);
    if (!copy_bytes(block, 0, planes.size() * 4, planes.data())) return std::nullopt;
    out.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      // With 3 frames, i = 1 puts planes[1] in samples[2] and planes[4] in samples[3].
      out.samples[2 * i] = planes[i];
      out.samples[2 * i + 1] = planes[frames + i];
    }
  } else {
    // The samples, copied once (segment by segment when scattered).
    out.samples.resize(values);
    if (!copy_bytes(block, 0, values * 4, out.samples.data())) return std::nullopt;
  }
  return out;
}

namespace audio_decode {

std::optional<DecodedAudio> decode_compressed_audio(const media::SampleBuffer& buffer) {
  if (!buffer.data) return std::nullopt;
  auto bytes = gather(*buffer.data);
  if (!bytes) return std::nullopt;

  // Without a description the data is treated as AAC at 48000 Hz in stereo; a description replaces
  // all three values together.
  std::uint32_t format_id = media::kFormatMpeg4Aac;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  const std::optional<media::StreamDescription> description =
      buffer.format ? buffer.format->stream : std::optional<media::StreamDescription>{};
  if (description) {
    say(fmt::format("AudioDecode: Found ASBD: {}\n", media::debug_string(*description)));
    format_id = description->format_id;
    rate = saturating_rate(description->sample_rate);
    channels = static_cast<std::uint16_t>(description->channels_per_frame);
  } else {
    say("AudioDecode: ASBD was null, proceeding without it.\n");
  }
  std::vector<std::uint8_t> extradata;
  // Independent of the description: a cookie is passed on even when the stream details are absent.
  if (buffer.format && !buffer.format->magic_cookie.empty()) extradata = buffer.format->magic_cookie;

  if (format_id == media::kFormatMpeg4Aac) {
    say("AudioDecode: Format is AAC, attempting explicit decode.\n");
    auto decoded = media::decode_aac_packet(*bytes, rate, channels, extradata);
    if (decoded) {
      say("AudioDecode: Explicit AAC decode SUCCESSFUL.\n");
      return from_pcm(std::move(*decoded));
    }
    // Both outcomes lead to the probe and differ only in the message printed.
    if (decoded.error() == media::DecodeFailure::NoDecoder) {
      say("AudioDecode: Could not create explicit AAC decoder, falling through to probe.\n");
    } else {
      say("AudioDecode: Explicit AAC decode FAILED, falling through to probe.\n");
    }
  } else {
    say(fmt::format("AudioDecode: Format is not AAC (ID: 0x{:08x}), skipping to probe.\n", format_id));
  }

  say("AudioDecode: Explicit decode did not succeed, trying to probe the format.\n");
  // Reached for non-AAC formats as well. The probe gets only the bytes and "aac", not the rate,
  // channels or cookie used above.
  auto probed = media::probe_and_decode_first_packet(*bytes, "aac");
  if (probed) return from_pcm(std::move(*probed));
  say("AudioDecode: All decoding paths failed.\n");
  return std::nullopt;
}

}  // namespace audio_decode
}  // namespace palvren::macos
