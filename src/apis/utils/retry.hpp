#pragma once
// Reading the Retry-After header.

#include <chrono>
#include <optional>
#include <string_view>

namespace palvren::apis {

// A value made of tabs and visible ASCII only, trimmed: whole seconds
// ("120", "+7"; no "-", must fit 64 bits), else an RFC 2822 date, giving the
// time from `now` until then in whole milliseconds (zero when it is not in
// the future); nullopt for no value or anything else.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::optional<std::string_view> value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An RFC 2822 date and time ("Tue, 15 Nov 1994 08:12:31 GMT",
// "15 Nov 1994 08:12 +0100"), or nullopt.
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text);

}  // namespace palvren::apis
