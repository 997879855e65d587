/*
 * Runs the task that streams audio over a WebSocket against a local test server, and checks what
 * goes out, what comes back and how it reconnects. Frames enter a channel, leave as 40 ms Opus
 * packets wrapped in MessagePack, and the server's JSON replies come back as transcript events.
 * Flush and Close travel through the same channel as the frames and carry an acknowledgement.
 * Back-offs and timeouts follow a clock that the tests move by hand, while the sockets run in real
 * time, so a test first waits for a log line or a connection and then advances the clock. Many
 * checks match log lines word for word, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "stream_fixture.hpp"

namespace palvren::audio::network::testing {
namespace {

using palvren::testing::Request;
using palvren::testing::Response;
using namespace std::chrono_literals;

TEST(StreamConnectionTest, StreamsFortyMillisecondPacketsAndRelaysRepliesInOrder) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath);
  auto c = f.config();
  // The slash and the question mark must be percent-encoded: left as they are, the one would add a
  // path segment and the other would start the query string. The path checked below therefore
  // holds a%2Fb%3Fc as a single segment.
  c.session_id = "a/b?c";
  f.start(c);
  auto session = f.session();
  ASSERT_TRUE(session);
  const Request& r = session->request();
  EXPECT_EQ(r.path, "/broadcast/app-audio-transcript/a%2Fb%3Fc");
  EXPECT_EQ(r.query_param("sample_rate"), "48000");
  EXPECT_EQ(r.query_param("encoding"), "opus");
  EXPECT_EQ(r.query_param("audio_start_time_ms"), std::to_string(kStart));
  EXPECT_EQ(r.query_param("duration_ms"), "40");
  EXPECT_EQ(r.query_param("channels"), "2");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("X-Palvren-App-Info"), "@app/desktop:v1.44.0");
  EXPECT_EQ(r.header("X-Palvren-App-User-Id"), "u-7");
  ASSERT_TRUE(f.wait_log("[NetworkSink] Connected"));

  // Eight frames make two packets, four frames of 10 ms to each. The expected timestamps are
  // kStart + 30 for the first packet and kStart + 70 for the second: 40 ms apart, each three
  // frames past the start of its packet's span.
  for (std::uint64_t i = 0; i < 8; ++i) f.feed(i, AudioSource::Microphone);
  for (int packet = 0; packet < 2; ++packet) {
    auto m = f.next_message(*session);
    ASSERT_TRUE(m && m->binary);
    auto v = decode(*m);
    EXPECT_EQ(v["type"], "audio");
    EXPECT_EQ(v["lang"], "fr");
    const auto& frame = v["audio_frames"][0];
    EXPECT_EQ(frame["stream_id"], "mixed");
    EXPECT_EQ(frame["channels"], 2);
    EXPECT_TRUE(frame["audio"].is_binary());
    EXPECT_EQ(frame["speakers"][0]["name"], "Ana");
    EXPECT_EQ(frame["speakers"][0]["timestamp_ms"], kStart + 30 + 40 * packet);
  }
  // Four, although eight frames were fed: the line is written per frame until the first packet is
  // complete, then stops. A data_len of 960 is 480 samples for each of two channels, which is 10
  // ms at 48 kHz.
  EXPECT_EQ(f.logs->count("[NetworkSink] First ProcessedFrame: data_len=960 channels=2 sample_rate=48000 pts="), 4u);
  EXPECT_EQ(f.logs->count("[NetworkSink] First msgpack: "), 1u);
  EXPECT_EQ(f.logs->count("[NetworkSink] First frame sent: opus="), 1u);
  EXPECT_EQ(f.logs->count(fmt::format("B ts={} stream=mixed", kStart + 30)), 1u);

  // Six text replies give four events. The pong yields none and neither does the last turn, which
  // has no data. An end in the middle does not stop the relay: the two turns after it still
  // arrive, in the order sent.
  const char* replies[] = {
      R"({"type":"turn_fragment","data":{"id":"t1","text":"a","start_time_ms":0,"end_time_ms":1}})",
      R"({"type":"pong"})",
      R"({"type":"end"})",
      R"({"type":"turn","data":{"id":"t1","text":"ab","start_time_ms":0,"end_time_ms":2}})",
      R"({"type":"turn","data":{"id":"t2","text":"c","start_time_ms":3,"end_time_ms":4}})",
      R"({"type":"turn"})",
  };
  for (const char* reply : replies) ASSERT_TRUE(session->send_text(reply));
  ASSERT_TRUE(session->send_binary("ignored"));
  std::vector<TranscriptEvent> events;
  ASSERT_TRUE(f.drive_until([&] {
    while (auto e = f.events_rx.try_recv()) events.push_back(std::move(*e));
    return events.size() >= 4;
  }));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<transcript_event::Fragment>(events[0]).turn.id, "t1");
  EXPECT_TRUE(std::holds_alternative<transcript_event::End>(events[1]));
  EXPECT_EQ(std::get<transcript_event::Turn>(events[2]).turn.text, "ab");
  EXPECT_EQ(std::get<transcript_event::Turn>(events[3]).turn.id, "t2");

  // A flush leaves the connection open and sends no end message of its own; the next message the
  // server reads is the one caused by the close. Swapping the two calls would take away what this
  // part checks.
  auto flushed = f.flush();
  EXPECT_TRUE(f.acknowledged(flushed));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Flushed (2 frames sent), keeping connection open for close"));
  auto closed = f.close();
  auto end = f.next_message(*session);
  ASSERT_TRUE(end);
  // The end message byte for byte: a MessagePack map of three entries, type set to "end" and both
  // audio_frames and lang set to nil, 30 bytes in all. The literal is cut after \xa3 and \xac
  // because the letters that follow, e and a, are hex digits and would be read as part of the
  // escape.
  EXPECT_EQ(end->data, std::string("\x83\xa4type\xa3" "end\xac" "audio_frames\xc0\xa4lang\xc0", 30));
  EXPECT_TRUE(f.acknowledged(closed));
  ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Sent end message, closing connection"));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Task exiting"));
}

TEST(StreamConnectionTest, HeldBackPacketsTakeTheNextSourceWithTheirOwnTimestamps) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath);
  f.start(f.config());
  auto session = f.session();
  ASSERT_TRUE(session);
  // Forty frames without a source make ten packets, which are held back because nobody can be
  // named as the speaker. The four microphone frames complete an eleventh packet, and its source
  // then labels all eleven. Packet 10 is expected at kStart + 430, so the held packets keep their
  // own times instead of taking the moment of release.
  for (std::uint64_t i = 0; i < 40; ++i) f.feed(i, std::nullopt);
  for (std::uint64_t i = 40; i < 44; ++i) f.feed(i, AudioSource::Microphone);
  for (int n = 0; n < 11; ++n) {
    auto m = f.next_message(*session);
    ASSERT_TRUE(m) << n;
    auto v = decode(*m);
    EXPECT_EQ(v["audio_frames"][0]["speakers"][0]["name"], "Ana");
    EXPECT_EQ(v["audio_frames"][0]["speakers"][0]["timestamp_ms"], kStart + 30 + 40 * n);
  }
  // Logged until the first packet is held back.
  EXPECT_EQ(f.logs->count("[NetworkSink] First ProcessedFrame"), 4u);
  // Packets released from the hold go out without this line, unlike the directly sent first packet
  // in the test above.
  EXPECT_FALSE(f.logs->contains("[NetworkSink] First frame sent"));
}

TEST(StreamConnectionTest, WithoutAnySourceTheHundredAndFirstPacketSendsAllUnlabelled) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath);
  f.start(f.config());
  auto session = f.session();
  ASSERT_TRUE(session);
  // 400 frames are exactly 100 packets, the most that are held. The settle gives the task time to
  // send, so the empty read shows that the packets are held and not just late. Four more frames
  // complete packet 101, and then all 101 go out with null speakers.
  for (std::uint64_t i = 0; i < 400; ++i) f.feed(i, std::nullopt);
  f.settle(100ms);
  EXPECT_FALSE(session->read(1ms));
  for (std::uint64_t i = 400; i < 404; ++i) f.feed(i, std::nullopt);
  for (int n = 0; n < 101; ++n) {
    auto m = f.next_message(*session);
    ASSERT_TRUE(m) << n;
    EXPECT_TRUE(decode(*m)["audio_frames"][0]["speakers"].is_null());
  }
}

TEST(StreamConnectionTest, NoUsableTokenIsA401WithoutASocket) {
  // Two ways to have no token: the provider returns an empty string, or it returns no value at
  // all. For the second, the provider that config() built is replaced. Both end in the same
  // outcome and differ only in the log line.
  for (const char* token : {"", "none"}) {
    StreamFixture f;
    f.server.on_websocket(kStreamPath);
    auto c = f.config(token);
    if (std::string_view(token) == "none") {
      c.token_provider = std::make_shared<std::function<std::optional<std::string>()>>([] { return std::nullopt; });
    }
    // The channels are made by hand because run_connection is called directly, without the task's
    // retry loop around it, so the outcome itself can be compared. tx is not used, but keeping it
    // in scope keeps the channel open.
    auto [tx, rx] = rt::mpsc::channel<SinkMessage>(10);
    auto [etx, erx] = rt::mpsc::channel<TranscriptEvent>(10);
    std::uint32_t attempt = 3;
    auto result = f.runtime.run_value(run_connection(c, rx, etx, kStart, attempt));
    // The missing token is reported as if the server had answered 401, so the caller can treat
    // both alike. The connection count of zero shows that no request was behind it.
    EXPECT_EQ(result, ConnectionOutcome(outcome::HttpRejected{401, std::nullopt}));
    EXPECT_EQ(f.server.connection_count(), 0u);
    EXPECT_TRUE(f.logs->contains(std::string_view(token).empty() ? "[NetworkSink] Auth token is empty, cannot connect"
                                                                  : "[NetworkSink] No auth token available, cannot connect"));
  }
}

TEST(StreamConnectionTest, RefusedHandshakes) {
  const std::string long_body(600, 'x');
  // Each case is one refusal and the log line it must lead to. A Retry-After is used as given up
  // to a limit of 300 s: 120 stays 120, 86400 becomes 300. Zero and a date in the past ask for no
  // wait, so the normal first back-off of 500 ms applies. The largest value, 9223372036854776 s,
  // is 193 ms more than a signed 64-bit count of milliseconds can hold, so it has to be limited
  // before it is converted.
  struct Case {
    std::string name;
    Response response;
    std::string line;
    // The back-off the refusal asks for, waited out to the second.
    std::optional<std::chrono::seconds> waits = std::nullopt;
  } cases[] = {
      {"finalized", Response::json(R"({"error_reason":"session_finalized"})", 403),
       "[NetworkSink] Session sess-1 finalized on backend (error_reason=session_finalized), not reconnecting"},
      {"forbidden", Response::text(long_body, 403),
       "[NetworkSink] WebSocket handshake rejected: HTTP 403 body=\"" + std::string(500, 'x') + "\""},
      {"rate limited", Response::status_only(429).with_header("Retry-After", "120"),
       "[NetworkSink] Rate limited, reconnecting in 120s (attempt 1)", 120s},
      {"unavailable", Response::status_only(503).with_header("Retry-After", "7"),
       "[NetworkSink] Server error (503), reconnecting in 7s (attempt 1)"},
      {"a day", Response::status_only(503).with_header("Retry-After", "86400"),
       "[NetworkSink] Server error (503), reconnecting in 300s (attempt 1)", 300s},
      {"ten billion seconds", Response::status_only(503).with_header("Retry-After", "10000000000"),
       "[NetworkSink] Server error (503), reconnecting in 300s (attempt 1)", 300s},
      {"beyond what milliseconds hold", Response::status_only(429).with_header("Retry-After", "9223372036854776"),
       "[NetworkSink] Rate limited, reconnecting in 300s (attempt 1)", 300s},
      {"teapot", Response::status_only(418), "[NetworkSink] HTTP 418, reconnecting in 500ms (attempt 1)"},
      {"retry at once", Response::status_only(503).with_header("Retry-After", "0"),
       "[NetworkSink] Server error (503), reconnecting in 500ms (attempt 1)"},
      {"a date in the past", Response::status_only(429).with_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       "[NetworkSink] Rate limited, reconnecting in 500ms (attempt 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    // Returning a response from this handler refuses the handshake with it. The response is copied
    // into the lambda, so the handler does not depend on the table entry.
    f.server.on_websocket(kStreamPath, {}, [r = c.response](const Request&) { return r; });
    f.start(f.config());
    ASSERT_TRUE(f.wait_log(c.line)) << f.logs->matching("[NetworkSink]").back();
    // A finalized session ends the task by itself. The loop moves on here because no task is left
    // to acknowledge a Close.
    if (c.name == "finalized") {
      ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
      EXPECT_TRUE(f.logs->contains("[NetworkSink] Task exiting"));
      continue;
    }
    if (c.name == "forbidden") {
      // The 600-character body is cut to 500 in the log. Looking for 501 in a row makes sure that
      // no other line prints the full body either.
      EXPECT_FALSE(f.logs->contains(std::string(501, 'x')));
      EXPECT_TRUE(f.logs->contains("[NetworkSink] Got 403, attempting token refresh"));
    }
    // Checks both sides of the wait. For 120 s the clock moves 119 s and the request count must
    // still be 1; one more second brings the second request. The settle before the first advance
    // lets the task reach its wait, so that the whole delay is counted from there.
    if (c.waits) {
      f.settle();
      EXPECT_EQ(f.server.request_count(), 1u);
      f.runtime.advance(*c.waits - 1s);
      f.settle();
      EXPECT_EQ(f.server.request_count(), 1u);
      f.runtime.advance(1s);
      EXPECT_TRUE(f.drive_until([&] { return f.server.request_count() == 2; }));
    }
    auto closed = f.close();
    EXPECT_TRUE(f.acknowledged(closed));
    ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
  }
}

TEST(StreamConnectionTest, A401IsRefreshedAndRetriedAtOnceThenBacksOff) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath, {}, [](const Request&) { return Response::status_only(401); });
  f.start(f.config());
  // The first 401 refreshes the token and retries with no wait. The second refreshes again but
  // then backs off, already at attempt 2 and so for 1 s. That makes two requests and two
  // refreshes, and since the clock stands still no third request can follow.
  ASSERT_TRUE(f.wait_log("[NetworkSink] Auth error (401), reconnecting in 1s (attempt 2)"));
  EXPECT_EQ(f.refresher->calls, 2);
  EXPECT_EQ(f.logs->count("[NetworkSink] Token refreshed, retrying immediately"), 2u);
  EXPECT_EQ(f.server.request_count(), 2u);
  // Flush and Close must be answered during the back-off too, when there is no connection to pass
  // them on to; otherwise their senders would wait for the next one.
  auto flushed = f.flush();
  EXPECT_TRUE(f.acknowledged(flushed));
  auto closed = f.close();
  EXPECT_TRUE(f.acknowledged(closed));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Close received during backoff, shutting down"));
  ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
  // A Close taken in the back-off leaves by another path than a Close on a live connection, and
  // that path does not log the exit line.
  EXPECT_FALSE(f.logs->contains("[NetworkSink] Task exiting"));
}

TEST(StreamConnectionTest, ServerCloseAfterTwelveSends) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath);
  f.start(f.config());
  auto session = f.session();
  ASSERT_TRUE(session);
  // 48 frames are twelve packets. System audio is labelled with a fixed name, where microphone
  // frames carry the name of the user.
  for (std::uint64_t i = 0; i < 48; ++i) f.feed(i, AudioSource::SystemAudio);
  for (int n = 0; n < 12; ++n) {
    auto m = f.next_message(*session);
    ASSERT_TRUE(m);
    EXPECT_EQ(decode(*m)["audio_frames"][0]["speakers"][0]["name"], "System Audio");
  }
  // The close runs on a thread of its own, so this thread stays free to drive the client task even
  // if the call waits for the client's answer.
  std::thread closer([&] { session->close(1000, "done"); });
  ASSERT_TRUE(f.wait_log("[NetworkSink] WebSocket closed by server: code=Some(1000) reason=\"done\" after 12 frames"));
  ASSERT_TRUE(f.wait_log("[NetworkSink] Closed (1000), reconnecting in 500ms (attempt 1)"));
  closer.join();
  auto closed = f.close();
  EXPECT_TRUE(f.acknowledged(closed));
}

TEST(StreamConnectionTest, ADropAfterEachHandshakeIsRetriedEveryHalfSecond) {
  StreamFixture f;
  // The handshake succeeds each time and the drop comes after it. A completed handshake starts the
  // count afresh, so each wait is the 500 ms of attempt 1 and the delays do not grow.
  f.server.on_websocket(kStreamPath, [](palvren::testing::WebSocketSession& s) { s.drop(); });
  f.start(f.config());
  for (std::size_t n = 1; n <= 3; ++n) {
    // The second argument asks for the n-th occurrence, so each round waits for its own drop
    // before the clock moves.
    ASSERT_TRUE(f.wait_log("[NetworkSink] Connection lost, reconnecting in 500ms (attempt 1)", n));
    f.runtime.advance(500ms);
  }
  EXPECT_FALSE(f.logs->contains("(attempt 2)"));
  // A dropped socket can show up as a plain end of the stream or as an error, depending on timing,
  // so the two are added up. The sum may exceed three because the last advance can already start a
  // fourth connection.
  EXPECT_GE(f.logs->count("[NetworkSink] WebSocket stream ended after 0 frames") +
                f.logs->count("[NetworkSink] WebSocket error: "),
            3u);
}

TEST(StreamConnectionTest, AStalledReaderTimesTheSendOutAfterThreeSeconds) {
  StreamFixture f;
  auto session = f.start_connected();
  ASSERT_TRUE(session);
  // With the server no longer reading, the socket buffers fill up until a send cannot finish. How
  // much that takes depends on the system, so the loop below feeds until the timeout is logged
  // instead of counting frames.
  session->pause_reading();
  f.settle(100ms);
  std::uint64_t index = 0;
  // This deadline is in real time: the runtime's clock moves only by the test's own advances and
  // could not end a loop that hangs.
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(60s);
  while (!f.logs->contains("timed out after") && std::chrono::steady_clock::now() < deadline) {
    bool full = false;
    for (int k = 0; k < 200; ++k) {
      // try_send stands on the left of the || so that it runs in each round, even when full is
      // already true. Refused frames still use up an index, which is harmless here because the
      // order is not checked.
      full = !f.sink_tx.try_send(SinkMessage(sink_message::Frame{{frame(index++, AudioSource::Microphone)}})) || full;
    }
    f.settle(5ms);
    // A full channel: the task is stuck in a send.
    if (full) {
      f.runtime.advance(3s);
      f.settle(20ms);
    }
  }
  ASSERT_TRUE(f.wait_log("[NetworkSink] Send timed out after "));
  ASSERT_TRUE(f.wait_log("[NetworkSink] Connection lost, reconnecting in 500ms (attempt 1)"));
  session->resume_reading();
  auto closed = f.close();
  EXPECT_TRUE(f.acknowledged(closed));
}

TEST(StreamConnectionTest, AHandshakeThatNeverEndsIsGivenUpAfterFifteenSeconds) {
  StreamFixture f;
  auto c = f.config();
  // This port takes the connection but leaves the handshake unanswered, so only the client's own
  // timeout can end the attempt.
  c.base_url = "wss://127.0.0.1:" + std::to_string(f.server.black_hole_port());
  f.start(c);
  ASSERT_TRUE(f.drive_until([&] { return f.server.black_hole_connections() == 1; }));
  // The Close is queued during the handshake, which does not look at the channel. It stays there
  // until the attempt fails at 14.9 s + 0.1 s = 15 s, and is then answered in the back-off that
  // follows.
  auto closed = f.close();
  f.settle();
  f.runtime.advance(14900ms);
  f.settle();
  EXPECT_FALSE(f.logs->contains("[NetworkSink] WebSocket connect failed"));
  f.runtime.advance(100ms);
  ASSERT_TRUE(f.wait_log("[NetworkSink] WebSocket connect failed: timed out after 15s"));
  EXPECT_TRUE(f.acknowledged(closed));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Connection lost, reconnecting in 500ms (attempt 1)"));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Close received during backoff, shutting down"));
  ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
}

TEST(StreamConnectionTest, OfflineAnswersTheSinkAndResumesWithAttemptZero) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath, {}, [](const Request&) { return Response::status_only(500); });
  // Set before the start, so the task finds itself offline before its first attempt and no request
  // reaches the server.
  f.online->online = false;
  f.start(f.config());
  ASSERT_TRUE(f.wait_log("[NetworkSink] Offline — pausing reconnect until connectivity resumes"));
  f.feed(0, AudioSource::Microphone);
  auto flushed = f.flush();
  EXPECT_TRUE(f.acknowledged(flushed));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Flush received while offline, acknowledging"));
  // Connectivity is checked every 2 s. This first advance makes a check come due that still finds
  // the task offline; the next one, after the flag has changed, lets it resume.
  f.runtime.advance(2s);
  f.settle();
  EXPECT_EQ(f.server.request_count(), 0u);
  f.online->online = true;
  f.runtime.advance(2s);
  ASSERT_TRUE(f.wait_log("[NetworkSink] Back online — resuming"));
  // Still attempt 1: the time spent offline does not count as failed attempts and does not
  // lengthen the back-off.
  ASSERT_TRUE(f.wait_log("[NetworkSink] Server error (500), reconnecting in 500ms (attempt 1)"));

  // A second, separate stream that is closed while offline. It must end without having opened a
  // connection.
  StreamFixture g;
  g.online->online = false;
  g.start(g.config());
  ASSERT_TRUE(g.wait_log("[NetworkSink] Offline"));
  auto closed = g.close();
  EXPECT_TRUE(g.acknowledged(closed));
  EXPECT_TRUE(g.logs->contains("[NetworkSink] Close received while offline, shutting down"));
  ASSERT_TRUE(g.drive_until([&] { return g.task.is_finished(); }));
  EXPECT_EQ(g.server.connection_count(), 0u);
}

// A stand-in pipeline whose only consumer is a network sink.
class SinkPipeline final : public ClosablePipeline {
 public:
  explicit SinkPipeline(std::shared_ptr<NetworkSink> sink) : sink_(std::move(sink)) {}
  // Finishes when the sink's close does, so a sink that cannot answer holds this up until its own
  // limit runs out.
  rt::Task<void> close_consumers() override { co_await sink_->close(); }

 private:
  std::shared_ptr<NetworkSink> sink_;
};

TEST(StreamConnectionTest, AStuckSinkDelaysNeitherItsCloseNorTheRegistry) {
  StreamFixture f;
  auto c = f.config();
  c.base_url = "wss://127.0.0.1:" + std::to_string(f.server.black_hole_port());
  auto [etx, erx] = rt::mpsc::channel<TranscriptEvent>(100);
  std::shared_ptr<NetworkSink> sink;
  // The sink is created inside the runtime because creating it starts the connection task. The
  // coroutine reads sink, c and etx through the lambda object, which lives until the end of this
  // statement; run_value completes the coroutine before that.
  f.runtime.run_value([&]() -> rt::Task<void> {
    sink = NetworkSink::create(c, etx);
    co_return;
  }());
  ASSERT_TRUE(f.drive_until([&] { return f.server.black_hole_connections() == 1; }));
  EXPECT_EQ(sink->name(), "NetworkSink");

  PendingTranscriptionEnds ends;
  f.runtime.run_value(ends.register_closable("s", std::make_shared<SinkPipeline>(sink)));
  const auto started = f.runtime.now();
  // This end hangs on the sink, which is stuck in its handshake. Registering "t" must still finish
  // meanwhile, which shows that the registry is not blocked while it waits for a pipeline to
  // close.
  auto ending = f.runtime.spawn(ends.send_end("s"));
  f.settle();
  auto other = f.runtime.spawn(ends.register_closable("t", std::make_shared<SinkPipeline>(sink)));
  f.settle();
  EXPECT_TRUE(other.is_finished());
  EXPECT_FALSE(ending.is_finished());
  // The close gives up after 10 s, well before the 15 s limit of the handshake, so the end cannot
  // have come from an acknowledgement.
  f.runtime.advance(10s);
  ASSERT_TRUE(f.drive_until([&] { return ending.is_finished(); }));
  EXPECT_LE(f.runtime.now() - started, rt::Duration(10s));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Close not acknowledged within 10s"));
}

// The sink hands frames over a packet's worth at a time; a flush or a close
// first hands over what it holds, so no frame is left behind or reordered.
TEST(StreamConnectionTest, TheSinkHandsFramesOverFourAtATimeAndFlushesWhatItHolds) {
  palvren::testing::TestRuntime runtime;
  for (const bool closing : {false, true}) {
    auto [tx, rx] = rt::mpsc::channel<SinkMessage>(NetworkSink::kChannelMessages);
    // Built straight from a sender, the sink has no connection behind it. The test holds the
    // receiver and plays the part of the stream task.
    auto sink = std::make_shared<NetworkSink>(tx);
    for (std::uint64_t i = 0; i < 3; ++i) runtime.run_value(sink->consume(frame(i, std::nullopt)));
    EXPECT_EQ(rx.len(), 0u);
    for (std::uint64_t i = 3; i < 6; ++i) runtime.run_value(sink->consume(frame(i, std::nullopt)));
    EXPECT_EQ(rx.len(), 1u);
    // Spawned and not run to completion: both calls wait for an acknowledgement that this test
    // sends further down, so run_value here would not return.
    auto ending = closing ? runtime.spawn(sink->close()) : runtime.spawn(sink->flush());
    runtime.poll();
    std::vector<std::uint64_t> sequences;
    // Six frames arrive as a message of four, sent as soon as it was full, and one of two, pushed
    // out by the flush or close. The Flush or Close itself must come after both.
    for (std::size_t expected : {std::size_t{4}, std::size_t{2}}) {
      auto message = rx.try_recv();
      ASSERT_TRUE(message && std::holds_alternative<sink_message::Frame>(*message)) << closing;
      EXPECT_EQ(std::get<sink_message::Frame>(*message).frames.size(), expected);
      for (const auto& f : std::get<sink_message::Frame>(*message).frames) sequences.push_back(f.sequence);
    }
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    auto last = rx.try_recv();
    ASSERT_TRUE(last);
    if (closing) {
      ASSERT_TRUE(std::holds_alternative<sink_message::Close>(*last));
      std::get<sink_message::Close>(*last).ack.send(std::monostate{});
    } else {
      ASSERT_TRUE(std::holds_alternative<sink_message::Flush>(*last));
      std::get<sink_message::Flush>(*last).ack.send(std::monostate{});
    }
    runtime.poll();
    EXPECT_TRUE(ending.is_finished());
  }
}

TEST(StreamConnectionTest, FlushIsCancelledByClose) {
  palvren::testing::TestRuntime runtime;
  audio::testing::ScopedLogCapture logs;
  auto [tx, rx] = rt::mpsc::channel<SinkMessage>(NetworkSink::kChannelMessages);
  auto sink = std::make_shared<NetworkSink>(tx);
  // Nothing reads the channel, so this flush stays pending. The close has to release it, or a
  // caller waiting for the flush would be stuck behind an acknowledgement that is no longer
  // coming.
  auto flushing = runtime.spawn(sink->flush());
  runtime.poll();
  EXPECT_FALSE(flushing.is_finished());
  auto closing = runtime.spawn(sink->close());
  runtime.poll();
  EXPECT_TRUE(flushing.is_finished());
  EXPECT_TRUE(logs->contains("[NetworkSink] Flush cancelled by close"));
  // Once the channel is full, later frames are dropped at once: it holds
  // 200 frames' worth of messages, four frames to a message (here behind the
  // flush and the close), in their order.
  for (std::uint64_t i = 0; i < 250; ++i) runtime.run_value(sink->consume(frame(i, std::nullopt)));
  EXPECT_EQ(rx.len(), NetworkSink::kChannelMessages);
  std::vector<std::uint64_t> sequences;
  while (auto message = rx.try_recv()) {
    if (auto* batch = std::get_if<sink_message::Frame>(&*message)) {
      EXPECT_EQ(batch->frames.size(), NetworkSink::kFramesPerMessage);
      for (const auto& f : batch->frames) sequences.push_back(f.sequence);
    }
  }
  // Worked out: 200 / 4 = 50 messages fit, two places are taken by the Flush and the Close, and 48
  // messages of four frames make 192. Frames 0 to 191 got in and the rest of the 250 were dropped,
  // so what is kept is the oldest part, without gaps.
  EXPECT_EQ(sequences.size(), NetworkSink::kChannelCapacity - 2 * NetworkSink::kFramesPerMessage);
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i) << "frames keep their order";
  // The Flush and Close taken out above were destroyed unanswered, and now the receiver goes too.
  // The pending close must notice this, since the clock does not move and its time limit cannot
  // help. A later flush or close on the dead channel must also return at once.
  rx = {};
  runtime.poll();
  EXPECT_TRUE(closing.is_finished());
  runtime.run_value(sink->flush());
  runtime.run_value(sink->close());
}

// Waits for a free place where try_send would be refused. Sender and message are taken by value,
// so they live in the coroutine and not with the caller.
rt::Task<void> send_when_there_is_room(SinkSender tx, SinkMessage message) {
  auto send = tx.send(std::move(message));
  co_await std::move(send);
}

// While frames wait in the sink's queue the connection's every wait finds
// both a frame and a server message ready: each is handled, none dropped.
TEST(StreamConnectionTest, SixtyTurnsWhileFramesAreBackedUpAllReachTheRelayInOrder) {
  constexpr int kTurns = 60;
  StreamFixture f;
  auto session = f.start_connected();
  ASSERT_TRUE(session);
  // Doubled braces are fmt's way to write a single one. Turn 7 gets the id t7, start 7 and end 8,
  // so both loss and reordering would show in the ids collected below.
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(session->send_text(fmt::format(
        R"({{"type":"turn","data":{{"id":"t{}","text":"w","start_time_ms":{},"end_time_ms":{}}}}})", i, i, i + 1)));
  }
  std::vector<std::string> ids;
  std::uint64_t index = 0;
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(20s);
  while (ids.size() < kTurns && std::chrono::steady_clock::now() < deadline) {
    // Keep the queue full.
    while (f.sink_tx.try_send(SinkMessage(sink_message::Frame{{frame(index, AudioSource::Microphone)}}))) ++index;
    // poll() returning 0 means the task had nothing to do. The short real sleep then gives the
    // server's side time to deliver, without spinning.
    if (f.runtime.poll() == 0) std::this_thread::sleep_for(1ms);
    while (auto e = f.events_rx.try_recv()) {
      if (auto* turn = std::get_if<transcript_event::Turn>(&*e)) ids.push_back(turn->turn.id);
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(ids[i], fmt::format("t{}", i));
  // index grows only when a frame was accepted, so it counts the frames that really went into the
  // queue.
  EXPECT_GE(index, static_cast<std::uint64_t>(NetworkSink::kChannelCapacity)) << "frames were backed up";

  // The Close behind the frames still ends the stream with its end message.
  auto [ack, acked] = rt::oneshot::channel<std::monostate>();
  // The queue may still be full from the loop above, so the Close waits in a task of its own until
  // the stream has made room for it.
  f.runtime.spawn(send_when_there_is_room(f.sink_tx, SinkMessage(sink_message::Close{std::move(ack)})));
  // The audio sent before it comes first, the end message last.
  std::optional<palvren::testing::WsMessage> last;
  while (auto m = f.next_message(*session)) {
    last = std::move(m);
    if (decode(*last)["type"] != "audio") break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(decode(*last)["type"], "end");
  EXPECT_TRUE(f.acknowledged(acked));
  ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Sent end message, closing connection"));
}

// A Close that arrives as the back-off ends is handled, in the back-off or
// by the next connection (which then sends the end message); it is never
// dropped with the wait that lost.
TEST(StreamConnectionTest, ACloseAsTheBackOffEndsIsNeverLost) {
  struct Case {
    std::string name;
    std::uint64_t frames_before;  // frames queued ahead of the Close
    bool timer_first;             // the back-off ends before anything is queued
  } cases[] = {
      {"the timer fires, then the Close comes", 0, true},
      {"one frame, the timer, the Close", 1, false},
      {"two frames, the timer, the Close", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    // The old value is 0 for the first request alone: that one is refused with 503, and later ones
    // return no response, which lets the handshake go through. The counter is shared with the
    // handler, which owns a part of it and so does not rely on this scope.
    auto refused = std::make_shared<std::atomic<int>>(0);
    f.server.on_websocket(kStreamPath, {}, [refused](const Request&) -> std::optional<Response> {
      if (refused->fetch_add(1) == 0) return Response::status_only(503);
      return std::nullopt;
    });
    f.start(f.config());
    ASSERT_TRUE(f.wait_log("[NetworkSink] Server error (503), reconnecting in 500ms (attempt 1)"));
    // Lets the task settle into its back-off wait, so that the timer is set before the clock
    // jumps.
    f.runtime.poll();
    // The clock moves without running anything: the timer's wake-up and the
    // messages' are queued together.
    if (c.timer_first) f.runtime.clock().advance(500ms);
    for (std::uint64_t i = 0; i < c.frames_before; ++i) {
      ASSERT_TRUE(f.sink_tx.try_send(SinkMessage(sink_message::Frame{{frame(i, AudioSource::Microphone)}})));
    }
    if (!c.timer_first) f.runtime.clock().advance(500ms);
    auto closed = f.close();
    EXPECT_TRUE(f.acknowledged(closed)) << "the Close was dropped";
    ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); }));
    const bool in_backoff = f.logs->contains("[NetworkSink] Close received during backoff, shutting down");
    // With the timer ahead and no frame queued, the back-off is over before the Close is seen, so
    // the next connection must take it and send the end message. With frames queued first either
    // side may win, and both ways of handling the Close are accepted.
    if (c.timer_first) {
      EXPECT_FALSE(in_backoff);
      auto session = f.session();
      ASSERT_TRUE(session);
      auto end = f.next_message(*session);
      ASSERT_TRUE(end);
      EXPECT_EQ(decode(*end)["type"], "end");
      EXPECT_TRUE(f.logs->contains("[NetworkSink] Sent end message, closing connection"));
    } else {
      EXPECT_TRUE(in_backoff || f.logs->contains("[NetworkSink] Sent end message, closing connection"));
    }
  }
}

// A recording stops: its stream is flushed and kept open for the save. The
// save's close sends the end and no audio after it; a server that closes
// the flushed stream first is not answered with a new connection. Either
// way no second connection is ever made, however long the clock runs.
TEST(StreamConnectionTest, AFlushedStreamEndsAtTheSaveAndIsNeverReconnected) {
  struct Case {
    const char* name;
    bool server_closes_first;
  };
  for (const Case& c : {Case{"the save closes it", false}, Case{"the server closes it first", true}}) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    auto session = f.start_connected();
    ASSERT_TRUE(session);
    for (std::uint64_t i = 0; i < 8; ++i) f.feed(i, AudioSource::Microphone);
    for (int n = 0; n < 2; ++n) {
      auto m = f.next_message(*session);
      ASSERT_TRUE(m);
      EXPECT_EQ(decode(*m)["type"], "audio");
    }
    auto flushed = f.flush();
    ASSERT_TRUE(f.acknowledged(flushed));
    ASSERT_TRUE(f.wait_log("[NetworkSink] Flushed (2 frames sent), keeping connection open for close"));

    if (c.server_closes_first) {
      std::thread closer([&] { session->close(1000); });
      // The result is kept and checked only after the join. ASSERT_TRUE returns from the test on
      // failure, and destroying a thread that is still joinable ends the whole program.
      const bool closed = f.drive_until([&] { return !session->is_open(); });
      closer.join();
      ASSERT_TRUE(closed);
    } else {
      auto closed = f.close();
      ASSERT_TRUE(f.acknowledged(closed));
      auto end = f.next_message(*session);
      ASSERT_TRUE(end);
      EXPECT_EQ(decode(*end)["type"], "end");
      // Nothing after the end: the connection closes.
      ASSERT_TRUE(f.drive_until([&] { return !session->is_open(); }));
      EXPECT_FALSE(session->read(std::chrono::milliseconds(1)).has_value());
    }
    // The task ends: nothing is left that could connect again.
    ASSERT_TRUE(f.drive_until([&] { return f.task.is_finished(); })) << "the stream is still open or opened again";
    EXPECT_TRUE(f.logs->contains("[NetworkSink] Task exiting"));
    // Compares two truth values: the line must appear when the server closed first, and must be
    // absent when the save did.
    EXPECT_EQ(f.logs->contains("[NetworkSink] The connection ended after the recording's audio was sent: not reconnecting"),
              c.server_closes_first);
    // 60 s is twice the longest back-off of 30 s, so a reconnect that was still scheduled would
    // happen now and raise the counts below.
    f.runtime.advance(60s);
    f.settle();
    EXPECT_EQ(f.server.websocket_sessions().size(), 1u);
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_FALSE(f.logs->contains("reconnecting in"));
  }
}

// Moves the clock when told, from a task of the runtime: between two waits
// of the stream, with no timer of the stream armed.
rt::Task<void> advance_when_told(rt::oneshot::Receiver<std::monostate> go, rt::ManualClock* clock, rt::Duration d) {
  // Parks the task until it is told to go. The clock is only borrowed and must outlive the task.
  auto wait = go.recv();
  co_await std::move(wait);
  clock->advance(d);
}

// While offline, the check for connectivity comes due just as a Flush is
// queued: the Flush is still answered.
TEST(StreamConnectionTest, AFlushAsTheOfflineCheckComesDueIsAnswered) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath, {}, [](const Request&) { return Response::status_only(503); });
  f.start(f.config());
  ASSERT_TRUE(f.wait_log("[NetworkSink] Server error (503), reconnecting in 500ms (attempt 1)"));
  // Changed during the back-off, so the task finds itself offline when the 500 ms are over and
  // starts its 2 s connectivity checks.
  f.online->online = false;
  f.runtime.advance(500ms);
  ASSERT_TRUE(f.wait_log("[NetworkSink] Offline — pausing reconnect until connectivity resumes"));
  f.runtime.poll();
  auto [go, told] = rt::oneshot::channel<std::monostate>();
  f.runtime.spawn(advance_when_told(std::move(told), &f.runtime.clock(), 2s));
  // The helper has to be waiting on its signal already. Then the frame wakes the stream first and
  // the signal wakes the helper second, which puts the 2 s jump between two waits of the stream.
  f.runtime.poll();
  // The frame wakes the stream's wait; the clock moves right after it is
  // handled; the Flush is already queued behind the frame.
  ASSERT_TRUE(f.sink_tx.try_send(SinkMessage(sink_message::Frame{{frame(0, AudioSource::Microphone)}})));
  go.send(std::monostate{});
  auto flushed = f.flush();
  EXPECT_TRUE(f.acknowledged(flushed)) << "the Flush was dropped";
  EXPECT_TRUE(f.logs->contains("[NetworkSink] Flush received while offline, acknowledging"));
  auto closed = f.close();
  EXPECT_TRUE(f.acknowledged(closed));
}

TEST(StreamBackoffTest, DelaysAndTheirDebugForm) {
  // The delay doubles from 500 ms: attempt 6 gives 500 ms x 32 = 16 s, and attempt 7 would give 32
  // s but is held at 30 s. Attempt 40 checks that a large count stays at that limit, where
  // doubling without a bound would outgrow 32 bits.
  EXPECT_EQ(format_duration(backoff_delay(1)), "500ms");
  EXPECT_EQ(format_duration(backoff_delay(2)), "1s");
  EXPECT_EQ(format_duration(backoff_delay(6)), "16s");
  EXPECT_EQ(format_duration(backoff_delay(7)), "30s");
  EXPECT_EQ(format_duration(backoff_delay(40)), "30s");
  // From one second up, the value is written in seconds with no trailing zeros; below that, zero
  // included, in milliseconds. The log lines matched in the tests above depend on this form.
  EXPECT_EQ(format_duration(std::chrono::milliseconds(2250)), "2.25s");
  EXPECT_EQ(format_duration(std::chrono::seconds(0)), "0ms");
}

}  // namespace
}  // namespace palvren::audio::network::testing
