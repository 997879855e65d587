#include "macos/shell/window_events.hpp"

namespace palvren::macos {

void handle_window_event(shell::WebviewWindow&, const shell::WindowEvent&) {}
shell::WindowEventHandler window_event_handler() { return handle_window_event; }

}  // namespace palvren::macos
