#pragma once
// The application's icon, drawn in code at any size (a rounded square in the
// product colour with a white ring, transparent around it), and a PNG file of
// it for the desktop's icon theme.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace palvren::definition {

// The icon at `size` x `size` pixels, RGBA, row by row (size >= 1).
std::vector<std::uint8_t> draw_app_icon(std::uint32_t size);

// The icon's mark, its ring: how much of the pixel whose centre is at
// (`px`, `py`) the ring of an icon `size` pixels wide, centred at
// (`cx`, `cy`), covers (0 to 1). The status item draws the same mark.
double app_mark_coverage(double size, double cx, double cy, double px, double py);

// A PNG file of RGBA pixels (8 bits per channel, not interlaced; the image
// data stored without compression, which every reader takes).
std::string encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The sizes of the icon theme's fixed-size folders ("<n>x<n>/apps") that the
// application installs, and the PNG file of the icon at `size`.
inline constexpr std::uint32_t kThemeIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
std::string app_icon_png(std::uint32_t size);

}  // namespace palvren::definition
