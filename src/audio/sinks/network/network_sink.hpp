#pragma once
// The pipeline consumer that carries a recording's audio to the live-
// transcription stream: every frame goes, without waiting, over a bounded
// channel to the stream's connection task, four frames (one 40-ms packet)
// per message.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "audio/sinks/network/config.hpp"
#include "audio/sinks/network/connection.hpp"
#include "audio/traits.hpp"
#include "runtime/sync.hpp"

namespace palvren::audio::network {

class NetworkSink final : public AudioConsumer {
 public:
  // Frames the channel holds (two seconds of audio), in messages of
  // kFramesPerMessage; new frames are dropped while it is full.
  static constexpr std::size_t kChannelCapacity = 200;
  static constexpr std::size_t kFramesPerMessage = 4;
  static constexpr std::size_t kChannelMessages = kChannelCapacity / kFramesPerMessage;
  // The longest close waits for the connection task's answer.
  static constexpr std::chrono::seconds kCloseTimeout{10};

  // Starts the connection task on the current runtime.
  static std::shared_ptr<NetworkSink> create(NetworkSinkConfig config, TranscriptSender events);
  // A sink over a channel whose receiving end the caller keeps (tests).
  explicit NetworkSink(SinkSender sender);

  rt::Task<void> consume(ProcessedFrame frame) override;
  std::string name() const override { return "NetworkSink"; }
  rt::Task<void> flush() override;
  rt::Task<void> close() override;

 private:
  // The frames held so far as one message (none when nothing is held).
  std::optional<SinkMessage> take_pending();
  // Hands frames to the connection task without waiting; frames that find
  // the channel full are counted (the first of a run and the total at the
  // close are logged).
  void offer(SinkMessage message);

  SinkSender sender_;
  rt::Notify close_signal_;
  std::mutex pending_mutex_;
  std::vector<ProcessedFrame> pending_;
  std::atomic<std::uint64_t> dropped_frames_{0};
};

}  // namespace palvren::audio::network
