#pragma once
// One live capture: the shared processor with its consumers, the two capture
// producers, the packet channel's sender, the processing task, the life-cycle
// state and the broadcast of pipeline events.

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "audio/processor.hpp"
#include "audio/traits.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace palvren::audio {

// The platform's maker of capture producers.
class ProducerFactory {
 public:
  using Made = tl::expected<std::unique_ptr<AudioProducer>, AudioError>;
  virtual ~ProducerFactory() = default;
  // `device_id` absent: the system's default input. Opens nothing yet.
  virtual Made create_mic_producer(std::optional<std::string> device_id) = 0;
  virtual Made create_system_producer() = 0;
  virtual std::string platform_name() const = 0;
};

using EventReceiver = rt::broadcast::Receiver<PipelineEvent>;
using ProducerSlot = rt::Mutex<std::unique_ptr<AudioProducer>>;

class AudioPipeline {
 public:
  static constexpr std::size_t kEventCapacity = 64;

  static std::shared_ptr<AudioPipeline> with_config(bool aec_enabled, double drift_limit_ms,
                                                    ProcessingParts parts = {});

  // Starts the processor and the requested producers (microphone first).
  // Returns a receiver subscribed after the Started event.
  rt::Task<tl::expected<EventReceiver, AudioError>> start(std::shared_ptr<ProducerFactory> factory,
                                                          std::optional<std::string> mic_device_id,
                                                          bool mic_enabled, bool system_enabled);
  // Stops the producers, then the processor (which takes their last packets
  // and flushes every consumer), and records the reason.
  rt::Task<tl::expected<void, AudioError>> stop_with_reason(StopReason reason);
  rt::Task<AudioPipelineStats> stats();

  // Building blocks of the sequences.
  void emit(PipelineEvent event) const;
  rt::Task<void> set_status(PipelineStatus status);
  rt::Task<void> add_consumer(std::shared_ptr<AudioConsumer> consumer);
  // Starts one producer from the factory's result into the slot of `source`;
  // whether it runs.
  rt::Task<bool> start_producer(ProducerFactory::Made made, AudioSource source, PacketSender sender);
  rt::Task<void> close_consumers();
  // Replaces the running microphone producer with a new one for
  // `device_id` (absent: the default input); the rest of the pipeline runs
  // on. InputError "Mic producer failed to start after swap" when the new
  // producer does not run (the slot is then empty).
  rt::Task<tl::expected<void, AudioError>> swap_mic_producer(std::shared_ptr<ProducerFactory> factory,
                                                             std::optional<std::string> device_id);

  // A new receiver of the events sent from now on.
  EventReceiver subscribe() const;
  rt::Task<PipelineState> state() const;
  std::shared_ptr<SharedAudioProcessor> processor() const { return processor_; }
  // The producer slots and the pipeline's packet sender, for a producer swap.
  ProducerSlot& mic_producer() { return mic_producer_; }
  ProducerSlot& system_producer() { return system_producer_; }
  rt::Mutex<std::optional<PacketSender>>& packet_tx() { return packet_tx_; }

 private:
  AudioPipeline(bool aec_enabled, double drift_limit_ms, ProcessingParts parts);
  rt::Task<void> stop_producer(AudioSource source);

  std::shared_ptr<SharedAudioProcessor> processor_;
  ProducerSlot mic_producer_;
  ProducerSlot system_producer_;
  rt::Mutex<std::optional<PacketSender>> packet_tx_;
  rt::Mutex<std::optional<rt::JoinHandle<void>>> processor_task_;
  std::shared_ptr<rt::RwLock<PipelineState>> state_;
  rt::broadcast::Sender<PipelineEvent> event_tx_;
};

}  // namespace palvren::audio
