/*
 * Drives the shared audio processor with synthetic packets on a manually stepped runtime and
 * checks the frames, statistics and log lines that come out. The fixture builds processor,
 * consumer and packet channel in start(); tests push packets through the sender, poll the runtime
 * so that the task consumes them, and end with stop(), which drains the queue and flushes the
 * consumer. Results are read from the recording consumer, from get_stats() and from the captured
 * log. A final test does without the fixture, because there the processor has to outlive its
 * runtime.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/processor.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

using namespace std::chrono_literals;
using testing::ManualRuntime;
using testing::RecordingConsumer;
using testing::ScopedLogCapture;
using testing::SineSource;

// The defaults describe 10 ms packets: 480 sample frames at 48 kHz, which in stereo are 960
// interleaved values. Designated initializers must name the fields in declaration order.
struct SourceConfig {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::size_t packet_frames = 480;
  float amplitude = 0.5f;  // 0: silence
  double frequency = 440.0;
};

class ProcessorTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the task handle, the sender and the processor go while
  // the runtime still exists.
  ManualRuntime rt;
  ScopedLogCapture logs;
  // Null until start() runs, as tx is empty; send(), stop(), stats() and feed() all need start()
  // first.
  std::shared_ptr<SharedAudioProcessor> processor;
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  std::optional<PacketSender> tx;
  // Lookup of a name before :: skips variables, so rt:: still means the namespace although a
  // member is called rt.
  rt::JoinHandle<void> task;

  void start(bool aec = false, bool with_consumer = true, bool latency_announced = false) {
    processor = SharedAudioProcessor::create(aec, 20.0);
    // The announcement has to precede processor->start(); otherwise the task could see frames
    // before it knows that a report is coming.
    if (latency_announced) processor->await_device_latency();
    // Added before the task exists, so the consumer gets the stream from sequence 0, which
    // expect_consecutive_frames() relies on.
    if (with_consumer) rt.run(processor->add_consumer(consumer));
    auto channel = rt::mpsc::channel<AudioPacket>(kPacketChannelCapacity);
    tx = std::move(channel.first);
    task = processor->start(std::move(channel.second));
    // Lets the new task run up to its first wait, so tests begin with a started, idle processor.
    rt.poll();
  }
  // Fails when the channel is full or closed, so a burst between two polls has to fit the
  // channel's capacity. The assertion leaves only this helper; the calling test goes on.
  void send(AudioPacket p) { ASSERT_TRUE(tx->try_send(std::move(p))); }
  // The sender stays open here, so the task ends because of the stop request and not because its
  // channel closed. The 60 ms pass on the manual clock, without real waiting.
  void stop() {
    processor->stop();
    rt.advance(60ms);
    ASSERT_TRUE(task.is_finished());
  }
  AudioPipelineStats stats() { return rt.run(processor->get_stats()); }

  // Sends `seconds` of audio of the given sources in capture order, `group`
  // packets per wake-up of the processor.
  void feed(std::optional<SourceConfig> mic, std::optional<SourceConfig> sys, double seconds, int group = 1) {
    // New sources on every call: a second feed() starts again at position 0, while the processor's
    // own stream continues.
    std::optional<SineSource> mic_src, sys_src;
    if (mic) mic_src.emplace(mic->frequency, mic->rate, mic->channels, mic->amplitude, AudioSource::Microphone);
    if (sys) sys_src.emplace(sys->frequency, sys->rate, sys->channels, sys->amplitude, AudioSource::SystemAudio);
    int pending = 0;
    for (;;) {
      // Position in seconds makes sources of different rates comparable: 441 frames at 44.1 kHz
      // and 480 at 48 kHz are both 0.01 s. An absent source sits at 1e9, so it is not picked while
      // the other is below the limit, and with both absent the loop ends at once.
      const double mic_t = mic ? static_cast<double>(mic_src->position()) / mic->rate : 1e9;
      const double sys_t = sys ? static_cast<double>(sys_src->position()) / sys->rate : 1e9;
      if (std::min(mic_t, sys_t) >= seconds) break;
      // Ties go to the microphone, so with two sources the first packet is a microphone packet.
      if (mic_t <= sys_t) {
        send(mic_src->next(mic->packet_frames));
      } else {
        send(sys_src->next(sys->packet_frames));
      }
      if (++pending == group) {
        rt.poll();
        pending = 0;
      }
    }
    // Wakes the processor for a last group that stayed incomplete.
    rt.poll();
  }

  void expect_consecutive_frames() {
    for (std::size_t i = 0; i < consumer->frames.size(); ++i) {
      const ProcessedFrame& f = consumer->frames[i];
      ASSERT_EQ(f.sequence, i);
      // Positions count samples per channel, while samples holds interleaved stereo: frame 2
      // starts at 960, and its 10 ms are 480 × 2 = 960 values.
      ASSERT_EQ(f.start_sample, 480 * i);
      ASSERT_EQ(f.samples.size(), 960u);
      ASSERT_EQ(f.sample_rate, 48000u);
      ASSERT_EQ(f.channels, 2u);
    }
  }
  std::size_t count_label(std::optional<AudioSource> label, std::size_t from = 0) const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. An empty label equals an empty active_source, so passing
    // nullopt counts the unlabelled frames.
    for (std::size_t i = from; i < consumer->frames.size(); ++i) n += consumer->frames[i].active_source == label;
    return n;
  }
};

struct Scenario {
  const char* name;
  std::optional<SourceConfig> mic;
  std::optional<SourceConfig> sys;
  int group;
  bool uniform_label;                // every frame after the first two carries `label`
  std::optional<AudioSource> label;
};

TEST_F(ProcessorTest, SyntheticSourcesBecomeAContinuousFrameStream) {
  const Scenario scenarios[] = {
      {"mic 48k stereo", SourceConfig{}, std::nullopt, 1, true, AudioSource::Microphone},
      {"mic 44.1k stereo", SourceConfig{.rate = 44100, .packet_frames = 441}, std::nullopt, 1, true,
       AudioSource::Microphone},
      {"mic 48k mono 512", SourceConfig{.channels = 1, .packet_frames = 512}, std::nullopt, 1, true,
       AudioSource::Microphone},
      {"mic 48k 1024", SourceConfig{.packet_frames = 1024}, std::nullopt, 1, true, AudioSource::Microphone},
      {"mic 44.1k mono silence", SourceConfig{.rate = 44100, .channels = 1, .packet_frames = 441, .amplitude = 0.0f},
       std::nullopt, 2, true, std::nullopt},
      {"system 48k stereo", std::nullopt, SourceConfig{.frequency = 1000.0}, 1, true, AudioSource::SystemAudio},
      {"system 44.1k mono 1024", std::nullopt, SourceConfig{.rate = 44100, .channels = 1, .packet_frames = 1024}, 1,
       true, AudioSource::SystemAudio},
      {"both, mic 44.1k", SourceConfig{.rate = 44100, .packet_frames = 441},
       SourceConfig{.packet_frames = 512, .frequency = 1000.0}, 3, false, std::nullopt},
      {"both silent", SourceConfig{.amplitude = 0.0f}, SourceConfig{.rate = 44100, .amplitude = 0.0f}, 1, true,
       std::nullopt},
  };
  constexpr double kSeconds = 3.0;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // start() replaces processor, channel and task, but not the consumer; without a fresh one,
    // frames and flushes of the previous scenario would be counted again.
    consumer = std::make_shared<RecordingConsumer>();
    start();
    feed(s.mic, s.sys, kSeconds, s.group);
    stop();
    expect_consecutive_frames();
    // The pacing source's audio leaves as frames: nothing piles up.
    const double expected = kSeconds * 100.0;
    // 3 s make 300 frames, so 297 to 302 pass. The last packet may run past the end: 130 packets
    // of 1024 at 44.1 kHz become about 144893 samples at 48 kHz, or 301 whole frames. The lower
    // margin leaves room for a remainder too short for a frame.
    EXPECT_GE(static_cast<double>(consumer->frames.size()), expected - 3.0);
    EXPECT_LE(static_cast<double>(consumer->frames.size()), expected + 2.0);
    const AudioPipelineStats st = stats();
    EXPECT_EQ(st.frames_processed, consumer->frames.size());
    EXPECT_EQ(st.mic_buffer_overflows, 0u);
    EXPECT_EQ(st.sys_buffer_overflows, 0u);
    EXPECT_EQ(st.buffer_underruns, 0u);
    EXPECT_EQ(st.packets_dropped, 0u);
    // The rate of a source that sent nothing stays 0.
    EXPECT_EQ(st.last_mic_sample_rate, s.mic ? s.mic->rate : 0u);
    EXPECT_EQ(st.last_sys_sample_rate, s.sys ? s.sys->rate : 0u);
    EXPECT_EQ(consumer->flushes, 1);
    if (s.uniform_label) {
      EXPECT_EQ(count_label(s.label, 2), consumer->frames.size() - 2);
    } else {
      EXPECT_EQ(count_label(std::nullopt, 50), 0u);  // someone speaks throughout
    }
  }
}

TEST_F(ProcessorTest, FramesCarryTheSourceAudio) {
  start();
  SineSource mic(440.0, 48000, 2, 0.5f, AudioSource::Microphone);
  std::vector<float> sent;
  for (int i = 0; i < 5; ++i) {
    AudioPacket p = mic.next(480);
    // Copied before the packet is moved into the channel. At 48 kHz stereo a 480-frame packet
    // fills exactly one output frame, so the values can be compared for exact equality.
    sent.insert(sent.end(), p.samples.begin(), p.samples.end());
    send(std::move(p));
    rt.poll();
  }
  stop();
  ASSERT_EQ(consumer->frames.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::equal(consumer->frames[i].samples.begin(), consumer->frames[i].samples.end(),
                           sent.begin() + static_cast<std::ptrdiff_t>(960 * i)));
  }
}

TEST_F(ProcessorTest, StopProcessesThePacketsStillQueued) {
  start();
  SineSource mic(440.0, 48000, 2, 0.5f, AudioSource::Microphone);
  // No poll in between, so all packets are still queued when stop() is called. The overflow test
  // shows that the ring keeps only half a second, so getting 100 frames requires forming frames
  // between packets while draining.
  for (int i = 0; i < 100; ++i) send(mic.next(480));  // 1 s queued
  processor->stop();
  rt.advance(60ms);
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(consumer->frames.size(), 100u);
  EXPECT_EQ(consumer->flushes, 1);
  EXPECT_EQ(stats().mic_packets_received, 100u);
  EXPECT_EQ(logs->count("[SharedAudioProcessor] Stopping"), 1u);
  EXPECT_EQ(logs->count("[SharedAudioProcessor] Stopped"), 1u);
  expect_consecutive_frames();
}

TEST_F(ProcessorTest, StopEndsAnIdleTaskWithoutWaitingForATimer) {
  start();
  processor->stop();
  // A poll without advancing the clock: the task has to end from the stop signal alone and leave
  // no timer behind.
  rt.poll();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(rt.clock->pending_timers(), 0u);
  EXPECT_EQ(consumer->flushes, 1);
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] Started (48000Hz, 2ch, 10ms frames)"));
  // Separates this ending from the one in ClosedChannelEndsTheTask, where the sender goes away.
  EXPECT_FALSE(logs->contains("[SharedAudioProcessor] Channel closed"));
  EXPECT_FALSE(tx->try_send(testing::silence_packet(480, 48000, 2, AudioSource::Microphone)));
}

// Does not use the fixture's start(), whose poll would already run the task. Here packet and stop
// request both precede the first poll, and the packet still becomes a frame.
TEST_F(ProcessorTest, StopBeforeTheTaskRuns) {
  processor = SharedAudioProcessor::create(false, 20.0);
  auto channel = rt::mpsc::channel<AudioPacket>(8);
  ASSERT_TRUE(channel.first.try_send(testing::silence_packet(480, 48000, 2, AudioSource::Microphone)));
  task = processor->start(std::move(channel.second));
  processor->stop();
  rt.poll();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(stats().frames_processed, 1u);
}

TEST_F(ProcessorTest, ClosedChannelEndsTheTask) {
  start();
  send(SineSource(440.0, 48000, 2, 0.5f, AudioSource::Microphone).next(960));
  // Dropping the sender closes the channel; the 960 frames sent before are still delivered as two
  // output frames.
  tx.reset();
  rt.advance(60ms);
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(consumer->frames.size(), 2u);
  EXPECT_EQ(consumer->flushes, 1);
  const auto lines = logs->lines();
  std::vector<std::string> tail;
  for (const auto& l : lines) {
    // rfind with position 0 tests for a prefix; other log lines are left out, so that the last two
    // entries show the order of the shutdown.
    if (l.message.rfind("[SharedAudioProcessor]", 0) == 0) tail.push_back(l.message);
  }
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "[SharedAudioProcessor] Channel closed");
  EXPECT_EQ(tail.back(), "[SharedAudioProcessor] Stopped");
}

TEST_F(ProcessorTest, OversizedPacketOverflowsTheRingOnce) {
  start();
  send(SineSource(440.0, 48000, 2, 0.5f, AudioSource::Microphone).next(48000));  // 1 s in one packet
  rt.poll();
  stop();
  // Overflows are counted per event, not per lost sample: 48000 samples arrive, 24000 remain as 50
  // frames, and the counter reads 1.
  EXPECT_EQ(stats().mic_buffer_overflows, 1u);
  EXPECT_EQ(consumer->frames.size(), 50u);  // the newest half second
}

TEST_F(ProcessorTest, UnlabelledFramesCountForTheLastLabel) {
  start(false, /*with_consumer=*/false);
  auto level = [&](float amplitude, int frames) {
    for (int i = 0; i < frames; ++i) {
      AudioPacket p = testing::silence_packet(480, 48000, 2, AudioSource::Microphone);
      std::fill(p.samples.begin(), p.samples.end(), amplitude);
      send(std::move(p));
      rt.poll();
    }
  };
  level(0.0f, 3);  // before any label: counted for nobody
  level(0.3f, 2);
  level(0.0f, 3);  // counted for the microphone
  stop();
  const AudioPipelineStats st = stats();
  EXPECT_EQ(st.frames_processed, 8u);  // counted without consumers too
  // 2 labelled frames plus the 3 silent ones after them; the 3 leading silent ones appear only in
  // frames_processed.
  EXPECT_EQ(st.mic_active_frames, 5u);
  EXPECT_EQ(st.sys_active_frames, 0u);
}

TEST_F(ProcessorTest, PacketDiagnostics) {
  start();
  // An empty packet is still numbered, so the loop below sends #2 to #1000. It also shows that
  // peak and rms of no samples are 0.
  send(testing::silence_packet(0, 48000, 2, AudioSource::Microphone));
  rt.poll();
  EXPECT_TRUE(logs->contains("[Processor] MIC pkt #1: samples=0 ch=2 rate=48000 peak=0.000000 rms=0.000000"));
  SineSource mic(440.0, 48000, 2, 0.5f, AudioSource::Microphone);
  for (int i = 1; i < 1000; ++i) {
    send(mic.next(480));
    if (i % 50 == 0) rt.poll();
  }
  AudioPacket sys = testing::silence_packet(480, 48000, 1, AudioSource::SystemAudio);
  // Negative samples show that the peak is taken from magnitudes: -0.25 is logged as 0.25.
  std::fill(sys.samples.begin(), sys.samples.end(), -0.25f);
  send(std::move(sys));
  rt.poll();
  stop();
  EXPECT_EQ(logs->count("[Processor] MIC pkt #"), 12u);  // 1–10, 500, 1000
  EXPECT_TRUE(logs->contains("[Processor] MIC pkt #500: samples=960 ch=2 rate=48000"));
  EXPECT_TRUE(logs->contains("[Processor] SYS pkt #1: samples=480 ch=1 rate=48000 peak=0.250000"));
}

TEST_F(ProcessorTest, DriftIsCorrectedWithoutHardResets) {
  start();
  // The microphone's clock runs 0.1 % fast against the system audio.
  SineSource mic(440.0, 48000, 2, 0.3f, AudioSource::Microphone);
  SineSource sys(1000.0, 48000, 2, 0.3f, AudioSource::SystemAudio);
  double owed = 0.0;
  for (int i = 0; i < 3000; ++i) {
    // The fraction is carried over: packets of 480, 480, then 481 frames. After 3000 rounds the
    // microphone has sent about 1440 samples more, which would be 30 ms of drift if nothing
    // corrected it.
    owed += 480.48;
    const auto frames = static_cast<std::size_t>(owed);
    owed -= static_cast<double>(frames);
    send(mic.next(frames));
    send(sys.next(480));
    rt.poll();
  }
  stop();
  const AudioPipelineStats st = stats();
  EXPECT_EQ(st.drift_hard_resets, 0u);
  EXPECT_GT(st.drift_soft_corrections, 0u);
  EXPECT_GT(st.smoothed_drift_ms, 5.0);   // a proportional correction settles near 10 ms
  EXPECT_LT(st.smoothed_drift_ms, 15.0);
  EXPECT_EQ(st.mic_buffer_overflows, 0u);
  EXPECT_EQ(st.sys_buffer_overflows, 0u);
  EXPECT_TRUE(logs->contains("[Processor] Drift baselines set"));
}

TEST_F(ProcessorTest, EchoCancellerRunsOnDualSourceFrames) {
  start(/*aec=*/true);
  feed(SourceConfig{.rate = 44100, .packet_frames = 441}, SourceConfig{.frequency = 1000.0}, 1.0);
  stop();
  const AudioPipelineStats st = stats();
  EXPECT_TRUE(st.aec_enabled);
  // One second gives about 100 frames; the margin allows for those formed before both sources
  // deliver.
  EXPECT_GT(st.aec_frames_processed, 90u);
  EXPECT_LE(st.aec_frames_processed, st.frames_processed);
}

TEST_F(ProcessorTest, DeviceLatencyBecomesTheCancellersStreamDelay) {
  start(/*aec=*/true);
  processor->set_device_latency(DeviceLatency{.output_ms = 180, .input_ms = 20});
  // Output and input latency are added: 180 + 20 = 200 ms.
  EXPECT_EQ(processor->stream_delay_ms(), 200u);
  feed(SourceConfig{}, SourceConfig{.frequency = 1000.0}, 0.2);
  EXPECT_EQ(logs->count("[Processor] AEC stream delay set to 200 ms"), 1u);
  // A changed output makes the running canceller start over with the new delay, instead of only
  // taking over the number.
  processor->set_stream_delay_ms(35, /*output_changed=*/true);
  feed(SourceConfig{}, SourceConfig{.frequency = 1000.0}, 0.2);
  EXPECT_EQ(logs->count("[Processor] AEC stream delay set to 35 ms"), 1u);
  EXPECT_EQ(logs->count("[Processor] Echo canceller set up again for a delay of 35 ms"), 1u);
  stop();
}

// The capture layer announced its report before the start, and the report
// comes 300 ms after the first frame: the canceller waits for it and starts
// with it, instead of starting without it and being set up again.
TEST_F(ProcessorTest, AnAnnouncedLatencyReportIsAwaitedByTheCanceller) {
  start(/*aec=*/true, /*with_consumer=*/true, /*latency_announced=*/true);
  // 30 frames, of which the first has no system audio yet; the other 29 × 10 ms are the 290 ms in
  // the log line below.
  feed(SourceConfig{}, SourceConfig{.frequency = 1000.0}, 0.3);
  processor->set_device_latency(DeviceLatency{.output_ms = 180, .input_ms = 20});
  feed(SourceConfig{}, SourceConfig{.frequency = 1000.0}, 0.5);
  stop();
  // (The first frame, before both sources ran, had no echo to cancel.)
  EXPECT_TRUE(logs->contains("[Processor] Device latency arrived: the echo canceller starts after 290 ms"));
  EXPECT_EQ(logs->count("[Processor] Echo canceller set up again"), 0u);
  EXPECT_GE(stats().aec_frames_processed, 20u);
}

}  // namespace
}  // namespace palvren::audio

namespace palvren::audio {
namespace {

TEST(ProcessorLifetimeTest, StopAfterTheRuntimeEndedTheTask) {
  auto processor = SharedAudioProcessor::create(false, 20.0);
  auto channel = rt::mpsc::channel<AudioPacket>(8);
  {
    // The runtime ends with this scope while the task is still waiting and stop() has not been
    // called; the processor lives on outside.
    testing::ManualRuntime rt;
    auto task = processor->start(std::move(channel.second));
    rt.poll();
    EXPECT_FALSE(task.is_finished());
  }
  processor->stop();  // the task and its receiver are gone: nothing to close
  EXPECT_FALSE(processor->is_running());
}

}  // namespace
}  // namespace palvren::audio
