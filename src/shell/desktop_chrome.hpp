#pragma once
// The application's status item and its menu bar, as the shell models
// them. A backend draws them (GTK: an indicator and a menu bar above the
// main window); the headless backend records them and lets tests choose
// items.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::shell {

// One entry of a menu: an item with an id, a separator, a submenu, or one of
// the platform's predefined items ("about", "undo", "redo", "cut", "copy",
// "paste", "select_all", "services", "hide", "hide_others", "fullscreen",
// "minimize", "maximize").
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu, Predefined };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  // "Cmd+Shift+q", ...: modifier names joined by "+", then the key.
  std::optional<std::string> accelerator;
  std::vector<MenuEntry> children;

  static MenuEntry item(std::string id, std::string label, bool enabled = true,
                        std::optional<std::string> accelerator = std::nullopt);
  static MenuEntry separator();
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> children);
  static MenuEntry predefined(std::string which);
  bool operator==(const MenuEntry&) const = default;
};

// 8-bit RGBA, rows top to bottom.
struct StatusItemImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const StatusItemImage&) const = default;
};

struct StatusItemDescription {
  std::string id;
  StatusItemImage image;
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  bool operator==(const StatusItemDescription&) const = default;
};

// Told the id of the chosen item, on the main thread.
using MenuActivated = std::function<void(const std::string& id)>;

}  // namespace palvren::shell
