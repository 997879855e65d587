#pragma once
// The stream's connection task: one WebSocket connection at a time, with
// reconnection, back-off, token refresh and waiting for connectivity.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "audio/sinks/network/config.hpp"
#include "audio/sinks/network/protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::audio::network {

// Connect, TLS and upgrade together.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kSendTimeout{3};
// The longest back-off a Retry-After may ask for.
inline constexpr std::chrono::minutes kMaxRetryAfter{5};

namespace outcome {
struct HttpRejected {
  std::uint16_t status = 0;
  std::optional<rt::Duration> retry_after;
  bool operator==(const HttpRejected&) const = default;
};
struct ServerClosed {
  std::optional<std::uint16_t> code;
  bool operator==(const ServerClosed&) const = default;
};
struct ConnectionLost {
  bool operator==(const ConnectionLost&) const = default;
};
struct SinkClosed {
  bool operator==(const SinkClosed&) const = default;
};
struct SessionFinalized {
  bool operator==(const SessionFinalized&) const = default;
};
// The connection ended (closed by the server, or lost) after the sink had
// flushed its last audio: the recording stopped, nothing is left to send,
// and a new connection would only reopen a session whose audio is over.
struct AudioEnded {
  bool operator==(const AudioEnded&) const = default;
};
}  // namespace outcome
using ConnectionOutcome = std::variant<outcome::HttpRejected, outcome::ServerClosed, outcome::ConnectionLost,
                                       outcome::SinkClosed, outcome::SessionFinalized, outcome::AudioEnded>;

using SinkReceiver = rt::mpsc::Receiver<SinkMessage>;
using SinkSender = rt::mpsc::Sender<SinkMessage>;
using TranscriptSender = rt::mpsc::Sender<TranscriptEvent>;
using TranscriptReceiver = rt::mpsc::Receiver<TranscriptEvent>;

// One connection, from the token to the moment it is given up. Sets
// `attempt` to 0 when the upgrade succeeds.
rt::Task<ConnectionOutcome> run_connection(const NetworkSinkConfig& config, SinkReceiver& messages,
                                           TranscriptSender& events, std::int64_t audio_start_time_ms,
                                           std::uint32_t& attempt);

// The connection task: runs until a Close, a finalized session, a
// connection that ends after the sink's flush, or the loss of every sender.
rt::Task<void> run_task(NetworkSinkConfig config, SinkReceiver messages, TranscriptSender events);

// The back-off before attempt `attempt` (1-based) when no Retry-After applies.
rt::Duration backoff_delay(std::uint32_t attempt);
// "500ms", "1s", "2.25s", "120s".
std::string format_duration(rt::Duration d);
void log_non_successful_connection(std::uint32_t attempt, const ConnectionOutcome& outcome, rt::Duration delay);

}  // namespace palvren::audio::network
