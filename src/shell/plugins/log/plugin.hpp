#pragma once
// The shell's log plugin ("log"). Built with a Builder; its set-up installs
// the process-wide logger (palvren::log) with the configured filter,
// formatter and outputs.
//
// Outputs:
//   Stdout   the process's standard output, the lines up to its verbosity
//            (default: all the filter lets through)
//   Webview  every line goes to the pages as the event "log://log" with the
//            payload {"level": <1..5>, "message": <line>}; the level is
//            numbered as the page log API numbers it: 1 Trace, 2 Debug,
//            3 Info, 4 Warn, 5 Error
//   LogDir   a file in the application log folder, "<file_name>.log"; without
//            a file name the product name (else the package name) is used;
//            rotated by the builder's size limit and rotation count
//   Callback every line to a function (tests, embedding)
// An output that cannot be opened (no log folder) is left out with a
// warning on the others; it does not stop the application.
//
// Page command "plugin:log|log", arguments:
//   level      number 1..5, numbered as above (1 Trace ... 5 Error)
//   message    text
//   location   optional text: where the page logged from
//   file, line optional source position (accepted, not written)
//   keyValues  optional object of texts (accepted, not written)
// The message is logged under the target "webview", or "webview:<location>"
// when a location is given. Reply: null.
//
// Defaults: the layout formatter (palvren::log::layout_line), outputs Stdout
// and LogDir{}, 40,000 bytes per file, no rotated file kept, default level
// Trace, no per-target rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/outputs.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::log {

using palvren::log::Level;
using palvren::log::Verbosity;

inline constexpr const char* kPluginName = "log";
inline constexpr const char* kLogEvent = "log://log";

struct Stdout {
  Verbosity verbosity = Verbosity::Trace;
};
struct Webview {};
struct LogDir {
  std::optional<std::string> file_name;  // without ".log"
};
struct Callback {
  std::function<void(Level level, std::string_view line)> callback;
};
using Target = std::variant<Stdout, Webview, LogDir, Callback>;

// The page log API's level numbers (1 Trace ... 5 Error) and back.
int page_level_number(Level level);
std::optional<Level> level_from_page_number(std::int64_t number);

class Builder {
 public:
  Builder();

  Builder& format(palvren::log::Formatter formatter);
  Builder& clear_targets();
  Builder& target(Target target);
  Builder& max_file_size(std::uint64_t bytes);
  // How many rotated files remain besides the current one.
  Builder& keep_rotated_files(std::size_t count);
  Builder& level(Verbosity verbosity);
  Builder& level_for(std::string target, Verbosity verbosity);
  // The clock lines are stamped with (default: the system clock, UTC).
  Builder& clock(palvren::log::WallClock clock);

  const palvren::log::LevelFilter& filter() const { return filter_; }
  const std::vector<Target>& targets() const { return targets_; }
  std::uint64_t max_file_size_bytes() const { return max_file_size_; }
  std::size_t rotated_files_kept() const { return keep_rotated_; }
  const palvren::log::Formatter& formatter() const { return formatter_; }
  const palvren::log::WallClock& wall_clock() const { return clock_; }

  std::unique_ptr<Plugin> build() const;

 private:
  palvren::log::Formatter formatter_;
  std::vector<Target> targets_;
  std::uint64_t max_file_size_ = 40'000;
  std::size_t keep_rotated_ = 0;
  palvren::log::LevelFilter filter_{Verbosity::Trace};
  palvren::log::WallClock clock_;
};

}  // namespace palvren::shell::plugins::log
