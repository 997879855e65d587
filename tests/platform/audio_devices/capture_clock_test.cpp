#include "platform/audio_devices/capture_clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace palvren::platform::audio_devices {
namespace {

// Two streams of 10-ms buffers at 48 kHz, captured from the same moment:
// one is read as it goes, the other's first read finds a backlog waiting
// and delivers it at once (told how much waits behind each buffer, as the
// stream's buffer says, or not). Their capture times agree (once the backlog
// is read, when the wait is not told), keep rising, and no buffer is stamped
// as ending after its read (once the backlog is read, when it is not told).
TEST(CaptureClock, ABacklogAtTheFirstReadDoesNotPutTheStreamAhead) {
  constexpr std::uint64_t kStart = 5'000'000'000ULL;  // the capture of both streams' first frame
  constexpr std::uint64_t kBuffer = 10'000'000ULL;    // 10 ms
  constexpr std::uint64_t kReadLatency = 2'000'000ULL;
  struct Row {
    const char* name;
    int backlog;  // buffers the first read finds waiting
    bool told;    // the read says what waits behind each buffer
  };
  const Row rows[] = {
      {"no backlog", 0, true}, {"300 ms backlog", 30, true}, {"one buffer", 1, true}, {"300 ms, not told", 30, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureClock steady(48000), late(48000);
    std::vector<std::uint64_t> steady_at, late_at;
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t end = kStart + (i + 1) * kBuffer;  // when buffer i is complete
      steady_at.push_back(steady.stamp(480, end + kReadLatency));
      const std::uint64_t read = std::max(end, kStart + (row.backlog + 1) * kBuffer) + kReadLatency;
      const std::uint64_t waiting = row.told && i < row.backlog ? static_cast<std::uint64_t>(row.backlog - i) * 480 : 0;
      late_at.push_back(late.stamp(480, read, waiting));
      // (Not told, the backlog's buffers cannot both rise and end by the read.)
      if (row.told || i > row.backlog) {
        EXPECT_LE(late_at.back() + kBuffer, read) << i;
      }
      EXPECT_LE(steady_at.back() + kBuffer, end + kReadLatency) << i;
      if (i > 0) {
        EXPECT_GT(late_at[i], late_at[i - 1]) << i;
      }
    }
    for (int i = row.told ? 0 : row.backlog + 1; i < 200; ++i) {
      EXPECT_EQ(late_at[i], steady_at[i]) << i;
      // Placed at the latest that the reads allow: the reads' own latency late.
      EXPECT_EQ(steady_at[i], kStart + i * kBuffer + kReadLatency) << i;
    }
  }
}

// Reads that come later than usual do not move the count; only an earlier
// start than the count allows does.
TEST(CaptureClock, LateReadsKeepTheCount) {
  CaptureClock clock(1000);  // 1 frame = 1 ms
  EXPECT_EQ(clock.stamp(10, 1'010'000'000ULL), 1'000'000'000ULL);
  EXPECT_EQ(clock.stamp(10, 1'050'000'000ULL), 1'010'000'000ULL);  // read 30 ms late
  EXPECT_EQ(clock.stamp(10, 1'025'000'000ULL), 1'015'000'000ULL);  // the count was 5 ms ahead of this read
  EXPECT_EQ(clock.stamp(10, 1'040'000'000ULL), 1'025'000'000ULL);
}

}  // namespace
}  // namespace palvren::platform::audio_devices
