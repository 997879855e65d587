/*
 * Opens and caches the settings store, picks the settings object for the current user, and reads
 * and changes its members. The two list operations work out a new list and hand it to
 * set_app_setting, which checks the value, writes it into the raw object, saves and sends out the
 * combined settings. They hold the write lock across both their own read and that nested call. For
 * readers, the service joins the stored record with the login item's real state and, while signed
 * out, the usage-event choice kept in the app-state store.
 */
#include "shared/app_settings.hpp"

#include <algorithm>
#include <cctype>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "shared/app_settings_impl.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::shared {
using namespace settings_detail;

namespace {

constexpr const char* kModulePath = "palvren_desktop::shared::app_settings";

// The entries of the list member `key` that can be read, in stored order
// (empty when the member is missing or no list): one unreadable entry must
// not cost the others their place when the list is written back.
template <class T>
std::vector<T> readable_entries(const Value& object, const char* key, bool (*read)(const Value&, T&)) {
  std::vector<T> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    // A fresh item for each entry, since a failed read may have filled part of it. For a list of
    // texts, ["a", 7, "b"] gives "a" and "b".
    T item;
    if (read(entry, item)) out.push_back(std::move(item));
  }
  return out;
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b. The casts matter because tolower is undefined for negative char values.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- store -------------------------------------------------------------------------------

tl::expected<std::shared_ptr<SettingsStore>, std::string> get_settings_store(const shell::App& app) {
  auto c = cell(app);
  {
    // Released while the store is opened, so two first callers may both open it; the first to
    // finish fills the cell. A failure is not cached, so the next call tries again.
    std::lock_guard lock(c->mutex);
    if (c->store) return c->store;
  }
  auto opened = shell::plugins::store::open_store(app, kSettingsFile);
  if (!opened) {
    reporting::report_failure(app, kTarget, kModulePath, "[app_settings] failed to open store",
                              reporting::error_context(opened.error()));
    return tl::unexpected("failed to open store: " + opened.error());
  }
  std::lock_guard lock(c->mutex);
  if (!c->store) c->store = *opened;
  return *opened;
}

// User id "42" gives "user_settings:42". An object already stored there wins, and "appSettings" is
// then left alone. Otherwise a non-empty signed-out object moves to the account, so even a caller
// that just wants to read can change and save the store. The key is returned whether or not
// anything is stored under it.
std::string resolve_settings_key(const shell::App& app, SettingsStore& store) {
  auto user = app.state<auth::AuthManager>()->get_current_user();
  if (!user) return kSignedOutKey;
  std::string key = kUserKeyPrefix + user->id;
  if (store.has(key)) return key;
  auto legacy = store.get(kSignedOutKey);
  if (legacy && legacy->is_object() && !legacy->empty()) {
    log::info(kTarget, "Migrating legacy settings from {} to {}", kSignedOutKey, key);
    store.set(key, *legacy);
    store.remove(kSignedOutKey);
    (void)store.save();
  }
  return key;
}

tl::expected<PersistedAppSettings, std::string> get_persisted_settings(const shell::App& app) {
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  const std::string key = resolve_settings_key(app, **store);
  return PersistedAppSettings::from_store(**store, key);
}

tl::expected<std::optional<Value>, std::string> get_other_setting(const shell::App& app, std::string_view name) {
  // The lookup below returns the raw stored member, without the defaults that the record reader
  // supplies for known keys, so those are refused.
  if (is_member_key(name)) return tl::unexpected("`" + std::string(name) + "` is a known setting");
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  const std::string key = resolve_settings_key(app, **store);
  return (*store)->get_member(key, name);
}

bool read_autostart(const shell::App& app) {
  auto enabled = login_item(app)->is_enabled();
  if (enabled) return *enabled;
  // Callers cannot tell this false from a real one: sync_autostart_setting then calls enable for
  // an intended true and does nothing for an intended false.
  reporting::report_failure(app, kTarget, kModulePath, "failed to read autostart",
                            reporting::error_context(enabled.error().debug()));
  return false;
}

tl::expected<void, std::string> set_app_setting(const shell::App& app, std::string_view key, Value value) {
  auto c = cell(app);
  if (key == "autostart") {
    if (!value.is_boolean()) return tl::unexpected(std::string("autostart must be a boolean"));
    const bool on = value.get<bool>();
    // The login item is switched before anything is stored, so a refused switch leaves the
    // recorded intention as it was.
    auto switched = on ? login_item(app)->enable() : login_item(app)->disable();
    if (!switched) {
      return tl::unexpected(std::string(on ? "failed to enable autostart: " : "failed to disable autostart: ") +
                            switched.error().display());
    }
    auto store = get_settings_store(app);
    if (!store) return tl::unexpected(store.error());
    std::lock_guard write_lock(c->write_mutex);
    const std::string settings_key = resolve_settings_key(app, **store);
    Value object = raw_object(**store, settings_key);
    auto read = PersistedAppSettings::read_members(object);
    read.settings.intended_autostart = on;
    merge_record(object, read, "intended_autostart");
    (*store)->set(settings_key, std::move(object));
    keep_intended_autostart(app, on);
    if (auto saved = (*store)->save(); !saved) return tl::unexpected("failed to save intended autostart: " + saved.error());
    return {};
  }

  if (auto checked = check_member_value(key, value); !checked) return tl::unexpected(checked.error());
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  // A failed save is held here and returned after the event, so the web interface still hears what
  // the settings now read as.
  tl::expected<void, std::string> outcome;
  {
    std::lock_guard write_lock(c->write_mutex);
    const std::string settings_key = resolve_settings_key(app, **store);
    Value object = raw_object(**store, settings_key);
    if (key == "recording_location" && value.is_null()) {
      // With the member gone, the next read gives default_recording_location().
      object.erase(std::string(key));
    } else {
      // The latest choice, signed in or not, is the one a later signed-out
      // time follows.
      if (key == "mixpanel_enabled") keep_mixpanel_enabled(app, value.get<bool>());
      object[std::string(key)] = std::move(value);
    }
    (*store)->set(settings_key, std::move(object));
    if (auto saved = (*store)->save(); !saved) outcome = tl::unexpected("failed to save settings: " + saved.error());
  }
  auto service = app.try_state<AppSettingsService>();
  auto combined = service ? service->get_app_settings() : tl::unexpected(std::string("no settings service"));
  if (combined) {
    app.emit("app-settings-changed", combined->to_json());
  } else {
    reporting::report_failure(app, kTarget, kModulePath, "failed to get app settings", nullptr);
  }
  return outcome;
}

tl::expected<void, std::string> cmd_disable_meeting_detected_app(const shell::App& app, std::string platform) {
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  auto c = cell(app);
  // Taken before the list is read, so no other writer can change it before the new one is stored.
  // set_app_setting locks the same mutex again, which works because it is recursive.
  std::lock_guard write_lock(c->write_mutex);
  const std::string key = resolve_settings_key(app, **store);
  // The stored list as far as it can be read: an unreadable settings object
  // must not turn it into a list that holds only the new entry.
  std::vector<std::string> disabled =
      readable_entries<std::string>(raw_object(**store, key), "meeting_detected_disabled_apps", read_text);
  if (std::find(disabled.begin(), disabled.end(), platform) != disabled.end()) return {};
  disabled.push_back(std::move(platform));
  return set_app_setting(app, "meeting_detected_disabled_apps", Value(disabled));
}

// ---- service -------------------------------------------------------------------------------

tl::expected<CombinedAppSettings, std::string> ShellAppSettingsService::get_app_settings() {
  auto store = get_settings_store(app_);
  if (!store) return tl::unexpected(store.error());
  const std::string key = resolve_settings_key(app_, **store);
  CombinedAppSettings out;
  out.settings = PersistedAppSettings::from_store(**store, key);
  // Signed in, a read also refreshes the kept choice; keep_choice skips the write when it is
  // unchanged. Signed out, the kept choice replaces the value in the returned copy and the stored
  // object is not touched.
  if (key != kSignedOutKey) {
    keep_mixpanel_enabled(app_, out.settings.mixpanel_enabled);
  } else if (auto kept = kept_choice(app_, kSignedOutMixpanelEnabledKey)) {
    out.settings.mixpanel_enabled = *kept;
  }
  out.autostart = read_autostart(app_);
  return out;
}

tl::expected<void, std::string> ShellAppSettingsService::record_known_meeting_app(KnownMeetingApp app) {
  auto store = get_settings_store(app_);
  if (!store) return tl::unexpected(store.error());
  auto c = cell(app_);
  std::lock_guard write_lock(c->write_mutex);
  const std::string key = resolve_settings_key(app_, **store);
  PersistedAppSettings settings = PersistedAppSettings::from_store(**store, key);
  // The fallback record has this switch off too, so a stored value that is not an object also ends
  // here and is not overwritten.
  if (!settings.meeting_detected_notifications) return {};
  // Both lists as far as they can be read: one unreadable entry must not
  // make the next application overwrite the whole list, nor drop the
  // protection of the disabled ones.
  const Value object = raw_object(**store, key);
  settings.meeting_detected_known_apps =
      readable_entries<KnownMeetingApp>(object, "meeting_detected_known_apps", read_known_app);
  settings.meeting_detected_disabled_apps =
      readable_entries<std::string>(object, "meeting_detected_disabled_apps", read_text);

  auto& list = settings.meeting_detected_known_apps;
  auto found = std::find_if(list.begin(), list.end(), [&](const KnownMeetingApp& a) { return a.id == app.id; });
  if (found != list.end()) {
    if (found->label == app.label) return {};
    // A new label goes to every entry with this id, duplicates included, and the order of the list
    // stays.
    for (auto& entry : list) {
      if (entry.id == app.id) entry = app;
    }
  } else {
    // With 100 stored, 100 + 1 - 100 = 1 entry must go; with 5 the result is -94, which needs
    // signed arithmetic and becomes 0 below. Removal starts at the front, as new entries are
    // appended at the back. Disabled applications are passed over, so a list made up of them grows
    // past 100.
    const std::ptrdiff_t excess = static_cast<std::ptrdiff_t>(list.size()) + 1 - 100;
    std::ptrdiff_t to_remove = std::max<std::ptrdiff_t>(excess, 0);
    const auto& disabled = settings.meeting_detected_disabled_apps;
    for (auto it = list.begin(); it != list.end() && to_remove > 0;) {
      const bool protected_app = std::any_of(disabled.begin(), disabled.end(),
                                             [&](const std::string& d) { return ascii_iequals(d, it->id); });
      if (protected_app) {
        ++it;
      } else {
        it = list.erase(it);
        --to_remove;
      }
    }
    list.push_back(std::move(app));
  }
  Value apps = Value::array();
  for (const auto& entry : list) {
    // The JSON library throws when it writes out invalid UTF-8, so one bad name refuses the whole
    // list before anything is stored.
    if (!valid_text(entry.id) || !valid_text(entry.label)) {
      return tl::unexpected(std::string("failed to serialize known meeting apps: invalid UTF-8 in an application name"));
    }
    // Entries that were stored as [id, label] pairs are written back in this object form.
    apps.push_back(Value{{"id", entry.id}, {"label", entry.label}});
  }
  return set_app_setting(app_, "meeting_detected_known_apps", std::move(apps));
}

void register_settings_service(const shell::App& app) {
  app.manage<AppSettingsService>(std::make_shared<ShellAppSettingsService>(app));
  if (auto auth = app.try_state<auth::AuthManager>()) {
    auth->add_user_fetched_step([app](const apis::ApiUser& user) {
      // Done before the event below, so that the event already carries the false. It runs at each
      // user fetch, so a GDPR user's true lasts until the next one.
      if (user.gdpr) (void)set_app_setting(app, "mixpanel_enabled", false);
      emit_settings_changed(app);
      // A first-run default that waited for this profile runs now.
      if (cell(app)->autostart_default_deferred.exchange(false)) {
        if (auto r = ensure_autostart_default_on_first_run(app); !r) {
          log::warn(kTarget, "failed to apply default autostart: {}", r.error());
        }
      }
    });
  }
}

}  // namespace palvren::shared
