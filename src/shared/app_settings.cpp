#include "shared/app_settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::shared {

namespace {

constexpr const char* kTarget = "palvren_desktop::shared::app_settings";
constexpr const char* kModulePath = "palvren_desktop::shared::app_settings";

constexpr const char* kAutostartFlag = "autostartDefaultApplied";
constexpr const char* kMixpanelFlag = "mixpanelV120RecoveryApplied";
constexpr const char* kToolbarFlag = "showToolbarRecoveryApplied";

constexpr std::string_view kBehaviorNames[] = {"foreground_main", "foreground_toolbar"};
constexpr std::string_view kTimingNames[] = {"at_start", "fifteen_seconds_before", "one_minute_before",
                                             "two_minutes_before"};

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

std::shared_ptr<SettingsStoreCell> cell(const shell::App& app) {
  if (auto c = app.try_state<SettingsStoreCell>()) return c;
  app.manage(std::make_shared<SettingsStoreCell>());  // a racing first caller may win
  return app.state<SettingsStoreCell>();
}

// ---- member readers ---------------------------------------------------------------

bool read_bool(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_text(v, s)) return false;
  out = std::move(s);
  return true;
}

bool read_texts(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string s;
    if (!read_text(e, s)) return false;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

bool read_known_app(const Value& v, KnownMeetingApp& out) {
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

bool read_known_apps(const Value& v, std::vector<KnownMeetingApp>& out) {
  if (!v.is_array()) return false;
  std::vector<KnownMeetingApp> items;
  for (const auto& e : v) {
    KnownMeetingApp app;
    if (!read_known_app(e, app)) return false;
    items.push_back(std::move(app));
  }
  out = std::move(items);
  return true;
}

template <class E, std::size_t N>
bool read_enum(const Value& v, const std::string_view (&names)[N], E& out) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

bool read_path(const Value& v, std::filesystem::path& out) {
  std::string s;
  if (!read_text(v, s)) return false;
  out = s;
  return true;
}

// The sixteen members, in written order.
using MemberReader = bool (*)(const Value&, PersistedAppSettings&);
struct Member {
  const char* key;
  MemberReader read;
};

// What a write of each known key must hand over, for its error text.
const char* expected_form(std::string_view key) {
  if (key == "default_audio_input" || key == "theme") return "a string or null";
  if (key == "recording_location") return "an absolute path to a folder, or null";
  if (key == "meeting_detected_disabled_apps") return "an array of strings";
  if (key == "meeting_detected_known_apps") return "an array of {\"id\", \"label\"} objects";
  if (key == "join_and_start_meeting_notification_behavior") return "\"foreground_main\" or \"foreground_toolbar\"";
  if (key == "join_and_start_meeting_notification_timing") {
    return "\"at_start\", \"fifteen_seconds_before\", \"one_minute_before\" or \"two_minutes_before\"";
  }
  return "a boolean";
}
const Member kMembers[] = {
    {"default_audio_input", [](const Value& v, PersistedAppSettings& s) { return read_optional_text(v, s.default_audio_input); }},
    {"save_recordings_to_computer", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.save_recordings_to_computer); }},
    {"recording_location", [](const Value& v, PersistedAppSettings& s) { return read_path(v, s.recording_location); }},
    {"meeting_detected_notifications", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.meeting_detected_notifications); }},
    {"meeting_detected_disabled_apps", [](const Value& v, PersistedAppSettings& s) { return read_texts(v, s.meeting_detected_disabled_apps); }},
    {"meeting_detected_known_apps", [](const Value& v, PersistedAppSettings& s) { return read_known_apps(v, s.meeting_detected_known_apps); }},
    {"report_ready_notifications", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.report_ready_notifications); }},
    {"join_and_start_meeting_notifications", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.join_and_start_meeting_notifications); }},
    {"join_and_start_meeting_notifications_with_no_attendees", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.join_and_start_meeting_notifications_with_no_attendees); }},
    {"join_and_start_meeting_notification_behavior", [](const Value& v, PersistedAppSettings& s) { return read_enum(v, kBehaviorNames, s.join_and_start_meeting_notification_behavior); }},
    {"join_and_start_meeting_notification_timing", [](const Value& v, PersistedAppSettings& s) { return read_enum(v, kTimingNames, s.join_and_start_meeting_notification_timing); }},
    {"meeting_end_detected_notifications", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.meeting_end_detected_notifications); }},
    {"display_sleep_enabled", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.display_sleep_enabled); }},
    {"mixpanel_enabled", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.mixpanel_enabled); }},
    {"theme", [](const Value& v, PersistedAppSettings& s) { return read_optional_text(v, s.theme); }},
    {"intended_autostart", [](const Value& v, PersistedAppSettings& s) { return read_bool(v, s.intended_autostart); }},
};

bool is_member_key(std::string_view key) {
  return std::any_of(std::begin(kMembers), std::end(kMembers), [&](const Member& m) { return key == m.key; });
}

const Member* find_member(std::string_view key) {
  const auto it = std::find_if(std::begin(kMembers), std::end(kMembers), [&](const Member& m) { return key == m.key; });
  return it == std::end(kMembers) ? nullptr : it;
}

// A recording folder as written by the user: an absolute path; the folder is
// created when missing. A null value removes the setting (the default
// folder applies).
tl::expected<void, std::string> check_recording_location(const Value& value) {
  if (value.is_null()) return {};
  const std::string refused = std::string("invalid value for setting `recording_location`: expected ") +
                              expected_form("recording_location");
  if (!value.is_string()) return tl::unexpected(refused);
  const std::string text = value.get<std::string>();
  if (text.empty() || text.find('\0') != std::string::npos || !auth::is_valid_utf8(text)) return tl::unexpected(refused);
  const std::filesystem::path folder(text);
  if (!folder.is_absolute()) return tl::unexpected(refused);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
      return tl::unexpected("invalid value for setting `recording_location`: " + text + " is not a folder");
    }
    if (!std::filesystem::create_directories(folder, ec) && !std::filesystem::is_directory(folder)) {
      return tl::unexpected("failed to create the recording folder " + text + ": " + ec.message());
    }
  }
  // Finished recordings are moved there: a folder that takes no file would
  // leave them behind where nobody looks.
  const std::filesystem::path probe = folder / (".palvren-write-check-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(fmt::format("invalid value for setting `recording_location`: {} is not writable ({})", text,
                                      std::error_code(errno, std::generic_category()).message()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Refuses a value of the wrong form for one of the sixteen known keys (other
// keys are free-form).
tl::expected<void, std::string> check_member_value(std::string_view key, const Value& value) {
  if (const std::size_t size = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
      size > kMaxSettingValueBytes) {
    return tl::unexpected(fmt::format("invalid value for setting `{}`: it takes {} bytes, more than the {} a setting may take",
                                      key, size, kMaxSettingValueBytes));
  }
  if (key == "recording_location") return check_recording_location(value);
  const Member* member = find_member(key);
  if (!member) return {};
  PersistedAppSettings scratch;
  if (member->read(value, scratch)) {
    if ((key == "default_audio_input" && scratch.default_audio_input && !auth::is_valid_utf8(*scratch.default_audio_input)) ||
        (key == "theme" && scratch.theme && !auth::is_valid_utf8(*scratch.theme))) {
      return tl::unexpected(fmt::format("invalid value for setting `{}`: expected {}", key, expected_form(key)));
    }
    return {};
  }
  return tl::unexpected(fmt::format("invalid value for setting `{}`: expected {}", key, expected_form(key)));
}

}  // namespace

tl::expected<void, std::string> check_stored_settings_entry(std::string_view key, const Value& value) {
  if (key != kSignedOutKey && !key.starts_with(kUserKeyPrefix)) return check_member_value(key, value);
  if (!value.is_object()) {
    return tl::unexpected(fmt::format("invalid value for `{}` of {}: expected an object of settings", key, kSettingsFile));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto checked = check_member_value(it.key(), it.value()); !checked) return checked;
  }
  return {};
}

namespace {

Value raw_object(const SettingsStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->is_object()) return Value::object();
  return std::move(*value);
}

// The entries of the list member `key` that can be read, in stored order
// (empty when the member is missing or no list): one unreadable entry must
// not cost the others their place when the list is written back.
template <class T>
std::vector<T> readable_entries(const Value& object, const char* key, bool (*read)(const Value&, T&)) {
  std::vector<T> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    T item;
    if (read(entry, item)) out.push_back(std::move(item));
  }
  return out;
}

bool flag_set(const Value& object, const char* flag) {
  auto it = object.find(flag);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the record's members into `object`, leaving alone the members the
// stored object holds in a form the record could not read (a value that
// merely failed to parse is never replaced by a default). `always` is
// written in any case.
void merge_record(Value& object, const PersistedAppSettings::Members& read, std::string_view always) {
  const Value written = read.settings.to_json();
  for (auto it = written.begin(); it != written.end(); ++it) {
    const bool unreadable =
        std::find(read.unreadable.begin(), read.unreadable.end(), it.key()) != read.unreadable.end();
    if (unreadable && it.key() != always) continue;
    object[it.key()] = it.value();
  }
}

void emit_settings_changed(const shell::App& app) {
  auto service = app.try_state<AppSettingsService>();
  if (!service) return;
  if (auto settings = service->get_app_settings()) {
    app.emit("app-settings-changed", settings->to_json());
  }
}

std::shared_ptr<shell::plugins::autostart::AutoLaunchManager> login_item(const shell::App& app) {
  return app.state<shell::plugins::autostart::AutoLaunchManager>();
}

// Signed in, or holding a restored refresh token, while the profile is not
// loaded yet: the settings key still says "appSettings", so decisions about
// the login item would be taken on the wrong settings object.
bool profile_pending(const shell::App& app) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth) return false;
  const auth::AuthState state = auth->get_auth_state();
  if (state.current_user) return false;
  return state.is_authenticated || auth->get_refresh_token().has_value();
}

bool valid_text(const std::string& s) { return auth::is_valid_utf8(s); }

// The last account's choices ("intended_autostart", "mixpanel_enabled"),
// kept in the app-state store under `kept_key` for the time when nobody is
// signed in: the signed-out settings object would otherwise speak for
// choices it never made.
std::optional<bool> kept_choice(const shell::App& app, const char* kept_key) {
  auto state = app.try_state<services::app_state::PersistedDesktopAppState>();
  if (!state) return std::nullopt;
  auto value = state->get(kept_key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

void keep_choice(const shell::App& app, const char* kept_key, bool choice, std::string_view what) {
  auto state = app.try_state<services::app_state::PersistedDesktopAppState>();
  if (!state || kept_choice(app, kept_key) == choice) return;
  if (auto r = state->set(kept_key, choice); !r) {
    log::warn(kTarget, "failed to keep the {} for the signed-out state: {}", what, r.error());
  }
}

std::optional<bool> kept_intended_autostart(const shell::App& app) {
  return kept_choice(app, kSignedOutIntendedAutostartKey);
}

void keep_intended_autostart(const shell::App& app, bool intended) {
  keep_choice(app, kSignedOutIntendedAutostartKey, intended, "intended autostart");
}

void keep_mixpanel_enabled(const shell::App& app, bool enabled) {
  keep_choice(app, kSignedOutMixpanelEnabledKey, enabled, "usage-event choice");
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

// ---- records --------------------------------------------------------------------------

std::string_view behavior_name(JoinAndStartMeetingNotificationBehavior b) {
  return kBehaviorNames[static_cast<std::size_t>(b)];
}
std::string_view timing_name(JoinAndStartMeetingNotificationTiming t) { return kTimingNames[static_cast<std::size_t>(t)]; }
int seconds_before(JoinAndStartMeetingNotificationTiming t) {
  constexpr int kSeconds[] = {0, 15, 60, 120};
  return kSeconds[static_cast<std::size_t>(t)];
}

std::filesystem::path default_recording_location() {
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    std::error_code ec;
    home = std::filesystem::temp_directory_path(ec);
    if (ec) home = "/tmp";
  }
  return home / "Documents" / "Palvren";
}

PersistedAppSettings PersistedAppSettings::fallback() {
  PersistedAppSettings s;
  s.save_recordings_to_computer = false;
  s.recording_location.clear();
  s.meeting_detected_notifications = false;
  s.report_ready_notifications = false;
  s.join_and_start_meeting_notifications = false;
  s.join_and_start_meeting_notifications_with_no_attendees = false;
  s.meeting_end_detected_notifications = false;
  s.display_sleep_enabled = false;
  s.mixpanel_enabled = false;
  s.intended_autostart = false;
  return s;
}

PersistedAppSettings::Members PersistedAppSettings::read_members(const Value& object) {
  Members out;
  if (!object.is_object()) return out;
  for (const auto& member : kMembers) {
    auto it = object.find(member.key);
    if (it == object.end()) continue;
    PersistedAppSettings attempt = out.settings;
    if (member.read(*it, attempt)) {
      out.settings = std::move(attempt);
    } else {
      out.unreadable.emplace_back(member.key);
    }
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_member_key(it.key())) out.settings.other[it.key()] = it.value();
  }
  return out;
}

tl::expected<PersistedAppSettings, std::string> PersistedAppSettings::from_json(const Value& object) {
  if (!object.is_object()) return tl::unexpected(std::string("the settings are not an object"));
  auto read = read_members(object);
  if (!read.unreadable.empty()) return tl::unexpected("unreadable settings member `" + read.unreadable.front() + "`");
  return std::move(read.settings);
}

PersistedAppSettings PersistedAppSettings::from_store(const SettingsStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return PersistedAppSettings{};
  if (!value->is_object()) return fallback();
  // Member by member: a member that cannot be read takes its default and
  // costs no other member its value.
  return read_members(*value).settings;
}

Value PersistedAppSettings::to_json() const {
  const std::string location = recording_location.string();
  if (!valid_text(location)) return Value::object();
  Value out = Value::object();
  out["default_audio_input"] = default_audio_input ? Value(*default_audio_input) : Value(nullptr);
  out["save_recordings_to_computer"] = save_recordings_to_computer;
  out["recording_location"] = location;
  out["meeting_detected_notifications"] = meeting_detected_notifications;
  out["meeting_detected_disabled_apps"] = meeting_detected_disabled_apps;
  Value apps = Value::array();
  for (const auto& app : meeting_detected_known_apps) apps.push_back(Value{{"id", app.id}, {"label", app.label}});
  out["meeting_detected_known_apps"] = std::move(apps);
  out["report_ready_notifications"] = report_ready_notifications;
  out["join_and_start_meeting_notifications"] = join_and_start_meeting_notifications;
  out["join_and_start_meeting_notifications_with_no_attendees"] = join_and_start_meeting_notifications_with_no_attendees;
  out["join_and_start_meeting_notification_behavior"] = behavior_name(join_and_start_meeting_notification_behavior);
  out["join_and_start_meeting_notification_timing"] = timing_name(join_and_start_meeting_notification_timing);
  out["meeting_end_detected_notifications"] = meeting_end_detected_notifications;
  out["display_sleep_enabled"] = display_sleep_enabled;
  out["mixpanel_enabled"] = mixpanel_enabled;
  out["theme"] = theme ? Value(*theme) : Value(nullptr);
  out["intended_autostart"] = intended_autostart;
  for (auto it = other.begin(); it != other.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::optional<Value> PersistedAppSettings::other_value(std::string_view key) const {
  auto it = other.find(key);
  if (it == other.end()) return std::nullopt;
  return *it;
}

Value CombinedAppSettings::to_json() const {
  Value out = Value::object();
  out["autostart"] = autostart;
  const Value persisted = settings.to_json();
  for (auto it = persisted.begin(); it != persisted.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- store -------------------------------------------------------------------------------

tl::expected<std::shared_ptr<SettingsStore>, std::string> get_settings_store(const shell::App& app) {
  auto c = cell(app);
  {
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
  if (is_member_key(name)) return tl::unexpected("`" + std::string(name) + "` is a known setting");
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  const std::string key = resolve_settings_key(app, **store);
  return (*store)->get_member(key, name);
}

bool read_autostart(const shell::App& app) {
  auto enabled = login_item(app)->is_enabled();
  if (enabled) return *enabled;
  reporting::report_failure(app, kTarget, kModulePath, "failed to read autostart",
                            reporting::error_context(enabled.error().debug()));
  return false;
}

tl::expected<void, std::string> set_app_setting(const shell::App& app, std::string_view key, Value value) {
  auto c = cell(app);
  if (key == "autostart") {
    if (!value.is_boolean()) return tl::unexpected(std::string("autostart must be a boolean"));
    const bool on = value.get<bool>();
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
  tl::expected<void, std::string> outcome;
  {
    std::lock_guard write_lock(c->write_mutex);
    const std::string settings_key = resolve_settings_key(app, **store);
    Value object = raw_object(**store, settings_key);
    if (key == "recording_location" && value.is_null()) {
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
    for (auto& entry : list) {
      if (entry.id == app.id) entry = app;
    }
  } else {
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
    if (!valid_text(entry.id) || !valid_text(entry.label)) {
      return tl::unexpected(std::string("failed to serialize known meeting apps: invalid UTF-8 in an application name"));
    }
    apps.push_back(Value{{"id", entry.id}, {"label", entry.label}});
  }
  return set_app_setting(app_, "meeting_detected_known_apps", std::move(apps));
}

void register_settings_service(const shell::App& app) {
  app.manage<AppSettingsService>(std::make_shared<ShellAppSettingsService>(app));
  if (auto auth = app.try_state<auth::AuthManager>()) {
    auth->add_user_fetched_step([app](const apis::ApiUser& user) {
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

// ---- start-up routines ----------------------------------------------------------------------

tl::expected<void, std::string> ensure_autostart_default_on_first_run(const shell::App& app) {
  auto store = get_settings_store(app);
  if (!store) return tl::unexpected(store.error());
  auto c = cell(app);
  std::unique_lock write_lock(c->write_mutex);
  const std::string key = resolve_settings_key(app, **store);
  Value object = raw_object(**store, key);
  if (flag_set(object, kAutostartFlag)) return {};

  // Applied on this machine before: the flag moves with "appSettings" when
  // that migrates to an account, so any settings object holding it counts.
  for (const auto& stored_key : (*store)->keys()) {
    if (stored_key != kSignedOutKey && !stored_key.starts_with(kUserKeyPrefix)) continue;
    if (flag_set(raw_object(**store, stored_key), kAutostartFlag)) return {};
  }

  if (profile_pending(app)) {
    log::info(kTarget, "Deferring autostart default until user profile is loaded");
    c->autostart_default_deferred = true;
    return {};
  }
  c->autostart_default_deferred = false;

  if (!read_autostart(app)) {
    if (auto enabled = login_item(app)->enable(); !enabled) {
      return tl::unexpected("failed to enable autostart: " + enabled.error().display());
    }
  }
  object[kAutostartFlag] = true;
  auto read = PersistedAppSettings::read_members(object);
  read.settings.intended_autostart = true;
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

struct Repair {
  const char* deferral_log;
  const char* flag;
  const char* value_key;
  const char* flipped_log;
  const char* save_error;
  const char* usage_event;
  bool skip_gdpr;
};

tl::expected<void, std::string> run_repair(const shell::App& app, const Repair& repair) {
  auto auth = app.try_state<auth::AuthManager>();
  if (!auth) return {};
  auto user = auth->get_current_user();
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
