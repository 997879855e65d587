/*
 * Turns recording, sign-in, toolbar, window and update state into one status item and its menu,
 * and acts on the chosen entries. A status change drives the timer and posts a refresh; the
 * refresh compares a signature of the inputs with the last one and, if needed, posts the rebuild,
 * which reads the inputs afresh. An update check is claimed through one atomic flag before it
 * starts, and its end clears the flag and refreshes again. Where the render and icon mutexes are
 * held together, the render mutex is taken first.
 */
#include "tray/system_tray.hpp"

#include "app/update_check.hpp"
#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "services/app_handle_ext/app_handle_ext.hpp"
#include "services/toolbar/toolbar.hpp"
#include "shared/app_settings.hpp"
#include "shell/window_queries.hpp"
#include "shell/status_item.hpp"
#include "tray/images.hpp"

namespace palvren::tray {
namespace {

constexpr const char* kTarget = "palvren_desktop::tray::tray_manager";
constexpr const char* kModule = "palvren_desktop::tray::tray_manager";

struct MenuText {
  TrayMenuId id;
  std::string_view text;
};
constexpr MenuText kMenuIds[] = {
    {TrayMenuId::StartRecording, "start-recording"}, {TrayMenuId::StopRecording, "stop-recording"},
    {TrayMenuId::OpenApp, "open-app"},               {TrayMenuId::ToggleToolbar, "toggle-toolbar"},
    {TrayMenuId::AskPalvren, "ask-palvren"},         {TrayMenuId::AppSettings, "app-settings"},
    {TrayMenuId::CheckUpdates, "check-updates"},     {TrayMenuId::Quit, "quit"},
};

// Without a registered AuthManager the user counts as signed in, so the full menu is built.
bool is_signed_in(const shell::App& app) {
  auto auth = app.try_state<auth::AuthManager>();
  return !auth || auth->get_auth_state().is_authenticated;
}

std::string tooltip(const shell::App& app) {
  const auto& name = app.package_info().product_name;
  return name.empty() ? std::string("Palvren") : name;
}

shell::MenuEntry entry(TrayMenuId id, std::string label, bool enabled = true) {
  return shell::MenuEntry::item(std::string(menu_id_text(id)), std::move(label), enabled);
}

// The update check the status item starts, holding the manager.
rt::Task<void> run_update_check(std::shared_ptr<SystemTrayManager> tray) {
  auto check = tray->check_for_updates();
  co_await std::move(check);
}

// The coroutine takes the app and the updater by value, so both stay alive after the click handler
// that spawned it has returned.
rt::Task<void> run_install(shell::App app, std::shared_ptr<app::UpdateService> updates) {
  auto install = updates->install_update(app, "tray");
  (void)co_await std::move(install);
}

}  // namespace

// An id without a row in kMenuIds gives an empty text, which menu_id_from_str() does not map back,
// so a new enum value needs a row there before its entry can be acted on.
std::string_view menu_id_text(TrayMenuId id) {
  for (const auto& m : kMenuIds) {
    if (m.id == id) return m.text;
  }
  return "";
}

std::optional<TrayMenuId> menu_id_from_str(std::string_view text) {
  for (const auto& m : kMenuIds) {
    if (m.text == text) return m.id;
  }
  return std::nullopt;
}

std::vector<shell::MenuEntry> build_tray_menu(const RenderSignature& inputs) {
  const bool idle = std::holds_alternative<Idle>(inputs.status);
  if (!inputs.signed_in) {
    // A recording made signed out can still be stopped from here.
    if (idle) return {entry(TrayMenuId::OpenApp, "Open Palvren"), entry(TrayMenuId::Quit, "Quit Palvren")};
    return {entry(TrayMenuId::StopRecording, "Stop Recording"), shell::MenuEntry::separator(),
            entry(TrayMenuId::OpenApp, "Open Palvren"), entry(TrayMenuId::Quit, "Quit Palvren")};
  }
  std::vector<shell::MenuEntry> menu;
  menu.push_back(idle ? entry(TrayMenuId::StartRecording, "Start Recording")
                      : entry(TrayMenuId::StopRecording, "Stop Recording"));
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(entry(TrayMenuId::OpenApp, "Open Palvren"));
  // The toolbar entry is offered only while the main window is hidden, which is why the window's
  // visibility is part of the signature.
  if (inputs.main_window_hidden) {
    menu.push_back(entry(TrayMenuId::ToggleToolbar, inputs.toolbar_enabled ? "Hide Toolbar" : "Show Toolbar"));
  }
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(entry(TrayMenuId::AskPalvren, "Ask Palvren"));
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(entry(TrayMenuId::AppSettings, "App Settings"));
  // The entry changes its label with update_available but keeps one id; handle_event() chooses
  // between installing and checking at the click. It is disabled during a recording in both forms.
  menu.push_back(
      entry(TrayMenuId::CheckUpdates, inputs.update_available ? "Install Update \u2913" : "Check for Updates", idle));
  menu.push_back(entry(TrayMenuId::Quit, "Quit Palvren"));
  return menu;
}

void SystemTrayManager::update_status(std::optional<std::int64_t> recording_started_ms) {
  update_status(recording_started_ms ? AppStatus(Recording{*recording_started_ms}) : AppStatus(Idle{}));
}

void SystemTrayManager::update_status(AppStatus status) {
  bool check = false;
  {
    std::lock_guard lock(status_mutex_);
    // A repeated report of the same status ends here, so it neither restarts the timer nor posts a
    // refresh.
    if (status == status_) return;
    // Compares the kind of status only: going from Recording{1000} to Recording{2000} restarts the
    // timer below but leaves the index at 1, so it asks for no update check. Recording to Idle
    // does.
    const bool variant_changes = status.index() != status_.index();
    status_ = status;
    if (variant_changes && std::holds_alternative<Idle>(status) && !update_available_.load()) {
      bool expected = false;
      // The exchange succeeds only when no check is in flight, so the caller that turns false into
      // true is the one that starts it.
      check = update_check_in_flight_.compare_exchange_strong(expected, true);
    }
  }
  // The check and the timer run outside status_mutex_, which guards just the comparison and the
  // stored status.
  if (check) start_update_check();
  if (const auto* recording = std::get_if<Recording>(&status)) {
    recording_timer_.start(app_, recording->started_at_unix_ms);
  } else {
    recording_timer_.cancel(app_);
  }
  shell::App app = app_;
  (void)shell::try_post(app_, [app] {
    if (auto tray = app.try_state<SystemTrayManager>()) tray->refresh_tray();
  });
}

AppStatus SystemTrayManager::current_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::optional<std::int64_t> SystemTrayManager::recording_started_ms() const {
  const auto status = current_status();
  if (const auto* r = std::get_if<Recording>(&status)) return r->started_at_unix_ms;
  return std::nullopt;
}

bool SystemTrayManager::is_toolbar_enabled() const { return services::toolbar::read_toolbar_switch(app_); }

bool SystemTrayManager::item_exists() const {
  std::lock_guard lock(icon_mutex_);
  return tray_icon_;
}

void SystemTrayManager::refresh_tray() {
  RenderSignature inputs;
  inputs.signed_in = is_signed_in(app_);
  inputs.toolbar_enabled = is_toolbar_enabled();
  inputs.main_window_hidden = services::ext(app_).is_main_window_hidden();
  inputs.status = current_status();
  inputs.update_available = update_available_.load();
  {
    std::lock_guard lock(render_mutex_);
    // Equal inputs are enough to skip only if the item exists; after a failed creation the same
    // inputs must still lead to another attempt.
    if (last_render_ && *last_render_ == inputs) {
      std::lock_guard icon(icon_mutex_);
      if (tray_icon_) return;
    }
    // Recorded when the rebuild is posted, not when it has run, so further refreshes with the same
    // inputs post nothing more once the item exists.
    last_render_ = inputs;
  }
  shell::App app = app_;
  (void)shell::try_post(app_, [app] {
    if (auto tray = app.try_state<SystemTrayManager>()) tray->apply_tray_update();
  });
}

void SystemTrayManager::apply_tray_update() {
  RenderSignature inputs;
  // The inputs are read again rather than passed from refresh_tray(), so a rebuild that waited in
  // the queue shows the state of the moment it runs.
  inputs.status = current_status();
  inputs.update_available = update_available_.load();
  inputs.toolbar_enabled = is_toolbar_enabled();
  inputs.signed_in = is_signed_in(app_);
  inputs.main_window_hidden = services::ext(app_).is_main_window_hidden();
  auto menu = build_tray_menu(inputs);
  const auto& image = inputs.update_available ? update_image() : plain_image();
  bool exists = false;
  {
    // Held from the test of tray_icon_ to its change, so that two rebuilds cannot both find the
    // item missing and create it twice.
    std::lock_guard lock(icon_mutex_);
    if (tray_icon_) {
      (void)shell::status_item::set_menu(app_, kTrayId, menu);
      (void)shell::status_item::set_image(app_, kTrayId, image, true);
      exists = true;
    } else {
      shell::StatusItemDescription description;
      description.id = kTrayId;
      description.image = image;
      description.icon_as_template = true;
      description.tooltip = tooltip(app_);
      description.menu = std::move(menu);
      // The backend keeps the callback for the item's life: it holds the
      // application weakly, or the two would keep each other alive.
      std::weak_ptr<shell::AppCore> weak = app_.core_ptr();
      auto built = shell::status_item::create(app_, std::move(description), [weak](const std::string& id) {
        auto core = weak.lock();
        if (!core) return;
        if (auto tray = shell::App(core).try_state<SystemTrayManager>()) tray->handle_event(id);
      });
      if (built) {
        tray_icon_ = true;
        exists = true;
      } else {
        reporting::report_failure(app_, kTarget, kModule, "failed to build tray icon",
                                  reporting::error_context(built.error()));
      }
    }
  }
  // The automatic check follows the item: while the item cannot be built,
  // each finished check's refresh would otherwise start the next one.
  if (exists && !inputs.update_available) {
    // This does not loop: a check that finds nothing leaves the signature unchanged, so its
    // refresh posts no rebuild, and one that finds an update fails the condition above.
    bool expected = false;
    if (update_check_in_flight_.compare_exchange_strong(expected, true)) start_update_check();
  }
}

void SystemTrayManager::start_update_check() {
  auto self = app_.try_state<SystemTrayManager>();
  // The task needs a shared pointer to this very manager to keep it alive. If the app has none
  // registered, or another one, the claimed flag is given back; otherwise no later check could
  // start.
  if (self.get() != this) {
    update_check_in_flight_.store(false);
    return;
  }
  app_.runtime().spawn(run_update_check(std::move(self)));
}

rt::Task<void> SystemTrayManager::check_for_updates() {
  bool found = false;
  if (auto updates = app_.try_state<app::UpdateService>()) {
    auto check = updates->available_update_version(app_);
    auto result = co_await std::move(check);
    // A failed query and an answer without a version both count as no update, as does a missing
    // updater.
    found = result && result->has_value();
  }
  if (auto tray = app_.try_state<SystemTrayManager>()) {
    // The answer is stored before the flag is cleared. In the reverse order another thread could
    // see no update and no check in flight, and start a second check.
    tray->update_available_.store(found);
    tray->update_check_in_flight_.store(false);
    tray->refresh_tray();
  }
}

void SystemTrayManager::set_tray_title(std::string text) {
  {
    std::lock_guard lock(icon_mutex_);
    // A title set before the item exists is dropped, not kept; during a recording the next timer
    // tick brings a new one.
    if (!tray_icon_) return;
  }
  // Never waits for the main thread: the timer's first render runs on the
  // thread that publishes the capture state, under its lock.
  shell::App app = app_;
  (void)shell::try_post(app_, [app, text = std::move(text)] { (void)shell::status_item::set_title(app, kTrayId, text); });
}

void SystemTrayManager::handle_event(std::string_view id) {
  const auto parsed = menu_id_from_str(id);
  if (!parsed) return;
  const auto show_main = [this] { (void)services::ext(app_).show_and_focus_main_window(); };
  switch (*parsed) {
    case TrayMenuId::StartRecording: {
      show_main();
      (void)app_.emit("navigate-to-home");
      nlohmann::json payload = {{"captureScreen", false}, {"source", "tray_menu"}};
      (void)app_.emit("external-start-recording", std::move(payload));
      break;
    }
    case TrayMenuId::StopRecording:
      show_main();
      (void)app_.emit("external-stop-recording", nlohmann::json{{"source", "tray_menu"}});
      break;
    case TrayMenuId::OpenApp:
      show_main();
      break;
    case TrayMenuId::ToggleToolbar:
      (void)shared::set_app_setting(app_, "show_toolbar", shared::Value(!is_toolbar_enabled()));
      // The switch is part of the signature, so once the setting has changed, this refresh leads
      // to a rebuild with the other label.
      refresh_tray();
      break;
    case TrayMenuId::AskPalvren:
      show_main();
      (void)app_.emit("open-desktop-page", nlohmann::json{{"pageRoute", "/ask"}});
      break;
    case TrayMenuId::AppSettings:
      show_main();
      (void)app_.emit("open-desktop-settings");
      break;
    case TrayMenuId::CheckUpdates:
      // The current flag decides, not the label that was shown. Installing goes ahead without
      // bringing up the main window, while a check is handed to the interface by an event.
      if (update_available_.load()) {
        if (auto updates = app_.try_state<app::UpdateService>()) app_.runtime().spawn(run_install(app_, updates));
      } else {
        show_main();
        (void)app_.emit("tray-check-updates", nlohmann::json("tray_menu"));
      }
      break;
    case TrayMenuId::Quit:
      services::ext(app_).exit_app();
      break;
  }
}

}  // namespace palvren::tray
