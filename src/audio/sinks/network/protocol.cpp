/*
 * Builds what the stream sends and interprets what it receives. Outgoing audio goes from
 * build_audio_message through encode_msgpack, which runs the same field walk twice, once to
 * measure and once to write, and send_msgpack then puts the bytes on the socket. Incoming text
 * goes through parse_response, which checks it strictly and reports the first problem as an error
 * string, and then through response_to_event, which turns it into an event or nothing. The
 * functions share no mutable state; everything they need comes in as arguments.
 */
#include "audio/sinks/network/protocol.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "apis/json_reader.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "utils/log_text.hpp"

namespace palvren::audio::network {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::sinks::network::protocol";

// Trims by whole code points, since a UTF-16 index could otherwise land inside a surrogate pair.
// For text that is all white space the first loop moves start up to end, the second does not run,
// and the result is empty.
std::string trim_unicode(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end) {
    const UChar32 c = u.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// MessagePack of the two request messages, written straight into one
// buffer: maps keep their keys in field order and every value takes its
// smallest format. Each write has a size() twin, so the buffer is sized
// once before anything is written.
class MsgpackWriter {
 public:
  // With a null buffer the writer only counts, which is how encode_msgpack learns the size in
  // advance.
  explicit MsgpackWriter(std::vector<std::uint8_t>* out) : out_(out) {}

  void map(std::size_t n) { header(n, 0x80, 0xde, 0xdf); }
  void array(std::size_t n) { header(n, 0x90, 0xdc, 0xdd); }
  void nil() { put(0xc0); }
  void string(std::string_view text) {
    // Up to 31 bytes the length fits in the format byte itself: "type" starts with 0xa4. A 32-byte
    // string needs a separate length byte and starts with 0xd9 0x20. Lengths are in UTF-8 bytes,
    // not characters.
    if (text.size() <= 31) {
      put(static_cast<std::uint8_t>(0xa0 | text.size()));
    } else {
      length(text.size(), 0xd9, 0xda, 0xdb);
    }
    bytes(text.data(), text.size());
  }
  void binary(const std::vector<std::uint8_t>& data) {
    // Binary data has no short form, so even an empty block takes a format byte and a length byte,
    // 0xc4 0x00.
    length(data.size(), 0xc4, 0xc5, 0xc6);
    bytes(data.data(), data.size());
  }
  void integer(std::int64_t v) {
    // Non-negative values use the unsigned formats, so the branches below deal with negative
    // numbers only.
    if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
    // The low byte of -32 to -1 is already the complete encoding: -32 becomes 0xe0. One lower, -33
    // becomes 0xd0 0xdf.
    if (v >= -32) return put(static_cast<std::uint8_t>(v));
    if (v >= std::numeric_limits<std::int8_t>::min()) return put(0xd0), big_endian(static_cast<std::uint64_t>(v), 1);
    // The cast to unsigned keeps the two's complement bits, and big_endian emits just the low
    // bytes: -200 becomes 0xd1 0xff 0x38.
    if (v >= std::numeric_limits<std::int16_t>::min()) return put(0xd1), big_endian(static_cast<std::uint64_t>(v), 2);
    if (v >= std::numeric_limits<std::int32_t>::min()) return put(0xd2), big_endian(static_cast<std::uint64_t>(v), 4);
    put(0xd3);
    big_endian(static_cast<std::uint64_t>(v), 8);
  }
  void unsigned_integer(std::uint64_t v) {
    if (v <= 0x7f) return put(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return put(0xcc), big_endian(v, 1);
    // 300 is written as 0xcd 0x01 0x2c.
    if (v <= 0xffff) return put(0xcd), big_endian(v, 2);
    if (v <= 0xffffffffu) return put(0xce), big_endian(v, 4);
    put(0xcf);
    big_endian(v, 8);
  }

  // The bytes written so far (or that would have been, without a buffer).
  std::size_t size() const { return size_; }

 private:
  // A length in one, two or four bytes after its format byte.
  void length(std::size_t n, std::uint8_t one, std::uint8_t two, std::uint8_t four) {
    if (n <= 0xff) return put(one), big_endian(n, 1);
    if (n <= 0xffff) return put(two), big_endian(n, 2);
    put(four);
    big_endian(n, 4);
  }
  // Up to 15 entries the count is merged into the format byte, so a map of 3 is 0x83; a map of 16
  // becomes 0xde 0x00 0x10. For a map, n counts key and value pairs, not single items.
  void header(std::size_t n, std::uint8_t fix, std::uint8_t wide16, std::uint8_t wide32) {
    if (n <= 15) return put(static_cast<std::uint8_t>(fix | n));
    if (n <= 0xffff) return put(wide16), big_endian(n, 2);
    put(wide32);
    big_endian(n, 4);
  }
  // All output passes through here or through bytes, and both add to size_ whether or not there is
  // a buffer. A write that bypassed them would make the measured size wrong.
  void put(std::uint8_t byte) {
    ++size_;
    if (out_) out_->push_back(byte);
  }
  void big_endian(std::uint64_t v, int width) {
    // Starts with the highest byte of the width: for 300 in two bytes, shift 8 gives 0x01 and
    // shift 0 gives 0x2c.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(v >> shift));
  }
  void bytes(const void* data, std::size_t n) {
    size_ += n;
    if (out_ && n > 0) {
      const auto* first = static_cast<const std::uint8_t*>(data);
      out_->insert(out_->end(), first, first + n);
    }
  }

  std::vector<std::uint8_t>* out_;
  std::size_t size_ = 0;
};

// Each count given to map or array must equal the number of entries written after it, or the
// reader would take the following bytes for something else. A new field therefore means raising
// the count too. Absent optionals keep their key and are written as nil, which lets the counts
// stay fixed: an end message still has three entries, with nil for audio_frames and lang.
void write_request(MsgpackWriter& w, const AudioRequest& request) {
  w.map(3);
  w.string("type");
  w.string(request.type);
  w.string("audio_frames");
  if (request.audio_frames) {
    w.array(request.audio_frames->size());
    for (const AudioFramePayload& frame : *request.audio_frames) {
      w.map(4);
      w.string("stream_id");
      w.string(frame.stream_id);
      w.string("audio");
      w.binary(frame.audio);
      w.string("channels");
      w.unsigned_integer(frame.channels);
      w.string("speakers");
      if (frame.speakers) {
        w.array(frame.speakers->size());
        for (const Speaker& speaker : *frame.speakers) {
          w.map(2);
          w.string("name");
          w.string(speaker.name);
          w.string("timestamp_ms");
          w.integer(speaker.timestamp_ms);
        }
      } else {
        w.nil();
      }
    }
  } else {
    w.nil();
  }
  w.string("lang");
  if (request.lang) {
    w.string(*request.lang);
  } else {
    w.nil();
  }
}

// ---- reply reading ----
using apis::Json;

tl::expected<std::int64_t, std::string> read_i64(const Json& v, std::string_view key) {
  // is_number_integer is also true for unsigned values, so those are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Values above 9223372036854775807 do not fit and are reported as an invalid value, not
    // wrapped to a negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64 at `{}`", u, key));
  }
  return tl::unexpected(fmt::format("invalid type: {}, expected i64 at `{}`", apis::describe_json(v), key));
}

tl::expected<std::string, std::string> read_str(const Json& v, std::string_view key) {
  if (!v.is_string()) return tl::unexpected(fmt::format("invalid type: {}, expected a string at `{}`", apis::describe_json(v), key));
  return v.get<std::string>();
}

// Looks up the object at `pointer` in the separate record of repeated keys and fails on the first
// one that is listed in `known`. Repeats of other keys are ignored, just as unknown keys are
// ignored by the readers.
tl::expected<void, std::string> check_duplicates(const apis::DuplicateKeys& dups, const std::string& pointer,
                                                 std::initializer_list<std::string_view> known) {
  auto it = dups.find(pointer);
  if (it == dups.end()) return {};
  for (const auto& key : it->second) {
    for (auto k : known) {
      if (key == k) return tl::unexpected(fmt::format("duplicate field `{}`", key));
    }
  }
  return {};
}

// Checks run in a fixed order: object type, duplicates, missing fields, then the type of each
// value. This decides which error is reported when several apply. `pointer` must be this word's
// own path in the document, because duplicates are looked up by it.
tl::expected<Word, std::string> read_word(const Json& v, const apis::DuplicateKeys& dups, const std::string& pointer) {
  if (!v.is_object()) return tl::unexpected(fmt::format("invalid type: {}, expected struct Word", apis::describe_json(v)));
  if (auto d = check_duplicates(dups, pointer, {"word", "start_time_ms", "end_time_ms"}); !d) return tl::unexpected(d.error());
  Word w;
  for (auto key : {"word", "start_time_ms", "end_time_ms"}) {
    if (!v.contains(key)) return tl::unexpected(fmt::format("missing field `{}`", key));
  }
  auto word = read_str(v["word"], "word");
  if (!word) return tl::unexpected(word.error());
  auto s = read_i64(v["start_time_ms"], "start_time_ms");
  if (!s) return tl::unexpected(s.error());
  auto e = read_i64(v["end_time_ms"], "end_time_ms");
  if (!e) return tl::unexpected(e.error());
  w.word = std::move(*word);
  w.start_time_ms = *s;
  w.end_time_ms = *e;
  return w;
}

// Reads the envelope's "data" object, which is why the path for the duplicate check is fixed at
// "/data". The first error ends the reading, and no partly filled turn is returned.
tl::expected<TranscriptTurn, std::string> read_turn(const Json& v, const apis::DuplicateKeys& dups) {
  if (!v.is_object()) return tl::unexpected(fmt::format("invalid type: {}, expected struct TranscriptTurn", apis::describe_json(v)));
  if (auto d = check_duplicates(dups, "/data", {"id", "text", "start_time_ms", "end_time_ms", "speaker", "words"}); !d)
    return tl::unexpected(d.error());
  for (auto key : {"id", "text", "start_time_ms", "end_time_ms"}) {
    if (!v.contains(key)) return tl::unexpected(fmt::format("missing field `{}`", key));
  }
  TranscriptTurn t;
  auto id = read_str(v["id"], "id");
  if (!id) return tl::unexpected(id.error());
  auto text = read_str(v["text"], "text");
  if (!text) return tl::unexpected(text.error());
  auto s = read_i64(v["start_time_ms"], "start_time_ms");
  if (!s) return tl::unexpected(s.error());
  auto e = read_i64(v["end_time_ms"], "end_time_ms");
  if (!e) return tl::unexpected(e.error());
  t.id = std::move(*id);
  t.text = std::move(*text);
  t.start_time_ms = *s;
  t.end_time_ms = *e;
  // A missing speaker and a null one both leave the field empty, while another type that is not a
  // string is an error.
  if (v.contains("speaker") && !v["speaker"].is_null()) {
    auto sp = read_str(v["speaker"], "speaker");
    if (!sp) return tl::unexpected(sp.error());
    t.speaker = std::move(*sp);
  }
  // Missing words leave an empty list, but null is rejected because it is not an array.
  if (v.contains("words")) {
    const auto& words = v["words"];
    if (!words.is_array()) return tl::unexpected(fmt::format("invalid type: {}, expected a sequence at `words`", apis::describe_json(words)));
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The third word, for example, is looked up as "/data/words/2". One malformed word rejects
      // the whole turn.
      auto w = read_word(words[i], dups, "/data/words/" + std::to_string(i));
      if (!w) return tl::unexpected(w.error());
      t.words.push_back(std::move(*w));
    }
  }
  return t;
}

}  // namespace

// Only the session id is escaped. base_url is inserted as given and the format adds the slash
// after it, so it should come without a trailing one. The rate, packet duration and channel count
// come from the shared constants, and these must agree with what the encoder produces.
std::string build_stream_url(std::string_view base_url, std::string_view session_id, std::int64_t audio_start_time_ms) {
  return fmt::format("{}/broadcast/app-audio-transcript/{}?sample_rate={}&encoding=opus&audio_start_time_ms={}&duration_ms={}&channels={}",
                     base_url, http::url_path_segment(session_id), kStreamSampleRate, audio_start_time_ms,
                     kPacketDurationMs, kStreamChannels);
}

// The first header that cannot be added ends the build with its error, so a caller never gets a
// request that lacks one of them. Without a user id its header is left out entirely, not sent
// empty.
tl::expected<http::websocket::WsRequest, std::string> build_ws_request(std::string_view url, std::string_view token,
                                                                      std::string_view app_info,
                                                                      const std::optional<std::string>& user_id) {
  auto request = http::websocket::make_request(url);
  if (!request) return tl::unexpected(request.error());
  if (auto r = http::websocket::add_header(*request, "Authorization", "Bearer " + std::string(token)); !r)
    return tl::unexpected(r.error());
  if (auto r = http::websocket::add_header(*request, "X-Palvren-App-Info", app_info); !r) return tl::unexpected(r.error());
  if (user_id) {
    if (auto r = http::websocket::add_header(*request, "X-Palvren-App-User-Id", *user_id); !r)
      return tl::unexpected(r.error());
  }
  return request;
}

// Wraps exactly one packet per request. The packet and strings are taken by value and moved in, so
// a caller that moves its arguments avoids copying the audio.
AudioRequest build_audio_message(std::string stream_id, std::vector<std::uint8_t> packet,
                                 std::optional<std::vector<Speaker>> speakers, std::optional<std::string> lang,
                                 std::uint32_t channels) {
  AudioRequest request;
  request.type = "audio";
  // Makes the optional hold an empty list first; dereferencing it while empty would be undefined
  // behaviour.
  request.audio_frames.emplace();
  request.audio_frames->push_back(AudioFramePayload{std::move(stream_id), std::move(packet), channels, std::move(speakers)});
  request.lang = std::move(lang);
  return request;
}

AudioRequest build_end_message() { return AudioRequest{"end", std::nullopt, std::nullopt}; }

// An unknown source gives no list at all, which is encoded as nil. Otherwise the list has one
// entry: the microphone name for Microphone, and the system name for any other source.
std::optional<std::vector<Speaker>> build_speakers(std::optional<AudioSource> source, const std::string& mic_name,
                                                   const std::string& system_name, std::int64_t timestamp_ms) {
  if (!source) return std::nullopt;
  const std::string& name = *source == AudioSource::Microphone ? mic_name : system_name;
  return std::vector<Speaker>{Speaker{name, timestamp_ms}};
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string resolve_system_speaker(std::optional<std::string> remote, const std::string& fallback,
                                   const std::string& local_name) {
  if (remote) {
    std::string trimmed = trim_unicode(*remote);
    // Lower case is used for the comparison only, and the returned name keeps its case. With the
    // remote name " Sam " and the local name "sam", the trimmed "Sam" matches and the fallback is
    // used. The local name is not trimmed.
    if (!trimmed.empty() && unicode_lower(trimmed) != unicode_lower(local_name)) return trimmed;
  }
  return fallback;
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_msgpack(const AudioRequest& request) {
  // Both passes must see the same unchanged request, so that the reserved size matches and the
  // second pass writes without growing the buffer.
  MsgpackWriter measure(nullptr);
  write_request(measure, request);
  std::vector<std::uint8_t> out;
  out.reserve(measure.size());
  MsgpackWriter writer(&out);
  write_request(writer, request);
  return out;
}

// The writer and the request are held by reference, so the caller must keep both alive until the
// task finishes. The encoded bytes are a local of the coroutine and stay valid across the wait.
rt::Task<tl::expected<void, http::websocket::SendFailure>> send_msgpack(http::websocket::WriteHalf& writer,
                                                                        const AudioRequest& request, rt::Duration limit) {
  using http::websocket::SendFailure;
  auto bytes = encode_msgpack(request);
  if (!bytes) co_return tl::unexpected(SendFailure{false, "msgpack serialize: " + bytes.error()});
  auto send = writer.send_binary_within(*bytes, limit);
  auto sent = co_await std::move(send);
  if (!sent) {
    // A timeout is passed on unchanged, so its flag still tells the caller what happened; other
    // failures get a prefix and are marked as not timed out.
    if (sent.error().timed_out) co_return tl::unexpected(std::move(sent.error()));
    co_return tl::unexpected(SendFailure{false, "websocket send: " + sent.error().message});
  }
  co_return tl::expected<void, SendFailure>{};
}

// Data is read whatever the type is, so malformed data fails the reply even when the type is
// unknown. Missing or null data is accepted here, and response_to_event decides whether the type
// needs it.
tl::expected<ResponseEnvelope, std::string> parse_response(std::string_view text) {
  auto doc = apis::parse_json_document(text);
  if (!doc) return tl::unexpected(doc.error());
  const auto& v = doc->value;
  if (!v.is_object()) return tl::unexpected(fmt::format("invalid type: {}, expected struct ResponseEnvelope", apis::describe_json(v)));
  if (auto d = check_duplicates(doc->duplicates, "", {"type", "data"}); !d) return tl::unexpected(d.error());
  if (!v.contains("type")) return tl::unexpected(std::string("missing field `type`"));
  auto type = read_str(v["type"], "type");
  if (!type) return tl::unexpected(type.error());
  ResponseEnvelope envelope;
  envelope.type = std::move(*type);
  if (v.contains("data") && !v["data"].is_null()) {
    auto turn = read_turn(v["data"], doc->duplicates);
    if (!turn) return tl::unexpected(turn.error());
    envelope.data = std::move(*turn);
  }
  return envelope;
}

// Both turn types need data and give nothing without it, whereas error and end ignore any data
// they carry. Only an unknown type is logged here.
std::optional<TranscriptEvent> response_to_event(ResponseEnvelope envelope) {
  if (envelope.type == "turn_fragment") {
    if (!envelope.data) return std::nullopt;
    return TranscriptEvent(transcript_event::Fragment{std::move(*envelope.data)});
  }
  if (envelope.type == "turn") {
    if (!envelope.data) return std::nullopt;
    return TranscriptEvent(transcript_event::Turn{std::move(*envelope.data)});
  }
  if (envelope.type == "error") return TranscriptEvent(transcript_event::Error{});
  if (envelope.type == "end") return TranscriptEvent(transcript_event::End{});
  // The type is text from the server, so it is escaped before it reaches the log.
  log::debug(kTarget, "[NetworkSink] Unknown response type: {}", util::escape_for_log(envelope.type, 64));
  return std::nullopt;
}

bool is_session_finalized(std::string_view body) {
  // The last argument turns exceptions off: an empty or non-JSON body yields a discarded value,
  // and the answer is false.
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto it = parsed.find("error_reason");
  return it != parsed.end() && it->is_string() && it->get<std::string>() == "session_finalized";
}

}  // namespace palvren::audio::network
