#pragma once
// Timestamps of backend records: UTC instants with nanosecond precision.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "apis/json_reader.hpp"

namespace palvren::apis {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads a timestamp text, trying in this order: RFC 3339 with an offset ("Z"
// or "+02:00"; converted to UTC), then "%Y-%m-%d %H:%M:%S%.f" and
// "%Y-%m-%dT%H:%M:%S%.f" taken as UTC. The fraction is optional; its first
// nine digits count. The text is used as it is (no trimming). nullopt when
// no layout matches.
std::optional<UtcTime> parse_datetime(std::string_view text);

// A JSON string read with parse_datetime(); "unrecognized datetime format"
// when no layout matches, an invalid-type error for any other JSON value.
ReadResult<UtcTime> deserialize_datetime(const Json& value, const ReadContext& ctx = {});

// RFC 3339 in UTC with "Z": "2025-03-04T09:30:00Z", a fraction of 3, 6 or 9
// digits only when the instant has a sub-second part ("...:00.250Z").
std::string format_datetime(UtcTime time);

}  // namespace palvren::apis
