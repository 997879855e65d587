/*
 * Joins recorded audio segments into one file and checks the outcome by decoding it. The tests
 * write segments with the m4a writer or as raw bytes, hand their paths to
 * combine_recording_segments and read the output back. Segments carry different tones, so the
 * power of a tone over a range of frames tells which segment landed there. Lengths are compared
 * with a tolerance of one or two AAC frames, and failures by their exact error text.
 */
#include "audio/macos/m4a_concatenator.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "audio/macos/m4a_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::macos {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Gives each test its own folder, log capture and a runtime with a worker thread. The destructor
// body removes the folder while the members are still alive.
struct JoinTest : ::testing::Test {
  ScopedLogCapture logs;
  fs::path dir = palvren::testing::make_unique_temp_dir("m4a-join");
  WorkerRuntime rt;

  ~JoinTest() override {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A segment of `frames` 10-ms frames of a tone, written by the m4a writer.
  fs::path segment(const std::string& name, std::uint64_t frames, double hz, std::uint16_t channels = 2) {
    const fs::path file = dir / name;
    auto writer = media::make_m4a_writer();
    EXPECT_TRUE(writer->create(file));
    EXPECT_TRUE(writer->add_input({48000, channels, media::aac_bit_rate(channels)}));
    EXPECT_TRUE(writer->start_writing());
    for (std::uint64_t i = 0; i < frames; ++i) {
      auto frame = tone_frame(i, hz, hz);
      std::vector<float> samples(frame.samples.begin(), frame.samples.end());
      if (channels == 1) {
        std::vector<float> mono(480);
        // tone_frame() returns interleaved stereo, so every second sample is the left channel.
        for (std::size_t k = 0; k < 480; ++k) mono[k] = samples[2 * k];
        samples = mono;
      }
      // Positions are in sample frames and contiguous: frame 3 is appended at 1440.
      EXPECT_TRUE(writer->append(samples, static_cast<std::int64_t>(i * 480)));
    }
    // The end position is the total length: 100 frames end at 48000, which is one second.
    writer->finish(static_cast<std::int64_t>(frames * 480));
    EXPECT_EQ(writer->status(), media::WriterStatus::Completed);
    return file;
  }
  fs::path raw(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
  // Blocks until the join has ended, so the tests can look at the files straight afterwards.
  tl::expected<void, std::string> join(std::vector<fs::path> segments, const fs::path& output) {
    return rt.run(combine_recording_segments(std::move(segments), output));
  }
};

TEST_F(JoinTest, OneSegmentIsReExported) {
  const auto a = segment("a.m4a", 100, 440);
  const fs::path out = dir / "a.merged.m4a";
  ASSERT_TRUE(join({a}, out));
  EXPECT_TRUE(logs->contains("[M4aConcatenator] export completed → " + out.string()));
  auto pcm = media::read_audio_file(out);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 48000, kAacFrame);
  // The export is written under this name first and then takes the output's name, so none may
  // remain after a success.
  EXPECT_FALSE(fs::exists(dir / "a.merged.m4a.partial"));
}

TEST_F(JoinTest, BrokenMiddleSegmentsAreSkipped) {
  // Two kinds of broken file: one with no bytes at all and one with 3000 bytes that are not audio.
  for (const std::string& broken : {std::string(), std::string(3000, 'g')}) {
    // The log capture lasts for the whole test; without this the second pass would also count the
    // first pass's line.
    logs->clear();
    const auto a = segment("a.m4a", 150, 440);
    const auto b = raw("b.m4a", broken);
    const auto c = segment("c.m4a", 100, 1000);
    const fs::path out = dir / "c.merged.m4a";
    ASSERT_TRUE(join({a, b, c}, out));
    EXPECT_EQ(logs->matching("[M4aConcatenator] skipping unreadable segment_file_path " + b.string() + ": ").size(), 1u);
    // Together with the check above: one line about b and one in total, so neither a nor c was
    // skipped.
    EXPECT_EQ(logs->count("skipping unreadable"), 1u);
    auto pcm = media::read_audio_file(out);
    ASSERT_TRUE(pcm) << pcm.error();
    // 150 * 480 = 72000 frames from a and 100 * 480 = 48000 from c; the broken segment adds no
    // gap.
    EXPECT_NEAR(frames_of(*pcm), 72000 + 48000, kAacFrame);
    // The first segment's tone, then the third's, back to back.
    EXPECT_GT(tone_power(*pcm, 0, 440, 10000, 60000), 100 * tone_power(*pcm, 0, 1000, 10000, 60000));
    // The third segment covers frames 72000 to 120000; the window keeps clear of the seam and the
    // end.
    EXPECT_GT(tone_power(*pcm, 0, 1000, 80000, 110000), 100 * tone_power(*pcm, 0, 440, 80000, 110000));
  }
}

TEST_F(JoinTest, AFileOfAKilledWriterJoinsUpToItsLastFragment) {
  const fs::path killed = dir / "killed.m4a";
  std::int64_t on_disk = 0;
  {
    // A writer that is never finished: the file ends after its last complete
    // fragment, as after a kill; the audio after it never reaches the disk.
    auto writer = media::make_m4a_writer();
    ASSERT_TRUE(writer->create(killed));
    ASSERT_TRUE(writer->add_input({48000, 2, 128000}));
    ASSERT_TRUE(writer->start_writing());
    // 700 * 480 = 336000 frames, or seven seconds, are appended without a finish().
    for (std::uint64_t i = 0; i < 700; ++i) {
      auto frame = tone_frame(i, 440, 440);
      ASSERT_TRUE(writer->append(std::vector<float>(frame.samples.begin(), frame.samples.end()),
                                 static_cast<std::int64_t>(i * 480)));
    }
    // Probed while the writer still exists, so this measures what has reached the disk so far.
    auto probed = media::probe_audio_file(killed);
    ASSERT_TRUE(probed) << probed.error();
    on_disk = probed->duration;
    EXPECT_GE(on_disk, 230000);
    // Less than was appended: the tail after the last complete fragment is missing. The exact
    // length is left open and kept in on_disk for the checks below.
    EXPECT_LT(on_disk, 336000);
  }
  // Half a fragment header after the last fragment, as a kill mid-write leaves.
  std::ofstream(killed, std::ios::binary | std::ios::app) << std::string("\0\0\x10\0moof\0\0\0\x10mfhd", 16);
  const auto b = segment("b.m4a", 100, 1000);
  const fs::path out = dir / "b.merged.m4a";
  ASSERT_TRUE(join({killed, b}, out));
  auto pcm = media::read_audio_file(out);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), on_disk + 48000, 2 * kAacFrame);
  // The second segment should begin where the readable part of the first ends, so this is the
  // frame at which the tone changes.
  const auto second = static_cast<std::size_t>(on_disk);
  EXPECT_GT(tone_power(*pcm, 0, 1000, second + 5000, second + 40000),
            100 * tone_power(*pcm, 0, 440, second + 5000, second + 40000));
}

TEST_F(JoinTest, FailuresAndReplacement) {
  // Two unreadable segments.
  const auto x = raw("x.m4a", "");
  const auto y = raw("y.m4a", "not audio at all");
  const fs::path out = dir / "out.m4a";
  // Puts a file at the output path in advance, so that the successful join further down has
  // something to replace.
  std::ofstream(out) << "stale";
  auto none = join({x, y}, out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "[M4aConcatenator] none of the 2 segment(s) were readable; nothing to merge");
  EXPECT_EQ(logs->count("skipping unreadable"), 2u);

  // An existing output is replaced.
  ASSERT_TRUE(join({segment("a.m4a", 50, 440)}, out));
  auto pcm = media::read_audio_file(out);
  ASSERT_TRUE(pcm) << pcm.error();
  // 50 * 480 = 24000 frames, so the output holds the new audio and not the stale text.
  EXPECT_NEAR(frames_of(*pcm), 24000, kAacFrame);

  // An export that fails leaves no stale file behind.
  const fs::path missing_dir = dir / "missing" / "out.m4a";
  // The segment is readable, so the failure comes from the output's missing folder.
  auto failed = join({segment("b.m4a", 20, 440)}, missing_dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "[M4aConcatenator] export failed: status=AVAssetExportSessionStatus(4) err=Operation failed: No such file or "
            "directory");

  // A stale output and a folder that is not empty where the file is written
  // before it takes the output's name: the stale file is deleted first, the
  // export fails, and nothing takes the output's name.
  std::ofstream(out) << "stale";
  const fs::path partial = dir / "out.m4a.partial";
  fs::create_directories(partial / "kept");
  auto blocked = join({segment("c.m4a", 20, 440)}, out);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "[M4aConcatenator] export failed: status=AVAssetExportSessionStatus(4) err=Operation failed: Is a directory");
  // The stale output is gone although the export failed, so a caller cannot mistake it for a new
  // result.
  EXPECT_FALSE(fs::exists(out));
  // The content of the blocking folder survives: clearing the way does not delete recursively.
  EXPECT_TRUE(fs::exists(partial / "kept"));
}

TEST_F(JoinTest, MonoAndStereoAreReEncoded) {
  const auto mono = segment("mono.m4a", 100, 440, 1);
  const auto stereo = segment("stereo.m4a", 100, 1000, 2);
  const fs::path out = dir / "mixed.m4a";
  ASSERT_TRUE(join({mono, stereo}, out));
  auto pcm = media::read_audio_file(out);
  ASSERT_TRUE(pcm) << pcm.error();
  // The mixed inputs come out as stereo, although the first segment is mono.
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_NEAR(frames_of(*pcm), 96000, 2 * kAacFrame);
  // The mono tone is on both channels of the first half.
  EXPECT_GT(tone_power(*pcm, 1, 440, 5000, 40000), 100 * tone_power(*pcm, 1, 1000, 5000, 40000));
  // The second half starts at frame 48000, so this window lies wholly inside the stereo segment.
  EXPECT_GT(tone_power(*pcm, 0, 1000, 55000, 90000), 100 * tone_power(*pcm, 0, 440, 55000, 90000));
}

TEST(JoinEmpty, AnEmptyListFailsAtOnceWithoutTheBlockingPool) {
  palvren::testing::TestRuntime rt;
  auto handle = rt.spawn(combine_recording_segments({}, "/nonexistent/out.m4a"));
  // A single poll has to be enough: work handed to the blocking pool could still be pending after
  // it.
  rt.poll();
  ASSERT_TRUE(handle.is_finished());
  auto result = handle.wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "[M4aConcatenator] at least 1 segment required, got 0");
}

}  // namespace
}  // namespace palvren::audio::macos
