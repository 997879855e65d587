#pragma once
// Helpers shared by the client's source files.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "http_client/request.hpp"
#include "utils/log_text.hpp"
#include "utils/utf8_text.hpp"

namespace palvren::services::palvren_api::detail {

inline constexpr std::string_view kTarget = "palvren_desktop::services::palvren_api";
inline constexpr std::string_view kModulePath = "palvren_desktop::services::palvren_api";

using Query = std::vector<std::pair<std::string, std::string>>;

// `address` when it is an absolute http(s) address with a host; else the
// URL parser's message.
tl::expected<std::string, std::string> parse_address(std::string_view address);
// `address` followed by the pairs, form-encoded, after "?" (or "&" when it
// has a query already).
std::string append_query(std::string address, const Query& query);
// "/sessions/" + id as one percent-encoded segment, and so on.
std::string segment(std::string_view id);
// "404 Not Found".
std::string status_text(int status);
// A reply body as an error text carries it: a few KiB of valid UTF-8 (a
// 16 MiB error page would be stored with the failed upload and logged).
inline std::string reply_excerpt(std::string_view body) { return util::utf8_excerpt(body, util::kReplyExcerptBytes); }
// How much of a reply body a log line shows (escaped with util::escape_for_log).
inline constexpr std::size_t kLoggedBodyBytes = 1024;

// A new random (version 4) UUID, hyphenated lower case.
std::string random_uuid();

// A request with a JSON body and the content type "application/json".
http::HttpRequest json_request(std::string method, std::string address, std::string body);
http::HttpRequest bare_request(std::string method, std::string address);
// `request` with the overall limit `limit`.
http::HttpRequest limited(http::HttpRequest request, std::chrono::milliseconds limit);

}  // namespace palvren::services::palvren_api::detail
