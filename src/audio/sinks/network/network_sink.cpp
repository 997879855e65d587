#include "audio/sinks/network/network_sink.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace palvren::audio::network {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::audio::sinks::network";

rt::Task<bool> send_then_wait(SinkSender sender, SinkMessage message, rt::oneshot::Receiver<std::monostate> ack) {
  auto send = sender.send(std::move(message));
  if (!co_await std::move(send)) co_return false;
  auto wait = ack.recv();
  (void)co_await std::move(wait);
  co_return true;
}
}  // namespace

std::shared_ptr<NetworkSink> NetworkSink::create(NetworkSinkConfig config, TranscriptSender events) {
  auto [tx, rx] = rt::mpsc::channel<SinkMessage>(kChannelCapacity);
  rt::spawn(run_task(std::move(config), std::move(rx), std::move(events)));
  return std::make_shared<NetworkSink>(std::move(tx));
}

NetworkSink::NetworkSink(SinkSender sender) : sender_(std::move(sender)) {}

rt::Task<void> NetworkSink::consume(ProcessedFrame frame) {
  (void)sender_.try_send(SinkMessage(sink_message::Frame{std::move(frame)}));
  co_return;
}

rt::Task<void> NetworkSink::flush() {
  auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
  // Waiting starts before the send so that a close raised meanwhile is seen.
  auto closed = close_signal_.notified();
  auto send = sender_.send(SinkMessage(sink_message::Flush{std::move(ack_tx)}));
  if (!co_await std::move(send)) co_return;
  auto race = rt::select(ack_rx.recv(), std::move(closed));
  auto first = co_await std::move(race);
  if (first.index() == 1) log::info(kTarget, "[NetworkSink] Flush cancelled by close");
}

rt::Task<void> NetworkSink::close() {
  close_signal_.notify_waiters();
  auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
  auto exchange = send_then_wait(sender_, SinkMessage(sink_message::Close{std::move(ack_tx)}), std::move(ack_rx));
  auto bounded = rt::timeout(kCloseTimeout, std::move(exchange));
  auto result = co_await std::move(bounded);
  if (!result) {
    log::warn(kTarget, "[NetworkSink] Close not acknowledged within {}s, giving up the wait", kCloseTimeout.count());
  }
}

}  // namespace palvren::audio::network
