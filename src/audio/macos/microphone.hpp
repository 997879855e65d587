#pragma once
// The microphone source of the live pipeline, and the platform's producer
// factory. The producer captures one input device of the audio device layer
// on a capture thread of its own; every buffer the device delivers becomes
// one packet in the pipeline's packet channel.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/pipeline.hpp"
#include "audio/traits.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace palvren::audio::macos {

// How long start waits for the device to open (on the runtime's clock).
inline constexpr rt::Duration kMicOpenLimit = std::chrono::seconds(2);

class MacMicrophoneProducer final : public AudioProducer {
 public:
  // `device_id` absent: the system's default input. Opens nothing yet.
  explicit MacMicrophoneProducer(std::optional<std::string> device_id,
                                 std::shared_ptr<platform::audio_devices::AudioDevices> devices = nullptr,
                                 rt::Duration open_limit = kMicOpenLimit);

  // Returns once the capture session runs: a device that cannot be opened
  // fails the start with InputError, and the producer is idle again.
  rt::Task<tl::expected<void, AudioError>> start(PacketSender sender) override;
  rt::Task<tl::expected<void, AudioError>> stop() override;
  bool is_capturing() const override { return running_->load(); }
  std::string name() const override { return "MacMicrophoneProducer"; }

  // Buffers decoded since the last start.
  std::uint64_t packet_count() const { return counter_->load(); }

  // The unique id of the device the running capture session records from
  // now, or nothing while no session runs.
  std::optional<std::string> device_in_use() const;
  // The input latency the running capture session reports (milliseconds),
  // or 0 while no session runs.
  std::uint32_t latency_ms() const;

  // The capture thread's session, as far as others may look at it.
  struct SessionView {
    std::mutex mutex;
    platform::audio_devices::CaptureSession* session = nullptr;
  };

 private:
  std::optional<std::string> device_id_;
  std::shared_ptr<platform::audio_devices::AudioDevices> devices_;
  rt::Duration open_limit_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<SessionView> view_ = std::make_shared<SessionView>();
  rt::Mutex<std::optional<rt::oneshot::Sender<std::monostate>>> stop_slot_;
};

// Makes the microphone and system-audio producers over one device layer.
class MacProducerFactory final : public ProducerFactory {
 public:
  explicit MacProducerFactory(std::shared_ptr<platform::audio_devices::AudioDevices> devices = nullptr);
  Made create_mic_producer(std::optional<std::string> device_id) override;
  Made create_system_producer() override;
  std::string platform_name() const override { return "macOS"; }

 private:
  std::shared_ptr<platform::audio_devices::AudioDevices> devices_;
};

// Presentation time in nanoseconds: value / timescale, saturating; 0 for a
// timescale of 0 or less and for negative or not-a-number values.
std::uint64_t presentation_time_ns(std::int64_t value, std::int32_t timescale);

}  // namespace palvren::audio::macos
