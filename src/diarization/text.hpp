#pragma once
// Text rules of the window readers: Unicode white space and full lower-case
// mapping (ICU), and the ASCII case folding used for names.

#include <string>
#include <string_view>

namespace palvren::diarization::text {

// `text` without Unicode white space at either end (invalid UTF-8 counts as
// not white space).
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// Full Unicode lower-casing of UTF-8 text (root locale).
std::string to_lower(std::string_view text);
// `text` split at Unicode white space and joined with single spaces.
std::string collapse_white_space(std::string_view text);
// Equal when ASCII letters are compared without case; other bytes exactly.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace palvren::diarization::text
