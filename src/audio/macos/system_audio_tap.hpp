#pragma once
// The system-audio source of the live pipeline: a stereo global tap of every
// other process's output, wrapped in a private aggregate device whose IO
// procedure turns every cycle into one packet.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/traits.hpp"
#include "platform/audio_devices/audio_devices.hpp"

namespace palvren::audio::macos {

inline constexpr const char* kTapName = "Palvren System Audio";
inline constexpr const char* kAggregateName = "Palvren Audio Tap";
inline constexpr const char* kAggregateUid = "com.palvren.desktop.audiotap";

// What the IO procedure works with: one per registration.
struct TapContext {
  PacketSender sender;
  std::atomic<std::uint64_t> counter{0};
  std::uint32_t sample_rate = 48000;
};

// The IO procedure (exposed for tests that feed it buffer lists).
void tap_io_proc(std::span<const platform::audio_devices::AudioBuffer> buffers, void* client_data);

class MacSystemAudioTapProducer final : public AudioProducer {
 public:
  explicit MacSystemAudioTapProducer(std::shared_ptr<platform::audio_devices::AudioDevices> devices = nullptr);
  ~MacSystemAudioTapProducer() override;

  // On a failed step everything this start made is destroyed again, in
  // reverse order.
  rt::Task<tl::expected<void, AudioError>> start(PacketSender sender) override;
  rt::Task<tl::expected<void, AudioError>> stop() override;
  bool is_capturing() const override { return capturing_.load(); }
  std::string name() const override { return "MacSystemAudioTapProducer"; }

  // Creates the tap from `description` after setting its name, privacy,
  // mute behaviour and exclusivity: the tap id and its UUID, or an error text.
  tl::expected<platform::audio_devices::ProcessTap, std::string> configure_and_create_tap(
      platform::audio_devices::TapDescription description, bool excluded_self);

 private:
  // Destroys the recorded objects: device stopped, IO procedure destroyed,
  // aggregate device destroyed, tap destroyed; then the context is freed.
  void release();

  std::shared_ptr<platform::audio_devices::AudioDevices> devices_;
  std::mutex tap_mutex_;
  std::optional<platform::audio_devices::ObjectId> tap_id_;
  std::mutex aggregate_mutex_;
  std::optional<platform::audio_devices::ObjectId> aggregate_id_;
  std::mutex proc_mutex_;
  std::optional<platform::audio_devices::IoProcId> proc_id_;
  std::mutex context_mutex_;
  std::unique_ptr<TapContext> context_;
  std::atomic<bool> capturing_{false};
};

}  // namespace palvren::audio::macos
