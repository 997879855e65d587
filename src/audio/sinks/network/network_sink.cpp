/*
 * Collects frames into small batches and hands them to the connection task over a bounded channel.
 * The audio path, consume and offer, never waits for room, while flush and close send a control
 * message and wait for its acknowledgement. Both first offer the partly filled batch, so it
 * precedes their own message in the channel. The batch is guarded by a mutex, the drop count is
 * atomic, and a notification lets close release a flush that is still waiting.
 */
#include "audio/sinks/network/network_sink.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace palvren::audio::network {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::sinks::network";

// Joins the send and the wait for the acknowledgement in one task, so that a single timeout can
// bound both. Parameters are taken by value and therefore live as long as the coroutine. False
// means the message could not be sent.
rt::Task<bool> send_then_wait(SinkSender sender, SinkMessage message, rt::oneshot::Receiver<std::monostate> ack) {
  auto send = sender.send(std::move(message));
  if (!co_await std::move(send)) co_return false;
  auto wait = ack.recv();
  (void)co_await std::move(wait);
  co_return true;
}
}  // namespace

std::shared_ptr<NetworkSink> NetworkSink::create(NetworkSinkConfig config, TranscriptSender events) {
  // 200 frames at 4 per message give room for 50 messages.
  auto [tx, rx] = rt::mpsc::channel<SinkMessage>(kChannelMessages);
  rt::spawn(run_task(std::move(config), std::move(rx), std::move(events)));
  return std::make_shared<NetworkSink>(std::move(tx));
}

NetworkSink::NetworkSink(SinkSender sender) : sender_(std::move(sender)) {}

std::optional<SinkMessage> NetworkSink::take_pending() {
  std::lock_guard lock(pending_mutex_);
  if (pending_.empty()) return std::nullopt;
  SinkMessage message(sink_message::Frame{std::move(pending_)});
  // A moved-from vector has an unspecified state, so it is reset explicitly before the next frame
  // arrives.
  pending_ = {};
  return message;
}

rt::Task<void> NetworkSink::consume(ProcessedFrame frame) {
  std::optional<SinkMessage> full;
  {
    // The lock covers only the batch; a full one is carried out of the block and offered after the
    // lock is released.
    std::lock_guard lock(pending_mutex_);
    if (pending_.empty()) pending_.reserve(kFramesPerMessage);
    pending_.push_back(std::move(frame));
    if (pending_.size() >= kFramesPerMessage) {
      full.emplace(sink_message::Frame{std::move(pending_)});
      pending_ = {};
    }
  }
  // A full channel drops them: the recorder never waits for the stream.
  if (full) offer(std::move(*full));
  co_return;
}

void NetworkSink::offer(SinkMessage message) {
  // The frames must be counted before the message is moved into try_send; the pointer is not used
  // after that.
  const auto* frame = std::get_if<sink_message::Frame>(&message);
  const std::size_t frames = frame != nullptr ? frame->frames.size() : 0;
  auto sent = sender_.try_send(std::move(message));
  if (sent || sent.error() != rt::TrySendError::Full) return;
  // fetch_add returns the earlier total, so only the first drop logs. Two dropped batches of 4
  // return 0 and then 4, leaving a total of 8.
  if (dropped_frames_.fetch_add(frames) == 0) {
    log::warn(kTarget, "[NetworkSink] The stream fell behind: audio frames are dropped from it (the recording keeps them)");
  }
}

rt::Task<void> NetworkSink::flush() {
  // The frames held so far go first, in their place before the flush.
  if (auto last = take_pending()) offer(std::move(*last));
  auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
  // Waiting starts before the send so that a close raised meanwhile is seen.
  auto closed = close_signal_.notified();
  // Unlike offer, this waits for room, so a full channel delays the flush request instead of
  // dropping it.
  auto send = sender_.send(SinkMessage(sink_message::Flush{std::move(ack_tx)}));
  if (!co_await std::move(send)) co_return;
  auto race = rt::select(ack_rx.recv(), std::move(closed));
  auto first = co_await std::move(race);
  if (first.index() == 1) log::info(kTarget, "[NetworkSink] Flush cancelled by close");
}

rt::Task<void> NetworkSink::close() {
  // Comes first so that a flush waiting for its acknowledgement gives up before the close begins
  // its own exchange.
  close_signal_.notify_waiters();
  if (auto last = take_pending()) offer(std::move(*last));
  // Read after the last offer, so that a final batch dropped there is included in the total.
  if (const std::uint64_t dropped = dropped_frames_.load(); dropped > 0) {
    log::warn(kTarget, "[NetworkSink] {} audio frames were dropped from the stream", dropped);
  }
  auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
  // The exchange gets its own copy of the sender, and the time limit below covers waiting for
  // channel room as well as for the answer.
  auto exchange = send_then_wait(sender_, SinkMessage(sink_message::Close{std::move(ack_tx)}), std::move(ack_rx));
  auto bounded = rt::timeout(kCloseTimeout, std::move(exchange));
  auto result = co_await std::move(bounded);
  if (!result) {
    log::warn(kTarget, "[NetworkSink] Close not acknowledged within {}s, giving up the wait", kCloseTimeout.count());
  }
}

}  // namespace palvren::audio::network
