// The capture producers over the simulated device layer: packets, the
// failures of every start step, and what each failure leaves behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>

#include "audio/macos/capture_fixtures.hpp"
#include "audio/macos/microphone.hpp"
#include "audio/macos/system_audio_tap.hpp"

namespace palvren::audio::macos {
namespace {

using namespace testing;
using audio::testing::ScopedLogCapture;
using palvren::testing::TestRuntime;

// The tests unpack this with auto [tx, rx], which binds by position, so the sender has to stay the
// first field.
struct Channel {
  PacketSender tx;
  PacketReceiver rx;
};
// A test that wants drops passes a small capacity; the others take the producers' own default.
Channel channel(std::size_t capacity = kPacketChannelCapacity) {
  auto [tx, rx] = rt::mpsc::channel<AudioPacket>(capacity);
  return {std::move(tx), std::move(rx)};
}

// With no device name the producer opens the layer's default, which two_microphones() sets to
// mic-a.
TEST(MicrophoneProducer, SendsEveryBufferOfTheDefaultInputUntilStopped) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto layer = two_microphones();
  auto [tx, rx] = channel();
  MacMicrophoneProducer mic(std::nullopt, layer);

  // drive() is used because start() waits for an answer from the capture thread, so the runtime
  // has to be polled in real time until that answer arrives.
  ASSERT_TRUE(drive(rt, mic.start(std::move(tx))));
  EXPECT_TRUE(mic.is_capturing());
  EXPECT_EQ(layer->opened_sessions(), std::vector<std::string>{"mic-a"});
  EXPECT_TRUE(logs->contains("[MacMicrophoneProducer] Using: Mic A"));
  EXPECT_TRUE(logs->contains("[MacMicrophoneProducer] Started (device: None)"));

  // 4800 frames at 48 kHz are 100 ms, which arrive as ten buffers of 480 frames.
  layer->pull(4800);
  auto packets = drain(rx);
  ASSERT_EQ(packets.size(), 10u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sample_rate, 48000u);
    EXPECT_EQ(packets[i].channels, 1u);
    EXPECT_EQ(packets[i].samples.size(), 480u);
    EXPECT_EQ(packets[i].source, AudioSource::Microphone);
    // A buffer lasts 480 / 48000 s = 10 ms, so packet 3 is stamped 30,000,000 ns; the first packet
    // of the session starts at 0.
    EXPECT_EQ(packets[i].timestamp_ns, i * 10'000'000ull);
  }
  EXPECT_EQ(mic.packet_count(), 10u);

  ASSERT_TRUE(drive(rt, mic.stop()));
  EXPECT_FALSE(mic.is_capturing());
  // Polled, so the session's objects may be released shortly after stop() has returned.
  EXPECT_TRUE(eventually([&] { return layer->live_objects() == 0; }));
  EXPECT_EQ(drive(rt, mic.stop()).error(), AudioError::not_capturing());
}

TEST(MicrophoneProducer, OpensTheChosenDeviceAndRefusesASecondStart) {
  TestRuntime rt;
  auto layer = two_microphones();
  auto [tx, rx] = channel();
  MacMicrophoneProducer mic(std::string("mic-b"), layer);
  // The sender is passed by copy here, because the refused start and the restart below need it
  // again.
  ASSERT_TRUE(drive(rt, mic.start(tx)));
  EXPECT_EQ(drive(rt, mic.start(tx)).error(), AudioError::already_capturing());
  EXPECT_EQ(layer->opened_sessions(), std::vector<std::string>{"mic-b"});
  ASSERT_TRUE(drive(rt, mic.stop()));
  // Started again: a new session, the counter from 0.
  ASSERT_TRUE(drive(rt, mic.start(tx)));
  EXPECT_EQ(mic.packet_count(), 0u);
  // opened_sessions() keeps closed sessions too: the first start and the restart make two, and the
  // refused start in between added none.
  EXPECT_EQ(layer->opened_sessions().size(), 2u);
}

// A device that cannot be opened fails the start instead of recording
// silence, and nothing of the attempt stays alive.
TEST(MicrophoneProducer, AFailedOpenFailsTheStartAndLeavesNothing) {
  // One way for the open to fail: the requested device, the injected fault, the prefix expected of
  // the error text and a fragment expected in the log.
  struct Case {
    const char* name;
    std::optional<std::string> device;
    devices::CaptureFaults faults;
    std::string text;
    std::string log;
  };
  // The first case needs no fault, since the layer has no device called "gone"; the other three
  // open the default microphone and fail at a later step.
  const std::vector<Case> cases = {
      {"unplugged", std::string("gone"), {}, "input error: No device found", "[MacMicrophoneProducer] No device found"},
      {"input", std::nullopt, {.input_error = true}, "input error: Input error: ", "[MacMicrophoneProducer] Input error: "},
      {"add input", std::nullopt, {.refuse_input = true}, "input error: Cannot add input", "Cannot add input"},
      {"add output", std::nullopt, {.refuse_output = true}, "input error: Cannot add output", "Cannot add output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    ScopedLogCapture logs;
    auto layer = two_microphones();
    layer->set_capture_faults(c.faults);
    auto [tx, rx] = channel();
    MacMicrophoneProducer mic(c.device, layer);
    auto started = drive(rt, mic.start(std::move(tx)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), AudioError::Kind::InputError);
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix is left open and printed on a mismatch.
    EXPECT_EQ(started.error().display().rfind(c.text, 0), 0u) << started.error().display();
    EXPECT_TRUE(logs->contains(c.log));
    EXPECT_FALSE(mic.is_capturing());
    // Checked without polling, unlike after a stop: the objects of the attempt must be gone by the
    // time start() reports the failure.
    EXPECT_EQ(layer->live_objects(), 0u);
    // The sender went with the thread: the channel is closed.
    EXPECT_TRUE(eventually([&] { return rx.try_recv().error() == rt::TryRecvError::Closed; }));
  }
}

TEST(MicrophoneProducer, ADeviceSlowerToOpenThanTheLimitFailsTheStart) {
  TestRuntime rt;
  auto layer = two_microphones();
  // Holds the capture thread inside the open until the test lets go, so the time limit is reached
  // on the runtime's clock and not by a real delay.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> opening{false};
  layer->set_capture_faults({.on_open = [&opening, released] {
    opening = true;
    released.wait();
  }});
  auto [tx, rx] = channel();
  MacMicrophoneProducer mic(std::nullopt, layer);
  // Spawned instead of driven, because the test has to move the clock itself while the start is
  // still pending.
  auto start = rt.spawn(mic.start(std::move(tx)));
  // The predicate also polls the runtime, since the start makes no progress otherwise. Waiting for
  // the flag ensures that the thread is already stuck in the open before the clock moves.
  ASSERT_TRUE(eventually([&] {
    rt.poll();
    return opening.load();
  }));
  // Stopping one millisecond short and then adding it pins the limit exactly: still pending at
  // limit - 1 ms, finished at the limit.
  rt.advance(kMicOpenLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(start.is_finished());
  rt.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(start.is_finished());
  auto started = start.wait();
  // Two results are nested here: the outer one says that the task itself ended normally, the inner
  // one is what start() returned.
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().display(), "input error: Timed out opening the device");
  EXPECT_FALSE(mic.is_capturing());
  // The device opens after all: its session is closed at once.
  release.set_value();
  // The session is closed on the thread that was blocked, after release, so the test has to wait
  // for it.
  EXPECT_TRUE(eventually([&] { return layer->live_objects() == 0; }));
}

TEST(MicrophoneProducer, WarnsForEveryHundredthDroppedBuffer) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto layer = two_microphones();
  // With room for one packet and no reader, everything after the first buffer is dropped.
  auto [tx, rx] = channel(1);
  MacMicrophoneProducer mic(std::nullopt, layer);
  ASSERT_TRUE(drive(rt, mic.start(std::move(tx))));
  layer->pull(250 * 480);  // buffer 0 fits; 1..249 find the channel full
  // 249 drops give two lines, one for each full hundred; warning at drops 1, 101 and 201 would
  // give three.
  EXPECT_EQ(logs->count("[MacMicrophoneProducer] Packet dropped"), 2u);
  // The counter includes dropped buffers: one sent and 249 dropped make 250.
  EXPECT_EQ(mic.packet_count(), 250u);
}

TEST(MicrophoneProducer, PresentationTimesSaturate) {
  // A time of value / timescale seconds and the nanoseconds expected for it.
  struct Case {
    std::int64_t value;
    std::int32_t timescale;
    std::uint64_t ns;
  };
  // A zero timescale and a negative time both give 0, and a result too large for 64 bits is
  // clamped to the maximum. 3/2 must give 1.5 s, so dividing before scaling would lose the half.
  // For the host-clock rows, value times 10^9 is about 8.7 * 10^21, beyond 64 bits, although the
  // result fits.
  for (const Case& c : std::vector<Case>{{48000, 48000, 1'000'000'000},
                                          {5, 0, 0},
                                          {-5, 1000, 0},
                                          {std::numeric_limits<std::int64_t>::max(), 1, UINT64_MAX},
                                          {3, 2, 1'500'000'000},
                                          // Host-clock nanoseconds stay exact: one after another stays after it.
                                          {8'749'022'295'962, 1'000'000'000, 8'749'022'295'962},
                                          {8'749'022'295'963, 1'000'000'000, 8'749'022'295'963},
                                          {8'748'874'359'409, 1'000'000'000, 8'748'874'359'409}}) {
    EXPECT_EQ(presentation_time_ns(c.value, c.timescale), c.ns) << c.value << "/" << c.timescale;
  }
}

// Nothing is started, so no runtime is needed; the names tell which producer each call made.
TEST(ProducerFactory, MakesBothProducers) {
  MacProducerFactory factory(two_microphones());
  EXPECT_EQ(factory.platform_name(), "macOS");
  EXPECT_EQ((*factory.create_mic_producer(std::nullopt))->name(), "MacMicrophoneProducer");
  EXPECT_EQ((*factory.create_system_producer())->name(), "MacSystemAudioTapProducer");
}

// ---- system-audio tap ---------------------------------------------------------

// Both producers stamp their packets with the capture time of the first
// sample on the device layer's one clock: a tap started later than the
// microphone gets, for the audio both capture at once, the microphone's
// capture times (whether its buffers come interleaved or as planes).
TEST(SystemAudioTap, PacketsCarryTheMicrophonesCaptureClock) {
  // Both buffer layouts are run, because the capture time must not depend on how the channels are
  // packed.
  for (const bool planes : {false, true}) {
    SCOPED_TRACE(planes ? "planes" : "interleaved");
    TestRuntime rt;
    auto layer = two_microphones();
    layer->set_tap_faults(devices::TapFaults{.non_interleaved = planes});
    auto [mic_tx, mic_rx] = channel();
    auto [sys_tx, sys_rx] = channel();
    MacMicrophoneProducer mic(std::nullopt, layer);
    MacSystemAudioTapProducer tap(layer);
    ASSERT_TRUE(drive(rt, mic.start(std::move(mic_tx))));
    // Two buffers (960 / 480) reach the microphone alone, before the tap exists, so the two
    // streams begin at different times.
    layer->pull(960);
    ASSERT_TRUE(rt.run_value(tap.start(std::move(sys_tx))));
    // Three more buffers go to both producers, which makes five microphone packets and three from
    // the tap.
    layer->pull(1440);
    auto mics = drain(mic_rx);
    auto syss = drain(sys_rx);
    ASSERT_EQ(mics.size(), 5u);
    ASSERT_EQ(syss.size(), 3u);
    for (std::size_t i = 0; i < mics.size(); ++i) EXPECT_EQ(mics[i].capture_time_ns, i * 10'000'000ull);
    // Tap packet 0 was captured together with microphone packet 2, so both carry 20 ms; a tap that
    // counted from its own start would say 0.
    for (std::size_t i = 0; i < syss.size(); ++i) EXPECT_EQ(syss[i].capture_time_ns, mics[i + 2].capture_time_ns);
    ASSERT_TRUE(rt.run_value(tap.stop()));
    ASSERT_TRUE(drive(rt, mic.stop()));
  }
}


TEST(SystemAudioTap, TapsEverythingButThisProcessUntilStopped) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto layer = two_microphones();
  auto [tx, rx] = channel();
  MacSystemAudioTapProducer tap(layer);
  // Wall-clock nanoseconds taken before the start, as the lower bound for the packet timestamps
  // below.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(rt.run_value(tap.start(std::move(tx))));
  EXPECT_TRUE(tap.is_capturing());
  ASSERT_EQ(layer->created_taps().size(), 1u);
  // With exclusive set, the listed processes are the ones left out of the tap, so listing our own
  // pid keeps this process's sound out of the recording.
  EXPECT_EQ(layer->created_taps()[0].processes, std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid())});
  EXPECT_TRUE(layer->created_taps()[0].exclusive);
  EXPECT_EQ(layer->created_taps()[0].name, "Palvren System Audio");
  EXPECT_TRUE(logs->contains("[MacSystemAudioTapProducer] Tap format: 48000Hz, 2ch, 32bit"));
  // An empty sender is enough, since the call is refused while capturing; the tap count below
  // shows that the refusal comes before a second tap is made.
  EXPECT_EQ(rt.run_value(tap.start(PacketSender{})).error(), AudioError::already_capturing());
  EXPECT_EQ(layer->created_taps().size(), 1u);

  layer->pull(4800);
  auto packets = drain(rx);
  ASSERT_EQ(packets.size(), 10u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.source, AudioSource::SystemAudio);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(p.sample_rate, 48000u);
    // samples counts single floats, not frames: 480 frames * 2 channels = 960.
    EXPECT_EQ(p.samples.size(), 960u);
    EXPECT_GE(p.timestamp_ns, before);  // wall clock, unlike the microphone
  }

  ASSERT_TRUE(rt.run_value(tap.stop()));
  // No polling here: the tap, the aggregate device and the IO proc must be gone when stop()
  // returns.
  EXPECT_EQ(layer->live_objects(), 0u);
  EXPECT_EQ(rt.run_value(tap.stop()).error(), AudioError::not_capturing());
  // The channel closed with the context.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
}

TEST(SystemAudioTap, RetriesWithoutExclusionWhenTheSystemRefusesIt) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto layer = two_microphones();
  layer->set_tap_faults({.refuse_exclusion = true});
  auto [tx, rx] = channel();
  MacSystemAudioTapProducer tap(layer);
  ASSERT_TRUE(rt.run_value(tap.start(std::move(tx))));
  EXPECT_TRUE(logs->contains("[MacSystemAudioTapProducer] Tap with PID exclusion failed (AudioHardwareCreateProcessTap failed: "));
  // The refused attempt is not recorded, so the one entry is the retry. Its process list is empty,
  // which means that nothing is excluded.
  ASSERT_EQ(layer->created_taps().size(), 1u);
  EXPECT_TRUE(layer->created_taps()[0].processes.empty());
}

// Whatever step fails, the start destroys what it made: nothing stays alive
// and the next start (with the fault gone) does not collide with leftovers.
TEST(SystemAudioTap, EveryFailedStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    devices::TapFaults faults;
    std::string text;
  };
  // The cases follow the order of the start steps, so each later one leaves more to undo: a
  // refused device start comes after the tap, the aggregate device and the IO proc were made.
  const std::vector<Case> cases = {
      {"tap", {.refuse_tap = true}, "input error: AudioHardwareCreateProcessTap failed: "},
      {"tap id", {.zero_tap_id = true}, "input error: Invalid tap ID"},
      {"aggregate", {.refuse_aggregate = true}, "input error: AudioHardwareCreateAggregateDevice failed: "},
      {"io proc", {.refuse_io_proc = true}, "input error: AudioDeviceCreateIOProcID failed: "},
      {"device start", {.refuse_device_start = true}, "input error: AudioDeviceStart failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    auto layer = two_microphones();
    layer->set_tap_faults(c.faults);
    auto [tx, rx] = channel();
    MacSystemAudioTapProducer tap(layer);
    auto started = rt.run_value(tap.start(std::move(tx)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display().rfind(c.text, 0), 0u) << started.error().display();
    EXPECT_FALSE(tap.is_capturing());
    EXPECT_EQ(layer->live_objects(), 0u);
    // The failed start had taken the sender by move; Closed, rather than Empty, shows that it was
    // dropped.
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);

    // The same producer is started again, so a failure must also leave its own state ready for
    // another start.
    layer->set_tap_faults({});
    auto [tx2, rx2] = channel();
    ASSERT_TRUE(rt.run_value(tap.start(std::move(tx2))));
    ASSERT_TRUE(rt.run_value(tap.stop()));
    EXPECT_EQ(layer->live_objects(), 0u);
  }
}

TEST(SystemAudioTap, ASecondTapWhileOneRunsCollidesOnTheAggregateUid) {
  TestRuntime rt;
  auto layer = two_microphones();
  auto [tx, rx] = channel();
  MacSystemAudioTapProducer first(layer), second(layer);
  ASSERT_TRUE(rt.run_value(first.start(tx)));
  // Counted while the first tap runs. The second start gets as far as the aggregate device, so an
  // unchanged count means that its own tap was undone and the first producer's objects were left
  // alone.
  const std::size_t live = layer->live_objects();
  auto started = rt.run_value(second.start(tx));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display().rfind("input error: AudioHardwareCreateAggregateDevice failed: ", 0), 0u);
  EXPECT_EQ(layer->live_objects(), live);
}

TEST(SystemAudioTap, StatesTheNominalRateOr48000WhenItCannotBeRead) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    TestRuntime rt;
    auto layer = two_microphones();
    // A rate other than the 48000 fallback, so that the two outcomes can be told apart.
    layer->set_system_signal(devices::SimulatedSignal::sine(1000, 0.5f, 44100, 2));
    layer->set_tap_faults({.fail_rate_query = fail});
    auto [tx, rx] = channel();
    MacSystemAudioTapProducer tap(layer);
    ASSERT_TRUE(rt.run_value(tap.start(std::move(tx))));
    layer->pull(480);
    auto packets = drain(rx);
    ASSERT_EQ(packets.size(), 1u);
    // When the query fails, the packet states 48000 even though the signal runs at 44100.
    EXPECT_EQ(packets[0].sample_rate, fail ? 48000u : 44100u);
  }
}

TEST(SystemAudioTap, InterleavesBufferListsThatHoldOneChannelEach) {
  TestRuntime rt;
  auto layer = two_microphones();
  layer->set_tap_faults({.non_interleaved = true});
  auto [tx, rx] = channel();
  MacSystemAudioTapProducer tap(layer);
  ASSERT_TRUE(rt.run_value(tap.start(std::move(tx))));
  layer->pull(480);
  auto packets = drain(rx);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].channels, 2u);
  ASSERT_EQ(packets[0].samples.size(), 960u);
  // The simulated signal is the same on both channels, so this cannot reveal swapped planes; the
  // hand-made buffers below can.
  for (std::size_t f = 0; f < 480; ++f) EXPECT_EQ(packets[0].samples[2 * f], packets[0].samples[2 * f + 1]);

  // Distinct planes land on their own channel, the first plane first.
  TapContext context;
  auto [tx2, rx2] = channel();
  context.sender = std::move(tx2);
  std::vector<float> left(4, 0.25f), right(4, -0.5f), third(4, 1.0f);
  // Each buffer is given as channel count, size in bytes and data: 16 bytes are four floats of one
  // channel.
  const devices::AudioBuffer list[] = {{1, 16, left.data()}, {1, 16, right.data()}, {1, 16, third.data()}};
  // The callback is called directly; for this it needs a context with a sender, but no device
  // layer or runtime.
  tap_io_proc(list, &context);
  auto p = rx2.try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->channels, 3u);
  // Sample c of frame f lies at 3 * f + c, so each frame reads 0.25, -0.5, 1.0.
  EXPECT_EQ(p->samples, (std::vector<float>{0.25f, -0.5f, 1.0f, 0.25f, -0.5f, 1.0f, 0.25f, -0.5f, 1.0f, 0.25f, -0.5f,
                                            1.0f}));
}

TEST(SystemAudioTap, CyclesWithoutUsableAudioCountButSendNothing) {
  ScopedLogCapture logs;
  TapContext context;
  auto [tx, rx] = channel();
  context.sender = std::move(tx);
  std::vector<float> one(1, 0.5f);
  // Three bytes do not hold even one 4-byte float, so the cycle has no samples.
  const devices::AudioBuffer tiny[] = {{2, 3, one.data()}};
  tap_io_proc(tiny, &context);
  EXPECT_EQ(context.counter.load(), 1u);
  // Empty and not Closed: the context still holds the sender, and no packet was sent.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);

  std::vector<float> samples(8, 0.5f);
  // A NaN among the samples must not spoil the peak, which is still expected as 0.5 below.
  samples[3] = std::numeric_limits<float>::quiet_NaN();
  const devices::AudioBuffer ok[] = {{2, 32, samples.data()}};
  // The tiny cycle used sequence number 0, so these calls are numbered 1 to 1000.
  for (int i = 1; i <= 1000; ++i) tap_io_proc(ok, &context);
  // Peak lines for 0..9, 500 and 1000 (0 was the tiny cycle: no line).
  EXPECT_EQ(logs->count("[MacSystemAudioTapProducer] seq="), 11u);
  EXPECT_TRUE(logs->contains("seq=500 samples=8 ch=2 bufs=1 non_interleaved=false max_amp=0.500000"));
}

TEST(SystemAudioTap, DroppingWhileCapturingReleasesEverything) {
  TestRuntime rt;
  ScopedLogCapture logs;
  auto layer = two_microphones();
  {
    auto [tx, rx] = channel();
    MacSystemAudioTapProducer tap(layer);
    ASSERT_TRUE(rt.run_value(tap.start(std::move(tx))));
    // Shows that there is something to release, so the zero after the scope means that the
    // destructor released it.
    EXPECT_GT(layer->live_objects(), 0u);
  }
  EXPECT_TRUE(logs->contains("[MacSystemAudioTapProducer] Dropping while capturing"));
  EXPECT_EQ(layer->live_objects(), 0u);
}

}  // namespace
}  // namespace palvren::audio::macos
