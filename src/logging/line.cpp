/*
 * Turns a message and its UTC time into one text line, with format_line shortening the target
 * before layout_line does the formatting.
 */
#include "logging/line.hpp"

#include <fmt/format.h>

namespace palvren::log {

namespace {
constexpr std::string_view kAppPrefix = "palvren_desktop::";
}

std::string_view strip_app_prefix(std::string_view target) {
  if (target.size() >= kAppPrefix.size() && target.substr(0, kAppPrefix.size()) == kAppPrefix) {
    // The result is a view into the caller's text, so it must not outlive that text.
    return target.substr(kAppPrefix.size());
  }
  return target;
}

std::string layout_line(std::string_view target, Level level, std::string_view message, WallTime utc) {
  // floor rounds towards the past even before 1970, so seconds - day stays within 0 to 86399;
  // 09:05:03 gives 32703.
  auto seconds = std::chrono::floor<std::chrono::seconds>(utc);
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), target, level_name(level), message);
}

std::string format_line(std::string_view target, Level level, std::string_view message, WallTime utc) {
  return layout_line(strip_app_prefix(target), level, message, utc);
}

}  // namespace palvren::log
