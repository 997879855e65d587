/*
 * Builds GTK menus from menu entries and shows status items through the indicator library.
 * Creating an item writes its image to a PNG file in a folder of this run, makes an indicator that
 * names the file, and gives it a menu whose entries call back with their ids. Each item keeps a
 * map from entry ids to the widgets of its current menu, so the map has to be replaced together
 * with the menu. Beside this, the session bus is watched to know whether a desktop host shows
 * status items at all; that answer is only recorded and logged, and items are created either way.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/backends/gtk/desktop_parts.hpp"
#include "shell/backends/gtk/gtk_window.hpp"

namespace palvren::shell::gtk {
namespace {

constexpr std::string_view kLog = "shell::gtk";
// Serves both as the bus name to watch and as the name of the interface that has the property and
// the signals.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// What an item's "activate" hands on: the callback and the item's id.
struct Activation {
  MenuActivated on_choose;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* activation = static_cast<Activation*>(data);
  if (activation->on_choose) activation->on_choose(activation->id);
}

// A file name part made of the id's letters and digits only.
std::string file_stem(const std::string& id) {
  std::string stem;
  // Other characters, path separators among them, become dashes: "net/1" gives "net-1". Different
  // ids can give the same stem, so write_icon() adds a running number.
  for (char c : id) stem += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
  return stem.empty() ? std::string("item") : stem;
}

// Hands a new menu to the indicator, which keeps its own reference.
void give_menu(AppIndicator* indicator, GtkWidget* menu) {
  // A new menu has a floating reference. Sinking it makes it ours for the length of this function,
  // and the unref gives it up once the indicator holds its own.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  g_object_unref(menu);
}

}  // namespace

// ---- menus ---------------------------------------------------------------------------------

GtkWidget* MenuFactory::menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  if (accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  // A separator is only noted here and added before the next real item, so none comes first, last
  // or twice in a row: separator, A, separator, separator, B, separator gives A, separator, B.
  bool separator_pending = false;
  bool any = false;
  for (const auto& e : entries) {
    if (e.kind == MenuEntry::Kind::Separator) {
      separator_pending = any;
      continue;
    }
    GtkWidget* item = entry(e);
    // An entry without a widget leaves a noted separator waiting for the next one that has a
    // widget.
    if (item == nullptr) continue;
    if (separator_pending) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    separator_pending = false;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    any = true;
  }
  // New widgets are hidden until shown. Submenus are built by this same method and so have shown
  // their own contents already.
  gtk_widget_show_all(menu);
  return menu;
}

GtkWidget* MenuFactory::entry(const MenuEntry& e) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator: return nullptr;
    case MenuEntry::Kind::Predefined: return predefined ? predefined(e) : nullptr;
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      // The children are built by the same factory, so their ids land in the same map and
      // activate() finds nested items too.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu(e.children));
      gtk_widget_set_sensitive(item, e.enabled);
      return item;
    }
    case MenuEntry::Kind::Item: break;
  }
  GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
  gtk_widget_set_sensitive(item, e.enabled);
  // Each item owns a copy of the callback and its id. GLib runs the deleter when the handler is
  // disconnected, at the latest when the widget is finalized, so the data lives as long as the
  // signal can use it.
  g_signal_connect_data(item, "activate", G_CALLBACK(&on_item_activate), new Activation{on_choose, e.id},
                        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                        static_cast<GConnectFlags>(0));
  // A shortcut that cannot be parsed is logged, and one whose key has no keyval is passed over. In
  // both cases the item itself stays in the menu.
  if (e.accelerator && accelerators != nullptr) {
    if (auto parsed = plugins::global_shortcut::parse_accelerator(*e.accelerator)) {
      if (const guint key = keyval_of(parsed->key); key != 0) {
        gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers_of(*parsed), GTK_ACCEL_VISIBLE);
      }
    } else {
      log::warn(kLog, "menu item {}: {}", e.id, parsed.error());
    }
  }
  // The map does not own the widgets: its pointers hold only while the menu lives. Ids may repeat,
  // and then activate() reaches just one of the items.
  items.emplace(e.id, item);
  return item;
}

bool MenuFactory::activate(const std::multimap<std::string, GtkWidget*>& items, const std::string& id) {
  auto found = items.find(id);
  if (found == items.end() || !gtk_widget_is_sensitive(found->second)) return false;
  // Emits the same "activate" signal as a click, so the choice takes the usual way through
  // on_item_activate().
  gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
  return true;
}

std::vector<std::string> MenuFactory::describe(GtkWidget* menu) {
  std::vector<std::string> out;
  if (menu == nullptr) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.emplace_back("-");
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    // A disabled entry "Quit" reads "(off) Quit". A submenu appears with its own label only, its
    // children are not listed.
    out.push_back(std::string(gtk_widget_get_sensitive(widget) ? "" : "(off) ") + (label != nullptr ? label : ""));
  }
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  g_list_free(children);
  return out;
}

// ---- status items ----------------------------------------------------------------------------

StatusItems::~StatusItems() {
  clear();
  // The signal subscription and the name watch both hold a bare pointer to this object, so both
  // must end before it is gone.
  stop_watching_signals();
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  name_watch_ = 0;
}

void StatusItems::clear() {
  for (auto& [id, item] : items_) {
    if (item.indicator != nullptr) {
      app_indicator_set_status(item.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(item.indicator);
    }
  }
  items_.clear();
  item_count_.store(0);
  // The images go after the indicators that name them are released. With the folder reset, the
  // next write_icon() makes a new one.
  if (folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder_, ignored);
    folder_.reset();
  }
}

StatusItems::Item* StatusItems::find(const std::string& id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

void StatusItems::read_host_state(GDBusConnection* bus) {
  // Stays false when the call fails or the property is not a boolean, so no answer counts as no
  // host.
  bool registered = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    // The "v" format hands out a new reference, which is why the value and the reply are each
    // released below.
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      registered = g_variant_get_boolean(value) != FALSE;
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
  host_present_ = registered;
  // exchange() returns the previous value, so the log gets a line only when the state changes.
  if (host_shown_.exchange(registered) != registered) {
    log::info(kLog, "status items are {} on this desktop", registered ? "shown" : "no longer shown");
  }
}

void StatusItems::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
  auto* items = static_cast<StatusItems*>(self);
  // Ends a subscription left from an earlier watcher, which would otherwise be lost and go on
  // firing. The bus reference taken next keeps the connection for the later unsubscribe.
  items->stop_watching_signals();
  items->signal_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // A host that registers or leaves later changes the answer.
  items->signal_watch_ = g_dbus_connection_signal_subscribe(bus, nullptr, kWatcherName, nullptr, kWatcherPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &StatusItems::on_watcher_signal, self, nullptr);
  // Read after subscribing: a host that registers between the two steps is then still reported by
  // its signal.
  items->read_host_state(bus);
}

void StatusItems::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* items = static_cast<StatusItems*>(self);
  // GLib also calls this when the name has no owner as the watch starts, possibly without a
  // connection, so the bus argument is not used.
  items->stop_watching_signals();
  items->host_present_ = false;
  if (items->host_shown_.exchange(false)) log::info(kLog, "status items are no longer shown on this desktop");
}

void StatusItems::on_watcher_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                                    const gchar* signal, GVariant*, gpointer self) {
  const std::string_view name = signal != nullptr ? signal : "";
  // The subscription lets every signal of the watcher through. The property is read again instead
  // of being derived from the signal, because another host may remain when one leaves.
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
    static_cast<StatusItems*>(self)->read_host_state(bus);
  }
}

void StatusItems::stop_watching_signals() {
  if (signal_bus_ != nullptr) {
    if (signal_watch_ != 0) g_dbus_connection_signal_unsubscribe(signal_bus_, signal_watch_);
    g_object_unref(signal_bus_);
  }
  // Clearing both makes a second call do nothing, which the destructor relies on when the watcher
  // has vanished before.
  signal_bus_ = nullptr;
  signal_watch_ = 0;
}

void StatusItems::look_for_host() {
  if (name_watch_ != 0) return;
  // Asked once now, so that the answer holds from the first item on; the
  // watch follows the watcher (and its hosts) from then on.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    // This question goes to the bus itself and starts no service, whereas a call to the watcher's
    // own name could start one.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      if (owned != FALSE) read_host_state(bus);
    }
    g_object_unref(bus);
  }
  if (error != nullptr) g_error_free(error);
  // Tests whether there is an answer yet, not what it is. Without one the answer becomes false, so
  // that it can be read below.
  if (!host_present_) host_present_ = false;
  if (!*host_present_) {
    log::warn(kLog, "no status-item host on this desktop ({} has no host on the session bus): the status item is not shown",
              kWatcherName);
  }
  name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &StatusItems::on_watcher_appeared, &StatusItems::on_watcher_vanished, this, nullptr);
}

// This run's folder for the images: in the user's runtime folder, which
// only the user can read and which the session clears at logout.
static tl::expected<std::filesystem::path, std::string> make_image_folder() {
  std::filesystem::path base;
  // Only an absolute path is taken; an unset, empty or relative value leads to GLib's own choice
  // below.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') base = runtime;
  std::error_code ec;
  if (base.empty() || !std::filesystem::is_directory(base, ec)) base = g_get_user_runtime_dir();
  std::filesystem::create_directories(base, ec);
  std::string pattern = (base / "palvren-desktop-tray-XXXXXX").string();
  // Replaces the X's in the buffer itself, so afterwards the pattern holds the real folder's path.
  // Mode 0700 keeps other users out.
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    return tl::unexpected(fmt::format("no folder for the status item's images in {}: {}", base.string(),
                                      std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

tl::expected<std::filesystem::path, std::string> StatusItems::write_icon(const std::string& id,
                                                                          const StatusItemImage& image) {
  // Four bytes for each pixel without row padding: 22x22 needs 1936. Within the limit of 4096 a
  // side the product is at most 67108864.
  const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 || image.rgba.size() != bytes) {
    return tl::unexpected(fmt::format("the image of {} is no {}x{} RGBA image", id, image.width, image.height));
  }
  if (!folder_) {
    auto made = make_image_folder();
    if (!made) return tl::unexpected(made.error());
    folder_ = *made;
  }
  // A new name for every image: the indicator reloads an icon only when
  // its name changes.
  const auto png = *folder_ / fmt::format("{}-{}.png", file_stem(id), ++icons_written_);
  // The pixbuf borrows the pixels and does not copy them, so the image must outlive it. It is
  // released right after saving, before the result is looked at, so a failure does not leak it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width) * 4, nullptr, nullptr);
  auto saved = save_png(pixbuf, png);
  g_object_unref(pixbuf);
  if (!saved) return tl::unexpected(fmt::format("the status item's image could not be written: {}", saved.error()));
  return png;
}

tl::expected<void, std::string> StatusItems::create(const StatusItemDescription& description,
                                                     MenuActivated on_choose) {
  if (description.id.empty()) return tl::unexpected(std::string("a status item needs an id"));
  if (find(description.id) != nullptr) {
    return tl::unexpected(fmt::format("status item {} exists already", description.id));
  }
  // Comes before the host lookup and the indicator, so a bad image fails without either.
  auto icon = write_icon(description.id, description.image);
  if (!icon) return tl::unexpected(icon.error());
  look_for_host();

  Item item;
  item.on_choose = std::move(on_choose);
  item.icon = *icon;
  item.shown = description.image;
  // The icon is named by its absolute path, not by a name in an icon-theme
  // folder: the indicator library walks a theme folder's search path past
  // its end.
  item.indicator = app_indicator_new(description.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (item.indicator == nullptr) return tl::unexpected(fmt::format("no indicator for {}", description.id));
  // The tooltip is kept as the indicator's title, and state() reads it back from there. The item's
  // own title is the label that set_title() sets.
  app_indicator_set_title(item.indicator, description.tooltip.c_str());
  app_indicator_set_icon_full(item.indicator, icon->c_str(), description.tooltip.c_str());
  // Without a handler for predefined entries and without an accelerator group, a status item's
  // menu leaves out the former and binds no shortcuts.
  MenuFactory factory{item.on_choose, nullptr, nullptr, {}};
  give_menu(item.indicator, factory.menu(description.menu));
  item.items = std::move(factory.items);
  app_indicator_set_status(item.indicator, APP_INDICATOR_STATUS_ACTIVE);
  items_.emplace(description.id, std::move(item));
  item_count_.store(static_cast<int>(items_.size()));
  return {};
}

tl::expected<void, std::string> StatusItems::set_menu(const std::string& id, const std::vector<MenuEntry>& menu) {
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(fmt::format("no status item {}", id));
  MenuFactory factory{item->on_choose, nullptr, nullptr, {}};
  give_menu(item->indicator, factory.menu(menu));
  // The old map points to widgets of the menu just replaced, so it must not be used after this
  // step.
  item->items = std::move(factory.items);
  return {};
}

tl::expected<void, std::string> StatusItems::set_image(const std::string& id, const StatusItemImage& image) {
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(fmt::format("no status item {}", id));
  // The same pixels again (every refresh of the item sets its image): the
  // file and the indicator stay as they are, nothing is encoded.
  if (image == item->shown) return {};
  // The new file is written before anything changes, so a failure keeps the old image in place.
  // The old file is removed only once the indicator names the new one.
  auto icon = write_icon(id, image);
  if (!icon) return tl::unexpected(icon.error());
  const char* title = app_indicator_get_title(item->indicator);
  const std::string description = title != nullptr ? title : "";
  app_indicator_set_icon_full(item->indicator, icon->c_str(), description.c_str());
  std::error_code ignored;
  std::filesystem::remove(item->icon, ignored);
  item->icon = *icon;
  item->shown = image;
  return {};
}

tl::expected<void, std::string> StatusItems::set_title(const std::string& id, const std::string& title) {
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(fmt::format("no status item {}", id));
  item->title = title;
  // The guide keeps the panel's room for the text steady as digits change.
  app_indicator_set_label(item->indicator, title.c_str(), title.c_str());
  return {};
}

std::optional<GtkBackend::StatusItemState> StatusItems::state(const std::string& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  const Item& item = it->second;
  GtkBackend::StatusItemState state;
  // The state is read back from the indicator and its menu widgets, not from what was last asked
  // for.
  state.active = app_indicator_get_status(item.indicator) == APP_INDICATOR_STATUS_ACTIVE;
  const char* label = app_indicator_get_label(item.indicator);
  state.title = label != nullptr ? label : "";
  const char* title = app_indicator_get_title(item.indicator);
  state.tooltip = title != nullptr ? title : "";
  const char* icon = app_indicator_get_icon(item.indicator);
  if (icon != nullptr) state.icon = icon;
  state.menu = MenuFactory::describe(GTK_WIDGET(app_indicator_get_menu(item.indicator)));
  return state;
}

bool StatusItems::choose(const std::string& id, const std::string& item_id) {
  Item* item = find(id);
  // False for an unknown status item as well as for an unknown or disabled menu entry.
  return item != nullptr && MenuFactory::activate(item->items, item_id);
}

}  // namespace palvren::shell::gtk
