/*
 * Simulates a desktop in memory: an event loop on a condition variable, windows that answer
 * requests with events, and records of menus and status items. Window requests go through
 * WebviewWindow::report() at once, on the calling thread, without passing through the loop. The
 * backend's state sits behind one mutex, while the covered labels have their own lock because the
 * windows share them. Callbacks of chosen items are called only after the backend's mutex is
 * released.
 */
#include "shell/headless_backend.hpp"

#include <condition_variable>

#include "shell/plugins/global_shortcut/plugin.hpp"

namespace palvren::shell {

namespace {

// Wakes are a flag, not a count: three wake() calls before the loop gets to run lead to one
// process_posted() pass. A wake that comes before run() is kept, as the wait tests the flag first.
class HeadlessLoop final : public EventLoop {
 public:
  void run(LoopHost& host) override {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return woken_ || stopped_; });
        // Stop wins over a pending wake, so nothing more is processed here. stopped_ is never
        // cleared, so a later run() on this loop returns at once.
        if (stopped_) return;
        woken_ = false;
      }
      // Called with the mutex released, so that posted work can itself call wake() or stop(). A
      // wake during this call sets the flag again and brings another pass.
      host.process_posted();
    }
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopped_ = false;
};

// Plays the window manager: focus follows showing and focusing, geometry
// requests come back as events.
class HeadlessWindow final : public WebviewWindow::Backend {
 public:
  HeadlessWindow(std::string label, std::shared_ptr<HeadlessBackend::Covered> covered)
      : label_(std::move(label)), covered_(std::move(covered)) {}
  // Covered is the only thing tested: a hidden window whose label is not in the set still reports
  // true.
  std::optional<bool> is_visible_on_screen() override {
    std::lock_guard lock(covered_->mutex);
    return covered_->labels.count(label_) == 0;
  }
  void attach(std::weak_ptr<WebviewWindow> window) override { window_ = std::move(window); }
  void show(bool focus) override {
    // Without focus nothing is reported, and the window's focus state stays as it was.
    if (focus) report({WindowEventKind::Focused, true});
  }
  void hide() override { unfocus(); }
  void set_focus() override {
    auto window = window_.lock();
    // A hidden or minimised window cannot take focus, so the request is dropped without an event.
    if (window && window->is_visible() && !window->is_minimized()) report({WindowEventKind::Focused, true});
  }
  void set_size(LogicalSize size) override {
    WindowEvent event{WindowEventKind::Resized};
    event.size = size;
    report(event);
  }
  void set_position(LogicalPosition position) override {
    WindowEvent event{WindowEventKind::Moved};
    event.position = position;
    report(event);
  }
  void set_minimized(bool on) override {
    // Restoring a window reports nothing; focus comes back only through show() or set_focus().
    if (on) unfocus();
  }

 private:
  void unfocus() {
    auto window = window_.lock();
    // Only a focused window reports the loss, so hiding it twice does not send a second event.
    if (window && window->is_focused()) report({WindowEventKind::Focused, false});
  }
  void report(const WindowEvent& event) {
    if (auto window = window_.lock()) window->report(event);
  }

  // Weak, so this object does not keep the window alive; once the window is gone, reports are
  // dropped.
  std::weak_ptr<WebviewWindow> window_;
  std::string label_;
  std::shared_ptr<HeadlessBackend::Covered> covered_;
};

// Takes every combination; the presses come from the registry's fire().
class SimulatedShortcutGrabber final : public plugins::global_shortcut::ShortcutGrabber {
 public:
  tl::expected<void, std::string> grab(const plugins::global_shortcut::Accelerator&, std::function<void(bool)>) override {
    return {};
  }
  void ungrab(const plugins::global_shortcut::Accelerator&) override {}
};

}  // namespace

HeadlessBackend::HeadlessBackend(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}

std::unique_ptr<EventLoop> HeadlessBackend::create_event_loop() { return std::make_unique<HeadlessLoop>(); }

tl::expected<std::unique_ptr<WebviewWindow::Backend>, std::string> HeadlessBackend::create_window(
    const WindowConfig& config) {
  return std::make_unique<HeadlessWindow>(config.label, covered_);
}

void HeadlessBackend::set_covered(const std::string& label, bool covered) {
  std::lock_guard lock(covered_->mutex);
  if (covered) {
    covered_->labels.insert(label);
  } else {
    covered_->labels.erase(label);
  }
}

std::vector<Monitor> HeadlessBackend::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() const {
  std::lock_guard lock(mutex_);
  // The first monitor in the list counts as the primary one; an empty list has none.
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

void HeadlessBackend::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  policies_.push_back(policy);
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<ActivationPolicy> HeadlessBackend::applied_activation_policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

tl::expected<void, std::string> HeadlessBackend::create_status_item(const StatusItemDescription& description,
                                                                    MenuActivated on_choose) {
  std::lock_guard lock(mutex_);
  // A simulated failure leaves an earlier item with this id and the build count untouched.
  if (fail_status_item_builds_) return tl::unexpected(std::string("the status item could not be created"));
  // Creating an id again replaces its record: the title goes back to empty, the new callback takes
  // over, and the build count still rises.
  status_items_[description.id] = StatusItemRecord{RecordedStatusItem{description, ""}, std::move(on_choose)};
  ++status_item_builds_;
  return {};
}

tl::expected<void, std::string> HeadlessBackend::set_status_item_menu(const std::string& id,
                                                                      const std::vector<MenuEntry>& menu) {
  std::lock_guard lock(mutex_);
  auto it = status_items_.find(id);
  if (it == status_items_.end()) return tl::unexpected("no status item " + id);
  it->second.item.description.menu = menu;
  return {};
}

tl::expected<void, std::string> HeadlessBackend::set_status_item_image(const std::string& id,
                                                                       const StatusItemImage& image,
                                                                       bool as_template) {
  std::lock_guard lock(mutex_);
  auto it = status_items_.find(id);
  if (it == status_items_.end()) return tl::unexpected("no status item " + id);
  it->second.item.description.image = image;
  it->second.item.description.icon_as_template = as_template;
  return {};
}

tl::expected<void, std::string> HeadlessBackend::set_status_item_title(const std::string& id,
                                                                       const std::string& title) {
  std::lock_guard lock(mutex_);
  auto it = status_items_.find(id);
  if (it == status_items_.end()) return tl::unexpected("no status item " + id);
  it->second.item.title = title;
  return {};
}

void HeadlessBackend::set_app_menu(const std::vector<MenuEntry>& menus, MenuActivated on_choose) {
  std::lock_guard lock(mutex_);
  app_menu_ = menus;
  on_app_menu_ = std::move(on_choose);
}

std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> HeadlessBackend::shortcut_grabber() {
  std::lock_guard lock(mutex_);
  // Switching grabs off hides the grabber but keeps it, so switching them on again returns the
  // same object.
  if (!shortcut_grabs_) return nullptr;
  if (!grabber_) grabber_ = std::make_shared<SimulatedShortcutGrabber>();
  return grabber_;
}

void HeadlessBackend::set_shortcut_grabs(bool available) {
  std::lock_guard lock(mutex_);
  shortcut_grabs_ = available;
}

std::optional<HeadlessBackend::RecordedStatusItem> HeadlessBackend::status_item(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = status_items_.find(id);
  if (it == status_items_.end()) return std::nullopt;
  return it->second.item;
}

int HeadlessBackend::status_item_builds() const {
  std::lock_guard lock(mutex_);
  return status_item_builds_;
}

bool HeadlessBackend::status_item_shown() const {
  std::lock_guard lock(mutex_);
  // One recorded item of any id is enough, provided the host is present.
  return status_item_host_ && !status_items_.empty();
}

void HeadlessBackend::set_status_item_host(bool present) {
  std::lock_guard lock(mutex_);
  status_item_host_ = present;
}

void HeadlessBackend::fail_status_item_builds(bool on) {
  std::lock_guard lock(mutex_);
  fail_status_item_builds_ = on;
}

bool HeadlessBackend::choose_status_item(const std::string& id, const std::string& item_id) {
  MenuActivated callback;
  {
    std::lock_guard lock(mutex_);
    auto it = status_items_.find(id);
    if (it == status_items_.end()) return false;
    // Copied so that it can be called without the lock: the mutex is not recursive, and a callback
    // that calls set_status_item_menu() would otherwise deadlock.
    callback = it->second.on_choose;
  }
  if (callback) callback(item_id);
  // True means the status item exists; item_id is not looked up in its menu, and an empty callback
  // still gives true.
  return true;
}

std::vector<MenuEntry> HeadlessBackend::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

bool HeadlessBackend::choose_app_menu_item(const std::string& id) {
  MenuActivated callback;
  {
    std::lock_guard lock(mutex_);
    callback = on_app_menu_;
  }
  // Unlike choose_status_item(), a missing callback gives false here. The id is passed on without
  // a search of the recorded menus.
  if (!callback) return false;
  callback(id);
  return true;
}

}  // namespace palvren::shell
