#pragma once
// Speaker diarization for one recording: a supervisor thread asks the
// meeting probe every tick which client shows a live meeting and starts,
// switches or stops the one speaker adapter that keeps the remote-speaker
// slot current. Dropping the handle stops it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diarization/accessibility/tree.hpp"
#include "diarization/deps.hpp"
#include "diarization/probe.hpp"
#include "diarization/remote_speaker.hpp"
#include "diarization/source.hpp"

namespace palvren::rt {
class Runtime;
}

namespace palvren::diarization {

using accessibility::ReaderFactory;

inline constexpr std::uint32_t kMissedTickLimit = 60;

struct SupervisorDeps {
  std::shared_ptr<MicPlatformHint> mic_platform_hint;
  ReaderFactory reader_factory;
  std::shared_ptr<LocalUser> local_user;
  std::shared_ptr<DiarizationScanMetrics> scan_metrics;
  std::shared_ptr<DiarizationMetrics> metrics;
  RemoteSpeaker remote_speaker;
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds tick_interval{500};
};

// The handle of a running diarization; dropping it stops it. A handle that
// is false (no stop flag) means the supervisor could not be started.
class ActiveDiarization {
 public:
  ActiveDiarization() = default;
  explicit ActiveDiarization(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~ActiveDiarization();
  ActiveDiarization(ActiveDiarization&& other) noexcept : stop_(std::move(other.stop_)) {}
  ActiveDiarization& operator=(ActiveDiarization&& other) noexcept;
  ActiveDiarization(const ActiveDiarization&) = delete;
  ActiveDiarization& operator=(const ActiveDiarization&) = delete;

  explicit operator bool() const { return stop_ != nullptr; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  void stop();
  std::shared_ptr<std::atomic<bool>> stop_;
};

// How the supervisor drives adapters.
class AdapterRunner {
 public:
  virtual ~AdapterRunner() = default;
  virtual void start(const DiarizationTarget& target) = 0;
  virtual void stop() = 0;
};

class SpawnAdapterRunner final : public AdapterRunner {
 public:
  // `stop_flag`: the run's flag; no adapter starts once it is set.
  SpawnAdapterRunner(AdapterContext context, std::shared_ptr<const std::atomic<bool>> stop_flag);
  ~SpawnAdapterRunner() override;
  void start(const DiarizationTarget& target) override;
  void stop() override;
  bool running() const { return adapter_.has_value(); }

 private:
  AdapterContext context_;
  std::shared_ptr<const std::atomic<bool>> stop_flag_;
  std::optional<AdapterHandle> adapter_;
};

namespace lifecycle {

// Test seams of a run; the defaults are the real ones.
struct SupervisorHooks {
  // Sleeps one slice of the supervisor's and the poller's sleeps.
  SliceSleep sleep;
  // Called on the supervisor thread as its last act.
  std::function<void()> on_exit;
  // The probe in place of AxMeetingProbe.
  std::function<std::unique_ptr<MeetingProbe>(std::shared_ptr<MicPlatformHint>, const ReaderFactory&)> make_probe;
  // The runtime of the forwarding tasks (null: the caller's current one).
  rt::Runtime* runtime = nullptr;
};

// Starts the supervisor "diarization-lifecycle" on the blocking pool of the
// runtime (hooks.runtime, or the caller's current one): it ends when its
// handle is dropped or the runtime shuts down, and the runtime's end waits
// for it. Without a runtime it runs on a thread of its own. Missing
// dependencies are tolerated: no hint counts as no meeting application, no
// reader factory gives readers that find no client, no user starts no Zoom
// adapter, no metrics record nothing. The run claims the slot (emptying
// it); an earlier run still stopping can no longer write it.
ActiveDiarization start(std::shared_ptr<MicPlatformHint> hint, std::shared_ptr<LocalUser> local_user,
                        ReaderFactory reader_for, std::shared_ptr<RemoteSpeaker> remote_speaker,
                        std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                        std::shared_ptr<DiarizationMetrics> metrics, std::chrono::milliseconds tick_interval,
                        std::chrono::milliseconds poll_interval);
ActiveDiarization start_with(SupervisorDeps deps, SupervisorHooks hooks);

}  // namespace lifecycle

namespace lifecycle::supervisor {

// The supervisor loop, until `stop` is set; stops the runner at the end.
void run(MeetingProbe& probe, AdapterRunner& runner, const std::atomic<bool>& stop,
         std::chrono::milliseconds tick_interval, const SliceSleep& sleep);

}  // namespace lifecycle::supervisor
}  // namespace palvren::diarization
