#pragma once
// The background service that runs the upload queue's tick every 5 seconds.

#include <functional>

#include "runtime/task.hpp"
#include "services/background/background_service.hpp"
#include "shell/app.hpp"

namespace palvren::upload_queue {

inline constexpr const char* kOrchestratorName = "upload_queue_orchestrator";
inline constexpr std::uint64_t kOrchestratorPeriodSeconds = 5;

class UploadQueueOrchestrator final : public services::background::BackgroundService {
 public:
  // Runs before each tick: the application hands a stopped recording that no
  // flow is saving (its save failed, a full disk say) to the queue here.
  using BeforeTick = std::function<rt::Task<void>()>;

  explicit UploadQueueOrchestrator(shell::App app, BeforeTick before_tick = {})
      : app_(std::move(app)), before_tick_(std::move(before_tick)) {}
  void start(std::shared_ptr<services::background::BackgroundService> self, services::background::StopFlag stop,
             std::shared_ptr<services::background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

 private:
  shell::App app_;
  BeforeTick before_tick_;
};

}  // namespace palvren::upload_queue
