#include "shell/backends/gtk/gtk_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/backends/gtk/asset_reply.hpp"
#include "shell/webview.hpp"
#include "utils/log_text.hpp"

namespace palvren::shell::gtk {

namespace {

constexpr std::string_view kLog = "shell::gtk";
// The NativeWindow behind a web view (the URI scheme finds it through this).
constexpr const char* kWindowKey = "palvren-native-window";
// Messages held for a page that does not come (a failed load): the oldest go.
constexpr std::size_t kMaxHeldMessages = 2000;
// What a script sent to a page whose web process ended fails with, until
// the page is back.
constexpr const char* kPageEnded = "the page's web process ended; the page is loading again";
// A page whose web process ends more often than this in a minute is not
// loaded again (it would only end again).
constexpr std::size_t kMaxReloadsAMinute = 3;

int whole(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6)));
}

// The value of an evaluated script as JSON (undefined and functions as null).
GtkBackend::EvalResult to_json(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) return nlohmann::json();
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return nlohmann::json();
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  if (json.is_discarded()) return tl::unexpected(std::string("the script's value is no JSON"));
  return json;
}

// The NativeWindow behind a GtkWindow, for the focus refresh.
constexpr const char* kOwnWindowKey = "palvren-native-window-of";
constexpr const char* kFocusPendingKey = "palvren-focus-pending";
constexpr const char* kWatchedKey = "palvren-focus-watched";

// The window `other` belongs to: the one it is transient for or attached
// to, or, for a menu, the window of the widget the menu is attached to.
GtkWindow* owner_of(GtkWindow* other) {
  if (GtkWindow* parent = gtk_window_get_transient_for(other)) return parent;
  GtkWidget* attached = gtk_window_get_attached_to(other);
  if (attached == nullptr) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(other));
    if (child != nullptr && GTK_IS_MENU(child)) attached = gtk_menu_get_attach_widget(GTK_MENU(child));
  }
  if (attached == nullptr) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(attached);
  return GTK_IS_WINDOW(top) && top != GTK_WIDGET(other) ? GTK_WINDOW(top) : nullptr;
}

// Whether `other` has the keyboard: it is the active window, or it is a
// menu or drop-down shown over its window (which keeps the keyboard while
// it is up); a tooltip takes nothing.
bool takes_the_keyboard(GtkWindow* other) {
  if (gtk_window_is_active(other)) return true;
  if (gtk_window_get_window_type(other) != GTK_WINDOW_POPUP) return false;
  switch (gtk_window_get_type_hint(other)) {
    case GDK_WINDOW_TYPE_HINT_TOOLTIP:
    case GDK_WINDOW_TYPE_HINT_NOTIFICATION:
    case GDK_WINDOW_TYPE_HINT_DND: return false;
    default: return true;
  }
}

// A window has the focus while it is active or one of its own dialogs,
// menus or drop-downs has the keyboard.
bool focus_within(GtkWindow* window) {
  if (gtk_window_is_active(window)) return true;
  bool found = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && !found; item = item->next) {
    auto* other = GTK_WINDOW(item->data);
    if (other == window || !gtk_widget_get_mapped(GTK_WIDGET(other)) || !takes_the_keyboard(other)) continue;
    int depth = 0;
    for (GtkWindow* owner = owner_of(other); owner != nullptr && depth < 8; owner = owner_of(owner), ++depth) {
      if (owner == window) {
        found = true;
        break;
      }
    }
  }
  g_list_free(toplevels);
  return found;
}

gboolean refresh_focus_now(gpointer data) {
  auto* window = static_cast<GObject*>(data);
  g_object_set_data(window, kFocusPendingKey, nullptr);
  if (auto* native = static_cast<NativeWindow*>(g_object_get_data(window, kOwnWindowKey))) native->refresh_focus();
  g_object_unref(window);
  return G_SOURCE_REMOVE;
}

// Once the events of this turn are in (the focus goes from one window to
// the next in two steps), each of our windows says whether it has the
// focus.
void refresh_every_focus_soon() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = G_OBJECT(item->data);
    if (g_object_get_data(window, kOwnWindowKey) == nullptr || g_object_get_data(window, kFocusPendingKey) != nullptr) {
      continue;
    }
    g_object_set_data(window, kFocusPendingKey, GINT_TO_POINTER(1));
    g_idle_add(refresh_focus_now, g_object_ref(window));
  }
  g_list_free(toplevels);
}

void on_other_window_active(GObject*, GParamSpec*, gpointer) { refresh_every_focus_soon(); }

// Any window shown or hidden (a dialog, a menu, a drop-down of a page):
// its focus is followed from then on.
gboolean on_window_mapped(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count == 0 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
  auto* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (instance == nullptr || !GTK_IS_WINDOW(instance)) return TRUE;
  if (g_object_get_data(instance, kOwnWindowKey) == nullptr && g_object_get_data(instance, kWatchedKey) == nullptr) {
    g_object_set_data(instance, kWatchedKey, GINT_TO_POINTER(1));
    g_signal_connect(instance, "notify::is-active", G_CALLBACK(on_other_window_active), nullptr);
  }
  refresh_every_focus_soon();
  return TRUE;
}

void follow_every_window() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_type_class_ref(GTK_TYPE_WIDGET);
  for (const char* signal : {"map", "unmap"}) {
    g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, on_window_mapped, nullptr, nullptr);
  }
}

}  // namespace

// ---- the page's queue ---------------------------------------------------------------

struct NativeWindow::Outbox : std::enable_shared_from_this<NativeWindow::Outbox> {
  struct Call {
    std::string script;
    std::function<void(GtkBackend::EvalResult)> done;  // may be empty
  };
  using Item = std::variant<std::string, Call>;  // a message for the bridge, or a script

  std::mutex mutex;
  std::deque<Item> items;
  bool scheduled = false;
  bool ready = false;              // a page is committed
  // The page's web process ended, and no page has been committed since:
  // scripts fail at once and messages are dropped (the page that comes
  // back reads its state anew).
  bool ended = false;
  // Counts the ends of the page's web process: a script evaluated before
  // the last one fails without a log line of its own.
  std::uint64_t process_ends = 0;
  WebKitWebView* view = nullptr;   // null once the window is gone
  std::string label;

  // Any thread.
  void push(Item item) {
    std::function<void(GtkBackend::EvalResult)> refused;
    bool queued = false;
    {
      std::lock_guard lock(mutex);
      if (view == nullptr) return;
      if (ended) {
        if (auto* call = std::get_if<Call>(&item)) refused = std::move(call->done);
      } else {
        if (std::holds_alternative<std::string>(item) && items.size() >= kMaxHeldMessages) {
          auto old = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.index() == 0; });
          if (old != items.end()) {
            items.erase(old);
            log::warn(kLog, "webview {}: the page takes no messages; dropped the oldest", label);
          }
        }
        items.push_back(std::move(item));
        queued = true;
      }
    }
    if (refused) refused(tl::unexpected(std::string(kPageEnded)));
    if (queued) schedule();
  }

  // Any thread: flushes on the GTK thread soon.
  void schedule() {
    {
      std::lock_guard lock(mutex);
      if (scheduled || !ready || view == nullptr || items.empty()) return;
      scheduled = true;
    }
    run_on_gtk([self = shared_from_this()] { self->flush(); });
  }

  // GTK thread.
  void flush() {
    std::deque<Item> batch;
    WebKitWebView* target = nullptr;
    {
      std::lock_guard lock(mutex);
      scheduled = false;
      if (!ready || ended || view == nullptr) return;
      batch.swap(items);
      target = view;
    }
    std::vector<std::string> messages;
    auto send_messages = [&] {
      if (messages.empty()) return;
      evaluate(target, PageBridge::dispatch_script(messages), {});
      messages.clear();
    };
    for (auto& item : batch) {
      if (auto* message = std::get_if<std::string>(&item)) {
        messages.push_back(std::move(*message));
      } else {
        send_messages();
        auto& call = std::get<Call>(item);
        evaluate(target, call.script, std::move(call.done));
      }
    }
    send_messages();
  }

  // A script that failed with no one waiting for it is logged once the
  // main loop has nothing else to do: a web process that ended fails its
  // scripts before WebKit tells of its end, which is logged once for them
  // all.
  static void log_failure_later(std::weak_ptr<Outbox> outbox, std::uint64_t ends, std::string why) {
    struct Failure {
      std::weak_ptr<Outbox> outbox;
      std::uint64_t ends;
      std::string why;
    };
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          const auto* failure = static_cast<const Failure*>(data);
          auto box = failure->outbox.lock();
          if (box && box->ends() == failure->ends) log::warn(kLog, "a script in a page failed: {}", failure->why);
          return G_SOURCE_REMOVE;
        },
        new Failure{std::move(outbox), ends, std::move(why)},
        [](gpointer data) { delete static_cast<Failure*>(data); });
  }

  // GTK thread: the page's web process ended. Held scripts fail, held
  // messages go; so does everything sent until a page is committed again.
  void process_ended() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex);
      ended = true;
      ready = false;
      ++process_ends;
      dropped.swap(items);
    }
    for (auto& item : dropped) {
      if (auto* call = std::get_if<Call>(&item); call && call->done) call->done(tl::unexpected(std::string(kPageEnded)));
    }
  }

  // GTK thread: a page is committed.
  void page_committed() {
    {
      std::lock_guard lock(mutex);
      ended = false;
    }
    set_ready(true);
  }

  std::uint64_t ends() {
    std::lock_guard lock(mutex);
    return process_ends;
  }

  void set_ready(bool on) {
    {
      std::lock_guard lock(mutex);
      ready = on;
    }
    schedule();
  }

  // Any thread: forgets the held bridge messages (scripts stay).
  void drop_messages() {
    std::lock_guard lock(mutex);
    std::erase_if(items, [](const Item& item) { return item.index() == 0; });
  }

  // GTK thread: the window is gone; pending calls fail.
  void close() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex);
      view = nullptr;
      dropped.swap(items);
    }
    for (auto& item : dropped) {
      if (auto* call = std::get_if<Call>(&item); call && call->done) {
        call->done(tl::unexpected(std::string("the window is gone")));
      }
    }
  }

  void evaluate(WebKitWebView* view, const std::string& script, std::function<void(GtkBackend::EvalResult)> done) {
    struct Pending {
      std::weak_ptr<Outbox> outbox;
      std::uint64_t ends;  // of the web process when the script was sent
      std::function<void(GtkBackend::EvalResult)> done;
    };
    auto* pending = new Pending{weak_from_this(), ends(), std::move(done)};
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          GtkBackend::EvalResult outcome = nlohmann::json();
          if (value == nullptr) {
            auto outbox = pending->outbox.lock();
            const bool process_ended = !outbox || outbox->ends() != pending->ends;
            outcome = tl::unexpected(process_ended ? std::string(kPageEnded)
                                                   : std::string(error != nullptr ? error->message : "evaluation failed"));
            if (!pending->done && !process_ended) log_failure_later(pending->outbox, pending->ends, outcome.error());
          } else {
            outcome = to_json(value);
            g_object_unref(value);
          }
          if (error != nullptr) g_error_free(error);
          if (pending->done) pending->done(std::move(outcome));
        },
        pending);
  }
};

// ---- creation and release ------------------------------------------------------------------

NativeWindow::NativeWindow(std::shared_ptr<GtkBackend::Shared> shared, const WindowConfig& config)
    : shared_(std::move(shared)),
      label_(config.label),
      url_(config.url),
      decorations_(config.decorations),
      resizable_(config.resizable),
      min_size_(config.min_size),
      max_size_(config.max_size),
      outbox_(std::make_shared<Outbox>()),
      position_(config.position.value_or(LogicalPosition{})),
      size_(config.size) {
  outbox_->label = label_;
  build_widgets(config);
  shared_->add(this);
}

void NativeWindow::build_widgets(const WindowConfig& config) {
  auto* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&NativeWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  const std::string script = bridge_.user_script();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_->context, "user-content-manager", content, nullptr));
  g_object_ref_sink(view);
  g_object_set_data(G_OBJECT(view), kWindowKey, this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window);
  widgets_ = {window, view, content};
  outbox_->view = view;

  auto* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_role(gtk_window, config.label.c_str());
  gtk_window_set_default_size(gtk_window, std::max(1, whole(config.size.width)),
                              std::max(1, whole(config.size.height)));
  apply_size_hints(config.size);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_deletable(gtk_window, config.closable);
  gtk_window_set_keep_above(gtk_window, config.always_on_top);
  keep_above_ = config.always_on_top;
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
  sticky_ = config.visible_on_all_workspaces;
  if (sticky_) gtk_window_stick(gtk_window);
  if (config.position) gtk_window_move(gtk_window, whole(config.position->x), whole(config.position->y));
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  if (config.is_panel) {
    gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    apply_panel(true);
  }
  if (config.transparent) {
    gtk_widget_set_app_paintable(window, TRUE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  scale_ = gtk_widget_get_scale_factor(window);

  g_signal_connect(window, "delete-event", G_CALLBACK(&NativeWindow::on_delete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&NativeWindow::on_configure), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&NativeWindow::on_active), this);
  g_object_set_data(G_OBJECT(window), kOwnWindowKey, this);
  follow_every_window();
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&NativeWindow::on_scale), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&NativeWindow::on_window_state), this);
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(&NativeWindow::on_visibility), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(&NativeWindow::on_uri), this);
  g_signal_connect(view, "create", G_CALLBACK(&NativeWindow::on_create), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&NativeWindow::on_crashed), this);
  // The pointer over the page, for panels (the view fills the window).
  gtk_widget_add_events(GTK_WIDGET(view), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(&NativeWindow::on_crossing), this);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(&NativeWindow::on_crossing), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(&NativeWindow::on_motion), this);
  // The held button, for start_dragging (seen before the page handles it).
  gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&NativeWindow::on_button), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&NativeWindow::on_button), this);
}

void NativeWindow::attach_menu_bar(GtkWidget* bar) {
  if (widgets_.window == nullptr) {
    g_object_ref_sink(bar);
    g_object_unref(bar);
    return;
  }
  if (menu_bar_ != nullptr) {
    gtk_widget_destroy(menu_bar_);
  } else {
    // The view (we hold our own reference) moves into a box below the bar.
    auto* view = GTK_WIDGET(widgets_.view);
    gtk_container_remove(GTK_CONTAINER(widgets_.window), view);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widgets_.window), box);
    gtk_widget_show(box);
  }
  menu_bar_ = bar;
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(widgets_.view));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

gboolean NativeWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    native->held_ = Press{event->button, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE && native->held_ && native->held_->button == event->button) {
    native->held_.reset();
  }
  return FALSE;  // the page sees the button too
}

void NativeWindow::start_dragging() {
  // A page asks once its own handler saw the press; nothing is held when
  // the button went up meanwhile.
  if (widgets_.window == nullptr || !held_) return;
  const Press press = *held_;
  held_.reset();
  gtk_window_begin_move_drag(GTK_WINDOW(widgets_.window), static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
}

NativeWindow::~NativeWindow() {
  shared_->remove(this);
  if (widgets_.window == nullptr) return;
  Widgets widgets = detach();
  if (on_gtk_thread()) {
    release(widgets);
    return;
  }
  // Signal disconnection is thread-safe; the widgets go on the GTK thread.
  run_on_gtk([widgets] { release(widgets); });
}

NativeWindow::Widgets NativeWindow::detach() {
  outbox_->close();
  g_signal_handlers_disconnect_by_data(widgets_.window, this);
  g_signal_handlers_disconnect_by_data(widgets_.view, this);
  g_signal_handlers_disconnect_by_data(widgets_.content, this);
  g_object_set_data(G_OBJECT(widgets_.view), kWindowKey, nullptr);
  g_object_set_data(G_OBJECT(widgets_.window), kOwnWindowKey, nullptr);
  return std::exchange(widgets_, Widgets{});
}

void NativeWindow::release(Widgets widgets) {
  gtk_widget_destroy(widgets.window);
  g_object_unref(widgets.window);
  g_object_unref(widgets.view);
  g_object_unref(widgets.content);
}

void NativeWindow::destroy() {
  if (widgets_.window == nullptr) return;
  if (auto window = model_.lock()) window->webview().set_message_sink({});
  release(detach());
}

void NativeWindow::attach(std::weak_ptr<WebviewWindow> window) {
  model_ = window;
  auto model = window.lock();
  if (!model || widgets_.view == nullptr) return;
  assets_ = model->app_handle().assets();
  model->webview().set_message_sink([outbox = outbox_](std::string message) { outbox->push(std::move(message)); });
  webkit_web_view_load_uri(widgets_.view, url_.c_str());
}

// ---- operations -------------------------------------------------------------------------------

void NativeWindow::apply_size_hints(LogicalSize size) {
  if (widgets_.window == nullptr) return;
  GdkGeometry hints{};
  int mask = 0;
  if (!resizable_) {
    hints.min_width = hints.max_width = std::max(1, whole(size.width));
    hints.min_height = hints.max_height = std::max(1, whole(size.height));
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (min_size_) {
      hints.min_width = std::max(1, whole(min_size_->width));
      hints.min_height = std::max(1, whole(min_size_->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (max_size_) {
      hints.max_width = std::max(1, whole(max_size_->width));
      hints.max_height = std::max(1, whole(max_size_->height));
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(widgets_.window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void NativeWindow::apply_panel(bool on) {
  auto* window = GTK_WINDOW(widgets_.window);
  gtk_window_set_decorated(window, on ? FALSE : decorations_);
  gtk_window_set_accept_focus(window, !on);
  gtk_window_set_focus_on_map(window, !on);
  // A panel (the toolbar, a notification) follows the user to every
  // workspace.
  if (on) {
    gtk_window_stick(window);
  } else if (!sticky_) {
    gtk_window_unstick(window);
  }
}

void NativeWindow::show(bool focus) {
  if (widgets_.window == nullptr) return;
  auto* window = GTK_WINDOW(widgets_.window);
  if (focus) {
    gtk_window_present(window);
    return;
  }
  const bool focus_on_map = gtk_window_get_focus_on_map(window);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(widgets_.window);
  gtk_window_set_focus_on_map(window, focus_on_map);
}

void NativeWindow::hide() {
  // Shown again under the pointer, the window is entered anew.
  pointer_inside_ = false;
  if (widgets_.window != nullptr) gtk_widget_hide(widgets_.window);
}

void NativeWindow::set_focus() {
  if (widgets_.window != nullptr && gtk_widget_get_visible(widgets_.window)) {
    gtk_window_present(GTK_WINDOW(widgets_.window));
  }
}

void NativeWindow::set_size(LogicalSize size) {
  if (widgets_.window == nullptr) return;
  apply_size_hints(size);
  gtk_window_resize(GTK_WINDOW(widgets_.window), std::max(1, whole(size.width)), std::max(1, whole(size.height)));
}

void NativeWindow::set_position(LogicalPosition position) {
  if (widgets_.window != nullptr) gtk_window_move(GTK_WINDOW(widgets_.window), whole(position.x), whole(position.y));
}

void NativeWindow::set_always_on_top(bool on) {
  keep_above_ = on;
  if (widgets_.window != nullptr) gtk_window_set_keep_above(GTK_WINDOW(widgets_.window), on);
}

void NativeWindow::set_fullscreen(bool on) {
  if (widgets_.window == nullptr) return;
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(widgets_.window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(widgets_.window));
  }
}

void NativeWindow::set_minimized(bool on) {
  if (widgets_.window == nullptr) return;
  if (on) {
    gtk_window_iconify(GTK_WINDOW(widgets_.window));
  } else {
    gtk_window_deiconify(GTK_WINDOW(widgets_.window));
  }
}

void NativeWindow::set_panel(bool on) {
  if (widgets_.window == nullptr) return;
  // A type hint only takes before the window is first shown.
  if (!gtk_widget_get_realized(widgets_.window)) {
    gtk_window_set_type_hint(GTK_WINDOW(widgets_.window),
                             on ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
  }
  apply_panel(on);
}

void NativeWindow::set_title(const std::string& title) {
  if (widgets_.window != nullptr) gtk_window_set_title(GTK_WINDOW(widgets_.window), title.c_str());
}

void NativeWindow::navigate(const std::string& url) {
  if (widgets_.view != nullptr) webkit_web_view_load_uri(widgets_.view, url.c_str());
}

void NativeWindow::eval(const std::string& script) { outbox_->push(Outbox::Call{script, {}}); }

void NativeWindow::open_devtools() {
  if (widgets_.view == nullptr) return;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(widgets_.view), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(widgets_.view));
}

void NativeWindow::evaluate(std::string script, std::function<void(GtkBackend::EvalResult)> done) {
  if (widgets_.view == nullptr) {
    done(tl::unexpected(std::string("the window is gone")));
    return;
  }
  outbox_->push(Outbox::Call{std::move(script), std::move(done)});
}

void NativeWindow::snapshot(std::filesystem::path png, std::function<void(tl::expected<void, std::string>)> done) {
  if (widgets_.view == nullptr) {
    done(tl::unexpected(std::string("the window is gone")));
    return;
  }
  struct Pending {
    std::filesystem::path png;
    std::function<void(tl::expected<void, std::string>)> done;
  };
  webkit_web_view_get_snapshot(
      widgets_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          pending->done(tl::unexpected(take_error_message(error, "no snapshot")));
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, pending->png.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          pending->done(tl::unexpected(fmt::format("cannot write {}: {}", pending->png.string(),
                                                   cairo_status_to_string(status))));
          return;
        }
        pending->done({});
      },
      new Pending{std::move(png), std::move(done)});
}

void NativeWindow::request_close() {
  if (widgets_.window != nullptr) gtk_window_close(GTK_WINDOW(widgets_.window));
}

GtkBackend::NativeState NativeWindow::native_state() const {
  GtkBackend::NativeState state;
  if (widgets_.window == nullptr) return state;
  auto* window = GTK_WINDOW(widgets_.window);
  state.mapped = gtk_widget_get_mapped(widgets_.window);
  state.decorated = gtk_window_get_decorated(window);
  state.accepts_focus = gtk_window_get_accept_focus(window);
  state.active = gtk_window_is_active(window);
  state.utility = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_UTILITY;
  state.keep_above = keep_above_;
  state.on_all_workspaces = on_all_workspaces(widgets_.window);
  if (menu_bar_ != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_bar_));
    for (GList* it = children; it != nullptr; it = it->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
      state.menu_bar.emplace_back(text != nullptr ? text : "");
    }
    g_list_free(children);
  }
  if (GdkWindow* native = gtk_widget_get_window(widgets_.window); native != nullptr && state.mapped) {
    gdk_window_get_origin(native, &state.x, &state.y);
    state.width = gdk_window_get_width(native);
    state.height = gdk_window_get_height(native);
  }
  return state;
}

// ---- what comes back -----------------------------------------------------------------------------

// The shell may destroy this window (and so this object) while it handles
// the event: nothing here touches `this` after report().
void NativeWindow::report(const WindowEvent& event) {
  auto window = model_.lock();
  if (window && window->is_open()) window->report(event);
}

void NativeWindow::sync_url() {
  auto window = model_.lock();
  const char* uri = webkit_web_view_get_uri(widgets_.view);
  if (!window || uri == nullptr || *uri == '\0') return;
  if (window->webview().url() != uri) window->webview().set_url(uri);
}

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<NativeWindow*>(self)->report(WindowEvent{WindowEventKind::CloseRequested});
  return TRUE;  // the shell decides, and destroys the window itself
}

gboolean NativeWindow::on_visibility(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  native->obscured_ = event->visibility.state == GDK_VISIBILITY_FULLY_OBSCURED;
  return FALSE;
}

// Unmapped or iconified: not visible; fully obscured as the X server last
// said (compositing window managers may never say): not visible.
std::optional<bool> NativeWindow::is_visible_on_screen() {
  if (widgets_.window == nullptr) return std::nullopt;
  if (!gtk_widget_get_mapped(widgets_.window)) return false;
  if (GdkWindow* gdk = gtk_widget_get_window(widgets_.window)) {
    if ((gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return false;
  }
  return !obscured_;
}

gboolean NativeWindow::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  const LogicalPosition position{static_cast<double>(x), static_cast<double>(y)};
  const LogicalSize size{static_cast<double>(width), static_cast<double>(height)};
  const bool moved = position != native->position_;
  const bool resized = size != native->size_;
  native->position_ = position;
  native->size_ = size;
  auto window = native->model_.lock();  // keeps this object until both reports are made
  if (moved) {
    WindowEvent event{WindowEventKind::Moved};
    event.position = position;
    native->report(event);
  }
  if (resized && window && window->is_open()) {
    WindowEvent event{WindowEventKind::Resized};
    event.size = size;
    native->report(event);
  }
  return FALSE;
}

void NativeWindow::on_active(GObject*, GParamSpec*, gpointer) { refresh_every_focus_soon(); }

void NativeWindow::refresh_focus() {
  if (widgets_.window == nullptr) return;
  const bool active = focus_within(GTK_WINDOW(widgets_.window));
  if (active == active_) return;
  active_ = active;
  report(WindowEvent{WindowEventKind::Focused, active});
}

// The window system's answer to a full-screen request (ours, the View
// menu's or the window manager's own key): the shell's window follows it,
// and the window-event handler hears of it as a resize of the window.
gboolean NativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) == 0) return FALSE;
  const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (fullscreen == native->fullscreen_) return FALSE;
  native->fullscreen_ = fullscreen;
  auto window = native->model_.lock();  // keeps this object until the report is made
  if (!window || !window->is_open()) return FALSE;
  if (window->is_fullscreen() != fullscreen) (void)window->set_fullscreen(fullscreen);
  WindowEvent report{WindowEventKind::Resized};
  report.size = native->size_;
  native->report(report);
  return FALSE;
}

void NativeWindow::on_scale(GObject* object, GParamSpec*, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == native->scale_) return;
  native->scale_ = scale;
  native->shared_->refresh_monitors();
  WindowEvent event{WindowEventKind::ScaleFactorChanged};
  event.scale_factor = scale;
  native->report(event);
}

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  switch (load) {
    case WEBKIT_LOAD_STARTED:
      native->outbox_->set_ready(false);
      break;
    case WEBKIT_LOAD_COMMITTED:
      native->sync_url();
      // Events held while the page loaded were meant for the application's
      // page: a page of another origin never receives them.
      if (auto window = native->model_.lock(); window && window->webview().origin() != kLocalOrigin) {
        native->outbox_->drop_messages();
      }
      native->outbox_->page_committed();
      break;
    case WEBKIT_LOAD_FINISHED:
      native->sync_url();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

void NativeWindow::on_uri(GObject*, GParamSpec*, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  // While loading, the URI is the one requested, not yet the page's.
  if (!webkit_web_view_is_loading(native->widgets_.view)) native->sync_url();
}

// A page's script asks for a new window (window.open): refused as a new
// window from a link is.
GtkWidget* NativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  static_cast<NativeWindow*>(self)->refuse_new_window(uri != nullptr ? uri : "");
  return nullptr;
}

// No window opens beside the application's own: an address of another
// origin goes the way of every address the window does not show.
void NativeWindow::refuse_new_window(const std::string& url) const {
  auto window = model_.lock();
  if (window && !window->keeps_navigation(url)) {
    window->open_outside(url);
    return;
  }
  log::info(kLog, "webview {}: refused to open a new window for {}", label_, util::address_for_log(url));
}

// The window shows only the application: a navigation to another origin
// and every new window are refused, and the address goes to the browser.
gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* native = static_cast<NativeWindow*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri != nullptr ? uri : "";
  auto window = native->model_.lock();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (!window || window->keeps_navigation(url))) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    native->refuse_new_window(url);
  } else {
    window->open_outside(url);
  }
  return TRUE;
}

namespace {
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went past its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
  }
  return "for an unknown reason";
}
}  // namespace

// The page's web process ended (it crashed, was killed or ran out of
// memory): the one line of the log that tells it, and the page is loaded
// again, reading its state anew from the application. Until it is
// committed, scripts for it fail and its messages are dropped.
void NativeWindow::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  native->outbox_->process_ended();
  const auto now = std::chrono::steady_clock::now();
  while (!native->process_ends_.empty() && now - native->process_ends_.front() >= std::chrono::minutes(1)) {
    native->process_ends_.pop_front();
  }
  native->process_ends_.push_back(now);
  if (native->process_ends_.size() > kMaxReloadsAMinute) {
    log::error(kLog, "webview {}: the web process ended ({}), {} times within a minute; the page is not loaded again",
               native->label_, termination_reason(reason), native->process_ends_.size());
    return;
  }
  log::error(kLog, "webview {}: the web process ended ({}); loading the page again", native->label_,
             termination_reason(reason));
  webkit_web_view_reload(view);
}

void NativeWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) {
    log::warn(kLog, "webview {}: dropped a message that is no text", native->label_);
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string posted = text != nullptr ? text : "";
  g_free(text);
  auto window = native->model_.lock();
  if (!window || !window->is_open()) return;
  native->bridge_.accept(window->webview(), posted);
}

// Crossings into and out of widgets inside the view are no crossing of the
// view itself; a second enter without a leave (grabs) is dropped.
gboolean NativeWindow::on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  const bool entered = event->type == GDK_ENTER_NOTIFY;
  if (entered == native->pointer_inside_) return FALSE;
  native->pointer_inside_ = entered;
  auto window = native->model_.lock();  // keeps this object for both events
  using plugins::panels::MouseEventKind;
  native->feed_pointer(entered ? MouseEventKind::Entered : MouseEventKind::Exited, event->x, event->y);
  if (entered) native->feed_pointer(MouseEventKind::CursorUpdate, event->x, event->y);
  return FALSE;  // the page sees the pointer as well
}

gboolean NativeWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* native = static_cast<NativeWindow*>(self);
  // Moves while a button is held may leave the view: only those over it count.
  const bool over = event->x >= 0 && event->y >= 0 && event->x < gtk_widget_get_allocated_width(widget) &&
                    event->y < gtk_widget_get_allocated_height(widget);
  if (native->pointer_inside_ && over) native->feed_pointer(plugins::panels::MouseEventKind::Moved, event->x, event->y);
  return FALSE;
}

// A callback may hide or destroy windows; nothing here touches `this`
// after the panel helper returns.
void NativeWindow::feed_pointer(plugins::panels::MouseEventKind kind, double x, double y) {
  auto window = model_.lock();
  if (!window || !window->is_open() || widgets_.view == nullptr) return;
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(widgets_.view));
  plugins::panels::feed_pointer(window->app_handle(), label_, kind, {{x, height - y}});
}

void NativeWindow::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetReply reply = asset_reply(assets_.get(), method != nullptr ? method : "GET", uri != nullptr ? uri : "");
  if (reply.status != 200) log::warn(kLog, "webview {}: {} {}: {}", label_, reply.status, uri, reply.reason);

  const auto size = static_cast<gssize>(reply.body.size());
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), reply.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The scheme's handler for every web view of the backend's context.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* native =
      view != nullptr ? static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
  if (native == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application window");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  native->serve(request);
}

}  // namespace palvren::shell::gtk
