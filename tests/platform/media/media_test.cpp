#include "platform/media/media.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "support/temp_home.hpp"

namespace palvren::platform::media {
namespace {

namespace fs = std::filesystem;

TEST(BlockBuffer, DataPointersWalkTheSegments) {
  const BlockBuffer block({{1, 2, 3}, {}, {4, 5}, {6}});
  EXPECT_EQ(block.data_length(), 6u);
  struct Case {
    std::size_t offset;
    std::uint8_t first;
    std::size_t run;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 3}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 1}}) {
    auto p = block.data_pointer(c.offset);
    ASSERT_TRUE(p) << c.offset;
    EXPECT_EQ(*p->data, c.first) << c.offset;
    EXPECT_EQ(p->length_at_offset, c.run) << c.offset;
    EXPECT_EQ(p->total_length, 6u);
  }
  EXPECT_EQ(block.data_pointer(6).error(), kBlockBufferBadOffset);
  EXPECT_EQ(BlockBuffer().data_pointer(0).error(), kBlockBufferBadOffset);
}

// A gap in the presentation times is written as silence, so later audio keeps
// its place.
TEST(M4aFileWriter, GapsBecomeSilenceAndTheFileEndsAtTheEndTime) {
  const fs::path dir = palvren::testing::make_unique_temp_dir("media");
  const fs::path file = dir / "gap.m4a";
  auto writer = make_m4a_writer();
  ASSERT_TRUE(writer->create(file));
  ASSERT_TRUE(writer->add_input({48000, 1, 64000}));
  ASSERT_TRUE(writer->start_writing());
  EXPECT_TRUE(writer->ready_for_more());
  std::vector<float> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  ASSERT_TRUE(writer->append(tone, 0));
  ASSERT_TRUE(writer->append(tone, 24000));  // 0.4 s dropped before it
  writer->finish(48000);
  ASSERT_EQ(writer->status(), WriterStatus::Completed) << writer->error().value_or("");
  EXPECT_FALSE(writer->ready_for_more());

  auto pcm = read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->channels, 1);
  ASSERT_NEAR(static_cast<double>(pcm->samples.size()), 48000, 1024);
  auto rms = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += pcm->samples[i] * pcm->samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
  };
  EXPECT_GT(rms(500, 4300), 0.3);
  EXPECT_LT(rms(7000, 23000), 0.01);
  EXPECT_GT(rms(24500, 28300), 0.3);
  EXPECT_LT(rms(31000, 47000), 0.01);

  auto info = probe_audio_file(file);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 1);
  EXPECT_NEAR(static_cast<double>(info->duration), 48000, 1024);
  fs::remove_all(dir);
}

TEST(ProbeAudioFile, UnreadableFilesAreTold) {
  const fs::path dir = palvren::testing::make_unique_temp_dir("media");
  std::ofstream(dir / "empty.m4a");
  std::ofstream(dir / "junk.m4a") << std::string(2000, 'j');
  for (const auto& name : {"empty.m4a", "junk.m4a", "missing.m4a"}) {
    auto probed = probe_audio_file_detailed(dir / name);
    ASSERT_FALSE(probed) << name;
    EXPECT_EQ(probed.error().kind, ProbeFailure::Unreadable) << name;
    EXPECT_EQ(probed.error().text.rfind("Operation failed: ", 0), 0u) << probed.error().text;
  }
  fs::remove_all(dir);
}

TEST(M4aFileWriter, StepsFailWithTheirReasons) {
  auto writer = make_m4a_writer();
  auto created = writer->create("/nonexistent-folder-for-media-test/x.m4a");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Operation failed: No such file or directory");
  EXPECT_FALSE(writer->add_input({48000, 2, 128000}));
  EXPECT_FALSE(writer->ready_for_more());
  EXPECT_FALSE(writer->append(std::vector<float>(960), 0));
}

}  // namespace
}  // namespace palvren::platform::media
