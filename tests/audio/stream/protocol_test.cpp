/*
 * Pins down what the stream client sends and how it reads the answers, without any connection. The
 * outgoing half covers the MessagePack bytes of the audio and end messages, the WebSocket address
 * and headers, and the choice of speaker names. The incoming half feeds JSON replies through
 * parsing and then conversion to transcript events, and checks which HTTP error bodies mean that a
 * session is finalized. Most tests are tables, so a new edge case is usually one more row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_test_support.hpp"
#include "audio/sinks/network/config.hpp"
#include "audio/sinks/network/protocol.hpp"

namespace palvren::audio::network {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// Lets expected bytes be written as text with the MessagePack length byte in front: "\xa4type"
// becomes "a4 74 79 70 65".
std::string hex_of(std::string_view text) {
  return hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Absent fields are sent as nil (c0) and not left out, so the map header stays 83, three pairs.
// After it, a4 opens the four-byte key "type", a3 the value "end" and ac the twelve-byte key
// "audio_frames".
TEST(WireMessagesTest, EndMessageIsTheThreeKeyMapWithNils) {
  auto bytes = encode_msgpack(build_end_message());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(hex(*bytes),
            "83 a4 74 79 70 65 a3 65 6e 64 ac 61 75 64 69 6f 5f 66 72 61 6d 65 73 c0 a4 6c 61 6e 67 c0");
}

TEST(WireMessagesTest, AudioMessagesKeepFieldOrderAndSmallestFormats) {
  const std::vector<std::uint8_t> payload{0x01, 0x02, 0x03};
  // Some literals are split, as in "\xa5" "audio", because a hex escape swallows every hex digit
  // after it and the "a" would become part of the byte. In the framing, 91 is an array of one
  // frame, 84 a map of four pairs and c4 03 a binary value of three bytes.
  const std::string head = "83 " + hex_of("\xa4type") + " " + hex_of("\xa5" "audio") + " " + hex_of("\xac" "audio_frames") +
                           " 91 84 " + hex_of("\xa9stream_id") + " " + hex_of("\xa5mixed") + " " + hex_of("\xa5" "audio") +
                           " c4 03 01 02 03 " + hex_of("\xa8" "channels") + " 02 " + hex_of("\xa8speakers");

  auto unlabelled = encode_msgpack(build_audio_message("mixed", payload, std::nullopt, std::nullopt, 2));
  ASSERT_TRUE(unlabelled);
  EXPECT_EQ(hex(*unlabelled), head + " c0 " + hex_of("\xa4lang") + " c0");

  // The microphone source picks the first name, "Ana". The timestamp 1700000000030 does not fit in
  // 32 bits, so it takes the eight-byte form: cf, then 00 00 01 8b cf e5 68 1e.
  auto labelled = encode_msgpack(build_audio_message(
      "mixed", payload, build_speakers(AudioSource::Microphone, "Ana", "System Audio", 1700000000030), "fr", 2));
  ASSERT_TRUE(labelled);
  EXPECT_EQ(hex(*labelled), head + " 91 82 " + hex_of("\xa4name") + " " + hex_of("\xa3" "Ana") + " " +
                                hex_of("\xactimestamp_ms") + " cf 00 00 01 8b cf e5 68 1e " + hex_of("\xa4lang") + " " +
                                hex_of("\xa2" "fr"));
}

// The messages are written directly; every width of every field encodes as
// a general MessagePack encoder of the same map (keys in field order) does.
TEST(WireMessagesTest, EveryFieldWidthMatchesAGeneralEncoder) {
  using OJson = nlohmann::ordered_json;
  // Builds the same map with the JSON library as the yardstick. It has to be ordered_json, which
  // keeps insertion order; the plain json type sorts its keys and the bytes would differ.
  auto reference = [](const AudioRequest& r) {
    OJson frames = nullptr;
    if (r.audio_frames) {
      frames = OJson::array();
      for (const auto& f : *r.audio_frames) {
        OJson speakers = nullptr;
        if (f.speakers) {
          speakers = OJson::array();
          for (const auto& sp : *f.speakers) speakers.push_back(OJson{{"name", sp.name}, {"timestamp_ms", sp.timestamp_ms}});
        }
        // The binary wrapper makes the library write a bin value; a plain byte vector would become
        // an array of numbers.
        frames.push_back(OJson{{"stream_id", f.stream_id}, {"audio", OJson::binary(f.audio)}, {"channels", f.channels},
                               {"speakers", speakers}});
      }
    }
    OJson root{{"type", r.type}, {"audio_frames", frames}, {"lang", r.lang ? OJson(*r.lang) : OJson(nullptr)}};
    return OJson::to_msgpack(root);
  };
  struct Case {
    std::size_t stream_id, audio, speakers, name;
    std::uint32_t channels;
    std::int64_t timestamp;
  };
  // The values sit on both sides of the points where MessagePack changes format. Strings of 31
  // bytes have a one-byte header, 32 needs a separate length byte, 256 two and 65536 four. Arrays
  // change at 16 elements, and signed numbers after -32, -128, -32768 and -2147483648.
  const Case cases[] = {
      {5, 3, 1, 3, 2, 0},           {31, 255, 15, 31, 127, 127},          {32, 256, 16, 32, 128, -1},
      {255, 65535, 2, 255, 255, -32}, {256, 65536, 1, 256, 256, -33},     {70000, 10, 1, 65536, 65535, -128},
      {1, 1, 1, 1, 65536, -129},     {1, 1, 1, 1, 4294967295u, -32768}, {1, 1, 1, 1, 1, -32769},
      {1, 1, 1, 1, 1, -2147483648LL}, {1, 1, 1, 1, 1, -2147483649LL},   {1, 1, 1, 1, 1, 4294967296LL},
      {1, 1, 1, 1, 1, 1700000000030},
  };
  for (const Case& c : cases) {
    std::vector<Speaker> speakers(c.speakers, Speaker{std::string(c.name, 'n'), c.timestamp});
    // The name length serves for the language as well, so both strings go through the same widths.
    const auto request = build_audio_message(std::string(c.stream_id, 's'), std::vector<std::uint8_t>(c.audio, 0x5a),
                                             std::move(speakers), std::string(c.name, 'l'), c.channels);
    auto bytes = encode_msgpack(request);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == reference(request)) << c.stream_id << " " << c.audio << " " << c.timestamp;
  }
  // The table above always has frames, speakers and a language; these two messages cover the nil
  // forms.
  const auto end = build_end_message();
  EXPECT_TRUE(*encode_msgpack(end) == reference(end));
  const auto no_speakers = build_audio_message("mixed", {1, 2}, std::nullopt, std::nullopt, 2);
  EXPECT_TRUE(*encode_msgpack(no_speakers) == reference(no_speakers));
}

// The token becomes part of a header value. A tab is allowed there, but a line feed would end the
// header and DEL is a control character, so with either of them no request is built.
TEST(WireRequestTest, HeadersAndTheirValues) {
  struct Case {
    const char* token;
    std::optional<std::string> user;
    bool ok;
  } cases[] = {
      {"abc", std::string("u-1"), true},
      {"with\ttab", std::nullopt, true},
      {"line\nfeed", std::nullopt, false},
      {"del\x7f", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto request = build_ws_request("wss://api.example/x?y=1", c.token, "@app/desktop:v1.44.0", c.user);
    ASSERT_EQ(request.has_value(), c.ok) << c.token;
    // A refused token leaves no request to look into.
    if (!c.ok) continue;
    auto has = [&](std::string_view name) {
      for (const auto& [k, v] : request->headers) {
        if (k == name) return true;
      }
      return false;
    };
    EXPECT_EQ(request->headers.front().first, "Authorization");
    EXPECT_EQ(request->headers.front().second, std::string("Bearer ") + c.token);
    EXPECT_TRUE(has("X-Palvren-App-Info"));
    // The user id header is left out when there is no user, not sent empty.
    EXPECT_EQ(has("X-Palvren-App-User-Id"), c.user.has_value());
    EXPECT_EQ(request->target, "/x?y=1");
  }
  // Text that is no address and an https scheme are both refused; the caller has to pass a
  // WebSocket address.
  EXPECT_FALSE(build_ws_request("not an address", "t", "a", std::nullopt));
  EXPECT_FALSE(build_ws_request("https://api.example/", "t", "a", std::nullopt));
}

// The id is encoded as a whole: "/" would otherwise add a path segment, "?" start the query and
// "#" a fragment, so "a/b?c#d" becomes "a%2Fb%3Fc%23d".
TEST(WireRequestTest, SessionIdIsOnePercentEncodedSegment) {
  EXPECT_EQ(build_stream_url("wss://api.example", "a/b?c#d", 17),
            "wss://api.example/broadcast/app-audio-transcript/a%2Fb%3Fc%23d?sample_rate=48000&encoding=opus&"
            "audio_start_time_ms=17&duration_ms=40&channels=2");
}

TEST(WireRequestTest, WebSocketBaseFromTheApiBase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://api.example/v1/", "wss://api.example/v1/"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"http://127.5.6.7/x", "ws://127.5.6.7/x"},
      {"http://localhost:3000", "ws://localhost:3000"},
      {"http://[::1]:3000", "ws://[::1]:3000"},
      {"http://api.example:8080", "wss://api.example:8080"},
      {"http://128.0.0.1", "wss://128.0.0.1"},
      {"http://", "wss://"},
      {"api.example", "wss://api.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_base_url(c.in), c.out) << c.in;
}

// The remote name is trimmed and then compared with the local name without regard to case. A blank
// name, or one equal to the local user's, gives way to the label. Trimming and comparing go beyond
// ASCII: the no-break and em spaces around "Zoë" are removed, and "ÉLODIE" equals "élodie".
TEST(SpeakerTest, SystemSpeakerResolution) {
  struct Case {
    std::optional<std::string> remote;
    const char* local;
    const char* expected;
  } cases[] = {
      {std::string("  Bob  "), "Ana", "Bob"},
      {std::string(" ana "), "Ana", "System Audio"},
      {std::string("ÉLODIE"), "élodie", "System Audio"},
      {std::string("ΣΟΦΊΑ"), "σοφία", "System Audio"},
      {std::string("\u00a0Zoë\u2003"), "Ana", "Zoë"},
      {std::string("   "), "Ana", "System Audio"},
      {std::nullopt, "Ana", "System Audio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_system_speaker(c.remote, "System Audio", c.local), c.expected) << c.remote.value_or("<none>");
  }
}

// No active source gives no list at all, as opposed to an empty one. An empty microphone name is
// kept and does not fall back to the other name.
TEST(SpeakerTest, SpeakerListPerSource) {
  EXPECT_EQ(build_speakers(std::nullopt, "Ana", "Bob", 5), std::nullopt);
  EXPECT_EQ(build_speakers(AudioSource::Microphone, "", "Bob", 5), (std::vector<Speaker>{{"", 5}}));
  EXPECT_EQ(build_speakers(AudioSource::SystemAudio, "Ana", "Bob", 7), (std::vector<Speaker>{{"Bob", 7}}));
}

// A turn or fragment without data yields no event, while error and end need no data. Data that is
// present is still checked, even under "end", where a missing text fails. Times must be written as
// integers, so 1.0 and 1e3 are refused although their values are whole, and a repeated key is an
// error.
TEST(RepliesTest, ReplyToEventTable) {
  audio::testing::ScopedLogCapture logs;
  struct Case {
    const char* text;
    const char* expect;  // "parse error: <part>", "none", "fragment", "turn", "error", "end"
  } cases[] = {
      {R"({"type":"turn_fragment","data":{"id":"t","text":"hi","start_time_ms":1,"end_time_ms":2}})", "fragment"},
      {R"({"type":"turn","data":{"id":"t","text":"hi","start_time_ms":1,"end_time_ms":2,"speaker":"A","words":[{"word":"hi","start_time_ms":1,"end_time_ms":2}]}})", "turn"},
      {R"({"type":"turn_fragment"})", "none"},
      {R"({"type":"turn","data":null})", "none"},
      {R"({"type":"error","data":null})", "error"},
      {R"({"type":"end"})", "end"},
      {R"({"type":"pong"})", "none"},
      {R"({"type":"turn","data":{"id":"t","text":"hi","start_time_ms":1.0,"end_time_ms":2}})", "parse error: i64"},
      {R"({"type":"turn","data":{"id":"t","id":"u","text":"hi","start_time_ms":1,"end_time_ms":2}})", "parse error: duplicate field `id`"},
      {R"({"type":"turn","data":{"text":"hi","start_time_ms":1,"end_time_ms":2}})", "parse error: missing field `id`"},
      {R"({"type":"end","data":{"id":"t"}})", "parse error: missing field `text`"},
      {R"({"type":"turn","data":{"id":"t","text":"x","start_time_ms":1,"end_time_ms":2,"words":[{"word":"a","start_time_ms":1e3,"end_time_ms":2}]}})", "parse error: i64"},
      {R"(not json)", "parse error: "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_response(c.text);
    const std::string expect = c.expect;
    if (expect.starts_with("parse error: ")) {
      ASSERT_FALSE(parsed) << c.text;
      // The prefix "parse error: " is 13 characters long; what follows must occur in the message.
      // For "not json" nothing follows, so any error text passes.
      EXPECT_NE(parsed.error().find(expect.substr(13)), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    auto event = response_to_event(std::move(*parsed));
    if (expect == "none") {
      EXPECT_FALSE(event) << c.text;
    } else if (expect == "fragment") {
      ASSERT_TRUE(event && std::holds_alternative<transcript_event::Fragment>(*event));
      // The fragment row has neither words nor speaker: missing words become an empty list and a
      // missing speaker stays unset.
      EXPECT_TRUE(std::get<transcript_event::Fragment>(*event).turn.words.empty());
      EXPECT_EQ(std::get<transcript_event::Fragment>(*event).turn.speaker, std::nullopt);
    } else if (expect == "turn") {
      ASSERT_TRUE(event && std::holds_alternative<transcript_event::Turn>(*event));
      EXPECT_EQ(std::get<transcript_event::Turn>(*event).turn.words, (std::vector<Word>{{"hi", 1, 2}}));
    } else if (expect == "error") {
      EXPECT_TRUE(event && std::holds_alternative<transcript_event::Error>(*event));
    } else {
      EXPECT_TRUE(event && std::holds_alternative<transcript_event::End>(*event));
    }
  }
  EXPECT_EQ(logs->count("[NetworkSink] Unknown response type: pong"), 1u);
}

// The body must be one JSON object whose error_reason is exactly this string, in this case. Extra
// keys and surrounding whitespace do not matter, but text after the object makes the whole body
// invalid.
TEST(RepliesTest, SessionFinalizedBodies) {
  struct Case {
    const char* body;
    bool finalized;
  } cases[] = {
      {R"({"error_reason":"session_finalized"})", true},
      {" {\"error_reason\":\"session_finalized\",\"detail\":1}\n", true},
      {R"({"error_reason":"SESSION_FINALIZED"})", false},
      {R"({"error_reason":null})", false},
      {R"({"other":"session_finalized"})", false},
      {R"(["session_finalized"])", false},
      {"", false},
      {"session_finalized", false},
      {R"({"error_reason":"session_finalized"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_finalized(c.body), c.finalized) << c.body;
}

}  // namespace
}  // namespace palvren::audio::network
