/*
 * Checks how power changes reach the program: capability bits raised by a simulated platform
 * become power states, and a coming sleep or a wake acts on the recording. The monitor tests
 * involve a real thread and wait for it in real time, while the PowerEvents tests advance a test
 * runtime by zero to run pending tasks. PowerApp joins the two sides by starting the monitor on
 * the app's own platform and installing the listeners.
 */
#include "services/background/power_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recording/recording_fixture.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "services/background/power_monitor.hpp"
#include "support/deadline.hpp"

namespace palvren::services::background {
namespace {

using namespace std::chrono_literals;
using recording::steps::currently_recording::CurrentlyRecordingManager;
using testing::RecordingApp;

// Polls each millisecond of real time, for 5 s after scaling, because no test clock drives the
// monitor's thread. A condition that already holds returns at once; on a timeout the caller gets
// false and reports the failure itself.
bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + testing::scaled_deadline(5000ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The names of this process's threads as Linux reports them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

TEST(PowerMonitor, ItsThreadCarriesANameLinuxKeeps) {
  // Linux keeps 15 characters of a thread name plus a terminating zero, so a longer one could not
  // be found under /proc in full.
  EXPECT_LE(std::string_view(PowerMonitor::kThreadName).size(), 15u);
  auto count = [] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), PowerMonitor::kThreadName);
  };
  const auto before = count();
  {
    // A null platform still gives a running monitor, so the thread does not depend on there being
    // events to receive.
    auto monitor = start_monitoring(std::make_shared<PowerStateService>(), nullptr);
    ASSERT_TRUE(monitor->running());
    EXPECT_EQ(count(), before + 1);
  }
  // Leaving the scope drops this test's pointer to the monitor. The count is read at once, without
  // polling, so the destructor must have waited for the thread to end.
  EXPECT_EQ(count(), before);
}

TEST(PowerMonitor, CapabilityBitsSetTheStateOnceAndEveryEventIsAcknowledged) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::install(logs);
  auto service = std::make_shared<PowerStateService>();
  auto power = std::make_shared<platform::power::SimulatedPowerManagement>();
  auto monitor = start_monitoring(service, power);
  ASSERT_TRUE(monitor->running());
  struct Row {
    std::uint32_t bits;
    PowerState expected;
  };
  // Bit 0x2 gives FullyAwake even beside 0x1, 0x1 alone gives Unattended, and with neither, as in
  // 0x8 or 0x10, the state is Sleeping. Neighbouring rows with the same state raise an event that
  // changes nothing.
  const std::vector<Row> rows = {{0x1, PowerState::Unattended}, {0x1, PowerState::Unattended},
                                 {0x0, PowerState::Sleeping},   {0x8, PowerState::Sleeping},
                                 {0x10, PowerState::Sleeping},  {0x2, PowerState::FullyAwake},
                                 {0x3, PowerState::FullyAwake}, {0x1, PowerState::Unattended}};
  std::size_t raised = 0;
  for (const auto& row : rows) {
    power->raise_capabilities(row.bits);
    ++raised;
    // The count tells that the monitor's thread has handled this row; reading the state earlier
    // could still show the previous one. It has to rise for rows without a change too.
    ASSERT_TRUE(wait_for([&] { return power->capability_acknowledgements() == raised; })) << row.bits;
    EXPECT_EQ(service->current(), row.expected) << row.bits;
  }
  // Changes only: Unattended, Sleeping, FullyAwake, Unattended.
  std::size_t transitions = 0;
  const std::string all = logs->all();
  for (auto at = all.find("[power_state] transition"); at != std::string::npos;
       at = all.find("[power_state] transition", at + 1)) {
    ++transitions;
  }
  EXPECT_EQ(transitions, 4u);
  // The service begins as FullyAwake, which is why the very first row already counts as a
  // transition.
  EXPECT_TRUE(logs->contains("[power_state] transition FullyAwake -> Unattended"));
  // The monitor goes first, so its thread is no longer there to log when the capture is taken
  // away.
  monitor.reset();
  log::install(nullptr);
}

struct PowerApp {
  RecordingApp app;
  std::shared_ptr<PowerStateService> state = std::make_shared<PowerStateService>();
  std::shared_ptr<PowerMonitor> monitor;
  PowerApp() {
    auto power = app.app().state<platform::power::PowerManagement>();
    monitor = start_monitoring(state, power);
    app.app().manage(monitor);
    install_power_event_listeners(app.app());
  }
};

TEST(PowerEvents, WillSleepLetsTheMachineGoOnlyOnceTheStoppedStateIsStored) {
  PowerApp f;
  ASSERT_TRUE(f.app.start());
  bool stored_at_done = false;
  bool done = false;
  // The state is looked at inside the callback, at the moment the machine would be let go; a look
  // afterwards could not tell which came first.
  f.monitor->on_will_sleep([&] {
    done = true;
    stored_at_done = f.app.home_has_stored_state();
  });
  EXPECT_FALSE(done);  // the stop runs in a task
  f.app.runtime().advance(0s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(stored_at_done);
  EXPECT_TRUE(std::holds_alternative<recording::capture_state::Stopped>(f.app.state()));
}

TEST(PowerEvents, WillSleepThroughThePlatformWithoutARecordingIsLetGo) {
  PowerApp f;
  // The sleep is not acknowledged within the call itself; that shows only once the runtime has run
  // the pending task.
  EXPECT_FALSE(f.app.power().raise_will_sleep());
  f.app.runtime().advance(0s);
  EXPECT_TRUE(f.app.power().sleep_acknowledged());
  EXPECT_TRUE(std::holds_alternative<recording::capture_state::Idle>(f.app.state()));
}

TEST(PowerEvents, DidWakeHandsTheWaitingStepOneStopDecision) {
  PowerApp f;
  auto flow = std::make_shared<CurrentlyRecordingManager>(f.app.manager_ptr());
  f.app.app().manage(flow);
  ASSERT_TRUE(f.app.start());
  auto waiting = f.app.runtime().spawn(flow->await_recording_outcome());
  f.app.runtime().advance(0s);
  ASSERT_TRUE(flow->has_pending());
  f.app.power().raise_did_wake();
  f.app.runtime().advance(0s);
  EXPECT_FALSE(flow->has_pending());
  EXPECT_FALSE(flow->signal_stop(std::nullopt));  // the one decision was taken
}

}  // namespace
}  // namespace palvren::services::background
