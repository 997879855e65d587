#pragma once
// The background service that runs the upload queue's tick every 5 seconds.

#include "services/background/background_service.hpp"
#include "shell/app.hpp"

namespace palvren::upload_queue {

inline constexpr const char* kOrchestratorName = "upload_queue_orchestrator";
inline constexpr std::uint64_t kOrchestratorPeriodSeconds = 5;

class UploadQueueOrchestrator final : public services::background::BackgroundService {
 public:
  explicit UploadQueueOrchestrator(shell::App app) : app_(std::move(app)) {}
  void start(std::shared_ptr<services::background::BackgroundService> self, services::background::StopFlag stop,
             std::shared_ptr<services::background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

 private:
  shell::App app_;
};

}  // namespace palvren::upload_queue
