#pragma once
// Fixtures of the m4a tests: tone frames, a runtime with a worker, waits on
// log lines, tone energy, scripted writers.

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/macos/m4a_writer.hpp"
#include "audio/types.hpp"
#include "platform/media/media.hpp"
#include "runtime/runtime.hpp"

namespace palvren::audio::macos::testing {

namespace media = platform::media;
using audio::testing::LogCapture;
using audio::testing::ScopedLogCapture;

inline constexpr std::int64_t kAacFrame = 1024;

// A runtime with one worker; block_on waits for cross-thread replies.
struct WorkerRuntime {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .name = "m4a-test"}};
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
};

// 10 ms stereo frames: `left_hz` on the left channel, `right_hz` on the right
// (0: silence), continuing from frame `index`.
inline ProcessedFrame tone_frame(std::uint64_t index, double left_hz, double right_hz, float amplitude = 0.5f) {
  ProcessedFrame frame;
  frame.samples = FrameSamples(960);
  for (std::size_t i = 0; i < 480; ++i) {
    const double t = static_cast<double>(index * 480 + i) / 48000.0;
    frame.samples[2 * i] = left_hz > 0 ? amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t)) : 0.0f;
    frame.samples[2 * i + 1] =
        right_hz > 0 ? amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t)) : 0.0f;
  }
  frame.start_sample = index * 480;
  frame.sequence = index;
  return frame;
}

// Power of one channel at `hz` over frames [from, to) (Goertzel).
inline double tone_power(const media::DecodedPcm& pcm, int channel, double hz, std::size_t from, std::size_t to) {
  const double w = 2 * std::numbers::pi * hz / pcm.sample_rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = pcm.samples[i * pcm.channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double n = static_cast<double>(to - from);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

inline double rms(const media::DecodedPcm& pcm, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from * pcm.channels; i < to * pcm.channels; ++i) sum += pcm.samples[i] * pcm.samples[i];
  return std::sqrt(sum / static_cast<double>((to - from) * pcm.channels));
}

inline std::int64_t frames_of(const media::DecodedPcm& pcm) {
  return static_cast<std::int64_t>(pcm.samples.size() / pcm.channels);
}

// Waits until a log line contains `text` (generous limit: the suite runs in
// parallel and under the sanitizers).
inline bool wait_for_log(const LogCapture& logs, std::string_view text,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!logs.contains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A scripted writer for the consumer, with the record of what it was asked.
struct Scripted {
  std::shared_ptr<media::ScriptedAudioWriter::Record> record;
  std::function<std::unique_ptr<media::AudioFileWriter>()> factory;
};
inline Scripted scripted(media::ScriptedAudioWriter::Script script, bool real_file = false,
                         std::size_t hold_limit = media::kDefaultHoldLimit) {
  auto writer = std::make_shared<std::unique_ptr<media::AudioFileWriter>>(std::make_unique<media::ScriptedAudioWriter>(
      std::move(script), real_file ? media::make_m4a_writer(media::kDefaultAacCoder, hold_limit) : nullptr));
  auto record = static_cast<media::ScriptedAudioWriter&>(**writer).record();
  return {record, [writer] { return std::move(*writer); }};
}

}  // namespace palvren::audio::macos::testing
