#include "diarization/lifecycle.hpp"

#include <pthread.h>

#include <thread>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace palvren::diarization {
namespace {

constexpr const char* kTarget = "palvren_desktop::diarization::lifecycle";

}  // namespace

ActiveDiarization::~ActiveDiarization() { stop(); }

ActiveDiarization& ActiveDiarization::operator=(ActiveDiarization&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void ActiveDiarization::stop() {
  if (!stop_) return;
  stop_->store(true);
  stop_.reset();
  log::info(kTarget, "[diarization] lifecycle stopped");
}

SpawnAdapterRunner::SpawnAdapterRunner(AdapterContext context, std::shared_ptr<const std::atomic<bool>> stop_flag)
    : context_(std::move(context)), stop_flag_(std::move(stop_flag)) {}

SpawnAdapterRunner::~SpawnAdapterRunner() { stop(); }

void SpawnAdapterRunner::start(const DiarizationTarget& target) {
  stop();
  // A run that was told to stop during its last walk starts nothing more.
  if (stop_flag_ && stop_flag_->load()) return;
  log::info(kTarget, "[diarization] lifecycle starting adapter for {}", to_string(target));
  std::optional<AdapterHandle> started;
  switch (target.kind) {
    case DiarizationTarget::Kind::Zoom: started = spawn_zoom_diarization(context_); break;
    case DiarizationTarget::Kind::Meet: started = spawn_meet_diarization(context_); break;
    case DiarizationTarget::Kind::Teams: started = spawn_teams_diarization(context_, target.surface); break;
  }
  if (started) adapter_.emplace(std::move(*started));
}

void SpawnAdapterRunner::stop() {
  if (!adapter_) return;
  std::optional<AdapterHandle> adapter = std::move(adapter_);
  adapter_.reset();
  log::info(kTarget, "[diarization] lifecycle stopping active adapter");
  adapter->stop();
}

namespace lifecycle::supervisor {

void run(MeetingProbe& probe, AdapterRunner& runner, const std::atomic<bool>& stop,
         std::chrono::milliseconds tick_interval, const SliceSleep& sleep) {
  if (stop.load()) {
    runner.stop();
    return;
  }
  std::optional<DiarizationTarget> current;
  std::uint32_t missed = 0;
  for (;;) {
    std::optional<DiarizationTarget> answer = probe.detect(current);
    if (!answer) {
      if (current && ++missed >= kMissedTickLimit) {
        log::debug(kTarget, "[diarization] Meeting Grid not observed for {} ticks, tearing down diarization.",
                   kMissedTickLimit);
        runner.stop();
        missed = 0;
        current.reset();
      }
    } else if (!current || !current->same_kind(*answer)) {
      if (!stop.load()) runner.start(*answer);
      missed = 0;
      current = answer;
    } else {
      missed = 0;
    }
    sleep_in_slices(tick_interval, stop, sleep);
    if (stop.load()) break;
  }
  runner.stop();
}

}  // namespace lifecycle::supervisor

namespace lifecycle {

namespace {

// Gives the calling thread the supervisor's name for as long as it lives,
// then the name it had (a thread of the runtime's blocking pool).
class ThreadName {
 public:
  explicit ThreadName(const std::string& name) {
    ::pthread_getname_np(::pthread_self(), previous_, sizeof previous_);
    ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
  }
  ~ThreadName() { ::pthread_setname_np(::pthread_self(), previous_); }
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;

 private:
  char previous_[16] = {};
};

// Asks `probe`, unless the runtime has shut down: then the run is told to
// stop.
class WatchedProbe final : public MeetingProbe {
 public:
  WatchedProbe(std::unique_ptr<MeetingProbe> probe, std::function<bool()> runtime_ended)
      : probe_(std::move(probe)), runtime_ended_(std::move(runtime_ended)) {}
  std::optional<DiarizationTarget> detect(std::optional<DiarizationTarget> current) override {
    if (runtime_ended_()) return std::nullopt;
    return probe_->detect(std::move(current));
  }

 private:
  std::unique_ptr<MeetingProbe> probe_;
  std::function<bool()> runtime_ended_;
};

}  // namespace

ActiveDiarization start_with(SupervisorDeps deps, SupervisorHooks hooks) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The claim is taken here, on the caller's thread, so that an earlier
  // run that is still winding down can no longer touch the slot.
  const SpeakerClaim claim = deps.remote_speaker.claim();
  rt::Runtime* runtime = hooks.runtime ? hooks.runtime : rt::Runtime::try_current();
  if (runtime != nullptr && runtime->is_shut_down()) {
    log::warn(kTarget, "[diarization] failed to spawn lifecycle supervisor: {}", "the runtime has shut down");
    return ActiveDiarization();
  }
  // With a runtime the supervisor runs on its blocking pool: the runtime's
  // end waits for it, and it leaves within a slice once the runtime has
  // shut down, so that neither it nor its adapter ever reaches a runtime
  // that is gone.
  std::function<bool()> runtime_ended = [runtime, stop] {
    if (runtime == nullptr || !runtime->is_shut_down()) return false;
    stop->store(true);
    return true;
  };
  auto body = [deps = std::move(deps), hooks = std::move(hooks), stop, claim, runtime, runtime_ended]() mutable {
    {
      SliceSleep sleep = [inner = hooks.sleep, runtime_ended](std::chrono::milliseconds slice) {
        if (runtime_ended()) return;
        if (inner) {
          inner(slice);
        } else {
          std::this_thread::sleep_for(slice);
        }
      };
      std::unique_ptr<MeetingProbe> probe = std::make_unique<WatchedProbe>(
          hooks.make_probe ? hooks.make_probe(deps.mic_platform_hint, deps.reader_factory)
                           : std::make_unique<AxMeetingProbe>(deps.mic_platform_hint, deps.reader_factory),
          runtime_ended);
      AdapterContext context{deps.local_user,     deps.reader_factory, deps.scan_metrics, deps.metrics,
                             deps.remote_speaker, deps.poll_interval,  claim,             runtime,
                             sleep};
      SpawnAdapterRunner runner(std::move(context), stop);
      supervisor::run(*probe, runner, *stop, deps.tick_interval, sleep);
    }
    deps = {};
    if (hooks.on_exit) hooks.on_exit();
  };
  if (runtime != nullptr) {
    (void)runtime->spawn_blocking([body = std::move(body)]() mutable {
      ThreadName name("diarization-lifecycle");
      body();
    });
  } else {
    // No runtime: no adapter can start, and there is no runtime to outlive.
    std::string error;
    std::thread thread = start_named_thread("diarization-lifecycle", std::move(body), error);
    if (!thread.joinable()) {
      log::warn(kTarget, "[diarization] failed to spawn lifecycle supervisor: {}", error);
      return ActiveDiarization();
    }
    thread.detach();
  }
  log::info(kTarget, "[diarization] lifecycle started - watching for a live meeting");
  return ActiveDiarization(std::move(stop));
}

ActiveDiarization start(std::shared_ptr<MicPlatformHint> hint, std::shared_ptr<LocalUser> local_user,
                        ReaderFactory reader_for, std::shared_ptr<RemoteSpeaker> remote_speaker,
                        std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                        std::shared_ptr<DiarizationMetrics> metrics, std::chrono::milliseconds tick_interval,
                        std::chrono::milliseconds poll_interval) {
  SupervisorDeps deps;
  deps.mic_platform_hint = std::move(hint);
  deps.reader_factory = std::move(reader_for);
  deps.local_user = std::move(local_user);
  deps.scan_metrics = std::move(scan_metrics);
  deps.metrics = std::move(metrics);
  deps.remote_speaker = remote_speaker ? *remote_speaker : RemoteSpeaker();
  deps.poll_interval = poll_interval;
  deps.tick_interval = tick_interval;
  return start_with(std::move(deps), {});
}

}  // namespace lifecycle
}  // namespace palvren::diarization
