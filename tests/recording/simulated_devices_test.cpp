#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/audio_devices/simulated.hpp"
#include "recording/recorder_over_devices.hpp"
#include "recording/recording_fixture.hpp"
#include "support/temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

namespace devices = platform::audio_devices;
using namespace capture_state;

// Start, stop and save over the real platform recorder and the simulated
// device layer: the m4a is written by the live pipeline and queued.
TEST(RecordingOverSimulatedDevices, StartStopSaveWritesAndQueuesTheFile) {
  auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
  layer->add_device({"mic-a", "Mic A", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440, 0.5f), true);
  layer->set_system_signal(devices::SimulatedSignal::sine(1000, 0.5f, 48000, 2));
  testing::RecordingApp app({.platform = palvren::testing::recorder_over(layer)});
  auto started = app.start();
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(app.power().active().size(), 1u);
  for (int i = 0; i < 300; ++i) {
    layer->pull(480);
    app.runtime().poll();
  }
  // Let the processor and the writer thread take what was delivered.
  for (int i = 0; i < 200; ++i) {
    app.runtime().poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto stopped = app.run(app.manager().stop_recording(true, std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(app.power().active().size(), 0u);
  ASSERT_TRUE(app.run(app.manager().save_recording("Sim.m4a")));
  EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopping", "Stopped", "Idle"}));
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(stopped->path, ec), 0u) << stopped->path;
  auto items = app.queue().get_all_items();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(std::get<upload_queue::Segmented>(items->front().source).paths,
            std::vector<std::string>{stopped->path.native()});
  EXPECT_EQ(items->front().metadata.start_time, "2025-03-05T14:07:09.123000+00:00");
  EXPECT_EQ(items->front().metadata.final_filename, "Sim.m4a");
}

// Every microphone plugged in or out, and every new default input, is told
// to the pages, idle or recording, and the list they read then is the
// machine's as it is now.
TEST(RecordingOverSimulatedDevices, EveryMicrophonePluggedInOrOutIsToldAndListed) {
  auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
  layer->add_device({"mic-a", "Mic A", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440, 0.5f), true);
  palvren::testing::TempHome home;
  testing::RecordingApp app({.home = home.path(), .platform = palvren::testing::recorder_over(layer, home.path())});
  app.events().listen("audio-input-devices-changed");
  // The ids listed, and the one selected.
  auto listing = [&] {
    auto listed = app.call("main", "cmd_list_audio_inputs");
    std::vector<std::string> ids;
    std::string selected;
    if (listed) {
      for (const auto& device : *listed) {
        ids.push_back(device["id"].get<std::string>());
        if (device.value("isSelected", false)) selected = ids.back();
      }
    }
    return std::pair{ids, selected};
  };
  auto told = [&] { return app.events().events("audio-input-devices-changed"); };
  auto plug = [&](const char* id, const char* name, bool make_default = false) {
    layer->add_device({id, name, devices::DeviceType::External}, devices::SimulatedSignal::silence(), make_default);
  };
  auto start = [&] {
    auto started = app.runtime().spawn(app.manager().start_recording(app.params(), std::nullopt));
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(60));
    while (!started.is_finished() && std::chrono::steady_clock::now() < deadline) {
      app.runtime().poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started.is_finished());
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::size_t told;  // events
    std::vector<std::string> listed;
    std::string selected;
    bool has_input;
  };
  const std::vector<Step> steps = {
      {"plugged in while idle", [&] { plug("mic-b", "Mic B"); }, 1, {"DEFAULT", "mic-a", "mic-b"}, "mic-a", true},
      {"unplugged while idle", [&] { layer->remove_device("mic-b"); }, 1, {"DEFAULT", "mic-a"}, "mic-a", true},
      // Removed, it is no longer the default either.
      {"the last one unplugged", [&] { layer->remove_device("mic-a"); }, 2, {"DEFAULT"}, "DEFAULT", false},
      {"plugged in as the default", [&] { plug("mic-a", "Mic A", true); }, 2, {"DEFAULT", "mic-a"}, "mic-a", true},
      {"another plugged in", [&] { plug("mic-b", "Mic B"); }, 1, {"DEFAULT", "mic-a", "mic-b"}, "mic-a", true},
      {"the default changes", [&] { layer->set_default_input("mic-b"); }, 1, {"DEFAULT", "mic-a", "mic-b"}, "mic-b", true},
      {"unplugged during a recording",
       [&] {
         start();
         layer->remove_device("mic-a");
       },
       1, {"DEFAULT", "mic-b"}, "mic-b", true},
      {"plugged in during the recording", [&] { plug("mic-c", "Mic C"); }, 1, {"DEFAULT", "mic-b", "mic-c"}, "mic-b",
       true},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto events = told();
    ASSERT_EQ(events.size(), seen + step.told);
    EXPECT_EQ(events.back().payload, (nlohmann::json{{"hasInputDevice", step.has_input}}));
    seen = events.size();
    EXPECT_EQ(listing(), std::pair(step.listed, step.selected));
  }
  auto stopped = app.run(app.manager().stop_recording(false, std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error().display();
}

// The microphone changes during a recording, and the one that takes over is
// slow to open (3.2 s of system audio alone): drift measurement starts again
// at the new device instead of counting those seconds as drift (which used to
// end in five hard resets and no more corrections). When the microphone was
// unplugged, the page also learns of the new one from a published state, and
// its list marks it.
TEST(RecordingOverSimulatedDevices, ANewMicrophoneRestartsDriftMeasurementAndAnUnpluggedOneIsReplaced) {
  struct Case {
    const char* name;
    bool unplug;  // else the page switches to mic-b
  };
  for (const Case& c : {Case{"unplugged", true}, Case{"switched", false}}) {
    SCOPED_TRACE(c.name);
    auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
    layer->set_buffer_frames(1920);
    layer->add_device({"mic-a", "Mic A", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440, 0.5f), true);
    layer->add_device({"mic-b", "Mic B", devices::DeviceType::External}, devices::SimulatedSignal::sine(880, 0.5f));
    layer->set_system_signal(devices::SimulatedSignal::sine(1000, 0.5f, 48000, 2));
    palvren::testing::TempHome home;
    testing::RecordingApp app({.home = home.path(), .platform = palvren::testing::recorder_over(layer, home.path())});
    auto play = [&](int buffers) {
      for (int i = 0; i < buffers; ++i) {
        layer->pull(1920);
        app.runtime().poll();
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(60));
    auto poll_until = [&](auto done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        app.runtime().poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    // Started on the runtime without moving its clock: the microphone's
    // open limit is on that clock, and the device opens on a thread.
    auto start = app.runtime().spawn(app.manager().start_recording(app.params(), std::nullopt));
    ASSERT_TRUE(poll_until([&] { return start.is_finished(); }));
    ASSERT_TRUE(layer->opened_sessions() == std::vector<std::string>{"mic-a"});
    play(300);  // 12 s: past the drift controller's warm-up

    std::atomic<bool> opening{false};
    std::atomic<bool> release{false};
    layer->set_capture_faults({.on_open = [&] {
      opening = true;
      while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }});
    const std::size_t mark = app.logs().lines().size();
    std::optional<rt::JoinHandle<tl::expected<void, RecordingError>>> switched;
    if (c.unplug) {
      layer->remove_device("mic-a");
    } else {
      switched = app.runtime().spawn(app.manager().set_audio_input(std::string("mic-b")));
    }
    ASSERT_TRUE(poll_until([&] { return opening.load(); })) << app.logs().all();
    play(80);
    release = true;
    ASSERT_TRUE(poll_until([&] { return layer->opened_sessions().back() == "mic-b"; }));
    if (switched) {
      ASSERT_TRUE(poll_until([&] { return switched->is_finished(); }));
    }
    ASSERT_TRUE(poll_until([&] { return app.published().size() >= 2; }));
    layer->set_capture_faults({});
    play(300);

    // The log: one drift reset, at the new device; corrections stay on.
    const auto lines = app.logs().lines();
    auto after = [&](std::string_view text) {
      return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(after("[Processor] Drift baselines set: "), 1) << app.logs().all();
    EXPECT_EQ(after("disabling corrections"), 0);
    EXPECT_EQ(after("[Processor] Drift corrections disabled"), 0);

    // What a page receives, and its list.
    const auto events = app.events().events("recording-state-changed");
    auto microphone_of = [](const nlohmann::json& state) { return state["Recording"]["params"]["microphone"]; };
    // Unplugged or chosen, the state is published again naming the one
    // that records, and the list marks it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(microphone_of(events[0].payload)["id"], "mic-a");
    EXPECT_EQ(microphone_of(events[1].payload),
              nlohmann::json::parse(R"({"id":"mic-b","name":"Mic B","isSelected":true,"isDefault":false})"));
    if (c.unplug) {
      EXPECT_EQ(after("WARN macos::recording: [MacRecorder] Microphone \"Mic A\" (mic-a) was removed; recording "
                      "continues with \"Mic B\" (mic-b)"),
                1);
    }
    auto listed = app.call("main", "cmd_list_audio_inputs");
    ASSERT_TRUE(listed) << listed.error().value.dump();
    std::vector<std::string> selected;
    for (const auto& device : *listed) {
      if (device.value("isSelected", false)) selected.push_back(device["id"].get<std::string>());
    }
    EXPECT_EQ(selected, std::vector<std::string>{"mic-b"});
    // The pages are told by name which microphone went away, only when it
    // did (a switch the person made is no news to them).
    const auto lost = app.events().events("recording-microphone-lost");
    ASSERT_EQ(lost.size(), c.unplug ? 1u : 0u);
    if (c.unplug) {
      EXPECT_EQ(lost[0].payload, (nlohmann::json{{"lost", "Mic A"}, {"now", "Mic B"}}));
    }
    auto stopped = app.run(app.manager().stop_recording(false, std::nullopt));
    ASSERT_TRUE(stopped) << stopped.error().display();
  }
}

}  // namespace
}  // namespace palvren::recording
