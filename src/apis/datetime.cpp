/*
 * Turns timestamp text into UTC instants and back. Reading passes through three layers: Scanner
 * takes characters, scan_civil() gathers calendar fields without checking their ranges, and
 * to_instant() checks them and applies the offset. parse_datetime() tries the layouts in turn,
 * each on a new Scanner, so a failed attempt leaves nothing behind for the next.
 * deserialize_datetime() wraps this for JSON values, and format_datetime() goes the other way.
 */
#include "apis/datetime.hpp"

#include <date/date.h>

#include <fmt/format.h>

namespace palvren::apis {
namespace {

// A cursor over the text; every reader consumes only on success.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // Between `min` and `max` decimal digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') {
      v = v * 10 + (s[pos + n] - '0');
      ++n;
    }
    // Too few digits leave `pos` untouched. Surplus digits stay unread, so "123" read with a
    // maximum of 2 leaves the '3' for the next literal() to fail on.
    if (n < min) return std::nullopt;
    pos += n;
    return v;
  }
  // "." and at least one digit; the first nine digits count.
  std::optional<std::int64_t> fraction() {
    // A missing fraction is a success worth 0; nullopt is kept for a "." with no digit after it.
    if (pos >= s.size() || s[pos] != '.') return std::int64_t{0};
    std::size_t p = pos + 1;
    std::int64_t nanos = 0;
    std::size_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" gives 25 with n = 2, and seven multiplications make it
    // 250000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    pos = p;
    return nanos;
  }
};

struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
};

std::optional<UtcTime> to_instant(const Civil& c, std::chrono::minutes offset) {
  const date::year_month_day ymd{date::year{c.year}, date::month{static_cast<unsigned>(c.month)},
                                 date::day{static_cast<unsigned>(c.day)}};
  // No lower bounds are tested for the time fields because digits() cannot yield a negative
  // number. ok() refuses dates such as 30 February, and a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  // Nanosecond instants span the years 1678 to 2261.
  if (c.year < 1678 || c.year > 2261) return std::nullopt;
  const auto day = date::sys_days(ymd);
  // Local time is UTC plus the offset, hence the subtraction: 11:30 at +02:00 becomes 09:30. The
  // year limits leave months of room at both ends of the 64-bit range, so an offset of up to 23:59
  // cannot overflow it.
  return UtcTime(std::chrono::sys_days(day.time_since_epoch())) + std::chrono::hours(c.hour) +
         std::chrono::minutes(c.minute) + std::chrono::seconds(c.second) + std::chrono::nanoseconds(c.nanos) - offset;
}

// Date, separator, time and fraction; `strict` asks for exactly two digits
// per field (RFC 3339) instead of one or two.
std::optional<Civil> scan_civil(Scanner& sc, std::string_view separators, bool strict) {
  const std::size_t lo = strict ? 2 : 1;
  Civil c{};
  auto year = sc.digits(4, 4);
  if (!year || !sc.literal('-')) return std::nullopt;
  auto month = sc.digits(lo, 2);
  if (!month || !sc.literal('-')) return std::nullopt;
  auto day = sc.digits(lo, 2);
  if (!day || !sc.one_of(separators)) return std::nullopt;
  auto hour = sc.digits(lo, 2);
  if (!hour || !sc.literal(':')) return std::nullopt;
  auto minute = sc.digits(lo, 2);
  if (!minute || !sc.literal(':')) return std::nullopt;
  auto second = sc.digits(lo, 2);
  if (!second) return std::nullopt;
  auto nanos = sc.fraction();
  if (!nanos) return std::nullopt;
  c = Civil{*year, *month, *day, *hour, *minute, *second, *nanos};
  return c;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  auto civil = scan_civil(sc, "Tt ", true);
  if (!civil) return std::nullopt;
  std::chrono::minutes offset{0};
  if (sc.one_of("Zz")) {
    // UTC
  } else if (sc.pos < text.size() && (text[sc.pos] == '+' || text[sc.pos] == '-')) {
    const bool negative = text[sc.pos] == '-';
    ++sc.pos;
    auto oh = sc.digits(2, 2);
    if (!oh || !sc.literal(':')) return std::nullopt;
    auto om = sc.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!sc.at_end()) return std::nullopt;
  return to_instant(*civil, offset);
}

// The text must end right after the seconds or the fraction, so one with "Z" or an offset never
// matches here. Single digits pass, as in "2025-3-4 9:05:00".
std::optional<UtcTime> parse_naive(std::string_view text, char separator) {
  Scanner sc{text};
  const char sep[2] = {separator, '\0'};
  auto civil = scan_civil(sc, std::string_view(sep, 1), false);
  if (!civil || !sc.at_end()) return std::nullopt;
  return to_instant(*civil, std::chrono::minutes(0));
}

}  // namespace

std::optional<UtcTime> parse_datetime(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return t;
  if (auto t = parse_naive(text, ' ')) return t;
  return parse_naive(text, 'T');
}

ReadResult<UtcTime> deserialize_datetime(const Json& value, const ReadContext& ctx) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string", ctx));
  auto t = parse_datetime(value.get_ref<const std::string&>());
  if (!t) return tl::unexpected(std::string("unrecognized datetime format"));
  return *t;
}

std::string format_datetime(UtcTime time) {
  // Rounds down rather than toward zero, which keeps the fraction non-negative before 1970: -0.25
  // s splits into -1 s and 750000000 ns, written 1969-12-31T23:59:59.750Z.
  const auto seconds = date::floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  // Whole seconds are passed because %S would itself print the fraction digits of a finer time.
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace palvren::apis
