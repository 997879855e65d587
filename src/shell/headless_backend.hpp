#pragma once
// The backend without a display: the default of ShellOptions::backend and
// what tests drive. Its event loop is a queue on the calling thread; its
// windows behave like a window manager's would and report synchronously:
// showing a window (unless it is a panel) or focusing a visible one gives it
// focus, hiding or minimising the focused one takes focus away, a new size
// or position comes back as Resized or Moved. Monitors are configurable.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace palvren::shell {

class HeadlessBackend final : public Backend {
 public:
  // One default Monitor unless told otherwise.
  explicit HeadlessBackend(std::vector<Monitor> monitors = {Monitor{}});

  std::unique_ptr<EventLoop> create_event_loop() override;
  tl::expected<std::unique_ptr<WebviewWindow::Backend>, std::string> create_window(
      const WindowConfig& config) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void set_activation_policy(ActivationPolicy policy) override;

  // Test controls.
  void set_monitors(std::vector<Monitor> monitors);
  // Every policy the shell applied, in order.
  std::vector<ActivationPolicy> applied_activation_policies() const;
  // Marks the window `label` as fully covered by other applications' windows
  // (or no longer).
  void set_covered(const std::string& label, bool covered);

  struct Covered {
    std::mutex mutex;
    std::set<std::string> labels;
  };

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::vector<ActivationPolicy> policies_;
  std::shared_ptr<Covered> covered_ = std::make_shared<Covered>();
};

}  // namespace palvren::shell
