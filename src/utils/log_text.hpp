#pragma once
// Outside text (addresses, hosts, names) placed into a log line: every
// control character (below 0x20, and 0x7F) is written as \xNN, a backslash
// as \x5c, the C1 controls (U+0080 to U+009F), the line and paragraph
// separators (U+2028, U+2029) and the characters that turn the direction of
// what follows (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069)
// as \uNNNN, so that no input can end a line, forge another one, make a line
// read otherwise than it is written or pass for an escape. Other characters
// stay (UTF-8 text keeps its letters).

#include <cstddef>
#include <string>
#include <string_view>

namespace palvren::util {

std::string escape_for_log(std::string_view text);

// The same, cut before the character that would pass `max_bytes` bytes of
// input, with "..." appended (invalid UTF-8 in a cut text is replaced).
std::string escape_for_log(std::string_view text, std::size_t max_bytes);

// A text in double quotes as a debug form shows it: quote and backslash
// escaped, \n \r \t \0 by name and other control characters as \u{N}.
std::string debug_quote(std::string_view text);

// An address as it may be logged: scheme, host (with port) and path only.
// The query and the fragment are dropped (signed addresses carry keys
// there) and so is user information before an "@" of the authority
// ("https://user:secret@host/p" -> "https://host/p"; a bare
// "user:secret@host" -> "host"); the rest is escaped as above.
std::string address_for_log(std::string_view address);

}  // namespace palvren::util
