#pragma once
// Reporting a failure: an error log line "<message> (<context>)" under the
// caller's log target and, when an ErrorReporter is registered in the state
// registry (the error-reporting set-up registers one while reporting is on),
// an error event with the fingerprint [module path, message] and the extra
// value "context". Without a registered reporter only the log line is
// written.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvren::shell {
class App;
}

namespace palvren::reporting {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Sends one error event whose message is `message`, inside a scope of its
  // own carrying `fingerprint` and the extra value "context".
  virtual void report(std::vector<std::string> fingerprint, std::string message, nlohmann::json context) = 0;
};

// {"error": text}.
nlohmann::json error_context(std::string_view text);

// Logs and reports. `target` is the log target (a module path such as
// "palvren_desktop::auth::auth_manager"), `module_path` the fingerprint's
// first element. `context` null: no context (log line without parentheses).
void report_failure(const shell::App& app, std::string_view target, std::string_view module_path,
                    std::string_view message, nlohmann::json context);

}  // namespace palvren::reporting
