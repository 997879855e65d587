#pragma once
// Everything the stream's connection task needs, and the messages the sink
// sends it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/online_status/online_status.hpp"
#include "telemetry/otel.hpp"
#include "audio/types.hpp"
#include "runtime/channel.hpp"

namespace palvren::apis {
struct ApiUser;
}
namespace palvren::auth {
class AuthManager;
}
namespace palvren::diarization {
class RemoteSpeaker;
}
namespace palvren::services::palvren_api {
class AuthRefresher;
}
namespace palvren::shell {
class App;
}

namespace palvren::audio::network {

struct NetworkSinkConfig {
  std::string session_id;
  std::string base_url;
  std::string app_info;
  std::string stream_id = "mixed";
  std::string mic_speaker_name;
  std::string system_speaker_fallback = "System Audio";
  std::optional<std::string> user_id;
  std::optional<std::string> lang;
  std::shared_ptr<std::function<std::optional<std::string>()>> token_provider;
  std::shared_ptr<services::palvren_api::AuthRefresher> token_refresher;
  std::shared_ptr<services::online_status::ManageOnlineStatus> online_status;
  std::shared_ptr<diarization::RemoteSpeaker> remote_speaker;
  // Unix time in milliseconds; empty: the system clock.
  std::function<std::int64_t()> wall_clock_ms;
};

// The WebSocket base of an API base address: "https://" becomes "wss://";
// "http://" becomes "ws://" only for a loopback host (127.0.0.0/8, ::1,
// localhost) and "wss://" otherwise, so a bearer token never travels in the
// clear to another machine; anything else gets "wss://" in front.
std::string websocket_base_url(std::string_view api_base);

NetworkSinkConfig build_network_sink_config(std::string session_id, const apis::ApiUser& user,
                                            std::shared_ptr<auth::AuthManager> auth, const shell::App& app);

// Unix milliseconds now, 0 before the epoch.
std::int64_t unix_time_ms();

using Ack = rt::oneshot::Sender<std::monostate>;
namespace sink_message {
// Frames in order: the sink hands them over a packet's worth (40 ms) at a
// time, so that the connection task wakes once per packet.
struct Frame {
  std::vector<ProcessedFrame> frames;
};
struct Flush {
  Ack ack;
};
struct Close {
  Ack ack;
};
}  // namespace sink_message
using SinkMessage = std::variant<sink_message::Frame, sink_message::Flush, sink_message::Close>;

}  // namespace palvren::audio::network
