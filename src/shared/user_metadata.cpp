/*
 * Reads, changes and writes one onboarding record per user as JSON in a key-value store. Three of
 * the commands share one path: open the store, decode the record, apply a rule to its progress,
 * save it and return it as written. Decoding accepts objects and positional arrays, while encoding
 * writes objects with the canonical step names. A stored record that is absent or can't be decoded
 * counts as a fresh one, so the decoding error never reaches the caller of a command that reads
 * the store.
 */
#include "shared/user_metadata.hpp"

#include <algorithm>

#include "shell/plugins/store/plugin.hpp"

namespace palvren::shared {

namespace {

using Value = nlohmann::ordered_json;
using Store = shell::plugins::store::Store;

// Indexed by the enum's numeric value, so the order must follow OnboardingStep: Calendar is 2 and
// gives "calendar".
constexpr std::string_view kStepNames[] = {"audioPermissions", "analyticsOptIn", "calendar"};
constexpr const char* kAcceptedNames = "`audioPermissions`, `analyticsOptIn`, `notifications`, `calendar`";

std::optional<OnboardingStep> step_from_name(std::string_view name) {
  if (name == "audioPermissions") return OnboardingStep::AudioPermissions;
  // The second name is accepted on reading only; the next save of the record writes the step as
  // "analyticsOptIn".
  if (name == "analyticsOptIn" || name == "notifications") return OnboardingStep::AnalyticsOptIn;
  if (name == "calendar") return OnboardingStep::Calendar;
  return std::nullopt;
}

// Order and duplicates are kept: ["calendar", "x", "calendar"] gives Calendar twice. Callers check
// that the value is an array first.
std::vector<OnboardingStep> read_steps(const Value& value) {
  std::vector<OnboardingStep> out;
  for (const auto& e : value) {
    if (auto step = read_onboarding_step(e)) out.push_back(*step);
  }
  return out;
}

Value steps_json(const std::vector<OnboardingStep>& steps) {
  Value out = Value::array();
  for (auto s : steps) out.push_back(onboarding_step_name(s));
  return out;
}

// Brings both accepted shapes to an object before checking fields. In an array the position picks
// the key from kKeys, so [["calendar"], null, false] sets completedSteps, currentStep and
// isComplete, and enabledSteps stays empty.
tl::expected<OnboardingProgress, std::string> read_progress(const Value& value) {
  static const char* kKeys[] = {"completedSteps", "currentStep", "isComplete", "enabledSteps"};
  Value object;
  if (value.is_array()) {
    if (value.size() > 4) return tl::unexpected(std::string("invalid length 5, expected fewer elements in array"));
    // Three elements are enough because only the fourth, enabledSteps, may be left off; the
    // required isComplete sits third.
    if (value.size() < 3) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct OnboardingProgress with 4 elements", value.size()));
    }
    object = Value::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[kKeys[i]] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return tl::unexpected(std::string("invalid type, expected struct OnboardingProgress"));
  }
  OnboardingProgress progress;
  if (auto it = object.find("completedSteps"); it != object.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("invalid type, expected a sequence at `completedSteps`"));
    progress.completed_steps = read_steps(*it);
  }
  if (auto it = object.find("currentStep"); it != object.end()) progress.current_step = read_onboarding_step(*it);
  auto complete = object.find("isComplete");
  if (complete == object.end()) return tl::unexpected(std::string("missing field `isComplete`"));
  if (!complete->is_boolean()) return tl::unexpected(std::string("invalid type, expected a boolean at `isComplete`"));
  progress.is_complete = complete->get<bool>();
  if (auto it = object.find("enabledSteps"); it != object.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("invalid type, expected a sequence at `enabledSteps`"));
    progress.enabled_steps = read_steps(*it);
  }
  return progress;
}

// Tests each entry of wanted, so an empty wanted gives true and extra entries in have don't
// matter.
bool all_in(const std::vector<OnboardingStep>& wanted, const std::vector<OnboardingStep>& have) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](OnboardingStep s) { return std::find(have.begin(), have.end(), s) != have.end(); });
}

tl::expected<std::shared_ptr<Store>, std::string> open(const shell::App& app) {
  auto store = shell::plugins::store::open_store(app, kUserMetadataFile);
  if (!store) return tl::unexpected("failed to open store: " + store.error());
  return store;
}

UserMetadata read_record(const Store& store, std::uint64_t user_id) {
  UserMetadata out;
  if (auto stored = store.get(user_metadata_key(user_id))) {
    // A missing key and a failed decode both leave out at its defaults; the error text is dropped.
    if (auto read = user_metadata_from_json(*stored)) out = std::move(*read);
  }
  // The requested id wins over any userId inside the record, so a later write goes back to the key
  // it was read from.
  out.user_id = user_id;
  return out;
}

tl::expected<void, std::string> write_record(Store& store, const UserMetadata& metadata) {
  // When save fails, set has already run on the store.
  store.set(user_metadata_key(metadata.user_id), user_metadata_to_json(metadata));
  if (auto saved = store.save(); !saved) return tl::unexpected("failed to save user metadata: " + saved.error());
  return {};
}

// apply sees only the progress, so a rule can't alter the user id that picks the key. The changed
// record is returned only once the save succeeded.
template <class Change>
tl::expected<UserMetadata, std::string> change(const shell::App& app, std::uint64_t user_id, Change&& apply) {
  auto store = open(app);
  if (!store) return tl::unexpected(store.error());
  // The first dereference unwraps the expected, the second the shared pointer.
  UserMetadata metadata = read_record(**store, user_id);
  apply(metadata.onboarding_progress);
  if (auto written = write_record(**store, metadata); !written) return tl::unexpected(written.error());
  return metadata;
}

}  // namespace

std::string_view onboarding_step_name(OnboardingStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

std::optional<OnboardingStep> read_onboarding_step(const Value& value) {
  if (value.is_string()) return step_from_name(value.get_ref<const std::string&>());
  // The size test comes before begin(), because an empty object has no first entry to read.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return step_from_name(value.begin().key());
  return std::nullopt;
}

tl::expected<OnboardingStep, std::string> parse_onboarding_step_argument(const nlohmann::json& value) {
  if (auto step = read_onboarding_step(Value(value))) return *step;
  if (value.is_string()) {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of {}", value.get<std::string>(), kAcceptedNames));
  }
  if (value.is_object() && value.size() == 1) {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of {}", value.begin().key(), kAcceptedNames));
  }
  return tl::unexpected(std::string("invalid type, expected enum OnboardingStep"));
}

// Both fields are optional here: {} and [] give user 0 with empty progress, which is why
// user_metadata_from_argument tests for their presence itself.
tl::expected<UserMetadata, std::string> user_metadata_from_json(const Value& value) {
  Value object;
  if (value.is_array()) {
    if (value.size() > 2) return tl::unexpected(std::string("invalid length, expected fewer elements in array"));
    object = Value::object();
    if (value.size() > 0) object["userId"] = value[0];
    if (value.size() > 1) object["onboardingProgress"] = value[1];
  } else if (value.is_object()) {
    object = value;
  } else {
    return tl::unexpected(std::string("invalid type, expected struct UserMetadata"));
  }
  UserMetadata out;
  if (auto it = object.find("userId"); it != object.end()) {
    // The parser stores 42 as unsigned, but JSON built in code may hold it as signed, so a signed
    // value passes when it isn't negative. -1, 4.2 and "42" are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      return tl::unexpected(std::string("invalid type, expected u64 at `userId`"));
    }
    out.user_id = it->get<std::uint64_t>();
  }
  if (auto it = object.find("onboardingProgress"); it != object.end()) {
    auto progress = read_progress(*it);
    // One bad progress field fails the whole record, which read_record then replaces with
    // defaults.
    if (!progress) return tl::unexpected(progress.error());
    out.onboarding_progress = std::move(*progress);
  }
  return out;
}

tl::expected<UserMetadata, std::string> user_metadata_from_argument(const Value& value) {
  auto read = user_metadata_from_json(value);
  if (!read) return read;
  if (value.is_array()) {
    // Arrays of more than two elements were refused by the read above, so only short ones are left
    // to catch.
    if (value.size() < 2) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct UserMetadata with 2 elements", value.size()));
    }
    return read;
  }
  // Looks at the original value, since in the decoded record an absent field and a default one are
  // the same.
  for (const char* key : {"userId", "onboardingProgress"}) {
    if (!value.contains(key)) return tl::unexpected(fmt::format("missing field `{}`", key));
  }
  return read;
}

Value user_metadata_to_json(const UserMetadata& metadata) {
  const auto& p = metadata.onboarding_progress;
  Value progress = Value::object();
  progress["completedSteps"] = steps_json(p.completed_steps);
  // The key is present either way, and null reads back as no current step.
  progress["currentStep"] = p.current_step ? Value(onboarding_step_name(*p.current_step)) : Value(nullptr);
  progress["isComplete"] = p.is_complete;
  progress["enabledSteps"] = steps_json(p.enabled_steps);
  Value out = Value::object();
  out["userId"] = metadata.user_id;
  out["onboardingProgress"] = std::move(progress);
  return out;
}

std::string user_metadata_key(std::uint64_t user_id) { return "userMetadata_" + std::to_string(user_id); }

tl::expected<UserMetadata, std::string> get_user_metadata(const shell::App& app, std::uint64_t user_id) {
  auto store = open(app);
  if (!store) return tl::unexpected(store.error());
  return read_record(**store, user_id);
}

// Replaces whatever is stored under the record's own user_id, without reading it first.
tl::expected<void, std::string> set_user_metadata(const shell::App& app, const UserMetadata& metadata) {
  auto store = open(app);
  if (!store) return tl::unexpected(store.error());
  return write_record(**store, metadata);
}

tl::expected<UserMetadata, std::string> sync_enabled_steps(const shell::App& app, std::uint64_t user_id,
                                                           std::vector<OnboardingStep> enabled_steps) {
  return change(app, user_id, [&](OnboardingProgress& p) {
    p.enabled_steps = std::move(enabled_steps);
    // Must follow the assignment above, as it reads the new list. With Calendar completed,
    // enabling only Calendar gives true, adding AudioPermissions gives false, and an empty list
    // gives true. The current step is left alone.
    p.is_complete = all_in(p.enabled_steps, p.completed_steps);
  });
}

tl::expected<UserMetadata, std::string> complete_onboarding_step(const shell::App& app, std::uint64_t user_id,
                                                                 OnboardingStep step) {
  return change(app, user_id, [&](OnboardingProgress& p) {
    // Completing a step again doesn't add it a second time.
    if (std::find(p.completed_steps.begin(), p.completed_steps.end(), step) == p.completed_steps.end()) {
      p.completed_steps.push_back(step);
    }
    // all_in would call an empty list complete; returning early keeps the stored is_complete
    // instead.
    if (p.enabled_steps.empty()) {
      p.current_step.reset();
      return;
    }
    p.current_step.reset();
    // The first enabled step not yet completed becomes current. With all three enabled in enum
    // order and AudioPermissions and Calendar completed, that is AnalyticsOptIn; once it is
    // completed too, the loop finds none, the current step stays unset and is_complete becomes
    // true.
    for (auto s : p.enabled_steps) {
      if (std::find(p.completed_steps.begin(), p.completed_steps.end(), s) == p.completed_steps.end()) {
        p.current_step = s;
        break;
      }
    }
    p.is_complete = all_in(p.enabled_steps, p.completed_steps);
  });
}

// Writes a default record without reading the old one, so it also replaces one that can't be
// decoded. The enabled steps are emptied as well, until sync_enabled_steps sets them again.
tl::expected<UserMetadata, std::string> reset_onboarding_progress(const shell::App& app, std::uint64_t user_id) {
  auto store = open(app);
  if (!store) return tl::unexpected(store.error());
  UserMetadata metadata;
  metadata.user_id = user_id;
  if (auto written = write_record(**store, metadata); !written) return tl::unexpected(written.error());
  return metadata;
}

tl::expected<UserMetadata, std::string> set_current_onboarding_step(const shell::App& app, std::uint64_t user_id,
                                                                    std::optional<OnboardingStep> step) {
  // The step isn't compared with the enabled or completed ones, and is_complete stays as it was.
  // The next complete_onboarding_step overwrites this choice.
  return change(app, user_id, [&](OnboardingProgress& p) { p.current_step = step; });
}

}  // namespace palvren::shared
