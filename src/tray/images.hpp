#pragma once
// The status item's two template images (128 x 128, black on transparent):
// the application icon's mark (its ring), and the mark moved up and left with
// a download arrow at its lower right.

#include "shell/desktop_chrome.hpp"

namespace palvren::tray {

const shell::StatusItemImage& plain_image();
const shell::StatusItemImage& update_image();

}  // namespace palvren::tray
