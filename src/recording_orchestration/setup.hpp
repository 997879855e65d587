#pragma once
// The set-up of the recording flow: the backup store, the five steps (which
// register their managers) and the orchestrator, registered as the shared
// OrchestrateRecordingFlow.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "recording_orchestration/orchestrator.hpp"
#include "shell/app.hpp"

namespace palvren::recording::orchestration {

// Queues the segments of a recording no flow will finish, as salvaged
// (OrphanRecovery), through the registered upload queue: only segments that
// still exist and that no queued item holds already.
class UploadQueueOrphans final : public QueueOrphanedSegments {
 public:
  explicit UploadQueueOrphans(shell::App app) : app_(std::move(app)) {}
  rt::Task<tl::expected<void, std::string>> queue_segments(RecordingState state, std::string reason) override;
  rt::Task<bool> holds_stopped_recording(RecordingState state) override;

 private:
  shell::App app_;
};

// `registered` is told the name of each registration, in order.
tl::expected<std::shared_ptr<RecordingOrchestrator>, std::string> setup_recording_orchestrator(
    shell::App& app, const std::function<void(std::string_view)>& registered = {});

}  // namespace palvren::recording::orchestration
