#pragma once
// Inside the GTK backend: its shared state and the native side of one
// window. Only the backend's own sources include this (it brings in GTK).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "shell/backends/gtk/desktop_parts.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/backends/gtk/page_bridge.hpp"
#include "shell/plugins/panels/plugin.hpp"

namespace palvren::shell::gtk {

class NativeWindow;

// The thread GTK was initialised on.
bool on_gtk_thread();
// Runs `job` on the GTK thread soon (from any thread).
void run_on_gtk(std::function<void()> job);
// The message of `error` (else `fallback`); frees the error.
std::string take_error_message(GError* error, std::string_view fallback);
// Whether the X window of `window` is on every workspace
// (_NET_WM_STATE_STICKY, or _NET_WM_DESKTOP 0xFFFFFFFF); false off X11.
bool on_all_workspaces(GtkWidget* window);
// Writes `pixels` as a PNG file; the error names why it could not.
tl::expected<void, std::string> save_png(GdkPixbuf* pixels, const std::filesystem::path& png);

struct GtkBackend::Shared {
  GtkBackendOptions options;
  WebKitWebContext* context = nullptr;
  GdkScreen* screen = nullptr;

  mutable std::mutex mutex;
  std::vector<Monitor> monitors;          // refreshed on the GTK thread
  std::vector<NativeWindow*> windows;     // live native windows
  // GTK thread only.
  StatusItems status_items;
  std::unique_ptr<MenuBar> menu_bar;
  bool grabber_made = false;
  // Who the application is (set_identity): About shows these.
  std::string app_name;
  std::string app_version;
  GdkPixbuf* icon = nullptr;  // owned; the full-size icon
  std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> grabber;

  ~Shared();
  void refresh_monitors();
  NativeWindow* find(std::string_view label) const;
  void add(NativeWindow* window);
  void remove(NativeWindow* window);
};

class NativeWindow final : public WebviewWindow::Backend {
 public:
  NativeWindow(std::shared_ptr<GtkBackend::Shared> shared, const WindowConfig& config);
  ~NativeWindow() override;

  void attach(std::weak_ptr<WebviewWindow> window) override;
  void show(bool focus) override;
  void hide() override;
  void set_focus() override;
  void set_size(LogicalSize size) override;
  void set_position(LogicalPosition position) override;
  void set_always_on_top(bool on) override;
  void set_fullscreen(bool on) override;
  void set_minimized(bool on) override;
  void set_panel(bool on) override;
  void set_title(const std::string& title) override;
  void navigate(const std::string& url) override;
  void eval(const std::string& script) override;
  void open_devtools() override;
  void start_dragging() override;
  void destroy() override;
  std::optional<bool> is_visible_on_screen() override;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return widgets_.window != nullptr ? GTK_WINDOW(widgets_.window) : nullptr; }
  WebKitWebView* view() const { return widgets_.view; }
  std::shared_ptr<WebviewWindow> model() const { return model_.lock(); }
  // Puts `bar` above the web view (replacing an earlier bar).
  void attach_menu_bar(GtkWidget* bar);
  void evaluate(std::string script, std::function<void(GtkBackend::EvalResult)> done);
  void snapshot(std::filesystem::path png, std::function<void(tl::expected<void, std::string>)> done);
  void request_close();
  GtkBackend::NativeState native_state() const;
  // Reports whether the window has the focus: it is active, or one of its
  // own dialogs, menus or drop-downs has the keyboard.
  void refresh_focus();

  // The URI scheme's request for a page of this window.
  void serve(WebKitURISchemeRequest* request);

  // What goes to the page, in order: messages for the bridge and scripts
  // with an optional callback. Held while no page is committed.
  struct Outbox;

 private:
  struct Widgets {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };
  // Stops every callback into this object; the widgets are the caller's.
  Widgets detach();
  static void release(Widgets widgets);

  void build_widgets(const WindowConfig& config);
  void apply_size_hints(LogicalSize size);
  void apply_panel(bool on);
  void report(const WindowEvent& event);
  void sync_url();
  void refuse_new_window(const std::string& url) const;

  // Signal handlers (`self` is the NativeWindow).
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEvent*, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_crossing(GtkWidget*, GdkEventCrossing*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  // The pointer over the web view, for the panel helper (x, y from the
  // view's top-left corner in points).
  void feed_pointer(plugins::panels::MouseEventKind kind, double x, double y);

  std::shared_ptr<GtkBackend::Shared> shared_;
  const std::string label_;
  const std::string url_;
  const bool decorations_;
  const bool resizable_;
  const std::optional<LogicalSize> min_size_;
  const std::optional<LogicalSize> max_size_;
  PageBridge bridge_;
  Widgets widgets_;
  std::shared_ptr<Outbox> outbox_;
  std::weak_ptr<WebviewWindow> model_;
  std::shared_ptr<const AssetResolver> assets_;
  // The geometry and focus the shell last heard of.
  LogicalPosition position_;
  LogicalSize size_;
  bool active_ = false;
  // The X server's last visibility report said fully obscured.
  bool obscured_ = false;
  int scale_ = 1;
  bool pointer_inside_ = false;
  bool keep_above_ = false;  // as last asked for (the window manager's answer may differ)
  bool sticky_ = false;      // on every workspace by its configuration
  bool fullscreen_ = false;  // as the window system last reported
  GtkWidget* menu_bar_ = nullptr;  // owned by the window
  // The pointer button held down over the page, for dragging.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> held_;
  // When the page's web process ended, within the last minute.
  std::deque<std::chrono::steady_clock::time_point> process_ends_;
};

}  // namespace palvren::shell::gtk
