#pragma once
// Speaker adapters: a poller thread reads one client every poll interval, a
// bridge thread carries its readings into the task runtime, and a
// forwarding task writes them into the remote-speaker slot.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "diarization/accessibility/tree.hpp"
#include "diarization/deps.hpp"
#include "diarization/probe.hpp"
#include "diarization/remote_speaker.hpp"
#include "diarization/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace palvren::diarization {

inline constexpr std::chrono::milliseconds kSleepSlice{50};

// Sleeps one slice (tests count or hold the slices).
using SliceSleep = std::function<void(std::chrono::milliseconds)>;
// Sleeps `interval` in slices of at most 50 ms, checking `stop` before each
// slice and leaving as soon as it is set. A zero interval does not sleep.
void sleep_in_slices(std::chrono::milliseconds interval, const std::atomic<bool>& stop, const SliceSleep& sleep);

// Starts a named thread. Linux keeps 15 bytes of a thread's name: the OS
// gets a shortened form ("diarization-" becomes "diar-"); logs and tests use
// the full one. An empty thread when it could not be started (logged by the
// caller from `error`).
std::thread start_named_thread(const std::string& name, std::function<void()> body, std::string& error);
std::string os_thread_name(const std::string& name);

// A thread whose uncaught failure is kept for the join.
struct WorkerThread {
  std::thread thread;
  std::shared_ptr<std::optional<std::string>> failure;
};

class WorkerGuard {
 public:
  WorkerGuard() = default;
  WorkerGuard(std::shared_ptr<std::atomic<bool>> stop, std::optional<WorkerThread> poller,
              std::optional<WorkerThread> bridge);
  WorkerGuard(WorkerGuard&& other) noexcept;
  WorkerGuard& operator=(WorkerGuard&& other) noexcept;
  ~WorkerGuard();
  // Sets the stop flag, then joins the poller and then the bridge.
  void reset();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<WorkerThread> poller_;
  std::optional<WorkerThread> bridge_;
};

struct SpeakerReadingStream {
  rt::mpsc::Receiver<SpeakerReading> readings;
  WorkerGuard guard;
};

// What a poller polls, made on the poller thread.
struct PolledIdentifier {
  std::unique_ptr<SpeakerIdentifier> identifier;
  std::function<accessibility::WalkStats()> take_walk_stats;
};
using MakeIdentifier = std::function<PolledIdentifier()>;

SpeakerReadingStream spawn_polling_source(const std::string& thread_name, std::chrono::milliseconds poll_interval,
                                          DiarizationClient client,
                                          std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                                          MakeIdentifier make_identifier, SliceSleep sleep = {});
SpeakerReadingStream spawn_identifier_source(DiarizationClient client,
                                             std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                                             MakeIdentifier make_identifier, std::chrono::milliseconds poll_interval,
                                             SliceSleep sleep = {});
// The asynchronous end of the poller's channel, fed by the bridge thread.
std::pair<rt::mpsc::Receiver<SpeakerReading>, std::optional<WorkerThread>> channel_to_stream(
    rt::mpsc::Receiver<SpeakerReading> poller_readings);

// A reader paired with a signal: a tree goes to the signal (a name gives
// Speaker, none Indeterminate); Unavailable and PermissionDenied pass.
class SignalSpeakerIdentifier final : public SpeakerIdentifier {
 public:
  SignalSpeakerIdentifier(std::unique_ptr<accessibility::AccessibilityReader> reader,
                          std::unique_ptr<SpeakerSignal> signal)
      : reader_(std::move(reader)), signal_(std::move(signal)) {}
  SpeakerReading find_current_speaker() override;
  accessibility::AccessibilityReader& reader() { return *reader_; }

 private:
  std::unique_ptr<accessibility::AccessibilityReader> reader_;
  std::unique_ptr<SpeakerSignal> signal_;
};

// Zoom: the local user's name and a reader for the Zoom target.
std::unique_ptr<SignalSpeakerIdentifier> make_zoom_speaker_identifier(
    std::string local_user_name, std::unique_ptr<accessibility::AccessibilityReader> reader);

// What an adapter is started from.
struct AdapterContext {
  std::shared_ptr<LocalUser> local_user;
  accessibility::ReaderFactory reader_factory;
  std::shared_ptr<DiarizationScanMetrics> scan_metrics;
  std::shared_ptr<DiarizationMetrics> metrics;
  RemoteSpeaker remote_speaker;
  std::chrono::milliseconds poll_interval{500};
  // The run's right to write the slot.
  SpeakerClaim claim;
  // The runtime the forwarding task runs on (null: the current one).
  rt::Runtime* runtime = nullptr;
  SliceSleep sleep;
};

class AdapterHandle {
 public:
  AdapterHandle(RemoteSpeaker slot, SpeakerClaim claim, rt::Runtime& runtime, rt::JoinHandle<void> task,
                WorkerGuard guard);
  AdapterHandle(AdapterHandle&& other) noexcept;
  // Stops the adapter held before.
  AdapterHandle& operator=(AdapterHandle&& other) noexcept;
  ~AdapterHandle();
  // Aborts the forwarding task and waits for its end, empties the slot,
  // then stops and joins the poller and bridge, all on the calling thread
  // (never a runtime worker). A second call does nothing.
  void stop();

 private:
  RemoteSpeaker slot_;
  SpeakerClaim claim_;
  rt::Runtime* runtime_;
  std::optional<rt::JoinHandle<void>> task_;
  WorkerGuard guard_;
};

// Spawns forward_to_remote_speaker on the runtime; the threads' guard stays
// with the handle, so that they are never joined on a runtime worker.
AdapterHandle spawn_adapter(RemoteSpeaker slot, SpeakerClaim claim, rt::Runtime& runtime,
                            SpeakerReadingStream stream);

std::optional<AdapterHandle> spawn_zoom_diarization(const AdapterContext& context);
std::optional<AdapterHandle> spawn_teams_diarization(const AdapterContext& context, TeamsSurface surface);
std::optional<AdapterHandle> spawn_meet_diarization(const AdapterContext& context);

}  // namespace palvren::diarization
