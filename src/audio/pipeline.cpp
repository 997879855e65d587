/*
 * Runs a live capture: producers for the microphone and system audio send packets into one
 * channel, and the shared processor reads them and serves the consumers. A start opens the
 * channel, launches the processor task and then the producers; a stop goes the other way,
 * producers first and processor last. A copy of the sender is kept in between, so
 * swap_mic_producer can connect another microphone to the same channel. Status and flags sit
 * behind a read-write lock, and changes are also broadcast as events.
 */
#include "audio/pipeline.hpp"

#include "logging/log.hpp"

namespace palvren::audio {
namespace {
constexpr std::string_view kTarget = "audio::pipeline";

// The states stop_with_reason accepts; a second stop, or one after a failed start, gets
// invalid_state.
bool is_capturing_status(PipelineStatus s) { return s == PipelineStatus::Starting || s == PipelineStatus::Running; }
}  // namespace

std::shared_ptr<AudioPipeline> AudioPipeline::with_config(bool aec_enabled, double drift_limit_ms,
                                                          ProcessingParts parts) {
  return std::shared_ptr<AudioPipeline>(new AudioPipeline(aec_enabled, drift_limit_ms, std::move(parts)));
}

AudioPipeline::AudioPipeline(bool aec_enabled, double drift_limit_ms, ProcessingParts parts)
    : processor_(SharedAudioProcessor::create(aec_enabled, drift_limit_ms, std::move(parts))),
      state_(std::make_shared<rt::RwLock<PipelineState>>()),
      event_tx_(rt::broadcast::channel<PipelineEvent>(kEventCapacity).first) {}

void AudioPipeline::emit(PipelineEvent event) const {
  // The check spares building the debug text when nobody will see it, and the text is made before
  // the event is moved away.
  if (log::enabled(kTarget, log::Level::Debug)) {
    log::debug(kTarget, "[AudioPipeline] Event: {}", debug_string(event));
  }
  (void)event_tx_.send(std::move(event));
}

rt::Task<void> AudioPipeline::set_status(PipelineStatus status) {
  auto state = co_await state_->write();
  state->status = status;
}

rt::Task<void> AudioPipeline::add_consumer(std::shared_ptr<AudioConsumer> consumer) {
  co_await processor_->add_consumer(std::move(consumer));
}

// Separate from stop_with_reason, which does not call it, so a stopped pipeline can be handed to
// PendingTranscriptionEnds and have its consumers closed later.
rt::Task<void> AudioPipeline::close_consumers() { co_await processor_->close_consumers(); }

EventReceiver AudioPipeline::subscribe() const { return event_tx_.subscribe(); }

rt::Task<PipelineState> AudioPipeline::state() const {
  auto state = co_await state_->read();
  co_return *state;
}

rt::Task<AudioPipelineStats> AudioPipeline::stats() { co_return co_await processor_->get_stats(); }

// Returns false instead of an error, since one failed source need not end the capture; the reason
// goes out in a ProducerStartFailed event. The producer is stored only after its start succeeded,
// so one that failed is destroyed on return and never reaches the slot.
rt::Task<bool> AudioPipeline::start_producer(ProducerFactory::Made made, AudioSource source, PacketSender sender) {
  if (!made) {
    log::error(kTarget, "[AudioPipeline] Failed to create {} producer: {}", to_string(source), made.error().display());
    emit(pipeline_event::ProducerStartFailed{source, made.error().display()});
    co_return false;
  }
  std::unique_ptr<AudioProducer> producer = std::move(*made);
  auto started = co_await producer->start(std::move(sender));
  if (!started) {
    log::error(kTarget, "[AudioPipeline] {} start failed: {}", to_string(source), started.error().display());
    emit(pipeline_event::ProducerStartFailed{source, started.error().display()});
    co_return false;
  }
  log::info(kTarget, "[AudioPipeline] {} started: {}", to_string(source), producer->name());
  {
    auto slot = co_await (source == AudioSource::Microphone ? mic_producer_ : system_producer_).lock();
    // A producer held before is dropped without being stopped.
    *slot = std::move(producer);
  }
  emit(pipeline_event::ProducerStarted{source});
  co_return true;
}

rt::Task<tl::expected<EventReceiver, AudioError>> AudioPipeline::start(std::shared_ptr<ProducerFactory> factory,
                                                                        std::optional<std::string> mic_device_id,
                                                                        bool mic_enabled, bool system_enabled) {
  if (!mic_enabled && !system_enabled) co_return tl::make_unexpected(AudioError::no_sources_enabled());
  {
    // The read lock is confined to this block because set_status needs the write lock next.
    auto state = co_await state_->read();
    if (state->status == PipelineStatus::Running) co_return tl::make_unexpected(AudioError::already_capturing());
  }
  co_await set_status(PipelineStatus::Starting);
  log::info(kTarget, "[AudioPipeline] Starting on {} (mic={}, system={})", factory->platform_name(), mic_enabled,
            system_enabled);

  // A new channel for each start: the receiver goes to the processor, while copies of the sender
  // go to the producers and into packet_tx_.
  auto channel = rt::mpsc::channel<AudioPacket>(kPacketChannelCapacity);
  PacketSender sender = std::move(channel.first);
  PacketReceiver receiver = std::move(channel.second);
  {
    auto tx = co_await packet_tx_.lock();
    *tx = sender;
  }
  // Launched before the producers, so their first packets already have a reader.
  rt::JoinHandle<void> task = processor_->start(std::move(receiver));
  {
    auto slot = co_await processor_task_.lock();
    *slot = std::move(task);
  }

  bool mic_running = false;
  bool system_running = false;
  if (mic_enabled) {
    mic_running = co_await start_producer(factory->create_mic_producer(mic_device_id), AudioSource::Microphone, sender);
  }
  if (system_enabled) {
    system_running = co_await start_producer(factory->create_system_producer(), AudioSource::SystemAudio, sender);
  }

  // One running source is enough. If the microphone fails and system audio starts, the pipeline is
  // Running with mic_enabled false, because the flags record what started, not what was asked for.
  if (mic_running || system_running) {
    {
      auto state = co_await state_->write();
      state->status = PipelineStatus::Running;
      state->mic_enabled = mic_running;
      state->system_enabled = system_running;
      state->last_error.reset();
      state->stop_reason.reset();
    }
    emit(pipeline_event::Started{mic_running, system_running});
    // Created after the startup events were sent; a listener that must see those subscribes
    // through subscribe() beforehand.
    EventReceiver events = event_tx_.subscribe();
    co_return events;
  }

  co_await set_status(PipelineStatus::Failed);
  const std::string text = AudioError::all_producers_failed().display();
  {
    auto state = co_await state_->write();
    // Kept in the state for later readers until a successful start clears it.
    state->last_error = text;
  }
  emit(pipeline_event::Error{text});
  co_return tl::make_unexpected(AudioError::all_producers_failed());
}

rt::Task<void> AudioPipeline::stop_producer(AudioSource source) {
  auto slot = co_await (source == AudioSource::Microphone ? mic_producer_ : system_producer_).lock();
  // Moving the producer out empties the slot whatever happens next. A stop error is only logged,
  // so the rest of the shutdown goes on, and a producer that is not capturing is simply destroyed.
  std::unique_ptr<AudioProducer> producer = std::move(*slot);
  if (producer && producer->is_capturing()) {
    auto stopped = co_await producer->stop();
    if (!stopped) {
      if (source == AudioSource::Microphone) {
        log::warn(kTarget, "[AudioPipeline] Mic stop error: {}", stopped.error().display());
      } else {
        log::warn(kTarget, "[AudioPipeline] System stop error: {}", stopped.error().display());
      }
    }
  }
  producer.reset();
}

rt::Task<tl::expected<void, AudioError>> AudioPipeline::stop_with_reason(StopReason reason) {
  {
    auto state = co_await state_->read();
    if (!is_capturing_status(state->status)) {
      co_return tl::make_unexpected(AudioError::invalid_state(
          fmt::format("Pipeline not running (status={})", debug_string(state->status))));
    }
  }
  co_await set_status(PipelineStatus::Stopping);
  log::info(kTarget, "[AudioPipeline] Stopping (reason={})", debug_string(reason));

  // Sources stop before the processor, so no new packets arrive while it winds down.
  co_await stop_producer(AudioSource::Microphone);
  co_await stop_producer(AudioSource::SystemAudio);

  processor_->stop();
  {
    auto slot = co_await processor_task_.lock();
    if (slot->has_value()) {
      // The handle is moved out and the slot reset, so this task cannot be joined a second time.
      rt::JoinHandle<void> task = std::move(**slot);
      slot->reset();
      (void)co_await task.join();  // a task that failed or was cancelled is accepted
    }
  }
  {
    auto tx = co_await packet_tx_.lock();
    tx->reset();
  }
  // Read after the join, so the finished task can no longer change the counts.
  const AudioPipelineStats stats = co_await processor_->get_stats();
  log::info(kTarget, "[AudioPipeline] Stopped (mic_packets={}, sys_packets={}, frames={})",
            stats.mic_packets_received, stats.sys_packets_received, stats.frames_processed);
  {
    auto state = co_await state_->write();
    state->status = PipelineStatus::Stopped;
    state->mic_enabled = false;
    state->system_enabled = false;
    state->stats = stats;
    // Copied here because the event below moves the reason away.
    state->stop_reason = reason;
  }
  emit(pipeline_event::Stopped{std::move(reason)});
  co_return tl::expected<void, AudioError>{};
}

rt::Task<tl::expected<void, AudioError>> AudioPipeline::swap_mic_producer(std::shared_ptr<ProducerFactory> factory,
                                                                         std::optional<std::string> device_id) {
  if (!processor_->is_running()) co_return tl::make_unexpected(AudioError::invalid_state("Pipeline not running"));
  {
    // The lock must be released before start_producer, which locks the same slot to store the new
    // microphone. The old one is stopped first, so the two never feed the channel together.
    auto slot = co_await mic_producer_.lock();
    std::unique_ptr<AudioProducer> old = std::move(*slot);
    if (old && old->is_capturing()) {
      auto stopped = co_await old->stop();
      if (!stopped) log::warn(kTarget, "[AudioPipeline] Old mic stop error during swap: {}", stopped.error().display());
    }
  }
  // Whatever starts next is another device's clock.
  processor_->microphone_changed();
  std::optional<PacketSender> sender;
  {
    auto tx = co_await packet_tx_.lock();
    // Copying the stored sender keeps the channel and processor task as they are, so system audio
    // continues through the swap.
    sender = *tx;
  }
  if (!sender) co_return tl::make_unexpected(AudioError::invalid_state("No packet channel"));
  const bool running =
      co_await start_producer(factory->create_mic_producer(std::move(device_id)), AudioSource::Microphone, *sender);
  {
    auto state = co_await state_->write();
    // After a failed swap this is false and the old microphone is already gone; the status is left
    // alone, and going back to the earlier device takes another swap by the caller.
    state->mic_enabled = running;
  }
  sender.reset();
  if (!running) co_return tl::make_unexpected(AudioError::input_error("Mic producer failed to start after swap"));
  co_return tl::expected<void, AudioError>{};
}

}  // namespace palvren::audio
