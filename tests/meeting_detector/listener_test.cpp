// The microphone listener over the simulated hardware: the values it sends,
// the listeners it moves with the devices, and its lifetime when callbacks
// run on other threads.

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/deadline.hpp"
#include "meeting_detector/mic_listener.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace palvren::meeting_detector {
namespace {

namespace audio = platform::audio_devices;
using Outcome = ActivityReceiver::Outcome;
using namespace std::chrono_literals;

std::vector<bool> drain(ActivityReceiver& rx) {
  std::vector<bool> out;
  for (;;) {
    auto got = rx.try_recv();
    if (got.outcome != Outcome::Value) return out;
    out.push_back(got.value);
  }
}

struct ListenerFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<audio::SimulatedAudioHardware> hardware = std::make_shared<audio::SimulatedAudioHardware>();
};

TEST_F(ListenerFixture, WithoutDevicesOnlyTheSystemListenersAndAnInitialFalse) {
  {
    auto listener = create_mic_listener(hardware, clock);
    EXPECT_EQ(drain(listener.receiver), std::vector<bool>{false});
    EXPECT_EQ(hardware->registered_listeners(), 2u);
  }
  EXPECT_EQ(hardware->registered_listeners(), 0u);
}

TEST_F(ListenerFixture, FollowsDevicesAndRunningState) {
  const auto builtin = hardware->add_device("built-in");
  hardware->add_device("speakers", 0);  // an output: no listener
  const auto second = hardware->add_device("second");
  hardware->set_device_running(second, true);
  auto listener = create_mic_listener(hardware, clock);
  auto& rx = listener.receiver;
  EXPECT_EQ(drain(rx), std::vector<bool>{true});  // the second device runs
  EXPECT_EQ(hardware->registered_listeners(), 4u);

  hardware->set_device_running(second, false);
  EXPECT_EQ(drain(rx), std::vector<bool>{false});

  const auto usb = hardware->add_device("usb");  // plugged in: a listener for it, the state sent
  EXPECT_EQ(hardware->registered_listeners(), 5u);
  EXPECT_EQ(drain(rx), std::vector<bool>{false});
  hardware->set_device_running(usb, true);
  EXPECT_EQ(drain(rx), std::vector<bool>{true});

  hardware->set_default_input(builtin);  // same devices: nothing moves, the state is sent again
  EXPECT_EQ(hardware->registered_listeners(), 5u);
  EXPECT_EQ(drain(rx), std::vector<bool>{true});

  hardware->remove_device(usb);
  EXPECT_EQ(hardware->registered_listeners(), 4u);
  EXPECT_EQ(drain(rx), std::vector<bool>{false});

  hardware->fail_device_list(audio::kStatusUnspecified);  // listing fails: nothing changes, nothing sent
  hardware->add_device("late");
  EXPECT_EQ(hardware->registered_listeners(), 4u);
  EXPECT_TRUE(drain(rx).empty());

  listener.handle = MicListenerHandle();
  EXPECT_EQ(hardware->registered_listeners(), 0u);
  EXPECT_EQ(rx.try_recv().outcome, Outcome::Disconnected);
}

TEST_F(ListenerFixture, AFailedRunningReadCountsAsNotRunning) {
  const auto a = hardware->add_device("a");
  const auto b = hardware->add_device("b");
  hardware->set_device_running(b, true);
  hardware->fail_read(b, audio::kPropertyRunningSomewhere, audio::kStatusBadObject);
  hardware->fail_add_listener(a, audio::kPropertyRunningSomewhere, audio::kStatusIllegalOperation);
  auto listener = create_mic_listener(hardware, clock);
  EXPECT_EQ(drain(listener.receiver), std::vector<bool>{false});
  EXPECT_EQ(hardware->registered_listeners(), 3u);  // a's registration failed, a stays listed
}

TEST_F(ListenerFixture, ReceiveWaitsOnTheClock) {
  auto monitor = std::make_shared<WaitMonitor>();
  auto [tx, rx] = activity_channel(clock, monitor);
  std::atomic<int> outcome{-1};
  std::thread waiter([&, &rx = rx] { outcome = static_cast<int>(rx.recv_until(clock->now() + 1s).outcome); });
  ASSERT_TRUE(monitor->wait_idle(testing::scaled_deadline(5000ms)));
  clock->advance(999ms);
  EXPECT_EQ(outcome.load(), -1);
  clock->advance(1ms);
  waiter.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(Outcome::Timeout));
  tx.send(true);
  EXPECT_EQ(rx.recv_until(clock->now() + 1s).value, true);
}

// Real time, counting the timers asked of it.
class CountingSteadyClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override { return inner_->now(); }
  TimerId schedule(rt::TimePoint deadline, Callback callback) override {
    ++scheduled;
    return inner_->schedule(deadline, std::move(callback));
  }
  bool cancel(TimerId id) override { return inner_->cancel(id); }
  bool steady_time() const override { return true; }
  std::atomic<int> scheduled{0};

 private:
  std::shared_ptr<rt::Clock> inner_ = rt::system_clock();
};

// On real time a receive waits on its own thread: the detector's wait of
// every second arms no timer, so no runtime thread wakes for it.
TEST(SteadyTimeReceive, WaitsWithoutATimer) {
  // The application's clock, a runtime's with workers, is real time.
  rt::Runtime runtime;
  EXPECT_TRUE(runtime.clock().steady_time());
  EXPECT_TRUE(rt::system_clock()->steady_time());
  EXPECT_FALSE(rt::ManualClock().steady_time());

  auto clock = std::make_shared<CountingSteadyClock>();
  auto monitor = std::make_shared<WaitMonitor>();
  auto [tx, rx] = activity_channel(clock, monitor);
  ActivityReceiver::Received got;
  std::thread waiter([&, &rx = rx] { got = rx.recv_until(clock->now() + std::chrono::hours(1)); });
  ASSERT_TRUE(monitor->wait_idle(testing::scaled_deadline(5000ms)));
  tx.send(true);  // a value ends the wait
  waiter.join();
  EXPECT_EQ(got.outcome, Outcome::Value);
  EXPECT_TRUE(got.value);
  EXPECT_EQ(rx.recv_until(clock->now() + 1ms).outcome, Outcome::Timeout);  // so does the deadline
  EXPECT_EQ(clock->scheduled.load(), 0);
}

TEST(SteadyTimeReceive, AnInterruptEndsOneWait) {
  auto clock = rt::system_clock();
  auto monitor = std::make_shared<WaitMonitor>();
  auto [tx, rx] = activity_channel(clock, monitor);
  const auto interrupt = rx.interrupter();
  // Before a wait: the next one ends at once.
  interrupt();
  EXPECT_EQ(rx.recv_until(clock->now() + std::chrono::hours(1)).outcome, Outcome::Timeout);
  // During a wait: that one ends.
  std::thread waker([&, monitor = monitor] {
    if (monitor->wait_idle(testing::scaled_deadline(5000ms))) interrupt();
  });
  EXPECT_EQ(rx.recv_until(clock->now() + std::chrono::hours(1)).outcome, Outcome::Timeout);
  waker.join();
  // Only those: the next wait lasts until its deadline.
  const auto from = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(clock->now() + 100ms).outcome, Outcome::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - from, 100ms);
  tx.send(true);
  EXPECT_EQ(rx.recv_until(clock->now() + std::chrono::hours(1)).outcome, Outcome::Value);
}

// Callbacks on the hardware's own threads, several at once.
struct ThreadedListenerFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<audio::SimulatedAudioHardware> hardware =
      std::make_shared<audio::SimulatedAudioHardware>(audio::SimulatedAudioHardware::Dispatch::Threads);
};

TEST_F(ThreadedListenerFixture, HotPlugDuringCallbacksAndDuringTheDropLeavesNoListener) {
  for (int round = 0; round < 40; ++round) {
    std::vector<audio::ObjectId> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(hardware->add_device("d" + std::to_string(i)));
    hardware->settle();
    auto listener = std::make_unique<MicListener>(create_mic_listener(hardware, clock));
    std::thread plugging([&] {
      for (int i = 0; i < 6; ++i) {
        const auto id = hardware->add_device("hot");
        hardware->set_device_running(devices[static_cast<std::size_t>(i % 3)], i % 2 == 0);
        hardware->remove_device(id);
      }
    });
    if (round % 2 == 0) plugging.join();
    listener.reset();  // the drop, possibly while devices come and go
    if (plugging.joinable()) plugging.join();
    hardware->settle();
    EXPECT_EQ(hardware->registered_listeners(), 0u) << "round " << round;
    for (auto id : devices) hardware->remove_device(id);
    hardware->settle();
  }
}

TEST_F(ThreadedListenerFixture, ListenersAddedByACallbackPastItsCheckAreRemovedBeforeTheFree) {
  hardware->add_device("built-in");
  // The drop waits for the held callback however loaded the machine is.
  set_drop_wait_for_testing(testing::scaled_deadline(60000ms));
  const auto kept_before = kept_listener_contexts();
  auto listener = std::make_unique<MicListener>(create_mic_listener(hardware, clock));
  std::latch in_callback(1);
  std::latch release(1);
  std::atomic<bool> hold{true};
  hardware->set_read_hook([&](audio::ObjectId object, audio::Selector selector) {
    if (object == audio::kSystemObject && selector == audio::kPropertyDevices && hold.exchange(false)) {
      in_callback.count_down();
      release.wait();
    }
  });
  std::thread plug([&] { hardware->add_device("usb"); });  // its callback stops inside the listing
  in_callback.wait();
  std::thread drop([&] { listener.reset(); });
  // The drop has removed every registration it knew of; now let the
  // callback add the usb device's listener.
  const auto until = std::chrono::steady_clock::now() + testing::scaled_deadline(5000ms);
  while (hardware->registered_listeners() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  release.count_down();
  drop.join();
  plug.join();
  hardware->settle();
  set_drop_wait_for_testing(100ms);
  EXPECT_EQ(kept_listener_contexts(), kept_before);
  EXPECT_EQ(hardware->registered_listeners(), 0u);
}

TEST_F(ThreadedListenerFixture, ACallbackHeldPast100MsKeepsTheContextAlive) {
  const auto mic = hardware->add_device("built-in");
  auto listener = std::make_unique<MicListener>(create_mic_listener(hardware, clock));
  std::latch in_callback(1);
  std::latch release(1);
  std::atomic<bool> hold{true};
  hardware->set_read_hook([&](audio::ObjectId object, audio::Selector selector) {
    if (object == mic && selector == audio::kPropertyRunningSomewhere && hold.exchange(false)) {
      in_callback.count_down();
      release.wait();
    }
  });
  const auto kept_before = kept_listener_contexts();
  hardware->set_device_running(mic, true);
  in_callback.wait();
  const auto started = std::chrono::steady_clock::now();
  listener.reset();  // returns after the bounded wait
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(kept_listener_contexts(), kept_before + 1);
  EXPECT_EQ(hardware->registered_listeners(), 0u);
  release.count_down();  // the late callback still finds its context
  hardware->settle();
}

}  // namespace
}  // namespace palvren::meeting_detector
