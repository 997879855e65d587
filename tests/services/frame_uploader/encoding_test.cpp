// Frame encoding for upload and the per-second participant batch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/frame_uploader/audio_frame.hpp"
#include "services/frame_uploader/participant_metadata.hpp"
#include "support/temp_home.hpp"

namespace palvren::services {
namespace {

using audio::AudioSource;

std::string s16(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(FrameEncoding, DownmixCases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {s16({32767, 32767}), s16({32767})},
      {s16({-32768, -32767}), s16({-32767})},
      {s16({-3, 0}), s16({-1})},             // truncated toward zero
      {s16({100, 201, 7}), s16({150})},      // 6 bytes: one sample
      {std::string("\x01\x02\x03", 3), ""},  // shorter than one frame
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_frame::downmix_stereo_s16le_to_mono(c.input), c.expected);
}

TEST(FrameEncoding, ResampleCases) {
  // Equal rates (or a rate of 0): the very same bytes, odd length and all.
  const std::string odd("\x01\x02\x03", 3);
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(odd, 16000, 16000), odd);
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(odd, 0, 16000), odd);
  // 5 s at 48 kHz: 480,000 bytes in, 160,000 out.
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(std::string(480000, '\0'), 48000, 16000).size(), 160000u);
  // Full scale stays full scale; -32768 decodes past -1.0 and is clamped to -32767.
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(s16({32767, 32767, 32767, -32768, -32768, -32768}), 48000, 16000),
            s16({32767, -32767}));
  // Twice the rate: the points between are interpolated, past the end towards 0.
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(s16({0, 1000}), 8000, 16000), s16({0, 500, 1000, 500}));
  // An odd trailing byte is dropped before resampling.
  EXPECT_EQ(audio_frame::resample_mono_to_s16le(s16({300, 300, 300}) + "\x05", 48000, 16000), s16({300}));
}

TEST(ParticipantMetadata, EntriesNamesAndTimes) {
  const apis::UtcTime t_start{std::chrono::milliseconds(1741064767500)};  // 2025-03-04 05:06:07.5
  const std::vector<std::optional<AudioSource>> speakers = {AudioSource::Microphone, AudioSource::SystemAudio,
                                                            AudioSource::SystemAudio, std::nullopt,
                                                            AudioSource::Microphone};
  const std::vector<std::optional<std::string>> names = {std::nullopt, "Nia", std::nullopt};
  const std::vector<std::string> ids = {"01A", "01B", "01C", "01D", "01E"};
  const auto entries = participant_metadata::build_participant_metadata_frames(ids, t_start, speakers, names, "Me");
  ASSERT_EQ(entries.size(), 5u);
  const std::pair<const char*, bool> expected[] = {{"Me", true}, {"Nia", true}, {"Me", false}, {"Me", false}, {"Me", true}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = entries[i]["stream_metadata"]["participants"][0];
    EXPECT_EQ(p["participant_name"], expected[i].first) << i;
    EXPECT_EQ(p["is_talking"], expected[i].second) << i;
    EXPECT_EQ(entries[i]["frame_id"], ids[i]);
  }
  EXPECT_EQ(entries[2]["time"], "2025-03-04 05:06:09.500000");
  EXPECT_EQ(*participant_metadata::participant_metadata_batch_body({entries[1]}),
            R"([{"frame_id":"01B","time":"2025-03-04 05:06:08.500000","stream_metadata":{"participants":[{"participant_name":"Nia","is_talking":true,"is_muted":false,"is_onscreen":null,"camera_on":true,"video_frame_bounding_box":null}],"is_muted":false}}])");

  // No seconds, no batch, even with names.
  EXPECT_FALSE(participant_metadata::participant_metadata_batch_body(
      participant_metadata::build_participant_metadata_frames({}, t_start, {}, names, "Me")));
}

TEST(ParticipantMetadata, LocalNameWhenSignedOut) {
  struct Case {
    std::optional<std::string> user, username;
    const char* expected;
  };
  const Case cases[] = {
      {"ann", "bob", "ann"},
      {std::nullopt, "bob", "bob"},
      {"", "bob", ""},  // an empty value counts as set
      {std::nullopt, std::nullopt, "Desktop User"},
  };
  for (const Case& c : cases) {
    palvren::testing::EnvVar user("USER", c.user);
    palvren::testing::EnvVar username("USERNAME", c.username);
    EXPECT_EQ(participant_metadata::local_participant_name(nullptr), c.expected);
  }
}

}  // namespace
}  // namespace palvren::services
