// One minute of 48 kHz stereo into an m4a file.
//
//   BM_AacEncode     libavcodec's AAC encoder alone on the minute: the floor
//   BM_M4aConsumer   the same audio as 6,000 frames through the m4a consumer's
//                    consume and flush, writer thread included
//   BM_M4aGapEnd     the one append that ends a gap of n minutes (the disk was
//                    full and the audio not kept becomes silence), on the
//                    writer thread's clock; argument: n
//
// The consumer is fed in bursts of 500 frames (a full default queue) with a
// pause after each, so that the writer keeps up and never drops a frame.
//
// Argument: the encoder's coder (0 fast, 1 two-loop). Both run on process CPU
// time and report realtime_factor (seconds of audio per second of CPU).
// BM_M4aConsumer also counts the heap allocations that consume itself makes
// per frame on the calling thread.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>
#include <random>
#include <thread>
#include <unistd.h>

#include "audio/macos/m4a_writer.hpp"
#include "cpu_time.hpp"
#include "platform/media/media.hpp"
#include "runtime/runtime.hpp"
#include "speech.hpp"

namespace {

// Heap allocations made by the current thread.
thread_local std::uint64_t t_allocations = 0;

void* allocate(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace palvren::audio::macos {
namespace {

namespace media = platform::media;
namespace fs = std::filesystem;

constexpr double kSeconds = 60.0;
constexpr std::size_t kFrames = 6000;

// The benchmarks' shared speech: both talkers, 48 kHz stereo.
const std::vector<float>& minute() { return bench::meeting_speech().mix; }

media::AacCoder coder_of(const benchmark::State& state) {
  return state.range(0) == 0 ? media::AacCoder::Fast : media::AacCoder::TwoLoop;
}

void BM_AacEncode(benchmark::State& state) {
  const auto& audio = minute();
  std::size_t bytes = 0;
  const bench::CpuClock cpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    auto encoder = media::AacEncoder::create(48000, 2, 128000, coder_of(state));
    if (!encoder) {
      state.SkipWithError(encoder.error().c_str());
      return;
    }
    auto count = [&](const media::EncodedPacket& p) { bytes += p.data.size(); };
    if (!(*encoder)->encode(audio, count) || !(*encoder)->finish(count)) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  state.counters["realtime_factor"] = cpu.realtime_factor(kSeconds * static_cast<double>(state.iterations()));
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / kSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AacEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

rt::Task<std::uint64_t> feed(M4aAudioConsumer& consumer, const std::vector<float>& audio) {
  std::uint64_t allocations = 0;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ProcessedFrame frame;
    frame.samples = FrameSamples(std::span<const float>(audio.data() + i * 960, 960));
    frame.sequence = i;
    frame.start_sample = i * 480;
    const std::uint64_t before = t_allocations;
    auto op = consumer.consume(std::move(frame));
    co_await std::move(op);
    if (i >= 1000) allocations += t_allocations - before;
    // The writer catches up after every burst. Sleeping costs no CPU time.
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  auto flushed = consumer.flush();
  co_await std::move(flushed);
  co_return allocations;
}

void BM_M4aConsumer(benchmark::State& state) {
  const auto& audio = minute();
  const fs::path dir = fs::temp_directory_path() / ("palvren-bench-m4a-" + std::to_string(::getpid()));
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .name = "bench-m4a"});
  const auto coder = coder_of(state);
  double allocations_per_frame = 0;
  const bench::CpuClock cpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    M4aWriterOptions options;
    options.make_writer = [coder] { return media::make_m4a_writer(coder); };
    // Room for the whole minute: the feed runs faster than real time and must
    // not drop frames.
    M4aAudioConsumer consumer(dir / "bench.m4a", dir, 48000, 2, kFrames, std::move(options));
    const std::uint64_t allocations = runtime.block_on(feed(consumer, audio));
    allocations_per_frame = static_cast<double>(allocations) / static_cast<double>(kFrames - 1000);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["realtime_factor"] = cpu.realtime_factor(kSeconds * static_cast<double>(state.iterations()));
  state.counters["consume_allocations_per_frame"] = allocations_per_frame;
}
BENCHMARK(BM_M4aConsumer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_M4aGapEnd(benchmark::State& state) {
  const auto& audio = minute();
  const std::span<const float> second(audio.data(), 96000);
  const std::int64_t gap = state.range(0) * 60 * 48000;
  const fs::path dir = fs::temp_directory_path() / ("palvren-bench-m4a-gap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = media::make_m4a_writer();
    if (!writer->create(dir / "gap.m4a") || !writer->add_input({48000, 2, media::aac_bit_rate(2)}) ||
        !writer->start_writing() || !writer->append(second, 0)) {
      state.SkipWithError("writer failed");
      break;
    }
    state.ResumeTiming();
    writer->append(second, 48000 + gap);
    state.PauseTiming();
    writer->finish(2 * 48000 + gap);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_M4aGapEnd)->Arg(5)->Arg(60)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palvren::audio::macos
BENCHMARK_MAIN();
