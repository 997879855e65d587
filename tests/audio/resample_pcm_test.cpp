/*
 * Checks resample_pcm, which converts a whole interleaved buffer in one call and keeps no state,
 * on inputs small enough to verify by hand. Arguments are input, its channels and rate, then
 * output channels and rate.
 */
#include <gtest/gtest.h>

#include "audio/audio_resampler.hpp"

namespace palvren::audio {
namespace {

TEST(ResamplePcmTest, EqualFormatsCopy) {
  const std::vector<float> in = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample_pcm(in, 1, 48000, 1, 48000), in);
  EXPECT_TRUE(resample_pcm({}, 2, 44100, 2, 44100).empty());
  EXPECT_TRUE(resample_pcm({}, 1, 48000, 1, 16000).empty());
}

TEST(ResamplePcmTest, DownsampleByThreeTakesEveryThirdSample) {
  std::vector<float> in(480);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 480.0f;
  const auto out = resample_pcm(in, 1, 48000, 1, 16000);
  ASSERT_EQ(out.size(), 160u);
  // Position 3 * i falls on an input sample, so nothing is interpolated or averaged.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], in[3 * i]);
}

TEST(ResamplePcmTest, UpsampleFadesPastTheEnd) {
  // Output steps by half an input sample: 0.6 lies between 0.4 and 0.8, and the last value between
  // 0.8 and an assumed 0.
  const auto out = resample_pcm(std::vector<float>{0.4f, 0.8f}, 1, 24000, 1, 48000);
  EXPECT_EQ(out, (std::vector<float>{0.4f, 0.6f, 0.8f, 0.4f}));
}

TEST(ResamplePcmTest, ChannelMapping) {
  EXPECT_EQ(resample_pcm(std::vector<float>{0.1f, 0.2f}, 1, 48000, 2, 48000),
            (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
  // Odd sample of a stereo input is ignored; a third input channel too.
  EXPECT_EQ(resample_pcm(std::vector<float>{1, 2, 3, 4, 5}, 2, 48000, 1, 48000).size(), 2u);
  EXPECT_EQ(resample_pcm(std::vector<float>{1, 2, 3, 4, 5, 6}, 3, 48000, 2, 48000),
            (std::vector<float>{1, 2, 4, 5}));
  // From stereo to three channels only the first input channel is kept; the others are zero.
  EXPECT_EQ(resample_pcm(std::vector<float>{1, 2, 3, 4}, 2, 48000, 3, 48000),
            (std::vector<float>{1, 0, 0, 3, 0, 0}));
}

}  // namespace
}  // namespace palvren::audio
