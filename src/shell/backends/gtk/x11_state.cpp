// What the X server holds of a window on behalf of the window manager.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/backends/gtk/gtk_window.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace palvren::shell::gtk {
namespace {

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

// The 32-bit items of a property (Xlib hands them as longs).
std::vector<unsigned long> property_items(Display* display, Window window, const char* name, Atom type) {
  std::vector<unsigned long> items;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && actual == type && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

}  // namespace

bool on_all_workspaces(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* gdk_display = gdk_window_get_display(gdk);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window window = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(gdk_display);
  bool sticky = false;
  const Atom sticky_state = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
  for (unsigned long atom : property_items(display, window, "_NET_WM_STATE", XA_ATOM)) {
    sticky |= atom == sticky_state;
  }
  for (unsigned long desktop : property_items(display, window, "_NET_WM_DESKTOP", XA_CARDINAL)) {
    sticky |= (desktop & kAllDesktops) == kAllDesktops;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return sticky;
}

}  // namespace palvren::shell::gtk
