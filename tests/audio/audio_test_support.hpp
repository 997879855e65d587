/*
 * Helpers that let audio tests run on one thread and read results back directly. ScopedLogCapture
 * and ManualRuntime each install themselves as process-wide state on construction and put null
 * back on destruction, not the earlier value, so keep one of each alive at a time. Coroutines go
 * through ManualRuntime::run, which returns when they finish; the log lines written meanwhile are
 * then searched by substring. SineSource and silence_packet build interleaved packets to feed in.
 */
#pragma once
// Fixtures of the audio tests: log capture, a recording consumer, synthetic
// packets and a deterministic runtime.

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/traits.hpp"
#include "audio/types.hpp"
#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

namespace palvren::audio::testing {

struct LogLine {
  std::string target;
  log::Level level;
  std::string message;
};

class LogCapture final : public log::Sink {
 public:
  // Accepts all targets and levels, so a test can check debug output without configuring the log.
  bool enabled(std::string_view, log::Level) const override { return true; }
  // The views are copied into owned strings, since the caller's text need not outlive the call.
  void write(std::string_view target, log::Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(target), level, std::string(message)});
  }
  // Returns a copy taken under the lock, so the caller can walk it while other threads still log.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose message contains `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts lines, not occurrences: a message holding the text twice adds 1.
    for (const auto& line : lines_) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // count takes the lock itself, and the mutex is not recursive, so never call this with the lock
  // held.
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.message.find(text) != std::string::npos) out.push_back(line.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Installs a capture for the lifetime of the object.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<LogCapture>()) { log::install(sink_); }
  ~ScopedLogCapture() { log::install(nullptr); }
  LogCapture& operator*() const { return *sink_; }
  LogCapture* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<LogCapture> sink_;
};

// Keeps every frame it consumes.
class RecordingConsumer final : public AudioConsumer {
 public:
  explicit RecordingConsumer(std::string name = "Recorder") : name_(std::move(name)) {}
  rt::Task<void> consume(ProcessedFrame frame) override {
    frames.push_back(std::move(frame));
    co_return;
  }
  std::string name() const override { return name_; }
  rt::Task<void> flush() override {
    ++flushes;
    co_return;
  }
  rt::Task<void> close() override {
    ++closes;
    co_return;
  }

  // Public and unguarded, so read them only after the tasks have finished.
  std::vector<ProcessedFrame> frames;
  int flushes = 0;
  int closes = 0;

 private:
  std::string name_;
};

// A continuous sine, cut into packets.
class SineSource {
 public:
  SineSource(double frequency, std::uint32_t rate, std::uint32_t channels, float amplitude, AudioSource source)
      : frequency_(frequency), rate_(rate), channels_(channels), amplitude_(amplitude), source_(source) {}

  // Time comes from the running position, so packets join without a jump in phase: at 48000 Hz the
  // second packet of 480 frames starts at 0.01 s.
  AudioPacket next(std::size_t frames) {
    AudioPacket p;
    p.samples.resize(frames * channels_);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(position_ + f) / rate_;
      const auto v = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * frequency_ * t));
      for (std::uint32_t c = 0; c < channels_; ++c) p.samples[f * channels_ + c] = v;
    }
    position_ += frames;
    p.sample_rate = rate_;
    p.channels = channels_;
    p.source = source_;
    // The position has already advanced, so the stamp marks the packet's end: 480 frames at 48000
    // Hz give 1,010,000,000 ns. Multiplying before dividing keeps the fraction of a second.
    p.timestamp_ns = 1'000'000'000ull + position_ * 1'000'000'000ull / rate_;
    return p;
  }
  std::uint64_t position() const { return position_; }

 private:
  double frequency_;
  std::uint32_t rate_;
  std::uint32_t channels_;
  double amplitude_;
  AudioSource source_;
  std::uint64_t position_ = 0;
};

// The timestamp stays 0 for each packet, unlike the advancing stamps of SineSource.
inline AudioPacket silence_packet(std::size_t frames, std::uint32_t rate, std::uint32_t channels, AudioSource source) {
  AudioPacket p;
  p.samples.assign(frames * channels, 0.0f);
  p.sample_rate = rate;
  p.channels = channels;
  p.source = source;
  p.timestamp_ns = 0;
  return p;
}

// A runtime without worker threads on a manual clock; it is the process
// default while the fixture lives.
struct ManualRuntime {
  // Must stay declared before the runtime, whose initializer reads it.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .clock = clock}};

  // Registers the address of a member, so the object must stay where it was built.
  ManualRuntime() { rt::Runtime::set_default(&runtime); }
  ~ManualRuntime() { rt::Runtime::set_default(nullptr); }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  void poll() { runtime.poll(); }
  void advance(rt::Duration d) { rt::testing::advance_and_poll(runtime, *clock, d); }
};

}  // namespace palvren::audio::testing
