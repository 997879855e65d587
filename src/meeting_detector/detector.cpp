/*
 * Watches the microphone switch on and off and sends an event for each application that starts or
 * stops holding it. run waits on the listener; an on edge must outlast a settle delay and an off
 * edge a grace period before either is acted on. notified_ records the announced holders by pid,
 * and sync_notified_with_current and emit_all_stopped change it as they send, so that a holder is
 * not announced twice. While the microphone stays on, a periodic resync finds holders that changed
 * without an edge. Another thread can end a wait through wake, which shares its state with run
 * under wake_mutex_.
 */
#include "meeting_detector/detector.hpp"

#include "logging/log.hpp"

namespace palvren::meeting_detector {
namespace {

constexpr std::string_view kTarget = "macos::meeting_detector";
constexpr std::string_view kDisconnected = "Microphone listener channel disconnected – exiting detector loop.";

std::string holder_name(const DetectedApp& app) {
  return app.owner_name ? *app.owner_name : std::string(meeting_detection::display_name(app.app));
}

// A null flag counts as not set.
bool set(const StopFlag& flag) { return flag && flag->load(); }

// The wait of an idle detector on real time (it ends at the next change or
// stop; this only bounds it).
constexpr rt::Duration kIdleWait = std::chrono::hours(1);

}  // namespace

// Lower ranks win in settle_delay, and only the order of the numbers matters there. Unknown has no
// rank and is passed over.
std::optional<int> holder_rank(TrackedApplications app) {
  switch (app) {
    case TrackedApplications::Zoom: return 0;
    case TrackedApplications::Meet: return 1;
    case TrackedApplications::Teams: return 2;
    case TrackedApplications::FaceTime: return 3;
    case TrackedApplications::Chrome:
    case TrackedApplications::Edge: return 4;
    case TrackedApplications::Safari:
    case TrackedApplications::Firefox: return 5;
    case TrackedApplications::Discord: return 6;
    case TrackedApplications::Slack: return 7;
    case TrackedApplications::Other: return 254;
    case TrackedApplications::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

// The best-ranked holder alone chooses the delay: Slack (7) beside Zoom (0) gives settle_default,
// while Slack alone gives settle_chat. A null list stands for a failed snapshot and is treated
// like an empty one. With equal ranks the first holder stays.
rt::Duration settle_delay(const DetectorTiming& timing, const DetectedApps* holders) {
  if (holders == nullptr || holders->empty()) return timing.settle_unknown;
  const DetectedApp* best = nullptr;
  int best_rank = 0;
  for (const auto& [pid, app] : *holders) {
    const auto rank = holder_rank(app.app);
    if (!rank) continue;
    if (best == nullptr || *rank < best_rank) {
      best = &app;
      best_rank = *rank;
    }
  }
  if (best == nullptr) return timing.settle_unknown;
  if (best->app == TrackedApplications::Discord || best->app == TrackedApplications::Slack) return timing.settle_chat;
  return timing.settle_default;
}

// attribution_ is built from platform_, so platform_ must be declared before it in the class;
// members are initialised in declaration order.
MacosMeetingDetector::MacosMeetingDetector(DetectorPlatform platform, rt::mpsc::Sender<MicActivityEvent> events)
    : platform_(std::move(platform)),
      attribution_(platform_.hardware, platform_.processes, platform_.elements, platform_.trust),
      event_tx_(std::move(events)) {}

// The result is dropped on purpose: callers update notified_ whether or not the event was
// accepted.
void MacosMeetingDetector::send(MicActivityEvent event) { (void)event_tx_.try_send(std::move(event)); }

void MacosMeetingDetector::sync_notified_with_current(std::int32_t own_pid) {
  auto snapshot = attribution_.tracked_processes_using_input(own_pid);
  // A failed snapshot has an empty list. Going on with it would report every holder as released.
  if (snapshot.kind == InputSnapshot::Kind::Failed) {
    log::warn(kTarget, "[meeting-detector] CoreAudio process-input snapshot failed (status={}); preserving cache.",
              snapshot.status);
    return;
  }
  std::set<std::uint32_t> current;
  for (const auto& [pid, app] : snapshot.apps) current.insert(pid);
  // The pids are collected first because removing entries inside the loop over notified_ would
  // invalidate its iterator. Releases go out before starts, so in a handover the old holder leaves
  // before the new one arrives.
  std::vector<std::uint32_t> gone;
  for (const auto& [pid, app] : notified_) {
    if (!current.contains(pid)) gone.push_back(pid);
  }
  for (std::uint32_t pid : gone) {
    // extract removes the entry but keeps its value alive in the node for the log line and the
    // event.
    auto node = notified_.extract(pid);
    const DetectedApp& app = node.mapped();
    log::info(kTarget, "Microphone released by {} (pid={}).", holder_name(app), pid);
    send(MicActivityEvent::stopped(pid, app.app, app.owner_name));
  }
  for (auto& [pid, app] : snapshot.apps) {
    // Holders are compared by pid alone. A browser announced as Chrome that later shows a Meet
    // window keeps its first record, so its Stopped event names the same application as its
    // Started event.
    if (notified_.contains(pid)) continue;
    log::info(kTarget, "Microphone in use by {} (pid={}).", holder_name(app), pid);
    send(MicActivityEvent::started(pid, app));
    notified_.emplace(pid, app);
  }
}

// nullopt means that nobody is known to hold the microphone, so all recorded holders are released.
// With a set, those in it stay recorded; holders new to the set are not announced here.
void MacosMeetingDetector::emit_all_stopped(const std::optional<std::set<std::uint32_t>>& still_holding) {
  std::vector<std::uint32_t> gone;
  for (const auto& [pid, app] : notified_) {
    if (!still_holding || !still_holding->contains(pid)) gone.push_back(pid);
  }
  for (std::uint32_t pid : gone) {
    auto node = notified_.extract(pid);
    send(MicActivityEvent::stopped(pid, node.mapped().app, node.mapped().owner_name));
  }
}

// Works before or after run has stored the interrupter. An early call leaves woken_ set, and run
// then interrupts its own receiver; the mutex keeps a call from falling between the two steps.
void MacosMeetingDetector::wake() {
  std::lock_guard lock(wake_mutex_);
  woken_ = true;
  if (interrupt_waits_) interrupt_waits_();
}

void MacosMeetingDetector::run(StopFlag stop, StopFlag run_stop) {
  log::info(kTarget, "MacosMeetingDetector thread started.");
  auto& clock = *platform_.clock;
  const auto& timing = platform_.timing;
  auto listener = create_mic_listener(platform_.hardware, platform_.clock, platform_.waits);
  auto& rx = listener.receiver;
  {
    std::lock_guard lock(wake_mutex_);
    interrupt_waits_ = rx.interrupter();
    if (woken_) interrupt_waits_();
  }
  const std::int32_t own_pid = platform_.own_pid;

  // Baseline: what the microphone does when the detector starts is not an
  // edge.
  bool active = false;
  // The deadline is fixed once, so a stream of changes cannot prolong the baseline. The last value
  // received becomes the starting state.
  const auto baseline_end = clock.now() + timing.baseline;
  for (;;) {
    auto got = rx.recv_until(baseline_end);
    if (got.outcome != ActivityReceiver::Outcome::Value) break;
    active = got.value;
  }
  if (active) log::info(kTarget, "Mic was already active when the detector started; treated as baseline (no notification).");
  auto last_resync = clock.now();

  auto resync_check = [&] {
    if (clock.now() - last_resync >= timing.resync_period) {
      // Stamped before the snapshot, so the time it takes counts towards the next period.
      last_resync = clock.now();
      sync_notified_with_current(own_pid);
    }
  };

  for (;;) {
    // The stop flags are looked at on every pass: frequent change events
    // must not keep the detector alive after sign-out.
    if (set(stop) || set(run_stop)) {
      log::info(kTarget, "MacosMeetingDetector shutting down.");
      break;
    }
    // While no microphone runs a timed-out wait only looks at the stop
    // flags, and setting one wakes the wait: on real time it lasts until the
    // microphone changes or a stop comes, so that an idle detector does not
    // wake every second.
    const bool untimed = !active && clock.steady_time();
    auto got = rx.recv_until(clock.now() + (untimed ? kIdleWait : timing.receive_timeout));
    if (got.outcome == ActivityReceiver::Outcome::Disconnected) {
      log::error(kTarget, "{}", kDisconnected);
      if (platform_.report_failure) platform_.report_failure(kDisconnected);
      break;
    }
    if (got.outcome == ActivityReceiver::Outcome::Timeout) {
      // Checked again because a stop may be what ended the wait; this leaves without another
      // resync.
      if (set(stop) || set(run_stop)) {
        log::info(kTarget, "MacosMeetingDetector shutting down.");
        break;
      }
      if (active) resync_check();
      continue;
    }
    // A repeated on value is not an edge, but it is a chance to run a resync that is due, even if
    // frequent changes keep the wait from timing out.
    if (got.value && active) {
      resync_check();
      continue;
    }
    if (!got.value && !active) continue;
    if (got.value) {
      // On edge: settle, then announce.
      auto snapshot = attribution_.tracked_processes_using_input(own_pid);
      const auto delay = settle_delay(
          timing, snapshot.kind == InputSnapshot::Kind::Failed ? nullptr : &snapshot.apps);
      snapshot = {};
      const auto settle_end = clock.now() + delay;
      bool settled = false;
      for (;;) {
        // Further on values keep the loop going but do not move settle_end. This test ends it on
        // time even when values keep arriving.
        if (clock.now() >= settle_end) {
          settled = true;
          break;
        }
        auto during = rx.recv_until(settle_end);
        if (during.outcome == ActivityReceiver::Outcome::Timeout) {
          settled = true;
          break;
        }
        if (during.outcome == ActivityReceiver::Outcome::Disconnected) break;
        if (!during.value) break;
      }
      if (settled) {
        sync_notified_with_current(own_pid);
        active = true;
      } else {
        // The microphone went off, or the listener was lost, before settling. Nothing was
        // announced for this edge, so no Stopped event is due.
        active = false;
      }
      // The sync has just run, so the period starts anew; the check that follows acts only if the
      // period has already passed, as with a period of zero.
      last_resync = clock.now();
      if (active) resync_check();
      continue;
    }
    // Off edge: believed only after the grace period.
    sleep_until(clock, platform_.waits, clock.now() + timing.off_grace);
    // Empties the queue without waiting and keeps only the newest value. On, off, on ends as on,
    // so active stays true and the off edge is ignored. An empty queue leaves the original off
    // standing.
    std::optional<bool> last;
    for (;;) {
      auto waiting = rx.try_recv();
      if (waiting.outcome != ActivityReceiver::Outcome::Value) break;
      last = waiting.value;
    }
    if (last && *last) {
      resync_check();
      continue;
    }
    log::info(kTarget, "Microphone no longer in use. Resetting notification state.");
    auto snapshot = attribution_.tracked_processes_using_input(own_pid);
    switch (snapshot.kind) {
      // It is unknown who still holds the microphone, so no releases are sent. The records wait
      // for a later snapshot that succeeds.
      case InputSnapshot::Kind::Failed:
        log::warn(kTarget, "[meeting-detector] device-off edge but per-process API failed (status={}); preserving cache.",
                  snapshot.status);
        break;
      case InputSnapshot::Kind::Ok: {
        std::set<std::uint32_t> holding;
        for (const auto& [pid, app] : snapshot.apps) holding.insert(pid);
        // The count serves only the log line; the releases are decided by the set. With 10 and 20
        // recorded and 20 and 30 holding, staying is 1, 10 is released, 20 is kept and 30 is not
        // announced.
        std::size_t staying = 0;
        for (const auto& [pid, app] : notified_) staying += holding.contains(pid) ? 1 : 0;
        if (staying > 0) {
          log::info(kTarget,
                    "[meeting-detector] device-off edge but {} cached process(es) still in input API; treating as a "
                    "device switch, not a detach.",
                    staying);
        }
        emit_all_stopped(holding);
        break;
      }
      // The fallback names only the frontmost application and cannot tell who still holds the
      // microphone, so the off edge is taken as a release by all.
      case InputSnapshot::Kind::FrontmostFallback:
        emit_all_stopped(std::nullopt);
        break;
    }
    // Set even when records were kept. After a device switch the next on value is then a new edge,
    // and the sync passes over pids still in notified_, so they get no second Started event.
    active = false;
  }
  log::info(kTarget, "MacosMeetingDetector stopped.");
  listener.handle = MicListenerHandle();
}

}  // namespace palvren::meeting_detector
