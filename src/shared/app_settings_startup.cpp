/*
 * Applies start-up work to the login item and runs two one-time repairs on a settings object. The
 * first-run default switches the login item on and stores a flag; the sync makes the login item
 * follow the stored choice; the repairs turn a stored false back to true. Decisions wait while a
 * profile is still to be loaded, because the settings key depends on the signed-in user. The
 * routines that write a settings object hold the cell's write_mutex from reading it to saving it,
 * and release it before the change is announced.
 */
#include "shared/app_settings.hpp"

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "shared/app_settings_impl.hpp"

namespace palvren::shared {
using namespace settings_detail;

namespace {

constexpr const char* kAutostartFlag = "autostartDefaultApplied";
constexpr const char* kMixpanelFlag = "mixpanelV120RecoveryApplied";
constexpr const char* kToolbarFlag = "showToolbarRecoveryApplied";

// Only a stored boolean true counts; a missing flag or another form, such as the text "true",
// means not yet applied.
bool flag_set(const Value& object, const char* flag) {
  auto it = object.find(flag);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Signed in, or holding a restored refresh token, while the profile is not
// loaded yet: the settings key still says "appSettings", so decisions about
// the login item would be taken on the wrong settings object.
bool profile_pending(const shell::App& app) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth) return false;
  const auth::AuthState state = auth->get_auth_state();
  // A loaded profile settles the key whatever the tokens say. With no user, is_authenticated false
  // and a restored refresh token, the result is still true.
  if (state.current_user) return false;
  return state.is_authenticated || auth->get_refresh_token().has_value();
}

// The stored member, only when it holds a boolean.
std::optional<bool> stored_intended_autostart(const Value& object) {
  auto it = object.find("intended_autostart");
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void track_usage_event(const shell::App& app, const char* name) {
  if (auto tracker = app.try_state<UsageEventTracker>()) {
    tracker->track(name, {"Automation", "Shell"}, std::nullopt);
  } else {
    log::warn(kTarget, "Mixpanel service unavailable, dropping event '{}'", name);
  }
}

}  // namespace

// ---- start-up routines ----------------------------------------------------------------------

tl::expected<void, std::string> ensure_autostart_default_on_first_run(const shell::App& app) {
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  auto c = cell(app);
  // Held from the flag check to the save, so two callers cannot both find the flag missing and
  // apply the default.
  std::unique_lock write_lock(c->write_mutex);
  const std::string key = resolve_settings_key(app, **store);
  Value object = raw_object(**store, key);
  if (flag_set(object, kAutostartFlag)) return {};

  // Applied on this machine before: the flag moves with "appSettings" when
  // that migrates to an account, so any settings object holding it counts.
  for (const auto& stored_key : (*store)->keys()) {
    if (stored_key != kSignedOutKey && !stored_key.starts_with(kUserKeyPrefix)) continue;
    // With user 42 signed in and the flag in "user_settings:7", the default ends here and user
    // 42's object gets no flag.
    if (flag_set(raw_object(**store, stored_key), kAutostartFlag)) return {};
  }

  if (profile_pending(app)) {
    log::info(kTarget, "Deferring autostart default until user profile is loaded");
    // The step added by register_settings_service reads this after a user fetch and calls this
    // function again.
    c->autostart_default_deferred = true;
    return {};
  }
  c->autostart_default_deferred = false;

  if (!read_autostart(app)) {
    if (auto enabled = login_item(app)->enable(); !enabled) {
      // Nothing can be registered here (a build tree): the default waits,
      // unapplied, for a start that can register it.
      if (enabled.error().kind == platform::login_item::LoginItemError::Kind::Unavailable) {
        log::info(kTarget, "autostart default not applied: {}", enabled.error().display());
        return {};
      }
      // The flag is not written yet, so a later call tries again.
      return tl::unexpected("failed to enable autostart: " + enabled.error().display());
    }
  }
  object[kAutostartFlag] = true;
  auto read = PersistedAppSettings::read_members(object);
  read.settings.intended_autostart = true;
  // Naming the key writes true even over a member that could not be read, say the text "yes";
  // other unreadable members stay as stored.
  merge_record(object, read, "intended_autostart");
  (*store)->set(key, std::move(object));
  if (auto saved = (*store)->save(); !saved) return tl::unexpected("failed to save settings: " + saved.error());
  write_lock.unlock();
  emit_settings_changed(app);
  return {};
}

tl::expected<void, std::string> sync_autostart_setting(const shell::App& app) {
  if (profile_pending(app)) {
    log::info(kTarget, "Deferring autostart sync until user profile is loaded");
    return {};
  }
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  const std::string key = resolve_settings_key(app, **store);
  // Only a stored choice moves the login item: a missing or unreadable
  // member, or a settings object of another form, never switches it. While
  // nobody is signed in the last account's choice stands.
  std::optional<bool> intended;
  // Signed out with a kept false, a stored true and the item switched on, intended is false and os
  // is true, so the item is disabled. The stored member decides here only when no choice was kept.
  if (key == kSignedOutKey) intended = kept_intended_autostart(app);
  if (!intended) intended = stored_intended_autostart(raw_object(**store, key));
  if (!intended) return {};
  if (key != kSignedOutKey) keep_intended_autostart(app, *intended);
  const bool os = read_autostart(app);
  if (os == *intended) return {};
  log::info(kTarget, "Autostart mismatch detected: intended={}, OS={}. Syncing OS to match intended.",
            *intended ? "true" : "false", os ? "true" : "false");
  auto switched = *intended ? login_item(app)->enable() : login_item(app)->disable();
  if (!switched) {
    return tl::unexpected(std::string(*intended ? "failed to enable autostart: " : "failed to disable autostart: ") +
                          switched.error().display());
  }
  emit_settings_changed(app);
  return {};
}

namespace {

// The two instances below fill this by position, so the order of the fields matters.
struct Repair {
  const char* deferral_log;
  const char* flag;
  const char* value_key;
  const char* flipped_log;
  const char* save_error;
  const char* usage_event;
  bool skip_gdpr;
};

// Works on the raw object, so it reaches members outside the known sixteen too. A stored
// "show_toolbar" of false becomes true with the flag beside it; if the user then switches it off,
// the next run finds the flag and leaves it.
tl::expected<void, std::string> run_repair(const shell::App& app, const Repair& repair) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth) return {};
  auto user = auth->get_current_user();
  // Neither this path nor the GDPR one writes the flag, so the next call looks at the object
  // again.
  if (!user) {
    log::info(kTarget, "{}", repair.deferral_log);
    return {};
  }
  if (repair.skip_gdpr && user->gdpr) {
    log::info(kTarget, "Skipping mixpanel v1.20 recovery: GDPR user");
    return {};
  }
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  auto c = cell(app);
  std::unique_lock write_lock(c->write_mutex);
  const std::string key = resolve_settings_key(app, **store);
  Value object = raw_object(**store, key);
  if (flag_set(object, repair.flag)) return {};
  bool changed = false;
  if (auto it = object.find(repair.value_key); it != object.end() && it->is_boolean() && !it->get<bool>()) {
    *it = true;
    changed = true;
    log::info(kTarget, "{}", repair.flipped_log);
  }
  // Set even when nothing was flipped, so that a false chosen later is not taken for one to
  // repair.
  object[repair.flag] = true;
  (*store)->set(key, std::move(object));
  if (auto saved = (*store)->save(); !saved) return tl::unexpected(repair.save_error + saved.error());
  write_lock.unlock();
  if (changed) {
    emit_settings_changed(app);
    track_usage_event(app, repair.usage_event);
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> recover_mixpanel_enabled_v120(const shell::App& app) {
  // GDPR users are skipped because the step after a user fetch sets their "mixpanel_enabled" to
  // false, which a flip would contradict.
  static const Repair kRepair{"Deferring mixpanel v1.20 recovery until user profile is loaded",
                              kMixpanelFlag,
                              "mixpanel_enabled",
                              "Mixpanel v1.20 recovery: flipped mixpanel_enabled back to true",
                              "failed to save mixpanel recovery: ",
                              "desktop_mixpanel_v120_recovered",
                              true};
  return run_repair(app, kRepair);
}

tl::expected<void, std::string> recover_show_toolbar(const shell::App& app) {
  static const Repair kRepair{"Deferring show toolbar recovery until user profile is loaded",
                              kToolbarFlag,
                              "show_toolbar",
                              "Show toolbar recovery: flipped show_toolbar back to true",
                              "failed to save show toolbar recovery: ",
                              "desktop_show_toolbar_recovered",
                              false};
  return run_repair(app, kRepair);
}

}  // namespace palvren::shared
