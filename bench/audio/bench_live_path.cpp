// The live capture path without the network stream: simulated microphone
// and system audio (the benchmarks' shared speech, speech.hpp) pulled as fast
// as the pipeline takes them, the processor,
// and the logging, m4a, frame-upload (on an uploader that keeps nothing) and
// monitor consumers, on one minute of audio.
//
//   realtime_factor          seconds of audio per CPU second of the pipeline
//                            thread (the runtime's one worker)
//   process_realtime_factor  the same over every thread of the process
//                            (the m4a writer's encoding included)

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "audio/consumers/logging.hpp"
#include "audio/level_analyzer.hpp"
#include "audio/macos/m4a_writer.hpp"
#include "audio/macos/microphone.hpp"
#include "audio/pipeline.hpp"
#include "audio/sinks/frame_upload.hpp"
#include "audio/sinks/monitor.hpp"
#include "cpu_time.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "runtime/runtime.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "speech.hpp"

namespace palvren::audio::macos {
namespace {

namespace devices = platform::audio_devices;
namespace fs = std::filesystem;

constexpr double kSeconds = 60.0;
constexpr std::uint64_t kPacketsPerSource = 6000;

class DiscardingUploader final : public services::FrameUploader {
 public:
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t>,
                             std::vector<std::optional<AudioSource>>, std::vector<std::optional<std::string>>) override {
    co_return;
  }
};

rt::Task<double> worker_cpu_seconds() { co_return bench::seconds_of(CLOCK_THREAD_CPUTIME_ID); }

void BM_LivePath(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("palvren-bench-live-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "bench-live"});
  const auto& speech = bench::meeting_speech();
  auto mic_signal = devices::SimulatedSignal::wav(speech.mic_wav);
  auto sys_signal = devices::SimulatedSignal::wav(speech.sys_wav);
  if (!mic_signal || !sys_signal) {
    state.SkipWithError("the speech files do not load");
    return;
  }
  double worker_seconds = 0, process_seconds = 0;
  for (auto _ : state) {
    auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
    const auto mic = *mic_signal;
    const auto sys = *sys_signal;
    // The speech the processor and m4a benchmarks play.
    layer->add_device({"mic", "Mic", devices::DeviceType::Microphone}, mic, true);
    layer->set_system_signal(sys);
    auto factory = std::make_shared<MacProducerFactory>(layer);
    auto pipeline = AudioPipeline::with_config(true, 20.0);
    auto analyzer = std::make_shared<RealtimeAudioAnalyzer>();
    runtime.block_on([&]() -> rt::Task<void> {
      co_await pipeline->add_consumer(std::make_shared<LoggingConsumer>("LiveTranscription", 500));
      co_await pipeline->add_consumer(
          std::make_shared<M4aAudioConsumer>(dir / "live.m4a", dir, 48000, 2, kPacketsPerSource + 100));
      co_await pipeline->add_consumer(std::make_shared<MonitorSink>(std::make_shared<AnalyzerFeedAdapter>(analyzer)));
      co_await pipeline->add_consumer(std::make_shared<FrameUploadSink>(std::make_shared<DiscardingUploader>(),
                                                                        std::nullopt, diarization::RemoteSpeaker()));
    }());
    if (!runtime.block_on(pipeline->start(factory, std::nullopt, true, true))) {
      state.SkipWithError("pipeline did not start");
      break;
    }
    const double worker_before = runtime.block_on(worker_cpu_seconds());
    const double process_before = bench::seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    for (std::uint64_t sent = 0; sent < kPacketsPerSource; sent += 100) {
      layer->pull(100 * 480);  // one second of each source
      // Let the processor take them before the next second (the channel holds 2048).
      for (;;) {
        const AudioPipelineStats stats = runtime.block_on(pipeline->stats());
        if (stats.mic_packets_received >= sent + 100 && stats.sys_packets_received >= sent + 100) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    (void)runtime.block_on(pipeline->stop_with_reason(stop_reason::UserRequested{}));
    runtime.block_on(pipeline->close_consumers());
    worker_seconds += runtime.block_on(worker_cpu_seconds()) - worker_before;
    process_seconds += bench::seconds_of(CLOCK_PROCESS_CPUTIME_ID) - process_before;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double n = static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = worker_seconds > 0 ? kSeconds * n / worker_seconds : 0.0;
  state.counters["process_realtime_factor"] = process_seconds > 0 ? kSeconds * n / process_seconds : 0.0;
}
BENCHMARK(BM_LivePath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace palvren::audio::macos

BENCHMARK_MAIN();
