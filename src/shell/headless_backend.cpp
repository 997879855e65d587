#include "shell/headless_backend.hpp"

#include <condition_variable>

namespace palvren::shell {

namespace {

class HeadlessLoop final : public EventLoop {
 public:
  void run(LoopHost& host) override {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return woken_ || stopped_; });
        if (stopped_) return;
        woken_ = false;
      }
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
  std::optional<bool> is_visible_on_screen() override {
    std::lock_guard lock(covered_->mutex);
    return covered_->labels.count(label_) == 0;
  }
  void attach(std::weak_ptr<WebviewWindow> window) override { window_ = std::move(window); }
  void show(bool focus) override {
    if (focus) report({WindowEventKind::Focused, true});
  }
  void hide() override { unfocus(); }
  void set_focus() override {
    auto window = window_.lock();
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
    if (on) unfocus();
  }

 private:
  void unfocus() {
    auto window = window_.lock();
    if (window && window->is_focused()) report({WindowEventKind::Focused, false});
  }
  void report(const WindowEvent& event) {
    if (auto window = window_.lock()) window->report(event);
  }

  std::weak_ptr<WebviewWindow> window_;
  std::string label_;
  std::shared_ptr<HeadlessBackend::Covered> covered_;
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

}  // namespace palvren::shell
