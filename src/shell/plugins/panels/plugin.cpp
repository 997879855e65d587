/*
 * Keeps a record for each window turned into a panel and routes pointer events to its delegate.
 * setup() puts a PanelRegistry into the application's state, and to_panel() files a Panel there
 * under the window's label. feed_pointer() looks that record up, track_pointer() filters the event
 * by the panel's tracking options, and the delegate's handle() runs the callback. A Panel holds
 * its window weakly, so a record can outlive the window, and its window operations then do
 * nothing.
 */
#include "shell/plugins/panels/plugin.hpp"

namespace palvren::shell::plugins::panels {
namespace {

// Window levels above this one float over normal windows.
constexpr std::int64_t kNormalLevel = 0;

class PanelsPlugin final : public Plugin {
 public:
  std::string name() const override { return kPluginName; }
  tl::expected<void, std::string> setup(App& app) override {
    app.manage(std::make_shared<PanelRegistry>());
    return {};
  }
};

}  // namespace

void PanelEventHandler::on_mouse_entered(Callback callback) {
  std::lock_guard lock(mutex_);
  slots_[0] = std::move(callback);
}
void PanelEventHandler::on_mouse_exited(Callback callback) {
  std::lock_guard lock(mutex_);
  slots_[1] = std::move(callback);
}
void PanelEventHandler::on_mouse_moved(Callback callback) {
  std::lock_guard lock(mutex_);
  slots_[2] = std::move(callback);
}
void PanelEventHandler::on_cursor_update(Callback callback) {
  std::lock_guard lock(mutex_);
  slots_[3] = std::move(callback);
}

bool PanelEventHandler::handle(MouseEventKind kind, const MouseEvent& event) {
  // The enumerator's value is the slot index, so the order of MouseEventKind must match the slots
  // the on_... setters write: Entered 0, Exited 1, Moved 2, CursorUpdate 3.
  const auto slot = static_cast<std::size_t>(kind);
  std::optional<Callback> taken;
  {
    std::lock_guard lock(mutex_);
    // Taken out so that the callback runs without the mutex and may call the setters or handle()
    // itself. A nested event of the same kind finds the slot empty and returns false.
    taken.swap(slots_[slot]);
  }
  if (!taken) return false;
  (*taken)(event);
  std::lock_guard lock(mutex_);
  slots_[slot] = std::move(taken);
  return true;
}

Panel::Panel(std::shared_ptr<WebviewWindow> window, std::string class_name, std::string previous_class)
    : window_(window), label_(window->label()), class_name_(std::move(class_name)),
      previous_class_(std::move(previous_class)) {}

PanelSettings Panel::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Panel::configure(const std::function<void(PanelSettings&)>& change) {
  PanelSettings now;
  {
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, which is not recursive: `change` must not call settings(),
    // configure() or delegate() on this panel.
    change(settings_);
    now = settings_;
  }
  if (auto window = window_.lock()) {
    const bool on_top = now.level > kNormalLevel;
    // Works from the copy, after the mutex is released. Level 3 asks for on top, levels 0 and -1
    // do not, and the window is called only when its state differs.
    if (window->is_always_on_top() != on_top) (void)window->set_always_on_top(on_top);
  }
}

void Panel::set_delegate(std::shared_ptr<PanelEventHandler> handler) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(handler);
}

std::shared_ptr<PanelEventHandler> Panel::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Panel::order_front_regardless() {
  if (auto window = window_.lock()) (void)window->show();
}

void Panel::order_out() {
  if (auto window = window_.lock()) (void)window->hide();
}

void Panel::send_mouse_event(MouseEventKind kind, const MouseEvent& event) {
  // The shared pointer from delegate() keeps the handler alive for the call, even if
  // set_delegate() replaces it meanwhile.
  if (auto handler = delegate()) handler->handle(kind, event);
}

void Panel::track_pointer(MouseEventKind kind, const MouseEvent& event) {
  const std::uint64_t needed = kind == MouseEventKind::Moved          ? kTrackMoved
                               : kind == MouseEventKind::CursorUpdate ? kTrackCursorUpdate
                                                                      : kTrackEnteredAndExited;
  // Entered and Exited share one bit. Options 0x3 let Entered, Exited and Moved through and drop
  // CursorUpdate; the default 0 drops every kind.
  if ((settings().tracking_area_options & needed) == 0) return;
  send_mouse_event(kind, event);
}

std::shared_ptr<Panel> PanelRegistry::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = panels_.find(label);
  return it == panels_.end() ? nullptr : it->second;
}

tl::expected<std::shared_ptr<Panel>, std::string> PanelRegistry::to_panel(const std::shared_ptr<WebviewWindow>& window,
                                                                           std::string class_name) {
  if (!window || !window->is_open()) return tl::unexpected(std::string("the window has no native handle"));
  // Done before a record exists, so a failure leaves the registry as it was.
  if (auto r = window->set_panel(true); !r) return tl::unexpected(r.error());
  auto panel = std::make_shared<Panel>(window, std::move(class_name), "WebviewWindow");
  std::lock_guard lock(mutex_);
  panels_[window->label()] = panel;
  return panel;
}

std::vector<std::string> PanelRegistry::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, panel] : panels_) out.push_back(label);
  return out;
}

std::shared_ptr<PanelRegistry> registry(const App& app) { return app.try_state<PanelRegistry>(); }

void feed_pointer(const App& app, const std::string& label, MouseEventKind kind, const MouseEvent& event) {
  auto panels = registry(app);
  if (!panels) return;
  auto panel = panels->get(label);
  if (panel && panel->window()) panel->track_pointer(kind, event);
}

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<PanelsPlugin>(); }

}  // namespace palvren::shell::plugins::panels
