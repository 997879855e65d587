#pragma once
// The process-wide logger facade. Every component logs through it with a
// target (the module path of the logging code, e.g.
// "palvren_desktop::recording::manager") and a level. Lines that pass the
// installed filter go to every installed output; before a logger is
// installed, messages are discarded.
//
//   log::info("palvren_desktop::shared", "env_host: {}", url);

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
};

// Installs the process-wide sink (replacing any earlier one); nullptr removes it.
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
