#pragma once
// What travels over the live-transcription WebSocket: the opening request,
// the MessagePack audio and end messages, the JSON replies and the
// transcript events they become.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "audio/source.hpp"
#include "http_client/websocket/websocket.hpp"
#include "runtime/task.hpp"

namespace palvren::audio::network {

inline constexpr std::uint32_t kStreamSampleRate = 48000;
inline constexpr std::uint32_t kStreamChannels = 2;
inline constexpr std::uint32_t kPacketDurationMs = 40;

struct Speaker {
  std::string name;
  std::int64_t timestamp_ms = 0;
  bool operator==(const Speaker&) const = default;
};

struct AudioFramePayload {
  std::string stream_id;
  std::vector<std::uint8_t> audio;
  std::uint32_t channels = kStreamChannels;
  std::optional<std::vector<Speaker>> speakers;
};

struct AudioRequest {
  std::string type;  // "audio" or "end"
  std::optional<std::vector<AudioFramePayload>> audio_frames;
  std::optional<std::string> lang;
};

struct Word {
  std::string word;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  bool operator==(const Word&) const = default;
};

struct TranscriptTurn {
  std::string id;
  std::string text;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::optional<std::string> speaker;
  std::vector<Word> words;
  bool operator==(const TranscriptTurn&) const = default;
};

struct ResponseEnvelope {
  std::string type;
  std::optional<TranscriptTurn> data;
};

namespace transcript_event {
struct Fragment {
  TranscriptTurn turn;
  bool operator==(const Fragment&) const = default;
};
struct Turn {
  TranscriptTurn turn;
  bool operator==(const Turn&) const = default;
};
struct Error {
  bool operator==(const Error&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace transcript_event
using TranscriptEvent =
    std::variant<transcript_event::Fragment, transcript_event::Turn, transcript_event::Error, transcript_event::End>;

// base_url + "/broadcast/app-audio-transcript/" + the session id as one
// percent-encoded path segment + the audio format query.
std::string build_stream_url(std::string_view base_url, std::string_view session_id, std::int64_t audio_start_time_ms);

// The opening request with Authorization, X-Palvren-App-Info and (when
// given) X-Palvren-App-User-Id.
tl::expected<http::websocket::WsRequest, std::string> build_ws_request(std::string_view url, std::string_view token,
                                                                      std::string_view app_info,
                                                                      const std::optional<std::string>& user_id);

AudioRequest build_audio_message(std::string stream_id, std::vector<std::uint8_t> packet,
                                 std::optional<std::vector<Speaker>> speakers, std::optional<std::string> lang,
                                 std::uint32_t channels);
AudioRequest build_end_message();

std::optional<std::vector<Speaker>> build_speakers(std::optional<AudioSource> source, const std::string& mic_name,
                                                   const std::string& system_name, std::int64_t timestamp_ms);

// The trimmed remote name unless it is blank or equals the local name in
// full Unicode lower case; else the fallback.
std::string resolve_system_speaker(std::optional<std::string> remote, const std::string& fallback,
                                   const std::string& local_name);

// Unicode lower case (root locale) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// The request as MessagePack (maps with their keys in field order).
tl::expected<std::vector<std::uint8_t>, std::string> encode_msgpack(const AudioRequest& request);

// Encodes and sends the request as one binary message: "msgpack serialize:
// ..." or "websocket send: ..." on failure, or a failure marked timed out
// when it is not written out within `limit`.
rt::Task<tl::expected<void, http::websocket::SendFailure>> send_msgpack(http::websocket::WriteHalf& writer,
                                                                        const AudioRequest& request, rt::Duration limit);

// A text reply; the error names what is wrong ("missing field `id`", ...).
tl::expected<ResponseEnvelope, std::string> parse_response(std::string_view text);
// The event of a parsed reply (none for a turn without data and unknown
// types; these are logged at debug level).
std::optional<TranscriptEvent> response_to_event(ResponseEnvelope envelope);

// True only for a JSON object whose "error_reason" is "session_finalized".
bool is_session_finalized(std::string_view body);

}  // namespace palvren::audio::network
