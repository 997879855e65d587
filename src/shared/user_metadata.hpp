#pragma once
// Onboarding progress per user, in the key-value store file
// "user_metadata.json" under "userMetadata_<user id>". The native core only
// stores it and applies the few rules of the six onboarding commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::shared {

inline constexpr const char* kUserMetadataFile = "user_metadata.json";

enum class OnboardingStep { AudioPermissions, AnalyticsOptIn, Calendar };

// "audioPermissions", "analyticsOptIn", "calendar".
std::string_view onboarding_step_name(OnboardingStep step);
// A stored step: an accepted name ("notifications" reads as analytics
// opt-in) or {"<name>": null}; nullopt for anything else.
std::optional<OnboardingStep> read_onboarding_step(const nlohmann::ordered_json& value);
// A command argument: as above, else an "unknown variant" or "invalid type"
// error naming the accepted names.
tl::expected<OnboardingStep, std::string> parse_onboarding_step_argument(const nlohmann::json& value);

struct OnboardingProgress {
  std::vector<OnboardingStep> completed_steps;
  std::optional<OnboardingStep> current_step;
  bool is_complete = false;
  std::vector<OnboardingStep> enabled_steps;
  bool operator==(const OnboardingProgress&) const = default;
};

struct UserMetadata {
  std::uint64_t user_id = 0;
  OnboardingProgress onboarding_progress;
  bool operator==(const UserMetadata&) const = default;
};

// Lenient where the stored data allows it (unknown steps dropped, a bad
// current step read as none), strict elsewhere ("isComplete" required, a
// non-integer user id fails).
tl::expected<UserMetadata, std::string> user_metadata_from_json(const nlohmann::ordered_json& value);
// A whole record handed in to be stored (the command `set_user_metadata`):
// read as above, but "userId" and "onboardingProgress" must both be given
// ("missing field `userId`"), so that a partial record can neither wipe a
// user's progress nor write one for user 0.
tl::expected<UserMetadata, std::string> user_metadata_from_argument(const nlohmann::ordered_json& value);
nlohmann::ordered_json user_metadata_to_json(const UserMetadata& metadata);
// "userMetadata_42".
std::string user_metadata_key(std::uint64_t user_id);

tl::expected<UserMetadata, std::string> get_user_metadata(const shell::App& app, std::uint64_t user_id);
tl::expected<void, std::string> set_user_metadata(const shell::App& app, const UserMetadata& metadata);
tl::expected<UserMetadata, std::string> sync_enabled_steps(const shell::App& app, std::uint64_t user_id,
                                                           std::vector<OnboardingStep> enabled_steps);
tl::expected<UserMetadata, std::string> complete_onboarding_step(const shell::App& app, std::uint64_t user_id,
                                                                 OnboardingStep step);
tl::expected<UserMetadata, std::string> reset_onboarding_progress(const shell::App& app, std::uint64_t user_id);
tl::expected<UserMetadata, std::string> set_current_onboarding_step(const shell::App& app, std::uint64_t user_id,
                                                                    std::optional<OnboardingStep> step);

}  // namespace palvren::shared
