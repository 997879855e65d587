/*
 * Checks the two ways a sample buffer becomes float samples: try_raw_lpcm takes 32-bit float PCM
 * and interleaves it, while decode_compressed_audio tries an explicit AAC decode and then probes
 * the bytes. The helpers build the inputs: float_pcm describes a layout, buffer_of cuts bytes into
 * segments, and encode_tone and adts_stream supply real AAC. The decoders report their steps on
 * stdout, so tests capture that text to see which path was taken. Rate conversion and error texts
 * are checked on their own.
 */
#include "macos/audio_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace palvren::macos {
namespace {

namespace media = platform::media;
using ::testing::HasSubstr;

// Copies the bits of the floats unchanged, in the byte order of the machine, which is why the
// tests can compare decoded samples for exact equality.
std::vector<std::uint8_t> bytes_of(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

media::StreamDescription float_pcm(double rate, std::uint32_t channels, bool planar = false) {
  media::StreamDescription d;
  d.sample_rate = rate;
  d.format_id = media::kFormatLinearPcm;
  d.format_flags = media::kFormatFlagIsFloat | media::kFormatFlagIsPacked |
                   (planar ? media::kFormatFlagIsNonInterleaved : 0);
  // In the planar layout a frame is counted per channel, so it is 4 bytes whatever the channel
  // count. Interleaved stereo gives 4 * 2 = 8.
  d.bytes_per_packet = d.bytes_per_frame = planar ? 4 : 4 * channels;
  d.frames_per_packet = 1;
  d.channels_per_frame = channels;
  d.bits_per_channel = 32;
  return d;
}

// The data split into `pieces` segments of about equal size.
media::SampleBuffer buffer_of(std::optional<media::StreamDescription> d, const std::vector<std::uint8_t>& data,
                              std::size_t pieces = 1, std::vector<std::uint8_t> cookie = {}) {
  std::vector<std::vector<std::uint8_t>> segments;
  // Rounds up, so no more than the requested number of segments results. 3,840 bytes in 7 pieces
  // give a step of 549: six segments of 549 bytes and one of 546. As 549 is no multiple of 4, the
  // cuts fall inside a float. Empty data gives no segments at all.
  const std::size_t step = (data.size() + pieces - 1) / std::max<std::size_t>(pieces, 1);
  for (std::size_t at = 0; at < data.size(); at += step) {
    segments.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + step));
  }
  return media::SampleBuffer{media::FormatDescription{d, std::move(cookie)}, media::BlockBuffer(std::move(segments)), {}};
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 1000.0f;
  return v;
}

struct Encoded {
  std::vector<std::uint8_t> cookie;
  std::vector<std::vector<std::uint8_t>> packets;
};
// Twenty AAC packets of a 440 Hz stereo tone from our own encoder.
Encoded encode_tone() {
  auto encoder = media::AacEncoder::create(48000, 2, 128000);
  EXPECT_TRUE(encoder);
  Encoded out;
  std::vector<float> tone(2 * 1024 * 22);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    // i counts frames, so both channels of a frame get the same value and the tone has 48,000
    // frames to the second.
    tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  }
  // Copies each packet, because the result outlasts the encoder, which is gone when this function
  // returns. Both encode and finish get the callback, as packets can come out of either.
  auto keep = [&](const media::EncodedPacket& p) { out.packets.emplace_back(p.data.begin(), p.data.end()); };
  EXPECT_TRUE((*encoder)->encode(tone, keep));
  EXPECT_TRUE((*encoder)->finish(keep));
  out.cookie.assign((*encoder)->extradata().begin(), (*encoder)->extradata().end());
  return out;
}

// ADTS framing of raw packets (AAC LC, 48 kHz, stereo): a plain .aac stream.
std::vector<std::uint8_t> adts_stream(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    // The length field counts the 7 header bytes too and is spread over three bytes as 2, 8 and 3
    // bits. A packet of 293 bytes gives 300: 300 >> 11 is 0, 300 >> 3 is 37, and the low bits, 4,
    // end up in 0x9F. The field has 13 bits, so the length must stay below 8,192.
    const std::size_t len = p.size() + 7;
    const std::uint8_t header[7] = {0xFF, 0xF1, static_cast<std::uint8_t>((1 << 6) | (3 << 2) | (2 >> 2)),
                                    static_cast<std::uint8_t>(((2 & 3) << 6) | (len >> 11)),
                                    static_cast<std::uint8_t>((len >> 3) & 0xFF),
                                    static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), header, header + 7);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Capturing begins when the object is made and ends with take. GoogleTest allows one stdout
// capture at a time, so take has to be called before another one of these is created.
struct Stdout {
  Stdout() { ::testing::internal::CaptureStdout(); }
  std::string take() { return ::testing::internal::GetCapturedStdout(); }
};

TEST(RawLpcm, FloatLayoutsAndRates) {
  // Mono: 1,920 bytes are 480 samples.
  auto mono = try_raw_lpcm(buffer_of(float_pcm(48000, 1), bytes_of(ramp(480))));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->samples, ramp(480));
  EXPECT_EQ(mono->sample_rate, 48000u);
  EXPECT_EQ(mono->channel_count, 1);

  // Non-interleaved stereo: the planes are interleaved frame by frame.
  std::vector<float> planes(960);
  // The first channel counts up and the second holds the negatives, so swapped channels or planes
  // left unmixed would show in the first few frames.
  for (std::size_t i = 0; i < 480; ++i) {
    planes[i] = static_cast<float>(i);
    planes[480 + i] = -static_cast<float>(i);
  }
  auto planar = try_raw_lpcm(buffer_of(float_pcm(48000, 2, true), bytes_of(planes)));
  ASSERT_TRUE(planar);
  ASSERT_EQ(planar->samples.size(), 960u);
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_EQ(planar->samples[2 * i], static_cast<float>(i));
    EXPECT_EQ(planar->samples[2 * i + 1], -static_cast<float>(i));
  }

  // Interleaved stereo is copied unchanged, also from a scattered buffer.
  for (std::size_t pieces : {1u, 2u, 7u}) {
    // The fractional rate comes out as 44100, cut and not rounded, just as saturating_rate gives
    // for the same number.
    auto stereo = try_raw_lpcm(buffer_of(float_pcm(44100.9, 2), bytes_of(ramp(960)), pieces));
    ASSERT_TRUE(stereo) << pieces;
    EXPECT_EQ(stereo->samples, ramp(960)) << pieces;
    EXPECT_EQ(stereo->sample_rate, 44100u);
    EXPECT_EQ(stereo->channel_count, 2);
  }
  // Three segments of 1,280 bytes meet planes of 1,920 bytes, so the second segment holds the end
  // of one plane and the start of the other. The planes have to be found in the joined data, not
  // segment by segment.
  auto scattered_planar = try_raw_lpcm(buffer_of(float_pcm(48000, 2, true), bytes_of(planes), 3));
  ASSERT_TRUE(scattered_planar);
  EXPECT_EQ(scattered_planar->samples, planar->samples);
}

TEST(RawLpcm, BuffersThatGiveNothing) {
  Stdout out;
  // No format description, no data, no stream description, empty data (the
  // data-pointer call fails), zero channels, less than one sample per channel.
  EXPECT_FALSE(try_raw_lpcm(media::SampleBuffer{std::nullopt, media::BlockBuffer({{1, 2, 3, 4}}), {}}));
  EXPECT_FALSE(try_raw_lpcm(media::SampleBuffer{media::FormatDescription{float_pcm(48000, 1), {}}, std::nullopt, {}}));
  EXPECT_FALSE(try_raw_lpcm(buffer_of(std::nullopt, bytes_of(ramp(4)))));
  EXPECT_FALSE(try_raw_lpcm(buffer_of(float_pcm(48000, 1), {})));
  EXPECT_FALSE(try_raw_lpcm(buffer_of(float_pcm(48000, 0), bytes_of(ramp(4)))));
  // One float is 4 bytes, but a stereo frame needs 8.
  EXPECT_FALSE(try_raw_lpcm(buffer_of(float_pcm(48000, 2), bytes_of(ramp(1)))));
  // These buffers are refused without a word, unlike a wrong sample format, which prints a line.
  EXPECT_EQ(out.take(), "");
}

TEST(SaturatingRate, Table) {
  EXPECT_EQ(saturating_rate(44100.9), 44100u);
  // Casting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
  // these inputs need fixed results: 0 for the first two, and 4,294,967,295 for 5e10.
  EXPECT_EQ(saturating_rate(-1.0), 0u);
  EXPECT_EQ(saturating_rate(std::nan("")), 0u);
  EXPECT_EQ(saturating_rate(5e10), std::numeric_limits<std::uint32_t>::max());
}

TEST(CompressedAudio, OwnAacPacketsDecodeExplicitlyAlsoWhenScattered) {
  const Encoded aac = encode_tone();
  ASSERT_GT(aac.packets.size(), 10u);
  ASSERT_FALSE(aac.cookie.empty());
  media::StreamDescription d;
  d.sample_rate = 48000;
  d.format_id = media::kFormatMpeg4Aac;
  // One packet holds 1,024 frames, so the stereo result below has 2 * 1,024 = 2,048 samples.
  d.frames_per_packet = 1024;
  d.channels_per_frame = 2;
  for (std::size_t pieces : {1u, 2u}) {
    Stdout out;
    // Packet 5 lies well inside the tone. The first packets of an AAC stream can carry the
    // encoder's start-up silence and would say little about the level.
    auto decoded = audio_decode::decode_compressed_audio(buffer_of(d, aac.packets[5], pieces, aac.cookie));
    const std::string text = out.take();
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(decoded->sample_rate, 48000u);
    EXPECT_EQ(decoded->channel_count, 2);
    EXPECT_EQ(decoded->samples.size(), 2048u);
    double energy = 0;
    for (float v : decoded->samples) energy += v * v;
    // A sine of amplitude 0.5 has a root mean square near 0.35. The bound of 0.1 leaves room for
    // coding losses but fails on silence.
    EXPECT_GT(std::sqrt(energy / 2048), 0.1) << "the tone survives";
    // The number is kFormatMpeg4Aac in decimal; the line about skipped formats prints the id in
    // hexadecimal instead.
    EXPECT_THAT(text, HasSubstr("AudioDecode: Found ASBD: StreamDescription { sample_rate: 48000.0, format_id: 1633772320"));
    EXPECT_THAT(text, HasSubstr("AudioDecode: Format is AAC, attempting explicit decode.\n"));
    EXPECT_THAT(text, HasSubstr("AudioDecode: Explicit AAC decode SUCCESSFUL.\n"));
  }
}

TEST(CompressedAudio, FallbacksAndFailures) {
  const Encoded aac = encode_tone();
  struct Case {
    std::string name;
    media::SampleBuffer buffer;
    bool decodes;
    std::vector<std::string> lines;
  };
  media::StreamDescription int16 = float_pcm(48000, 2);
  int16.format_flags = 0xC;  // signed integer, packed
  int16.bits_per_channel = 16;
  media::StreamDescription unknown = int16;
  unknown.format_id = 0x2e6d7033;  // '.mp3'
  std::vector<Case> cases;
  // The description still carries the PCM id, so the AAC step is skipped, and the probe finds no
  // stream in bytes that are all 7.
  cases.push_back({"16-bit PCM", buffer_of(int16, std::vector<std::uint8_t>(1920, 7)), false,
                   {"AudioDecode: Format is not AAC (ID: 0x6c70636d), skipping to probe.\n",
                    "AudioDecode: All decoding paths failed.\n"}});
  // Without a description the data is taken for AAC, so the explicit decode runs and fails before
  // the probe gets its turn.
  cases.push_back({"no stream description", buffer_of(std::nullopt, std::vector<std::uint8_t>(300, 0x55)), false,
                   {"AudioDecode: ASBD was null, proceeding without it.\n",
                    "AudioDecode: Format is AAC, attempting explicit decode.\n",
                    "AudioDecode: Explicit AAC decode FAILED, falling through to probe.\n",
                    "AudioDecode: All decoding paths failed.\n"}});
  // The id fits no explicit path, but the probe goes by the bytes. ADTS headers carry rate and
  // channels, so no cookie is needed, and the three segments must be joined first.
  cases.push_back({"ADTS stream found by the probe", buffer_of(unknown, adts_stream(aac.packets), 3), true,
                   {"AudioDecode: Format is not AAC (ID: 0x2e6d7033), skipping to probe.\n"}});
  cases.push_back({"empty data", buffer_of(int16, {}), false, {}});
  for (auto& c : cases) {
    Stdout out;
    auto decoded = audio_decode::decode_compressed_audio(c.buffer);
    const std::string text = out.take();
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name << "\n" << text;
    for (const auto& line : c.lines) EXPECT_THAT(text, HasSubstr(line)) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->sample_rate, 48000u) << c.name;
      EXPECT_EQ(decoded->channel_count, 2) << c.name;
      EXPECT_EQ(decoded->samples.size(), 2048u) << c.name << ": only the first packet";
    }
    // An empty list stands for no output at all, which the loop over the lines cannot check.
    if (c.lines.empty()) {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

TEST(CompressedAudio, SixteenBitPcmIsRefusedByTheRawPathFirst) {
  media::StreamDescription int16 = float_pcm(48000, 1);
  int16.format_flags = 0xC;
  int16.bits_per_channel = 16;
  Stdout out;
  EXPECT_FALSE(try_raw_lpcm(buffer_of(int16, std::vector<std::uint8_t>(960, 1))));
  // Compares the whole text, so a second line from a later step would fail as well.
  EXPECT_EQ(out.take(), "AudioDecode: Not 32-bit float LPCM, skipping.\n");
}

TEST(MapError, FfmpegErrorsBecomeOperationFailedTexts) {
  // FFmpeg passes system errors as negated errno values, hence the minus sign. For EIO only the
  // start of the text is checked: rfind with position 0 finds the prefix at the beginning or
  // nowhere.
  EXPECT_EQ(map_ns_error(-ENOENT), "Operation failed: No such file or directory");
  EXPECT_EQ(map_ns_error(-EIO).rfind("Operation failed: ", 0), 0u);
}

}  // namespace
}  // namespace palvren::macos
