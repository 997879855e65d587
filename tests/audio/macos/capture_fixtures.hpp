#pragma once
// Fixtures of the capture tests: a deterministic runtime driven until a
// task that waits on other threads ends, and a simulated device layer.

#include <chrono>
#include <memory>
#include <thread>

#include "audio/audio_test_support.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "support/deadline.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::macos::testing {

namespace devices = platform::audio_devices;

// Polls the runtime (its clock stands still) until `task` ends; the task
// waits on capture threads, so the limit is real time, scaled with load.
template <class T>
T drive(palvren::testing::TestRuntime& rt, rt::Task<T> task,
        std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto handle = rt.spawn(std::move(task));
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(limit);
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not finish");
    rt.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto result = handle.wait();
  if (!result) throw std::runtime_error("task failed: " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Waits (real time) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two microphones ("mic-a" default, 440 Hz; "mic-b", 880 Hz) and a 1 kHz
// stereo system output, pulled by the test.
inline std::shared_ptr<devices::SimulatedAudioDevices> two_microphones() {
  auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
  layer->add_device({"mic-a", "Mic A", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440, 0.5f), true);
  layer->add_device({"mic-b", "Mic B", devices::DeviceType::External}, devices::SimulatedSignal::sine(880, 0.5f));
  layer->set_system_signal(devices::SimulatedSignal::sine(1000, 0.5f, 48000, 2));
  return layer;
}

inline std::vector<AudioPacket> drain(PacketReceiver& rx) {
  std::vector<AudioPacket> out;
  while (auto p = rx.try_recv()) out.push_back(std::move(*p));
  return out;
}

}  // namespace palvren::audio::macos::testing
