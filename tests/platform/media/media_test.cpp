#include "platform/media/media.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>

#include "support/small_tmpfs.hpp"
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

// Stereo audio of one tone per phase, as the recorder hands it over.
struct ToneFeed {
  AudioFileWriter& writer;
  std::int64_t at = 0;  // sample frames
  bool feed(double hz, double seconds) {
    std::vector<float> frame(960);
    const auto frames = static_cast<std::int64_t>(seconds * 48000);
    for (std::int64_t end = at + frames; at < end; at += 480) {
      for (std::size_t i = 0; i < 480; ++i) {
        const double t = static_cast<double>(at + static_cast<std::int64_t>(i)) / 48000.0;
        frame[2 * i] = frame[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * t));
      }
      if (!writer.append(frame, at)) return false;
    }
    return true;
  }
};

// The tone of [from, to) seconds of the left channel: the strongest of `tones`.
double strongest_tone(const DecodedPcm& pcm, double from, double to, std::initializer_list<double> tones) {
  double best = 0, best_power = -1;
  const auto first = static_cast<std::size_t>(from * pcm.sample_rate);
  const auto last = static_cast<std::size_t>(to * pcm.sample_rate);
  for (const double hz : tones) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / pcm.sample_rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = first; i < last; ++i) {
      const double v = pcm.samples[i * pcm.channels] + coeff * s1 - s2;
      s2 = s1;
      s1 = v;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = hz;
    }
  }
  return best;
}

double seconds_of(const DecodedPcm& pcm) {
  return static_cast<double>(pcm.samples.size() / pcm.channels) / pcm.sample_rate;
}

// A disk that fills during a recording, for real (a small tmpfs, filled by
// another file): while it is full the file plays up to its last complete
// fragment, what was recorded before the fill less at most one fragment
// (5 s); once the filler is gone the audio that waited follows, and the
// finished file plays through the whole recording.
TEST(M4aFileWriter, AFullDiskLeavesAPlayableFileAndWritingResumesWhenSpaceReturns) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  const fs::path file = disk.path() / "recording.m4a";
  auto writer = make_m4a_writer();
  ASSERT_TRUE(writer->create(file));
  ASSERT_TRUE(writer->add_input({48000, 2, aac_bit_rate(2)}));
  ASSERT_TRUE(writer->start_writing());
  ToneFeed feed{*writer};
  ASSERT_TRUE(feed.feed(440, 20));
  EXPECT_FALSE(writer->held_back());

  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  ASSERT_TRUE(feed.feed(660, 10));  // two fragments the disk cannot take
  EXPECT_EQ(writer->status(), WriterStatus::Writing);
  EXPECT_EQ(writer->held_back(), "Operation failed: No space left on device");
  {
    auto pcm = read_audio_file(file);
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_GE(seconds_of(*pcm), 15 - 0.03);
    EXPECT_LE(seconds_of(*pcm), 20 + 0.03);
    EXPECT_EQ(strongest_tone(*pcm, 1, seconds_of(*pcm) - 1, {440, 660, 880}), 440);
    // The writer knows where the file on disk ends.
    ASSERT_TRUE(writer->on_disk_until());
    EXPECT_NEAR(static_cast<double>(*writer->on_disk_until()), seconds_of(*pcm) * 48000, 1024);
    // The file ends after a whole box: nothing to cut.
    auto cut = cut_to_last_whole_fragment(file);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_FALSE(*cut);
  }

  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(feed.feed(880, 5));
  EXPECT_FALSE(writer->held_back());
  writer->finish(feed.at);
  ASSERT_EQ(writer->status(), WriterStatus::Completed) << writer->error().value_or("");
  auto pcm = read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(seconds_of(*pcm), 35, 0.03);
  EXPECT_EQ(strongest_tone(*pcm, 1, 19, {440, 660, 880}), 440);
  EXPECT_EQ(strongest_tone(*pcm, 21, 29, {440, 660, 880}), 660);  // what waited for the disk
  EXPECT_EQ(strongest_tone(*pcm, 31, 34, {440, 660, 880}), 880);
}

// A disk that stays full longer than the writer may hold (a small limit
// here): the writer keeps what waits, keeps no more audio, and never fails
// for it. Freed, the waiting audio is written, what was not kept becomes
// silence of its length and the later audio keeps its time; finished while
// still full, the file ends at its last complete fragment and the writer
// names what the disk never took.
TEST(M4aFileWriter, PastItsHoldLimitTheWriterKeepsWhatWaitsAndNamesTheGap) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed" : "still full");
    palvren::testing::SmallTmpfs disk(4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path file = disk.path() / "recording.m4a";
    constexpr std::size_t kLimit = 200 << 10;  // 12 to 20 s of these tones
    auto writer = make_m4a_writer(kDefaultAacCoder, kLimit);
    ASSERT_TRUE(writer->create(file));
    ASSERT_TRUE(writer->add_input({48000, 2, aac_bit_rate(2)}));
    ASSERT_TRUE(writer->start_writing());
    ToneFeed feed{*writer};
    ASSERT_TRUE(feed.feed(440, 20));

    ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
    ASSERT_TRUE(feed.feed(660, 30));
    EXPECT_EQ(writer->status(), WriterStatus::Writing);
    EXPECT_EQ(writer->held_back(), "Operation failed: No space left on device");
    ASSERT_TRUE(writer->losing_from());
    const double lost_from = static_cast<double>(*writer->losing_from()) / 48000;
    EXPECT_GT(lost_from, 26);  // the limit holds at least 6 s more than the disk took
    EXPECT_LT(lost_from, 46);

    if (freed) {
      fs::remove(disk.path() / "filler");
      ASSERT_TRUE(feed.feed(880, 10));
      EXPECT_FALSE(writer->held_back());
      EXPECT_FALSE(writer->losing_from());
    }
    writer->finish(feed.at);
    auto pcm = read_audio_file(file);
    ASSERT_TRUE(pcm) << pcm.error();
    const auto gaps = writer->gaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].silent, freed);
    if (!freed) {
      EXPECT_EQ(writer->status(), WriterStatus::Failed);
      EXPECT_EQ(writer->error(), "Operation failed: No space left on device");
      EXPECT_EQ(gaps[0].to, 50 * 48000);
      EXPECT_NEAR(static_cast<double>(gaps[0].from) / 48000, seconds_of(*pcm), 0.05);
      EXPECT_GE(seconds_of(*pcm), 15 - 0.03);
      EXPECT_LE(seconds_of(*pcm), 20 + 0.03);
      continue;
    }
    ASSERT_EQ(writer->status(), WriterStatus::Completed) << writer->error().value_or("");
    EXPECT_NEAR(static_cast<double>(gaps[0].from) / 48000, lost_from, 0.01);
    EXPECT_GE(gaps[0].to, 50 * 48000);
    EXPECT_LE(gaps[0].to, 51 * 48000 + 480);
    EXPECT_NEAR(seconds_of(*pcm), 60, 0.03);
    EXPECT_EQ(strongest_tone(*pcm, 1, 19, {440, 660, 880}), 440);
    EXPECT_EQ(strongest_tone(*pcm, 21, lost_from - 1, {440, 660, 880}), 660);  // what waited for the disk
    auto rms = [&](double from, double to) {
      double sum = 0;
      const auto first = static_cast<std::size_t>(from * 48000) * 2, last = static_cast<std::size_t>(to * 48000) * 2;
      for (std::size_t i = first; i < last; ++i) sum += pcm->samples[i] * pcm->samples[i];
      return std::sqrt(sum / static_cast<double>(last - first));
    };
    EXPECT_LT(rms(lost_from + 0.1, 49.9), 0.001);  // the gap
    EXPECT_EQ(strongest_tone(*pcm, 52, 59, {440, 660, 880}), 880);
    EXPECT_GT(rms(52, 59), 0.3);
  }
}

// Ten minutes of silence (a gap in the presentation times) between two
// tones decode as silence up to the second tone, and that tone as it does
// after a gap of a few samples, sample for sample.
TEST(M4aFileWriter, LongSilenceDecodesAsSilenceAndTheToneAfterItAsAfterAShortGap) {
  const fs::path dir = palvren::testing::make_unique_temp_dir("media");
  constexpr std::int64_t kLong = 600 * 48000;  // whole encoder frames; whole cycles of the tone
  constexpr std::int64_t kShort = 123;
  auto write = [&](const fs::path& file, std::int64_t gap) {
    auto writer = make_m4a_writer();
    EXPECT_TRUE(writer->create(file));
    EXPECT_TRUE(writer->add_input({48000, 2, aac_bit_rate(2)}));
    EXPECT_TRUE(writer->start_writing());
    ToneFeed feed{*writer};
    EXPECT_TRUE(feed.feed(440, 2));
    feed.at += gap;
    EXPECT_TRUE(feed.feed(880, 2));
    writer->finish(feed.at);
    EXPECT_EQ(writer->status(), WriterStatus::Completed) << writer->error().value_or("");
    return feed.at;
  };
  const std::int64_t end = write(dir / "long.m4a", kLong + kShort);
  write(dir / "short.m4a", kShort);
  const std::int64_t onset = 2 * 48000 + kShort;

  auto rms = [](const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from * 2; i < to * 2; ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<double>((to - from) * 2));
  };
  auto start = read_audio_range(dir / "long.m4a", 0, onset);
  ASSERT_TRUE(start) << start.error();
  EXPECT_NEAR(static_cast<double>(start->frames), end, 1024);
  EXPECT_GT(rms(start->pcm.samples, 48000, 95000), 0.3);
  // The silence itself, from 50 ms after the first tone on.
  constexpr std::int64_t kFrom = 2 * 48000 + 2400;
  auto gap = read_audio_range(dir / "long.m4a", kFrom, kLong + onset - 480);
  ASSERT_TRUE(gap) << gap.error();
  const auto& silent = gap->pcm.samples;
  ASSERT_EQ(silent.size(), static_cast<std::size_t>(kLong + onset - 480 - kFrom) * 2);
  EXPECT_EQ(*std::max_element(silent.begin(), silent.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }),
            0.0f);

  // The short gap's file has the first tone's end in the encoder frame of
  // the onset: compared from the next frame on.
  auto after = read_audio_range(dir / "long.m4a", kLong + onset + 1024, end);
  auto reference = read_audio_range(dir / "short.m4a", onset + 1024, end - kLong);
  ASSERT_TRUE(after && reference);
  ASSERT_EQ(after->pcm.samples.size(), reference->pcm.samples.size());
  double diff = 0;
  for (std::size_t i = 0; i < after->pcm.samples.size(); ++i) {
    diff = std::max<double>(diff, std::abs(after->pcm.samples[i] - reference->pcm.samples[i]));
  }
  EXPECT_LT(diff, 0.01);
  EXPECT_GT(rms(after->pcm.samples, 0, 48000), 0.3);
  fs::remove_all(dir);
}

// The tail of a file whose writer stopped inside a fragment is cut off; a
// file of whole boxes is left alone; one without a whole fragment is refused.
TEST(CutToLastWholeFragment, CutsTheTailAfterTheLastCompleteFragment) {
  const fs::path dir = palvren::testing::make_unique_temp_dir("media");
  const fs::path file = dir / "whole.m4a";
  {
    auto writer = make_m4a_writer();
    ASSERT_TRUE(writer->create(file));
    ASSERT_TRUE(writer->add_input({48000, 2, aac_bit_rate(2)}));
    ASSERT_TRUE(writer->start_writing());
    ToneFeed feed{*writer};
    ASSERT_TRUE(feed.feed(440, 12));
    writer->finish(feed.at);
    ASSERT_EQ(writer->status(), WriterStatus::Completed);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t last_moof = bytes.rfind("moof") - 4;
  const std::size_t second_moof = bytes.rfind("moof", last_moof) - 4;
  auto write = [&](const std::string& name, std::string_view content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  struct Case {
    std::string name;
    std::size_t keep;                       // bytes of the whole file
    std::optional<std::size_t> cut_to;      // nothing: left alone
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"whole.m4a", bytes.size(), std::nullopt},
      {"in-moof.m4a", last_moof + 764, last_moof},
      {"in-mdat.m4a", last_moof - 100, second_moof},
      {"header-only.m4a", bytes.find("moof") + 20, std::nullopt, true},
      {"junk.m4a", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const fs::path path = c.name == "junk.m4a" ? write(c.name, std::string(3000, 'j'))
                                               : write(c.name, std::string_view(bytes).substr(0, c.keep));
    const auto size_before = fs::file_size(path);
    auto cut = cut_to_last_whole_fragment(path);
    if (c.refused) {
      EXPECT_FALSE(cut) << c.name;
      EXPECT_EQ(fs::file_size(path), size_before) << c.name;
      continue;
    }
    ASSERT_TRUE(cut) << c.name << ": " << cut.error();
    EXPECT_EQ(*cut, c.cut_to) << c.name;
    EXPECT_EQ(fs::file_size(path), c.cut_to.value_or(size_before)) << c.name;
    auto pcm = read_audio_file(path);
    ASSERT_TRUE(pcm) << c.name << ": " << pcm.error();
  }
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
