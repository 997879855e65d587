/*
 * Supplies what a stream test needs around the connection task: a runtime, a server, fakes for
 * token refresh and online status, and the test's ends of the two channels. start() hands the task
 * the receiver for audio messages and the sender for transcript events. Tests then push frames, a
 * flush or a close in at one side, and look at the server's session, the events or the log at the
 * other. The waiting helpers poll the runtime themselves, so a test should wait through them: a
 * plain blocking wait would leave the task standing still.
 */
#pragma once
// The live-transcription stream against the loopback WSS server, on a
// manual clock: the test moves time itself, and drives the runtime while it
// waits (real time) for the server.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_test_support.hpp"
#include "audio/sinks/network/connection.hpp"
#include "audio/sinks/network/network_sink.hpp"
#include "http_client/client.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "support/deadline.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::network::testing {

// The star takes the place of the session id.
inline constexpr const char* kStreamPath = "/broadcast/app-audio-transcript/*";
inline constexpr std::int64_t kStart = 1'700'000'000'000;

// Answers with whatever outcome the test has set and counts how often it was asked.
class FakeRefresher final : public services::palvren_api::AuthRefresher {
 public:
  rt::Task<services::palvren_api::AuthRefreshOutcome> attempt_auth_refresh() override {
    ++calls;
    co_return outcome;
  }
  services::palvren_api::AuthRefreshOutcome outcome = services::palvren_api::AuthRefreshOutcome::refreshed();
  int calls = 0;
};

class FakeOnline final : public services::online_status::ManageOnlineStatus {
 public:
  rt::Task<bool> refresh() override { co_return online.load(); }
  bool is_online() const override { return online.load(); }
  // Both the refresh and the plain query read this flag, so a test switches the network off and on
  // in one place. It is atomic, so another thread may set it.
  std::atomic<bool> online{true};
};

// The samples depend on the index alone, so the same index always gives the same audio. Positions
// follow on from each other: frame n starts at n * kFrameSampleFrames.
inline ProcessedFrame frame(std::uint64_t index, std::optional<AudioSource> source) {
  ProcessedFrame f;
  // Noise, so that packets have a realistic size.
  f.samples = FrameSamples(kFrameValues);
  std::uint32_t seed = static_cast<std::uint32_t>(index * 2654435761u + 1);
  for (auto& v : f.samples) {
    seed = seed * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves a 24-bit number, which a float holds exactly. Divided by 2^24
    // and shifted, it lies from -0.5 up to but not including 0.5; 8388608, for example, gives 0.
    v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  f.start_sample = index * kFrameSampleFrames;
  f.sequence = index;
  f.active_source = source;
  return f;
}

struct StreamFixture {
  // Declared first and so destroyed last, after the task handle and the channel ends below.
  palvren::testing::TestRuntime runtime;
  audio::testing::ScopedLogCapture logs;
  palvren::testing::LoopbackServer server;
  std::shared_ptr<FakeRefresher> refresher = std::make_shared<FakeRefresher>();
  std::shared_ptr<FakeOnline> online = std::make_shared<FakeOnline>();
  SinkSender sink_tx;
  TranscriptReceiver events_rx;
  rt::JoinHandle<void> task;

  StreamFixture() {
    static std::once_flag trusted;
    // Once per process is enough, however many fixtures are created.
    std::call_once(trusted, [] { http::trust_extra_ca_for_testing(palvren::testing::TestCertificates::shared()->ca_pem()); });
    server.start();
  }
  ~StreamFixture() {
    // Dropping the sender closes the audio channel. The poll lets the task react to that before
    // the runtime is shut down.
    sink_tx = {};
    runtime.poll();
    runtime.runtime().shutdown();
  }

  NetworkSinkConfig config(std::string token = "tok") {
    NetworkSinkConfig c;
    c.session_id = "sess-1";
    // The port is known because the constructor has already started the server.
    c.base_url = "wss://127.0.0.1:" + std::to_string(server.port());
    c.app_info = "@app/desktop:v1.44.0";
    c.mic_speaker_name = "Ana";
    c.user_id = "u-7";
    c.lang = "fr";
    c.token_provider = std::make_shared<std::function<std::optional<std::string>()>>(
        [token]() -> std::optional<std::string> { return token; });
    c.token_refresher = refresher;
    c.online_status = online;
    // A fixed wall clock makes the timestamps in messages predictable.
    c.wall_clock_ms = [] { return kStart; };
    return c;
  }

  void start(NetworkSinkConfig c) {
    // The capacity is that of the real sink, so a test meets a full channel at the same point.
    auto [tx, rx] = rt::mpsc::channel<SinkMessage>(NetworkSink::kChannelCapacity);
    auto [etx, erx] = rt::mpsc::channel<TranscriptEvent>(100);
    sink_tx = std::move(tx);
    events_rx = std::move(erx);
    task = runtime.spawn(run_task(std::move(c), std::move(rx), std::move(etx)));
  }

  // Runs the work (never moving the clock) until `done` holds.
  template <class Pred>
  bool drive_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The limit is measured in real time, since the runtime's own clock stands still here.
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(limit);
    while (!done()) {
      // After a poll that did some work, the condition is checked again at once; sleeping and the
      // deadline come in when there was nothing to do.
      if (runtime.poll() > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs the work for a little real time.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (runtime.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Counts from the fixture's start, including lines already logged. To wait for a second
  // connection, for example, pass n = 2.
  bool wait_log(std::string_view text, std::size_t n = 1) {
    return drive_until([&] { return logs->count(text) >= n; });
  }

  void feed(std::uint64_t index, std::optional<AudioSource> source) {
    for (;;) {
      auto sent = sink_tx.try_send(SinkMessage(sink_message::Frame{{frame(index, source)}}));
      if (sent) return;
      // A full channel is expected when the test is faster than the task, which then gets 2 ms to
      // drain it before the next try. Any other error ends the test step.
      ASSERT_EQ(sent.error(), rt::TrySendError::Full);
      settle(std::chrono::milliseconds(2));
    }
  }

  // Sends a Flush or Close; the acknowledgement's receiver.
  template <class M>
  rt::oneshot::Receiver<std::monostate> send(bool close) {
    auto [ack, rx] = rt::oneshot::channel<std::monostate>();
    if (close) {
      EXPECT_TRUE(sink_tx.try_send(SinkMessage(sink_message::Close{std::move(ack)})));
    } else {
      EXPECT_TRUE(sink_tx.try_send(SinkMessage(sink_message::Flush{std::move(ack)})));
    }
    // The move is needed: rx is a structured binding, which a return statement does not move by
    // itself.
    return std::move(rx);
  }
  rt::oneshot::Receiver<std::monostate> close() { return send<void>(true); }
  rt::oneshot::Receiver<std::monostate> flush() { return send<void>(false); }

  bool acknowledged(rt::oneshot::Receiver<std::monostate>& ack) {
    bool got = false;
    drive_until([&] {
      auto r = ack.try_recv();
      if (r) got = true;
      // A sender dropped without an answer also ends the wait, so the result is false at once and
      // not after the full limit.
      return r.has_value() || r.error() == rt::TryRecvError::Closed;
    });
    return got;
  }

  // Starts the stream against an accepting server; its session once the
  // stream logged the connection (null when it did not connect).
  std::shared_ptr<palvren::testing::WebSocketSession> start_connected() {
    // The path is registered before the task starts, so that the first connection attempt already
    // finds it.
    server.on_websocket(kStreamPath);
    start(config());
    auto s = session();
    if (!s || !wait_log("[NetworkSink] Connected")) return nullptr;
    return s;
  }

  // Waits until the server has seen more than index sessions, so index 1 is the session after a
  // reconnect. Null when that does not happen in time.
  std::shared_ptr<palvren::testing::WebSocketSession> session(std::size_t index = 0) {
    std::shared_ptr<palvren::testing::WebSocketSession> s;
    drive_until([&] { return server.websocket_sessions().size() > index; });
    auto all = server.websocket_sessions();
    return all.size() > index ? all[index] : nullptr;
  }

  // The next client message, driving the runtime meanwhile.
  std::optional<palvren::testing::WsMessage> next_message(palvren::testing::WebSocketSession& s) {
    std::optional<palvren::testing::WsMessage> out;
    drive_until([&] {
      // Reading comes before the check for a closed session, so a message that arrived ahead of
      // the close is still returned. Empty means closed or out of time.
      out = s.read(std::chrono::milliseconds(1));
      return out.has_value() || !s.is_open();
    });
    return out;
  }
};

// Throws when the data is not valid MessagePack, which fails the calling test.
inline nlohmann::json decode(const palvren::testing::WsMessage& m) {
  return nlohmann::json::from_msgpack(m.data);
}

}  // namespace palvren::audio::network::testing
