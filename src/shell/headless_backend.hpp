#pragma once
// The backend without a display: the default of ShellOptions::backend and
// what tests drive. Its event loop is a queue on the calling thread; its
// windows behave like a window manager's would and report synchronously:
// showing a window (unless it is a panel) or focusing a visible one gives it
// focus, hiding or minimising the focused one takes focus away, a new size
// or position comes back as Resized or Moved. Monitors are configurable.

#include <map>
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
  tl::expected<void, std::string> create_status_item(const StatusItemDescription& description, MenuActivated on_choose) override;
  tl::expected<void, std::string> set_status_item_menu(const std::string& id,
                                                       const std::vector<MenuEntry>& menu) override;
  tl::expected<void, std::string> set_status_item_image(const std::string& id, const StatusItemImage& image,
                                                        bool as_template) override;
  tl::expected<void, std::string> set_status_item_title(const std::string& id, const std::string& title) override;
  // A made status item, while the simulated desktop has a host for it.
  bool status_item_shown() const override;
  void set_app_menu(const std::vector<MenuEntry>& menus, MenuActivated on_choose) override;
  // Simulated grabs that take every combination (tests press them through
  // the registry's fire()); none while grabs are switched off.
  std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> shortcut_grabber() override;

  // Test controls.
  // Whether this display has system-wide key grabs (on by default); off, it
  // is a display like Wayland's. Read when the global-shortcut plugin sets up.
  void set_shortcut_grabs(bool available);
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

  // The status item as last set (description with its current menu and image).
  struct RecordedStatusItem {
    StatusItemDescription description;
    std::string title;
  };
  std::optional<RecordedStatusItem> status_item(const std::string& id) const;
  // Successful creations of status items so far.
  int status_item_builds() const;
  // While set, creating a status item fails.
  void fail_status_item_builds(bool on);
  // Whether the simulated desktop shows status items (it does by default).
  void set_status_item_host(bool present);
  // The user chooses the item `item_id` of the status item `id`; false when
  // there is no such status item.
  bool choose_status_item(const std::string& id, const std::string& item_id);
  std::vector<MenuEntry> app_menu() const;
  // The user chooses an item of the menu bar (or presses its accelerator).
  bool choose_app_menu_item(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::vector<ActivationPolicy> policies_;
  struct StatusItemRecord {
    RecordedStatusItem item;
    MenuActivated on_choose;
  };
  std::map<std::string, StatusItemRecord> status_items_;
  int status_item_builds_ = 0;
  bool fail_status_item_builds_ = false;
  bool status_item_host_ = true;
  std::vector<MenuEntry> app_menu_;
  MenuActivated on_app_menu_;
  std::shared_ptr<Covered> covered_ = std::make_shared<Covered>();
  bool shortcut_grabs_ = true;
  std::shared_ptr<plugins::global_shortcut::ShortcutGrabber> grabber_;
};

}  // namespace palvren::shell
