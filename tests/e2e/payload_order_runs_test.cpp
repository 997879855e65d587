// The pages read the records the way they are sent: the payloads of the
// state events and the replies of the matching commands reach the page with
// their members in the record's own order. Read from the real executable:
// the events as the page was sent them, the replies as the page got them.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

using ordered = nlohmann::ordered_json;

const std::vector<std::string> kAuthStateKeys = {"is_authenticated", "tokens", "current_user", "logout_reason"};

// "autostart", then the sixteen stored settings in their order.
const std::vector<std::string> kSettingsKeys = {"autostart",
                                                "default_audio_input",
                                                "save_recordings_to_computer",
                                                "recording_location",
                                                "meeting_detected_notifications",
                                                "meeting_detected_disabled_apps",
                                                "meeting_detected_known_apps",
                                                "report_ready_notifications",
                                                "join_and_start_meeting_notifications",
                                                "join_and_start_meeting_notifications_with_no_attendees",
                                                "join_and_start_meeting_notification_behavior",
                                                "join_and_start_meeting_notification_timing",
                                                "meeting_end_detected_notifications",
                                                "display_sleep_enabled",
                                                "mixpanel_enabled",
                                                "theme",
                                                "intended_autostart"};

std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The first `count` keys of `object`.
std::vector<std::string> leading_keys(const ordered& object, std::size_t count) {
  auto keys = keys_of(object);
  if (keys.size() > count) keys.resize(count);
  return keys;
}

// Every payload of `event` the main page was sent so far, as sent.
std::vector<ordered> payloads(E2eRun& run, const std::string& event) {
  auto answer = run.hooks().step({{"op", "event_payloads"}, {"window", "main"}, {"event", event}});
  std::vector<ordered> out;
  if (!answer.value("ok", false)) return out;
  for (const auto& text : answer["payload"]) out.push_back(ordered::parse(text.get<std::string>(), nullptr, false));
  return out;
}

// A command's reply payload as the page received it.
ordered reply_of(E2eRun& run, const std::string& command, json args = json::object()) {
  auto answer = run.hooks().invoke(command, std::move(args));
  EXPECT_TRUE(answer.value("ok", false)) << command << ": " << answer.dump();
  const ordered raw = ordered::parse(run.hooks().last_reply(), nullptr, false);
  return raw.is_object() && raw.contains("payload") ? raw["payload"] : ordered();
}

TEST(PayloadOrderRun, StateEventsAndRepliesKeepTheRecordsOrder) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());

  // The start's first-run default and the steps after the user fetch.
  ASSERT_TRUE(run.wait([&] { return !payloads(run, "app-settings-changed").empty(); }, 60s)) << run.output();
  // Signed in: the tokens' store and the user fetch.
  const auto signed_in = payloads(run, "auth-state-changed");
  ASSERT_FALSE(signed_in.empty());
  for (const auto& payload : signed_in) EXPECT_EQ(keys_of(payload), kAuthStateKeys) << payload.dump();
  EXPECT_EQ(keys_of(reply_of(run, "get_auth_state")), kAuthStateKeys);

  // A setting written by the page.
  const std::size_t before = payloads(run, "app-settings-changed").size();
  (void)reply_of(run, "set_app_setting", {{"key", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(run.wait([&] { return payloads(run, "app-settings-changed").size() > before; }, 30s));
  const auto settings = payloads(run, "app-settings-changed");
  for (const auto& payload : settings) {
    EXPECT_EQ(leading_keys(payload, kSettingsKeys.size()), kSettingsKeys) << payload.dump();
  }
  EXPECT_EQ(settings.back()["theme"], "dark");
  EXPECT_EQ(leading_keys(reply_of(run, "get_app_settings"), kSettingsKeys.size()), kSettingsKeys);

  // Signed out by the user.
  (void)reply_of(run, "logout");
  ASSERT_TRUE(run.wait(
      [&] {
        const auto all = payloads(run, "auth-state-changed");
        return !all.empty() && all.back().value("is_authenticated", true) == false;
      },
      60s));
  const auto signed_out = payloads(run, "auth-state-changed").back();
  EXPECT_EQ(keys_of(signed_out), kAuthStateKeys) << signed_out.dump();
  EXPECT_EQ(signed_out["logout_reason"], "user_logout");
}

}  // namespace
}  // namespace palvren::e2e
