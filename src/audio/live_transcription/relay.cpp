/*
 * Turns the server's transcript events into JSON for the web interface. spawn_transcript_fe_relay
 * binds the hooks to the app and starts run_transcript_relay, which takes events off the channel
 * one at a time: fragments and turns are emitted and logged, errors and ends are only logged.
 * Fragments also feed the latency histograms when metrics are on. The event count and the set of
 * turn ids already measured live in the coroutine, so they start afresh with each relay.
 */
#include "audio/live_transcription/relay.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "services/statsig/statsig.hpp"
#include "shell/app.hpp"
#include "utils/log_text.hpp"

namespace palvren::audio::live_transcription {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::live_transcription";
using OJson = nlohmann::ordered_json;

// The speaker's name as the server sent it, escaped and cut for the log.
std::string logged_speaker(const TranscriptTurn& turn) {
  return turn.speaker ? util::escape_for_log(*turn.speaker, 128) : std::string("unknown");
}
}  // namespace

OJson broadcast_turn_payload(const TranscriptTurn& turn) {
  OJson words = OJson::array();
  for (const auto& w : turn.words) {
    OJson word = OJson::object();
    word["word"] = w.word;
    word["startTimeMs"] = w.start_time_ms;
    word["endTimeMs"] = w.end_time_ms;
    words.push_back(std::move(word));
  }
  OJson out = OJson::object();
  out["id"] = turn.id;
  out["text"] = turn.text;
  out["startTimeMs"] = turn.start_time_ms;
  out["endTimeMs"] = turn.end_time_ms;
  // The key is written even without a speaker, as null, so readers find the same fields in each
  // turn.
  out["speaker"] = turn.speaker ? OJson(*turn.speaker) : OJson(nullptr);
  out["words"] = std::move(words);
  return out;
}

OJson broadcast_transcript_payload(std::string_view type, const TranscriptTurn& turn) {
  OJson out = OJson::object();
  out["type"] = std::string(type);
  out["data"] = broadcast_turn_payload(turn);
  return out;
}

// Both figures subtract word end times from now_ms, so the two must be on the same clock. With
// now_ms 10000, a first word ending at 8900 and a last one at 9400, latency is 600 and ttft 1100.
// Latency is recorded on each call that has words, ttft once per turn id.
void emit_transcript_latency_metrics(telemetry::OtelService& metrics, const TranscriptTurn& turn, std::int64_t now_ms,
                                     std::unordered_set<std::string>& measured) {
  if (turn.words.empty()) return;
  const std::int64_t latency = now_ms - turn.words.back().end_time_ms;
  if (latency >= 0) metrics.histogram(telemetry::MetricName::TranscriptLatency, static_cast<double>(latency));
  if (measured.contains(turn.id)) return;
  const std::int64_t ttft = now_ms - turn.words.front().end_time_ms;
  // A negative value leaves the id out of the set, so a later fragment of the same turn can still
  // be measured.
  if (ttft < 0) return;
  metrics.histogram(telemetry::MetricName::TranscriptTtft, static_cast<double>(ttft));
  measured.insert(turn.id);
}

rt::Task<void> run_transcript_relay(network::TranscriptReceiver events, std::string session_id, RelayHooks hooks) {
  std::uint64_t count = 0;
  std::unordered_set<std::string> measured;
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (auto* fragment = std::get_if<network::transcript_event::Fragment>(&*event)) {
      if (hooks.emit) hooks.emit(broadcast_transcript_payload("turn_fragment", fragment->turn));
      // One counter numbers fragments and turns together; errors and ends do not raise it.
      ++count;
      const auto& t = fragment->turn;
      log::info(kTarget, "[LiveTranscript] FRAGMENT #{} | session={} | speaker={} | {}ms-{}ms | words={}", count,
                session_id, logged_speaker(t), t.start_time_ms, t.end_time_ms, t.words.size());
      if (hooks.metrics_enabled) {
        const std::int64_t now = hooks.now_ms ? hooks.now_ms() : network::unix_time_ms();
        if (auto metrics = hooks.metrics ? hooks.metrics() : nullptr) {
          emit_transcript_latency_metrics(*metrics, t, now, measured);
        }
      }
    } else if (auto* turn = std::get_if<network::transcript_event::Turn>(&*event)) {
      if (hooks.emit) hooks.emit(broadcast_transcript_payload("turn", turn->turn));
      ++count;
      const auto& t = turn->turn;
      log::info(kTarget, "[LiveTranscript] TURN #{} | session={} | speaker={} | {}ms-{}ms | words={}", count, session_id,
                logged_speaker(t), t.start_time_ms, t.end_time_ms, t.words.size());
    } else if (std::holds_alternative<network::transcript_event::Error>(*event)) {
      log::error(kTarget, "[LiveTranscript] Server error | session={}", session_id);
    } else {
      log::info(kTarget, "[LiveTranscript] Stream ended | session={} | total_events={}", session_id, count);
    }
  }
}

void spawn_transcript_fe_relay(const shell::App& app, network::TranscriptReceiver events, std::string session_id) {
  RelayHooks hooks;
  // The hooks hold their own copy of app because the relay runs on after this function returns.
  hooks.emit = [app](const OJson& payload) {
    (void)app.emit("broadcast-transcript", payload);
  };
  auto gates = app.try_state<services::statsig::StatsigService>();
  // Read once here: a gate that changes later does not affect a running relay, and without the
  // service metrics stay off.
  hooks.metrics_enabled = gates && gates->check_feature_gate("desktop_otel_metric_tracking");
  hooks.metrics = [app]() -> std::shared_ptr<telemetry::OtelService> {
    if (auto live = app.try_state<telemetry::LiveOtelService>()) return live;
    return app.try_state<telemetry::OtelService>();
  };
  rt::spawn(run_transcript_relay(std::move(events), std::move(session_id), std::move(hooks)));
}

}  // namespace palvren::audio::live_transcription
