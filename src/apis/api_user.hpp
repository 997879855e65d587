#pragma once
// The signed-in user's profile as "/users/me" returns it. Read from the
// backend form (snake_case keys), written in the web-interface form
// (camelCase keys, every key present, null for an absent value).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apis/json_reader.hpp"

namespace palvren::apis {

struct ApiUser {
  std::string id;  // the backend sends a number or a string
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  bool gdpr = false;
  std::optional<std::string> preferred_report_language;
  std::optional<std::string> avatar_uri;
  std::optional<std::string> created_on;  // as received
  std::optional<bool> stale;
  std::optional<bool> is_email_verified;
  std::optional<bool> has_edu_email;
  std::optional<bool> is_edu_eligible;
  std::optional<bool> is_company_email;
  std::optional<bool> has_email_account;
  std::optional<std::string> workspace_id;
  std::optional<std::string> zoom_plan_type;
  std::optional<std::string> calendar_provider;
  std::optional<std::string> deployment;
  std::optional<bool> app_bundle_participant;
  // Relayed whole to the web interface.
  std::optional<Json> workspace;
  std::optional<Json> access_permissions;
  std::optional<Json> alerts;
  std::optional<Json> edit_options;
  std::optional<Json> delete_access;
  std::optional<Json> create_access;
  std::optional<Json> edit_access;

  // First and last name (trimmed, a blank one left out); without names the
  // e-mail's part before the first "@"; without an e-mail "Desktop User".
  std::string full_name() const;

  bool operator==(const ApiUser&) const = default;
};

// The "id" member: a signed 64-bit integer as its decimal text, or a string
// unchanged; anything else fails.
ReadResult<std::string> deserialize_id_to_string(const Json& value, const ReadContext& ctx = {});

// The backend form: the whole text (a reply body) or a parsed value (the
// "current_user" member of a stored state).
ReadResult<ApiUser> parse_api_user(std::string_view text);
ReadResult<ApiUser> api_user_from_json(const nlohmann::json& value);
ReadResult<ApiUser> read_api_user(const Json& value, const ReadContext& ctx);

// The web-interface form: all 26 camelCase keys in declaration order.
Json to_web_json(const ApiUser& user);

}  // namespace palvren::apis
