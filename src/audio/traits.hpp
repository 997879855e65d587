#pragma once
// The interfaces through which the pipeline talks to capture sources and to
// the destinations of processed frames.

#include <string>

#include <tl/expected.hpp>

#include "audio/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace palvren::audio {

using PacketSender = rt::mpsc::Sender<AudioPacket>;
using PacketReceiver = rt::mpsc::Receiver<AudioPacket>;
inline constexpr std::size_t kPacketChannelCapacity = 2048;

// A capture source. It sends packets with try_send and drops a packet that
// finds the channel full or closed; it never waits on the channel.
class AudioProducer {
 public:
  virtual ~AudioProducer() = default;
  // Keeps `sender` and begins to send; AlreadyCapturing while running.
  virtual rt::Task<tl::expected<void, AudioError>> start(PacketSender sender) = 0;
  // Ends capture and releases the sender; NotCapturing while idle.
  virtual rt::Task<tl::expected<void, AudioError>> stop() = 0;
  virtual bool is_capturing() const = 0;
  virtual std::string name() const = 0;
};

// A destination of processed frames. Operations report nothing: each
// consumer handles and logs its own failures.
class AudioConsumer {
 public:
  virtual ~AudioConsumer() = default;
  // One frame, owned by the consumer. The processor awaits each consumer in
  // attach order before the next one sees the frame.
  virtual rt::Task<void> consume(ProcessedFrame frame) = 0;
  virtual std::string name() const = 0;
  // Pushes out buffered data; called once when the processing task ends.
  virtual rt::Task<void> flush() = 0;
  // Ends the consumer (at once after the stop, or when the upload is done).
  virtual rt::Task<void> close() = 0;
};

}  // namespace palvren::audio
