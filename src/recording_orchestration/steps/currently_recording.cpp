/*
 * Waits for a running capture to end and turns the way it ended into the outcome of the step. The
 * signal methods put a decision into a one-shot channel, whose sender lies in a shared pending
 * slot while await_recording_outcome waits. That wait races the decision against the pipeline's
 * events, and on a decision it stops the capture itself. The step then continues the flow or
 * aborts it, and marks whether the recording is to be kept.
 */
#include "recording_orchestration/steps/currently_recording.hpp"

#include <random>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "runtime/select.hpp"

namespace palvren::recording::steps::currently_recording {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::recording::steps::currently_recording::manager";

// Merges several lambdas into one visitor. A lambda for an exact type wins over the generic one,
// which therefore catches just the remaining alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool coin_flip() {
  // The engine is seeded once per thread and then kept, so a flip costs no new random device and
  // needs no lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

using DecisionRecv = tl::expected<Decision, rt::RecvError>;
using EventRecv = tl::expected<audio::PipelineEvent, rt::broadcast::RecvError>;
// One of the two is set, telling which source woke the wait. The inner expected is a separate
// matter: it tells whether that source delivered a value or its channel failed.
struct Woken {
  std::optional<DecisionRecv> decision;
  std::optional<EventRecv> event;
};

// Waits for whichever of the two is ready first; when both are, which one
// is looked at first is chosen at random on every wait.
rt::Task<Woken> next_wake(rt::oneshot::Receiver<Decision>& decisions, audio::EventReceiver& events) {
  if (coin_flip()) {
    auto raced = rt::select(decisions.recv(), events.recv());
    auto won = co_await std::move(raced);
    // The index follows the order of the arguments to select, so 0 is the decision here but the
    // event in the other branch.
    if (won.index() == 0) co_return Woken{std::move(std::get<0>(won)), std::nullopt};
    co_return Woken{std::nullopt, std::move(std::get<1>(won))};
  }
  auto raced = rt::select(events.recv(), decisions.recv());
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return Woken{std::nullopt, std::move(std::get<0>(won))};
  co_return Woken{std::move(std::get<1>(won)), std::nullopt};
}

}  // namespace

std::optional<std::string> describe_pipeline_failure(const audio::PipelineEvent& event) {
  namespace pe = audio::pipeline_event;
  namespace sr = audio::stop_reason;
  // A stopped pipeline is judged by its reason: a disconnected "USB mic" gives "audio device
  // disconnected: USB mic", while a reason without its own case gives none and counts as a normal
  // end.
  return std::visit(
      Overloaded{
          [](const pe::Stopped& stopped) -> std::optional<std::string> {
            return std::visit(Overloaded{
                                  [](const sr::ProducerFailed& r) -> std::optional<std::string> {
                                    return fmt::format("{} producer failed: {}", audio::to_string(r.source), r.error);
                                  },
                                  [](const sr::ProcessorError& r) -> std::optional<std::string> {
                                    return fmt::format("audio processor error: {}", r.error);
                                  },
                                  [](const sr::DeviceDisconnected& r) -> std::optional<std::string> {
                                    return fmt::format("audio device disconnected: {}", r.device);
                                  },
                                  [](const sr::PermissionRevoked&) -> std::optional<std::string> {
                                    return std::string("audio capture permission revoked");
                                  },
                                  [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                              },
                              stopped.reason);
          },
          [](const pe::ProducerStartFailed& e) -> std::optional<std::string> {
            return fmt::format("{} producer failed to start: {}", audio::to_string(e.source), e.error);
          },
          [](const pe::ProducerStopped& e) -> std::optional<std::string> {
            // A producer that stops without an error is no failure, and the wait goes on.
            if (!e.error) return std::nullopt;
            return fmt::format("{} producer stopped: {}", audio::to_string(e.source), *e.error);
          },
          [](const pe::Error& e) -> std::optional<std::string> { return fmt::format("pipeline error: {}", e.error); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      event);
}

bool CurrentlyRecordingManager::has_pending() const { return pending_->has_pending(); }

// Returns as soon as the decision is sent. Success means that a wait was pending, not that the
// capture has already stopped.
tl::expected<void, std::string> CurrentlyRecordingManager::signal_stop(std::optional<std::string> source) {
  auto sender = pending_->take();
  if (!sender) return tl::unexpected(std::string(kNoPendingOutcome));
  (void)sender->send(decision::Stop{std::move(source)});
  return {};
}

tl::expected<void, std::string> CurrentlyRecordingManager::signal_abort() {
  auto sender = pending_->take();
  if (!sender) return tl::unexpected(std::string(kNoPendingOutcome));
  (void)sender->send(decision::Abort{kUserAbortReason});
  return {};
}

rt::Task<tl::expected<void, OutcomeError>> CurrentlyRecordingManager::await_recording_outcome() {
  auto [tx, rx] = rt::oneshot::channel<Decision>();
  // The sender is in place before the subscription is awaited, so a decision made in the meantime
  // stays in the channel. A second wait is refused while one is pending.
  auto id = pending_->put(std::move(tx));
  if (!id) co_return tl::unexpected(OutcomeError{"a recording outcome is already pending", false});
  // Named so that it lives until the coroutine ends, whichever return it takes.
  PendingSlot<Decision>::Lease lease(pending_, *id);

  auto service = recording_service_;
  auto subscribed = co_await service->subscribe_pipeline_events();
  // Without events the decision is the only thing to wait for. An abort still comes back as the
  // user's own.
  if (!subscribed) {
    auto decided = co_await rx.recv();
    if (!decided) co_return tl::unexpected(OutcomeError{"recording outcome channel closed", false});
    if (auto* abort = std::get_if<decision::Abort>(&*decided)) {
      co_return tl::unexpected(OutcomeError{abort->reason, true});
    }
    co_return tl::expected<void, OutcomeError>{};
  }

  audio::EventReceiver events = std::move(*subscribed);
  // This lambda is itself a coroutine that uses its capture, so it must stay a local that outlives
  // each task it makes. A failed stop is logged and leaves the outcome as decided.
  auto stop = [service](std::optional<std::string> source) -> rt::Task<void> {
    auto stopped = co_await service->stop_recording(true, std::move(source));
    if (!stopped) log::warn(kTarget, "[CurrentlyRecordingManager] stop_recording failed: {}", stopped.error().display());
  };
  for (;;) {
    auto wake = next_wake(rx, events);
    Woken woken = co_await std::move(wake);
    if (woken.decision) {
      // The channel closed without a decision. The capture is stopped, but the error isn't marked
      // as the user's, so the recording is kept.
      if (!*woken.decision) {
        auto stopping = stop(std::nullopt);
        co_await std::move(stopping);
        co_return tl::unexpected(OutcomeError{"recording outcome channel closed", false});
      }
      Decision decided = std::move(**woken.decision);
      if (auto* stop_decision = std::get_if<decision::Stop>(&decided)) {
        auto stopping = stop(std::move(stop_decision->source));
        co_await std::move(stopping);
        co_return tl::expected<void, OutcomeError>{};
      }
      // An abort stops the capture before resetting the recording state. The true in the result is
      // what later leads to Discard.
      auto reason = std::get<decision::Abort>(decided).reason;
      auto stopping = stop(std::nullopt);
      co_await std::move(stopping);
      (void)co_await service->reset_recording_state();
      co_return tl::unexpected(OutcomeError{std::move(reason), true});
    }
    EventRecv& received = *woken.event;
    if (!received) {
      // Lagging means that some events were missed, not that the channel is gone, so the wait
      // carries on with the next one.
      if (received.error().kind == rt::broadcast::RecvError::Kind::Lagged) {
        log::warn(kTarget, "[CurrentlyRecordingManager] pipeline event subscriber lagged by {}", received.error().missed);
        continue;
      }
      co_return tl::expected<void, OutcomeError>{};  // the pipeline's channel closed
    }
    // Has to come before the plain test for Stopped: a stop caused by a lost device is a Stopped
    // event too, and would otherwise pass as a normal end.
    if (auto failure = describe_pipeline_failure(*received)) co_return tl::unexpected(OutcomeError{*failure, false});
    if (std::holds_alternative<audio::pipeline_event::Stopped>(*received)) {
      log::info(kTarget, "[CurrentlyRecordingManager] pipeline stopped; ending the wait");
      co_return tl::expected<void, OutcomeError>{};
    }
  }
}

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> CurrentlyRecordingStep::setup(
    const shell::App& app) {
  auto service = app.try_state<RecordingManager>();
  if (!service) return tl::unexpected(std::string("RecordingManager must be managed before setup_recording_orchestrator"));
  // The cast shares ownership with the registered manager, so the service lives at least as long
  // as this one.
  auto manager = std::make_shared<CurrentlyRecordingManager>(std::static_pointer_cast<RecordingService>(service));
  app.manage(manager);
  return std::make_shared<CurrentlyRecordingStep>(manager);
}

rt::Task<bool> CurrentlyRecordingStep::should_skip_step(const RecordingState&) { co_return false; }

rt::Task<StepOutcome> CurrentlyRecordingStep::start(RecordingState state) {
  // A lost "USB mic" ends as "Recording aborted: audio device disconnected: USB mic" with Keep; a
  // user's abort ends as "Recording aborted: user aborted recording" with Discard.
  auto outcome = co_await manager_->await_recording_outcome();
  if (outcome) co_return StepOutcome::continue_with(std::move(state));
  // Only the user's own abort decision discards the recording; a failing
  // pipeline (a lost device, say) keeps what was recorded.
  const auto disposition = outcome.error().user_aborted ? AbortDisposition::Discard : AbortDisposition::Keep;
  co_return StepOutcome::abort(std::move(state), fmt::format("Recording aborted: {}", outcome.error().message),
                               disposition);
}

rt::Task<StepOutcome> CurrentlyRecordingStep::attempt_recovery(RecordingState state) {
  // Nothing is restored here: the state passes through, and requires_start_after_recovery asks for
  // start, where the waiting happens.
  co_return StepOutcome::continue_with(std::move(state));
}

rt::Task<tl::expected<void, std::string>> CurrentlyRecordingStep::cleanup_on_abort(RecordingState, AbortDisposition) {
  // No work is left for this step, as the wait has already stopped and reset the capture on a
  // user's abort.
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::recording::steps::currently_recording
