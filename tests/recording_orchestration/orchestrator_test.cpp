// The flow over scripted steps and an in-memory backup on a manual clock:
// the order of snapshot, event and backup, one flow at a time, the abort
// clean-up, the recovery rules, and a flow torn down with the runtime.

#include <gtest/gtest.h>

#include <fstream>

#include "recording_orchestration/orchestrator.hpp"
#include "shell/plugins/store/store.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"
#include "recording_orchestration/fakes.hpp"

namespace palvren::recording::orchestration {
namespace {

using testing::Journal;
using testing::MemoryBackup;
using testing::RecordedOrphans;
using testing::ScriptedStep;
using testing::same_user_at_once;
using Lines = std::vector<std::string>;

// The fixture wires one orchestrator to fakes that share a single journal, so the order of lines
// across steps, backup and orphans can be compared as one list. It must stay where it was built,
// because the event callback holds its address.
struct Flow {
  palvren::testing::TestRuntime rt;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<MemoryBackup> backup = std::make_shared<MemoryBackup>(journal);
  std::shared_ptr<RecordedOrphans> orphans = std::make_shared<RecordedOrphans>(journal);
  std::vector<std::shared_ptr<ScriptedStep>> steps;
  std::shared_ptr<RecordingOrchestrator> orchestrator;
  std::vector<std::optional<CurrentRecording>> snapshots;  // at each event

  Flow() {
    // The steps are created in the order the flow runs them, and step() relies on it: the position
    // in the vector has to equal the key's enum value.
    for (auto key : {RecordingStepKey::RequestPermissions, RecordingStepKey::SessionCreation,
                     RecordingStepKey::StartRecording, RecordingStepKey::Recording, RecordingStepKey::SaveRecording}) {
      steps.push_back(std::make_shared<ScriptedStep>(key, journal, key == RecordingStepKey::Recording));
    }
    // The orchestrator takes pointers to the step interface, while `steps` keeps the scripted
    // type, so a test can still set skip, hold or a script on the very objects the flow uses.
    std::vector<std::shared_ptr<ManageRecordingStep>> list(steps.begin(), steps.end());
    // The callback reads `orchestrator`, which is set only when create() has returned, so it
    // depends on no event being sent during creation.
    orchestrator = RecordingOrchestrator::create(
        list, backup,
        [this] {
          journal->add("event");
          // Asking for the state inside the event shows what a listener would see at that moment.
          // There is one entry per "event" line, and it is empty when the event comes after the
          // state was cleared.
          snapshots.push_back(orchestrator->get_current_state());
        },
        &rt.runtime(), orphans);
  }
  // No bounds check and no lookup by key: a key added to the enum needs a matching entry in the
  // constructor's list.
  ScriptedStep& step(RecordingStepKey key) { return *steps[static_cast<std::size_t>(key)]; }
  // Runs the flow to its end before returning, so it suits steps that finish by themselves. Tests
  // with a held step spawn the flow and poll instead.
  StartResult start(std::optional<RecordingState> initial = std::nullopt,
                    std::optional<RecordingStepKey> first = std::nullopt) {
    return rt.run_value(orchestrator->start(std::move(initial), first));
  }
  // The journal also gets a "skip?" line when a step is asked whether it applies. Dropping those
  // leaves events, backups and step calls, which is the order the tests care about.
  Lines lines_without_skip_checks() const {
    Lines out;
    for (auto& l : journal->lines()) {
      if (!l.starts_with("skip?")) out.push_back(l);
    }
    return out;
  }
  // Sets the stored value directly instead of going through a save, so the journal gets no line
  // and the expected lists begin with what the orchestrator itself does.
  void store_backup(RecordingStepKey step, RecordingState state, std::uint64_t count = 0) {
    backup->value = to_json(RecordingStateBackup{step, testing::kBackupSavedAt, count, std::move(state),
                                                 std::string(testing::kBackupUser)});
  }
};

// A segment path in the state is what makes a backup worth queueing, so the recovery tests start
// from this state and look for its path among the orphans.
RecordingState with_segment(std::string path) {
  RecordingState s;
  s.session = Session::online("s1");
  s.recording_file_paths = {std::move(path)};
  return s;
}

TEST(Orchestrator, EachStepGetsSnapshotEventAndBackupFirstAndTheEndClearsThem) {
  Flow f;
  // A skipped step leaves no event, backup or start line, so the expected list begins with the
  // session step.
  f.step(RecordingStepKey::RequestPermissions).skip = true;
  auto result = f.start();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_completed());
  // Each step's backup comes before its start, so a crash inside a step finds that step named. At
  // the end the backup is deleted before the last event goes out.
  EXPECT_EQ(f.lines_without_skip_checks(),
            (Lines{"event", "backup:SessionCreation", "start:SessionCreation", "event", "backup:StartRecording",
                   "start:StartRecording", "event", "backup:Recording", "start:Recording", "event",
                   "backup:SaveRecording", "start:SaveRecording", "backup:delete", "event"}));
  // Four steps ran and each sent one event, and the end of the flow sent one more: 4 + 1 = 5.
  ASSERT_EQ(f.snapshots.size(), 5u);
  EXPECT_EQ(f.snapshots[0]->first, RecordingStepKey::SessionCreation);
  // The state a step was given: the one the previous step continued with.
  EXPECT_EQ(f.snapshots[3]->second.recording_file_paths, std::vector<std::filesystem::path>{"StartRecording.m4a"});
  // The closing event is sent after the state is cleared, so a listener that asks during it
  // already sees no recording.
  EXPECT_FALSE(f.snapshots[4].has_value());
  EXPECT_FALSE(f.backup->value);
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
  EXPECT_FALSE(f.orchestrator->get_current_state());
}

TEST(Orchestrator, ASecondStartWhileAFlowRunsIsRefusedAndTouchesNothing) {
  Flow f;
  f.step(RecordingStepKey::Recording).hold = true;
  // Spawned, because waiting for a flow whose recording step is held would not return.
  auto first = f.rt.spawn(f.orchestrator->start(std::nullopt, std::nullopt));
  // One poll carries the flow through the earlier steps up to the held one, where it counts as
  // recording.
  f.rt.poll();
  ASSERT_TRUE(f.orchestrator->is_currently_recording());
  // The number of snapshots equals the number of events, so an unchanged count after the refusal
  // shows that no listener was told anything.
  const auto events_before = f.snapshots.size();
  auto second = f.start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "AlreadyRecording");
  EXPECT_EQ(f.snapshots.size(), events_before);
  // The backup belongs to the running flow. A refused start that ran the usual end-of-flow
  // clean-up would delete it and leave the recording without crash protection.
  EXPECT_TRUE(f.backup->value);
  EXPECT_TRUE(f.orchestrator->is_recording_flow_active());

  // After the release, the next poll takes the flow through saving to its end, which shows the
  // refused start did not disturb it.
  f.step(RecordingStepKey::Recording).release();
  f.rt.poll();
  ASSERT_TRUE(first.is_finished());
  EXPECT_TRUE(first.wait()->value().is_completed());
}

TEST(Orchestrator, AnAbortReturnsTheStepsStateAndTheCleanUpWalksBackToTheFirstStep) {
  Flow f;
  RecordingState aborted;
  // The platform makes this state differ from a default one, so the comparisons below prove it
  // travelled from the step into the result and on to the clean-ups.
  aborted.detected_platform = "zoom";
  // The script ignores the state it is given and aborts with its own. The result must carry the
  // state the step returned, not the one the flow passed in.
  f.step(RecordingStepKey::StartRecording).on_start = [&](RecordingState) {
    return StepOutcome::abort(aborted, "Failed to start recording: no device", AbortDisposition::Discard);
  };
  auto result = f.start();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->is_completed());
  EXPECT_EQ(result->step, RecordingStepKey::StartRecording);
  EXPECT_EQ(result->state, aborted);
  EXPECT_EQ(result->disposition, AbortDisposition::Discard);
  EXPECT_FALSE(f.backup->value) << "the backup goes before the clean-up runs";
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());

  // Cleared so that the next comparison sees only the clean-up's lines, not those of the flow.
  f.journal->clear();
  // The flow does not clean up after an abort by itself: the caller passes the result's step,
  // state and disposition to this second call.
  f.rt.run_value(f.orchestrator->cleanup_after_abort(result->step, result->state, result->disposition));
  // A failing clean-up (the session step's here) does not stop the walk.
  EXPECT_EQ(f.journal->lines(), (Lines{"cleanup:StartRecording:Discard", "cleanup:SessionCreation:Discard",
                                       "cleanup:RequestPermissions:Discard"}));
  // The first step is the last one reached, and it still gets the aborted state unchanged although
  // the clean-up before it failed.
  EXPECT_EQ(f.step(RecordingStepKey::RequestPermissions).last_cleanup_state, aborted);

  f.journal->clear();
  // With no steps registered, the clean-up for a step the orchestrator does not know ends quietly
  // and writes nothing to the journal.
  auto lone = RecordingOrchestrator::create({}, f.backup, {}, &f.rt.runtime());
  f.rt.run_value(lone->cleanup_after_abort(RecordingStepKey::Recording, aborted, AbortDisposition::Keep));
  EXPECT_TRUE(f.journal->lines().empty());
}

// A recording kept by its abort (a lost device, say) is saved by the clean-up
// after the flow has ended: until then a backup names it as a recording
// being saved. The clean-up removes it, but never a newer flow's.
TEST(Orchestrator, AKeptRecordingsBackupLastsUntilItsCleanUpSavedIt) {
  for (const bool newer_flow : {false, true}) {
    SCOPED_TRACE(newer_flow ? "a newer flow wrote its own" : "alone");
    Flow f;
    // No disposition is passed here, and the result below shows that an abort then counts as Keep.
    // A step that wants the recording dropped has to say Discard.
    f.step(RecordingStepKey::Recording).on_start = [](RecordingState s) {
      return StepOutcome::abort(std::move(s), "Recording aborted: audio device disconnected: USB mic");
    };
    auto result = f.start();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->is_completed());
    EXPECT_EQ(result->disposition, AbortDisposition::Keep);
    EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
    auto stored = f.backup->get();
    ASSERT_TRUE(stored);
    // The abort happened in the recording step, but the backup names the saving step. Recovery
    // queues the segments of such a backup and resumes no flow, so a crash before the clean-up
    // cannot restart a capture that is over.
    EXPECT_EQ(stored->current_step, RecordingStepKey::SaveRecording);
    EXPECT_EQ(stored->recording_state, result->state);
    // This stands for a flow started between the abort and its clean-up. Its step and state both
    // differ from the kept recording's, so the clean-up can tell that the backup is not its own.
    if (newer_flow) f.store_backup(RecordingStepKey::SessionCreation, RecordingState{});
    const auto before = f.backup->value;
    f.rt.run_value(f.orchestrator->cleanup_after_abort(result->step, result->state, result->disposition));
    if (newer_flow) {
      EXPECT_EQ(f.backup->value, before);
    } else {
      EXPECT_FALSE(f.backup->value);
    }
  }
}

// The "backup:" line is written for the attempt, even though it fails. No "start:" line follows,
// so the step never ran, yet the backup is deleted and the closing event sent as at a normal end.
TEST(Orchestrator, AFailedBackupEndsTheFlowBeforeTheStepAndStillReleasesIt) {
  Flow f;
  f.backup->fail_save = true;
  auto result = f.start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Internal(\"disk full\")");
  EXPECT_EQ(f.lines_without_skip_checks(), (Lines{"event", "backup:RequestPermissions", "backup:delete", "event"}));
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
}

// Once the capture runs (a disk that filled after the start, say), a backup
// that cannot be written no longer ends the flow: the recording goes on to
// its stop and is saved, instead of running on with nobody to stop it.
TEST(Orchestrator, AFailedBackupAfterTheCaptureStartedLeavesTheFlowToRecordAndSave) {
  Flow f;
  // Saving begins to fail while this step runs, after its own backup was written, so the first
  // write that fails is the one before the recording step.
  f.step(RecordingStepKey::StartRecording).on_start = [&f](RecordingState s) {
    f.backup->fail_save = true;
    // The script replaces the step's usual behaviour, so it has to add the segment path that the
    // step would otherwise have put into the state.
    s.recording_file_paths = {"StartRecording.m4a"};
    return StepOutcome::continue_with(std::move(s));
  };
  auto result = f.start();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(result->is_completed());
  // The lines match those of a flow whose backups all succeed: the failed attempts for Recording
  // and SaveRecording are logged, and each step starts all the same.
  EXPECT_EQ(f.lines_without_skip_checks(),
            (Lines{"event", "backup:RequestPermissions", "start:RequestPermissions", "event", "backup:SessionCreation",
                   "start:SessionCreation", "event", "backup:StartRecording", "start:StartRecording", "event",
                   "backup:Recording", "start:Recording", "event", "backup:SaveRecording", "start:SaveRecording",
                   "backup:delete", "event"}));
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
}

TEST(Orchestrator, AFirstStepRunsFromThereAndAnUnknownOneIsAnError) {
  Flow f;
  // The steps before the given one are passed over entirely: no event, no backup and no start for
  // them.
  auto result = f.start(std::nullopt, RecordingStepKey::Recording);
  ASSERT_TRUE(result);
  EXPECT_EQ(f.lines_without_skip_checks(), (Lines{"event", "backup:Recording", "start:Recording", "event",
                                                  "backup:SaveRecording", "start:SaveRecording", "backup:delete",
                                                  "event"}));
  // Only the permissions step is registered here, so asking to begin at SaveRecording finds
  // nothing to run.
  auto few = RecordingOrchestrator::create({f.steps[0]}, f.backup, {}, &f.rt.runtime());
  auto missing = f.rt.run_value(few->start(std::nullopt, RecordingStepKey::SaveRecording));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Step 'SaveRecording' not found in registered steps");
  // The failed start must not leave the flow marked as active, or later starts would be refused as
  // already recording.
  EXPECT_FALSE(few->is_recording_flow_active());
}

TEST(Orchestrator, AFlowTornDownWithTheRuntimeLeavesItsBackupAsAfterACrash) {
  // Built by hand rather than with Flow, because the journal and the backup have to outlive the
  // runtime to be looked at after it is gone.
  auto journal = std::make_shared<Journal>();
  auto backup = std::make_shared<MemoryBackup>(journal);
  auto step = std::make_shared<ScriptedStep>(RecordingStepKey::Recording, journal);
  step->hold = true;
  {
    // The inner scope ends the runtime while the flow still waits in its held step.
    palvren::testing::TestRuntime rt;
    auto orchestrator = RecordingOrchestrator::create({step}, backup, {}, &rt.runtime());
    rt.spawn(orchestrator->start(std::nullopt, std::nullopt));
    rt.poll();
    ASSERT_TRUE(backup->value);
  }
  EXPECT_TRUE(backup->value);
  // No "backup:delete" line: the end-of-flow clean-up did not touch the store, so the next process
  // finds the backup and can recover from it.
  EXPECT_EQ(journal->lines(), (Lines{"skip?:Recording", "backup:Recording", "start:Recording"}));
}

TEST(Orchestrator, AFlowAbortedByItsTaskStillReleasesEverything) {
  Flow f;
  f.step(RecordingStepKey::Recording).hold = true;
  auto flow = f.rt.spawn(f.orchestrator->start(std::nullopt, std::nullopt));
  f.rt.poll();
  // Unlike the teardown above, the runtime lives on here, so the flow's release does run and
  // removes the backup.
  flow.abort();
  // The poll after the abort gives the runtime a turn to end the task before the checks look at
  // what it left behind.
  f.rt.poll();
  EXPECT_FALSE(f.backup->value);
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
  EXPECT_FALSE(f.orchestrator->get_current_state());
}

// ---- recovery -------------------------------------------------------------------

struct ResumeCase {
  // The step named in the stored backup, that is, the one the earlier process was in when it
  // ended.
  RecordingStepKey backed_up;
  // The recovery lines expected, in step order. The steps are walked from the first one, not just
  // the one backed up.
  Lines recovered;
  // The step after the backed-up one, except for Recording, which resumes at itself. The test
  // dereferences it, so each case here must set it.
  std::optional<RecordingStepKey> resume;
};

TEST(Recovery, EveryStepUpToTheBackedUpOneRecoversAndTheFlowResumesAfterIt) {
  const std::vector<ResumeCase> cases = {
      {RecordingStepKey::RequestPermissions, {"recover:RequestPermissions"}, RecordingStepKey::SessionCreation},
      {RecordingStepKey::SessionCreation,
       {"recover:RequestPermissions", "recover:SessionCreation"},
       RecordingStepKey::StartRecording},
      {RecordingStepKey::StartRecording,
       {"recover:RequestPermissions", "recover:SessionCreation", "recover:StartRecording"},
       RecordingStepKey::Recording},
      {RecordingStepKey::Recording,
       {"recover:RequestPermissions", "recover:SessionCreation", "recover:StartRecording", "recover:Recording"},
       RecordingStepKey::Recording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(step_key_name(c.backed_up)));
    Flow f;
    f.store_backup(c.backed_up, with_segment("before.m4a"));
    auto outcome = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, RecoveryOutcome::Kind::Restored);
    EXPECT_EQ(outcome->resume_step, c.resume);
    // The attempt is counted before any step's recovery runs. If the recovery itself brings the
    // process down, the next start sees the attempt as used and does not loop.
    Lines expected{"backup:count=1", "stopped?"};
    expected.insert(expected.end(), c.recovered.begin(), c.recovered.end());
    // The backup now names what was recovered, the new segment included,
    // until the resumed flow writes its own.
    expected.insert(expected.end(), {"backup:" + std::string(step_key_name(c.backed_up)), "backup:count=1"});
    EXPECT_EQ(f.journal->lines(), expected);
    EXPECT_TRUE(f.orphans->queued.empty());
    auto kept = f.backup->get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->recording_state, outcome->state);
    EXPECT_EQ(kept->recovery_attempts_count, 1u);
    // The flow flag stays with the recovered flow until it runs.
    EXPECT_TRUE(f.orchestrator->is_recording_flow_active());
    // An ordinary start between the recovery and the resume is refused, so it cannot take the
    // place of the recovered recording or write over its backup.
    auto refused = f.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StartRecordingOrchestrationError::Kind::AlreadyRecording);
    // The claim from the outcome is what lets the resume go ahead while the flow is marked active,
    // where a plain start was just refused.
    auto resumed = f.rt.run_value(f.orchestrator->resume_recovered(outcome->claim, outcome->state, *c.resume));
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->is_completed());
    EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
  }
}

// Killed after the recovery restarted the capture, before the resumed flow
// wrote its first backup: the next start queues every segment, the one the
// recovery started included.
TEST(Recovery, AKillBeforeTheResumedFlowsBackupLeavesEverySegmentToTheNextStart) {
  Flow f;
  f.store_backup(RecordingStepKey::Recording, with_segment("before.m4a"));
  auto outcome = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, RecoveryOutcome::Kind::Restored);
  // Releasing the claim by hand clears the in-memory flow mark, as a new process would find it,
  // and leaves the stored backup as the recovery wrote it.
  outcome->claim->release();  // the process ends here; nothing resumes
  auto next = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
  ASSERT_TRUE(next) << next.error();
  // The first recovery raised the count to 1, so this one gives up on resuming and queues the
  // segments instead.
  EXPECT_EQ(next->kind, RecoveryOutcome::Kind::MaxAttemptsReached);
  ASSERT_EQ(f.orphans->queued.size(), 1u);
  // The second path was added by the recovery. It is found here only because the recovery saved
  // its new state before handing over.
  EXPECT_EQ(f.orphans->queued[0].recording_file_paths,
            (std::vector<std::filesystem::path>{"before.m4a", "recovered.m4a"}));
}

TEST(Recovery, ARecordedSegmentIsQueuedWheneverNoFlowResumes) {
  struct Case {
    std::string name;
    RecordingStepKey step;
    std::uint64_t count;
    // Changes the fakes before the backup is stored, for the cases that need a step to abort or
    // the recording to count as stopped.
    std::function<void(Flow&)> arrange;
    RecoveryOutcome::Kind kind;
    Lines journal;
  };
  // The journals show how early each case leaves the recovery. With the attempt used up nothing is
  // counted or asked, an abort in the session step keeps StartRecording's recovery from running,
  // and a backup that already names the save is not asked about a stop.
  const std::vector<Case> cases = {
      {"tried once already", RecordingStepKey::Recording, 1, [](Flow&) {}, RecoveryOutcome::Kind::MaxAttemptsReached,
       {"orphans:max_recovery_attempts", "backup:delete"}},
      {"a step's recovery aborts", RecordingStepKey::Recording, 0,
       [](Flow& f) {
         f.step(RecordingStepKey::SessionCreation).on_recover = [](RecordingState s) {
           return StepOutcome::abort(std::move(s), "Session not found during recovery: 404");
         };
       },
       RecoveryOutcome::Kind::Aborted,
       {"backup:count=1", "stopped?", "recover:RequestPermissions", "recover:SessionCreation",
        "orphans:recovery_aborted", "backup:delete"}},
      {"the capture was being saved", RecordingStepKey::SaveRecording, 0, [](Flow&) {},
       RecoveryOutcome::Kind::Restored, {"backup:count=1", "orphans:interrupted_save", "backup:delete"}},
      // Killed after the user's stop, before the save's backup: saved as it
      // is, no new segment captured.
      {"the recording had stopped", RecordingStepKey::Recording, 0, [](Flow& f) { f.orphans->stopped = true; },
       RecoveryOutcome::Kind::Restored, {"backup:count=1", "stopped?", "orphans:interrupted_save", "backup:delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    c.arrange(f);
    f.store_backup(c.step, with_segment("before.m4a"), c.count);
    auto outcome = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, c.kind);
    // Two of these cases report Restored without a step to resume, so a caller has to look at
    // resume_step and not at the kind alone.
    EXPECT_FALSE(outcome->resume_step);
    EXPECT_EQ(f.journal->lines(), c.journal);
    ASSERT_EQ(f.orphans->queued.size(), 1u);
    // Just the old segment is queued: none of these paths opened a new one on the way.
    EXPECT_EQ(f.orphans->queued[0].recording_file_paths, std::vector<std::filesystem::path>{"before.m4a"});
    EXPECT_FALSE(f.backup->value);
    EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
  }
}

// A capture is taken up again only for the account that recorded it and
// only within minutes of its backup: otherwise no step's recovery runs (the
// starting step's would open a new segment), the segments are queued for
// their own account and the backup goes.
TEST(Recovery, OnlyTheRecordingUsersRecentBackupResumesAndAnyOtherIsQueuedForItsOwnAccount) {
  // The limit is turned into seconds, the unit of the saved time, so cases can sit exactly on it
  // and one second to either side.
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(kRecoveryResumeLimit).count();
  const std::int64_t at = testing::kBackupSavedAt;
  struct Case {
    std::string name;
    std::optional<std::string> backup_user;
    RecoveryContext context;
    std::optional<std::string> refusal;  // none: resumed
    // The segment's last write, seconds after the backup (none: no file).
    std::optional<std::int64_t> segment_written = std::nullopt;
  };
  // The age counts from the later of backup and segment write, in both directions of the clock. An
  // hour in, with the segment written at 3600 - 10, the gap is 10 seconds and the flow resumes.
  // Written at 3600 and looked at after 7200, the gap is an hour and the backup is stale.
  const std::vector<Case> cases = {
      {"the same user, at once", "42", {"42", at}, std::nullopt},
      {"the same user, at the limit", "42", {"42", at + limit}, std::nullopt},
      {"another user", "42", {"7", at}, "other_account"},
      {"a backup of nobody", std::nullopt, {"42", at}, "other_account"},
      {"the same user, past the limit", "42", {"42", at + limit + 1}, "stale_backup"},
      {"the same user, seven hours on", "42", {"42", at + 7 * 3600}, "stale_backup"},
      {"the same user, the clock set back", "42", {"42", at - limit - 1}, "stale_backup"},
      // The backup is written at the step's start, the segment all along.
      {"the same user, an hour into a recording written until now", "42", {"42", at + 3600}, std::nullopt, 3600 - 10},
      {"the same user, a recording last written an hour ago", "42", {"42", at + 7200}, "stale_backup", 3600},
  };
  palvren::testing::TempHome files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // A relative name with no file behind it, so the age can only come from the backup's own time.
    std::filesystem::path segment = "before.m4a";
    if (c.segment_written) {
      segment = files.path() / "before.m4a";
      std::ofstream(segment) << "fragments";
      // The time is set after the temporary stream has closed, since writing would move it again.
      // The conversion is needed because the file clock may count from another epoch than the
      // system clock.
      std::filesystem::last_write_time(
          segment, std::filesystem::file_time_type::clock::from_sys(
                       std::chrono::sys_seconds(std::chrono::seconds(at + *c.segment_written))));
    }
    // Built here rather than with store_backup, which fixes the user and would not allow a backup
    // without one.
    f.backup->value = to_json(RecordingStateBackup{RecordingStepKey::Recording, at, 0, with_segment(segment.string()),
                                                   c.backup_user});
    auto outcome = f.rt.run_value(f.orchestrator->attempt_recovery(c.context));
    ASSERT_TRUE(outcome) << outcome.error();
    if (!c.refusal) {
      EXPECT_EQ(outcome->kind, RecoveryOutcome::Kind::Restored);
      EXPECT_EQ(outcome->resume_step, RecordingStepKey::Recording);
      EXPECT_TRUE(f.orphans->queued.empty());
      // No flow is resumed in this test, so the claim is given back before the next case.
      outcome->claim->release();
      continue;
    }
    EXPECT_EQ(outcome->kind, RecoveryOutcome::Kind::NotResumed);
    EXPECT_FALSE(outcome->resume_step);
    // Neither a count nor a "stopped?" line: the account and the age are checked before the
    // attempt is counted.
    EXPECT_EQ(f.journal->lines(), (Lines{"orphans:" + *c.refusal, "backup:delete"}));
    ASSERT_EQ(f.orphans->queued.size(), 1u);
    EXPECT_EQ(f.orphans->queued[0].recording_file_paths, std::vector<std::filesystem::path>{segment});
    // The queued segments carry the user from the backup, not the one from the context, and stay
    // without an owner when the backup had none.
    EXPECT_EQ(f.orphans->owners[0], c.backup_user);
    EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
  }
}

// A flow's first backup never writes over one it has not taken in: the
// segments an earlier recording's backup names are queued first, an
// unreadable one is set aside, and when the queueing fails the flow does
// not start.
TEST(Orchestrator, AFlowWritesOverNoBackupOfSegmentsThatAreNotQueued) {
  struct Case {
    std::string name;
    std::optional<RecordingState> stored;  // none: an unreadable value
    std::optional<RecordingState> initial;
    // Given to the orphans fake as its failure, so that queueing reports this text.
    std::optional<std::string> queue_failure;
    Lines first_lines;
    bool started;
  };
  // In the last case the flow starts with a state naming the same segment as the backup. Those
  // files are already part of the flow, so they are not queued a second time.
  const std::vector<Case> cases = {
      {"another recording's segments", with_segment("crashed.m4a"), std::nullopt, std::nullopt,
       {"orphans:superseded_backup", "backup:SessionCreation"}, true},
      {"queueing them fails", with_segment("crashed.m4a"), std::nullopt, "disk full", {"orphans:superseded_backup"},
       false},
      {"an unreadable backup", std::nullopt, std::nullopt, std::nullopt, {"backup:SessionCreation"}, true},
      {"the resumed recording's own", with_segment("crashed.m4a"), with_segment("crashed.m4a"), std::nullopt,
       {"backup:SessionCreation"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // With the permissions step skipped, the first backup written is the session step's, which is
    // the write that must not come too early.
    f.step(RecordingStepKey::RequestPermissions).skip = true;
    if (c.stored) {
      f.store_backup(RecordingStepKey::Recording, *c.stored);
    } else {
      f.backup->value = apis::Json::parse(R"({"current_step":"Recording"})");
    }
    const auto before = f.backup->value;
    f.orphans->fail = c.queue_failure;
    auto result = f.start(c.initial);
    auto lines = f.lines_without_skip_checks();
    std::erase(lines, "event");
    // Stops the case before the range below could reach past the end of a shorter list.
    ASSERT_GE(lines.size(), c.first_lines.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.first_lines.size())),
              c.first_lines);
    EXPECT_EQ(static_cast<bool>(result), c.started);
    if (!c.started) {
      // The old backup stays exactly as it was. It is still the only record of the segments, so a
      // failed queueing must neither delete nor replace it.
      EXPECT_EQ(f.backup->value, before);
      EXPECT_EQ(result.error().debug(),
                "Internal(\"the segments of an earlier recording could not be queued: disk full\")");
    }
    if (!c.stored) {
      // The value is moved aside whole, so the flow can write its own backup without losing what
      // could not be read.
      EXPECT_EQ(f.backup->unreadable, before);
    }
  }
}

TEST(Recovery, AnUnreadableBackupIsReportedOnceAndSetAside) {
  Flow f;
  // The value has no saved_at. The store test further down removes the same field to make a record
  // unreadable.
  f.backup->value = apis::Json::parse(R"({"current_step":"Recording","recovery_attempts_count":0,"recording_state":{}})");
  auto first = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Backup exists but could not be deserialized");
  EXPECT_TRUE(f.backup->unreadable);
  // The first call moved the value aside, so the second finds no backup and reports no error. Left
  // in place, it would fail at each start.
  auto second = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, RecoveryOutcome::Kind::NoBackup);
  EXPECT_FALSE(f.orchestrator->is_recording_flow_active());
}

TEST(Recovery, NothingHappensWhileAFlowRuns) {
  Flow f;
  f.step(RecordingStepKey::Recording).hold = true;
  f.rt.spawn(f.orchestrator->start(std::nullopt, std::nullopt));
  f.rt.poll();
  auto outcome = f.rt.run_value(f.orchestrator->attempt_recovery(same_user_at_once()));
  ASSERT_TRUE(outcome);
  // A running flow is an ordinary outcome, not an error, and the flow's backup is neither counted
  // nor taken over.
  EXPECT_EQ(outcome->kind, RecoveryOutcome::Kind::FlowActive);
  EXPECT_TRUE(f.backup->value);
  // Lets the held step finish so that the flow ends before the fixture is destroyed.
  f.step(RecordingStepKey::Recording).release();
  f.rt.poll();
}

// ---- the stored backup and the state's JSON ------------------------------------------

// A backup names the recording's files; with the capture folders given, one
// that names any file outside them (directly, through "..", or through a link)
// reads as unreadable, so that recovery sets it aside rather than queueing or
// deleting that file.
TEST(Backup, ABackupNamingFilesOutsideTheCaptureFoldersIsUnreadable) {
  palvren::testing::TempHome home;
  namespace fs = std::filesystem;
  const fs::path capture = home.path() / "data";
  const fs::path documents = home.path() / "Documents";
  fs::create_directories(capture);
  fs::create_directories(documents);
  std::ofstream(documents / "secret.m4a") << "private";
  // By its path the link lies inside the capture folder. Only following it shows that the file is
  // elsewhere.
  fs::create_symlink(documents / "secret.m4a", capture / "link.m4a");
  shell::plugins::store::StoreCollection stores(capture);
  // The second argument lists the folders a recording may lie in. The next test leaves it out, and
  // there any path is accepted.
  RecordingStateBackupService service(*stores.open(kBackupStoreName), {capture});

  // The accepted files were never created, so a missing file does not make a backup unreadable.
  // The settings file is refused although it lies in the folder, and a bare relative name is
  // refused as well.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {capture / "Weekly.m4a", true},
      {capture / "sub" / "Weekly (2).m4a", true},
      {documents / "secret.m4a", false},
      {capture / ".." / "Documents" / "secret.m4a", false},
      {capture / "link.m4a", false},
      {capture / "app_settings.json", false},
      {"Weekly.m4a", false},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path.string());
    RecordingState state;
    state.session = Session::online("s1");
    // The first path is good in each case, so a refusal comes from the second: one bad path makes
    // the whole record unreadable.
    state.recording_file_paths = {capture / "first.m4a", path};
    // Saving accepts any path. The check is made on reading, which also covers a store file
    // changed between two runs.
    ASSERT_TRUE(service.save(RecordingStepKey::Recording, state));
    EXPECT_TRUE(service.exists());
    EXPECT_EQ(service.get().has_value(), accepted);
  }
  // The loop ends with a refused path still stored, so there is an unreadable record to set aside
  // here.
  ASSERT_TRUE(service.set_aside_unreadable());
  EXPECT_FALSE(service.exists());
  EXPECT_TRUE(fs::exists(documents / "secret.m4a"));
}

TEST(Backup, TheStoreKeepsOneRecordCountsAttemptsAndSetsAsideAnUnreadableOne) {
  palvren::testing::TempHome home;
  shell::plugins::store::StoreCollection stores(home.path());
  RecordingStateBackupService service(*stores.open(kBackupStoreName));
  EXPECT_FALSE(service.exists());
  // Counting an attempt without a record is an error and creates none.
  EXPECT_EQ(service.increment_recovery_attempted().error(), "No backup found to mark as recovery attempted");

  RecordingState state;
  state.session = Session::online("s1");
  state.recording_file_paths = {"/a/one.m4a"};
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(service.save(RecordingStepKey::Recording, state));
  auto saved = service.get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->current_step, RecordingStepKey::Recording);
  EXPECT_EQ(saved->recording_state, state);
  EXPECT_GE(saved->saved_at, before);
  EXPECT_LT(saved->saved_at, before + 60) << "seconds, not milliseconds";
  ASSERT_TRUE(service.increment_recovery_attempted());
  EXPECT_EQ(service.get()->recovery_attempts_count, 1u);
  // Counting an attempt keeps the saved time. If it were renewed, an old recording would look
  // recent to the age check in recovery.
  EXPECT_EQ(service.get()->saved_at, saved->saved_at);
  EXPECT_FALSE(saved->user_id);
  EXPECT_FALSE(to_json(*saved).contains("user_id")) << "written only when known";

  // The file is what a later process reads.
  shell::plugins::store::StoreCollection later(home.path());
  RecordingStateBackupService reread(*later.open(kBackupStoreName));
  EXPECT_EQ(reread.get()->recovery_attempts_count, 1u);

  auto raw = *later.open(kBackupStoreName);
  auto broken = to_json(*saved);
  // Without its saved time a record still exists but cannot be read, the state that setting aside
  // is for.
  broken.erase("saved_at");
  raw->set(kBackupKey, broken);
  ASSERT_TRUE(raw->save());
  EXPECT_TRUE(reread.exists());
  EXPECT_FALSE(reread.get());
  ASSERT_TRUE(reread.set_aside_unreadable());
  EXPECT_FALSE(reread.exists());
  EXPECT_TRUE(raw->has(kUnreadableBackupKey));
  // Removing succeeds even though the record is already gone, so callers need no check beforehand.
  ASSERT_TRUE(reread.remove());
  EXPECT_FALSE(reread.exists());
}

// A flow's backups name the sign-in the flow started under, whoever signs
// in later; its user is written in once that sign-in learns it. The next
// flow takes the sign-in current at its start.
TEST(Backup, EveryWriteOfAFlowNamesTheSignInItStartedUnder) {
  palvren::testing::TempHome home;
  shell::plugins::store::StoreCollection stores(home.path());
  // The service asks for the sign-in through a callback that refers to this variable, so the test
  // changes accounts by assigning to it.
  std::optional<auth::RecordOwner> signed_in = auth::RecordOwner{"sign-in-a", std::nullopt};
  RecordingStateBackupService service(*stores.open(kBackupStoreName), {}, [&signed_in] { return signed_in; });
  RecordingState state;
  state.recording_file_paths = {"/a/one.m4a"};
  // Opens the store anew on each call, so the checks see what is in the file and not what the
  // service holds in memory.
  auto stored = [&] {
    shell::plugins::store::StoreCollection later(home.path());
    auto raw = (*later.open(kBackupStoreName))->get(kBackupKey);
    return raw ? *raw : apis::Json();
  };
  // The first save after an empty store fixes the sign-in for the whole flow. No user is written
  // yet because the sign-in does not know one.
  ASSERT_TRUE(service.save(RecordingStepKey::RequestPermissions, state));
  EXPECT_EQ(stored()["sign_in"], "sign-in-a");
  EXPECT_FALSE(stored().contains("user_id"));
  signed_in = auth::RecordOwner{"sign-in-b", "7"};
  // Another sign-in's user changes nothing; this one's is written in.
  service.owner_known(*signed_in);
  ASSERT_TRUE(service.save(RecordingStepKey::Recording, state));
  ASSERT_TRUE(service.increment_recovery_attempted());
  EXPECT_EQ(stored()["sign_in"], "sign-in-a");
  EXPECT_FALSE(stored().contains("user_id"));
  // The identifier matches the flow's sign-in, so the user goes into the stored record at once,
  // without waiting for the next save.
  service.owner_known(auth::RecordOwner{"sign-in-a", "42"});
  EXPECT_EQ(stored()["user_id"], "42");
  ASSERT_TRUE(service.save(RecordingStepKey::SaveRecording, state));
  EXPECT_EQ(stored()["user_id"], "42");
  EXPECT_EQ(stored()["sign_in"], "sign-in-a");
  // Removing the backup ends the hold on the first sign-in, so the save that follows asks for the
  // current one and gets its user too.
  ASSERT_TRUE(service.remove());
  ASSERT_TRUE(service.save(RecordingStepKey::RequestPermissions, state));
  EXPECT_EQ(stored()["sign_in"], "sign-in-b");
  EXPECT_EQ(stored()["user_id"], "7");
}

TEST(RecordingStateJson, WritesEveryFieldAndReadsWhatIsMissingAsAbsent) {
  RecordingState state;
  state.session = Session::offline();
  state.microphone_input_device = AudioDevice{"mic-1", "Desk", true, false};
  state.recording_start_time = 1741183389026;
  state.recording_file_paths = {"/a/1.m4a", "/a/2.m4a"};
  state.detected_platform = "zoom";
  const auto json = to_json(state);
  // The text is compared exactly, so field names and their order are fixed. An absent event is
  // written as null, while a backup's unknown user is left out altogether.
  EXPECT_EQ(apis::dump_compact(json),
            R"({"session":"Offline","microphone_input_device":{"id":"mic-1","name":"Desk","isSelected":true,"isDefault":false},)"
            R"("recording_start_time":1741183389026,"associated_event":null,"recording_file_paths":["/a/1.m4a","/a/2.m4a"],)"
            R"("detected_platform":"zoom"})");
  EXPECT_EQ(read_recording_state(json, {}).value(), state);
  // An online session is an object holding its id, an offline one a plain string. The fields
  // missing here do not make the state unreadable.
  EXPECT_EQ(read_recording_state(apis::Json::parse(R"({"session":{"Online":"s9"}})"), {}).value().session,
            Session::online("s9"));
  EXPECT_TRUE(read_recording_state(apis::Json::object(), {}).value().recording_file_paths.empty());
  // A value that is present but unknown is a failure, not an absent field. The same goes for an
  // unknown step name below, so such a backup is not resumed on a guess.
  EXPECT_FALSE(read_recording_state(apis::Json::parse(R"({"session":"Elsewhere"})"), {}));
  EXPECT_FALSE(read_step_key(apis::Json("Uploading"), {}));
}

}  // namespace
}  // namespace palvren::recording::orchestration
