/*
 * Implements the persistent queue interface over two vectors, one of items and one of jobs, behind
 * a single mutex. Reads hand out copies, so a caller's list does not change with later calls. Jobs
 * are only stored for the test to look at, not run. The failure flags are tested before anything
 * changes, so a failed call leaves the items as they were.
 */
#pragma once
// An in-memory upload queue for tests: keeps every item it is given, in
// order, and can be told to fail its reads or saves.

#include <mutex>
#include <string>
#include <vector>

#include "upload_queue/upload_queue.hpp"
#include "utils/ids.hpp"

namespace palvren::testing {

class FakeUploadQueue final : public upload_queue::PersistentUploadQueue {
 public:
  tl::expected<upload_queue::QueueItem, std::string> enqueue(upload_queue::RecordingSource source,
                                                             upload_queue::RecordingMetadata metadata,
                                                             auth::RecordOwner owner) override {
    std::lock_guard lock(mutex_);
    if (fail_saves) return tl::unexpected(std::string("failed to save upload queue"));
    upload_queue::QueueItem item;
    item.sign_in = owner.sign_in;
    item.user_id = std::move(owner.user_id);
    item.id = util::new_uuid_v4();
    item.source = std::move(source);
    item.metadata = std::move(metadata);
    // Copied, as the same item, with its new id, is also returned.
    items_.push_back(item);
    return item;
  }
  tl::expected<std::vector<upload_queue::QueueItem>, std::string> get_all_items() override {
    std::lock_guard lock(mutex_);
    if (fail_reads) return tl::unexpected(std::string("failed to read upload queue"));
    return items_;
  }
  tl::expected<void, std::string> save_all_items(const std::vector<upload_queue::QueueItem>& items) override {
    std::lock_guard lock(mutex_);
    if (fail_saves) return tl::unexpected(std::string("failed to save upload queue"));
    // Replaces the whole list: an item absent from the argument is gone, and an empty argument
    // empties the queue.
    items_ = items;
    return {};
  }
  void add_jobs_to_run_when_not_active(std::vector<upload_queue::QueueJob> jobs) override {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs) jobs_.push_back(std::move(job));
  }

  std::vector<upload_queue::QueueJob> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

  // Plain flags written without the lock, so set them while no other thread uses the queue.
  bool fail_reads = false;
  bool fail_saves = false;

 private:
  mutable std::mutex mutex_;
  std::vector<upload_queue::QueueItem> items_;
  std::vector<upload_queue::QueueJob> jobs_;
};

}  // namespace palvren::testing
