/*
 * Turns user records from JSON into ApiUser and back, and derives a display name from them. JSON
 * text and already parsed values both go through read_api_user, so the same field rules hold for
 * either. Keys are snake_case on the way in and camelCase on the way out, so a new field needs an
 * entry in the list given to RecordReader::open, a read call and a line in to_web_json. The
 * trimming helpers serve only the display name; stored fields keep their text as read.
 */
#include "apis/api_user.hpp"

#include <cstdint>

namespace palvren::apis {
namespace {

// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range from U+2000 to U+200A covers the typographic spaces. The zero-width space U+200B
      // lies just outside it and is therefore kept by the trimming.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point at `pos` (valid UTF-8 assumed, as the JSON reader
// guarantees); returns it and its byte length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII in the next
  // test, hence the cast.
  const auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte's high bits give the length. 0xE3 shifted right by four is 0xE, so E3 80 80 is
  // three bytes long; its low bits 3, 0 and 0 combine to U+3000, the ideographic space.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  // A sequence cut off by the end of the text gives the replacement character instead of a read
  // past the end. That is no space, so trimming stops there.
  if (pos + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, len};
}

// The result is a view into `s`, so the caller's string must outlive it. Text made only of spaces
// gives an empty view: the first loop moves `begin` to the end and the second never runs.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Going backwards, the last byte may be a continuation byte (10xxxxxx), so step back to the
    // lead byte before decoding. For 41 C2 A0, `start` moves from 2 to 1, the pair decodes to
    // U+00A0, and `end` drops to 1, leaving the "A".
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

const Reader<std::string> kString = read_string;
const Reader<bool> kBool = read_bool;
const Reader<Json> kAny = read_any;
const Reader<std::string> kId = [](const Json& v, const ReadContext& c) { return deserialize_id_to_string(v, c); };


}  // namespace

std::string ApiUser::full_name() const {
  // A missing name becomes an empty view, so missing and blank names are treated alike from here
  // on.
  const auto first = trim_unicode(first_name ? std::string_view(*first_name) : std::string_view());
  const auto last = trim_unicode(last_name ? std::string_view(*last_name) : std::string_view());
  // One usable name is enough, and it is returned without a stray space: " Ana " with a blank last
  // name gives "Ana". The email matters only when both are empty.
  if (!first.empty() || !last.empty()) {
    if (first.empty()) return std::string(last);
    if (last.empty()) return std::string(first);
    return std::string(first) + " " + std::string(last);
  }
  if (!email) return "Desktop User";
  const auto at = email->find('@');
  // The part before the first @, or the whole text when it has none.
  return at == std::string::npos ? *email : email->substr(0, at);
}

ReadResult<std::string> deserialize_id_to_string(const Json& value, const ReadContext&) {
  // is_number_integer is also true for unsigned values, so the second test leaves just the signed
  // ones. The parser stores -42 as signed and 42 as unsigned, which is why both branches are
  // needed.
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
  // Ids above INT64_MAX are refused and not wrapped: 9223372036854775807 passes, one more ends in
  // the error below. So do fractions such as 1.5, booleans and null.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return std::to_string(value.get<std::uint64_t>());
  }
  if (value.is_string()) return value.get<std::string>();
  return tl::unexpected(std::string("data did not match any variant of untagged enum NumberOrString"));
}

ReadResult<ApiUser> read_api_user(const Json& value, const ReadContext& ctx) {
  // This list names the same 26 keys as the read calls below; keep the two in step.
  auto r = RecordReader::open(value, "struct ApiUser", ctx,
                              {{{"id"}}, {{"email"}}, {{"first_name"}}, {{"last_name"}}, {{"gdpr"}},
                               {{"preferred_report_language"}}, {{"avatar_uri"}}, {{"created_on"}}, {{"stale"}},
                               {{"is_email_verified"}}, {{"has_edu_email"}}, {{"is_edu_eligible"}},
                               {{"is_company_email"}}, {{"has_email_account"}}, {{"workspace_id"}},
                               {{"zoom_plan_type"}}, {{"calendar_provider"}}, {{"deployment"}},
                               {{"app_bundle_participant"}}, {{"workspace"}}, {{"access_permissions"}}, {{"alerts"}},
                               {{"edit_options"}}, {{"delete_access"}}, {{"create_access"}}, {{"edit_access"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  ApiUser u;
  // Only id and gdpr are required. The id may be a number or a string in the input and is a string
  // from here on.
  r->required("id", u.id, kId);
  r->optional("email", u.email, kString);
  r->optional("first_name", u.first_name, kString);
  r->optional("last_name", u.last_name, kString);
  r->required("gdpr", u.gdpr, kBool);
  r->optional("preferred_report_language", u.preferred_report_language, kString);
  r->optional("avatar_uri", u.avatar_uri, kString);
  r->optional("created_on", u.created_on, kString);
  r->optional("stale", u.stale, kBool);
  r->optional("is_email_verified", u.is_email_verified, kBool);
  r->optional("has_edu_email", u.has_edu_email, kBool);
  r->optional("is_edu_eligible", u.is_edu_eligible, kBool);
  r->optional("is_company_email", u.is_company_email, kBool);
  r->optional("has_email_account", u.has_email_account, kBool);
  r->optional("workspace_id", u.workspace_id, kString);
  r->optional("zoom_plan_type", u.zoom_plan_type, kString);
  r->optional("calendar_provider", u.calendar_provider, kString);
  r->optional("deployment", u.deployment, kString);
  r->optional("app_bundle_participant", u.app_bundle_participant, kBool);
  // From here on the fields are kept as Json values and not mapped to types of their own.
  r->optional("workspace", u.workspace, kAny);
  r->optional("access_permissions", u.access_permissions, kAny);
  r->optional("alerts", u.alerts, kAny);
  r->optional("edit_options", u.edit_options, kAny);
  r->optional("delete_access", u.delete_access, kAny);
  r->optional("create_access", u.create_access, kAny);
  r->optional("edit_access", u.edit_access, kAny);
  // The calls above return nothing that is checked on the spot; errors surface here, so `u` must
  // not be used before finish has succeeded.
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return u;
}

ReadResult<ApiUser> parse_api_user(std::string_view text) { return read_document<ApiUser>(text, read_api_user); }

ReadResult<ApiUser> api_user_from_json(const nlohmann::json& value) {
  return read_value<ApiUser>(value, read_api_user);
}

// Each key is written even when its field is absent, so readers get the same set of keys for every
// user.
Json to_web_json(const ApiUser& u) {
  Json j = Json::object();
  // Always a string, also when the id was read as a number: 42 comes back as "42".
  j["id"] = u.id;
  j["email"] = or_null(u.email);
  j["firstName"] = or_null(u.first_name);
  j["lastName"] = or_null(u.last_name);
  j["gdpr"] = u.gdpr;
  j["preferredReportLanguage"] = or_null(u.preferred_report_language);
  j["avatarUri"] = or_null(u.avatar_uri);
  j["createdOn"] = or_null(u.created_on);
  j["stale"] = or_null(u.stale);
  j["isEmailVerified"] = or_null(u.is_email_verified);
  j["hasEduEmail"] = or_null(u.has_edu_email);
  j["isEduEligible"] = or_null(u.is_edu_eligible);
  j["isCompanyEmail"] = or_null(u.is_company_email);
  j["hasEmailAccount"] = or_null(u.has_email_account);
  j["workspaceId"] = or_null(u.workspace_id);
  j["zoomPlanType"] = or_null(u.zoom_plan_type);
  j["calendarProvider"] = or_null(u.calendar_provider);
  j["deployment"] = or_null(u.deployment);
  j["appBundleParticipant"] = or_null(u.app_bundle_participant);
  j["workspace"] = or_null(u.workspace);
  j["accessPermissions"] = or_null(u.access_permissions);
  j["alerts"] = or_null(u.alerts);
  j["editOptions"] = or_null(u.edit_options);
  j["deleteAccess"] = or_null(u.delete_access);
  j["createAccess"] = or_null(u.create_access);
  j["editAccess"] = or_null(u.edit_access);
  return j;
}

}  // namespace palvren::apis
