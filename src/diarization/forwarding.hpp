#pragma once
// The task that keeps the remote-speaker slot current from an adapter's
// readings, and the abort that empties it.

#include <functional>

#include "diarization/remote_speaker.hpp"
#include "diarization/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace palvren::diarization {

// Writes each reading of `readings` into the slot under `claim`; empties
// the slot when the stream ends.
rt::Task<void> forward_to_remote_speaker(rt::mpsc::Receiver<SpeakerReading> readings, RemoteSpeaker slot,
                                         SpeakerClaim claim);
// Tests only: runs on the forwarding task right before each reading is
// applied (none by default). Set it while no forwarding task runs.
void set_before_apply_hook_for_testing(std::function<void(const SpeakerReading&)> hook);
// Aborts the forwarding task, waits for its end (whatever it was), then
// empties the slot under `claim`.
rt::Task<void> abort_then_clear(rt::JoinHandle<void> task, RemoteSpeaker slot, SpeakerClaim claim);

}  // namespace palvren::diarization
