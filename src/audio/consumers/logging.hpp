#pragma once
// A consumer that only logs: every n-th frame and the total at flush.

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/traits.hpp"

namespace palvren::audio {

class LoggingConsumer final : public AudioConsumer {
 public:
  // Logs every `log_interval`-th frame; 0 logs only the first one.
  LoggingConsumer(std::string name, std::uint64_t log_interval);

  rt::Task<void> consume(ProcessedFrame frame) override;
  std::string name() const override { return name_; }
  rt::Task<void> flush() override;
  rt::Task<void> close() override;

  std::uint64_t frame_count() const { return frame_count_.load(); }

 private:
  std::string name_;
  std::uint64_t log_interval_;
  std::atomic<std::uint64_t> frame_count_{0};
};

}  // namespace palvren::audio
