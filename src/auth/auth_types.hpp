#pragma once
// The sign-in records: the token pair, why a user was signed out, and the
// authentication state that the web interface and native listeners receive.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apis/api_user.hpp"

namespace palvren::auth {

struct AuthTokens {
  std::string access_token;   // empty after a restore from the keychain
  std::string refresh_token;  // the only token kept across runs
  bool operator==(const AuthTokens&) const = default;
};

class LogoutReason {
 public:
  enum class Kind { UserLogout, SystemCleared, TokenRefreshFailed, TokenRefreshFailed401, TokenRefreshFailedNoToken, Other };

  LogoutReason(Kind kind = Kind::UserLogout) : kind_(kind) {}  // NOLINT: implicit on purpose
  static LogoutReason other(std::string text) {
    LogoutReason r(Kind::Other);
    r.text_ = std::move(text);
    return r;
  }
  // The JSON string form: "user_logout" ... or the text of Other. Any
  // string reads back: an unknown one as Other with that text.
  static LogoutReason from_json_string(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Other only
  std::string json_form() const;
  // UserLogout, ..., Other("text").
  std::string log_form() const;

  bool operator==(const LogoutReason&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

struct AuthState {
  bool is_authenticated = false;
  std::optional<AuthTokens> tokens;
  std::optional<apis::ApiUser> current_user;
  std::optional<LogoutReason> logout_reason;
  bool operator==(const AuthState&) const = default;
};

// {"is_authenticated", "tokens", "current_user" (web form of the user),
// "logout_reason"}, always all four, in this order.
apis::Json auth_state_to_json(const AuthState& state);
// The payload of "auth-state-changed": the same record, members in order.
apis::Json auth_state_payload(const AuthState& state);

// Reads the written form back: an object (other keys ignored, a key twice
// invalid) or an array of the four values; "is_authenticated" required,
// the rest may be missing or null; "current_user" in the backend form of the
// user record. The error is the reader's message.
tl::expected<AuthState, std::string> parse_auth_state(std::string_view text);
tl::expected<AuthState, std::string> auth_state_from_json(const nlohmann::json& value);

// Whose a record is: the sign-in it was made under (an id of that sign-in,
// kept across runs with its refresh token; empty for a record made while
// nobody was signed in) and that sign-in's user id once the backend has said
// who signed in. A record's owner is fixed when it is made and written as it
// is by every store; the user id is filled in when the sign-in's profile
// arrives, never taken from whoever is signed in later.
struct RecordOwner {
  std::string sign_in;
  std::optional<std::string> user_id;
  bool operator==(const RecordOwner&) const = default;
};
// How a store applies a sign-in's user id to the records of that sign-in:
// fill it into those that have none (safe to do again), or also replace
// another user id (the profile corrected the one stored with the sign-in:
// the sign-in id is the key, the user id is learnt).
enum class OwnerFill { IfAbsent, Rewrite };
// {"sign_in": text, "user_id": text or null}.
nlohmann::json owner_to_json(const RecordOwner& owner);
// Reads that form; none when it is not one.
std::optional<RecordOwner> owner_from_json(const nlohmann::json& value);
// Whether `owner` (the record's) names the account `current` (the signed-in
// one): the same user when both users are known, else the same sign-in.
bool same_account(const RecordOwner& owner, const RecordOwner& current);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace palvren::auth
