/*
 * Builds a window's menu bar from a list of entries and routes clicks, ids and shortcuts to their
 * actions. The constructor keeps the entries and creates an accelerator group; install() then
 * finds the window, has MenuFactory build the items, with predefined() supplying the standard
 * ones, and hands over the finished bar. Activated standard items find their window again by
 * label, so one that has gone makes the action a no-op. choose() and press() drive the same items
 * from code and depend on install() having run.
 */
#include <cctype>
#include <map>

#include "logging/log.hpp"
#include "shell/backends/gtk/desktop_parts.hpp"
#include "shell/backends/gtk/gtk_window.hpp"

namespace palvren::shell::gtk {
namespace {

constexpr std::string_view kLog = "shell::gtk";
constexpr int kAboutLogoSize = 128;

// What a predefined item does on this desktop, given its window.
using PredefinedAction = void (*)(NativeWindow& window);

void editing(NativeWindow& window, const char* command) {
  if (window.view() != nullptr) webkit_web_view_execute_editing_command(window.view(), command);
}

// The action is a plain function pointer, so the lambdas in the table can't capture anything; the
// window arrives as the argument.
struct Predefined {
  const char* label;
  PredefinedAction action;
  // The desktop's usual shortcut (GTK's accelerator syntax), shown beside
  // the label and taken by the window (the editing ones act on the page's
  // focused field); none if null.
  const char* accelerator = nullptr;
};

// Services, Hide and Hide Others have no counterpart here and are left out;
// "about" is made apart (it needs the product's name).
const std::map<std::string, Predefined>& predefined_items() {
  static const std::map<std::string, Predefined> items = {
      {"undo", {"Undo", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_UNDO); }, "<Control>z"}},
      {"redo", {"Redo", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_REDO); }, "<Control><Shift>z"}},
      {"cut", {"Cut", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_CUT); }, "<Control>x"}},
      {"copy", {"Copy", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_COPY); }, "<Control>c"}},
      {"paste", {"Paste", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_PASTE); }, "<Control>v"}},
      {"select_all", {"Select All", [](NativeWindow& w) { editing(w, WEBKIT_EDITING_COMMAND_SELECT_ALL); }, "<Control>a"}},
      {"fullscreen",
       {"Toggle Full Screen",
        [](NativeWindow& w) {
          // Goes through the shell's model instead of GTK, so the state being toggled is the one
          // the model holds. An expired model makes this a no-op.
          if (auto model = w.model()) (void)model->set_fullscreen(!model->is_fullscreen());
        },
        "F11"}},
      {"minimize",
       {"Minimize",
        [](NativeWindow& w) {
          if (auto model = w.model()) (void)model->minimize();
        }}},
      {"maximize",
       {"Maximize",
        [](NativeWindow& w) {
          GtkWindow* window = w.gtk_window();
          if (window == nullptr) return;
          if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
          } else {
            gtk_window_maximize(window);
          }
        }}},
  };
  return items;
}

// An activated predefined item: the window it acts on, found again by label.
struct PredefinedActivation {
  // Weak, because the signal connection holding this lives as long as the menu item and must not
  // keep the backend state alive.
  std::weak_ptr<GtkBackend::Shared> shared;
  std::string label;
  std::string which;
  std::string product;
};

void on_predefined(GtkMenuItem*, gpointer data) {
  const auto* activation = static_cast<PredefinedActivation*>(data);
  auto shared = activation->shared.lock();
  if (!shared) return;
  NativeWindow* window = shared->find(activation->label);
  if (window == nullptr) return;
  if (activation->which == "about") {
    // The name from set_identity wins; the first submenu's label, copied when the item was made,
    // stands in while that is empty.
    const std::string& name = shared->app_name.empty() ? activation->product : shared->app_name;
    const std::string title = "About " + name;
    // Scaling returns a new pixbuf owned here. The dialog takes its own reference, so ours is
    // dropped after the call; the null check there also covers a failed scale.
    GdkPixbuf* logo = shared->icon != nullptr ? gdk_pixbuf_scale_simple(shared->icon, kAboutLogoSize, kAboutLogoSize,
                                                                        GDK_INTERP_HYPER)
                                              : nullptr;
    gtk_show_about_dialog(window->gtk_window(), "program-name", name.c_str(), "version", shared->app_version.c_str(),
                          "title", title.c_str(), "logo", logo, nullptr);
    if (logo != nullptr) g_object_unref(logo);
    return;
  }
  const auto& items = predefined_items();
  if (auto it = items.find(activation->which); it != items.end()) it->second.action(*window);
}

}  // namespace

// Turns a key name into a GDK keyval, with 0 meaning no such key. Names match in lower case:
// "pageup" gives Page_Up, while "PageUp" gives 0.
guint keyval_of(const std::string& key) {
  if (key.empty()) return 0;
  if (key.size() == 1) {
    // Letters are lowered because Shift travels in the modifier mask, not in the keyval. The
    // unsigned char cast keeps tolower defined for bytes above 127.
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  }
  static const std::map<std::string, std::string> names = {
      {"space", "space"},       {"enter", "Return"},      {"return", "Return"}, {"escape", "Escape"},
      {"esc", "Escape"},        {"tab", "Tab"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},       {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},       {"arrowup", "Up"},        {"arrowdown", "Down"}, {"arrowleft", "Left"},
      {"arrowright", "Right"},  {"plus", "plus"},         {"minus", "minus"},   {"comma", "comma"},
      {"period", "period"}};
  std::string name;
  if (auto it = names.find(key); it != names.end()) {
    name = it->second;
  } else if (key[0] == 'f' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // A lone "f" took the single-character path above, so digits follow here: "f5" becomes "F5". A
    // number GDK has no key for, such as "f99", ends as 0 below.
    name = "F" + key.substr(1);
  } else {
    return 0;
  }
  const guint value = gdk_keyval_from_name(name.c_str());
  return value == GDK_KEY_VoidSymbol ? 0 : value;
}

// Control with Shift, for example, gives 4 | 1 = 5. The bits gather in an int because the C enum
// has no |= in C++.
GdkModifierType modifiers_of(const plugins::global_shortcut::Accelerator& accelerator) {
  int mods = 0;
  if (accelerator.control) mods |= GDK_CONTROL_MASK;
  if (accelerator.alt) mods |= GDK_MOD1_MASK;
  if (accelerator.shift) mods |= GDK_SHIFT_MASK;
  if (accelerator.super) mods |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mods);
}

MenuBar::MenuBar(std::weak_ptr<GtkBackend::Shared> shared, std::vector<MenuEntry> menus, MenuActivated on_choose)
    : shared_(std::move(shared)), menus_(std::move(menus)), on_choose_(std::move(on_choose)) {
  // The first menu is the application's, titled with the product's name.
  for (const auto& menu : menus_) {
    if (menu.kind == MenuEntry::Kind::Submenu) {
      product_ = menu.label;
      break;
    }
  }
  accelerators_ = gtk_accel_group_new();
}

MenuBar::~MenuBar() {
  // The window holds its own reference to the group, so without this removal the shortcuts would
  // stay on it after the bar is gone. When the shared state itself is being destroyed, the lock
  // fails and this is skipped.
  if (auto shared = shared_.lock()) {
    if (NativeWindow* window = shared->find(label_); window != nullptr && window->gtk_window() != nullptr) {
      gtk_window_remove_accel_group(window->gtk_window(), accelerators_);
    }
  }
  g_object_unref(accelerators_);
}

GtkWidget* MenuBar::predefined(const MenuEntry& entry) {
  std::string label;
  if (entry.id == "about") {
    label = product_.empty() ? std::string("About") : "About " + product_;
  } else if (auto it = predefined_items().find(entry.id); it != predefined_items().end()) {
    label = it->second.label;
  } else {
    return nullptr;
  }
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  // "about" is not in the table and so gets no shortcut; Minimize and Maximize are, but with a
  // null one.
  if (auto it = predefined_items().find(entry.id); it != predefined_items().end() && it->second.accelerator != nullptr) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(it->second.accelerator, &key, &mods);
    // A string GTK can't parse leaves the key at 0. Binding to "activate" makes the shortcut run
    // the same handler as a click.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accelerators_, key, mods, GTK_ACCEL_VISIBLE);
  }
  predefined_items_.emplace(entry.id, item);
  // The connection owns the activation and deletes it when the handler is disconnected, which
  // includes the item's destruction.
  g_signal_connect_data(item, "activate", G_CALLBACK(&on_predefined),
                        new PredefinedActivation{shared_, label_, entry.id, product_},
                        [](gpointer data, GClosure*) { delete static_cast<PredefinedActivation*>(data); },
                        static_cast<GConnectFlags>(0));
  return item;
}

bool MenuBar::install(const std::string& label) {
  auto shared = shared_.lock();
  if (!shared) return false;
  NativeWindow* window = shared->find(label);
  if (window == nullptr || window->gtk_window() == nullptr) {
    log::warn(kLog, "no window {} for the menu bar", label);
    return false;
  }
  // Must be set before the factory runs, since predefined() copies it into the activations;
  // press() and the destructor also find the window by it.
  label_ = label;
  MenuFactory factory{on_choose_, [this](const MenuEntry& e) { return predefined(e); }, accelerators_, {}};
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : menus_) {
    if (menu.kind == MenuEntry::Kind::Separator) continue;
    if (GtkWidget* item = factory.entry(menu)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  }
  items_ = std::move(factory.items);
  gtk_window_add_accel_group(window->gtk_window(), accelerators_);
  window->attach_menu_bar(bar);
  return true;
}

// The second lookup runs only if the first activates nothing, so one call never triggers both.
bool MenuBar::choose(const std::string& item_id) {
  return MenuFactory::activate(items_, item_id) || MenuFactory::activate(predefined_items_, item_id);
}

// Looks through the accelerator groups attached to the window, as a real key press would: key "z"
// with Control matches Undo's "<Control>z". False means a bad accelerator, an unknown key, no
// window or no match.
bool MenuBar::press(const std::string& accelerator) {
  auto parsed = plugins::global_shortcut::parse_accelerator(accelerator);
  if (!parsed) return false;
  const guint key = keyval_of(parsed->key);
  auto shared = shared_.lock();
  NativeWindow* window = shared ? shared->find(label_) : nullptr;
  if (key == 0 || window == nullptr || window->gtk_window() == nullptr) return false;
  return gtk_accel_groups_activate(G_OBJECT(window->gtk_window()), key, modifiers_of(*parsed)) != FALSE;
}

}  // namespace palvren::shell::gtk
