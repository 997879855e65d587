// Text from the stream's server in the log: a newline with a forged log
// prefix never starts a line of its own, and long text is cut.

#include <gtest/gtest.h>

#include "audio/audio_test_support.hpp"
#include "audio/live_transcription/relay.hpp"
#include "stream_fixture.hpp"
#include "audio/sinks/network/protocol.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::network::testing {
namespace {

const std::string kForged = "x\n[2025-03-02][09:05:03][palvren_desktop][ERROR] forged";

// No captured message holds a line break, the forged prefix shows escaped.
void expect_escaped(const audio::testing::LogCapture& logs, std::string_view line_start) {
  bool seen = false;
  for (const auto& entry : logs.lines()) {
    const std::string& line = entry.message;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (line.find(line_start) == std::string::npos) continue;
    seen = true;
    EXPECT_NE(line.find("x\\x0a[2025-03-02]"), std::string::npos) << line;
    EXPECT_LT(line.size(), 1000u);
  }
  EXPECT_TRUE(seen) << line_start;
}

TEST(StreamLogLinesTest, ServerTextIsEscapedAndCut) {
  const std::string long_text = kForged + std::string(100'000, 'y');
  struct Case {
    const char* name;
    const char* line_start;
    std::function<void(const std::string&)> feed;
  };
  const Case cases[] = {
      {"reply type", "[NetworkSink] Unknown response type: ",
       [](const std::string& text) {
         nlohmann::json reply = {{"type", text}};
         auto parsed = parse_response(reply.dump());
         ASSERT_TRUE(parsed) << parsed.error();
         EXPECT_FALSE(response_to_event(std::move(*parsed)));
       }},
      {"turn speaker", "[LiveTranscript] TURN #1",
       [](const std::string& text) {
         palvren::testing::TestRuntime runtime;
         auto [tx, rx] = rt::mpsc::channel<TranscriptEvent>(4);
         ASSERT_TRUE(tx.try_send(transcript_event::Turn{TranscriptTurn{"t1", "hello", 100, 900, text, {}}}));
         tx = {};
         runtime.run_value(live_transcription::run_transcript_relay(std::move(rx), "s-1", {}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::testing::ScopedLogCapture logs;
    c.feed(long_text);
    expect_escaped(*logs, c.line_start);
  }
}

TEST(StreamLogLinesTest, TheServersCloseReasonIsEscaped) {
  StreamFixture f;
  f.server.on_websocket(kStreamPath);
  f.start(f.config());
  auto session = f.session();
  ASSERT_TRUE(session);
  std::thread closer([&] { session->close(1000, kForged); });
  ASSERT_TRUE(f.wait_log("[NetworkSink] WebSocket closed by server: code=Some(1000) reason=\"x\\x0a[2025-03-02]"));
  ASSERT_TRUE(f.wait_log("[NetworkSink] Closed (1000), reconnecting"));
  closer.join();
  expect_escaped(*f.logs, "WebSocket closed by server");
  (void)f.close();
}


// The recorder never waits for the stream: frames that find the channel full
// are dropped from the stream (the recording keeps them). The log says so
// when it starts and gives the total at the close.
TEST(StreamLogLinesTest, FramesThatFindTheStreamBehindAreCountedAndLogged) {
  palvren::testing::TestRuntime runtime;
  audio::testing::ScopedLogCapture logs;
  auto [tx, rx] = rt::mpsc::channel<SinkMessage>(2);
  NetworkSink sink(std::move(tx));
  // Four messages' worth: two fit, two find the channel full.
  for (std::uint64_t i = 0; i < 4 * NetworkSink::kFramesPerMessage; ++i) {
    runtime.run_value(sink.consume(frame(i, std::nullopt)));
  }
  EXPECT_EQ(logs->count("[NetworkSink] The stream fell behind"), 1u);
  // The connection task catches up: it takes what waits and answers the close.
  auto closing = runtime.spawn(sink.close());
  std::size_t frames_taken = 0;
  bool closed = false;
  for (int turn = 0; turn < 100 && !closing.is_finished(); ++turn) {
    runtime.poll();
    while (auto message = rx.try_recv()) {
      if (auto* frames = std::get_if<sink_message::Frame>(&*message)) frames_taken += frames->frames.size();
      if (auto* close = std::get_if<sink_message::Close>(&*message)) closed = close->ack.send({});
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(frames_taken, 2 * NetworkSink::kFramesPerMessage);
  EXPECT_EQ(logs->count("[NetworkSink] 8 audio frames were dropped from the stream"), 1u);
}

}  // namespace
}  // namespace palvren::audio::network::testing
