/*
 * Writes a flow error to the log and, while error reporting is active, sends it as an event too,
 * grouped by target and message.
 */
#include "recording_orchestration/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/types.hpp"
#include "logging/log.hpp"
#include "setup_sentry/client.hpp"
#include "setup_sentry/scope.hpp"
#include "utils/log_text.hpp"

namespace palvren::recording::orchestration {

void report_flow_error(std::string_view target, const std::string& message, const std::string& error_debug) {
  log::error(target, "{} ({{\"error\": {}}})", message, util::debug_quote(error_debug));
  // The log line is already written, so inactive reporting costs only the event.
  if (!sentry::is_active()) return;
  const std::string fingerprint_target(target);
  sentry::capture_error({{"Error", message}}, [&](sentry::Scope& scope) {
    scope.set_fingerprint({fingerprint_target, message});
    scope.set_extra("context", nlohmann::json{{"error", error_debug}});
  });
}

}  // namespace palvren::recording::orchestration
