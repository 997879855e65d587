#pragma once
// The toolbar page's commands: set_toolbar_size ("size", "layout"),
// dismiss_toolbar, hide_toolbar and show_toolbar.

#include <array>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "services/toolbar/toolbar.hpp"

namespace palvren::commands {

template <>
struct EnumNames<services::toolbar::ToolbarLayout> {
  static constexpr std::string_view type_name = "ToolbarLayout";
  static constexpr std::array<std::string_view, 2> names = {"legacy", "pill"};
};

tl::expected<void, std::string> register_toolbar_commands(CommandTable& table);

}  // namespace palvren::commands
