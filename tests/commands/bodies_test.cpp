// The command bodies whose rules live in shared state: the crash report's
// one true answer, the update holds of pages and of the application, the
// recording flow's decision slots, the permission flags under concurrent
// marks, and the force quit during a recording.

#include <gtest/gtest.h>

#include <thread>

#include "app/run_loop.hpp"
#include "auth/auth_manager.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "logging/log.hpp"
#include "palvren/deployment_settings.hpp"
#include "platform/media/media.hpp"
#include "recording/recording_manager.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "set_up_app.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "telemetry/crash_detection.hpp"
#include "upload_queue/stored_upload_queue.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using services::app_state::PersistedDesktopAppState;
using telemetry::crash_detection::CrashDetector;

// Builds the failed side of a command result, so an EXPECT_EQ against it checks both that the
// command was refused and that the whole message matches.
shell::CommandResult error(std::string text) { return tl::unexpected(std::move(text)); }

// Gathers log messages into one string in the order they arrive, so a smaller offset in the text
// means an earlier message. Writers and readers take the same mutex, since messages can come from
// other threads than the test's.
class Lines final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view, log::Level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    // The newline keeps the end of one message from running into the start of the next, which a
    // search could otherwise match by accident.
    text_ += std::string(message) + "\n";
  }
  // Returns a copy made under the lock, so the caller can search it at leisure while other threads
  // go on logging.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return text_.find(part) != std::string::npos;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST(CommandBodies, OnlyOneOfManyRacingCrashChecksHearsOfTheCrash) {
  palvren::testing::SetUpApp set_up;
  auto store = set_up.app().state<PersistedDesktopAppState>();
  // The stored state must say that a run was in progress before detection reads it; this stands in
  // for a previous run that never ended.
  ASSERT_TRUE(store->set(telemetry::crash_detection::kStateKey, "run_in_progress"));
  auto detector = set_up.app().state<CrashDetector>();
  detector->run_startup_detection(*store);
  ASSERT_TRUE(detector->previous_run_crashed());

  constexpr int kCallers = 8;
  // Atomic because the callers count from their own threads.
  std::atomic<int> told{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Each thread blocks on its own invocation, so the checks can overlap. The lambda borrows the
    // test's locals, which is sound because all threads are joined before those go out of scope.
    callers.emplace_back([&] {
      shell::InvokeRequest request;
      request.command = "cmd_check_crash_detected";
      request.window_label = request.webview_label = "main";
      auto reply = set_up.app().runtime().block_on(set_up.app().invoke(std::move(request)));
      // Only a successful reply of true counts; an error or a false adds nothing.
      if (reply && *reply == json(true)) told.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  // Zero would mean that the crash was lost among the callers, two or more that it was reported
  // again.
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(set_up.call("main", "cmd_check_crash_detected", json::object()), shell::CommandResult(json(false)));
}

TEST(CommandBodies, APageReleasesOnlyWhatPagesHeld) {
  palvren::testing::SetUpApp set_up;
  auto blocker = set_up.app().state<shared::ForcedUpdateBlocker>();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::size_t holds;       // what the idle updater reads
    std::size_t page_holds;
  };
  // Makes a step that sends the command as the page would. The flag is captured by value because
  // the parameter is gone when the step runs. A failed ASSERT_EQ leaves only the step, so the loop
  // still checks the counts.
  auto page = [&](bool blocking) {
    return [&set_up, blocking] {
      ASSERT_EQ(set_up.call("main", "cmd_set_forced_update_blocker", {{"blocking", blocking}}),
                shell::CommandResult(json(nullptr)));
    };
  };
  // An optional lets one step take the hold with emplace and a later one drop it with reset. The
  // steps refer to it, so it is declared ahead of them.
  std::optional<shared::ForcedUpdateBlockerGuard> saving;
  // The steps build on each other and their order matters. With one page hold left, the save
  // brings the counts to 2 and 1; the page's release makes them 1 and 0; a further release changes
  // nothing, because the remaining hold is not a page's.
  const Step steps[] = {
      {"a release with no hold", page(false), 0, 0},
      {"a page holds", page(true), 1, 1},
      {"a page holds again", page(true), 2, 2},
      {"one release", page(false), 1, 1},
      {"a report is being saved", [&] { saving.emplace(blocker); }, 2, 1},
      {"the page releases", page(false), 1, 0},
      {"a stray release leaves the save's hold", page(false), 1, 0},
      {"the save ends", [&] { saving.reset(); }, 0, 0},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(blocker->available_permits(), s.holds) << s.what;
    EXPECT_EQ(blocker->page_holds(), s.page_holds) << s.what;
  }
}

TEST(CommandBodies, DecisionsWithNothingWaitingSayWhatIsMissing) {
  palvren::testing::SetUpApp set_up;
  const std::pair<const char*, const char*> cases[] = {
      {"cmd_signal_recording_stop", "no pending recording outcome"},
      {"cmd_signal_recording_abort", "no pending recording outcome"},
      {"cmd_complete_recording_permissions", "no pending recording permissions decision"},
      {"cmd_abort_recording_permissions", "no pending recording permissions decision"},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(set_up.call("main", command, json::object()), error(text)) << command;
  }
  // Stop and abort also come from the toolbar, the permission dialog only
  // from the main window.
  EXPECT_EQ(set_up.call("toolbar", "cmd_signal_recording_stop", {{"source", "toolbar"}}),
            error("no pending recording outcome"));
  // The same command from the main window got as far as the missing decision above, so this
  // different text shows that the refusal here depends on the calling window.
  EXPECT_EQ(set_up.call("toolbar", "cmd_complete_recording_permissions", json::object()),
            error("Command cmd_complete_recording_permissions not allowed by ACL"));
}

// A record handed to set_user_metadata must carry both of its members: a
// partial one would wipe the user's progress (or write one for user 0).
TEST(CommandBodies, APartialOnboardingRecordIsRefusedAndTheStoredOneKept) {
  palvren::testing::SetUpApp set_up;
  // Gives user 7 real progress first, so that there is something a partial record could wipe.
  ASSERT_TRUE(set_up.call("main", "sync_enabled_steps", {{"userId", 7}, {"enabledSteps", {"calendar", "audioPermissions"}}}));
  ASSERT_TRUE(set_up.call("main", "complete_onboarding_step", {{"userId", 7}, {"step", "calendar"}}));
  const fs::path file = set_up.home.app_data_dir() / "user_metadata.json";
  const std::optional<std::string> before = set_up.home.read_file(file);
  // Without this check, a missing file would compare equal to itself after each refusal and prove
  // nothing.
  ASSERT_TRUE(before && before->find("calendar") != std::string::npos);

  const std::string refused = "invalid args `metadata` for command `set_user_metadata`: ";
  // Besides missing members, the cases cover the positional array form and a wrong type. The last
  // record also lacks its progress, yet the bad userId is what gets reported.
  const std::pair<json, std::string> cases[] = {
      {json{{"userId", 7}}, "missing field `onboardingProgress`"},
      {json::object(), "missing field `userId`"},
      {json{{"onboardingProgress", {{"isComplete", true}}}}, "missing field `userId`"},
      {json::array({7}), "invalid length 1, expected struct UserMetadata with 2 elements"},
      {json{{"userId", "7"}}, "invalid type, expected u64 at `userId`"},
  };
  for (const auto& [metadata, reason] : cases) {
    EXPECT_EQ(set_up.call("main", "set_user_metadata", {{"metadata", metadata}}), error(refused + reason)) << metadata;
    // Compared after each case, so a refusal that still touched the file is pinned to the record
    // that caused it.
    EXPECT_EQ(set_up.home.read_file(file), before) << metadata;
  }
  // A whole record is stored as it comes.
  ASSERT_TRUE(set_up.call("main", "set_user_metadata",
                          {{"metadata", json::array({7, {{"completedSteps", json::array()}, {"isComplete", false}}})}}));
  const auto stored = set_up.call("main", "get_user_metadata", {{"userId", 7}});
  ASSERT_TRUE(stored);
  // The new record replaces the old one rather than merging with it: the steps enabled earlier are
  // gone, and the members left out come back as null and an empty list.
  EXPECT_EQ(*stored, nlohmann::ordered_json::parse(R"({"userId":7,"onboardingProgress":{"completedSteps":[],
                "currentStep":null,"isComplete":false,"enabledSteps":[]}})"));
}

TEST(CommandBodies, ConcurrentMarksKeepBothFlags) {
  // Each round sets up a new app, so both flags must be earned again, and repeating gives the two
  // marks more chances to interleave.
  for (int round = 0; round < 5; ++round) {
    palvren::testing::SetUpApp set_up;
    auto page = set_up.app().get_webview_window("main");
    auto& runtime = set_up.app().runtime();
    // Both tasks are spawned before either is waited for; waiting in between would run the marks
    // one after the other and test nothing.
    auto microphone = runtime.spawn(page->webview().invoke("cmd_mark_microphone_permission_gathered", json::object()));
    auto screen = runtime.spawn(page->webview().invoke("cmd_mark_screen_permission_gathered", json::object()));
    auto mic_reply = microphone.wait();
    auto screen_reply = screen.wait();
    // Two results are nested here: the outer one is the task's, the inner one the command's.
    ASSERT_TRUE(mic_reply && *mic_reply) << round;
    ASSERT_TRUE(screen_reply && *screen_reply) << round;
    // If a mark wrote back a stale copy of both flags, one would be false here. The screen
    // permission is reported under the key "system".
    EXPECT_EQ(set_up.call("main", "cmd_get_permissions_gathered_state", json::object()),
              shell::CommandResult(json{{"microphone", true}, {"system", true}}))
        << round;
  }
}

TEST(CommandBodies, AForceQuitClosesTheRecordingAndExitsThroughTheRunLoop) {
  // Microphones that hear a tone, at real-time pace.
  namespace devices = platform::audio_devices;
  auto simulated = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::RealTime);
  simulated->add_device({"sim-mic", "Simulated Microphone", devices::DeviceType::Microphone},
                        devices::SimulatedSignal::sine(440.0, 0.5f), true);
  simulated->add_device({"sim-desk-mic", "Desk Microphone", devices::DeviceType::Microphone},
                        devices::SimulatedSignal::sine(220.0, 0.3f));
  devices::set_default_devices(simulated);
  // Puts the default devices back even when an ASSERT returns early. Being declared before the
  // app, it is destroyed after it.
  struct Restore {
    ~Restore() { platform::audio_devices::set_default_devices(nullptr); }
  } restore;
  auto lines = std::make_shared<Lines>();
  log::install(lines);
  palvren::testing::SetUpApp set_up;
  auto manager = set_up.app().state<recording::RecordingManager>();
  auto queue = set_up.app().state<upload_queue::StoredUploadQueue>();
  const fs::path output = *set_up.app().path().app_data_dir() / "recordings" / "force-quit.m4a";
  std::optional<shell::CommandResult> reply;
  std::string failure;

  // The coroutine reaches the captured locals through this lambda object, so the lambda has to
  // outlive the task; it stays in scope while the run loop below blocks. The app is taken by value
  // and so lives in the coroutine's own frame.
  auto scenario = [&](shell::App app) -> rt::Task<void> {
    recording::StartRecordingParams params;
    params.audio_sources = recording::AudioSources::Microphone;
    params.output_path = output;
    auto start = manager->start_recording(params, std::string("session-force-quit"));
    auto started = co_await std::move(start);
    if (!started) {
      failure = "start: " + started.error().display();
      // Ends the run loop when the recording cannot start, so the test fails with the reason
      // instead of waiting for a quit that never comes.
      app.exit(1);
      co_return;
    }
    // Some audio reaches the file before the quit.
    co_await rt::sleep(std::chrono::milliseconds(400));
    auto quit = app.get_webview_window("main")->webview().invoke("cmd_force_quit", json::object());
    reply = co_await std::move(quit);
  };
  bool spawned = false;
  const int code = set_up.application_->run([&](shell::App& app, const shell::RunEvent& event) {
    // The application's own handler sees every event first, so the quit takes the path it takes in
    // the real run loop.
    palvren::app::run_main_app(app, event);
    // The scenario starts from inside the running loop, and the flag keeps a second Ready event
    // from starting it twice.
    if (event.kind == shell::RunEventKind::Ready && !spawned) {
      spawned = true;
      auto task = scenario(app);
      (void)app.runtime().spawn(std::move(task));
    }
  });
  // Removed ahead of the first ASSERT after the run, so no early return leaves the sink installed
  // for later tests.
  log::install(nullptr);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(code, 0);
  // The file was finished before the run loop's clean shutdown.
  const std::string log_text = lines->text();
  const auto finished = log_text.find("[M4aWriter] Finished: " + output.string());
  const auto clean = log_text.find("[SHUTDOWN_CLEAN]");
  ASSERT_NE(finished, std::string::npos) << log_text;
  ASSERT_NE(clean, std::string::npos) << log_text;
  // Offsets stand for time here: the finishing message was logged before the shutdown one.
  EXPECT_LT(finished, clean);
  // The file the capture wrote opens as audio.
  std::vector<fs::path> written;
  // Searches the whole home directory, so a recording saved under another name or folder is found
  // and probed too.
  for (const auto& entry : fs::recursive_directory_iterator(set_up.home.path())) {
    if (entry.is_regular_file() && entry.path().extension() == ".m4a") written.push_back(entry.path());
  }
  ASSERT_FALSE(written.empty()) << lines->text();
  for (const fs::path& file : written) {
    auto info = platform::media::probe_audio_file(file);
    EXPECT_TRUE(info) << file << ": " << (info ? "" : info.error());
  }
  // Nothing was handed to the upload queue.
  auto items = queue->get_all_items();
  ASSERT_TRUE(items) << items.error();
  EXPECT_TRUE(items->empty());
}

}  // namespace
}  // namespace palvren::commands
