/*
 * Turns a time point into the text used in capture and recording names, in UTC or local time, both
 * through one formatter.
 */
#include "recording_orchestration/steps/file_times.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace palvren::recording::steps {
namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string format_tm(const std::tm& t) {
  // tm_year counts from 1900, so 125 prints as 2025; the modulo keeps the month index inside the
  // table.
  return fmt::format("{}_{:02}_{:04}_{:02}_{:02}_{:02}", kMonths[static_cast<std::size_t>(t.tm_mon) % 12], t.tm_mday,
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

std::string utc_capture_time(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm t{};
  gmtime_r(&seconds, &t);
  // The remainder is negative before 1970: -1 ms gives -1, then 999, which matches the floored
  // second of 23:59:59.
  const auto millis = (ms.time_since_epoch().count() % 1000 + 1000) % 1000;
  return fmt::format("{}_{:03}", format_tm(t), millis);
}

std::string local_recording_time(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm t{};
  localtime_r(&seconds, &t);
  return format_tm(t);
}

}  // namespace palvren::recording::steps
