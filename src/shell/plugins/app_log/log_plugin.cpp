#include "shell/plugins/app_log/log_plugin.hpp"

#include "logging/line.hpp"

namespace palvren::logging {

namespace logp = shell::plugins::log;
using palvren::log::Verbosity;

logp::Builder log_plugin_builder() {
  logp::Builder builder;
  builder.format(palvren::log::format_line)
      .clear_targets()
      .target(logp::Stdout{})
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
