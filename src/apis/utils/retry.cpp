/*
 * Turns a header value into a waiting time, and date text into a UTC instant. The value is first
 * checked byte by byte and trimmed, then tried as a count of seconds, and only if that fails
 * handed to the date parser. The date parser cuts its text into blank-separated tokens and checks
 * them by position, so a missing or extra token rejects the whole text. No state is kept between
 * calls, and failure is reported as nullopt.
 */
#include "apis/utils/retry.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include <date/date.h>

namespace palvren::apis {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, so the result does not depend on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view s) {
  // Empty text is not a number; this is what rejects a lone "+" or the missing hour in ":30".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int> number(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len || !all_digits(s)) return std::nullopt;
  int v = 0;
  // The result needs no check: the text is all digits, and callers allow at most four, which fit
  // an int.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splits on blanks; ':' and ',' stay in their tokens.
std::vector<std::string_view> tokens(std::string_view s) {
  // The tokens are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // Trailing blanks leave j equal to i. Skipping that case keeps every token non-empty, which
    // zone_offset needs because it calls front() unchecked.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Minutes east of UTC.
std::optional<int> zone_offset(std::string_view zone) {
  if ((zone.front() == '+' || zone.front() == '-') && zone.size() == 5 && all_digits(zone.substr(1))) {
    const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mm > 59) return std::nullopt;
    // "-0330" gives 3 * 60 + 30 = 210, returned as -210.
    const int minutes = hh * 60 + mm;
    return zone.front() == '-' ? -minutes : minutes;
  }
  const std::string z = lower(zone);
  if (z == "ut" || z == "gmt" || z == "utc" || z == "z") return 0;
  if (z == "edt") return -4 * 60;
  if (z == "est" || z == "cdt") return -5 * 60;
  if (z == "cst" || z == "mdt") return -6 * 60;
  if (z == "mst" || z == "pdt") return -7 * 60;
  if (z == "pst") return -8 * 60;
  // Obsolete military zones carry no reliable meaning: UTC.
  if (z.size() == 1 && z[0] >= 'a' && z[0] <= 'z' && z[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  auto t = tokens(text);
  std::size_t i = 0;
  // Optional day of week: "Tue," (or "Tue" followed by a lone ",").
  if (!t.empty()) {
    std::string first = lower(t[0]);
    bool comma = false;
    if (!first.empty() && first.back() == ',') {
      first.pop_back();
      comma = true;
    }
    bool is_day = false;
    for (auto d : kDays) is_day = is_day || first == d;
    if (is_day) {
      i = 1;
      // A day name must have its comma, attached or as the next token. The name is not compared
      // with the date that follows.
      if (!comma) {
        if (i < t.size() && t[i] == ",") {
          ++i;
        } else {
          return std::nullopt;
        }
      }
    }
  }
  // Exactly day, month, year, time and zone must remain, which makes the fixed indexes below
  // valid.
  if (t.size() - i != 5) return std::nullopt;
  auto day = number(t[i], 1, 2);
  const std::string month_text = lower(t[i + 1]);
  int month = 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (month_text == kMonths[m]) month = static_cast<int>(m) + 1;
  }
  auto year = number(t[i + 2], 2, 4);
  if (!day || month == 0 || !year) return std::nullopt;
  // The count of digits decides, not the value: "49" becomes 2049, "50" 1950 and "101" 2001, while
  // "0049" stays 49.
  if (t[i + 2].size() == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (t[i + 2].size() == 3) {
    *year += 1900;
  }
  // hh:mm[:ss]
  const auto time = t[i + 3];
  // Seconds start at 0 so that "08:12" passes the check below without them.
  std::optional<int> hour, minute, second = 0;
  const auto c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = time.find(':', c1 + 1);
  hour = number(time.substr(0, c1), 2, 2);
  if (c2 == std::string_view::npos) {
    minute = number(time.substr(c1 + 1), 2, 2);
  } else {
    minute = number(time.substr(c1 + 1, c2 - c1 - 1), 2, 2);
    // A third colon would land in this piece and fail the two-digit check.
    second = number(time.substr(c2 + 1), 2, 2);
  }
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto offset = zone_offset(t[i + 4]);
  if (!offset) return std::nullopt;
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Rejects days the month lacks, such as 30 Feb or 29 Feb 1900.
  if (!ymd.ok()) return std::nullopt;
  const int sec = std::min(*second, 59);  // a leap second counts as :59
  // The offset is subtracted to reach UTC: 08:12 +0100 becomes 07:12.
  return std::chrono::sys_seconds(date::sys_days(ymd).time_since_epoch()) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(sec) - std::chrono::minutes(*offset);
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::optional<std::string_view> value,
                                                           std::chrono::system_clock::time_point now) {
  if (!value) return std::nullopt;
  // This runs before trimming, so a carriage return or line feed at either end rejects the value
  // instead of being stripped.
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto text = trim(*value);
  auto digits = text;
  // One plus sign is dropped; "++7" still holds a sign and fails as a number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (all_digits(digits)) {
    std::uint64_t seconds = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // A count too large for 64 bits falls through to the date parser, which rejects it as a single
    // token.
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      // Beyond what milliseconds hold: the longest duration (callers cap it).
      constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(INT64_MAX / 1000);
      if (seconds > kMaxSeconds) return std::chrono::milliseconds::max();
      return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
    }
  }
  if (auto when = parse_rfc2822(text)) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now);
    return remaining.count() > 0 ? remaining : std::chrono::milliseconds(0);
  }
  return std::nullopt;
}

}  // namespace palvren::apis
