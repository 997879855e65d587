#include "utils/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace palvren::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<UuidBytes> parse_hex32(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

void os_random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the system's randomness no id can be trusted to be unique.
      std::fputs("getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

UuidBytes new_uuid_v4_bytes() {
  UuidBytes bytes{};
  os_random_bytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string uuid_to_string(const UuidBytes& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string new_uuid_v4() { return uuid_to_string(new_uuid_v4_bytes()); }

std::string new_uuid_v4_simple() {
  const UuidBytes bytes = new_uuid_v4_bytes();
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits += text[i];
  }
  return parse_hex32(digits);
}

bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

std::string ulid_from(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  std::string out(26, '0');
  std::uint64_t time = unix_ms & ((std::uint64_t{1} << 48) - 1);
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[time & 31];
    time >>= 5;
  }
  // 80 random bits as 16 characters of 5 bits, most significant first.
  for (std::size_t c = 0; c < 16; ++c) {
    unsigned value = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = c * 5 + b;
      value = (value << 1) | ((random[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out[10 + c] = kCrockford[value];
  }
  return out;
}

std::string new_ulid() {
  static std::mutex mutex;
  static std::uint64_t last_ms = 0;
  static std::array<std::uint8_t, 10> last_random{};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard lock(mutex);
  if (ms <= last_ms) {
    // Same (or an earlier) millisecond: count up from the last random part.
    for (int i = 9; i >= 0; --i) {
      if (++last_random[static_cast<std::size_t>(i)] != 0) break;
      if (i == 0) ++last_ms;  // the random part ran over: the next millisecond
    }
  } else {
    last_ms = ms;
    os_random_bytes(last_random.data(), last_random.size());
  }
  return ulid_from(last_ms, last_random);
}

bool is_segment_safe_id(std::string_view id) {
  if (id.find_first_not_of('.') == std::string_view::npos) return false;  // empty, or dots only
  return id.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace palvren::util
