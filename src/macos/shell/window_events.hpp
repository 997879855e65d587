#pragma once
// The window-event handler of the full start: closing the main window hides
// it, the toolbar stays on screen and remembers where it was dragged, focus
// changes reach the focus tracker, and a window gaining focus brings the
// regular activation policy back.

#include <functional>
#include <string>

#include "shell/builder.hpp"

namespace palvren::macos {

// Registered in the state registry by whoever tracks which of the
// application's windows has focus; told every focus change of "main" and
// "toolbar" (label, new focus state), on the main thread.
struct WindowFocusHook {
  std::function<void(const std::string& label, bool focused)> on_window_focus_changed;
};

// The handler for Builder::on_window_event.
void handle_window_event(shell::WebviewWindow& window, const shell::WindowEvent& event);
shell::WindowEventHandler window_event_handler();

}  // namespace palvren::macos
