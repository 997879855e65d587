#pragma once
// The JSON forms of the queue's records: the stored form in "uploads.dat"
// (read through the legacy shape, so that items of earlier versions load)
// and the form the web interface receives.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::upload_queue {

std::string_view error_type_name(UploadQueueErrorType type);
std::string_view status_name(UploadStatus status);

// The written forms; every listed key on every write. Fails only for a path
// that is not valid UTF-8.
tl::expected<apis::Json, std::string> to_json(const QueueItem& item);
tl::expected<apis::Json, std::string> to_json(const std::vector<QueueItem>& items);
apis::Json to_json(const UploadQueueError& error);
tl::expected<apis::Json, std::string> to_json(const std::vector<FrontendQueueItem>& items);

// One stored element, read through the legacy shape and converted; the
// reader's message when it cannot be read.
apis::ReadResult<QueueItem> read_stored_item(const apis::Json& value, const apis::ReadContext& ctx = {});
apis::ReadResult<UploadQueueError> read_upload_queue_error(const apis::Json& value, const apis::ReadContext& ctx);

// Debug forms for log lines and reasons: Some("x") / None, and the error
// record as UploadQueueError { ... }.
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_error(const UploadQueueError& error);
// The quoted form of any text (a reply body, a system error); bytes that are
// not UTF-8 become U+FFFD, so that no outside text can make it throw. It is
// the JSON string form, not util::debug_quote's: control characters come as
// \u00XX (\b and \f by name), DEL stays as it is.
std::string debug_quote(std::string_view text);
// A record for events, command replies and usage events: its members in
// their order, its texts made valid UTF-8 the same way.
apis::Json to_utf8_json(const apis::Json& value);

bool is_valid_utf8(std::string_view text);
// The files of a source: the one file, or the segments in order.
std::vector<std::string> source_paths(const RecordingSource& source);
// Every path of the source is valid UTF-8.
bool source_paths_are_utf8(const RecordingSource& source);

}  // namespace palvren::upload_queue
