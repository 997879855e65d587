// A save that fails at the end of a recording: the flow ends at its last
// step with the reason "Save failed: {error}", and the page, the backup and
// the recording are left as an ended flow leaves them; the clean-up then
// keeps what was recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "recording_orchestration/commands.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "recording_orchestration/steps/starting_recording.hpp"
#include "support/log_capture.hpp"

namespace palvren::recording::orchestration {
namespace {

using testing::FlowApp;

// Brings a flow to its save and returns it ended.
using ReachTheSave = std::function<rt::JoinHandle<StartResult>(FlowApp& f)>;

struct SaveFailureCase {
  const char* name;
  ReachTheSave reach;
  std::string reason;
  // After the clean-up: the recording went to the queue (else it is still
  // held as stopped, its segments on disk).
  bool queued_by_clean_up;
};

// The whole flow; the queue refuses the recording when the user stops.
rt::JoinHandle<StartResult> refused_by_the_queue(FlowApp& f) {
  auto flow = f.rt().spawn(f.orchestrator().start(std::nullopt, std::nullopt));
  EXPECT_TRUE(f.drive_until([&] { return f.orchestrator().is_currently_recording(); }));
  f.queue().fail_saves = true;
  EXPECT_TRUE(f.recording().signal_stop("web"));
  EXPECT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  return flow;
}

// A flow that begins at the save while the capture still runs.
rt::JoinHandle<StartResult> capture_still_running(FlowApp& f) {
  auto starter = f.app().state<steps::starting_recording::StartingRecordingManager>();
  auto started = f.run(starter->start_recording(RecordingState{}));
  if (!started) throw std::runtime_error("the capture did not start: " + started.error());
  RecordingState given;
  given.recording_file_paths = {started->recording_filepath};
  given.recording_start_time = started->started_at_unix_ms;
  given.microphone_input_device = started->microphone;
  auto flow = f.rt().spawn(f.orchestrator().start(given, RecordingStepKey::SaveRecording));
  EXPECT_TRUE(f.drive_until([&] { return flow.is_finished(); }));
  return flow;
}

TEST(SaveFailure, TheFlowEndsWithTheSaveErrorAndTheRecordingIsKept) {
  const std::vector<SaveFailureCase> cases = {
      {"the queue refuses the recording", refused_by_the_queue,
       "Save failed: failed to save recording: Platform error: failed to enqueue recording: failed to save upload "
       "queue",
       false},
      {"the capture still runs", capture_still_running,
       "Save failed: failed to save recording: No recording to save.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    palvren::testing::ScopedLogCapture logs;
    FlowApp f;
    commands::CommandTable table;
    ASSERT_TRUE(register_orchestration_commands(table));
    // What the page reads after each "recording-orchestrator-state-changed".
    std::vector<apis::Json> seen;
    f.app().listen("recording-orchestrator-state-changed",
                   [&](const shell::Event&) { seen.push_back(orchestrator_state_reply(f.orchestrator().get_current_state())); });

    auto flow = c.reach(f);
    ASSERT_TRUE(flow.is_finished());
    auto result = flow.wait();
    ASSERT_TRUE(result && result->has_value());
    const RecordingFlowOutcome outcome = result->value();
    ASSERT_FALSE(outcome.is_completed());
    EXPECT_EQ(outcome.step, RecordingStepKey::SaveRecording);
    EXPECT_EQ(outcome.disposition, AbortDisposition::Keep);
    const std::vector<std::filesystem::path> recorded = outcome.state.recording_file_paths;
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(logs->count("WARN palvren_desktop::recording::orchestration::orchestrator: Recording step "
                          "'SaveRecording' returned abort: " + c.reason),
              1u)
        << logs->all();

    // The page was told before the save and once more at the end, and then
    // reads that no flow runs.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2]["current_step"], "SaveRecording");
    // The save hands back the state it was given.
    EXPECT_EQ(seen[seen.size() - 2]["recording_state"], to_json(outcome.state));
    EXPECT_TRUE(seen.back().is_null()) << seen.back().dump();
    shell::InvokeRequest request{"cmd_get_orchestrator_recording_state", nlohmann::json::object(), "main", "main"};
    auto reply = f.run(table.find(request.command)->run(f.app(), request));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null()) << reply->dump();
    EXPECT_FALSE(f.orchestrator().is_recording_flow_active());
    // Until the clean-up has kept the recording, the backup names it as a
    // recording being saved, so a kill in between loses nothing.
    EXPECT_EQ(f.backup_step(), "SaveRecording");
    EXPECT_TRUE(f.queued_paths().empty());

    f.run(f.orchestrator().cleanup_after_abort(outcome.step, outcome.state, outcome.disposition));
    EXPECT_FALSE(f.backup_step());
    EXPECT_FALSE(f.platform().active);  // no capture is left running
    for (const auto& p : recorded) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    const auto stopped = std::holds_alternative<capture_state::Stopped>(f.run(f.manager().get_state()));
    EXPECT_EQ(stopped, !c.queued_by_clean_up);
    std::vector<std::string> queued;
    if (c.queued_by_clean_up) {
      for (const auto& p : recorded) queued.push_back(p.string());
    }
    EXPECT_EQ(f.queued_paths(), queued);
  }
}

}  // namespace
}  // namespace palvren::recording::orchestration
