/*
 * Ties the upload queue to the periodic background runner: each run awaits the optional
 * before-tick hook and then the queue's tick, so whatever the hook queues is there when the tick
 * starts.
 */
#include "upload_queue/orchestrator.hpp"

#include "logging/log.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::upload_queue {

void UploadQueueOrchestrator::start(std::shared_ptr<services::background::BackgroundService> /*self*/,
                                    services::background::StopFlag stop,
                                    std::shared_ptr<services::background::PowerStateService> power) {
  auto queue = app_.state<StoredUploadQueue>();
  services::background::spawn_background_process(
      app_.runtime(), kOrchestratorName, kOrchestratorPeriodSeconds, queue, std::move(stop), std::move(power),
      [before = before_tick_](std::shared_ptr<StoredUploadQueue> q) -> rt::Task<void> {
        // The closure holds its own copy of the hook and does not use `this`.
        if (before) co_await before();
        auto tick = q->tick();
        auto result = co_await std::move(tick);
        // A failed tick is logged and goes no further.
        if (!result) {
          log::debug("palvren_desktop::services::background_services::upload_queue_orchestrator",
                     "[background_manager] upload queue tick failed: {}", result.error());
        }
      });
}

}  // namespace palvren::upload_queue
