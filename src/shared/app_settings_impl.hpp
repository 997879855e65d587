#pragma once
// What the parts of the settings code share: the store cell of an
// application, the member readers and checks the commands use too, the
// write-back of a record into its stored object, the "app-settings-changed"
// emitter and the last account's kept choices. Internal to this folder; no
// other subsystem includes it.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "auth/auth_types.hpp"
#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"
#include "shared/app_settings.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::shared::settings_detail {

inline constexpr const char* kTarget = "palvren_desktop::shared::app_settings";

// The opened store of one application, and the lock that serialises
// read-modify-write sequences on its settings objects.
struct SettingsStoreCell {
  std::mutex mutex;
  std::shared_ptr<SettingsStore> store;
  std::recursive_mutex write_mutex;
  // The first-run login-item default waited for a profile; it runs again
  // once one is fetched.
  std::atomic<bool> autostart_default_deferred{false};
};

inline std::shared_ptr<SettingsStoreCell> cell(const shell::App& app) {
  if (auto c = app.try_state<SettingsStoreCell>()) return c;
  app.manage(std::make_shared<SettingsStoreCell>());  // a racing first caller may win
  return app.state<SettingsStoreCell>();
}

// ---- member readers the commands use too ----------------------------------------------

inline bool read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool read_known_app(const Value& v, KnownMeetingApp& out) {
  if (v.is_array()) {
    if (v.size() != 2) return false;
    return read_text(v[0], out.id) && read_text(v[1], out.label);
  }
  if (!v.is_object()) return false;
  auto id = v.find("id");
  auto label = v.find("label");
  if (id == v.end() || label == v.end()) return false;
  return read_text(*id, out.id) && read_text(*label, out.label);
}

// Whether `key` is one of the sixteen members (anything else is kept among
// the other members).
bool is_member_key(std::string_view key);
// Refuses a value of the wrong form for one of the sixteen known keys (other
// keys are free-form).
tl::expected<void, std::string> check_member_value(std::string_view key, const Value& value);

// ---- the stored object ----------------------------------------------------------------

inline Value raw_object(const SettingsStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->is_object()) return Value::object();
  return std::move(*value);
}

// Writes the record's members into `object`, leaving alone the members the
// stored object holds in a form the record could not read (a value that
// merely failed to parse is never replaced by a default). `always` is
// written in any case.
inline void merge_record(Value& object, const PersistedAppSettings::Members& read, std::string_view always) {
  const Value written = read.settings.to_json();
  for (auto it = written.begin(); it != written.end(); ++it) {
    const bool unreadable =
        std::find(read.unreadable.begin(), read.unreadable.end(), it.key()) != read.unreadable.end();
    if (unreadable && it.key() != always) continue;
    object[it.key()] = it.value();
  }
}

inline void emit_settings_changed(const shell::App& app) {
  auto service = app.try_state<AppSettingsService>();
  if (!service) return;
  if (auto settings = service->get_app_settings()) {
    app.emit("app-settings-changed", settings->to_json());
  }
}

inline std::shared_ptr<shell::plugins::autostart::AutoLaunchManager> login_item(const shell::App& app) {
  return app.state<shell::plugins::autostart::AutoLaunchManager>();
}

inline bool valid_text(const std::string& s) { return auth::is_valid_utf8(s); }

// The last account's choices ("intended_autostart", "mixpanel_enabled"),
// kept in the app-state store under `kept_key` for the time when nobody is
// signed in: the signed-out settings object would otherwise speak for
// choices it never made.
inline std::optional<bool> kept_choice(const shell::App& app, const char* kept_key) {
  auto state = app.try_state<services::app_state::PersistedDesktopAppState>();
  if (!state) return std::nullopt;
  auto value = state->get(kept_key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

inline void keep_choice(const shell::App& app, const char* kept_key, bool choice, std::string_view what) {
  auto state = app.try_state<services::app_state::PersistedDesktopAppState>();
  if (!state || kept_choice(app, kept_key) == choice) return;
  if (auto r = state->set(kept_key, choice); !r) {
    log::warn(kTarget, "failed to keep the {} for the signed-out state: {}", what, r.error());
  }
}

inline std::optional<bool> kept_intended_autostart(const shell::App& app) {
  return kept_choice(app, kSignedOutIntendedAutostartKey);
}

inline void keep_intended_autostart(const shell::App& app, bool intended) {
  keep_choice(app, kSignedOutIntendedAutostartKey, intended, "intended autostart");
}

inline void keep_mixpanel_enabled(const shell::App& app, bool enabled) {
  keep_choice(app, kSignedOutMixpanelEnabledKey, enabled, "usage-event choice");
}

}  // namespace palvren::shared::settings_detail
