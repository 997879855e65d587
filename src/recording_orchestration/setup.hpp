#pragma once
// The set-up of the recording flow: the backup store, the five steps (which
// register their managers) and the orchestrator, registered as the shared
// OrchestrateRecordingFlow.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "recording/recording_manager.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "shell/app.hpp"

namespace palvren::recording::orchestration {

// Queues the segments of a recording no flow will finish, as salvaged
// (OrphanRecovery), through the registered upload queue: only segments that
// still exist and that no queued item holds already.
class UploadQueueOrphans final : public QueueOrphanedSegments {
 public:
  explicit UploadQueueOrphans(shell::App app) : app_(std::move(app)) {}
  rt::Task<tl::expected<void, std::string>> queue_segments(RecordingState state, std::string reason,
                                                           std::optional<auth::RecordOwner> owner) override;
  rt::Task<bool> holds_stopped_recording(RecordingState state) override;

 private:
  // Deletes the recording's empty capture files and ends its session.
  rt::Task<void> discard_empty_capture(const RecordingState& state);

  shell::App app_;
};

// A stopped recording that no flow saves (its save failed, on a full disk
// say) goes to the upload queue as salvaged, once no flow runs; until the
// queue takes it, it stays the stored Stopped recording. The upload queue's
// tick calls this before each pass; a recording is taken on the second pass
// that finds it unsaved. Only the first of a run of failures is a warning.
class UnsavedRecordingSalvage {
 public:
  UnsavedRecordingSalvage(std::shared_ptr<OrchestrateRecordingFlow> flows,
                          std::shared_ptr<recording::RecordingManager> recordings)
      : flows_(std::move(flows)), recordings_(std::move(recordings)) {}
  rt::Task<void> run();

 private:
  std::shared_ptr<OrchestrateRecordingFlow> flows_;
  std::shared_ptr<recording::RecordingManager> recordings_;
  bool seen_unsaved_ = false;
  bool failing_ = false;
};
// The current sign-in of the registered authentication manager as an owner,
// looked up at each call (none without a manager or a sign-in).
CurrentAccount signed_in_account(shell::App app);

// `registered` is told the name of each registration, in order.
tl::expected<std::shared_ptr<RecordingOrchestrator>, std::string> setup_recording_orchestrator(
    shell::App& app, const std::function<void(std::string_view)>& registered = {});

}  // namespace palvren::recording::orchestration
