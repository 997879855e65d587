/*
 * Drives one detector from the test thread. start() hands the detector a platform built from the
 * driver's own fakes and runs it on thread_; what it sends comes back through rx_. advance_to()
 * and settle() both wait until the detector sleeps before they drain the channel, which is why the
 * stamps in events match the time of sending. The destructor sets run_stop and goes on moving the
 * clock until the run has ended, then joins the thread.
 */
#pragma once
// Runs a detector on its own thread over simulated hardware and a manual
// clock, and moves the clock only while the detector sleeps, so every
// delay of the loop is exact and nothing depends on the machine's speed.

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/deadline.hpp"
#include "meeting_detector/detector.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "platform/process_table/process_table.hpp"
#include "runtime/channel.hpp"

namespace palvren::meeting_detector::testing_support {

using namespace std::chrono_literals;
namespace audio = platform::audio_devices;

struct TimedEvent {
  std::int64_t at_ms = 0;
  MicActivityEvent event;
  bool operator==(const TimedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TimedEvent& e) {
  return os << e.at_ms << "ms " << (e.event.kind == MicActivityEvent::Kind::Started ? "Started " : "Stopped ")
            << e.event.pid << " " << meeting_detection::debug_name(e.event.app);
}

class DetectorDriver {
 public:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<WaitMonitor> waits = std::make_shared<WaitMonitor>();
  std::shared_ptr<audio::SimulatedAudioHardware> hardware = std::make_shared<audio::SimulatedAudioHardware>();
  std::shared_ptr<platform::process_table::SimulatedProcessTable> processes =
      std::make_shared<platform::process_table::SimulatedProcessTable>();
  std::shared_ptr<platform::accessibility::SimulatedAccessibilityTrust> trust =
      std::make_shared<platform::accessibility::SimulatedAccessibilityTrust>(true);
  std::shared_ptr<platform::accessibility::ElementSource> elements =
      *platform::accessibility::simulated_elements(R"({"processes": {}})");
  StopFlag stop = services::background::make_stop_flag();
  StopFlag run_stop = services::background::make_stop_flag();
  // Members are initialised in declaration order, so hardware has to stay above mic.
  audio::ObjectId mic = hardware->add_device("built-in");
  std::vector<TimedEvent> events;
  std::atomic<bool> ended{false};

  DetectorPlatform platform(DetectorTiming timing = {}) {
    DetectorPlatform p;
    p.hardware = hardware;
    p.processes = processes;
    p.elements = elements;
    p.trust = trust;
    p.clock = clock;
    p.waits = waits;
    p.timing = timing;
    p.own_pid = 1;
    return p;
  }

  void start(DetectorTiming timing = {}) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<MicActivityEvent>();
    rx_ = std::move(rx);
    auto detector = std::make_shared<MacosMeetingDetector>(platform(timing), std::move(tx));
    thread_ = std::thread([this, detector]() mutable {
      // The thread gives up its reference before it sets ended, so a test that sees ended can
      // count the listeners left after the detector is destroyed. The last enter() follows both,
      // to release a driver still blocked in wait_idle().
      detector->run(stop, run_stop);
      detector.reset();
      ended = true;
      waits->enter(rt::TimePoint::max());  // nothing left to wait for
    });
  }

  ~DetectorDriver() {
    if (thread_.joinable()) {
      run_stop->store(true);
      // Storing the flag wakes nobody, so the clock has to reach the detector's next deadline.
      // ended is tested again after the wait because a finished run reports TimePoint::max(), to
      // which the clock must not move.
      while (!ended) {
        auto deadline = waits->wait_idle(testing::scaled_deadline(10000ms));
        if (!deadline || ended) break;
        clock->advance(std::max(rt::Duration::zero(), *deadline - clock->now()));
      }
      thread_.join();
    }
  }

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  }

  // Moves the clock to `ms`, firing every wait of the detector that falls due
  // on the way, and records the events with the time they were sent.
  void advance_to(std::int64_t ms) {
    // ms counts from the clock's epoch, not from now, and must not lie before the present time.
    const auto target = rt::TimePoint{} + std::chrono::milliseconds(ms);
    for (;;) {
      auto deadline = waits->wait_idle(testing::scaled_deadline(10000ms));
      // In a helper a failed ASSERT returns only from the helper; the calling test goes on.
      ASSERT_TRUE(deadline.has_value()) << "the detector did not come to wait";
      // Drained before the clock moves, otherwise these events would carry the next deadline's
      // time.
      collect();
      if (ended) return;
      const auto now = clock->now();
      // A deadline equal to the target still fires: advance_to(2750) wakes a wait ending at 2750
      // and then loops until the next deadline lies later.
      if (*deadline > target) {
        clock->advance(target - now);
        collect();
        return;
      }
      clock->advance(std::max(rt::Duration::zero(), *deadline - now));
    }
  }

  // After a change made on this thread: wait until the detector sleeps again.
  void settle() {
    auto deadline = waits->wait_idle(testing::scaled_deadline(10000ms));
    ASSERT_TRUE(deadline.has_value());
    collect();
  }

  // Enters the process under one pid in both fakes. The result is the audio object id that
  // set_process_input() takes, not the pid.
  audio::ObjectId holder(std::int32_t pid, std::string bundle) {
    processes->add_process(platform::process_table::ProcessRecord{pid, std::nullopt, bundle, std::nullopt});
    return hardware->add_process(pid, bundle);
  }

  bool ended_by_now() {
    settle();
    return ended.load();
  }

 private:
  void collect() {
    for (;;) {
      auto got = rx_.try_recv();
      if (!got) return;
      events.push_back(TimedEvent{now_ms(), std::move(*got)});
    }
  }

  rt::mpsc::Receiver<MicActivityEvent> rx_;
  std::thread thread_;
};

inline MicActivityEvent started(std::uint32_t pid, meeting_detection::TrackedApplications app) {
  return MicActivityEvent::started(pid, DetectedApp{std::nullopt, std::nullopt, app});
}
inline MicActivityEvent stopped(std::uint32_t pid, meeting_detection::TrackedApplications app) {
  return MicActivityEvent::stopped(pid, app, std::nullopt);
}

}  // namespace palvren::meeting_detector::testing_support
