#pragma once
// Error reports of the recording flow: an error-level log line "M ({context})"
// and, when error reporting is active, an error event of its own with the
// fingerprint [target, M] and the extra value "context".

#include <string>
#include <string_view>

namespace palvren::recording::orchestration {

void report_flow_error(std::string_view target, const std::string& message, const std::string& error_debug);

}  // namespace palvren::recording::orchestration
