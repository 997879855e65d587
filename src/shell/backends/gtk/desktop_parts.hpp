#pragma once
// Inside the GTK backend: the status items, the menu bar and the key grabs
// (GTK thread only). Only the backend's own sources include this.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/desktop_chrome.hpp"
#include "shell/plugins/global_shortcut/plugin.hpp"

namespace palvren::shell::gtk {

// The key of an accelerator as a GDK key value (0 when GDK has none):
// single characters by their Unicode value, names such as "f5", "space",
// "enter" or "pageup" by GDK's own names.
guint keyval_of(const std::string& key);
GdkModifierType modifiers_of(const plugins::global_shortcut::Accelerator& accelerator);

// Builds GtkMenus from the shell's menu entries. Activating an item calls
// `on_choose` with its id; predefined entries are handed to `predefined`
// (nullptr: left out). Runs of separators collapse, and none opens or
// closes a menu.
struct MenuFactory {
  MenuActivated on_choose;
  std::function<GtkWidget*(const MenuEntry& entry)> predefined;
  GtkAccelGroup* accelerators = nullptr;  // for items with an accelerator
  // The items with an id, by id (several may share one).
  std::multimap<std::string, GtkWidget*> items;

  GtkWidget* menu(const std::vector<MenuEntry>& entries);
  GtkWidget* entry(const MenuEntry& entry);
  // Activates the enabled item `id` of `items` as a click does.
  static bool activate(const std::multimap<std::string, GtkWidget*>& items, const std::string& id);
  // Labels of a menu's entries as BackendGtk::StatusItemState has them.
  static std::vector<std::string> describe(GtkWidget* menu);
};

class StatusItems {
 public:
  StatusItems() = default;
  ~StatusItems();
  StatusItems(const StatusItems&) = delete;
  StatusItems& operator=(const StatusItems&) = delete;

  tl::expected<void, std::string> create(const StatusItemDescription& description, MenuActivated on_choose);
  tl::expected<void, std::string> set_menu(const std::string& id, const std::vector<MenuEntry>& menu);
  tl::expected<void, std::string> set_image(const std::string& id, const StatusItemImage& image);
  tl::expected<void, std::string> set_title(const std::string& id, const std::string& title);

  std::optional<GtkBackend::StatusItemState> state(const std::string& id) const;
  std::optional<bool> host_present() const { return host_present_; }
  // An item exists and a StatusNotifierItem host shows it. Any thread.
  bool shown() const { return host_shown_.load() && item_count_.load() > 0; }
  bool choose(const std::string& id, const std::string& item_id);
  // Takes every item off the desktop and deletes this run's image folder
  // (the application has ended).
  void clear();
  // Where this run's images are (nullopt before the first).
  std::optional<std::filesystem::path> folder() const { return folder_; }

 private:
  struct Item {
    AppIndicator* indicator = nullptr;
    MenuActivated on_choose;
    std::multimap<std::string, GtkWidget*> items;
    std::filesystem::path icon;
    // The pixels `icon` holds: an image set again unchanged is not rewritten.
    StatusItemImage shown;
    std::string title;
  };
  tl::expected<std::filesystem::path, std::string> write_icon(const std::string& id, const StatusItemImage& image);
  void look_for_host();
  // Asks the watcher whether a host has registered; records the answer.
  void read_host_state(GDBusConnection* bus);
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer self);
  static void on_watcher_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant*, gpointer self);
  void stop_watching_signals();
  Item* find(const std::string& id);

  std::map<std::string, Item> items_;
  std::optional<std::filesystem::path> folder_;  // this run's icon files
  int icons_written_ = 0;
  std::optional<bool> host_present_;
  // The session bus's watcher of status items, followed while it comes and goes.
  guint name_watch_ = 0;
  guint signal_watch_ = 0;
  GDBusConnection* signal_bus_ = nullptr;
  std::atomic<bool> host_shown_{false};
  std::atomic<int> item_count_{0};
};

// The application menu bar on the main window.
class MenuBar {
 public:
  MenuBar(std::weak_ptr<GtkBackend::Shared> shared, std::vector<MenuEntry> menus, MenuActivated on_choose);
  ~MenuBar();
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  // Puts the bar on the window `label`; false when there is none.
  bool install(const std::string& label);
  bool choose(const std::string& item_id);
  bool press(const std::string& accelerator);

 private:
  GtkWidget* predefined(const MenuEntry& entry);

  std::weak_ptr<GtkBackend::Shared> shared_;
  std::vector<MenuEntry> menus_;
  MenuActivated on_choose_;
  std::string label_;  // the window that carries the bar
  std::string product_;
  GtkAccelGroup* accelerators_ = nullptr;
  std::multimap<std::string, GtkWidget*> items_;
  std::multimap<std::string, GtkWidget*> predefined_items_;  // by their predefined ids ("about", "copy"…)
};

// Grabs on X11 through keybinder; a key release comes from the root
// window's events.
std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> make_x11_grabber();

}  // namespace palvren::shell::gtk
