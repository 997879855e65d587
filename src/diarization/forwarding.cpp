/*
 * Drains a channel of readings into the remote-speaker slot under one claim, and empties the slot
 * when the channel closes or the task is aborted.
 */
#include "diarization/forwarding.hpp"

namespace palvren::diarization {
namespace {

std::function<void(const SpeakerReading&)>& before_apply_hook() {
  static std::function<void(const SpeakerReading&)> hook;
  return hook;
}

}  // namespace

void set_before_apply_hook_for_testing(std::function<void(const SpeakerReading&)> hook) {
  before_apply_hook() = std::move(hook);
}

rt::Task<void> forward_to_remote_speaker(rt::mpsc::Receiver<SpeakerReading> readings, RemoteSpeaker slot,
                                         SpeakerClaim claim) {
  for (;;) {
    std::optional<SpeakerReading> reading = co_await readings.recv();
    if (!reading) break;
    if (const auto& hook = before_apply_hook()) hook(*reading);
    slot.apply(claim, *reading);
  }
  slot.clear_as(claim);
}

rt::Task<void> abort_then_clear(rt::JoinHandle<void> task, RemoteSpeaker slot, SpeakerClaim claim) {
  if (task.valid()) {
    task.abort();
    (void)co_await task.join();
  }
  // Must follow the join: cleared earlier, the slot could be refilled by a reading still being
  // applied. An invalid handle skips the wait but still clears.
  slot.clear_as(claim);
}

}  // namespace palvren::diarization
