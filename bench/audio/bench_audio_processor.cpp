// One minute of a meeting through the audio path, single-threaded: 44.1 kHz
// stereo microphone carrying a delayed echo of 48 kHz stereo system audio
// (the benchmarks' shared speech, speech.hpp).
//
//   BM_EchoCanceller  the echo canceller alone on the 6,000 frame pairs
//   BM_Processor      the whole processor: resampling, drift, echo
//                     cancellation, classification, mixing and delivery to
//                     the five kinds of consumer
//
// Both report frames_per_second and realtime_factor (seconds of audio per
// second of CPU). BM_Processor also counts heap allocations per frame in
// steady state (frames 1,000 to 5,000).
//
// Each benchmark runs several one-minute iterations per repetition, the
// repetitions of the two are interleaved in random order (so a busy moment
// of the machine does not fall on one of them only) and the report gives
// mean, median, deviation and variation over the repetitions. At the end
// the program prints aec_share: the median CPU time of the canceller alone
// over the median of the whole processor.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <new>
#include <numbers>
#include <random>

#include "audio/aec.hpp"
#include "audio/audio_resampler.hpp"
#include "audio/consumers/logging.hpp"
#include "audio/processor.hpp"
#include "audio/resampler.hpp"
#include "audio/sinks/frame_upload.hpp"
#include "audio/sinks/monitor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include "allocation_counter.hpp"
#include "speech.hpp"

namespace palvren::audio {
namespace {

using namespace std::chrono_literals;

constexpr double kSeconds = 60.0;
constexpr std::size_t kFramePairs = 6000;
constexpr std::size_t kMicPacket = 441;   // 10 ms at 44.1 kHz
constexpr std::size_t kSysPacket = 480;   // 10 ms at 48 kHz
constexpr std::uint32_t kEchoDelayMs = bench::kSpeechEchoDelayMs;

struct MeetingAudio {
  std::vector<float> sys;      // 48 kHz stereo
  std::vector<float> mic;      // 44.1 kHz stereo
  std::vector<float> mic_48k;  // the microphone resampled, for the canceller alone
};

const MeetingAudio& meeting() {
  static const MeetingAudio audio = [] {
    const bench::MeetingSpeech& speech = bench::meeting_speech();
    MeetingAudio a;
    a.sys = speech.sys;
    a.mic = speech.mic;
    SourceResampler resampler;
    for (std::size_t off = 0; off < a.mic.size(); off += kMicPacket * 2) {
      const std::size_t n = std::min(kMicPacket * 2, a.mic.size() - off);
      auto out = resampler.process(std::span<const float>(a.mic.data() + off, n), 44100, 2);
      a.mic_48k.insert(a.mic_48k.end(), out.begin(), out.end());
    }
    a.mic_48k.resize(kFramePairs * kFrameValues, 0.0f);
    return a;
  }();
  return audio;
}

void report(benchmark::State& state, std::uint64_t frames) {
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(frames) / 100.0, benchmark::Counter::kIsRate);
}

void BM_EchoCanceller(benchmark::State& state) {
  const MeetingAudio& audio = meeting();
  std::vector<float> mic(kFrameValues);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = EchoCancellerEngine::create(AecConfig{.stream_delay_ms = kEchoDelayMs}, 2);
    if (!engine) {
      state.SkipWithError(engine.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    for (std::size_t f = 0; f < kFramePairs; ++f) {
      const float* sys = audio.sys.data() + f * kFrameValues;
      std::copy_n(audio.mic_48k.data() + f * kFrameValues, kFrameValues, mic.data());
      (void)engine->feed_render_frame(std::span<const float>(sys, kFrameValues));
      (void)engine->process_capture_frame(mic);
      benchmark::DoNotOptimize(mic.data());
    }
    frames += kFramePairs;
  }
  report(state, frames);
}
constexpr int kIterations = 4;
constexpr int kRepetitions = 9;

BENCHMARK(BM_EchoCanceller)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Stand-in for the consumers that hand frames to another thread (the m4a
// writer, the live-transcription stream): the frame moves into a slot of a
// short queue, as when that thread keeps up.
class HandOffConsumer final : public AudioConsumer {
 public:
  explicit HandOffConsumer(std::string name) : name_(std::move(name)), slots_(8) {}
  rt::Task<void> consume(ProcessedFrame frame) override {
    if (frame.sequence == 1000) allocations_at_1000 = bench::allocations();
    if (frame.sequence == 5000) allocations_at_5000 = bench::allocations();
    slots_[next_++ % slots_.size()] = std::move(frame);
    co_return;
  }
  std::string name() const override { return name_; }
  rt::Task<void> flush() override { co_return; }
  rt::Task<void> close() override { co_return; }

  std::uint64_t allocations_at_1000 = 0;
  std::uint64_t allocations_at_5000 = 0;

 private:
  std::string name_;
  std::vector<ProcessedFrame> slots_;
  std::size_t next_ = 0;
};

struct NullUploader final : services::FrameUploader {
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t> samples,
                             std::vector<std::optional<AudioSource>>, std::vector<std::optional<std::string>>) override {
    benchmark::DoNotOptimize(samples.data());
    co_return;
  }
};

void BM_Processor(benchmark::State& state) {
  const MeetingAudio& audio = meeting();
  std::uint64_t frames = 0;
  double steady_allocations = 0.0;
  AudioPipelineStats last{};
  for (auto _ : state) {
    state.PauseTiming();
    auto clock = std::make_shared<rt::ManualClock>();
    auto runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 0, .clock = clock});
    rt::Runtime::set_default(runtime.get());
    auto processor = SharedAudioProcessor::create(true, 20.0);
    processor->set_stream_delay_ms(kEchoDelayMs);
    auto analyzer = std::make_shared<RealtimeAudioAnalyzer>();
    analyzer->set_active(true);
    diarization::RemoteSpeaker speaker;
    speaker.set_speaker("Remote Participant Name");
    auto writer = std::make_shared<HandOffConsumer>("M4aAudioConsumer");
    auto network = std::make_shared<HandOffConsumer>("NetworkSink");
    runtime->block_on(processor->add_consumer(writer));
    runtime->block_on(processor->add_consumer(std::make_shared<LoggingConsumer>("LiveTranscription", 500)));
    runtime->block_on(processor->add_consumer(std::make_shared<MonitorSink>(std::make_shared<AnalyzerFeedAdapter>(analyzer))));
    runtime->block_on(processor->add_consumer(network));
    runtime->block_on(processor->add_consumer(
        std::make_shared<FrameUploadSink>(std::make_shared<NullUploader>(), std::string("session"), speaker)));
    auto channel = rt::mpsc::channel<AudioPacket>(kPacketChannelCapacity);
    auto sender = std::move(channel.first);
    std::vector<AudioPacket> packets;
    packets.reserve(2 * kFramePairs + 16);
    std::size_t mic_pos = 0, sys_pos = 0;
    std::uint64_t ts = 1'000'000'000;
    while (mic_pos < audio.mic.size() || sys_pos < audio.sys.size()) {
      const double mic_t = static_cast<double>(mic_pos / 2) / 44100.0;
      const double sys_t = static_cast<double>(sys_pos / 2) / 48000.0;
      const bool take_mic = mic_pos < audio.mic.size() && (sys_pos >= audio.sys.size() || mic_t <= sys_t);
      const std::vector<float>& src = take_mic ? audio.mic : audio.sys;
      std::size_t& pos = take_mic ? mic_pos : sys_pos;
      const std::size_t n = std::min((take_mic ? kMicPacket : kSysPacket) * 2, src.size() - pos);
      AudioPacket p;
      p.samples.assign(src.begin() + static_cast<std::ptrdiff_t>(pos), src.begin() + static_cast<std::ptrdiff_t>(pos + n));
      p.sample_rate = take_mic ? 44100 : 48000;
      p.channels = 2;
      p.source = take_mic ? AudioSource::Microphone : AudioSource::SystemAudio;
      p.timestamp_ns = ts + static_cast<std::uint64_t>((take_mic ? mic_t : sys_t) * 1e9);
      packets.push_back(std::move(p));
      pos += n;
    }
    auto task = processor->start(std::move(channel.second));
    runtime->poll();
    state.ResumeTiming();

    // Packets arrive as capture delivers them: one or two per wake-up.
    for (AudioPacket& p : packets) {
      (void)sender.try_send(std::move(p));
      runtime->poll();
    }
    processor->stop();
    rt::testing::advance_and_poll(*runtime, *clock, 60ms);

    state.PauseTiming();
    const AudioPipelineStats stats = runtime->block_on(processor->get_stats());
    frames += stats.frames_processed;
    last = stats;
    steady_allocations =
        static_cast<double>(writer->allocations_at_5000 - writer->allocations_at_1000) / 4000.0;
    if (!task.is_finished()) state.SkipWithError("processor did not stop");
    packets.clear();
    rt::Runtime::set_default(nullptr);
    processor.reset();
    runtime.reset();
    state.ResumeTiming();
  }
  report(state, frames);
  state.counters["allocations_per_frame"] = steady_allocations;
  // What the run did, to compare with the canceller alone.
  state.counters["aec_frames"] = static_cast<double>(last.aec_frames_processed);
  state.counters["overflows"] = static_cast<double>(last.mic_buffer_overflows + last.sys_buffer_overflows);
  state.counters["hard_resets"] = static_cast<double>(last.drift_hard_resets);
}
BENCHMARK(BM_Processor)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The console report, plus the ratio of the two medians at the end.
class MedianRatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto aec = medians_.find("BM_EchoCanceller");
    const auto all = medians_.find("BM_Processor");
    if (aec != medians_.end() && all != medians_.end() && all->second > 0.0) {
      GetOutputStream() << "aec_share (median canceller / median processor CPU time): "
                        << aec->second / all->second << "\n";
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace palvren::audio

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  if (!given) args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  palvren::audio::MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
