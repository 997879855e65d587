// The live-transcription stream's audio work: libopus alone at the stream's
// fixed settings (the floor), and the stream's whole path per 40 ms packet
// (float to 16-bit, packetiser, speaker resolution, MessagePack encoding).
// Both encode 60 s of speech-like stereo audio (1,500 packets) per
// iteration and report realtime_factor (seconds of audio per second of
// process CPU) and the allocations per 10 ms frame in the steady state.

#include <benchmark/benchmark.h>

#include <opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "allocation_counter.hpp"
#include "audio/sinks/network/encoder.hpp"
#include "audio/sinks/network/protocol.hpp"
#include "audio/types.hpp"
#include "cpu_time.hpp"

namespace {

using namespace palvren::audio;
using namespace palvren::audio::network;

constexpr std::size_t kFrames = 6000;  // 60 s of 10 ms frames
// A packet carries 40 ms, so it takes four 10 ms frames: 6,000 / 4 = 1,500 packets a minute.
constexpr std::size_t kPackets = kFrames / 4;

// A voiced tone with harmonics and a little noise, 48 kHz stereo.
const std::vector<float>& audio_60s() {
  // Built once, on the first call. Both benchmarks call this before they start their CPU clock, so
  // the synthesis never counts towards realtime_factor.
  static const std::vector<float> samples = [] {
    std::vector<float> out(kFrames * kFrameValues);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < kFrames * kFrameSampleFrames; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double f0 = 140.0 + 20.0 * std::sin(2 * std::numbers::pi * 0.5 * t);
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
      // A linear congruential step that relies on unsigned wrap-around. With the fixed start value
      // each run encodes the same samples, so results can be compared between runs.
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits of the seed over 2^24 give a value in [0, 1), so the noise stays within
      // 0.005 of zero. The six harmonics sum to at most 2.45, times 0.2 is 0.49, so the signal
      // stays below full scale and the 16-bit conversion has nothing to clip.
      v = 0.2 * v + 0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
      out[2 * i] = static_cast<float>(v);
      out[2 * i + 1] = static_cast<float>(0.8 * v);
    }
    return out;
  }();
  return samples;
}

// The count arrives in thousandths so that the callers' integer division keeps three decimals:
// 1,500 allocations in an iteration become 1,500 * 1000 / 6000 = 250, reported as 0.25 per frame.
void report(benchmark::State& state, const bench::CpuClock& cpu, std::uint64_t allocations_per_frame_x1000) {
  state.counters["realtime_factor"] = cpu.realtime_factor(60.0 * static_cast<double>(state.iterations()));
  state.counters["allocations_per_frame"] = static_cast<double>(allocations_per_frame_x1000) / 1000.0;
}

void BM_OpusEncode(benchmark::State& state) {
  const auto& audio = audio_60s();
  std::vector<std::int16_t> pcm(audio.size());
  // Converted once before the clock starts, so that the loop measures opus_encode and nothing
  // else.
  convert_f32_to_i16(audio, pcm);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  std::vector<unsigned char> out(8000);
  std::uint64_t allocations = 0;
  const bench::CpuClock cpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const auto before = bench::allocations();
    for (std::size_t p = 0; p < kPackets; ++p) {
      // opus_encode takes its frame size per channel: 1,920 samples are 40 ms at 48 kHz. The
      // buffer is interleaved stereo, so the pointer moves by 3,840 values a packet.
      const int n = opus_encode(encoder, pcm.data() + p * 3840, 1920, out.data(), static_cast<opus_int32>(out.size()));
      benchmark::DoNotOptimize(n);
    }
    // Overwritten on every pass, so the report shows the last iteration, after any one-time growth
    // of buffers in the first.
    allocations = bench::allocations() - before;
  }
  opus_encoder_destroy(encoder);
  report(state, cpu, allocations * 1000 / kFrames);
}
BENCHMARK(BM_OpusEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StreamEncode(benchmark::State& state) {
  const auto& audio = audio_60s();
  auto opus = OpusState::create();
  if (!opus) {
    state.SkipWithError(opus.error().c_str());
    return;
  }
  std::vector<std::int16_t> pcm;
  pcm.reserve(kFrameValues);
  const std::string mic = "Ana Example";
  const std::string fallback = "System Audio";
  const std::optional<std::string> lang = "en";
  std::size_t bytes = 0;
  std::uint64_t allocations = 0;
  const bench::CpuClock cpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const auto before = bench::allocations();
    for (std::size_t f = 0; f < kFrames; ++f) {
      convert_f32_to_i16(std::span<const float>(audio.data() + f * kFrameValues, kFrameValues), pcm);
      auto packet = opus->push_frame(pcm);
      // Most frames only fill up the pending packet. Everything below therefore runs once per
      // finished packet, not once per frame.
      if (!packet) continue;
      // The source changes every 400 frames, which is 4 s: frames 0 to 399 are the microphone, 400
      // to 799 the system audio.
      const bool system = (f / 400) % 2 == 1;
      std::string system_name = resolve_system_speaker(std::optional<std::string>("Bob Remote"), fallback, mic);
      auto speakers = build_speakers(system ? AudioSource::SystemAudio : AudioSource::Microphone, mic, system_name,
                                     1'700'000'000'000 + static_cast<std::int64_t>(f) * 10);
      auto request = build_audio_message("mixed", std::move(*packet), std::move(speakers), lang, 2);
      auto encoded = encode_msgpack(request);
      bytes += encoded ? encoded->size() : 0;
    }
    allocations = bench::allocations() - before;
  }
  benchmark::DoNotOptimize(bytes);
  report(state, cpu, allocations * 1000 / kFrames);
}
BENCHMARK(BM_StreamEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
