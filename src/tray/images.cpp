#include "tray/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "definition/app_icon.hpp"

namespace palvren::tray {
namespace {

constexpr std::uint32_t kSide = 128;

void set_pixel(shell::StatusItemImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t alpha = 255) {
  const std::size_t at = (static_cast<std::size_t>(y) * kSide + x) * 4;
  image.rgba[at + 0] = 0;
  image.rgba[at + 1] = 0;
  image.rgba[at + 2] = 0;
  image.rgba[at + 3] = std::max(image.rgba[at + 3], alpha);
}

// The application icon's ring, as large as on the icon, centred at (cx, cy).
shell::StatusItemImage draw_mark(double cx, double cy) {
  shell::StatusItemImage image;
  image.width = kSide;
  image.height = kSide;
  image.rgba.assign(static_cast<std::size_t>(kSide) * kSide * 4, 0);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double cover = definition::app_mark_coverage(kSide, cx, cy, x + 0.5, y + 0.5);
      if (cover > 0) set_pixel(image, x, y, static_cast<std::uint8_t>(std::lround(255 * cover)));
    }
  }
  return image;
}

shell::StatusItemImage draw_update() {
  auto image = draw_mark(48, 48);
  // A downward arrow onto a bar, in the lower right corner.
  for (std::uint32_t y = 84; y < 128; ++y) {
    for (std::uint32_t x = 84; x < 128; ++x) {
      const double dx = x + 0.5 - 106;
      const double shaft = std::abs(dx) <= 3 && y < 112;
      const double head = y >= 100 && y < 114 && std::abs(dx) <= (114 - (y + 0.5));
      const bool bar = y >= 120 && y < 126 && x >= 90 && x < 122;
      if (shaft || head || bar) set_pixel(image, x, y);
    }
  }
  return image;
}

}  // namespace

const shell::StatusItemImage& plain_image() {
  static const shell::StatusItemImage image = draw_mark(64, 64);
  return image;
}

const shell::StatusItemImage& update_image() {
  static const shell::StatusItemImage image = draw_update();
  return image;
}

}  // namespace palvren::tray
