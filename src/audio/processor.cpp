/*
 * Runs one background task that turns queued capture packets into processed frames and hands them
 * to the attached consumers. Each pass waits for one packet, adds what is already queued, feeds
 * the batch to the run's ProcessingContext and then drains whole frames from it. The context
 * belongs to the task alone, while other threads reach it only indirectly: through atomics read at
 * the start or between steps of a batch, and through the receiver pointer under its mutex. The
 * consumer list and the statistics have their own asynchronous locks, since callers may use them
 * while the task runs.
 */
#include "audio/processor.hpp"

#include <chrono>
#include <cmath>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace palvren::audio {
namespace {

constexpr std::string_view kTarget = "audio::processor";
constexpr std::size_t kBatchReserve = 16;

// Largest absolute sample value, for the diagnostic line. NaN samples are passed over so that the
// result stays a number; an empty span gives 0.
float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float v : samples) {
    if (std::isnan(v)) continue;
    peak = std::max(peak, std::abs(v));
  }
  return peak;
}

// Playing time of a packet, used to limit a batch. The sample count covers all channels, so 960
// samples in 2 channels at 48000 Hz are 480 frames, or 0.01 s. A channel count of 0 is taken as 1
// and a rate of 0 gives 0 s, which keeps both divisions defined.
double seconds_of(const AudioPacket& packet) {
  if (packet.sample_rate == 0) return 0.0;
  const std::size_t channels = packet.channels == 0 ? 1 : packet.channels;
  return static_cast<double>(packet.samples.size() / channels) / static_cast<double>(packet.sample_rate);
}

}  // namespace

// What belongs to one run of the task and starts afresh with the next. The two `seen` counters
// hold the last change counts acted on; comparing them with the processor's atomics shows whether
// a device has changed since.
struct SharedAudioProcessor::Run {
  Run(bool aec_enabled, double drift_limit_ms, ProcessingParts parts)
      : context(aec_enabled, drift_limit_ms, std::move(parts)) {
    batch.reserve(kBatchReserve);
  }
  ProcessingContext context;
  std::uint64_t microphone_changes_seen = 0;
  std::uint64_t output_changes_seen = 0;
  std::vector<AudioPacket> batch;
  std::array<float, kFrameValues> frame{};
};

std::shared_ptr<SharedAudioProcessor> SharedAudioProcessor::create(bool aec_enabled, double drift_limit_ms,
                                                                   ProcessingParts parts) {
  // The constructor is private, so std::make_shared cannot call it. The shared_ptr has to exist
  // before start(), which calls shared_from_this().
  return std::shared_ptr<SharedAudioProcessor>(new SharedAudioProcessor(aec_enabled, drift_limit_ms, std::move(parts)));
}

SharedAudioProcessor::SharedAudioProcessor(bool aec_enabled, double drift_limit_ms, ProcessingParts parts)
    : drift_limit_ms_(drift_limit_ms),
      aec_enabled_(aec_enabled),
      parts_(std::move(parts)),
      consumers_(std::make_shared<rt::Mutex<ConsumerList>>()),
      stats_(std::make_shared<rt::Mutex<AudioPipelineStats>>()) {}

rt::JoinHandle<void> SharedAudioProcessor::start(PacketReceiver receiver) {
  running_.exchange(true);
  // The task gets its own shared_ptr, so the processor lives at least as long as the task even if
  // the caller lets go of it.
  return rt::Runtime::current().spawn(run(shared_from_this(), std::move(receiver)));
}

void SharedAudioProcessor::stop() {
  log::info(kTarget, "[SharedAudioProcessor] Stopping");
  // Clear the flag before taking the lock. If run() has registered its receiver, the pointer is
  // found here and closed; if not, run() takes the lock later, sees the cleared flag and closes
  // the channel itself. With the steps swapped, a stop between the two could be missed.
  running_.exchange(false);
  std::lock_guard lock(receiver_mutex_);
  if (receiver_ != nullptr) receiver_->close();
}

rt::Task<AudioPipelineStats> SharedAudioProcessor::get_stats() {
  auto guard = co_await stats_->lock();
  // The caller gets a copy made under the lock, so its fields do not change while it reads them.
  co_return *guard;
}

rt::Task<void> SharedAudioProcessor::add_consumer(std::shared_ptr<AudioConsumer> consumer) {
  log::info(kTarget, "[SharedAudioProcessor] Adding consumer: {}", consumer->name());
  auto list = co_await consumers_->lock();
  list->push_back(std::move(consumer));
}

rt::Task<void> SharedAudioProcessor::close_consumers() {
  {
    auto list = co_await consumers_->lock();
    // The list stays locked across these waits, so add_consumer() and frame delivery wait until
    // the last close has returned.
    for (const auto& consumer : *list) co_await consumer->close();
  }
  log::info(kTarget, "[SharedAudioProcessor] All consumers closed");
}

rt::Task<void> SharedAudioProcessor::flush_consumers() {
  auto list = co_await consumers_->lock();
  for (const auto& consumer : *list) co_await consumer->flush();
}

// Takes packets that are already queued, without waiting, until the channel
// is empty or the batch holds kMaxBatchSeconds
// of one source. Cutting a backlog into such batches lets each be emitted
// before the next is buffered, so a burst cannot overflow a ring.
static void take_queued(PacketReceiver& receiver, std::vector<AudioPacket>& batch) {
  double mic_seconds = 0.0;
  double sys_seconds = 0.0;
  // The packet that run() waited for is already in the batch and counts towards the limit. The
  // sources are summed apart because each fills its own ring.
  for (const AudioPacket& p : batch) (p.source == AudioSource::SystemAudio ? sys_seconds : mic_seconds) += seconds_of(p);
  // The limit is tested before a packet is taken, so the last one may pass it: with 0.1 s packets
  // of one source the sum goes 0.1, 0.2, 0.3 and the loop ends after the third.
  while (mic_seconds < SharedAudioProcessor::kMaxBatchSeconds &&
         sys_seconds < SharedAudioProcessor::kMaxBatchSeconds) {
    auto next = receiver.try_recv();
    if (!next) break;
    (next->source == AudioSource::SystemAudio ? sys_seconds : mic_seconds) += seconds_of(*next);
    batch.push_back(std::move(*next));
  }
}

rt::Task<void> SharedAudioProcessor::run(std::shared_ptr<SharedAudioProcessor> self, PacketReceiver receiver) {
  log::info(kTarget, "[SharedAudioProcessor] Started ({}Hz, {}ch, {}ms frames)", kOutputSampleRate, kOutputChannels, 10);
  auto state = std::make_unique<Run>(self->aec_enabled_, self->drift_limit_ms_, self->parts_);
  if (self->latency_awaited_.load() && !self->latency_reported_.load()) state->context.await_latency();
  // The coroutines called below take this plain pointer. They are awaited here before `state` is
  // reset, so it stays valid for them.
  Run* work = state.get();
  // A change before the run started is no change: measurement starts anyway.
  work->microphone_changes_seen = self->microphone_changes_.load();
  // Nor is an output change: the run's first engine starts with the delay.
  work->output_changes_seen = self->latency_report_.load() >> 32;
  // stop() closes the channel to wake this task; a stop that came before the
  // task ran closes it here. The registration ends with the task, also when
  // the runtime destroys it mid-wait.
  struct Registration {
    SharedAudioProcessor* processor;
    ~Registration() {
      std::lock_guard lock(processor->receiver_mutex_);
      processor->receiver_ = nullptr;
    }
  };
  {
    // Registering the receiver and testing `running_` under one lock is the other half of the
    // handshake with stop().
    std::lock_guard lock(self->receiver_mutex_);
    self->receiver_ = &receiver;
    if (!self->running_.load()) receiver.close();
  }
  // Declared after `state` and destroyed before the coroutine's parameters, so the pointer is
  // cleared while both the receiver and the processor still exist.
  Registration registration{self.get()};

  // Once stop() has closed the channel, the packets still queued (the
  // producers' last ones) are received and processed before the end.
  for (;;) {
    auto packet = co_await receiver.recv();
    if (!packet) {
      if (self->running_.load()) log::info(kTarget, "[SharedAudioProcessor] Channel closed");
      break;
    }
    work->batch.clear();
    work->batch.push_back(std::move(*packet));
    take_queued(receiver, work->batch);
    co_await self->process_batch(work);
  }

  // Flushing comes after the last batch, so consumers have been given the final frames before they
  // are told to flush.
  co_await self->flush_consumers();
  log::info(kTarget, "[SharedAudioProcessor] Stopped");
  state.reset();
  receiver.close();
}

// Handles one batch from input to statistics. The order matters: packets must be buffered before
// frames can be drawn, and the device delay is set before the first frame of the batch is emitted.
rt::Task<void> SharedAudioProcessor::process_batch(Run* run) {
  co_await gather_audio_source_stats_for_batch(run);
  resample_and_correct_drift(run);

  ProcessingContext& ctx = run->context;
  // While a report is awaited, the initial 0 is not passed on as if it were a measured delay.
  // Without await_device_latency() the stored value is used from the first batch.
  if (latency_reported_.load() || !latency_awaited_.load()) {
    // One load yields both halves of the same report: 2 output changes and 80 ms are stored as 2 *
    // 2^32 + 80, where the shift gives 2 and the cast gives 80. Several changes between two
    // batches lead to a single note.
    const std::uint64_t report = latency_report_.load();
    if ((report >> 32) != run->output_changes_seen) {
      run->output_changes_seen = report >> 32;
      ctx.note_output_changed();
    }
    ctx.set_stream_delay_ms(static_cast<std::uint32_t>(report));
  }
  std::uint64_t emitted = 0;
  std::uint64_t mic_frames = 0;
  std::uint64_t sys_frames = 0;
  // Emit every frame the pacing source holds (the microphone while both
  // sources run), so that remainders never pile up in the rings.
  while (emitted < kMaxFramesPerBatch && ctx.try_emit_frame(run->frame)) {
    const std::optional<AudioSource> label = ctx.current_label;
    // The counter is a member of the processor, so sequence numbers start at 0 and run on if it is
    // started again, whereas the output position belongs to the run's context.
    const std::uint64_t sequence = frame_counter_.fetch_add(1);
    // The position already lies past the frame just emitted; taking one frame length off gives its
    // first sample.
    co_await distribute_frame(run, ctx.output_position - kFrameSampleFrames, sequence, label);
    // A frame without a label is counted for the last labelled source: microphone, none, system,
    // none counts 2 and 2. Before the first label a frame counts for neither, so the two sums can
    // be less than `emitted`.
    if (label) ctx.last_label = label;
    if (ctx.last_label == AudioSource::Microphone) {
      ++mic_frames;
    } else if (ctx.last_label == AudioSource::SystemAudio) {
      ++sys_frames;
    }
    ++emitted;
  }
  co_await record_emitted_frame_stats(emitted, mic_frames, sys_frames);
  co_await log_drift_correction_stats(run);
  run->batch.clear();
}

rt::Task<void> SharedAudioProcessor::gather_audio_source_stats_for_batch(Run* run) {
  auto stats = co_await stats_->lock();
  for (const AudioPacket& packet : run->batch) {
    if (packet.source == AudioSource::SystemAudio) {
      ++stats->sys_packets_received;
      stats->last_sys_sample_rate = packet.sample_rate;
    } else {
      ++stats->mic_packets_received;
      stats->last_mic_sample_rate = packet.sample_rate;
    }
    // Called after the increment, so the first packet of a source is logged as #1.
    log_packet_diagnostics(*stats, packet);
  }
}

void SharedAudioProcessor::resample_and_correct_drift(Run* run) {
  ProcessingContext& ctx = run->context;
  // The change must be noted before the batch is buffered, so that measurement restarts ahead of
  // the new packets.
  if (const std::uint64_t changes = microphone_changes_.load(); changes != run->microphone_changes_seen) {
    run->microphone_changes_seen = changes;
    ctx.note_microphone_changed();
  }
  for (const AudioPacket& packet : run->batch) ctx.resample_and_buffer(packet);
  ctx.apply_deferred_drift_reset();
  ctx.apply_drift_correction();
}

rt::Task<void> SharedAudioProcessor::distribute_frame(Run* run, std::uint64_t start_sample, std::uint64_t sequence,
                                                      std::optional<AudioSource> label) {
  auto list = co_await consumers_->lock();
  for (const auto& consumer : *list) {
    ProcessedFrame frame;
    // Each consumer gets its own copy, because the frame is moved into consume(). Consumers are
    // awaited one after another, so a slow one holds up the rest and the next frame.
    frame.samples.assign(run->frame.begin(), run->frame.end());
    frame.start_sample = start_sample;
    frame.sequence = sequence;
    frame.active_source = label;
    co_await consumer->consume(std::move(frame));
  }
}

rt::Task<void> SharedAudioProcessor::record_emitted_frame_stats(std::uint64_t frames, std::uint64_t mic_frames,
                                                                std::uint64_t sys_frames) {
  auto stats = co_await stats_->lock();
  stats->frames_processed += frames;
  stats->mic_active_frames += mic_frames;
  stats->sys_active_frames += sys_frames;
}

rt::Task<void> SharedAudioProcessor::log_drift_correction_stats(Run* run) {
  ProcessingContext& ctx = run->context;
  {
    // These fields are overwritten with the context's own totals, not added to, and so begin again
    // with a new run. The packet and frame counts are added up and carry on.
    auto stats = co_await stats_->lock();
    stats->estimated_drift_ms = ctx.estimated_drift_ms();
    stats->smoothed_drift_ms = ctx.drift.smoothed_ms();
    stats->max_drift_ms_observed = ctx.drift.max_abs_ms();
    stats->drift_soft_corrections = ctx.drift.soft_corrections();
    stats->drift_hard_resets = ctx.drift.hard_resets();
    stats->mic_buffer_overflows = ctx.mic.overflows;
    stats->sys_buffer_overflows = ctx.sys.overflows;
    stats->aec_enabled = ctx.aec_usable();
    stats->aec_frames_processed = ctx.aec_frames_processed();
  }
  ++ctx.batch_count;
  const bool both = ctx.both_sources_active();
  // Only batches 500, 1000 and so on can report. If one source is silent at that moment, the next
  // chance comes 500 batches later.
  if (both && ctx.batch_count % 500 == 0 && log::enabled(kTarget, log::Level::Info)) {
    log::info(kTarget,
              "[Processor] Drift report: smoothed={:.2f}ms raw={:.2f}ms max={:.2f}ms soft_corrections={} hard_resets={} "
              "disabled={} both_active={} mic_buf={}f sys_buf={}f mic_cum={}f sys_cum={}f mic_overflows={} "
              "sys_overflows={}",
              ctx.drift.smoothed_ms(), ctx.drift.raw_ms(), ctx.drift.max_abs_ms(), ctx.drift.soft_corrections(),
              ctx.drift.hard_resets(), ctx.drift.disabled(), both, ctx.mic.frames(), ctx.sys.frames(),
              static_cast<std::int64_t>(ctx.mic.total_frames) - ctx.mic_base,
              static_cast<std::int64_t>(ctx.sys.total_frames) - ctx.sys_base, ctx.mic.overflows, ctx.sys.overflows);
  }
}

void log_packet_diagnostics(const AudioPipelineStats& stats, const AudioPacket& packet) {
  const bool is_sys = packet.source == AudioSource::SystemAudio;
  const std::uint64_t n = is_sys ? stats.sys_packets_received : stats.mic_packets_received;
  // Passes packets 1 to 10, then 500, 1000 and so on. This and the level test come before the
  // sample scans, which run while the caller holds the statistics lock.
  if (!(n <= 10 || n % 500 == 0)) return;
  if (!log::enabled(kTarget, log::Level::Info)) return;
  const float peak = peak_of(packet.samples);
  if (is_sys) {
    log::info(kTarget, "[Processor] SYS pkt #{}: samples={} ch={} rate={} peak={:.6f}", n, packet.samples.size(),
              packet.channels, packet.sample_rate, peak);
    return;
  }
  double sum = 0.0;
  for (float v : packet.samples) sum += static_cast<double>(v) * v;
  // For samples 0.3 and -0.4 the squares sum to 0.25, so the rms is sqrt(0.125), about 0.354,
  // beside a peak of 0.4. An empty packet gives 0 instead of dividing by 0.
  const double rms_value = packet.samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(packet.samples.size()));
  log::info(kTarget, "[Processor] MIC pkt #{}: samples={} ch={} rate={} peak={:.6f} rms={:.6f}", n,
            packet.samples.size(), packet.channels, packet.sample_rate, peak, rms_value);
}

}  // namespace palvren::audio
