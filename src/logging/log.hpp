#pragma once
// The process-wide logger facade. Every component logs through it with a
// target (the module path of the logging code, e.g.
// "palvren_desktop::recording::manager") and a level. Lines that pass the
// installed filter go to every installed output. Messages at Info and above
// logged while no logger is installed (the start, before the shell's log
// plugin exists) are kept, a bounded number, and handed with their time to
// the first logger that takes them; Debug and Trace ones are discarded.
//
//   log::info("palvren_desktop::shared", "env_host: {}", url);

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace palvren::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// What an installed logger implements (the shell's log plugin installs one).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void write(std::string_view target, Level level, std::string_view message) = 0;
  // A message logged at `when`, before any sink was installed. False: this
  // sink does not take such lines (they stay for a later sink).
  virtual bool take_early_line(std::string_view /*target*/, Level /*level*/, std::string_view /*message*/,
                               std::chrono::system_clock::time_point /*when*/) {
    return false;
  }
};

// How many early messages are kept at most; later ones are dropped.
inline constexpr std::size_t kMaxEarlyLines = 256;

// Installs the process-wide sink (replacing any earlier one) and offers it
// the early messages; nullptr removes it.
void install(std::shared_ptr<Sink> sink);
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(target, Level::Error, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(target, Level::Warn, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(target, Level::Info, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(target, Level::Debug, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(target, Level::Trace, f, std::forward<Args>(a)...); }

}  // namespace palvren::log
