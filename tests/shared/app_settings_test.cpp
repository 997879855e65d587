#include "shared/app_settings.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "auth/accounts_fixture.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace {

using palvren::auth::AuthTokens;
using palvren::platform::login_item::LoginItemError;
using palvren::platform::login_item::SimulatedLoginItem;
using palvren::shared::PersistedAppSettings;
using palvren::shared::Value;
using palvren::testing::AccountsApp;
using palvren::testing::EnvVar;
using palvren::testing::make_user;
namespace shared = palvren::shared;

class RecordingTracker final : public shared::UsageEventTracker {
 public:
  void track(std::string name, std::vector<std::string> tags, std::optional<nlohmann::ordered_json>) override {
    events.push_back(name + ":" + tags.at(0) + "," + tags.at(1));
  }
  std::vector<std::string> events;
};

class AppSettingsTest : public ::testing::Test {
 protected:
  explicit AppSettingsTest(AccountsApp::Shared shared = {}) : app_(std::make_unique<AccountsApp>(std::move(shared))) {
    start();
  }
  void start() {
    shared::register_settings_service(app());
    app().manage<shared::UsageEventTracker>(tracker_);
  }
  void restart() {
    auto parts = app_->shared();
    app_.reset();
    app_ = std::make_unique<AccountsApp>(parts);
    tracker_ = std::make_shared<RecordingTracker>();
    start();
  }
  palvren::shell::App& app() { return app_->app(); }
  std::shared_ptr<palvren::shell::plugins::store::Store> store() { return shared::get_settings_store(app()).value(); }
  Value stored(const std::string& key) { return store()->get(key).value_or(Value()); }
  void put(const std::string& key, Value value) { store()->set(key, std::move(value)); }
  void sign_in_user(std::string id, bool gdpr = false) {
    app_->auth().set_tokens(AuthTokens{"a", "r-" + id});
    app_->auth().set_current_user(make_user(std::move(id), gdpr));
  }

  EnvVar keyring_ = EnvVar::unset("DISABLE_KEYRING");
  std::unique_ptr<AccountsApp> app_;
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
};

TEST(PersistedAppSettings, ReadsMembersInTheirAcceptedFormsAndFallsBackWhenAnyIsWrong) {
  const PersistedAppSettings defaults = PersistedAppSettings::read_members(Value::object()).settings;
  EXPECT_TRUE(defaults.meeting_detected_notifications && defaults.intended_autostart && defaults.mixpanel_enabled);
  EXPECT_FALSE(defaults.save_recordings_to_computer);
  EXPECT_EQ(defaults.recording_location, shared::default_recording_location());
  EXPECT_EQ(defaults.recording_location.filename(), "Palvren");

  auto read = PersistedAppSettings::from_json(Value::parse(
      R"({"show_toolbar":false,"join_and_start_meeting_notification_behavior":{"foreground_toolbar":null},
          "meeting_detected_known_apps":[["us.zoom","Zoom"],{"label":"Teams","id":"teams"}],"theme":null})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->join_and_start_meeting_notification_behavior,
            shared::JoinAndStartMeetingNotificationBehavior::ForegroundToolbar);
  EXPECT_EQ(read->meeting_detected_known_apps,
            (std::vector<shared::KnownMeetingApp>{{"us.zoom", "Zoom"}, {"teams", "Teams"}}));
  const Value written = read->to_json();
  EXPECT_EQ(written.size(), 17u);
  EXPECT_EQ((--written.end()).key(), "show_toolbar");
  EXPECT_EQ(written["join_and_start_meeting_notification_timing"], "one_minute_before");
  EXPECT_EQ(written["meeting_detected_known_apps"][0], Value::parse(R"({"id":"us.zoom","label":"Zoom"})"));

  for (const char* bad : {R"({"theme":5})", R"({"join_and_start_meeting_notification_timing":60})",
                          R"({"meeting_detected_known_apps":[{"id":"x"}]})", R"({"meeting_detected_known_apps":[["x"]]})",
                          R"({"mixpanel_enabled":"true"})"}) {
    EXPECT_FALSE(PersistedAppSettings::from_json(Value::parse(bad))) << bad;
  }
  const auto members = PersistedAppSettings::read_members(Value::parse(R"({"theme":5,"mixpanel_enabled":false})"));
  EXPECT_EQ(members.unreadable, std::vector<std::string>{"theme"});
  EXPECT_FALSE(members.settings.mixpanel_enabled);
}

TEST_F(AppSettingsTest, UnreadableStoredValuesGiveTheFallbackRecord) {
  put("appSettings", "a string");
  auto fallback = shared::get_persisted_settings(app()).value();
  EXPECT_EQ(fallback, PersistedAppSettings::fallback());
  EXPECT_FALSE(fallback.meeting_detected_notifications);
  EXPECT_TRUE(fallback.recording_location.empty());
}

TEST_F(AppSettingsTest, OneUnreadableMemberCostsOnlyItself) {
  app_->login_item().set_enabled(true);
  put("appSettings", Value::parse(R"({"theme":5,"report_ready_notifications":false,"recording_location":"/r",
                                      "join_and_start_meeting_notification_timing":60,"intended_autostart":true,
                                      "mixpanel_enabled":"yes","show_toolbar":false})"));
  const auto read = shared::get_persisted_settings(app()).value();
  EXPECT_EQ(read.theme, std::nullopt);                                    // unreadable: its default
  EXPECT_EQ(read.mixpanel_enabled, true);                                 // unreadable: its default
  EXPECT_EQ(read.join_and_start_meeting_notification_timing,
            shared::JoinAndStartMeetingNotificationTiming::OneMinuteBefore);  // unreadable: its default
  EXPECT_FALSE(read.report_ready_notifications);                          // every other member keeps its value
  EXPECT_EQ(read.recording_location, std::filesystem::path("/r"));
  EXPECT_TRUE(read.meeting_detected_notifications);
  EXPECT_EQ(read.other_value("show_toolbar"), Value(false));
  ASSERT_TRUE(shared::sync_autostart_setting(app()));
  EXPECT_TRUE(app_->login_item().enabled());

  // A garbage login-item choice switches nothing, either way.
  for (bool os : {true, false}) {
    app_->login_item().set_enabled(os);
    put("appSettings", Value::parse(R"({"intended_autostart":"no"})"));
    ASSERT_TRUE(shared::sync_autostart_setting(app()));
    EXPECT_EQ(app_->login_item().enabled(), os);
  }
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), 0u);
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Disable), 0u);
}

TEST_F(AppSettingsTest, OneOtherSettingReadsAsTheWholeRecordGivesIt) {
  const std::vector<std::pair<std::string, std::optional<Value>>> stored_forms = {
      {"nothing stored", std::nullopt},
      {"not an object", Value("on")},
      {"no such member", Value::parse(R"({"theme":"dark"})")},
      {"a boolean", Value::parse(R"({"theme":5,"show_toolbar":false})")},
      {"a text", Value::parse(R"({"show_toolbar":"false"})")},
  };
  for (const auto& [name, form] : stored_forms) {
    if (form) put("appSettings", *form);
    const auto whole = shared::get_persisted_settings(app()).value().other_value("show_toolbar");
    EXPECT_EQ(shared::get_other_setting(app(), "show_toolbar").value(), whole) << name;
  }
  EXPECT_EQ(shared::get_other_setting(app(), "theme").error(), "`theme` is a known setting");
  sign_in_user("7");
  put("user_settings:7", Value::parse(R"({"show_toolbar":true})"));
  EXPECT_EQ(shared::get_other_setting(app(), "show_toolbar").value(), Value(true)) << "the account's own settings";
}

TEST_F(AppSettingsTest, WritesOfTheWrongFormForAKnownKeyAreRefused) {
  const auto folder = app_->home().path() / "Recordings" / "kept";
  const auto file = app_->home().write_file("a-file", "x");
  struct Case {
    const char* key;
    Value value;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"mixpanel_enabled", "false", "invalid value for setting `mixpanel_enabled`: expected a boolean"},
      {"intended_autostart", 1, "invalid value for setting `intended_autostart`: expected a boolean"},
      {"theme", 5, "invalid value for setting `theme`: expected a string or null"},
      {"theme", nullptr, std::nullopt},
      {"default_audio_input", "mic-1", std::nullopt},
      {"meeting_detected_disabled_apps", Value::parse(R"(["zoom",1])"),
       "invalid value for setting `meeting_detected_disabled_apps`: expected an array of strings"},
      {"meeting_detected_known_apps", Value::parse(R"([{"id":"x"}])"),
       "invalid value for setting `meeting_detected_known_apps`: expected an array of {\"id\", \"label\"} objects"},
      {"join_and_start_meeting_notification_timing", 60,
       "invalid value for setting `join_and_start_meeting_notification_timing`: expected \"at_start\", "
       "\"fifteen_seconds_before\", \"one_minute_before\" or \"two_minutes_before\""},
      {"join_and_start_meeting_notification_behavior", "foreground_toolbar", std::nullopt},
      {"recording_location", "relative/dir",
       "invalid value for setting `recording_location`: expected an absolute path to a folder, or null"},
      {"recording_location", 3, "invalid value for setting `recording_location`: expected an absolute path to a folder, or null"},
      {"recording_location", "", "invalid value for setting `recording_location`: expected an absolute path to a folder, or null"},
      {"recording_location", file.string(),
       "invalid value for setting `recording_location`: " + file.string() + " is not a folder"},
      {"recording_location", folder.string(), std::nullopt},
      {"show_toolbar", "anything goes", std::nullopt},  // not a known key: free-form
      // Every value is held to the size of a setting, known key or not.
      {"show_toolbar", std::string(9u << 20, 'x'),
       "invalid value for setting `show_toolbar`: it takes 9437186 bytes, more than the 65536 a setting may take"},
      {"theme", std::string(9u << 20, 'x'),
       "invalid value for setting `theme`: it takes 9437186 bytes, more than the 65536 a setting may take"},
  };
  for (const auto& c : cases) {
    const Value before = stored("appSettings");
    const auto events = app_->events().count("app-settings-changed");
    auto result = shared::set_app_setting(app(), c.key, c.value);
    if (c.error) {
      ASSERT_FALSE(result) << c.key << " " << c.value.dump();
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(stored("appSettings"), before) << c.key;
      EXPECT_EQ(app_->events().count("app-settings-changed"), events) << c.key;
    } else {
      ASSERT_TRUE(result) << c.key << ": " << result.error();
      EXPECT_EQ(stored("appSettings")[c.key], c.value) << c.key;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(shared::get_persisted_settings(app())->recording_location, folder);
  ASSERT_TRUE(shared::set_app_setting(app(), "recording_location", nullptr));  // back to the default
  EXPECT_FALSE(stored("appSettings").contains("recording_location"));
  EXPECT_EQ(shared::get_persisted_settings(app())->recording_location, shared::default_recording_location());
}

// Runs `body` on a thread of its own that the file permissions bind, also
// when the tests run as root (the thread drops the capabilities that pass
// over them; capabilities are per thread).
void bound_by_file_permissions(const std::function<void()>& body) {
  std::thread thread([&body] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    body();
  });
  thread.join();
}

TEST_F(AppSettingsTest, ARecordingFolderThatTakesNoFileIsRefused) {
  const auto folder = app_->home().path() / "Recordings" / "read-only";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  bound_by_file_permissions([&] {
    const Value before = stored("appSettings");
    auto refused = shared::set_app_setting(app(), "recording_location", folder.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid value for setting `recording_location`: " + folder.string() + " is not writable (Permission denied)");
    EXPECT_EQ(stored("appSettings"), before);
  });
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_TRUE(shared::set_app_setting(app(), "recording_location", folder.string()));
  EXPECT_TRUE(std::filesystem::is_empty(folder));  // the check leaves nothing behind
  EXPECT_EQ(shared::get_persisted_settings(app())->recording_location, folder);
}

TEST_F(AppSettingsTest, SettingsSavedBeforeTheFirstSignInMoveToTheAccountOnce) {
  put("appSettings", Value::parse(R"({"theme":"dark"})"));
  sign_in_user("42");
  EXPECT_EQ(shared::resolve_settings_key(app(), *store()), "user_settings:42");
  EXPECT_EQ(stored("user_settings:42"), Value::parse(R"({"theme":"dark"})"));
  EXPECT_FALSE(store()->has("appSettings"));
  EXPECT_TRUE(app_->logs().contains("Migrating legacy settings from appSettings to user_settings:42"));
  EXPECT_NE(app_->home().read_file(app_->home().app_data_dir() / "app_settings.json")->find("user_settings:42"),
            std::string::npos);

  for (Value legacy : {Value::object(), Value(5)}) {
    put("appSettings", legacy);
    app_->auth().set_current_user(make_user("43"));
    EXPECT_EQ(shared::resolve_settings_key(app(), *store()), "user_settings:43");
    EXPECT_FALSE(store()->has("user_settings:43"));
    EXPECT_EQ(stored("appSettings"), legacy);
  }
}

TEST_F(AppSettingsTest, GeneralWritesSaveAndEmitTheCombinedSettings) {
  put("appSettings", "not an object");
  ASSERT_TRUE(shared::set_app_setting(app(), "Autostart", true));
  EXPECT_EQ(stored("appSettings"), Value::parse(R"({"Autostart":true})"));
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), 0u);
  auto event = app_->events().last("app-settings-changed");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["autostart"], false);
  EXPECT_EQ(event->payload["Autostart"], true);
  // The payload is read by member name above; the order of the members is
  // the record's own, autostart first.
  EXPECT_EQ(app().state<shared::AppSettingsService>()->get_app_settings()->to_json().begin().key(), "autostart");
}

TEST_F(AppSettingsTest, TheAutostartPathSwitchesTheLoginItemAndNeverWritesDefaultsOverUnreadableMembers) {
  EXPECT_EQ(shared::set_app_setting(app(), "autostart", "yes").error(), "autostart must be a boolean");
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), 0u);

  put("appSettings", Value::parse(R"({"theme":5,"custom":{"k":1},"mixpanel_enabled":false})"));
  ASSERT_TRUE(shared::set_app_setting(app(), "autostart", true));
  EXPECT_TRUE(app_->login_item().enabled());
  const Value object = stored("appSettings");
  EXPECT_EQ(object["intended_autostart"], true);
  EXPECT_EQ(object["theme"], 5);                // kept as stored, not replaced by a fallback
  EXPECT_EQ(object["mixpanel_enabled"], false);  // a readable member keeps its value
  EXPECT_EQ(object["report_ready_notifications"], true);
  EXPECT_EQ(object["custom"], Value::parse(R"({"k":1})"));
  EXPECT_EQ(app_->events().count("app-settings-changed"), 0u);

  app_->login_item().set_failure(SimulatedLoginItem::Op::Disable, LoginItemError{LoginItemError::Kind::Other, "no"});
  EXPECT_EQ(shared::set_app_setting(app(), "autostart", false).error(), "failed to disable autostart: no");
  EXPECT_EQ(stored("appSettings")["intended_autostart"], true);
}

TEST_F(AppSettingsTest, KnownMeetingAppsAreMergedAndKeptNearOneHundred) {
  auto service = app().state<shared::AppSettingsService>();
  Value apps = Value::array();
  for (int i = 0; i < 100; ++i) apps.push_back({{"id", "app" + std::to_string(i)}, {"label", "L"}});
  put("appSettings", {{"meeting_detected_known_apps", apps}, {"meeting_detected_disabled_apps", {"APP0"}}});

  ASSERT_TRUE(service->record_known_meeting_app({"new", "New"}));
  auto list = stored("appSettings")["meeting_detected_known_apps"];
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["id"], "app0");  // disabled in other letter case: protected
  EXPECT_EQ(list[1]["id"], "app2");
  EXPECT_EQ(list[99]["id"], "new");

  const auto events = app_->events().count("app-settings-changed");
  ASSERT_TRUE(service->record_known_meeting_app({"new", "New"}));
  EXPECT_EQ(app_->events().count("app-settings-changed"), events);
  ASSERT_TRUE(service->record_known_meeting_app({"app5", "Relabelled"}));
  list = stored("appSettings")["meeting_detected_known_apps"];
  EXPECT_EQ(list[4], Value::parse(R"({"id":"app5","label":"Relabelled"})"));
  EXPECT_EQ(list.size(), 100u);

  Value all_disabled = Value::array();
  for (int i = 0; i < 100; ++i) all_disabled.push_back("app" + std::to_string(i));
  put("appSettings", {{"meeting_detected_known_apps", apps}, {"meeting_detected_disabled_apps", all_disabled}});
  ASSERT_TRUE(service->record_known_meeting_app({"Zoom", "Zoom"}));
  EXPECT_EQ(stored("appSettings")["meeting_detected_known_apps"].size(), 101u);

  put("appSettings", {{"meeting_detected_notifications", false}});
  ASSERT_TRUE(service->record_known_meeting_app({"x", "X"}));
  EXPECT_FALSE(stored("appSettings").contains("meeting_detected_known_apps"));
}

// One stored entry that cannot be read costs only itself: the next recorded
// application joins the readable entries, and a disabled application keeps
// its protection, in the file on disk.
TEST_F(AppSettingsTest, AnUnreadableListEntryCostsOnlyItselfWhenAnAppIsRecorded) {
  Value hundred = Value::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"id", "app" + std::to_string(i)}, {"label", "L"}});
  Value evicted = hundred;
  evicted.erase(1);  // app0 is disabled: the next oldest goes
  evicted.push_back({{"id", "slack"}, {"label", "Slack"}});
  struct Case {
    const char* name;
    Value stored;
    Value known_after;
  };
  const Case cases[] = {
      {"an entry without a label",
       Value::parse(R"({"meeting_detected_known_apps":[{"id":"zoom","label":"Zoom"},{"id":"teams","label":"Teams"},
                        {"id":"broken"}]})"),
       Value::parse(R"([{"id":"zoom","label":"Zoom"},{"id":"teams","label":"Teams"},{"id":"slack","label":"Slack"}])")},
      {"entries of other forms",
       Value::parse(R"({"meeting_detected_known_apps":[["zoom","Zoom"],5,["x"],{"id":"teams","label":"Teams"}]})"),
       Value::parse(R"([{"id":"zoom","label":"Zoom"},{"id":"teams","label":"Teams"},{"id":"slack","label":"Slack"}])")},
      {"a disabled list with an unreadable entry",
       {{"meeting_detected_known_apps", hundred}, {"meeting_detected_disabled_apps", Value::parse(R"(["APP0",7])")}},
       evicted},
  };
  const auto file = app_->home().app_data_dir() / "app_settings.json";
  for (const auto& c : cases) {
    restart();  // the file is read when the store first opens
    app_->home().write_file(file, Value{{"appSettings", c.stored}}.dump());
    ASSERT_TRUE(app().state<shared::AppSettingsService>()->record_known_meeting_app({"slack", "Slack"})) << c.name;
    const Value on_disk = Value::parse(app_->home().read_file(file).value());
    EXPECT_EQ(on_disk["appSettings"]["meeting_detected_known_apps"], c.known_after) << c.name;
  }
}

TEST_F(AppSettingsTest, DisablingAnAppKeepsTheStoredListEvenWhenAnotherMemberIsUnreadable) {
  put("appSettings", Value::parse(R"({"theme":5,"meeting_detected_disabled_apps":["zoom"]})"));
  ASSERT_TRUE(shared::cmd_disable_meeting_detected_app(app(), "Zoom"));
  ASSERT_TRUE(shared::cmd_disable_meeting_detected_app(app(), "zoom"));
  EXPECT_EQ(stored("appSettings")["meeting_detected_disabled_apps"], Value::parse(R"(["zoom","Zoom"])"));
  EXPECT_EQ(stored("appSettings")["theme"], 5);
}

TEST_F(AppSettingsTest, EveryFetchOfAGdprUserSwitchesUsageEventsOff) {
  put("user_settings:7", {{"mixpanel_enabled", true}});
  app_->user_api().reply_with(make_user("7", true));
  app_->auth().set_tokens(AuthTokens{"a", "r"});
  app_->settle();
  EXPECT_EQ(stored("user_settings:7")["mixpanel_enabled"], false);
  EXPECT_EQ(app_->events().last("app-settings-changed")->payload["mixpanel_enabled"], false);
}

TEST_F(AppSettingsTest, SyncBringsTheLoginItemInLineWithTheIntendedState) {
  struct Case {
    std::optional<bool> os;  // nullopt: the read fails
    bool intended;
    bool enabled_after;
    bool event;
  };
  const Case cases[] = {{true, true, true, false},  {true, false, false, true},  {false, true, true, true},
                        {false, false, false, false}, {std::nullopt, true, true, true}, {std::nullopt, false, false, false}};
  for (const auto& c : cases) {
    app_->events().clear();
    app_->login_item().set_failure(SimulatedLoginItem::Op::IsEnabled, std::nullopt);
    app_->login_item().set_enabled(c.os.value_or(false));
    if (!c.os) {
      app_->login_item().set_failure(SimulatedLoginItem::Op::IsEnabled, LoginItemError{LoginItemError::Kind::Io, "x"});
    }
    put("appSettings", {{"intended_autostart", c.intended}});
    const auto reports = app_->reporter().reports().size();
    ASSERT_TRUE(shared::sync_autostart_setting(app()));
    EXPECT_EQ(app_->login_item().enabled(), c.enabled_after);
    EXPECT_EQ(app_->events().count("app-settings-changed"), c.event ? 1u : 0u);
    EXPECT_EQ(app_->reporter().reports().size(), reports + (c.os ? 0 : (c.event ? 2 : 1)));
  }
  ASSERT_FALSE(app_->reporter().reports().empty());
  EXPECT_EQ(app_->reporter().reports().back().fingerprint,
            (std::vector<std::string>{"palvren_desktop::shared::app_settings", "failed to read autostart"}));
}

// Sign-out, sign-in, a refresh that ends in 401 and restarts: the login item
// the user switched off stays off.
TEST_F(AppSettingsTest, SigningOutOrLosingTheSessionNeverTurnsADisabledLoginItemBackOn) {
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));  // first run: on
  sign_in_user("42");
  ASSERT_TRUE(shared::set_app_setting(app(), "autostart", false));  // the user switches it off
  ASSERT_FALSE(app_->login_item().enabled());
  const auto enables = app_->login_item().calls(SimulatedLoginItem::Op::Enable);

  const auto sync = [this](const char* when) {
    ASSERT_TRUE(shared::sync_autostart_setting(app())) << when;
    EXPECT_FALSE(app_->login_item().enabled()) << when;
  };
  EXPECT_TRUE(app_->runtime().run_value(app_->auth().clear_tokens(palvren::auth::LogoutReason::Kind::UserLogout)));
  sync("after sign-out");
  put("appSettings", {{"theme", "dark"}});  // signed-out settings without a choice of their own
  sync("signed out, settings written");
  sign_in_user("42");
  sync("signed in again");
  app_->auth().clear_tokens_in_memory_only(palvren::auth::LogoutReason::Kind::TokenRefreshFailed401);
  sync("after a refused refresh");
  sign_in_user("43");  // another account without settings of its own
  sync("another account");
  app_->auth().clear_tokens_in_memory_only(palvren::auth::LogoutReason::Kind::TokenRefreshFailed401);
  restart();
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  sync("after a restart, signed out");
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), enables);

  // A later choice to switch it on holds for the signed-out state as well.
  sign_in_user("42");
  ASSERT_TRUE(shared::set_app_setting(app(), "autostart", true));
  app_->auth().clear_tokens_in_memory_only(palvren::auth::LogoutReason::Kind::TokenRefreshFailed401);
  app_->login_item().set_enabled(false);
  ASSERT_TRUE(shared::sync_autostart_setting(app()));
  EXPECT_TRUE(app_->login_item().enabled());
}

TEST_F(AppSettingsTest, AFirstRunDefaultThatWaitedForTheProfileRunsWhenItArrives) {
  app_->keychain().put_item("com.palvren.desktop", "refresh_token", "r");
  app_->user_api().reply_with(make_user("42"), std::chrono::seconds(1));
  app_->auth().init_user();  // a signed-in start: token held, no profile yet
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  EXPECT_TRUE(app_->logs().contains("Deferring autostart default until user profile is loaded"));
  EXPECT_FALSE(app_->login_item().enabled());

  app_->runtime().advance(std::chrono::seconds(2));  // the profile arrives
  ASSERT_TRUE(app_->auth().get_current_user());
  EXPECT_TRUE(app_->login_item().enabled());
  EXPECT_EQ(stored("user_settings:42")["autostartDefaultApplied"], true);
  EXPECT_EQ(stored("user_settings:42")["intended_autostart"], true);

  // Applied once: later profile fetches change nothing.
  app_->login_item().set_enabled(false);
  app_->auth().spawn_fetch_current_user();
  app_->runtime().advance(std::chrono::seconds(2));
  EXPECT_FALSE(app_->login_item().enabled());
}

TEST_F(AppSettingsTest, AtStartARestoredSessionDefersLoginItemDecisionsUntilItsProfileIsLoaded) {
  // The user switched autostart off; the login item is off.
  put("user_settings:42", {{"intended_autostart", false}, {"autostartDefaultApplied", true}});
  store()->save();
  app_->keychain().put_item("com.palvren.desktop", "refresh_token", "r");
  restart();
  app_->user_api().reply_with(make_user("42"), std::chrono::seconds(1));

  app_->auth().init_user();  // restored token, no profile yet, not signed in
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  ASSERT_TRUE(shared::sync_autostart_setting(app()));
  EXPECT_FALSE(app_->login_item().enabled());
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), 0u);
  EXPECT_TRUE(app_->logs().contains("Deferring autostart sync until user profile is loaded"));
  EXPECT_FALSE(store()->has("appSettings"));

  app_->runtime().advance(std::chrono::seconds(2));  // the profile arrives
  ASSERT_TRUE(app_->auth().get_current_user());
  ASSERT_TRUE(shared::sync_autostart_setting(app()));
  EXPECT_FALSE(app_->login_item().enabled());
}

TEST_F(AppSettingsTest, TheFirstRunDefaultRunsOncePerMachineAlsoAfterItsFlagMovedToAnAccount) {
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  EXPECT_TRUE(app_->login_item().enabled());
  EXPECT_EQ(stored("appSettings")["autostartDefaultApplied"], true);
  EXPECT_EQ(stored("appSettings")["intended_autostart"], true);
  EXPECT_EQ(app_->events().count("app-settings-changed"), 1u);

  sign_in_user("42");  // "appSettings" moves to the account, flag included
  ASSERT_TRUE(shared::set_app_setting(app(), "autostart", false));
  EXPECT_FALSE(app_->login_item().enabled());
  EXPECT_TRUE(app_->runtime().run_value(app_->auth().clear_tokens(palvren::auth::LogoutReason::Kind::UserLogout)));

  restart();  // signed out: the key is "appSettings" again, which no longer exists
  const auto enables = app_->login_item().calls(SimulatedLoginItem::Op::Enable);
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  EXPECT_FALSE(app_->login_item().enabled());
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), enables);
}

TEST_F(AppSettingsTest, AFlagInsideAnyAccountsSettingsCountsAsApplied) {
  put("user_settings:9", {{"autostartDefaultApplied", true}, {"intended_autostart", false}});
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  EXPECT_FALSE(app_->login_item().enabled());
  EXPECT_EQ(app_->login_item().calls(SimulatedLoginItem::Op::Enable), 0u);
}

TEST_F(AppSettingsTest, TheFirstRunDefaultKeepsUnreadableMembersAndRetriesAfterAFailedEnable) {
  put("appSettings", Value::parse(R"({"theme":5,"show_toolbar":false})"));
  app_->login_item().set_failure(SimulatedLoginItem::Op::Enable, LoginItemError{LoginItemError::Kind::Other, "no"});
  EXPECT_EQ(shared::ensure_autostart_default_on_first_run(app()).error(), "failed to enable autostart: no");
  EXPECT_FALSE(stored("appSettings").contains("autostartDefaultApplied"));

  app_->login_item().set_failure(SimulatedLoginItem::Op::Enable, std::nullopt);
  ASSERT_TRUE(shared::ensure_autostart_default_on_first_run(app()));
  const Value object = stored("appSettings");
  EXPECT_EQ(object["theme"], 5);
  EXPECT_EQ(object["show_toolbar"], false);
  EXPECT_EQ(object["intended_autostart"], true);
  EXPECT_EQ(object["meeting_detected_notifications"], true);
  EXPECT_EQ(object["autostartDefaultApplied"], true);
}

TEST_F(AppSettingsTest, RepairsFlipAStoredFalseOncePerAccountAndDeferWithoutAProfile) {
  put("user_settings:1", {{"mixpanel_enabled", false}, {"show_toolbar", false}});
  ASSERT_TRUE(shared::recover_mixpanel_enabled_v120(app()));
  EXPECT_TRUE(app_->logs().contains("Deferring mixpanel v1.20 recovery until user profile is loaded"));

  app_->auth().set_current_user(make_user("1", /*gdpr=*/true));
  ASSERT_TRUE(shared::recover_mixpanel_enabled_v120(app()));
  EXPECT_TRUE(app_->logs().contains("Skipping mixpanel v1.20 recovery: GDPR user"));
  EXPECT_EQ(stored("user_settings:1")["mixpanel_enabled"], false);
  EXPECT_FALSE(stored("user_settings:1").contains("mixpanelV120RecoveryApplied"));

  app_->auth().set_current_user(make_user("1", false));
  ASSERT_TRUE(shared::recover_mixpanel_enabled_v120(app()));
  ASSERT_TRUE(shared::recover_show_toolbar(app()));
  EXPECT_EQ(stored("user_settings:1")["mixpanel_enabled"], true);
  EXPECT_EQ(stored("user_settings:1")["show_toolbar"], true);
  EXPECT_EQ(tracker_->events, (std::vector<std::string>{"desktop_mixpanel_v120_recovered:Automation,Shell",
                                                         "desktop_show_toolbar_recovered:Automation,Shell"}));

  ASSERT_TRUE(shared::set_app_setting(app(), "mixpanel_enabled", false));
  ASSERT_TRUE(shared::recover_mixpanel_enabled_v120(app()));
  EXPECT_EQ(stored("user_settings:1")["mixpanel_enabled"], false);
  EXPECT_EQ(tracker_->events.size(), 2u);

  app_->auth().set_current_user(make_user("2"));
  const auto events = app_->events().count("app-settings-changed");
  ASSERT_TRUE(shared::recover_show_toolbar(app()));
  EXPECT_EQ(stored("user_settings:2"), Value::parse(R"({"showToolbarRecoveryApplied":true})"));
  EXPECT_EQ(app_->events().count("app-settings-changed"), events);
}

}  // namespace
