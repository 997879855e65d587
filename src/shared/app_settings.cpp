/*
 * Converts the application settings between JSON and their typed form, and checks values before
 * they are stored. One table, kMembers, pairs each known key with a reader, and both reading and
 * checking go through it. Reading from the store is lenient: read_members keeps what it can and
 * lists the members it could not read, which from_json turns into an error. Checking runs the same
 * readers on a scratch object, with extra rules for size, text encoding and the recording folder.
 * Keys outside the table are carried along in `other` and written back by to_json.
 */
#include "shared/app_settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/app_settings_impl.hpp"

namespace palvren::shared {
using namespace settings_detail;

namespace {

// A name's position is the numeric value of its enumerator: read_enum casts the index to the enum
// and behavior_name indexes with the enum. Reordering one side alone would change the meaning of
// stored settings.
constexpr std::string_view kBehaviorNames[] = {"foreground_main", "foreground_toolbar"};
// The same rule holds here, and kSeconds in seconds_before follows this order as well.
constexpr std::string_view kTimingNames[] = {"at_start", "fifteen_seconds_before", "one_minute_before",
                                             "two_minutes_before"};

// ---- member readers ---------------------------------------------------------------

bool read_bool(const Value& v, bool& out) {
  // No conversion from other types: 1 or "true" is refused and `out` keeps its value.
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_optional_text(const Value& v, std::optional<std::string>& out) {
  // Null is a valid value here and means unset, unlike a value of the wrong type, which fails.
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
  // Collected aside, so one bad element fails the whole list and leaves `out` as it was.
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string s;
    if (!read_text(e, s)) return false;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

bool read_known_apps(const Value& v, std::vector<KnownMeetingApp>& out) {
  if (!v.is_array()) return false;
  // All or nothing, as in read_texts: a single unreadable entry refuses the array.
  std::vector<KnownMeetingApp> items;
  for (const auto& e : v) {
    KnownMeetingApp app;
    if (!read_known_app(e, app)) return false;
    items.push_back(std::move(app));
  }
  out = std::move(items);
  return true;
}

// Finds the name in the table and casts its index: "one_minute_before" is at index 2 of
// kTimingNames and gives the enumerator with value 2. An unknown name fails and leaves `out`
// unchanged. N is deduced from the table, so the loop bound follows its length.
template <class E, std::size_t N>
bool read_enum(const Value& v, const std::string_view (&names)[N], E& out) {
  std::string name;
  // Two forms name the same value: the plain string "at_start" and the one-key object {"at_start":
  // null}.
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

// Does not ask for an absolute path or an existing folder; check_recording_location does that when
// a value is checked.
bool read_path(const Value& v, std::filesystem::path& out) {
  std::string s;
  if (!read_text(v, s)) return false;
  out = s;
  return true;
}

// The sixteen members, in written order.
using MemberReader = bool (*)(const Value&, PersistedAppSettings&);
// The lambdas in kMembers capture nothing, so they convert to plain function pointers.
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
  // The answer for whatever is not listed above, so a new member that is not a boolean needs its
  // own case.
  return "a boolean";
}
// read_members walks this table in order, which also decides which unreadable member from_json
// names first. A new member needs a row here and a line in to_json; without the row its key would
// be treated as unknown and land in `other`.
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

// Returns a pointer into the static table, valid for the whole run, or null for a key that is not
// in it.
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
  // A NUL inside the text would end the path early in C calls such as open(), so a different
  // folder would be used than the one stored.
  if (text.empty() || text.find('\0') != std::string::npos || !auth::is_valid_utf8(text)) return tl::unexpected(refused);
  const std::filesystem::path folder(text);
  if (!folder.is_absolute()) return tl::unexpected(refused);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    // symlink_status does not follow links, so a dangling link counts as something that exists and
    // is refused here instead of being passed to create_directories.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
      return tl::unexpected("invalid value for setting `recording_location`: " + text + " is not a folder");
    }
    // create_directories also returns false when it had nothing to create, for instance because
    // another process made the folder in between. Only a folder that is still missing is an error.
    if (!std::filesystem::create_directories(folder, ec) && !std::filesystem::is_directory(folder)) {
      return tl::unexpected("failed to create the recording folder " + text + ": " + ec.message());
    }
  }
  // Finished recordings are moved there: a folder that takes no file would
  // leave them behind where nobody looks.
  const std::filesystem::path probe = folder / (".palvren-write-check-" + std::to_string(::getpid()));
  // Creating a file tests the real outcome, including a read-only mount that permission bits would
  // not show. O_EXCL keeps open() from touching a file that already has this name, and the process
  // id in the name keeps two processes apart. The empty file is removed again right away.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(fmt::format("invalid value for setting `recording_location`: {} is not writable ({})", text,
                                      std::error_code(errno, std::generic_category()).message()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

// Lets read_members separate the table's keys from those that go to `other`.
bool settings_detail::is_member_key(std::string_view key) {
  return std::any_of(std::begin(kMembers), std::end(kMembers), [&](const Member& m) { return key == m.key; });
}

// Checks in this order: size for every key, then the folder rules, then the table's reader. The
// value read is thrown away; only success or the error text counts.
tl::expected<void, std::string> settings_detail::check_member_value(std::string_view key, const Value& value) {
  // Measures the compact JSON text, so the string "dark" counts as 6 bytes with its quotes. The
  // `replace` handler matters: by default dump() throws on invalid UTF-8, and this function is
  // meant to return an error text instead.
  if (const std::size_t size = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
      size > kMaxSettingValueBytes) {
    return tl::unexpected(fmt::format("invalid value for setting `{}`: it takes {} bytes, more than the {} a setting may take",
                                      key, size, kMaxSettingValueBytes));
  }
  // Handled before the table because null is allowed here and the disk is involved. A successful
  // check can leave a newly created folder behind.
  if (key == "recording_location") return check_recording_location(value);
  const Member* member = find_member(key);
  // An unknown key passes with only the size limit applied, which matches read_members keeping
  // such keys.
  if (!member) return {};
  PersistedAppSettings scratch;
  if (member->read(value, scratch)) {
    // A further check on top of the reader for the two optional texts. Null leaves the scratch
    // member empty and skips it.
    if ((key == "default_audio_input" && scratch.default_audio_input && !auth::is_valid_utf8(*scratch.default_audio_input)) ||
        (key == "theme" && scratch.theme && !auth::is_valid_utf8(*scratch.theme))) {
      return tl::unexpected(fmt::format("invalid value for setting `{}`: expected {}", key, expected_form(key)));
    }
    return {};
  }
  return tl::unexpected(fmt::format("invalid value for setting `{}`: expected {}", key, expected_form(key)));
}

tl::expected<void, std::string> check_stored_settings_entry(std::string_view key, const Value& value) {
  // The signed-out key and the keys with the user prefix hold a whole object of settings. Any
  // other key is checked as a single setting.
  if (key != kSignedOutKey && !key.starts_with(kUserKeyPrefix)) return check_member_value(key, value);
  if (!value.is_object()) {
    return tl::unexpected(fmt::format("invalid value for `{}` of {}: expected an object of settings", key, kSettingsFile));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Stops at the first member that fails and passes its error on; an empty object is accepted.
    if (auto checked = check_member_value(it.key(), it.value()); !checked) return checked;
  }
  return {};
}

// ---- records --------------------------------------------------------------------------

std::string_view behavior_name(JoinAndStartMeetingNotificationBehavior b) {
  // The argument must be one of the named enumerators, because the cast indexes the table
  // directly. The view points to static text and stays valid.
  return kBehaviorNames[static_cast<std::size_t>(b)];
}
std::string_view timing_name(JoinAndStartMeetingNotificationTiming t) { return kTimingNames[static_cast<std::size_t>(t)]; }
int seconds_before(JoinAndStartMeetingNotificationTiming t) {
  // Parallel to kTimingNames: "one_minute_before" has index 2 and gives 60.
  constexpr int kSeconds[] = {0, 15, 60, 120};
  return kSeconds[static_cast<std::size_t>(t)];
}

std::filesystem::path default_recording_location() {
  std::filesystem::path home;
  // An empty HOME counts as unset; otherwise the result would be the relative path
  // Documents/Palvren. With HOME=/home/user it is /home/user/Documents/Palvren.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    // Copied at once, since getpwuid returns storage that a later call may overwrite.
    home = pw->pw_dir;
  } else {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a last fixed path can still be
    // used.
    home = std::filesystem::temp_directory_path(ec);
    if (ec) home = "/tmp";
  }
  return home / "Documents" / "Palvren";
}

// Used when the stored value exists but is not an object. Every boolean is switched off and the
// folder cleared, while the device, lists, enums and theme keep their defaults. A key missing from
// the store gives the plain defaults instead.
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
  // The result then holds defaults and no unreadable members, so callers that must tell this case
  // apart test for an object first, as from_json and from_store do.
  if (!object.is_object()) return out;
  for (const auto& member : kMembers) {
    auto it = object.find(member.key);
    if (it == object.end()) continue;
    // The reader works on a copy that is taken over only on success. With "mixpanel_enabled":
    // "yes" the copy is discarded, the key is listed as unreadable, and the members read before it
    // keep their values.
    PersistedAppSettings attempt = out.settings;
    if (member.read(*it, attempt)) {
      out.settings = std::move(attempt);
    } else {
      out.unreadable.emplace_back(member.key);
    }
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Kept as raw JSON, so unknown settings survive being read and written again.
    if (!is_member_key(it.key())) out.settings.other[it.key()] = it.value();
  }
  return out;
}

tl::expected<PersistedAppSettings, std::string> PersistedAppSettings::from_json(const Value& object) {
  if (!object.is_object()) return tl::unexpected(std::string("the settings are not an object"));
  auto read = read_members(object);
  // Strict where from_store is lenient: one unreadable member refuses the whole object, and the
  // error names the first in table order.
  if (!read.unreadable.empty()) return tl::unexpected("unreadable settings member `" + read.unreadable.front() + "`");
  return std::move(read.settings);
}

PersistedAppSettings PersistedAppSettings::from_store(const SettingsStore& store, std::string_view key) {
  auto value = store.get(key);
  // Nothing stored under the key yet: the struct's own defaults apply, not fallback().
  if (!value) return PersistedAppSettings{};
  if (!value->is_object()) return fallback();
  // Member by member: a member that cannot be read takes its default and
  // costs no other member its value.
  return read_members(*value).settings;
}

Value PersistedAppSettings::to_json() const {
  const std::string location = recording_location.string();
  // A folder path that fails this test gives an empty object rather than a partial one, so callers
  // can get a result without any members.
  if (!valid_text(location)) return Value::object();
  Value out = Value::object();
  // An unset device is written as an explicit null, which read_optional_text reads back as unset.
  // The theme below works the same way.
  out["default_audio_input"] = default_audio_input ? Value(*default_audio_input) : Value(nullptr);
  out["save_recordings_to_computer"] = save_recordings_to_computer;
  out["recording_location"] = location;
  out["meeting_detected_notifications"] = meeting_detected_notifications;
  out["meeting_detected_disabled_apps"] = meeting_detected_disabled_apps;
  Value apps = Value::array();
  // A list of pairs that start with a string becomes a JSON object, here one with "id" and
  // "label".
  for (const auto& app : meeting_detected_known_apps) apps.push_back(Value{{"id", app.id}, {"label", app.label}});
  out["meeting_detected_known_apps"] = std::move(apps);
  out["report_ready_notifications"] = report_ready_notifications;
  out["join_and_start_meeting_notifications"] = join_and_start_meeting_notifications;
  out["join_and_start_meeting_notifications_with_no_attendees"] = join_and_start_meeting_notifications_with_no_attendees;
  // Written in the plain string form, the first of the two that read_enum accepts.
  out["join_and_start_meeting_notification_behavior"] = behavior_name(join_and_start_meeting_notification_behavior);
  out["join_and_start_meeting_notification_timing"] = timing_name(join_and_start_meeting_notification_timing);
  out["meeting_end_detected_notifications"] = meeting_end_detected_notifications;
  out["display_sleep_enabled"] = display_sleep_enabled;
  out["mixpanel_enabled"] = mixpanel_enabled;
  out["theme"] = theme ? Value(*theme) : Value(nullptr);
  out["intended_autostart"] = intended_autostart;
  // read_members puts no key of the table into `other`, so for settings read that way this
  // replaces none of the members above.
  for (auto it = other.begin(); it != other.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::optional<Value> PersistedAppSettings::other_value(std::string_view key) const {
  auto it = other.find(key);
  // nullopt means the key is absent; a stored null comes back as a JSON null.
  if (it == other.end()) return std::nullopt;
  return *it;
}

Value CombinedAppSettings::to_json() const {
  Value out = Value::object();
  out["autostart"] = autostart;
  const Value persisted = settings.to_json();
  // The settings are laid flat beside "autostart", not nested. If the settings come back empty,
  // "autostart" is the only member.
  for (auto it = persisted.begin(); it != persisted.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace palvren::shared
