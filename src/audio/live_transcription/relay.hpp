#pragma once
// Relays the stream's transcript turns to the web interface as
// "broadcast-transcript" events, with latency metrics behind a gate.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "audio/sinks/network/connection.hpp"
#include "audio/sinks/network/protocol.hpp"
#include "services/online_status/online_status.hpp"
#include "telemetry/otel.hpp"

namespace palvren::shell {
class App;
}

namespace palvren::audio::live_transcription {

using network::TranscriptTurn;

// {"type": ..., "data": {"id", "text", "startTimeMs", "endTimeMs", "speaker", "words"}}
nlohmann::ordered_json broadcast_turn_payload(const TranscriptTurn& turn);
nlohmann::ordered_json broadcast_transcript_payload(std::string_view type, const TranscriptTurn& turn);

void emit_transcript_latency_metrics(telemetry::OtelService& metrics, const TranscriptTurn& turn, std::int64_t now_ms,
                                     std::unordered_set<std::string>& measured);

struct RelayHooks {
  std::function<void(const nlohmann::ordered_json& payload)> emit;
  bool metrics_enabled = false;
  // The metrics service, looked up for each measured fragment (null: skip).
  std::function<std::shared_ptr<telemetry::OtelService>()> metrics;
  std::function<std::int64_t()> now_ms;
};

// Runs until the channel closes. An "end" reply is logged; relaying goes on,
// since the connection keeps streaming after it.
rt::Task<void> run_transcript_relay(network::TranscriptReceiver events, std::string session_id, RelayHooks hooks);

void spawn_transcript_fe_relay(const shell::App& app, network::TranscriptReceiver events, std::string session_id);

}  // namespace palvren::audio::live_transcription
