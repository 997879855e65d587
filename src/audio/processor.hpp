#pragma once
// The shared processor of one pipeline: its consumer list, the statistics of
// the run and the task that turns the packets of both capture sources into
// 10 ms frames for every consumer, in attach order.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/processing_context.hpp"
#include "audio/traits.hpp"
#include "runtime/sync.hpp"

namespace palvren::audio {

using ConsumerList = std::vector<std::shared_ptr<AudioConsumer>>;

class SharedAudioProcessor : public std::enable_shared_from_this<SharedAudioProcessor> {
 public:
  static std::shared_ptr<SharedAudioProcessor> create(bool aec_enabled, double drift_limit_ms,
                                                      ProcessingParts parts = {});

  // Sets `running` and spawns the processing task on the current runtime.
  rt::JoinHandle<void> start(PacketReceiver receiver);
  // Clears `running` and closes the packet channel: the task processes what
  // is still queued, flushes every consumer and ends. Does not wait.
  void stop();
  bool is_running() const { return running_.load(); }
  rt::Task<AudioPipelineStats> get_stats();

  // Appends a consumer (delivery order is attach order).
  rt::Task<void> add_consumer(std::shared_ptr<AudioConsumer> consumer);
  // Closes every consumer in attach order, holding the list for the whole
  // operation so that no frame is delivered meanwhile.
  rt::Task<void> close_consumers();

  bool aec_enabled() const { return aec_enabled_; }

  // The echo path's delay beyond the frames: the sum of the loudspeaker's
  // output latency and the microphone's input latency. The capture layer
  // sets it when it opens the devices and again whenever one changes; the
  // processing task applies it from its next batch on (and a run started
  // later begins with it). The canceller gets it less the system audio's
  // standing lead over the microphone in the processing context.
  // `output_changed`: the loudspeaker is another device than at the
  // previous report, so the echo path may be shorter as well as longer (see
  // ProcessingContext::note_output_changed); a report of the same devices
  // sets the canceller up again only for a longer delay.
  void set_stream_delay_ms(std::uint32_t delay_ms, bool output_changed = false) {
    std::uint64_t report = latency_report_.load();
    std::uint64_t next = 0;
    do {
      next = (((report >> 32) + (output_changed ? 1 : 0)) << 32) | delay_ms;
    } while (!latency_report_.compare_exchange_weak(report, next));
    latency_reported_.store(true);
  }
  // Before start: the capture layer will report the devices' latency once
  // they are open; until then (at most kLatencyWaitFrames frames) the
  // canceller does not start, so that its first frame has the delay.
  void await_device_latency() { latency_awaited_.store(true); }
  void set_device_latency(const DeviceLatency& latency, bool output_changed = false) {
    set_stream_delay_ms(latency.stream_delay_ms(), output_changed);
  }
  std::uint32_t stream_delay_ms() const { return static_cast<std::uint32_t>(latency_report_.load()); }
  double drift_limit_ms() const { return drift_limit_ms_; }

  // The microphone now comes from another device (a live switch, or the
  // sound server moving the stream when its device went away): a new clock.
  // The processing task restarts drift measurement from the new device's
  // first packet instead of counting the change-over as drift.
  void microphone_changed() { microphone_changes_.fetch_add(1); }

  // Most frames one batch emits (two full rings): a bound that normal pacing
  // never reaches.
  static constexpr std::size_t kMaxFramesPerBatch = 100;
  // A batch takes queued packets until it holds this much audio of one source.
  static constexpr double kMaxBatchSeconds = 0.25;

 private:
  SharedAudioProcessor(bool aec_enabled, double drift_limit_ms, ProcessingParts parts);

  struct Run;
  static rt::Task<void> run(std::shared_ptr<SharedAudioProcessor> self, PacketReceiver receiver);
  rt::Task<void> process_batch(Run* run);
  rt::Task<void> gather_audio_source_stats_for_batch(Run* run);
  void resample_and_correct_drift(Run* run);
  rt::Task<void> distribute_frame(Run* run, std::uint64_t start_sample, std::uint64_t sequence,
                                  std::optional<AudioSource> label);
  rt::Task<void> record_emitted_frame_stats(std::uint64_t frames, std::uint64_t mic_frames,
                                            std::uint64_t sys_frames);
  rt::Task<void> log_drift_correction_stats(Run* run);
  rt::Task<void> flush_consumers();

  double drift_limit_ms_;
  bool aec_enabled_;
  ProcessingParts parts_;
  std::shared_ptr<rt::Mutex<ConsumerList>> consumers_;
  std::shared_ptr<rt::Mutex<AudioPipelineStats>> stats_;
  std::atomic<std::uint64_t> frame_counter_{0};
  std::atomic<bool> running_{false};
  // The latest report: the number of output changes in the upper 32 bits,
  // the delay in the lower, so that a batch reads both of one report.
  std::atomic<std::uint64_t> latency_report_{0};
  std::atomic<bool> latency_reported_{false};
  std::atomic<bool> latency_awaited_{false};
  std::atomic<std::uint64_t> microphone_changes_{0};
  // The running task's receiver, for stop() to close.
  std::mutex receiver_mutex_;
  PacketReceiver* receiver_ = nullptr;
};

// The per-packet diagnostic line (first ten packets of a source, then every
// 500th).
void log_packet_diagnostics(const AudioPipelineStats& stats, const AudioPacket& packet);

}  // namespace palvren::audio
