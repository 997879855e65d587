#pragma once

#include <string>
#include <string_view>

namespace palvren::http {

// The standard reason phrase ("Not Found"), or "" for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found"; a code without a phrase is written alone ("599").
std::string status_text(int status);

}  // namespace palvren::http
