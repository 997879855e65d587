/*
 * Counts the frames it receives and logs the format of some of them, without keeping any audio.
 */
#include "audio/consumers/logging.hpp"

#include "logging/log.hpp"

namespace palvren::audio {
namespace {
constexpr std::string_view kTarget = "audio::consumers::logging";
}

LoggingConsumer::LoggingConsumer(std::string name, std::uint64_t log_interval)
    : name_(std::move(name)), log_interval_(log_interval) {}

rt::Task<void> LoggingConsumer::consume(ProcessedFrame frame) {
  std::uint64_t count = frame_count_.fetch_add(1);
  // fetch_add() returned the count before this frame, so an interval of 100 logs the 1st, 101st
  // and 201st. Zero skips the modulo, which would divide by zero.
  if (log_interval_ != 0) count %= log_interval_;
  if (count == 0) {
    log::info(kTarget, "[{}] Frame #{}: {} samples @ {}Hz, {}ch", name_, frame.sequence, frame.samples.size(),
              frame.sample_rate, frame.channels);
  }
  co_return;
}

rt::Task<void> LoggingConsumer::flush() {
  log::info(kTarget, "[{}] Flushed. Total frames: {}", name_, frame_count_.load());
  co_return;
}

rt::Task<void> LoggingConsumer::close() { co_return; }

}  // namespace palvren::audio
