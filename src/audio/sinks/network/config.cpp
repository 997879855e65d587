/*
 * Gathers the settings a streaming connection runs on and derives its WebSocket base address from
 * the API address. websocket_base_url isolates the host with host_of and asks is_loopback_host
 * whether an unencrypted scheme is acceptable. build_network_sink_config combines that address
 * with the user's details and with services looked up in the app.
 */
#include "audio/sinks/network/config.hpp"

#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "apis/api_user.hpp"
#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "diarization/remote_speaker.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "shell/app.hpp"

namespace palvren::audio::network {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of "host[:port][/...]" (brackets kept off an IPv6 address).
std::string host_of(std::string_view rest) {
  // The path, query and fragment are cut off first, so an '@' or ':' in them cannot be taken for
  // part of the authority. "user@[::1]:8080/v1" becomes "user@[::1]:8080", then "[::1]:8080", then
  // "::1".
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  const std::string h = lower(host);
  if (h == "localhost") return true;
  // Only literal addresses are parsed and no name is looked up, so a host name other than
  // "localhost" counts as remote even if it resolves to this machine.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::string websocket_base_url(std::string_view api_base) {
  if (api_base.starts_with("https://")) return "wss://" + std::string(api_base.substr(8));
  if (api_base.starts_with("http://")) {
    const std::string_view rest = api_base.substr(7);
    return std::string(is_loopback_host(host_of(rest)) ? "ws://" : "wss://") + std::string(rest);
  }
  return "wss://" + std::string(api_base);
}

std::int64_t unix_time_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : ms;
}

NetworkSinkConfig build_network_sink_config(std::string session_id, const apis::ApiUser& user,
                                            std::shared_ptr<auth::AuthManager> auth, const shell::App& app) {
  NetworkSinkConfig config;
  // A function rather than a token, because run_connection calls it for each connection and so
  // picks up a token refreshed in between. Without an AuthManager it yields no token.
  config.token_provider = std::make_shared<std::function<std::optional<std::string>()>>(
      [auth = std::move(auth)]() -> std::optional<std::string> { return auth ? auth->get_access_token() : std::nullopt; });
  // The three try_state results may be null; the connection task checks each before using it.
  config.token_refresher = app.try_state<services::palvren_api::AuthRefresher>();
  config.base_url = websocket_base_url(config::CONFIG->api_base_url);
  config.online_status = app.try_state<services::online_status::ManageOnlineStatus>();
  config.session_id = std::move(session_id);
  config.app_info = "@app/desktop:v" + app.package_info().version;
  config.user_id = user.id;
  config.lang = user.preferred_report_language;
  config.stream_id = "mixed";
  config.mic_speaker_name = user.full_name();
  config.system_speaker_fallback = "System Audio";
  config.remote_speaker = app.try_state<diarization::RemoteSpeaker>();
  return config;
}

}  // namespace palvren::audio::network
