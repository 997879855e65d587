#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/sinks/network/encoder.hpp"

namespace palvren::audio::network {
namespace {

std::vector<std::int16_t> tone(std::size_t n, std::size_t offset = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * double(i + offset)));
  return out;
}

// Decoded sample frames per channel of one packet.
int decoded_frames(const std::vector<std::uint8_t>& packet) {
  return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000);
}

TEST(OpusPacketiserTest, GroupsOfFourPushes) {
  audio::testing::ScopedLogCapture logs;
  struct Case {
    std::size_t samples_per_push;
    int expected_frames;  // per channel in the packet; 0: no packet, an error line
  } cases[] = {
      {960, 1920},   // 4 x 10 ms: one 40 ms packet
      {1000, 1920},  // only the first 3840 samples are encoded
      {480, 960},    // 1920 samples in all: a 20 ms packet
      {1, 0},        // two samples per channel is no Opus frame size
  };
  for (const auto& c : cases) {
    auto state = OpusState::create();
    ASSERT_TRUE(state) << state.error();
    // Voice over IP (libopus 2048), not general audio (2049).
    EXPECT_EQ(state->application(), OPUS_APPLICATION_VOIP);
    EXPECT_EQ(state->application(), 2048);
    for (int round = 0; round < 2; ++round) {
      for (int push = 0; push < 3; ++push) {
        EXPECT_FALSE(state->push_frame(tone(c.samples_per_push, push))) << c.samples_per_push;
      }
      auto packet = state->push_frame(tone(c.samples_per_push));
      if (c.expected_frames == 0) {
        EXPECT_FALSE(packet);
      } else {
        ASSERT_TRUE(packet) << c.samples_per_push;
        EXPECT_EQ(decoded_frames(*packet), c.expected_frames);
        EXPECT_LE(packet->size(), OpusState::kOutputBytes);
      }
    }
  }
  EXPECT_EQ(logs->count("[NetworkSink] Opus encode error: "), 2u);
}

TEST(OpusPacketiserTest, InputConversion) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
      {0.0f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0},     {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_i16(c.in), c.out) << c.in;
  std::vector<std::int16_t> out;
  const float in[] = {0.25f, -0.25f};
  convert_f32_to_i16(in, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{8191, -8191}));
}

}  // namespace
}  // namespace palvren::audio::network
