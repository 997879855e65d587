/*
 * Logs a failure first, then hands the same message and context to the registered ErrorReporter,
 * if there is one.
 */
#include "auth/error_reporter.hpp"

#include "logging/log.hpp"
#include "shell/app.hpp"

namespace palvren::reporting {

nlohmann::json error_context(std::string_view text) {
  nlohmann::json context = nlohmann::json::object();
  context["error"] = std::string(text);
  return context;
}

void report_failure(const shell::App& app, std::string_view target, std::string_view module_path,
                    std::string_view message, nlohmann::json context) {
  if (context.is_null()) {
    log::error(target, "{}", message);
  } else {
    // The replace handler writes invalid UTF-8 as U+FFFD; with the default strict handler dump()
    // would throw before the reporter is reached.
    log::error(target, "{} ({})", message, context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (auto reporter = app.try_state<ErrorReporter>()) {
    reporter->report({std::string(module_path), std::string(message)}, std::string(message), std::move(context));
  }
}

}  // namespace palvren::reporting
