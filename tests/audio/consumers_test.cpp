/*
 * Checks three audio consumers: a logger that writes at intervals, a monitor that mixes down to
 * mono for an analyzer, and an upload sink that gathers frames into chunks of 16-bit samples with
 * a speaker and a name per second. Tests push hand-built frames through consume on a
 * ManualRuntime, then look at the captured log or at a recording fake behind the sink. The usual
 * frame is 960 stereo samples, 10 ms at 48 kHz, so 100 frames make a second and 500 make a full
 * chunk.
 */
#include <gtest/gtest.h>

#include "audio/consumers/logging.hpp"
#include "audio/sinks/frame_upload.hpp"
#include "audio/sinks/monitor.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

using testing::ManualRuntime;
using testing::ScopedLogCapture;

// The sample rate is left at the default of ProcessedFrame, and tests below rely on that being
// 48000. The sample count should be a multiple of the channel count; nothing here checks it.
ProcessedFrame frame_of(std::vector<float> samples, std::uint64_t sequence = 0,
                        std::optional<AudioSource> source = std::nullopt, std::uint32_t channels = 2) {
  ProcessedFrame f;
  f.samples.assign(samples.begin(), samples.end());
  f.sequence = sequence;
  f.channels = channels;
  f.active_source = source;
  return f;
}

// Sequence numbers run from 0 to 1233, so an interval of 500 hits 0, 500 and 1000.
TEST(LoggingConsumerTest, LogsEveryIntervalAndTheTotal) {
  ManualRuntime rt;
  ScopedLogCapture logs;
  LoggingConsumer consumer("LiveTranscription", 500);
  for (std::uint64_t i = 0; i < 1234; ++i) rt.run(consumer.consume(frame_of(std::vector<float>(960), i)));
  // Comparing the whole list also proves that no other frame was logged.
  EXPECT_EQ(logs->matching("[LiveTranscription] Frame #"),
            (std::vector<std::string>{"[LiveTranscription] Frame #0: 960 samples @ 48000Hz, 2ch",
                                      "[LiveTranscription] Frame #500: 960 samples @ 48000Hz, 2ch",
                                      "[LiveTranscription] Frame #1000: 960 samples @ 48000Hz, 2ch"}));
  // The total is a count of frames, 1234, not the last sequence number, 1233.
  rt.run(consumer.flush());
  EXPECT_TRUE(logs->contains("[LiveTranscription] Flushed. Total frames: 1234"));
  EXPECT_EQ(consumer.name(), "LiveTranscription");
}

// Zero cannot serve as a divisor, so the consumer has to treat it as a case of its own.
TEST(LoggingConsumerTest, IntervalZeroLogsOnlyTheFirstFrame) {
  ManualRuntime rt;
  ScopedLogCapture logs;
  LoggingConsumer consumer("Log", 0);
  for (std::uint64_t i = 0; i < 10; ++i) rt.run(consumer.consume(frame_of(std::vector<float>(960), i)));
  EXPECT_EQ(logs->count("[Log] Frame #"), 1u);
}

// Copies the samples because a span does not own them; rates and fed grow together, so equal
// indexes belong to one call.
struct RecordingFeed final : AudioAnalyzerFeed {
  void feed_mono_f32(std::uint32_t rate, std::span<const float> samples) override {
    rates.push_back(rate);
    fed.emplace_back(samples.begin(), samples.end());
  }
  std::vector<std::uint32_t> rates;
  std::vector<std::vector<float>> fed;
};

TEST(MonitorSinkTest, DownmixesAndFeeds) {
  // Each output value is the mean of one frame: (0.5 - 0.5) / 2 = 0 and (1 + 0) / 2 = 0.5.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f}, 2), (std::vector<float>{0.0f, 0.5f}));
  // The third sample has no partner, and an incomplete last frame is dropped.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.5f, -0.5f, 1.0f}, 2), (std::vector<float>{0.0f}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.5f, 0.25f}, 1), (std::vector<float>{0.5f, 0.25f}));

  ManualRuntime rt;
  auto feed = std::make_shared<RecordingFeed>();
  MonitorSink sink(feed);
  EXPECT_EQ(sink.name(), "Monitor");
  rt.run(sink.consume(frame_of(std::vector<float>(960, 0.25f))));
  ASSERT_EQ(feed->fed.size(), 1u);
  EXPECT_EQ(feed->rates[0], 48000u);
  // Averaging keeps 0.25 where a plain sum would give 0.5, and 960 stereo samples become 480 mono
  // ones.
  EXPECT_EQ(feed->fed[0], std::vector<float>(480, 0.25f));
}

TEST(MonitorSinkTest, AdapterReachesTheAnalyzer) {
  ManualRuntime rt;
  auto analyzer = std::make_shared<RealtimeAudioAnalyzer>();
  // Needed before the first frame, since the analyzer ignores what it is fed while inactive.
  analyzer->set_active(true);
  MonitorSink sink(std::make_shared<AnalyzerFeedAdapter>(analyzer));
  // Each frame gives 480 mono values at 48 kHz, which is 160 at 16 kHz; one frame alone would be
  // too short for a spectrum.
  for (int i = 0; i < 2; ++i) rt.run(sink.consume(frame_of(std::vector<float>(960, 0.5f))));
  EXPECT_EQ(analyzer->compute_levels_snapshot().size(), 10u);  // 320 values: enough for a spectrum
}

// ---- frame-upload sink ---------------------------------------------------------

struct FakeUploader final : services::FrameUploader {
  struct Chunk {
    std::optional<std::string> session_id;
    std::vector<std::int16_t> samples;
    std::vector<std::optional<AudioSource>> speakers;
    std::vector<std::optional<std::string>> names;
  };
  rt::Task<void> enqueue_pcm(std::optional<std::string> session_id, std::vector<std::int16_t> samples,
                             std::vector<std::optional<AudioSource>> speakers,
                             std::vector<std::optional<std::string>> names) override {
    // No lock is needed as long as the tests read chunks only after run has returned.
    chunks.push_back({std::move(session_id), std::move(samples), std::move(speakers), std::move(names)});
    co_return;
  }
  std::vector<Chunk> chunks;
};

// Input is limited to ±1, scaled by 32767 and cut toward zero: 0.99999 gives 32766.67 and so
// 32766, -0.5 gives -16383. The lowest result is therefore -32767, and NaN becomes silence.
TEST(FrameUploadSinkTest, SampleConversion) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {0.0f, 0}, {-0.5f, -16383}, {NAN, 0},
  };
  for (const auto& [sample, expected] : cases) EXPECT_EQ(to_pcm16(sample), expected) << sample;
}

// Builds the frames in a fixed order: microphone, system audio, then nobody.
std::vector<FrameSpeaker> group(int mic, int sys, int none) {
  std::vector<FrameSpeaker> out;
  for (int i = 0; i < mic; ++i) out.push_back({AudioSource::Microphone, nullptr});
  for (int i = 0; i < sys; ++i) out.push_back({AudioSource::SystemAudio, nullptr});
  for (int i = 0; i < none; ++i) out.push_back({std::nullopt, nullptr});
  return out;
}

TEST(FrameUploadSinkTest, PerSecondSpeakerMajority) {
  struct Case {
    int mic, sys, none;
    std::optional<AudioSource> expected;
  };
  // All rows but the last add up to 100 frames, one second. The largest group wins even without
  // half of the frames, and the microphone wins a tie with system audio, as 40/40/20 shows.
  const Case cases[] = {
      {40, 40, 20, AudioSource::Microphone},
      {30, 30, 40, std::nullopt},
      {10, 60, 30, AudioSource::SystemAudio},
      {40, 20, 40, std::nullopt},  // nobody ties with the microphone: nobody
      {0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = speakers_per_second(group(c.mic, c.sys, c.none));
    // No frames means no seconds, so the list is empty and result[0] must not be read.
    if (c.mic + c.sys + c.none == 0) {
      EXPECT_TRUE(result.empty());
      continue;
    }
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], c.expected) << c.mic << "/" << c.sys << "/" << c.none;
  }
}

TEST(FrameUploadSinkTest, PerSecondRemoteNameIsTheLastNamedFrame) {
  auto a = std::make_shared<const std::string>("A");
  auto b = std::make_shared<const std::string>("B");
  // The first second holds 50 frames of A, 30 of B and 20 without a name. B is expected although A
  // has more frames, and the unnamed tail does not erase it.
  std::vector<FrameSpeaker> frames(100);
  for (int i = 0; i < 50; ++i) frames[i].remote_name = a;
  for (int i = 50; i < 80; ++i) frames[i].remote_name = b;
  std::vector<FrameSpeaker> second(30);  // an unnamed, shorter second
  frames.insert(frames.end(), second.begin(), second.end());
  EXPECT_EQ(remote_names_per_second(frames), (std::vector<std::optional<std::string>>{"B", std::nullopt}));
}

class FrameUploadSinkFixture : public ::testing::Test {
 protected:
  ManualRuntime rt;
  ScopedLogCapture logs;
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  // Shared with the sink under test: a name set here after the sink was built shows up in the
  // frames consumed next.
  diarization::RemoteSpeaker speaker;

  void feed(FrameUploadSink& sink, int frames, std::optional<AudioSource> source = AudioSource::Microphone) {
    for (int i = 0; i < frames; ++i) rt.run(sink.consume(frame_of(std::vector<float>(960, 0.25f), 0, source)));
  }
};

TEST_F(FrameUploadSinkFixture, FiveSecondsMakeOneChunk) {
  FrameUploadSink sink(uploader, std::string("session-1"), speaker);
  EXPECT_EQ(sink.name(), "FrameUploadSink");
  // 499 frames hold 479,040 samples, one frame short of the 480,000 that trigger an upload.
  feed(sink, 499);
  EXPECT_TRUE(uploader->chunks.empty());
  speaker.set_speaker("  Dana  ");
  // This last frame completes the chunk from within consume, without a flush.
  feed(sink, 1, AudioSource::SystemAudio);
  ASSERT_EQ(uploader->chunks.size(), 1u);
  const auto& chunk = uploader->chunks[0];
  EXPECT_EQ(chunk.samples.size(), 480000u);
  // 0.25 × 32767 = 8191.75, cut to 8191.
  EXPECT_EQ(chunk.samples[0], 8191);
  EXPECT_EQ(chunk.session_id, "session-1");
  // The fifth second has 99 microphone frames against one of system audio, so the microphone keeps
  // it.
  EXPECT_EQ(chunk.speakers, std::vector<std::optional<AudioSource>>(5, AudioSource::Microphone));
  // Only the last frame was consumed with the name set, so only the fifth second carries it, with
  // the surrounding spaces trimmed.
  EXPECT_EQ(chunk.names, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                                   std::nullopt, "Dana"}));
  EXPECT_TRUE(logs->contains("[FrameUploadSink] Enqueueing chunk: 480000 i16 samples (~5.0s) session=Some(\"session-1\")"));
  // The buffer is empty again: a flush stores nothing.
  rt.run(sink.flush());
  EXPECT_EQ(uploader->chunks.size(), 1u);
  // The message is logged even when nothing was left to store.
  EXPECT_TRUE(logs->contains("[FrameUploadSink] Flushed remaining buffer"));
}

TEST_F(FrameUploadSinkFixture, FlushStoresAShortFinalChunk) {
  FrameUploadSink sink(uploader, std::nullopt, speaker);
  feed(sink, 230);
  rt.run(sink.flush());
  ASSERT_EQ(uploader->chunks.size(), 1u);
  // 230 frames × 960 samples.
  EXPECT_EQ(uploader->chunks[0].samples.size(), 220800u);
  // The seconds hold 100, 100 and 30 frames; the partial one still gets its own entry, in both
  // lists.
  EXPECT_EQ(uploader->chunks[0].speakers.size(), 3u);
  EXPECT_EQ(uploader->chunks[0].names.size(), 3u);
  EXPECT_EQ(uploader->chunks[0].session_id, std::nullopt);
  EXPECT_TRUE(logs->contains("(~2.3s) session=None"));
  // Frames after a flush start a new chunk.
  feed(sink, 500);
  EXPECT_EQ(uploader->chunks.size(), 2u);
  EXPECT_EQ(uploader->chunks[1].samples.size(), 480000u);
  rt.run(sink.close());
}

}  // namespace
}  // namespace palvren::audio
