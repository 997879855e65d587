/*
 * Turns the sign-in records into JSON and back, compares record owners and checks text for valid
 * UTF-8. Both public parse functions end in read_state, one starting from text and one from a
 * value already parsed. read_state passes the token pair to read_tokens and the sign-out reason to
 * read_reason, and a failure comes back as an unexpected value. kReasons is the single table
 * behind reading, writing and logging a reason, so those three forms stay in step.
 */
#include "auth/auth_types.hpp"
#include "utils/log_text.hpp"

#include <array>

#include <fmt/format.h>

namespace palvren::auth {

namespace {

using apis::Json;
using apis::ReadContext;
using apis::ReadResult;

struct ReasonName {
  LogoutReason::Kind kind;
  const char* json;
  const char* log;
};
// Kind::Other has no row on purpose of the lookups below: json_form and log_form fall through to
// text_ when no row matches. A new Kind needs a row here and a larger array size, otherwise it
// would be written as its text_, which is empty for a reason built from a kind alone.
constexpr std::array<ReasonName, 5> kReasons = {{
    {LogoutReason::Kind::UserLogout, "user_logout", "UserLogout"},
    {LogoutReason::Kind::SystemCleared, "system_cleared", "SystemCleared"},
    {LogoutReason::Kind::TokenRefreshFailed, "token_refresh_failed", "TokenRefreshFailed"},
    {LogoutReason::Kind::TokenRefreshFailed401, "token_refresh_failed401", "TokenRefreshFailed401"},
    {LogoutReason::Kind::TokenRefreshFailedNoToken, "token_refresh_failed_no_token", "TokenRefreshFailedNoToken"},
}};

std::string debug_string(std::string_view s) { return util::debug_quote(s); }

ReadResult<AuthTokens> read_tokens(const Json& value, const ReadContext& ctx) {
  // Points at the input or, for an array, at converted. converted is declared outside the if
  // because the reader is opened on *object after that block has ended.
  const Json* object = &value;
  Json converted;
  if (value.is_array()) {
    // The names stand for the array positions, so ["a", "r"] is read as access_token "a" and
    // refresh_token "r". Reordering them would swap the tokens.
    auto as_record = apis::sequence_as_record(value, "struct AuthTokens", {"access_token", "refresh_token"});
    if (!as_record) return tl::unexpected(as_record.error());
    converted = std::move(*as_record);
    object = &converted;
  }
  auto reader = apis::RecordReader::open(*object, "struct AuthTokens", ctx, {{{"access_token"}}, {{"refresh_token"}}});
  if (!reader) return tl::unexpected(reader.error());
  AuthTokens tokens;
  // The outcome of the two reads is not tested here. finish() is where a failure is picked up, so
  // tokens must not be returned before it.
  reader->required<std::string>("access_token", tokens.access_token, apis::read_string);
  reader->required<std::string>("refresh_token", tokens.refresh_token, apis::read_string);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return tokens;
}

ReadResult<LogoutReason> read_reason(const Json& value, const ReadContext& ctx) {
  // The JSON type is the one thing that can fail: from_json_string accepts every string.
  if (!value.is_string()) return tl::unexpected(apis::invalid_type(value, "enum LogoutReason", ctx));
  return LogoutReason::from_json_string(value.get_ref<const std::string&>());
}

ReadResult<AuthState> read_state(const Json& value, const ReadContext& ctx) {
  const Json* object = &value;
  Json converted;
  if (value.is_array()) {
    // Position decides the meaning here too: [false, null, null, "user_logout"] is a signed-out
    // state with the reason UserLogout.
    auto as_record = apis::sequence_as_record(value, "struct AuthState",
                                              {"is_authenticated", "tokens", "current_user", "logout_reason"});
    if (!as_record) return tl::unexpected(as_record.error());
    converted = std::move(*as_record);
    object = &converted;
  }
  auto reader = apis::RecordReader::open(
      *object, "struct AuthState", ctx,
      {{{"is_authenticated"}}, {{"tokens"}}, {{"current_user"}}, {{"logout_reason"}}});
  if (!reader) return tl::unexpected(reader.error());
  AuthState state;
  reader->required<bool>("is_authenticated", state.is_authenticated, apis::read_bool);
  // The token pair goes through read_tokens, so it may be an array even when the state around it
  // is an object.
  reader->optional<AuthTokens>("tokens", state.tokens, read_tokens);
  reader->optional<apis::ApiUser>("current_user", state.current_user, apis::read_api_user);
  reader->optional<LogoutReason>("logout_reason", state.logout_reason, read_reason);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return state;
}

}  // namespace

// The match is exact and case-sensitive: "system_cleared" gives SystemCleared, while
// "System_Cleared" becomes Other with that text. A table name wins over Other, so
// Other("user_logout") is written as "user_logout" and read back as UserLogout.
LogoutReason LogoutReason::from_json_string(std::string_view text) {
  for (const auto& r : kReasons) {
    if (text == r.json) return LogoutReason(r.kind);
  }
  return other(std::string(text));
}

std::string LogoutReason::json_form() const {
  for (const auto& r : kReasons) {
    if (r.kind == kind_) return r.json;
  }
  return text_;
}

std::string LogoutReason::log_form() const {
  for (const auto& r : kReasons) {
    if (r.kind == kind_) return r.log;
  }
  return fmt::format("Other({})", debug_string(text_));
}

apis::Json auth_state_to_json(const AuthState& state) {
  Json out = Json::object();
  out["is_authenticated"] = state.is_authenticated;
  if (state.tokens) {
    Json tokens = Json::object();
    tokens["access_token"] = state.tokens->access_token;
    tokens["refresh_token"] = state.tokens->refresh_token;
    out["tokens"] = std::move(tokens);
  } else {
    out["tokens"] = nullptr;
  }
  // The user is written by to_web_json but read by read_api_user, so the two directions use
  // different forms of the user record.
  out["current_user"] = state.current_user ? apis::to_web_json(*state.current_user) : Json(nullptr);
  out["logout_reason"] = state.logout_reason ? Json(state.logout_reason->json_form()) : Json(nullptr);
  return out;
}

apis::Json auth_state_payload(const AuthState& state) { return auth_state_to_json(state); }

// Walks the text one code point at a time, decoding each to check its value as well as its byte
// pattern. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xE2 masked with 0xF0 is 0xE0, so 3 bytes.
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up gives 0.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Must come before the loop below, since it keeps s[i + k] inside the text when a sequence is
    // cut short at the end.
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-shaped bytes can still be invalid: C0 80 decodes to 0 in two bytes (overlong), ED A0 80
    // to the surrogate 0xD800, and F4 90 80 80 to 0x110000, above the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

tl::expected<AuthState, std::string> parse_auth_state(std::string_view text) {
  return apis::read_document<AuthState>(text, read_state);
}

tl::expected<AuthState, std::string> auth_state_from_json(const nlohmann::json& value) {
  return apis::read_value<AuthState>(value, read_state);
}

nlohmann::json owner_to_json(const RecordOwner& owner) {
  nlohmann::json out = nlohmann::json::object();
  out["sign_in"] = owner.sign_in;
  out["user_id"] = owner.user_id ? nlohmann::json(*owner.user_id) : nlohmann::json(nullptr);
  return out;
}

// sign_in must be a string, though it may be empty. user_id is read leniently: {"sign_in": "s1",
// "user_id": 7} gives an owner without a user id, not a failure.
std::optional<RecordOwner> owner_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto sign_in = value.find("sign_in");
  if (sign_in == value.end() || !sign_in->is_string()) return std::nullopt;
  RecordOwner owner;
  owner.sign_in = sign_in->get<std::string>();
  if (auto user = value.find("user_id"); user != value.end() && user->is_string()) owner.user_id = user->get<std::string>();
  return owner;
}

bool same_account(const RecordOwner& owner, const RecordOwner& current) {
  // Two known user ids settle the question alone, so {"s1", "u1"} and {"s1", "u2"} differ despite
  // the shared sign-in.
  if (owner.user_id && current.user_id) return *owner.user_id == *current.user_id;
  // Without both user ids the sign-ins decide, and {"s1", none} matches {"s1", "u2"}. An empty
  // sign_in matches nothing, so records made while nobody was signed in are not taken for one
  // account.
  return !owner.sign_in.empty() && owner.sign_in == current.sign_in;
}

}  // namespace palvren::auth
