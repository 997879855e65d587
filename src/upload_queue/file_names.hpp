#pragma once
// File names made from user text (meeting titles).

#include <string>
#include <string_view>

namespace palvren::upload_queue {

// Makes `text` safe as one file-name component: the last path component
// only, no separators, reserved punctuation or control characters, no
// leading or trailing dots, underscores or blanks, at most 120 characters;
// never empty ("recording" when nothing usable is left).
std::string sanitize_filename_component(std::string_view text);

}  // namespace palvren::upload_queue
