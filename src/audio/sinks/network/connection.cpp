/*
 * Streams one recording's audio over a WebSocket and reconnects when the connection fails.
 * run_task is the outer loop: it waits for connectivity, runs one connection, and depending on the
 * outcome exits, refreshes the token or backs off. Within a connection, frames from the sink are
 * converted, encoded to Opus, given a timestamp and a speaker source, and sent as msgpack, while
 * text replies are turned into events. The offline and back-off waits keep reading the sink's
 * messages, so a flush or close is still acknowledged, but audio arriving then is dropped.
 */
#include "audio/sinks/network/connection.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apis/utils/retry.hpp"
#include "audio/sinks/network/encoder.hpp"
#include "diarization/remote_speaker.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "utils/log_text.hpp"
#include "utils/utf8_text.hpp"

namespace palvren::audio::network {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::audio::sinks::network";
// Packets held while no source is known. At 40 ms each, 100 packets are 4 s of audio.
constexpr std::size_t kMaxPendingPackets = 100;
// At 10 ms a frame this is 2 s: a shorter pause in speech keeps the previous source.
constexpr std::uint32_t kSourceMemoryFrames = 200;
// How much of a text from the server a log line shows.
constexpr std::size_t kLoggedTextBytes = 256;

using http::websocket::Message;
using http::websocket::ReadError;
using http::websocket::ReadHalf;
using http::websocket::WriteHalf;

std::int64_t wall_ms(const NetworkSinkConfig& config) {
  return config.wall_clock_ms ? config.wall_clock_ms() : unix_time_ms();
}

// Which side a two-source wait looks at first; alternates at every wait.
struct Alternator {
  bool flip = false;
  bool next() {
    flip = !flip;
    return flip;
  }
};

// Races two tasks and reports the winner by its place in the argument list, whichever was looked
// at first: index 0 is always `a`, index 1 always `b`. Alternating the order keeps a side that is
// constantly ready from starving the other, for example steady audio from the sink hiding the
// server's messages.
template <class A, class B>
rt::Task<std::variant<rt::SelectValue<A>, rt::SelectValue<B>>> select_fair(Alternator& alt, rt::Task<A> a, rt::Task<B> b) {
  using Result = std::variant<rt::SelectValue<A>, rt::SelectValue<B>>;
  if (alt.next()) {
    auto race = rt::select(std::move(a), std::move(b));
    co_return co_await std::move(race);
  }
  auto race = rt::select(std::move(b), std::move(a));
  auto r = co_await std::move(race);
  // Here the race ran as (b, a), so its index 0 is b's result and has to be returned as index 1.
  if (r.index() == 0) co_return Result(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return Result(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// An encoded packet waiting for a source. It keeps the timestamp worked out when it was encoded,
// so holding it does not shift it in time.
struct PendingPacket {
  std::vector<std::uint8_t> bytes;
  std::int64_t timestamp_ms;
};

// Lives for one connection. A reconnect therefore starts with a new encoder, no held packets and a
// new first_pts, which matches the new start time that run_task takes.
struct ConnectionState {
  explicit ConnectionState(OpusState encoder) : opus(std::move(encoder)) {}
  std::optional<std::int64_t> first_pts;
  OpusState opus;
  std::vector<PendingPacket> pending_packets;
  // Counts packets sent successfully, not 10 ms frames.
  std::size_t frames_sent = 0;
  // Consecutive frames without an active source; any frame that has one sets it back to 0.
  std::uint32_t frames_without_source = 0;
  std::optional<AudioSource> last_source;
  std::vector<std::int16_t> pcm;  // reused for every frame
};

// One packet on its way to send_and_count. label and sample_count serve only the log lines; label
// is a view, so it must refer to text that outlives the send, such as the literals passed here.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::string_view label;
  std::size_t sample_count = 0;
  std::int64_t timestamp_ms = 0;
  std::optional<AudioSource> source;
};

enum class SendResult { Sent, TimedOut, Failed };

// Folds the send result into three cases. The string carries text only for Failed.
rt::Task<std::pair<SendResult, std::string>> send_msgpack_timed(WriteHalf& writer, const AudioRequest& request) {
  auto send = send_msgpack(writer, request, kSendTimeout);
  auto result = co_await std::move(send);
  if (result) co_return std::pair{SendResult::Sent, std::string()};
  if (result.error().timed_out) co_return std::pair{SendResult::TimedOut, std::string()};
  co_return std::pair{SendResult::Failed, std::move(result.error().message)};
}

// Success, or false after logging the failure (the connection is lost).
rt::Task<bool> send_and_count(WriteHalf& writer, const NetworkSinkConfig& config, ConnectionState& state, Packet packet) {
  // The remote name is read at the moment of sending, so held packets get the name known when they
  // are released, not the one from when they were recorded.
  std::optional<std::string> remote = config.remote_speaker ? config.remote_speaker->current() : std::nullopt;
  std::string system_name =
      resolve_system_speaker(std::move(remote), config.system_speaker_fallback, config.mic_speaker_name);
  auto speakers = build_speakers(packet.source, config.mic_speaker_name, system_name, packet.timestamp_ms);
  // Taken before the bytes are moved into the request below.
  const std::size_t opus_len = packet.bytes.size();
  AudioRequest request =
      build_audio_message(config.stream_id, std::move(packet.bytes), std::move(speakers), config.lang, kStreamChannels);
  // Encodes the request a second time just to log its size, which is why it is limited to the time
  // before the first successful send.
  if (state.frames_sent == 0) {
    auto encoded = encode_msgpack(request);
    log::info(kTarget, "[NetworkSink] First msgpack: {}B, opus={}B, pcm_i16_len={}, channels_field={}, duration_ms={}",
              encoded ? encoded->size() : 0, opus_len, packet.sample_count, kStreamChannels, kPacketDurationMs);
  }
  auto send = send_msgpack_timed(writer, request);
  auto [result, error] = co_await std::move(send);
  if (result == SendResult::Sent) {
    ++state.frames_sent;
    co_return true;
  }
  if (result == SendResult::TimedOut) {
    log::error(kTarget, "[NetworkSink] {}", fmt::format("{} timed out after {} frames", packet.label, state.frames_sent));
  } else {
    log::error(kTarget, "[NetworkSink] {}", fmt::format("{} after {} frames: {}", packet.label, state.frames_sent, error));
  }
  co_return false;
}

// Wall time of a packet: the connection's start time plus the distance of pts from the first
// frame, converted to milliseconds. With start 1000, rate 48000 and pts 1920 past first_pts, the
// result is 1000 + 40 = 1040. A rate of 0 gives the start time, avoiding a division by zero.
std::int64_t packet_timestamp(std::int64_t start, std::int64_t pts, std::int64_t first_pts, std::uint32_t rate) {
  if (rate == 0) return start;
  const double offset = static_cast<double>(pts - first_pts) / static_cast<double>(rate) * 1000.0;
  std::int64_t add = 0;
  if (std::isnan(offset)) {
    add = 0;
  } else if (offset >= 9.2233720368547758e18) {
    add = std::numeric_limits<std::int64_t>::max();
  } else if (offset <= -9.2233720368547758e18) {
    add = std::numeric_limits<std::int64_t>::min();
  } else {
    add = static_cast<std::int64_t>(offset);
  }
  std::int64_t out = 0;
  // The sum can overflow even when both parts fit; it then sticks to the limit on the side of
  // `add`.
  if (__builtin_add_overflow(start, add, &out)) {
    out = add > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// False: the connection is lost.
rt::Task<bool> handle_audio_frame(WriteHalf& writer, const NetworkSinkConfig& config, ConnectionState& state,
                                  std::int64_t audio_start_time_ms, ProcessedFrame frame) {
  const auto pts = static_cast<std::int64_t>(frame.start_sample);
  // The first frame seen on this connection becomes the zero point for all of its timestamps.
  if (!state.first_pts) state.first_pts = pts;
  if (state.frames_sent == 0 && state.pending_packets.empty()) {
    log::info(kTarget, "[NetworkSink] First ProcessedFrame: data_len={} channels={} sample_rate={} pts={} pts_offset={}",
              frame.samples.size(), frame.channels, frame.sample_rate, pts, *state.first_pts);
  }
  convert_f32_to_i16(std::span<const float>(frame.samples.data(), frame.samples.size()), state.pcm);
  // Remembers the latest source across short gaps. After speech from the microphone, 199 frames
  // without a source still count as microphone; the 200th clears the memory.
  if (frame.active_source) {
    state.last_source = frame.active_source;
    state.frames_without_source = 0;
  } else {
    if (state.frames_without_source < std::numeric_limits<std::uint32_t>::max()) ++state.frames_without_source;
    if (state.frames_without_source >= kSourceMemoryFrames) state.last_source.reset();
  }
  auto packet = state.opus.push_frame(state.pcm);
  // The encoder has not completed a packet with this frame, so there is nothing to send yet.
  if (!packet) co_return true;
  // Uses the pts of the frame that completed the packet, not of the packet's first frame.
  const std::int64_t ts = packet_timestamp(audio_start_time_ms, pts, *state.first_pts, frame.sample_rate);
  const std::optional<AudioSource> source = frame.active_source ? frame.active_source : state.last_source;
  // Holds the packet in the hope that a source appears. If none does, the packet arriving when 100
  // are already held falls through: those 100 and the new one are sent without a source, and
  // holding starts again from empty.
  if (!source && state.pending_packets.size() < kMaxPendingPackets) {
    state.pending_packets.push_back(PendingPacket{std::move(*packet), ts});
    co_return true;
  }
  const std::size_t sample_count = state.pcm.size();
  // Held packets go out before the current one, which keeps the stream in order, and they take the
  // source just found. If speech starts after 25 held packets, that first second is credited to
  // the same speaker.
  if (!state.pending_packets.empty()) {
    auto held = std::move(state.pending_packets);
    state.pending_packets.clear();
    for (auto& p : held) {
      auto send = send_and_count(writer, config, state, Packet{std::move(p.bytes), "Send (flush)", sample_count, p.timestamp_ms, source});
      if (!co_await std::move(send)) co_return false;
    }
  }
  const std::size_t opus_len = packet->size();
  auto send = send_and_count(writer, config, state, Packet{std::move(*packet), "Send", sample_count, ts, source});
  if (!co_await std::move(send)) co_return false;
  if (state.frames_sent == 1) {
    log::info(kTarget, "[NetworkSink] First frame sent: opus={}B ts={} stream={}", opus_len, ts, config.stream_id);
  }
  co_return true;
}

std::string optional_code(const std::optional<std::uint16_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The body as a JSON string (its text is valid UTF-8 here): control
// characters as \u00XX, unlike util::debug_quote's \u{N}.
std::string debug_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// Doubles from 500 ms: attempts 1 to 6 give 500, 1000, 2000, 4000, 8000 and 16000 ms, and from
// attempt 7 on the delay is 30 s, since 500 * 64 exceeds the cap. Attempt 0 is treated like 1.
// Exponents of 32 and above skip the shift, which would be undefined from 64 on.
rt::Duration backoff_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  const std::uint64_t factor = exponent >= 32 ? 4294967295ull : (1ull << exponent);
  const std::uint64_t ms = factor >= 60 ? 30000 : std::min<std::uint64_t>(500 * factor, 30000);
  return std::chrono::milliseconds(ms);
}

// Prints seconds from one second up and milliseconds below, without trailing zeros: 1500 ms gives
// "1.5s", 500 ms gives "500ms". The fixed nine decimals guarantee a decimal point, so stripping
// zeros stops there and 30 s stays "30s" instead of becoming "3s".
std::string format_duration(rt::Duration d) {
  const auto ns = d.count();
  const bool seconds = ns >= 1'000'000'000;
  const double value = seconds ? static_cast<double>(ns) / 1e9 : static_cast<double>(ns) / 1e6;
  std::string text = fmt::format("{:.9f}", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + (seconds ? "s" : "ms");
}

// Only picks the wording and level of the log line; the delay has already been decided. A server
// close without a code ends up in the general "Connection lost" line, as a lost connection does.
void log_non_successful_connection(std::uint32_t attempt, const ConnectionOutcome& outcome, rt::Duration delay) {
  const std::string d = format_duration(delay);
  if (const auto* r = std::get_if<outcome::HttpRejected>(&outcome)) {
    if (r->status == 401 || r->status == 403) {
      log::error(kTarget, "[NetworkSink] Auth error ({}), reconnecting in {} (attempt {})", r->status, d, attempt);
    } else if (r->status == 429) {
      log::warn(kTarget, "[NetworkSink] Rate limited, reconnecting in {} (attempt {})", d, attempt);
    } else if (r->status >= 500 && r->status <= 599) {
      log::warn(kTarget, "[NetworkSink] Server error ({}), reconnecting in {} (attempt {})", r->status, d, attempt);
    } else {
      log::warn(kTarget, "[NetworkSink] HTTP {}, reconnecting in {} (attempt {})", r->status, d, attempt);
    }
    return;
  }
  if (const auto* c = std::get_if<outcome::ServerClosed>(&outcome); c && c->code) {
    const auto code = *c->code;
    if (code == 1006 || code == 1008) {
      log::error(kTarget, "[NetworkSink] Auth/param error ({}), reconnecting in {} (attempt {})", code, d, attempt);
    } else if (code == 1011) {
      log::warn(kTarget, "[NetworkSink] Server error, reconnecting in {} (attempt {})", d, attempt);
    } else if (code == 1013) {
      log::warn(kTarget, "[NetworkSink] Rate limited, reconnecting in {} (attempt {})", d, attempt);
    } else {
      log::warn(kTarget, "[NetworkSink] Closed ({}), reconnecting in {} (attempt {})", code, d, attempt);
    }
    return;
  }
  log::warn(kTarget, "[NetworkSink] Connection lost, reconnecting in {} (attempt {})", d, attempt);
}

// Runs one connection from handshake to end and reports why it ended, which tells run_task whether
// to reconnect. The arguments are held by reference, so they must outlive the coroutine; run_task
// keeps them in its own frame while it awaits. `attempt` is reset here once the handshake
// succeeds.
rt::Task<ConnectionOutcome> run_connection(const NetworkSinkConfig& config, SinkReceiver& messages,
                                           TranscriptSender& events, std::int64_t audio_start_time_ms,
                                           std::uint32_t& attempt) {
  std::optional<std::string> token = config.token_provider ? (*config.token_provider)() : std::nullopt;
  // A missing or empty token is reported as a 401 without contacting the server, so that run_task
  // takes the same token refresh path as for a real rejection.
  if (!token) {
    log::error(kTarget, "[NetworkSink] No auth token available, cannot connect");
    co_return outcome::HttpRejected{401, std::nullopt};
  }
  if (token->empty()) {
    log::error(kTarget, "[NetworkSink] Auth token is empty, cannot connect");
    co_return outcome::HttpRejected{401, std::nullopt};
  }
  const std::string url = build_stream_url(config.base_url, config.session_id, audio_start_time_ms);
  auto request = build_ws_request(url, *token, config.app_info, config.user_id);
  if (!request) {
    log::error(kTarget, "[NetworkSink] Failed to build request: {}", request.error());
    co_return outcome::ConnectionLost{};
  }
  log::info(kTarget, "[NetworkSink] Connecting to WebSocket: {}", url);
  auto connect = http::websocket::connect(std::move(*request));
  auto bounded = rt::timeout(kConnectTimeout, std::move(connect));
  auto connected = co_await std::move(bounded);
  // Two layers: an empty outer result means the time limit ran out, an error in the inner one
  // means the connect itself failed.
  if (!connected) {
    log::error(kTarget, "[NetworkSink] WebSocket connect failed: {}",
               fmt::format("timed out after {}s", kConnectTimeout.count()));
    co_return outcome::ConnectionLost{};
  }
  if (!*connected) {
    auto& error = connected->error();
    // Without a refusal there is no HTTP status to act on, so this counts as a lost connection and
    // gets the plain back-off.
    if (!error.refusal) {
      log::error(kTarget, "[NetworkSink] WebSocket connect failed: {}", error.message);
      co_return outcome::ConnectionLost{};
    }
    const auto& refusal = *error.refusal;
    std::optional<rt::Duration> retry_after;
    if (auto value = refusal.header("retry-after")) {
      // Capped while still in milliseconds: a long Retry-After (or the
      // longest duration, which the parser returns for what milliseconds
      // cannot hold) would overflow in nanoseconds.
      if (auto parsed = apis::parse_retry_after(std::string_view(*value)))
        retry_after = std::min<std::chrono::milliseconds>(*parsed, kMaxRetryAfter);
    }
    // Has to come before the general rejection: a plain 403 would lead to a token refresh and more
    // attempts, while a finalized session ends the task.
    if (refusal.status == 403 && is_session_finalized(refusal.body)) {
      log::info(kTarget, "[NetworkSink] Session {} finalized on backend (error_reason=session_finalized), not reconnecting",
                config.session_id);
      co_return outcome::SessionFinalized{};
    }
    log::error(kTarget, "[NetworkSink] WebSocket handshake rejected: HTTP {} body={}", refusal.status,
               debug_quoted(util::utf8_prefix(refusal.body, 500)));
    co_return outcome::HttpRejected{refusal.status, retry_after};
  }
  log::info(kTarget, "[NetworkSink] Connected");
  // A completed handshake ends the run of failures, so if this connection drops later, the
  // back-off begins again at 500 ms.
  attempt = 0;
  ReadHalf reader = std::move((*connected)->reader);
  WriteHalf writer = std::move((*connected)->writer);
  auto encoder = OpusState::create();
  if (!encoder) {
    log::error(kTarget, "[NetworkSink] Opus init failed: {}", encoder.error());
    co_return outcome::ConnectionLost{};
  }
  ConnectionState state(std::move(*encoder));
  state.pcm.reserve(kFrameValues);
  Alternator alternate;
  // Set by the sink's flush: the recording stopped and its audio is sent.
  bool flushed = false;
  // Replaces the reason for the end once the sink has flushed: with the recording stopped, a
  // reconnect would have no more audio to carry, and AudioEnded makes run_task exit.
  auto ended = [&](ConnectionOutcome lost) -> ConnectionOutcome {
    if (!flushed) return lost;
    log::info(kTarget, "[NetworkSink] The connection ended after the recording's audio was sent: not reconnecting");
    return outcome::AudioEnded{};
  };

  for (;;) {
    // Index 0 is a message from the server, index 1 one from the sink.
    auto race = select_fair(alternate, reader.read(), messages.recv());
    auto next = co_await std::move(race);
    if (next.index() == 1) {
      auto message = std::move(std::get<1>(next));
      // The channel is closed and no sender remains, so there is nobody to acknowledge.
      if (!message) co_return outcome::SinkClosed{};
      if (auto* batch = std::get_if<sink_message::Frame>(&*message)) {
        // Frames are sent one after another within this loop, so the server's messages are not
        // read again until the whole batch is done.
        for (ProcessedFrame& frame : batch->frames) {
          auto handle = handle_audio_frame(writer, config, state, audio_start_time_ms, std::move(frame));
          if (!co_await std::move(handle)) co_return outcome::ConnectionLost{};
        }
      } else if (auto* flush = std::get_if<sink_message::Flush>(&*message)) {
        log::info(kTarget, "[NetworkSink] Flushed ({} frames sent), keeping connection open for close", state.frames_sent);
        flushed = true;
        // Messages are taken in order, so every frame queued before the flush has been through
        // handle_audio_frame by now. The socket stays open, so replies can still arrive until the
        // close.
        flush->ack.send(std::monostate{});
      } else {
        auto& close = std::get<sink_message::Close>(*message);
        auto end = build_end_message();
        auto send = send_msgpack_timed(writer, end);
        auto [result, error] = co_await std::move(send);
        if (result == SendResult::Sent) {
          log::info(kTarget, "[NetworkSink] Sent end message, closing connection");
        } else if (result == SendResult::TimedOut) {
          log::warn(kTarget, "[NetworkSink] Timed out sending end message");
        } else {
          log::warn(kTarget, "[NetworkSink] Failed to send end message: {}", error);
        }
        // Acknowledged whether or not the end message got through, so that the sink's close is not
        // left waiting on a broken connection.
        close.ack.send(std::monostate{});
        co_return outcome::SinkClosed{};
      }
      continue;
    }
    auto read = std::move(std::get<0>(next));
    if (!read) {
      if (read.error().ended) {
        log::warn(kTarget, "[NetworkSink] WebSocket stream ended after {} frames", state.frames_sent);
      } else {
        log::error(kTarget, "[NetworkSink] WebSocket error: {}", read.error().message);
      }
      co_return ended(outcome::ConnectionLost{});
    }
    switch (read->kind) {
      case Message::Kind::Close:
        if (!read->close_reason.empty()) {
          log::info(kTarget, "[NetworkSink] WebSocket closed by server: code={} reason=\"{}\" after {} frames",
                    optional_code(read->close_code), util::escape_for_log(read->close_reason, kLoggedTextBytes), state.frames_sent);
        } else {
          log::info(kTarget, "[NetworkSink] WebSocket closed by server: code={} after {} frames",
                    optional_code(read->close_code), state.frames_sent);
        }
        co_return ended(outcome::ServerClosed{read->close_code});
      case Message::Kind::Text: {
        auto envelope = parse_response(read->data);
        if (!envelope) {
          log::warn(kTarget, "[NetworkSink] Failed to parse response: {}", envelope.error());
          // Leaves only the switch: a reply that cannot be parsed is logged and the connection
          // carries on.
          break;
        }
        // Not every reply yields an event. try_send does not suspend and its result is ignored, so
        // a slow reader of events cannot hold up the audio.
        if (auto event = response_to_event(std::move(*envelope))) (void)events.try_send(std::move(*event));
        break;
      }
      case Message::Kind::Binary:
        break;
    }
  }
}

namespace {

enum class WaitEnd { Resume, Stop };

// Step 2: while offline, answers the sink until connectivity returns.
rt::Task<WaitEnd> wait_for_online(const NetworkSinkConfig& config, SinkReceiver& messages, Alternator& alternate) {
  log::info(kTarget, "[NetworkSink] Offline — pausing reconnect until connectivity resumes");
  // Connectivity is checked only on these ticks, the first one 2 s from now, so coming back online
  // may be noticed up to about 2 s late.
  rt::Interval ticks(rt::Runtime::current().clock().now() + std::chrono::seconds(2), std::chrono::seconds(2));
  for (;;) {
    auto race = select_fair(alternate, ticks.tick(), messages.recv());
    auto next = co_await std::move(race);
    if (next.index() == 0) {
      // Dereferenced without a check: run_task enters this wait only when online_status is set.
      if (config.online_status->is_online()) {
        log::info(kTarget, "[NetworkSink] Back online — resuming");
        co_return WaitEnd::Resume;
      }
      continue;
    }
    auto message = std::move(std::get<1>(next));
    if (!message) co_return WaitEnd::Stop;
    // Audio is taken off the channel and discarded, which keeps it from piling up while there is
    // no connection to send it on.
    if (std::holds_alternative<sink_message::Frame>(*message)) continue;
    if (auto* flush = std::get_if<sink_message::Flush>(&*message)) {
      log::info(kTarget, "[NetworkSink] Flush received while offline, acknowledging");
      flush->ack.send(std::monostate{});
      continue;
    }
    log::info(kTarget, "[NetworkSink] Close received while offline, shutting down");
    std::get<sink_message::Close>(*message).ack.send(std::monostate{});
    co_return WaitEnd::Stop;
  }
}

// Step 8: the back-off, answering the sink meanwhile.
rt::Task<WaitEnd> wait_during_backoff(SinkReceiver& messages, rt::Duration delay, Alternator& alternate) {
  // Fixed once, outside the loop. A delay restarted on each pass would never run out while frames
  // keep arriving every 40 ms.
  const rt::TimePoint deadline = rt::Runtime::current().clock().now() + delay;
  for (;;) {
    auto race = select_fair(alternate, rt::sleep_until(deadline), messages.recv());
    auto next = co_await std::move(race);
    if (next.index() == 0) co_return WaitEnd::Resume;
    auto message = std::move(std::get<1>(next));
    if (!message) co_return WaitEnd::Stop;
    if (std::holds_alternative<sink_message::Frame>(*message)) continue;
    if (auto* flush = std::get_if<sink_message::Flush>(&*message)) {
      flush->ack.send(std::monostate{});
      continue;
    }
    log::info(kTarget, "[NetworkSink] Close received during backoff, shutting down");
    std::get<sink_message::Close>(*message).ack.send(std::monostate{});
    co_return WaitEnd::Stop;
  }
}

}  // namespace

// Owns the configuration and both channel ends for the life of the stream. It returns when the
// sink closes, when the session is finalized, or when the connection ends after a flush; other
// outcomes lead to another attempt.
rt::Task<void> run_task(NetworkSinkConfig config, SinkReceiver messages, TranscriptSender events) {
  std::uint32_t attempt = 0;
  std::int64_t audio_start_time_ms = wall_ms(config);
  Alternator alternate;
  for (;;) {
    if (config.online_status && !config.online_status->is_online()) {
      auto wait = wait_for_online(config, messages, alternate);
      if (co_await std::move(wait) == WaitEnd::Stop) co_return;
      attempt = 0;
      // Audio from the offline period was dropped, so the start time is taken anew; with the old
      // one, the next connection's packets would be dated too early by the length of the gap.
      audio_start_time_ms = wall_ms(config);
    }
    auto connection = run_connection(config, messages, events, audio_start_time_ms, attempt);
    ConnectionOutcome result = co_await std::move(connection);
    if (std::holds_alternative<outcome::SinkClosed>(result) || std::holds_alternative<outcome::SessionFinalized>(result) ||
        std::holds_alternative<outcome::AudioEnded>(result)) {
      log::info(kTarget, "[NetworkSink] Task exiting");
      co_return;
    }
    // Counted before the delay is computed, so the first failure is attempt 1 and waits 500 ms.
    // Stops at the maximum instead of wrapping to 0.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    const auto* rejected = std::get_if<outcome::HttpRejected>(&result);
    // Also reached when run_connection found no token. Without a refresher, a rejection simply
    // backs off.
    if (rejected && (rejected->status == 401 || rejected->status == 403) && config.token_refresher) {
      log::info(kTarget, "[NetworkSink] Got {}, attempting token refresh", rejected->status);
      auto refresh = config.token_refresher->attempt_auth_refresh();
      auto refreshed = co_await std::move(refresh);
      using Kind = services::palvren_api::AuthRefreshOutcome::Kind;
      if (refreshed.kind == Kind::Failed) {
        log::error(kTarget, "[NetworkSink] Token refresh failed: {}", refreshed.error ? refreshed.error->debug() : std::string("unknown"));
      } else if (refreshed.kind == Kind::Deferred) {
        log::warn(kTarget, "[NetworkSink] Token refresh deferred for power state");
      } else {
        log::info(kTarget, "[NetworkSink] Token refreshed, retrying immediately");
        audio_start_time_ms = wall_ms(config);
        // Only a first failure reconnects at once. If the new token is rejected too, attempt is 2:
        // it is refreshed again, but the loop then waits at least 1 s, so a server that keeps
        // refusing is not hammered.
        if (attempt < 2) continue;
      }
    }
    rt::Duration delay = backoff_delay(attempt);
    // A Retry-After may lengthen the back-off, never shorten it: "0" or a
    // date in the past would otherwise reconnect in a hot loop.
    if (rejected && rejected->retry_after) {
      delay = std::max(delay, std::min<rt::Duration>(*rejected->retry_after, kMaxRetryAfter));
    }
    log_non_successful_connection(attempt, result, delay);
    auto wait = wait_during_backoff(messages, delay, alternate);
    if (co_await std::move(wait) == WaitEnd::Stop) co_return;
    // Same reason as after the offline wait: frames that arrived during the back-off are gone.
    audio_start_time_ms = wall_ms(config);
  }
}

}  // namespace palvren::audio::network
