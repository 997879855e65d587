#include <gtest/gtest.h>

#include <regex>

#include "desktop/exit_app.hpp"
#include "recording/recording_fixture.hpp"
#include "support/deadline.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

using namespace capture_state;
using testing::RecordingApp;

struct ExitSpy {
  std::vector<int> codes;
  void attach(RecordingManager& manager) {
    manager.set_exit_for_tests([this](int code) { codes.push_back(code); });
  }
};

TEST(QuitWhileRecording, QueuesTheRecordingAndQuitsAfterTheGrace) {
  RecordingApp app;
  app.sign_in();
  ExitSpy exits;
  exits.attach(app.manager());
  ASSERT_TRUE(app.start(std::string("s-1")));
  auto reply = app.call("main", "cmd_try_quit_while_recording", {{"recordingName", "Standup"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopped", "Idle"}));
  auto items = app.queue().get_all_items();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().metadata.final_filename, "Standup");
  EXPECT_EQ(app.queue().jobs().size(), 1u);
  // A queue that does not empty never runs the job: the grace ends the
  // process all the same. The pages hear how long it waits.
  EXPECT_EQ(app.events().count("quit-progress"), 1u);
  app.runtime().advance(std::chrono::seconds(59));
  EXPECT_TRUE(exits.codes.empty());
  app.runtime().advance(std::chrono::seconds(1));
  EXPECT_EQ(exits.codes, std::vector<int>{0});
}

// "Save and quit", then the user records again within the minute: neither
// the grace nor the emptied queue ends that recording.
TEST(QuitWhileRecording, ARecordingStartedAfterTheSaveCallsTheQuitOff) {
  for (const bool by_flow : {false, true}) {
    SCOPED_TRACE(by_flow ? "a flow starts" : "a capture starts");
    RecordingApp app;
    app.sign_in();
    ExitSpy exits;
    exits.attach(app.manager());
    auto flows = std::make_shared<std::atomic<std::uint64_t>>(0);
    app.manager().set_recording_flow_count([flows] { return flows->load(); });
    ASSERT_TRUE(app.start(std::string("s-1"), "first.m4a"));
    ASSERT_TRUE(app.call("main", "cmd_try_quit_while_recording", {{"recordingName", "Standup"}}));
    app.runtime().advance(std::chrono::seconds(30));
    if (by_flow) {
      flows->fetch_add(1);  // still asking for permissions or a session
    } else {
      // Without moving the clock: the grace must not end before the start.
      auto second = app.runtime().spawn(app.manager().start_recording(app.params("second.m4a"), std::string("s-2")));
      const auto limit = std::chrono::steady_clock::now() + testing::scaled_deadline(std::chrono::seconds(30));
      while (!second.is_finished() && std::chrono::steady_clock::now() < limit) {
        if (app.runtime().poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(second.is_finished());
      ASSERT_TRUE(*second.wait());
    }
    app.runtime().advance(std::chrono::seconds(31));
    ASSERT_EQ(app.queue().jobs().size(), 1u);
    app.queue().jobs().front()(app.app());
    EXPECT_TRUE(exits.codes.empty());
    EXPECT_TRUE(app.logs().contains("quit called off: a recording started after the save"));
    // The pages heard the wait, then that it was called off, once.
    EXPECT_EQ(app.events().count("quit-progress"), 2u);
    if (!by_flow) {
      EXPECT_TRUE(std::holds_alternative<Recording>(app.state()));
      EXPECT_TRUE(app.platform().is_active());
    }
  }
}

// Signed out no upload runs: the quit comes once the recording is queued,
// and the pages hear why.
TEST(QuitWhileRecording, SignedOutQuitsOnceQueued) {
  RecordingApp app;
  ExitSpy exits;
  exits.attach(app.manager());
  ASSERT_TRUE(app.start(std::string("s-1")));
  ASSERT_TRUE(app.call("main", "cmd_try_quit_while_recording", {{"recordingName", "Standup"}}));
  EXPECT_EQ(app.queue().get_all_items()->size(), 1u);
  EXPECT_EQ(exits.codes, std::vector<int>{0});
  EXPECT_EQ(app.events().count("quit-progress"), 1u);
  EXPECT_TRUE(app.logs().contains("quitting: no upload can run now (signed_out)"));
}

// "Save and quit" with nothing named: the recording keeps the name made
// from its start, as one saved by Stop does, never a stand-in word.
TEST(QuitWhileRecording, NothingNamedKeepsTheNameOfItsStart) {
  for (const char* blank : {"", "  \t"}) {
    SCOPED_TRACE(std::string("name \"") + blank + "\"");
    RecordingApp app;
    ExitSpy exits;
    exits.attach(app.manager());
    ASSERT_TRUE(app.start(std::string("s-1")));
    ASSERT_TRUE(app.call("main", "cmd_try_quit_while_recording", {{"recordingName", blank}}));
    auto items = app.queue().get_all_items();
    ASSERT_EQ(items->size(), 1u);
    const std::string name = items->front().metadata.final_filename.value_or("(none)");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(recording_[A-Z][a-z]{2}_\d{2}_\d{4}(_\d{2}){3})"))) << name;
    EXPECT_EQ(exits.codes, std::vector<int>{0});
  }
}

TEST(QuitWhileRecording, WithoutAQueueQuitsAtOnce) {
  RecordingApp app({.with_queue = false});
  ExitSpy exits;
  exits.attach(app.manager());
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.call("main", "cmd_try_quit_while_recording", {{"recordingName", "n"}}));
  EXPECT_EQ(exits.codes, std::vector<int>{0});
  // The recording could not be queued: it stays stored for the next start.
  EXPECT_TRUE(app.home_has_stored_state());
}

// Quitting while a start waits on the 30-second permission dialog: the
// exit routine answers at once (the web interface is asked), and the
// command's stop waits for the start.
TEST(QuitWhileRecording, DuringAStartTheExitRoutineNeverWaits) {
  RecordingApp app;
  ExitSpy exits;
  exits.attach(app.manager());
  app.platform().start_delay = std::chrono::seconds(30);
  auto start = app.runtime().spawn(app.manager().start_recording(app.params(), std::nullopt));
  // Until the platform shows its dialog (the folder is made on the blocking
  // pool first).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app.platform().started_params.empty() && std::chrono::steady_clock::now() < limit) {
    if (app.runtime().poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(start.is_finished());
  EXPECT_FALSE(desktop::exit_app(app.app()));
  EXPECT_EQ(app.events().count("external-try-quit-while-recording"), 1u);

  shell::InvokeRequest request;
  request.command = "cmd_try_quit_while_recording";
  request.args = {{"recordingName", "n"}};
  request.window_label = "main";
  auto quit = app.runtime().spawn(app.app().invoke(request));
  app.runtime().poll();
  EXPECT_FALSE(quit.is_finished());
  app.runtime().advance(std::chrono::seconds(30));
  ASSERT_TRUE(start.is_finished());
  auto started = start.wait();
  ASSERT_TRUE(started && *started);
  testing::drive_join(app.runtime(), quit);
  EXPECT_EQ(app.queue().get_all_items()->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Idle>(app.state()));
}

TEST(RecordingCommands, ThroughTheDispatchFrame) {
  RecordingApp app;
  app.platform().devices = {{"a", "A", false, true}};
  auto list = app.call("main", "cmd_list_audio_inputs");
  ASSERT_TRUE(list) << list.error();
  // Each device's members in their order: id, name, isSelected, isDefault.
  EXPECT_EQ(list->dump(),
            R"([{"id":"DEFAULT","name":"Default","isSelected":false,"isDefault":false},)"
            R"({"id":"a","name":"A","isSelected":true,"isDefault":true}])");
  ASSERT_TRUE(app.call("main", "cmd_set_audio_input", {{"deviceId", "a"}}));
  ASSERT_TRUE(app.call("main", "cmd_set_audio_input", {{"deviceId", nullptr}}));
  EXPECT_EQ(app.manager().load_mic_rank(), std::vector<std::string>{"a"});
  app.platform().list_error = RecordingError::platform_error("gone");
  EXPECT_EQ(app.call("main", "cmd_list_audio_inputs").error(), "Platform error: gone");

  auto spectrum = app.call("toolbar", "cmd_get_audio_spectrum");
  ASSERT_TRUE(spectrum);
  EXPECT_EQ(spectrum->size(), 16u);
  auto availability = app.call("main", "cmd_get_audio_input_availability");
  ASSERT_TRUE(availability);
  EXPECT_EQ(availability->dump(), R"({"hasInputDevice":true})");
  app.manager().set_input_device_lister([] { return InputDeviceList(std::vector<std::uint32_t>{}); });
  EXPECT_EQ(app.call("main", "cmd_get_audio_input_availability")->dump(), R"({"hasInputDevice":false})");

  EXPECT_EQ(app.call("main", "cmd_try_quit_while_recording").error(),
            "invalid args `recordingName` for command `cmd_try_quit_while_recording`: command "
            "cmd_try_quit_while_recording missing required key recordingName");
  EXPECT_EQ(app.call("main", "cmd_set_recording_title", {{"title", "t"}}).error(),
            "state not managed for field `api` on command `cmd_set_recording_title`. You must call `.manage()` "
            "before using this command");
  EXPECT_EQ(app.call("toolbar", "cmd_try_quit_while_recording", {{"recordingName", "n"}}).error(),
            "Command cmd_try_quit_while_recording not allowed by ACL");
}

// The process dies at each state change of one recording's road; a new
// application over what was on disk at that instant must lose nothing and
// queue the recording exactly once.
TEST(RecordingKill, EveryStateChangeOfTheRoadSurvivesAKill) {
  testing::TempHome media;
  struct Snapshot {
    std::string point;
    bool reached_stopped;
    std::unique_ptr<testing::TempHome> home;
    std::vector<upload_queue::QueueItem> queue;
  };
  std::vector<Snapshot> snapshots;
  std::vector<std::filesystem::path> captures;

  for (const bool by_sleep : {false, true}) {
    RecordingApp app({.media = media.path()});
    const std::string road = by_sleep ? "sleep " : "user ";
    bool stopped_seen = false;
    auto snapshot = [&](std::string point) {
      Snapshot s{road + point, stopped_seen, std::make_unique<testing::TempHome>(), {}};
      std::filesystem::copy(app.home(), s.home->path(),
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
      s.queue = *app.queue().get_all_items();
      snapshots.push_back(std::move(s));
    };
    app.platform().on_started = [&] { snapshot("mid-start"); };
    app.app().listen("recording-state-changed", [&](const shell::Event& e) {
      const std::string name = e.payload.is_string() ? e.payload.get<std::string>() : e.payload.begin().key();
      if (name == "Stopped") stopped_seen = true;
      snapshot(name);
    });
    app.hooked_queue().before_append = [&] { snapshot("before append"); };
    app.hooked_queue().after_append = [&] { snapshot("after append"); };
    const std::string file = by_sleep ? "sleep.m4a" : "user.m4a";
    ASSERT_TRUE(app.start(std::string("s-1"), file));
    captures.push_back(media.path() / file);
    if (by_sleep) {
      app.run(app.manager().handle_system_sleep(StopReason::SystemSleep));
    } else {
      ASSERT_TRUE(app.run(app.manager().stop_recording(true, std::nullopt)));
    }
    ASSERT_TRUE(app.run(app.manager().save_recording("saved")));
  }
  ASSERT_EQ(snapshots.size(), 14u);

  for (auto& s : snapshots) {
    SCOPED_TRACE(s.point);
    auto queue = std::make_shared<testing::FakeUploadQueue>();
    ASSERT_TRUE(queue->save_all_items(s.queue));
    RecordingApp again({.home = s.home->path(), .queue = queue, .media = media.path()});
    for (const auto& c : captures) EXPECT_TRUE(std::filesystem::exists(c)) << c;
    const CaptureState restored = again.state();
    const bool saved_and_reset = s.point.ends_with("Idle");
    EXPECT_EQ(std::holds_alternative<Stopped>(restored), s.reached_stopped && !saved_and_reset);
    if (!std::holds_alternative<Stopped>(restored)) {
      EXPECT_TRUE(std::holds_alternative<Idle>(restored));
    }
    // Nothing wedges the manager, and the recording is queued once.
    auto next = again.start(std::nullopt, "next.m4a");
    ASSERT_TRUE(next) << next.error().display();
    std::size_t queued = 0;
    const auto items = queue->get_all_items();
    ASSERT_TRUE(items);
    for (const auto& item : *items) {
      const auto& paths = std::get<upload_queue::Segmented>(item.source).paths;
      if (paths.size() == 1 && paths.front().ends_with(s.point.starts_with("sleep") ? "sleep.m4a" : "user.m4a")) ++queued;
    }
    EXPECT_EQ(queued, s.reached_stopped ? 1u : 0u);
  }
}

}  // namespace
}  // namespace palvren::recording
