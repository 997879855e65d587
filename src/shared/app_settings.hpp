#pragma once
// The user's application settings, in the key-value store file
// "app_settings.json": one settings object per account that has signed in on
// the machine ("user_settings:<user id>") and one for the time when nobody is
// signed in ("appSettings"). Settings saved before the first sign-in move to
// that account's key. The web interface sees CombinedAppSettings: the stored
// record plus the login item's real state.
//
// Read-modify-write sequences on a settings object are serialised per
// application, so two writers of different keys never lose each other's
// change.
//
// The start-up routines of the login item and the one-time repairs live here
// too (ensure_autostart_default_on_first_run, sync_autostart_setting,
// recover_mixpanel_enabled_v120, recover_show_toolbar).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::shell::plugins::store {
class Store;
}

namespace palvren::shared {

using Value = nlohmann::ordered_json;
using SettingsStore = shell::plugins::store::Store;

inline constexpr const char* kSettingsFile = "app_settings.json";
inline constexpr const char* kSignedOutKey = "appSettings";
inline constexpr const char* kUserKeyPrefix = "user_settings:";
// App-state keys of the last account's "intended_autostart" and
// "mixpanel_enabled", which stand for the signed-out state.
inline constexpr const char* kSignedOutIntendedAutostartKey = "signed_out_intended_autostart";
inline constexpr const char* kSignedOutMixpanelEnabledKey = "signed_out_mixpanel_enabled";

struct KnownMeetingApp {
  std::string id;
  std::string label;
  bool operator==(const KnownMeetingApp&) const = default;
};

enum class JoinAndStartMeetingNotificationBehavior { ForegroundMain, ForegroundToolbar };
enum class JoinAndStartMeetingNotificationTiming { AtStart, FifteenSecondsBefore, OneMinuteBefore, TwoMinutesBefore };

std::string_view behavior_name(JoinAndStartMeetingNotificationBehavior b);
std::string_view timing_name(JoinAndStartMeetingNotificationTiming t);
// 0, 15, 60, 120.
int seconds_before(JoinAndStartMeetingNotificationTiming t);

// home + "Documents" + "Palvren"; the temporary folder stands in for the home
// folder when none is known.
std::filesystem::path default_recording_location();

struct PersistedAppSettings {
  std::optional<std::string> default_audio_input;
  bool save_recordings_to_computer = false;
  std::filesystem::path recording_location = default_recording_location();
  bool meeting_detected_notifications = true;
  std::vector<std::string> meeting_detected_disabled_apps;
  std::vector<KnownMeetingApp> meeting_detected_known_apps;
  bool report_ready_notifications = true;
  bool join_and_start_meeting_notifications = true;
  bool join_and_start_meeting_notifications_with_no_attendees = true;
  JoinAndStartMeetingNotificationBehavior join_and_start_meeting_notification_behavior =
      JoinAndStartMeetingNotificationBehavior::ForegroundMain;
  JoinAndStartMeetingNotificationTiming join_and_start_meeting_notification_timing =
      JoinAndStartMeetingNotificationTiming::OneMinuteBefore;
  bool meeting_end_detected_notifications = true;
  bool display_sleep_enabled = true;
  bool mixpanel_enabled = true;
  std::optional<std::string> theme;
  bool intended_autostart = true;
  // Every other member of the settings object, in stored order.
  Value other = Value::object();

  // What readers get when the stored object cannot be read: every boolean
  // false, empty location and lists, no texts.
  static PersistedAppSettings fallback();

  // The result of reading member by member: what parsed, defaults for the
  // rest, and the keys whose stored value could not be read.
  struct Members;
  static Members read_members(const Value& object);
  // All or nothing: an error naming the first unreadable key.
  static tl::expected<PersistedAppSettings, std::string> from_json(const Value& object);
  // The record under `key` (missing: an empty object), read member by
  // member: an unreadable member takes its default alone. The fallback
  // record when the value is not an object.
  static PersistedAppSettings from_store(const SettingsStore& store, std::string_view key);

  // The sixteen keys in order, then the other members; an empty object when
  // the location is not valid text.
  Value to_json() const;
  // A member kept among the other keys ("show_toolbar", ...).
  std::optional<Value> other_value(std::string_view key) const;

  bool operator==(const PersistedAppSettings&) const = default;
};

struct PersistedAppSettings::Members {
  PersistedAppSettings settings;
  std::vector<std::string> unreadable;
};

struct CombinedAppSettings {
  bool autostart = false;  // the login item as the system reports it
  PersistedAppSettings settings;
  // "autostart" first, then the persisted record's members.
  Value to_json() const;
};

// The settings service: the settings as the web interface sees them, and the
// meeting applications that meeting detection has seen.
class AppSettingsService {
 public:
  virtual ~AppSettingsService() = default;
  // While nobody is signed in, "mixpanel_enabled" is the last account's
  // choice (kept in the app-state store) where one is known: the instance
  // that checks for updates runs signed out, and a sign-out must not send
  // usage events for a user who switched them off.
  virtual tl::expected<CombinedAppSettings, std::string> get_app_settings() = 0;
  virtual tl::expected<void, std::string> record_known_meeting_app(KnownMeetingApp app) = 0;
};

class ShellAppSettingsService final : public AppSettingsService {
 public:
  explicit ShellAppSettingsService(shell::App app) : app_(std::move(app)) {}
  tl::expected<CombinedAppSettings, std::string> get_app_settings() override;
  tl::expected<void, std::string> record_known_meeting_app(KnownMeetingApp app) override;

 private:
  shell::App app_;
};

// Registers a ShellAppSettingsService as the shared AppSettingsService and,
// when an AuthManager is registered, the two steps that follow each user
// fetch (a GDPR user's "mixpanel_enabled" is set to false; then
// "app-settings-changed").
void register_settings_service(const shell::App& app);

// The usage-event queue as the repairs see it: the usage-event service
// registers itself under this type. Without it events are dropped with the
// warning "Mixpanel service unavailable, dropping event '{}'".
class UsageEventTracker {
 public:
  virtual ~UsageEventTracker() = default;
  // `tags` are "Automation", "Interaction", "Shell" or "View".
  virtual void track(std::string name, std::vector<std::string> tags,
                     std::optional<nlohmann::ordered_json> properties) = 0;
};

// ---- store operations ------------------------------------------------------------
tl::expected<std::shared_ptr<SettingsStore>, std::string> get_settings_store(const shell::App& app);
std::string resolve_settings_key(const shell::App& app, SettingsStore& store);
tl::expected<PersistedAppSettings, std::string> get_persisted_settings(const shell::App& app);
// One setting outside the known keys, as get_persisted_settings(app)->
// other_value(name) gives it, without reading the whole object: for a
// value read many times a second.
tl::expected<std::optional<Value>, std::string> get_other_setting(const shell::App& app, std::string_view name);
// A value of the wrong form for one of the sixteen known keys is refused
// ("invalid value for setting `<key>`: expected ...") and nothing is
// written; other keys take any value. "recording_location" must be an
// absolute path of a folder (created when missing), or null to remove it.
tl::expected<void, std::string> set_app_setting(const shell::App& app, std::string_view key, Value value);
// The largest value one setting may hold, as JSON text.
inline constexpr std::size_t kMaxSettingValueBytes = 64 * 1024;
// The checks set_app_setting applies, for an entry written straight into
// "app_settings.json" (a page's store write): a settings object's members
// each pass them; any other key's value is held to the size of a setting.
tl::expected<void, std::string> check_stored_settings_entry(std::string_view key, const Value& value);
// The command of the same name: adds `platform` to
// "meeting_detected_disabled_apps" unless it is there (exact comparison).
tl::expected<void, std::string> cmd_disable_meeting_detected_app(const shell::App& app, std::string platform);

// The login item's state; a failed read is logged and reported and counts
// as disabled.
bool read_autostart(const shell::App& app);

// ---- start-up routines --------------------------------------------------------------
// The login item follows a stored "intended_autostart" only: a missing or
// unreadable one switches nothing. Signed out, the last account's choice
// (kept in the app-state store) stands, so a sign-out or a refused refresh
// never turns back on a login item the user switched off. A first-run
// default that waited for the profile runs once the profile is fetched.
tl::expected<void, std::string> ensure_autostart_default_on_first_run(const shell::App& app);
tl::expected<void, std::string> sync_autostart_setting(const shell::App& app);
tl::expected<void, std::string> recover_mixpanel_enabled_v120(const shell::App& app);
tl::expected<void, std::string> recover_show_toolbar(const shell::App& app);

}  // namespace palvren::shared
