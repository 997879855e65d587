#include "diarization/lifecycle.hpp"

#include "logging/log.hpp"

namespace palvren::diarization {

ActiveDiarization::~ActiveDiarization() { stop(); }

ActiveDiarization& ActiveDiarization::operator=(ActiveDiarization&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void ActiveDiarization::stop() {
  if (!stop_) return;
  stop_->store(true);
  stop_.reset();
  log::info("diarization::lifecycle", "[diarization] lifecycle stopped");
}

namespace lifecycle {

ActiveDiarization start(std::shared_ptr<MicPlatformHint> /*hint*/, std::shared_ptr<LocalUser> /*local_user*/,
                        ReaderFactory /*reader_for*/, std::shared_ptr<RemoteSpeaker> /*remote_speaker*/,
                        std::shared_ptr<DiarizationScanMetrics> /*scan_metrics*/,
                        std::shared_ptr<DiarizationMetrics> /*metrics*/, std::chrono::milliseconds /*tick_interval*/,
                        std::chrono::milliseconds /*poll_interval*/) {
  return ActiveDiarization(std::make_shared<std::atomic<bool>>(false));
}

}  // namespace lifecycle
}  // namespace palvren::diarization
