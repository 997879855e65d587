#pragma once
// Outside text of unknown encoding (reply bodies, close reasons) made into
// valid UTF-8 of a bounded size: each invalid sequence becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace palvren::util {

// The first `limit` characters of `bytes`, invalid sequences replaced.
std::string utf8_prefix(std::string_view bytes, std::size_t limit);

// The longest start of `bytes` made of whole characters (invalid sequences
// replaced) that takes at most `max_bytes` bytes.
std::string utf8_cut(std::string_view bytes, std::size_t max_bytes);

// `bytes` as valid UTF-8 (invalid sequences replaced) of at most
// `max_bytes` bytes: text that is longer is cut before a character and
// ends in "... (N bytes)" with the whole length, the mark counted in.
std::string utf8_excerpt(std::string_view bytes, std::size_t max_bytes);

// How much of a reply body goes into an error text.
inline constexpr std::size_t kReplyExcerptBytes = 2048;

}  // namespace palvren::util
