#pragma once
// The status item's two images (128 x 128 RGBA): the application icon's
// mark, a ring, in white inside a dark outline, so that it reads on a light
// panel as on a dark one; and a smaller ring up and left with a download
// arrow at its lower right.

#include "shell/desktop_chrome.hpp"

namespace palvren::tray {

const shell::StatusItemImage& plain_image();
const shell::StatusItemImage& update_image();

}  // namespace palvren::tray
