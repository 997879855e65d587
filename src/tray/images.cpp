#include "tray/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace palvren::tray {
namespace {

constexpr int kSide = 128;
// The outline's grey: dark enough to stand out on a light panel, and the
// white inside it on a dark one.
constexpr double kOutlineGrey = 0x1c;

// How much of each pixel the white mark covers (0 to 1), row by row.
using Mask = std::vector<double>;

double& at(Mask& mask, int x, int y) { return mask[static_cast<std::size_t>(y) * kSide + x]; }

// The application icon's ring, centred at (cx, cy).
void add_ring(Mask& mask, double cx, double cy, double radius, double half_width) {
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double d = std::abs(std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius) - half_width;
      at(mask, x, y) = std::max(at(mask, x, y), std::clamp(0.5 - d, 0.0, 1.0));
    }
  }
}

// A downward arrow onto a bar, in the lower right corner.
void add_arrow(Mask& mask) {
  for (int y = 84; y < kSide; ++y) {
    for (int x = 84; x < kSide; ++x) {
      const double dx = x + 0.5 - 106;
      const bool shaft = std::abs(dx) <= 4 && y < 104;
      const bool head = y >= 98 && y < 116 && std::abs(dx) <= (116 - (y + 0.5));
      const bool bar = y >= 118 && y < 124 && x >= 90 && x < 122;
      if (shaft || head || bar) at(mask, x, y) = 1.0;
    }
  }
}

// The mark in white inside a dark outline `outline` pixels wide, on
// transparency: it reads on light and dark panels alike.
shell::StatusItemImage render(const Mask& mark, double outline) {
  const int reach = static_cast<int>(std::ceil(outline)) + 1;
  shell::StatusItemImage image;
  image.width = kSide;
  image.height = kSide;
  image.rgba.assign(static_cast<std::size_t>(kSide) * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // The distance to the nearest pixel the mark mostly covers.
      double nearest = outline + 1;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= kSide || sy >= kSide) continue;
          if (mark[static_cast<std::size_t>(sy) * kSide + sx] >= 0.5) nearest = std::min(nearest, std::hypot(dx, dy));
        }
      }
      const double white = mark[static_cast<std::size_t>(y) * kSide + x];
      const double dark = std::clamp(outline + 0.5 - nearest, 0.0, 1.0);
      // White over the outline.
      const double alpha = white + dark * (1 - white);
      if (alpha <= 0) continue;
      const double grey = (255 * white + kOutlineGrey * dark * (1 - white)) / alpha;
      const std::size_t p = (static_cast<std::size_t>(y) * kSide + x) * 4;
      const auto channel = static_cast<std::uint8_t>(std::lround(std::clamp(grey, 0.0, 255.0)));
      image.rgba[p + 0] = channel;
      image.rgba[p + 1] = channel;
      image.rgba[p + 2] = channel;
      image.rgba[p + 3] = static_cast<std::uint8_t>(std::lround(255 * alpha));
    }
  }
  return image;
}

shell::StatusItemImage draw_plain() {
  Mask mark(static_cast<std::size_t>(kSide) * kSide, 0.0);
  add_ring(mark, 64, 64, 44, 11);
  return render(mark, 7);
}

shell::StatusItemImage draw_update() {
  Mask mark(static_cast<std::size_t>(kSide) * kSide, 0.0);
  add_ring(mark, 50, 50, 34, 9);
  add_arrow(mark);
  return render(mark, 6);
}

}  // namespace

const shell::StatusItemImage& plain_image() {
  static const shell::StatusItemImage image = draw_plain();
  return image;
}

const shell::StatusItemImage& update_image() {
  static const shell::StatusItemImage image = draw_update();
  return image;
}

}  // namespace palvren::tray
