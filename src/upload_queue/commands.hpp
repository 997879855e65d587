#pragma once
// The upload queue's commands of the web interface: the queue's list, retry,
// rename, deletion by item and by session, and saving a report asset.

#include <tl/expected.hpp>

#include "commands/frame.hpp"

namespace palvren::upload_queue {

tl::expected<void, std::string> register_upload_queue_commands(commands::CommandTable& table);

// "retry enqueued for item {} at {}" time: RFC 3339, UTC as "+00:00".
std::string retry_confirmation_time(std::chrono::system_clock::time_point now);

}  // namespace palvren::upload_queue
