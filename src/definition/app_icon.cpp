/*
 * Paints the icon pixel by pixel from distance formulas and writes pixels as a PNG file without an
 * image library. app_icon_png joins the two halves: draw_app_icon fills the RGBA buffer, then
 * encode_png adds a filter byte per row, packs the rows into a zlib stream and writes the header,
 * data and end chunks. The helpers append to a string passed in, so the order of calls is the
 * order of bytes in the file.
 */
#include "definition/app_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace palvren::definition {

double app_mark_coverage(double size, double cx, double cy, double px, double py) {
  const double unit = size / 256.0;
  const double ring_radius = 62 * unit;
  const double ring_half_width = 14 * unit;
  // Signed distance to the ring's band, negative inside it. At size 256 the band runs from 48 to
  // 76 pixels from the centre; a pixel centre exactly at 76 gives 0 and so half coverage.
  const double ring = std::abs(std::hypot(px - cx, py - cy) - ring_radius) - ring_half_width;
  return std::clamp(0.5 - ring, 0.0, 1.0);
}

std::vector<std::uint8_t> draw_app_icon(std::uint32_t size) {
  // The cast widens the product; in 32 bits a size of 32768 would already wrap to 0.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  // Drawn on a 256-point grid, scaled to the size asked for.
  const double s = static_cast<double>(size);
  const double unit = s / 256.0;
  const double corner = 56 * unit;
  const double inset = 16 * unit;
  for (std::size_t y = 0; y < size; ++y) {
    for (std::size_t x = 0; x < size; ++x) {
      const double px = static_cast<double>(x) + 0.5;
      const double py = static_cast<double>(y) + 0.5;
      // Distance outside the rounded square (negative inside).
      const double qx = std::max(std::abs(px - s / 2) - (s / 2 - inset - corner), 0.0);
      const double qy = std::max(std::abs(py - s / 2) - (s / 2 - inset - corner), 0.0);
      // Distances start from an inner square reaching 56 units from the centre, and taking off the
      // corner radius rounds it. At size 256 the straight sides therefore lie 112 pixels out,
      // leaving the 16-pixel inset clear.
      const double outside = std::hypot(qx, qy) - corner;
      const double coverage = std::clamp(0.5 - outside, 0.0, 1.0);
      const double white = app_mark_coverage(s, s / 2, s / 2, px, py);
      std::uint8_t* p = &pixels[(y * size + x) * 4];
      // The ring alone mixes the colour towards white; the edge coverage goes only into alpha,
      // because PNG stores colour not multiplied by alpha.
      p[0] = static_cast<std::uint8_t>(std::lround(0x4F + (255 - 0x4F) * white));
      p[1] = static_cast<std::uint8_t>(std::lround(0x46 + (255 - 0x46) * white));
      p[2] = static_cast<std::uint8_t>(std::lround(0xE5 + (255 - 0xE5) * white));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * coverage));
    }
  }
  return pixels;
}

namespace {

const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // The reflected CRC-32 polynomial, low bit first. Entry 128 shifts down to 1 in seven steps,
      // and the eighth yields the polynomial itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void chunk(std::string& out, const char (&type)[5], const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) crc = crc_table()[(crc ^ c) & 0xFF] ^ (crc >> 8);
  put32(out, crc ^ 0xFFFFFFFFu);
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string stored_zlib(const std::string& data) {
  std::string out = "\x78\x01";
  constexpr std::size_t kMaxBlock = 65535;
  std::size_t at = 0;
  // A block's length field has 16 bits, so longer data is split: the 262400 row bytes of a
  // 256-pixel icon make four full blocks and one of 260. Testing at the end gives empty data its
  // one final block.
  do {
    const std::size_t n = std::min(kMaxBlock, data.size() - at);
    const bool last = at + n == data.size();
    out.push_back(static_cast<char>(last ? 1 : 0));
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data, at, n);
    at += n;
  } while (at < data.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace

// `rgba` must hold at least width * height * 4 bytes, since rows are read from it by offset alone.
std::string encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, width);
  put32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", header);
  std::string rows;
  rows.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back('\0');  // filter: none
    const auto* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    rows.append(reinterpret_cast<const char*>(row), static_cast<std::size_t>(width) * 4);
  }
  chunk(out, "IDAT", stored_zlib(rows));
  chunk(out, "IEND", "");
  return out;
}

std::string app_icon_png(std::uint32_t size) { return encode_png(draw_app_icon(size), size, size); }

}  // namespace palvren::definition
