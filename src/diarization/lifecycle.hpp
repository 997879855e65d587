#pragma once
// Starting and stopping speaker diarization for one recording.
//
// Until the diarization supervisor exists, start() starts nothing: the
// returned handle only carries the stop flag, and dropping it logs
// "[diarization] lifecycle stopped".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diarization/remote_speaker.hpp"

namespace palvren::diarization {

// The meeting client whose window names the active speaker.
enum class ClientTarget { Zoom, Meet, Teams, Browser };

// Which client holds the microphone now (none: no hint).
class MicPlatformHint {
 public:
  virtual ~MicPlatformHint() = default;
  virtual std::optional<ClientTarget> current() const = 0;
};

// The signed-in user's display name (the local participant is never the
// remote speaker).
class LocalUser {
 public:
  virtual ~LocalUser() = default;
  virtual std::optional<std::string> display_name() const = 0;
};

// One reading of a client's window for the active speaker.
class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  virtual std::optional<std::string> active_speaker() = 0;
};
using ReaderFactory = std::function<std::shared_ptr<AccessibilityReader>(ClientTarget)>;

using MetricAttributes = std::vector<std::pair<std::string, std::string>>;

// Metrics of the accessibility scans.
class DiarizationScanMetrics {
 public:
  virtual ~DiarizationScanMetrics() = default;
  virtual void record_scan(std::string_view meeting_client, std::string_view reading, std::chrono::milliseconds duration,
                           std::optional<std::uint64_t> nodes) = 0;
};

// Usage events of diarization.
class DiarizationMetrics {
 public:
  virtual ~DiarizationMetrics() = default;
  virtual void speaker_changed(std::string_view meeting_client) = 0;
};

// The handle of a running diarization; dropping it stops it.
class ActiveDiarization {
 public:
  explicit ActiveDiarization(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~ActiveDiarization();
  ActiveDiarization(ActiveDiarization&& other) noexcept : stop_(std::move(other.stop_)) {}
  ActiveDiarization& operator=(ActiveDiarization&& other) noexcept;
  ActiveDiarization(const ActiveDiarization&) = delete;
  ActiveDiarization& operator=(const ActiveDiarization&) = delete;

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  void stop();
  std::shared_ptr<std::atomic<bool>> stop_;
};

namespace lifecycle {

ActiveDiarization start(std::shared_ptr<MicPlatformHint> hint, std::shared_ptr<LocalUser> local_user,
                        ReaderFactory reader_for, std::shared_ptr<RemoteSpeaker> remote_speaker,
                        std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                        std::shared_ptr<DiarizationMetrics> metrics, std::chrono::milliseconds tick_interval,
                        std::chrono::milliseconds poll_interval);

}  // namespace lifecycle
}  // namespace palvren::diarization
