/*
 * Captures system sound through a chain of device-layer objects: a process tap, an aggregate
 * device built on it, an IO procedure on the aggregate, and finally the started device. Each id is
 * recorded once its object exists, so release() can undo a chain that stopped partway. While the
 * device runs, tap_io_proc receives a raw TapContext pointer, copies the buffers of a cycle into
 * one AudioPacket and offers it to the sender. The context must therefore outlive the IO
 * procedure, which fixes the order of steps in both start and release.
 */
#include "audio/macos/system_audio_tap.hpp"

#include <chrono>
#include <cmath>
#include <unistd.h>

#include "logging/log.hpp"

namespace palvren::audio::macos {
namespace {

constexpr std::string_view kTarget = "macos::audio_capture::system_audio";
namespace devices = platform::audio_devices;

// Moves the value out and leaves the slot empty, so of two callers only one gets it. The reset is
// needed because a moved-from optional still counts as holding a value.
template <class T>
std::optional<T> take(std::mutex& mutex, std::optional<T>& slot) {
  std::lock_guard lock(mutex);
  std::optional<T> value = std::move(slot);
  slot.reset();
  return value;
}

template <class T>
void put(std::mutex& mutex, std::optional<T>& slot, T value) {
  std::lock_guard lock(mutex);
  slot = std::move(value);
}

std::uint64_t unix_time_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Casting a double outside the target's range is undefined, so the ends are handled first: zero,
// negatives and NaN (which fails the > test) give 0, and 4294967295 or more gives the maximum.
// Fractions are cut: 44100.7 becomes 44100.
std::uint32_t saturate_rate(double rate) {
  if (!(rate > 0.0)) return 0;
  if (rate >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint32_t>(rate);
}

}  // namespace

void tap_io_proc(std::span<const devices::AudioBuffer> buffers, void* client_data) {
  auto* context = static_cast<TapContext*>(client_data);
  if (context == nullptr || buffers.empty()) return;
  // Numbered before the data check, so a cycle whose first buffer is empty still uses up a number.
  const std::uint64_t seq = context->counter.fetch_add(1);
  const bool non_interleaved = buffers.size() >= 2 && buffers[0].channels == 1;
  const devices::AudioBuffer& first = buffers[0];
  if (first.data == nullptr || first.byte_size < 4) return;
  // Counts 4-byte floats in the first buffer, which are frames only when each channel has its own
  // plane: 4096 bytes is 1024 frames of one channel, but 512 frames of interleaved stereo.
  const std::size_t frames = first.byte_size / 4;
  std::vector<float> samples;
  std::uint32_t channels = first.channels;
  if (non_interleaved) {
    // One plane per channel: interleave them frame by frame.
    channels = static_cast<std::uint32_t>(buffers.size());
    samples.assign(frames * channels, 0.0f);
    for (std::size_t c = 0; c < buffers.size(); ++c) {
      const auto* plane = static_cast<const float*>(buffers[c].data);
      // A missing or short plane is read only as far as it goes; the rest keeps the zeros assigned
      // above. With two planes, frame 2 of channel 1 lands at index 2 * 2 + 1 = 5.
      const std::size_t n = plane != nullptr ? std::min<std::size_t>(frames, buffers[c].byte_size / 4) : 0;
      for (std::size_t f = 0; f < n; ++f) samples[f * channels + c] = plane[f];
    }
  } else {
    const auto* data = static_cast<const float*>(first.data);
    samples.assign(data, data + frames);
  }
  if (seq < 10 || seq % 500 == 0) {
    float peak = 0.0f;
    for (float v : samples) {
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    }
    log::info(kTarget, "[MacSystemAudioTapProducer] seq={} samples={} ch={} bufs={} non_interleaved={} max_amp={:.6f}",
              seq, samples.size(), first.channels, buffers.size(), non_interleaved, peak);
  }
  AudioPacket packet{std::move(samples), unix_time_ns(), context->sample_rate, channels, AudioSource::SystemAudio,
                     first.host_time_ns};
  // A refused packet is given up without a retry. The warning is limited to sequence numbers
  // divisible by 100, so a run of drops does not flood the log.
  if (!context->sender.try_send(std::move(packet)) && seq % 100 == 0) {
    log::warn(kTarget, "[MacSystemAudioTapProducer] Packet dropped");
  }
}

MacSystemAudioTapProducer::MacSystemAudioTapProducer(std::shared_ptr<devices::AudioDevices> devices)
    : devices_(devices ? std::move(devices) : devices::default_devices()) {}

MacSystemAudioTapProducer::~MacSystemAudioTapProducer() {
  if (capturing_.load()) {
    log::warn(kTarget, "[MacSystemAudioTapProducer] Dropping while capturing");
  }
  release();
}

tl::expected<devices::ProcessTap, std::string> MacSystemAudioTapProducer::configure_and_create_tap(
    devices::TapDescription description, bool excluded_self) {
  description.name = kTapName;
  description.is_private = true;
  description.mute_behavior = 0;
  description.exclusive = true;
  description.channels = 2;
  auto tap = devices_->create_process_tap(description);
  if (!tap) return tl::make_unexpected(fmt::format("AudioHardwareCreateProcessTap failed: {}", tap.error()));
  log::info(kTarget, "[MacSystemAudioTapProducer] Creating tap UUID={}, private={}, exclusive={}", tap->uuid,
            description.is_private, description.exclusive);
  if (tap->id == 0) return tl::make_unexpected(std::string("Invalid tap ID"));
  log::info(kTarget, "[MacSystemAudioTapProducer] Tap created (ID={}, excluded_self={})", tap->id, excluded_self);
  return *tap;
}

rt::Task<tl::expected<void, AudioError>> MacSystemAudioTapProducer::start(PacketSender sender) {
  if (capturing_.load()) co_return tl::make_unexpected(AudioError::already_capturing());
  release();  // whatever an earlier failed start may have left
  const std::int32_t pid = static_cast<std::int32_t>(::getpid());
  log::info(kTarget, "[MacSystemAudioTapProducer] Attempting tap with PID {} exclusion", pid);
  auto tap = configure_and_create_tap(devices::TapDescription{{pid}}, true);
  if (!tap) {
    log::warn(kTarget, "[MacSystemAudioTapProducer] Tap with PID exclusion failed ({}), retrying without", tap.error());
    log::info(kTarget, "[MacSystemAudioTapProducer] Creating tap without PID exclusion");
    // The second try names no process to leave out, so the application's own output is no longer
    // excluded. If it fails too, its error is the one returned; the first is only logged.
    tap = configure_and_create_tap(devices::TapDescription{}, false);
    if (!tap) co_return tl::make_unexpected(AudioError::input_error(tap.error()));
  }
  if (auto format = devices_->tap_format(tap->id)) {
    log::info(kTarget, "[MacSystemAudioTapProducer] Tap format: {}Hz, {}ch, {}bit", format->sample_rate,
              format->channels_per_frame, format->bits_per_channel);
  }
  log::info(kTarget, "[MacSystemAudioTapProducer] Created tap ID={}", tap->id);
  // Recorded before the next step can fail, as release() destroys only what the slots hold.
  put(tap_mutex_, tap_id_, tap->id);

  auto aggregate = devices_->create_aggregate_device(
      devices::AggregateDescription{kAggregateName, kAggregateUid, tap->uuid, true, true, false});
  if (!aggregate) {
    release();
    co_return tl::make_unexpected(
        AudioError::input_error(fmt::format("AudioHardwareCreateAggregateDevice failed: {}", aggregate.error())));
  }
  log::info(kTarget, "[MacSystemAudioTapProducer] Created aggregate device ID={}", *aggregate);
  put(aggregate_mutex_, aggregate_id_, *aggregate);

  // Used as the rate if the query leaves the variable unwritten, since its status is ignored.
  double rate = 48000.0;
  (void)devices_->nominal_sample_rate(*aggregate, rate);
  const std::uint32_t sample_rate = saturate_rate(rate);
  log::info(kTarget, "[MacSystemAudioTapProducer] Sample rate: {}Hz", sample_rate);

  // Filled in completely before registration, because the IO procedure reads the sender and rate
  // through the raw pointer.
  auto context = std::make_unique<TapContext>();
  context->sender = std::move(sender);
  context->sample_rate = sample_rate;
  auto proc = devices_->create_io_proc(*aggregate, &tap_io_proc, context.get());
  if (!proc) {
    context.reset();
    release();
    co_return tl::make_unexpected(
        AudioError::input_error(fmt::format("AudioDeviceCreateIOProcID failed: {}", proc.error())));
  }
  {
    // Moving the unique_ptr keeps the object's address, so the pointer given to the IO procedure
    // stays valid.
    std::lock_guard lock(context_mutex_);
    context_ = std::move(context);
  }
  put(proc_mutex_, proc_id_, *proc);

  if (const devices::Status status = devices_->device_start(*aggregate, *proc); status != devices::kStatusOk) {
    release();
    co_return tl::make_unexpected(AudioError::input_error(fmt::format("AudioDeviceStart failed: {}", status)));
  }
  // Set last: a start that failed has already released its objects and leaves is_capturing()
  // false.
  capturing_.store(true);
  log::info(kTarget, "[MacSystemAudioTapProducer] Started (device={})", *aggregate);
  co_return tl::expected<void, AudioError>{};
}

void MacSystemAudioTapProducer::release() {
  // Every id is taken out before anything is destroyed, so a repeated call, such as the
  // destructor's after stop(), finds empty slots and does nothing.
  const auto aggregate = take(aggregate_mutex_, aggregate_id_);
  const auto proc = take(proc_mutex_, proc_id_);
  const auto tap = take(tap_mutex_, tap_id_);
  if (aggregate && proc) {
    (void)devices_->device_stop(*aggregate, *proc);
    (void)devices_->destroy_io_proc(*aggregate, *proc);
  }
  // The aggregate was built from the tap's UUID, so it goes before the tap.
  if (aggregate) (void)devices_->destroy_aggregate_device(*aggregate);
  if (tap) (void)devices_->destroy_process_tap(*tap);
  // The IO procedure is gone: its context (and the packet sender) can go.
  std::unique_ptr<TapContext> context;
  {
    // Moved to the outer local so that the context is destroyed after the lock is given up.
    std::lock_guard lock(context_mutex_);
    context = std::move(context_);
  }
}

rt::Task<tl::expected<void, AudioError>> MacSystemAudioTapProducer::stop() {
  if (!capturing_.load()) co_return tl::make_unexpected(AudioError::not_capturing());
  release();
  capturing_.store(false);
  log::info(kTarget, "[MacSystemAudioTapProducer] Stopped");
  co_return tl::expected<void, AudioError>{};
}

}  // namespace palvren::audio::macos
