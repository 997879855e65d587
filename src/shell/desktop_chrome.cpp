/*
 * Builds menu entries and forwards status-item calls to the backend of the app's core. The
 * factories fill in the fields their kind uses and leave the rest at their defaults. create()
 * wraps the caller's callback before passing it on; the other status-item functions hand their
 * arguments and the backend's result straight through.
 */
#include "shell/desktop_chrome.hpp"

#include "shell/app_core.hpp"
#include "shell/status_item.hpp"

namespace palvren::shell {

MenuEntry MenuEntry::item(std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::submenu(std::string label, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.label = std::move(label);
  e.children = std::move(children);
  return e;
}

MenuEntry MenuEntry::predefined(std::string which) {
  MenuEntry e;
  e.kind = Kind::Predefined;
  // The name travels in id and label stays empty: predefined("copy") has id "copy".
  e.id = std::move(which);
  return e;
}

namespace status_item {

tl::expected<void, std::string> create(const App& app, StatusItemDescription description, MenuActivated on_choose) {
  // The backend may call back from its own main-loop callbacks; the chosen
  // id always reaches the caller on the main thread.
  std::weak_ptr<AppCore> weak = app.core_ptr();
  // The weak pointer keeps a callback stored by the backend from keeping the core alive; a choice
  // made after the core is gone is ignored.
  MenuActivated on_main = [weak, on_choose = std::move(on_choose)](const std::string& id) {
    auto core = weak.lock();
    if (!core || !on_choose) return;
    // The task takes copies, since it may run after this call and its id reference have ended.
    core->run_or_post([on_choose, id] { on_choose(id); });
  };
  return app.core().backend().create_status_item(description, std::move(on_main));
}

tl::expected<void, std::string> set_menu(const App& app, const std::string& id, const std::vector<MenuEntry>& menu) {
  return app.core().backend().set_status_item_menu(id, menu);
}

tl::expected<void, std::string> set_image(const App& app, const std::string& id, const StatusItemImage& image,
                                          bool as_template) {
  return app.core().backend().set_status_item_image(id, image, as_template);
}

tl::expected<void, std::string> set_title(const App& app, const std::string& id, const std::string& title) {
  return app.core().backend().set_status_item_title(id, title);
}

}  // namespace status_item
}  // namespace palvren::shell
