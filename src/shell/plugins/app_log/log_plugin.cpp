/*
 * Builds the log plugin from a fixed set of outputs, size limits and levels per target. Only the
 * terminal's level is variable, being read from the environment each time a builder is made; a
 * later change does not reach an existing builder.
 */
#include "shell/plugins/app_log/log_plugin.hpp"

#include <cstdlib>
#include <string_view>

#include "logging/line.hpp"

namespace palvren::logging {

namespace logp = shell::plugins::log;
using palvren::log::Verbosity;

namespace {

Verbosity terminal_verbosity() {
  const char* value = std::getenv(kTerminalLogVariable);
  // An unset variable becomes an empty text, which matches no row and so ends at Info. The
  // comparison is exact: "debug" selects Debug, while "DEBUG" also ends at Info.
  const std::string_view text = value != nullptr ? value : "";
  if (text == "off") return Verbosity::Off;
  if (text == "error") return Verbosity::Error;
  if (text == "warn") return Verbosity::Warn;
  if (text == "debug") return Verbosity::Debug;
  if (text == "trace") return Verbosity::Trace;
  return Verbosity::Info;
}

}  // namespace

logp::Builder log_plugin_builder() {
  logp::Builder builder;
  builder.format(palvren::log::format_line)
      .clear_targets()
      // The terminal shows what a person reads there (unless asked for
      // more); the file keeps the application's own detail.
      .target(logp::Stdout{terminal_verbosity()})
      .target(logp::Webview{})
      .target(logp::LogDir{})
      .max_file_size(kMaxLogFileBytes)
      .keep_rotated_files(kRotatedLogFilesKept)
      .level(Verbosity::Info)
      .level_for("palvren_desktop", Verbosity::Trace)
      .level_for("webview", Verbosity::Trace)
      .level_for(kWebSocketTarget, Verbosity::Warn)
      .level_for(kWebSocketAsyncTarget, Verbosity::Warn)
      .level_for(kWindowsAudioTarget, Verbosity::Off);
  return builder;
}

std::unique_ptr<shell::Plugin> build_log_plugin() { return log_plugin_builder().build(); }

}  // namespace palvren::logging
