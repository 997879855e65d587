/*
 * Runs the shell on GTK: it initialises the toolkit once per process, drives GLib's main loop as
 * the shell's event loop and turns backend calls into work on windows, status items, the menu bar
 * and shortcuts. create() goes through init_gtk(), then builds one Shared, which the backend hands
 * to its windows, menu bar and loop. Other threads reach the GTK thread through idle callbacks,
 * queued by wake() or run_on_gtk(). Shared's mutex guards the monitor list and the window list;
 * calls that name a window look it up there by label.
 */
#include "shell/backends/gtk/gtk_backend.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/backends/gtk/asset_reply.hpp"
#include "shell/backends/gtk/gtk_window.hpp"

namespace palvren::shell::gtk {

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer);

namespace {

constexpr std::string_view kLog = "shell::gtk";
// The icon sizes every window offers the desktop (a window list, a task
// switcher and a title bar each pick theirs).
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

std::mutex init_mutex;
std::optional<bool> gtk_ready;  // GTK initialised (true) or failed (false)
std::thread::id gtk_thread;

// The terminal's Ctrl-C and hangup go to every process of its foreground
// group, WebKit's web processes too, which would end under their pages at
// every held exit. WebKit starts them from the GTK thread, and a child is
// born with its parent thread's blocked signals: the GTK thread (and what it
// starts) keeps SIGINT and SIGHUP blocked, so they stay pending in the web
// processes, which end with the application. A thread started before the
// block takes them for the application (its handler, else their default).
void keep_terminal_signals_from_web_processes() {
  sigset_t terminal;
  sigemptyset(&terminal);
  sigaddset(&terminal, SIGINT);
  sigaddset(&terminal, SIGHUP);
  std::thread([] {
    // pause() returns after each handled signal, so the loop goes back to waiting.
    for (;;) ::pause();
  }).detach();
  // Comes after the thread has started: a new thread copies its creator's signal mask, so in the
  // reverse order that thread would block both signals too.
  pthread_sigmask(SIG_BLOCK, &terminal, nullptr);
}

// The first outcome holds for the whole process. A failed start is reported again without another
// try, a successful one is confirmed only to the thread that made it, and the program name of
// later calls is ignored.
tl::expected<void, std::string> init_gtk(const std::string& program_name) {
  std::lock_guard lock(init_mutex);
  if (gtk_ready) {
    if (!*gtk_ready) return tl::unexpected(std::string("GTK could not open a display"));
    if (gtk_thread != std::this_thread::get_id()) {
      return tl::unexpected(std::string("GTK runs on another thread of this process"));
    }
    return {};
  }
  if (!program_name.empty()) g_set_prgname(program_name.c_str());
  // Ahead of gtk_init_check(), so that threads started during initialisation inherit the blocked
  // signals.
  keep_terminal_signals_from_web_processes();
  gtk_ready = gtk_init_check(nullptr, nullptr) != FALSE;
  gtk_thread = std::this_thread::get_id();
  if (!*gtk_ready) return tl::unexpected(std::string("GTK could not open a display"));
  return {};
}

// ---- the main loop --------------------------------------------------------------------

// GLib's default main context on the GTK thread. wake() adds one idle
// callback at a time; what runs is owned by a state the callbacks share, so
// a callback that outlives its loop does nothing.
class GtkLoop final : public EventLoop {
 public:
  explicit GtkLoop(std::weak_ptr<GtkBackend::Shared> shared) : state_(std::make_shared<State>()), shared_(std::move(shared)) {}
  ~GtkLoop() override {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->host = nullptr;
  }

  // Blocks until stop(). Since `stopped` is never reset, a loop stopped beforehand returns at once
  // and a stopped loop cannot run again.
  void run(LoopHost& host) override {
    GMainLoop* loop = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) return;
      state_->host = &host;
      loop = state_->loop = g_main_loop_new(nullptr, FALSE);
      // A wake that came while no host was set has been spent: look again.
      state_->wake_pending = false;
    }
    // Outside the lock, because wake() takes the same mutex. It makes the loop process what was
    // posted before the host was set.
    wake();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(state_->mutex);
      state_->host = nullptr;
      state_->loop = nullptr;
    }
    g_main_loop_unref(loop);
    // However the application ended (quit, a signal, a restart), its status
    // items leave the desktop and their images the disk.
    if (auto shared = shared_.lock()) shared->status_items.clear();
  }

  // Wakes are merged: three calls before the callback runs add one idle source, and so lead to one
  // process_posted() call.
  void wake() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped || state_->wake_pending) return;
      state_->wake_pending = true;
    }
    // Default priority (0) instead of the usual idle one (200) puts posted work ahead of GTK's
    // redraws (120). The source owns a heap-held reference to the state, which GLib deletes
    // through the last argument when the source goes.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::on_wake, new std::shared_ptr<State>(state_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }

  void stop() override {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    // Quit under the lock: run() clears `loop` under the same lock before it releases the loop, so
    // the pointer is live here.
    if (state_->loop != nullptr) g_main_loop_quit(state_->loop);
  }

 private:
  struct State {
    std::mutex mutex;
    LoopHost* host = nullptr;
    GMainLoop* loop = nullptr;
    bool wake_pending = false;
    bool stopped = false;
  };

  static gboolean on_wake(gpointer data) {
    auto& state = *static_cast<std::shared_ptr<State>*>(data);
    LoopHost* host = nullptr;
    {
      std::lock_guard lock(state->mutex);
      // Cleared before the host runs, so that work posted during process_posted() queues a fresh
      // callback instead of being taken for already announced.
      state->wake_pending = false;
      if (state->stopped) return G_SOURCE_REMOVE;
      host = state->host;
    }
    // Called without the lock, so that a wake() or stop() from inside the host does not deadlock.
    if (host != nullptr) host->process_posted();
    return G_SOURCE_REMOVE;
  }

  std::shared_ptr<State> state_;
  std::weak_ptr<GtkBackend::Shared> shared_;
};

// The raw pointer stays valid because ~Shared() disconnects these handlers by that same pointer.
void on_monitors_changed(GdkScreen*, gpointer shared) { static_cast<GtkBackend::Shared*>(shared)->refresh_monitors(); }

}  // namespace

bool on_gtk_thread() {
  std::lock_guard lock(init_mutex);
  return gtk_ready && gtk_thread == std::this_thread::get_id();
}

// Queues the job even when called on the GTK thread, so it never runs inside this call: it waits
// for the default main context to turn, and jobs run in the order queued. GLib deletes the heap
// copy with the source.
void run_on_gtk(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Takes ownership of `error`: the message is copied before the free, and the caller's pointer is
// dead afterwards. A null error gives the fallback.
std::string take_error_message(GError* error, std::string_view fallback) {
  std::string message = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return message;
}

tl::expected<void, std::string> save_png(GdkPixbuf* pixels, const std::filesystem::path& png) {
  GError* error = nullptr;
  if (gdk_pixbuf_save(pixels, png.c_str(), "png", &error, nullptr) == FALSE) {
    return tl::unexpected(take_error_message(error, "unknown error"));
  }
  return {};
}

tl::expected<std::shared_ptr<Backend>, std::string> create_toolkit_backend(GtkBackendOptions options) {
  auto backend = GtkBackend::create(std::move(options));
  if (!backend) return tl::unexpected(std::move(backend.error()));
  return std::shared_ptr<Backend>(std::move(*backend));
}

// ---- shared state ----------------------------------------------------------------------------

GtkBackend::Shared::~Shared() {
  if (icon != nullptr) g_object_unref(icon);
  // GDK owns the screen, so it is not released, but its handlers carry `this` and would otherwise
  // run on a destroyed object.
  if (screen != nullptr) g_signal_handlers_disconnect_by_data(screen, this);
  if (context != nullptr) g_object_unref(context);
}

// Builds the list first and takes the lock only to swap it in, so readers on other threads see the
// old list or the new one, never a half-filled one. Without a display the list becomes empty.
void GtkBackend::Shared::refresh_monitors() {
  std::vector<Monitor> found;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const char* model = gdk_monitor_get_model(monitor);
      Monitor entry;
      entry.name = model != nullptr && *model != '\0' ? model : fmt::format("Monitor {}", i + 1);
      entry.position = {static_cast<double>(area.x), static_cast<double>(area.y)};
      entry.size = {static_cast<double>(area.width), static_cast<double>(area.height)};
      entry.scale_factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
      GdkRectangle work{};
      gdk_monitor_get_workarea(monitor, &work);
      entry.work_area = WorkArea{{static_cast<double>(work.x), static_cast<double>(work.y)},
                                 {static_cast<double>(work.width), static_cast<double>(work.height)}};
      // The primary first (the first monitor when none is marked).
      if (monitor == primary) {
        // With A, B, C and B as primary, the list becomes B, A, C. primary_monitor() depends on
        // this order, as it takes the front entry.
        found.insert(found.begin(), std::move(entry));
      } else {
        found.push_back(std::move(entry));
      }
    }
  }
  std::lock_guard lock(mutex);
  monitors = std::move(found);
}

// The pointer is borrowed: the lock covers the search, not the window's later life. Searching from
// the back matters when an older window of the same label is still listed.
NativeWindow* GtkBackend::Shared::find(std::string_view label) const {
  std::lock_guard lock(mutex);
  // The latest window of that label.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if ((*it)->label() == label) return *it;
  }
  return nullptr;
}

void GtkBackend::Shared::add(NativeWindow* window) {
  std::lock_guard lock(mutex);
  windows.push_back(window);
}

// Must happen before the window is destroyed, since find() reads the label through every listed
// pointer it passes. A window not in the list is ignored.
void GtkBackend::Shared::remove(NativeWindow* window) {
  std::lock_guard lock(mutex);
  std::erase(windows, window);
}

// ---- the backend ---------------------------------------------------------------------------------

tl::expected<std::shared_ptr<GtkBackend>, std::string> GtkBackend::create(GtkBackendOptions options) {
  if (auto ready = init_gtk(options.program_name); !ready) return tl::unexpected(ready.error());

  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->context = options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(shared->context, kAppScheme, &serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  // Lets the scheme take part in cross-origin requests, which the Access-Control-Allow-Origin
  // header from asset_reply() then limits to the application's own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  shared->screen = gdk_screen_get_default();
  if (shared->screen != nullptr) {
    g_signal_connect(shared->screen, "monitors-changed", G_CALLBACK(on_monitors_changed), shared.get());
    g_signal_connect(shared->screen, "size-changed", G_CALLBACK(on_monitors_changed), shared.get());
  }
  shared->refresh_monitors();
  log::info(kLog, "GTK {}.{}.{} with WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
            gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
            webkit_get_micro_version());
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(shared)));
}

GtkBackend::GtkBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
GtkBackend::~GtkBackend() = default;

std::unique_ptr<EventLoop> GtkBackend::create_event_loop() { return std::make_unique<GtkLoop>(shared_); }

tl::expected<std::unique_ptr<WebviewWindow::Backend>, std::string> GtkBackend::create_window(
    const WindowConfig& config) {
  if (!on_gtk_thread()) return tl::unexpected(std::string("windows are made on the GTK thread"));
  shared_->refresh_monitors();
  return std::make_unique<NativeWindow>(shared_, config);
}

// The copy is made while the lock is held, so a caller on another thread keeps a list that later
// refreshes do not touch.
std::vector<Monitor> GtkBackend::monitors() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->monitors;
}

std::optional<Monitor> GtkBackend::primary_monitor() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->monitors.empty()) return std::nullopt;
  return shared_->monitors.front();
}

void GtkBackend::set_activation_policy(ActivationPolicy policy) {
  // Dock and menu-bar presence are a macOS notion; a GTK window is always listed.
  log::debug(kLog, "activation policy {} (no effect on this desktop)", static_cast<int>(policy));
}

void GtkBackend::set_identity(const PackageInfo& package, const std::optional<StatusItemImage>& icon) {
  const std::string& name = package.product_name.empty() ? package.name : package.product_name;
  // GLib takes the application name once per process.
  static std::once_flag named;
  std::call_once(named, [&name] { g_set_application_name(name.c_str()); });
  // Set on each call, unlike the GLib name: a second identity changes the class, name and version
  // but leaves GLib's application name as it was.
  gdk_set_program_class(name.c_str());
  shared_->app_name = name;
  shared_->app_version = package.version;
  // The pixels must fill the stated size exactly: 32 by 32 needs 32 * 32 * 4 = 4096 bytes.
  // Widening the first factor makes the product a size_t. On a mismatch the names stay set and the
  // previous icon is kept.
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
    return;
  }
  // g_bytes_new() copies the pixels and the pixbuf keeps its own reference, so neither `icon` nor
  // `bytes` has to outlive this call.
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                              static_cast<int>(icon->height), static_cast<int>(icon->width) * 4);
  g_bytes_unref(bytes);
  if (shared_->icon != nullptr) g_object_unref(shared_->icon);
  shared_->icon = full;
  GList* sizes = nullptr;
  for (const int size : kIconSizes) {
    // Leaves out enlarged copies; the break relies on kIconSizes rising. A width of 100 yields 16,
    // 24, 32, 48 and 64.
    if (size > static_cast<int>(icon->width)) break;
    sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER));
  }
  gtk_window_set_default_icon_list(sizes);
  g_list_free_full(sizes, g_object_unref);
}

tl::expected<void, std::string> GtkBackend::create_status_item(const StatusItemDescription& description,
                                                               MenuActivated on_choose) {
  if (!on_gtk_thread()) return tl::unexpected(std::string("status items are made on the GTK thread"));
  return shared_->status_items.create(description, std::move(on_choose));
}

tl::expected<void, std::string> GtkBackend::set_status_item_menu(const std::string& id,
                                                                 const std::vector<MenuEntry>& menu) {
  if (!on_gtk_thread()) return tl::unexpected(std::string("status items are changed on the GTK thread"));
  return shared_->status_items.set_menu(id, menu);
}

tl::expected<void, std::string> GtkBackend::set_status_item_image(const std::string& id, const StatusItemImage& image,
                                                                  bool /*as_template*/) {
  // Indicators have no template images: the image is shown as drawn.
  if (!on_gtk_thread()) return tl::unexpected(std::string("status items are changed on the GTK thread"));
  return shared_->status_items.set_image(id, image);
}

tl::expected<void, std::string> GtkBackend::set_status_item_title(const std::string& id, const std::string& title) {
  if (!on_gtk_thread()) return tl::unexpected(std::string("status items are changed on the GTK thread"));
  return shared_->status_items.set_title(id, title);
}

void GtkBackend::set_app_menu(const std::vector<MenuEntry>& menus, MenuActivated on_choose) {
  if (!on_gtk_thread()) return;
  // The old bar goes first; assigning alone would build the new one while the old still existed.
  shared_->menu_bar.reset();
  // MenuBar keeps a weak pointer to Shared, which owns it, so the two form no cycle.
  shared_->menu_bar = std::make_unique<MenuBar>(shared_, menus, std::move(on_choose));
  shared_->menu_bar->install("main");
}

std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> GtkBackend::shortcut_grabber() {
  if (!on_gtk_thread()) return nullptr;
  // A flag of its own remembers a null result too, so the attempt and its log line happen once.
  if (!shared_->grabber_made) {
    shared_->grabber_made = true;
    shared_->grabber = make_x11_grabber();
    if (!shared_->grabber) log::info(kLog, "no global shortcuts on this display (not X11)");
  }
  return shared_->grabber;
}

std::optional<GtkBackend::StatusItemState> GtkBackend::status_item_state(const std::string& id) const {
  return shared_->status_items.state(id);
}

std::optional<bool> GtkBackend::status_item_host_present() const { return shared_->status_items.host_present(); }

bool GtkBackend::status_item_shown() const { return shared_->status_items.shown(); }

std::optional<std::filesystem::path> GtkBackend::status_item_folder() const { return shared_->status_items.folder(); }

bool GtkBackend::choose_status_item(const std::string& id, const std::string& item_id) {
  return shared_->status_items.choose(id, item_id);
}

// Also false before set_app_menu() has made a bar.
bool GtkBackend::choose_app_menu_item(const std::string& item_id) {
  return shared_->menu_bar && shared_->menu_bar->choose(item_id);
}

bool GtkBackend::press_app_menu_accelerator(const std::string& accelerator) {
  return shared_->menu_bar && shared_->menu_bar->press(accelerator);
}

tl::expected<void, std::string> GtkBackend::screenshot(const std::filesystem::path& png) const {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return tl::unexpected(std::string("no screen"));
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (pixels == nullptr) return tl::unexpected(std::string("the screen could not be read"));
  auto saved = save_png(pixels, png);
  // Released before the result is looked at, so a failed save frees the pixels too.
  g_object_unref(pixels);
  if (!saved) return tl::unexpected(fmt::format("{}: {}", png.string(), saved.error()));
  return {};
}

void GtkBackend::evaluate(std::string_view label, std::string script, std::function<void(EvalResult)> done) {
  NativeWindow* window = shared_->find(label);
  if (window == nullptr) {
    // Here `done` runs before evaluate() returns, so a caller must be ready for it during the
    // call.
    done(tl::unexpected(fmt::format("no window {}", label)));
    return;
  }
  window->evaluate(std::move(script), std::move(done));
}

void GtkBackend::snapshot(std::string_view label, std::filesystem::path png,
                          std::function<void(tl::expected<void, std::string>)> done) {
  NativeWindow* window = shared_->find(label);
  if (window == nullptr) {
    done(tl::unexpected(fmt::format("no window {}", label)));
    return;
  }
  window->snapshot(std::move(png), std::move(done));
}

// True means the window was found and asked, not that it has closed.
bool GtkBackend::request_close(std::string_view label) {
  NativeWindow* window = shared_->find(label);
  if (window == nullptr) return false;
  window->request_close();
  return true;
}

std::optional<GtkBackend::NativeState> GtkBackend::native_state(std::string_view label) const {
  NativeWindow* window = shared_->find(label);
  if (window == nullptr) return std::nullopt;
  return window->native_state();
}

}  // namespace palvren::shell::gtk
