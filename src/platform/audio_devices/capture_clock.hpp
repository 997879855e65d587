#pragma once
// Capture times of one record stream on the host's monotonic clock.

#include <cstdint>

namespace palvren::platform::audio_devices {

// The time each buffer's first frame was captured, counted from the frames
// the stream delivered and bounded by when each buffer was read: a buffer
// read at `now`, with more audio already waiting behind it, ends no later
// than `now` less that audio. The count starts from the earliest start that
// every read allows, so a backlog that waits at the first read is placed
// where it was captured instead of running the stream's times ahead of the
// reads (and of another stream's). Times keep rising.
class CaptureClock {
 public:
  explicit CaptureClock(double sample_rate) : rate_(sample_rate > 0 ? sample_rate : 1.0) {}

  // The capture time of the first of `frames` frames read at `now_ns`,
  // with `queued` frames waiting after them.
  std::uint64_t stamp(std::uint64_t frames, std::uint64_t now_ns, std::uint64_t queued = 0) {
    const std::uint64_t before = to_ns(delivered_);
    const std::uint64_t through = to_ns(delivered_ + frames + queued);
    // The latest start that lets what was delivered and waits end by now.
    const std::uint64_t latest_start = now_ns > through ? now_ns - through : 0;
    if (delivered_ == 0 || latest_start < start_) start_ = latest_start;
    delivered_ += frames;
    std::uint64_t at = start_ + before;
    if (stamped_ && at <= last_) at = last_ + 1;
    stamped_ = true;
    last_ = at;
    return at;
  }

 private:
  std::uint64_t to_ns(std::uint64_t frames) const {
    return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / rate_);
  }

  double rate_;
  std::uint64_t start_ = 0;      // the capture time of the stream's first frame
  std::uint64_t delivered_ = 0;  // frames
  std::uint64_t last_ = 0;       // the last time given
  bool stamped_ = false;
};

}  // namespace palvren::platform::audio_devices
