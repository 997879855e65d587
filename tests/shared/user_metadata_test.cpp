/*
 * Checks how onboarding progress is read, changed and stored for a user, and how step names and
 * device ids turn into values or error texts. The metadata tests write raw JSON through the store
 * or call the shared functions, then check both the returned value and what the store holds. The
 * two share one store file, in which a user's record sits under "userMetadata_" plus the id. Later
 * expectations in a test build on earlier writes to the same id, so the order of calls matters.
 * The last two tests need no application.
 */
#include "shared/user_metadata.hpp"

#include <gtest/gtest.h>

#include "auth/accounts_fixture.hpp"
#include "shared/device_id.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace {

namespace shared = palvren::shared;
using shared::OnboardingStep;
using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture object for each test, so app_ is not carried from one test to
// the next. store() opens the file by name at every call, and value() makes a failed open end the
// test instead of handing back an empty pointer.
class UserMetadataTest : public ::testing::Test {
 protected:
  palvren::testing::AccountsApp app_;
  palvren::shell::App& app() { return app_.app(); }
  std::shared_ptr<palvren::shell::plugins::store::Store> store() {
    return palvren::shell::plugins::store::open_store(app(), "user_metadata.json").value();
  }
};

TEST_F(UserMetadataTest, ReadingIsLenientAboutStepsAndAlwaysCarriesTheRequestedUserId) {
  // Reading an id with no record succeeds with default progress, and the next check shows that the
  // read itself stores nothing.
  EXPECT_EQ(shared::get_user_metadata(app(), 42)->onboarding_progress, shared::OnboardingProgress{});
  EXPECT_FALSE(store()->has("userMetadata_42"));

  // The record under key 42 claims userId 7, and the read must answer 42. In the step list,
  // "bogus" and 5 are dropped, "notifications" is read as AnalyticsOptIn, and the object with a
  // null value counts as AudioPermissions, so five entries become three in their original order.
  store()->set("userMetadata_42", Json::parse(R"({"userId":7,"onboardingProgress":{
      "completedSteps":["calendar","bogus",5,"notifications",{"audioPermissions":null}],
      "currentStep":"bogus","isComplete":false,"enabledSteps":[]}})"));
  auto read = shared::get_user_metadata(app(), 42).value();
  EXPECT_EQ(read.user_id, 42u);
  EXPECT_EQ(read.onboarding_progress.completed_steps,
            (std::vector<OnboardingStep>{OnboardingStep::Calendar, OnboardingStep::AnalyticsOptIn,
                                         OnboardingStep::AudioPermissions}));
  EXPECT_EQ(read.onboarding_progress.current_step, std::nullopt);

  // Written back in the canonical form, under the requested key.
  auto written = shared::set_current_onboarding_step(app(), 42, OnboardingStep::Calendar).value();
  // Json is ordered_json, which compares objects member by member in order, so this also pins the
  // order of the keys. The alias "notifications" is now stored as "analyticsOptIn".
  EXPECT_EQ(store()->get("userMetadata_42").value(),
            Json::parse(R"({"userId":42,"onboardingProgress":{"completedSteps":["calendar","analyticsOptIn",
                "audioPermissions"],"currentStep":"calendar","isComplete":false,"enabledSteps":[]}})"));

  // Unusable input, such as a negative id, a bare string or a non-boolean isComplete, still gives
  // a successful read with default progress.
  for (const char* bad : {R"({"onboardingProgress":{"completedSteps":[]}})", R"({"userId":-1})", R"("text")",
                          R"({"onboardingProgress":{"isComplete":"no"}})"}) {
    store()->set("userMetadata_1", Json::parse(bad));
    EXPECT_EQ(shared::get_user_metadata(app(), 1)->onboarding_progress, shared::OnboardingProgress{}) << bad;
  }
  // Records may also come as arrays, matched by position: 3 is the user id, then completed steps,
  // current step and completion. The trailing enabled steps may be left out, but without the
  // completion flag parsing fails.
  EXPECT_EQ(shared::user_metadata_from_json(Json::parse(R"([3,[[],null,true]])"))->onboarding_progress.is_complete, true);
  EXPECT_FALSE(shared::user_metadata_from_json(Json::parse(R"([3,[[],null]])")));
}

TEST_F(UserMetadataTest, CompletingStepsMovesTheCurrentStepAndDecidesCompletion) {
  using S = OnboardingStep;
  ASSERT_TRUE(shared::sync_enabled_steps(app(), 5, {S::AudioPermissions, S::AnalyticsOptIn, S::Calendar}));
  // Steps are completed out of their enabled order. With analytics and audio done, Calendar is the
  // one enabled step left, so it becomes current.
  ASSERT_TRUE(shared::complete_onboarding_step(app(), 5, S::AnalyticsOptIn));
  auto after_audio = shared::complete_onboarding_step(app(), 5, S::AudioPermissions).value().onboarding_progress;
  EXPECT_EQ(after_audio.current_step, S::Calendar);
  EXPECT_FALSE(after_audio.is_complete);
  auto after_calendar = shared::complete_onboarding_step(app(), 5, S::Calendar).value().onboarding_progress;
  EXPECT_EQ(after_calendar.current_step, std::nullopt);
  EXPECT_TRUE(after_calendar.is_complete);
  // Completing a step twice must not add it again: the list stays at three.
  auto again = shared::complete_onboarding_step(app(), 5, S::Calendar).value().onboarding_progress;
  EXPECT_EQ(again.completed_steps.size(), 3u);

  // No enabled steps: current step none, completion unchanged.
  ASSERT_TRUE(shared::reset_onboarding_progress(app(), 6));
  auto none_enabled = shared::complete_onboarding_step(app(), 6, S::Calendar).value().onboarding_progress;
  EXPECT_EQ(none_enabled.current_step, std::nullopt);
  EXPECT_FALSE(none_enabled.is_complete);
  // Syncing an empty list counts as complete, as nothing is left to do. The following sync enables
  // Calendar, which user 6 completed above, so it stays complete.
  EXPECT_TRUE(shared::sync_enabled_steps(app(), 6, {})->onboarding_progress.is_complete);
  EXPECT_TRUE(shared::sync_enabled_steps(app(), 6, {S::Calendar})->onboarding_progress.is_complete);

  auto reset = shared::reset_onboarding_progress(app(), 5).value();
  EXPECT_EQ(reset.onboarding_progress, shared::OnboardingProgress{});
  EXPECT_EQ(shared::get_user_metadata(app(), 5)->onboarding_progress.enabled_steps.size(), 0u);

  // Without a userId the id falls back to 0, which is why the record lands under "userMetadata_0".
  shared::UserMetadata no_id = shared::user_metadata_from_json(Json::parse(R"({"onboardingProgress":{"isComplete":true}})")).value();
  ASSERT_TRUE(shared::set_user_metadata(app(), no_id));
  EXPECT_TRUE(store()->has("userMetadata_0"));
}

TEST(OnboardingStepArgument, NamesTheAcceptedStepsWhenUnknown) {
  EXPECT_EQ(shared::parse_onboarding_step_argument("notifications").value(), OnboardingStep::AnalyticsOptIn);
  // The message lists the alias "notifications" beside the canonical names, so a change to the
  // accepted names must change this text too.
  EXPECT_EQ(shared::parse_onboarding_step_argument("bogus").error(),
            "unknown variant `bogus`, expected one of `audioPermissions`, `analyticsOptIn`, `notifications`, `calendar`");
  EXPECT_FALSE(shared::parse_onboarding_step_argument(3));
}

TEST(DeviceId, MapsPlatformFailuresToTheirTexts) {
  using palvren::platform::device_id::DeviceIdError;
  using palvren::platform::device_id::SimulatedDeviceIdSource;
  SimulatedDeviceIdSource ok(std::string("0B3C-UUID"));
  EXPECT_EQ(shared::get_device_id(ok).value(), "0B3C-UUID");
  const std::pair<DeviceIdError, const char*> cases[] = {
      {DeviceIdError::MatchingDictionary, "Failed to create IOServiceMatching dictionary"},
      {DeviceIdError::DeviceNotFound, "Failed to find IOPlatformExpertDevice"},
      {DeviceIdError::PropertyMissing, "Failed to get IOPlatformUUID property"},
  };
  for (const auto& [error, text] : cases) {
    // The source is built either from an id string or from an unexpected error, so each pass
    // simulates one platform failure.
    SimulatedDeviceIdSource failing{tl::unexpected(error)};
    EXPECT_EQ(shared::get_device_id(failing).error(), text);
  }
}

}  // namespace
