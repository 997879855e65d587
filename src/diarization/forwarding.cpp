#include "diarization/forwarding.hpp"

namespace palvren::diarization {

rt::Task<void> forward_to_remote_speaker(rt::mpsc::Receiver<SpeakerReading> readings, RemoteSpeaker slot,
                                         SpeakerClaim claim) {
  for (;;) {
    std::optional<SpeakerReading> reading = co_await readings.recv();
    if (!reading) break;
    slot.apply(claim, *reading);
  }
  slot.clear_as(claim);
}

rt::Task<void> abort_then_clear(rt::JoinHandle<void> task, RemoteSpeaker slot, SpeakerClaim claim) {
  if (task.valid()) {
    task.abort();
    (void)co_await task.join();
  }
  slot.clear_as(claim);
}

}  // namespace palvren::diarization
