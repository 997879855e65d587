/*
 * Runs the transcript relay on a prepared list of events and checks its three outputs: the JSON
 * payloads it emits, its log lines and its latency metrics. The Relay helper queues the events,
 * closes the channel and runs the relay to its end, collecting payloads, logs and metrics in its
 * members. Its clock always reads 10000 ms, which makes the latencies exact numbers.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/live_transcription/relay.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::live_transcription {
namespace {

using network::TranscriptEvent;
using network::Word;
namespace ev = network::transcript_event;

class FakeOtel final : public telemetry::OtelService {
 public:
  void gauge(telemetry::MetricName, double) override {}
  void gauge_with_attributes(telemetry::MetricName, double, telemetry::Attributes) override {}
  void counter_with_attributes(telemetry::MetricName, std::uint64_t, telemetry::Attributes) override {}
  // Plain histogram values are the ones kept, in call order; the other overrides discard theirs,
  // so a test would not notice such calls.
  void histogram(telemetry::MetricName metric, double value) override { values.emplace_back(metric, value); }
  void histogram_with_attributes(telemetry::MetricName, double, telemetry::Attributes) override {}
  std::vector<std::pair<telemetry::MetricName, double>> values;
};

TranscriptTurn turn(std::string id, std::vector<Word> words = {}, std::optional<std::string> speaker = std::nullopt) {
  return TranscriptTurn{std::move(id), "hello", 100, 900, std::move(speaker), std::move(words)};
}

struct Relay {
  palvren::testing::TestRuntime runtime;
  audio::testing::ScopedLogCapture logs;
  std::vector<std::string> emitted;
  std::shared_ptr<FakeOtel> otel = std::make_shared<FakeOtel>();

  void run(std::vector<TranscriptEvent> events, bool gate) {
    auto [tx, rx] = rt::mpsc::channel<TranscriptEvent>(100);
    for (auto& e : events) ASSERT_TRUE(tx.try_send(std::move(e)));
    // Dropping the last sender closes the channel. The relay reads what is queued and then
    // returns; with a sender still alive, run_value would go on waiting for more events.
    tx = {};
    RelayHooks hooks;
    // The hooks point into this object, which is fine because run returns after the relay has
    // finished.
    hooks.emit = [this](const nlohmann::ordered_json& payload) { emitted.push_back(payload.dump()); };
    hooks.metrics_enabled = gate;
    hooks.metrics = [this] { return otel; };
    hooks.now_ms = [] { return std::int64_t{10'000}; };
    runtime.run_value(run_transcript_relay(std::move(rx), "s-1", std::move(hooks)));
  }
};

// A missing speaker is emitted as null and missing words as an empty array, so the receiver finds
// the same keys in every payload. Fragments and turns share one running number in the log.
TEST(TranscriptRelayTest, PayloadKeysInOrderWithNullSpeakerAndEmptyWords) {
  Relay relay;
  relay.run({ev::Fragment{turn("t1")}, ev::Turn{turn("t2", {{"hi", 100, 200}}, "Ana")}}, false);
  ASSERT_EQ(relay.emitted.size(), 2u);
  EXPECT_EQ(relay.emitted[0],
            R"({"type":"turn_fragment","data":{"id":"t1","text":"hello","startTimeMs":100,"endTimeMs":900,"speaker":null,"words":[]}})");
  EXPECT_EQ(relay.emitted[1],
            R"({"type":"turn","data":{"id":"t2","text":"hello","startTimeMs":100,"endTimeMs":900,"speaker":"Ana","words":[{"word":"hi","startTimeMs":100,"endTimeMs":200}]}})");
  EXPECT_TRUE(relay.logs->contains("[LiveTranscript] FRAGMENT #1 | session=s-1 | speaker=unknown | 100ms-900ms | words=0"));
  EXPECT_TRUE(relay.logs->contains("[LiveTranscript] TURN #2 | session=s-1 | speaker=Ana | 100ms-900ms | words=1"));
}

TEST(TranscriptRelayTest, ErrorsDoNotCountAndTurnsAfterAnEndAreStillRelayed) {
  Relay relay;
  // Two fragments and a turn make total_events=3 at the end; the error is not counted. The turn
  // "b" after it becomes number 4, and neither the error nor the end is emitted as a payload.
  relay.run({ev::Fragment{turn("a")}, ev::Fragment{turn("a")}, ev::Error{}, ev::Turn{turn("a")}, ev::End{},
             ev::Turn{turn("b")}},
            false);
  EXPECT_TRUE(relay.logs->contains("[LiveTranscript] Server error | session=s-1"));
  EXPECT_TRUE(relay.logs->contains("[LiveTranscript] Stream ended | session=s-1 | total_events=3"));
  ASSERT_EQ(relay.emitted.size(), 4u);
  EXPECT_NE(relay.emitted.back().find(R"("id":"b")"), std::string::npos);
  EXPECT_TRUE(relay.logs->contains("[LiveTranscript] TURN #4 | session=s-1"));
}

TEST(TranscriptRelayTest, LatencyMetricsBehindTheGate) {
  using telemetry::MetricName;
  // Latency is now minus the end of the last word, 10000 - 9500 = 500. TTFT is now minus the end
  // of the first word, 10000 - 9000 = 1000, and comes once per turn id, so the second "x" adds
  // latency alone. "w" has no words and "v" is a finished turn; both add nothing.
  const std::vector<Word> words{{"a", 0, 9'000}, {"b", 0, 9'500}};
  const std::vector<Word> future{{"a", 0, 12'000}, {"b", 0, 9'900}};
  std::vector<TranscriptEvent> events{ev::Fragment{turn("x", words)}, ev::Fragment{turn("x", words)},
                                      ev::Fragment{turn("y", future)}, ev::Fragment{turn("z", words)},
                                      ev::Fragment{turn("w")},          ev::Turn{turn("v", words)}};
  Relay off;
  // The list is passed by value, so the second run gets the same events.
  off.run(events, false);
  EXPECT_TRUE(off.otel->values.empty());

  Relay on;
  on.run(events, true);
  EXPECT_EQ(on.otel->values, (std::vector<std::pair<MetricName, double>>{
                                 {MetricName::TranscriptLatency, 500},
                                 {MetricName::TranscriptTtft, 1000},
                                 {MetricName::TranscriptLatency, 500},
                                 {MetricName::TranscriptLatency, 100},  // "y": its first word ends later than now
                                 {MetricName::TranscriptLatency, 500},
                                 {MetricName::TranscriptTtft, 1000},
                             }));
}

}  // namespace
}  // namespace palvren::audio::live_transcription
