/*
 * Tests how AudioPipeline starts, stops, feeds consumers and emits events, using in-memory
 * producers in place of audio devices. A test sets errors or packet counts on FakeFactory, and the
 * pipeline asks the factory for producers. These record what happens to them in a ProducerLog that
 * the factory also holds, so it can be read after the pipeline has destroyed them. Factory fields
 * must be set before start(), since they are copied into a producer when it is made. The fixture
 * runs the pipeline's tasks on a manual runtime, and the tests compare results, events, state and
 * log lines.
 */
#include <gtest/gtest.h>

#include "audio/pipeline.hpp"
#include "audio_test_support.hpp"

namespace palvren::audio {
namespace {

using namespace std::chrono_literals;
using testing::ManualRuntime;
using testing::RecordingConsumer;
using testing::ScopedLogCapture;

// What a fake producer did, shared with the test after the pipeline owns it.
struct ProducerLog {
  int starts = 0;
  int stops = 0;
  bool destroyed = false;
  // Lives in the log rather than the producer, so destroying the producer does not release it;
  // FakeProducer::stop() has to.
  std::optional<PacketSender> sender;
};

// Reports capturing only between a successful start() and the next stop() or
// stop_capturing_silently().
class FakeProducer final : public AudioProducer {
 public:
  FakeProducer(std::string name, std::shared_ptr<ProducerLog> log, std::optional<AudioError> start_error,
               std::optional<AudioError> stop_error, int packets_at_stop)
      : name_(std::move(name)),
        log_(std::move(log)),
        start_error_(std::move(start_error)),
        stop_error_(std::move(stop_error)),
        packets_at_stop_(packets_at_stop) {}
  // Safe to write here because the producer shares ownership of the log, whichever side lets go
  // first.
  ~FakeProducer() override { log_->destroyed = true; }

  rt::Task<tl::expected<void, AudioError>> start(PacketSender sender) override {
    // Counted before the error check, so a refused start still shows as an attempt but stores no
    // sender.
    ++log_->starts;
    if (start_error_) co_return tl::make_unexpected(*start_error_);
    log_->sender = std::move(sender);
    capturing_ = true;
    co_return tl::expected<void, AudioError>{};
  }
  rt::Task<tl::expected<void, AudioError>> stop() override {
    // Counted even when stop() goes on to return an error. The loop below dereferences the stored
    // sender, so a nonzero packet count needs a successful start() first.
    ++log_->stops;
    // The last audio captured before the device stops.
    for (int i = 0; i < packets_at_stop_; ++i) {
      (void)log_->sender->try_send(testing::SineSource(440, 48000, 2, 0.5f, AudioSource::Microphone).next(480));
    }
    capturing_ = false;
    // Must come after the loop, which sends through this sender.
    log_->sender.reset();
    // The error comes last: by now the packets are sent, capturing has ended and the sender is
    // gone, so a failing stop still leaves the fake stopped.
    if (stop_error_) co_return tl::make_unexpected(*stop_error_);
    co_return tl::expected<void, AudioError>{};
  }
  bool is_capturing() const override { return capturing_; }
  std::string name() const override { return name_; }
  // Imitates a device that ended by itself: neither the stop count nor the stored sender changes.
  void stop_capturing_silently() { capturing_ = false; }

 private:
  std::string name_;
  std::shared_ptr<ProducerLog> log_;
  std::optional<AudioError> start_error_;
  std::optional<AudioError> stop_error_;
  int packets_at_stop_;
  bool capturing_ = false;
};

struct FakeFactory final : ProducerFactory {
  // An unset error means that step succeeds. A create error yields no producer at all, while a
  // start or stop error travels inside the producer.
  std::optional<AudioError> mic_create_error, sys_create_error, mic_start_error, sys_start_error, mic_stop_error;
  int mic_packets_at_stop = 0;
  // One log serves all producers made for this source, so counts add up over restarts and
  // destroyed stays true once set.
  std::shared_ptr<ProducerLog> mic = std::make_shared<ProducerLog>();
  std::shared_ptr<ProducerLog> sys = std::make_shared<ProducerLog>();
  std::optional<std::string> requested_device;

  Made create_mic_producer(std::optional<std::string> device_id) override {
    // Recorded before the error check, so the request is visible even when creation fails.
    requested_device = device_id;
    if (mic_create_error) return tl::make_unexpected(*mic_create_error);
    return std::make_unique<FakeProducer>("MacMicrophoneProducer", mic, mic_start_error, mic_stop_error,
                                          mic_packets_at_stop);
  }
  Made create_system_producer() override {
    if (sys_create_error) return tl::make_unexpected(*sys_create_error);
    return std::make_unique<FakeProducer>("MacSystemAudioTapProducer", sys, sys_start_error, std::nullopt, 0);
  }
  std::string platform_name() const override { return "macOS"; }
};

class PipelineTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the runtime and the log capture outlive the
  // pipeline declared after them.
  ManualRuntime rt;
  ScopedLogCapture logs;
  std::shared_ptr<AudioPipeline> pipeline = AudioPipeline::with_config(false, 20.0);
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  // Subscribes before a test body runs, so no event of the test is missed; the pipeline must be
  // declared above it.
  EventReceiver events = pipeline->subscribe();

  tl::expected<EventReceiver, AudioError> start(bool mic, bool sys) {
    return rt.run(pipeline->start(factory, std::string("mic-7"), mic, sys));
  }
  tl::expected<void, AudioError> stop(StopReason reason = stop_reason::UserRequested{}) {
    auto done = rt::testing::run_until_finished(rt.runtime, *rt.clock, pipeline->stop_with_reason(std::move(reason)),
                                                std::chrono::seconds(1));
    // Checks only that the stop ran to its end within the limit. Whether it succeeded is in the
    // innermost value, which the caller gets.
    EXPECT_TRUE(done && *done);
    return done ? **done : tl::make_unexpected(AudioError::other("stop did not finish"));
  }
  std::vector<std::string> drain_events() {
    // Empties the receiver, so a call returns just the events since the previous one; tests also
    // call it to discard earlier events.
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(debug_string(*e));
    return out;
  }
  PipelineState state() { return rt.run(pipeline->state()); }
};

TEST_F(PipelineTest, NothingRequestedFailsBeforeAnyChange) {
  auto r = start(false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no audio sources enabled");
  // Still Idle and without an Error event, unlike the case where every producer fails and the
  // status becomes Failed.
  EXPECT_EQ(state().status, PipelineStatus::Idle);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(PipelineTest, MicrophoneOnlyStart) {
  auto r = start(true, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(factory->requested_device, "mic-7");
  EXPECT_EQ(drain_events(), (std::vector<std::string>{"ProducerStarted { source: Microphone }",
                                                      "Started { mic_enabled: true, system_enabled: false }"}));
  EXPECT_FALSE(r->try_recv());  // subscribed after Started
  const PipelineState s = state();
  EXPECT_EQ(s.status, PipelineStatus::Running);
  EXPECT_TRUE(s.mic_enabled);
  EXPECT_FALSE(s.system_enabled);
  EXPECT_TRUE(logs->contains("[AudioPipeline] Starting on macOS (mic=true, system=false)"));
  EXPECT_TRUE(logs->contains("[AudioPipeline] Microphone started: MacMicrophoneProducer"));

  auto again = start(true, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "already capturing");
  EXPECT_TRUE(drain_events().empty());
  stop();
}

TEST_F(PipelineTest, OnlyTheSystemAudioStarts) {
  factory->mic_start_error = AudioError::input_error("AudioDeviceStart failed: -10851");
  // One working source is enough for success, and Started then names what runs, not what was asked
  // for.
  ASSERT_TRUE(start(true, true));
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{
                "ProducerStartFailed { source: Microphone, error: \"input error: AudioDeviceStart failed: -10851\" }",
                "ProducerStarted { source: SystemAudio }", "Started { mic_enabled: false, system_enabled: true }"}));
  EXPECT_TRUE(logs->contains("[AudioPipeline] Microphone start failed: input error: AudioDeviceStart failed: -10851"));
  // The microphone producer was created and failed only in start(), so the pipeline had to let go
  // of it.
  EXPECT_TRUE(factory->mic->destroyed);
  const PipelineState s = state();
  EXPECT_EQ(s.status, PipelineStatus::Running);
  EXPECT_FALSE(s.mic_enabled);
  EXPECT_TRUE(s.system_enabled);
  stop();
}

TEST_F(PipelineTest, EveryProducerFailing) {
  // The two sources fail at different stages, creation and start, yet both give
  // ProducerStartFailed; only the log line tells them apart.
  factory->mic_create_error = AudioError::other("no such device");
  factory->sys_start_error = AudioError::input_error("tap refused");
  auto r = start(true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AudioError::Kind::AllProducersFailed);
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{"ProducerStartFailed { source: Microphone, error: \"no such device\" }",
                                      "ProducerStartFailed { source: SystemAudio, error: \"input error: tap refused\" }",
                                      "Error { error: \"all producers failed\" }"}));
  EXPECT_TRUE(logs->contains("[AudioPipeline] Failed to create Microphone producer: no such device"));
  const PipelineState s = state();
  EXPECT_EQ(s.status, PipelineStatus::Failed);
  EXPECT_EQ(s.last_error, "all producers failed");
  // Not running: a stop is refused.
  auto stopped = rt.run(pipeline->stop_with_reason(stop_reason::UserRequested{}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "invalid state: Pipeline not running (status=Failed)");
}

TEST_F(PipelineTest, StopRecordsTheReasonAndTakesTheLastPackets) {
  auto consumer = std::make_shared<RecordingConsumer>();
  rt.run(pipeline->add_consumer(consumer));
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] Adding consumer: Recorder"));
  // Each packet holds 480 stereo frames at 48000 Hz, 10 ms, and becomes one output frame: 30
  // packets give the 30 frames expected below. The system producer sends none.
  factory->mic_packets_at_stop = 30;
  ASSERT_TRUE(start(true, true));
  drain_events();

  ASSERT_TRUE(stop(stop_reason::DeviceDisconnected{"USB Mic"}));
  EXPECT_EQ(factory->mic->stops, 1);
  EXPECT_EQ(factory->sys->stops, 1);
  EXPECT_EQ(consumer->frames.size(), 30u);  // sent while the producer stopped
  EXPECT_EQ(consumer->flushes, 1);
  // Stopping flushes consumers but leaves them open; close_consumers() is a separate step, checked
  // at the end.
  EXPECT_EQ(consumer->closes, 0);
  const PipelineState s = state();
  EXPECT_EQ(s.status, PipelineStatus::Stopped);
  EXPECT_FALSE(s.mic_enabled);
  EXPECT_FALSE(s.system_enabled);
  EXPECT_EQ(s.stop_reason, StopReason{stop_reason::DeviceDisconnected{"USB Mic"}});
  // The statistics kept in the state must match what stats() still reports after the stop.
  EXPECT_EQ(s.stats, rt.run(pipeline->stats()));
  EXPECT_EQ(s.stats.frames_processed, 30u);
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{"Stopped { reason: DeviceDisconnected { device: \"USB Mic\" } }"}));
  EXPECT_TRUE(logs->contains("[AudioPipeline] Stopping (reason=DeviceDisconnected { device: \"USB Mic\" })"));
  EXPECT_TRUE(logs->contains("[AudioPipeline] Stopped (mic_packets=30, sys_packets=0, frames=30)"));
  // The slots outlive the run but are emptied: no producers and no packet sender remain.
  EXPECT_FALSE(rt.run(pipeline->mic_producer().lock())->get());
  EXPECT_FALSE(rt.run(pipeline->system_producer().lock())->get());
  EXPECT_FALSE(rt.run(pipeline->packet_tx().lock())->has_value());

  auto second = rt.run(pipeline->stop_with_reason(stop_reason::UserRequested{}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "invalid state: Pipeline not running (status=Stopped)");
  EXPECT_TRUE(drain_events().empty());

  rt.run(pipeline->close_consumers());
  EXPECT_EQ(consumer->closes, 1);
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] All consumers closed"));
}

TEST_F(PipelineTest, StopErrorsAreLoggedAndIdleProducersAreNotStopped) {
  factory->mic_stop_error = AudioError::not_capturing();
  ASSERT_TRUE(start(true, true));
  {
    // The inner scope releases this lock before stop(), which has to empty the same slot.
    auto slot = rt.run(pipeline->system_producer().lock());
    // The cast holds because FakeFactory makes nothing but FakeProducer.
    static_cast<FakeProducer*>(slot->get())->stop_capturing_silently();
  }
  // The microphone's stop error is logged, not returned, so the stop as a whole succeeds.
  ASSERT_TRUE(stop());
  EXPECT_TRUE(logs->contains("[AudioPipeline] Mic stop error: not capturing"));
  EXPECT_EQ(factory->sys->stops, 0);
  EXPECT_TRUE(factory->sys->destroyed);
}

TEST_F(PipelineTest, StartProducerReplacesWithoutStopping) {
  auto first = std::make_shared<ProducerLog>();
  auto second = std::make_shared<ProducerLog>();
  // The channel's other half dies with the temporary pair; that does no harm here, as these
  // producers are set to send 0 packets.
  auto sender = rt::mpsc::channel<AudioPacket>(4).first;
  // Gives each producer its own log, which the fixture's factory would not, so the replaced one
  // can be told from its successor.
  auto made = [&](std::shared_ptr<ProducerLog> log) -> ProducerFactory::Made {
    return std::make_unique<FakeProducer>("P", log, std::nullopt, std::nullopt, 0);
  };
  EXPECT_TRUE(rt.run(pipeline->start_producer(made(first), AudioSource::Microphone, sender)));
  EXPECT_TRUE(rt.run(pipeline->start_producer(made(second), AudioSource::Microphone, sender)));
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(first->stops, 0);
  EXPECT_FALSE(second->destroyed);
  // A factory error leaves the slot as it was.
  EXPECT_FALSE(rt.run(pipeline->start_producer(tl::make_unexpected(AudioError::other("gone")),
                                               AudioSource::Microphone, sender)));
  EXPECT_FALSE(second->destroyed);
  EXPECT_EQ(drain_events().back(), "ProducerStartFailed { source: Microphone, error: \"gone\" }");
}

TEST_F(PipelineTest, EventsReachOnlyCurrentSubscribers) {
  // A separate pipeline, because the fixture's own already has a subscriber.
  auto lonely = AudioPipeline::with_config(false, 20.0);
  lonely->emit(pipeline_event::Warning{"nobody listens"});  // no subscriber: dropped
  auto late = lonely->subscribe();
  EXPECT_FALSE(late.try_recv());
  lonely->emit(pipeline_event::Warning{"now"});
  auto got = late.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(debug_string(*got), "Warning { message: \"now\" }");
  // Closing works on a pipeline that was never started and has no consumers, and is logged all the
  // same.
  rt.run(lonely->close_consumers());
  EXPECT_TRUE(logs->contains("[SharedAudioProcessor] All consumers closed"));
}

}  // namespace
}  // namespace palvren::audio
