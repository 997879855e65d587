/*
 * Builds queue error records stamped with the system clock in whole seconds since the epoch,
 * either with a given type and session or, from bare text, as a GeneralError without a session.
 */
#include <chrono>

#include "upload_queue/upload_queue.hpp"

namespace palvren::upload_queue {
namespace {
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

UploadQueueError UploadQueueError::make(UploadQueueErrorType type, std::string reason, std::string session_id) {
  return UploadQueueError{type, std::move(reason), now_seconds(), std::move(session_id)};
}

UploadQueueError UploadQueueError::from_text(std::string reason) {
  return UploadQueueError{UploadQueueErrorType::GeneralError, std::move(reason), now_seconds(), std::nullopt};
}

}  // namespace palvren::upload_queue
