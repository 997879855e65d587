#include "upload_queue/upload_queue.hpp"

namespace palvren::upload_queue {

tl::expected<std::shared_ptr<PersistentUploadQueue>, std::string> PersistentUploadQueue::create(
    shell::App /*app*/, std::shared_ptr<services::online_status::ManageOnlineStatus> /*online*/) {
  return tl::unexpected(std::string("failed to open uploads store: the queue is not built yet"));
}

}  // namespace palvren::upload_queue
