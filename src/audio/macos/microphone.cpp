/*
 * Runs one microphone capture per start on a detached thread and turns its buffers into packets.
 * Start creates two one-shot channels: one brings back the result of opening the device, the other
 * tells the thread to end. The thread owns the capture session and lends a pointer to it through
 * the mutex-guarded view, which the query methods read. Buffers are decoded in the session's
 * callback and go straight to the packet channel, so they never pass through the producer object.
 * The factory at the end gives its producers the same device layer.
 */
#include "audio/macos/microphone.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "audio/macos/system_audio_tap.hpp"
#include "logging/log.hpp"
#include "macos/audio_decode.hpp"
#include "runtime/time.hpp"

namespace palvren::audio::macos {
namespace {

constexpr std::string_view kTarget = "macos::audio_capture::microphone";
namespace devices = platform::audio_devices;

using OpenResult = std::optional<std::string>;  // nullopt: the session runs; else why not

// The text travels through the opened channel and becomes the message of the InputError that start
// returns. The last return covers a step value outside the listed ones.
std::string failure_text(const devices::CaptureFailure& failure) {
  switch (failure.step) {
    case devices::CaptureStep::FindDevice: return "No device found";
    case devices::CaptureStep::CreateInput: return fmt::format("Input error: {}", failure.detail);
    case devices::CaptureStep::AddInput: return "Cannot add input";
    case devices::CaptureStep::AddOutput: return "Cannot add output";
    case devices::CaptureStep::StartRunning: return fmt::format("Session start failed: {}", failure.detail);
  }
  return "Capture failed";
}

void on_sample_buffer(const platform::media::SampleBuffer& buffer, PacketSender& sender,
                      std::atomic<std::uint64_t>& counter) {
  const std::uint64_t timestamp = presentation_time_ns(buffer.presentation_time.value, buffer.presentation_time.timescale);
  // Raw PCM is tried first, and the compressed decoder runs only when that yields nothing. A
  // buffer that neither can decode, or that decodes to no samples, is skipped before the counter
  // moves.
  std::optional<palvren::macos::DecodedAudio> decoded = palvren::macos::try_raw_lpcm(buffer);
  if (!decoded) decoded = palvren::macos::audio_decode::decode_compressed_audio(buffer);
  if (!decoded || decoded->samples.empty()) return;
  const std::uint64_t seq = counter.fetch_add(1);
  AudioPacket packet{std::move(decoded->samples), timestamp, decoded->sample_rate, decoded->channel_count,
                     AudioSource::Microphone, timestamp};
  // A packet the channel does not take is discarded. The sequence number counts dropped packets
  // too, and a drop is logged only when that number is a multiple of 100: a drop at 200 is logged,
  // drops at 201 to 299 are silent. This keeps a stalled pipeline from flooding the log.
  if (!sender.try_send(std::move(packet)) && seq % 100 == 0) {
    log::warn(kTarget, "[MacMicrophoneProducer] Packet dropped");
  }
}

void capture_procedure(std::shared_ptr<devices::AudioDevices> layer, std::optional<std::string> device_id,
                       PacketSender sender, rt::oneshot::Receiver<std::monostate> stop,
                       std::shared_ptr<std::atomic<std::uint64_t>> counter,
                       std::shared_ptr<MacMicrophoneProducer::SessionView> view,
                       rt::oneshot::Sender<OpenResult> opened) {
  auto shared_sender = std::make_shared<PacketSender>(std::move(sender));
  // Packets report the rate and channel count found in the decoded buffer, not the figures passed
  // here.
  auto session = layer->open_capture(device_id, devices::CaptureFormat{48000.0, 1},
                                     [shared_sender, counter](const platform::media::SampleBuffer& buffer) {
                                       on_sample_buffer(buffer, *shared_sender, *counter);
                                     });
  shared_sender.reset();  // the session's callback holds the sender from here
  if (!session) {
    const std::string text = failure_text(session.error());
    if (session.error().step == devices::CaptureStep::CreateInput) {
      log::error(kTarget, "[MacMicrophoneProducer] Input error: {:?}", session.error().detail);
    } else {
      log::error(kTarget, "[MacMicrophoneProducer] {}", text);
    }
    opened.send(text);
    return;
  }
  log::info(kTarget, "[MacMicrophoneProducer] Using: {}", (*session)->device_name());
  log::info(kTarget, "[MacMicrophoneProducer] Session started");
  {
    // The view is filled before the opened result is sent, so once start has succeeded the device
    // and latency queries already find the session.
    std::lock_guard lock(view->mutex);
    view->session = session->get();
  }
  opened.send(std::nullopt);
  // Every way of ending the capture sends the stop signal or drops its
  // sender (a stop, a failed start, a new start, the producer dropped), so
  // the thread sleeps until then instead of waking to poll.
  (void)stop.blocking_recv();
  log::info(kTarget, "[MacMicrophoneProducer] Thread exiting");
  {
    std::lock_guard lock(view->mutex);
    // Stop does not wait for this thread, so a later start may already have published its own
    // session. Only the pointer this thread put there is cleared.
    if (view->session == session->get()) view->session = nullptr;
  }
  // The session is destroyed only after the view has let go of it under the lock, so no query can
  // be left holding a dead pointer.
  session->reset();
}

}  // namespace

std::uint64_t presentation_time_ns(std::int64_t value, std::int32_t timescale) {
  if (timescale <= 0 || value <= 0) return 0;
  // In integers: a time one nanosecond after another stays after it (a
  // round trip through a double can give both the same value).
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  const auto scale = static_cast<std::uint64_t>(timescale);
  const auto ticks = static_cast<std::uint64_t>(value);
  // Whole seconds and the remainder are converted apart. With value 48001 and timescale 48000,
  // whole is 1 and part is 1 * 1000000000 / 48000 = 20833, giving 1000020833 ns. The remainder is
  // below 2^31, so its product with 10^9 fits in 64 bits.
  const std::uint64_t whole = ticks / scale;
  if (whole > kMax / kNsPerSecond) return kMax;
  const std::uint64_t part = ticks % scale * kNsPerSecond / scale;
  const std::uint64_t ns = whole * kNsPerSecond;
  return ns > kMax - part ? kMax : ns + part;
}

// A null device layer selects the platform's default one. The counter is shared because the
// detached thread and its callback may outlive this object.
MacMicrophoneProducer::MacMicrophoneProducer(std::optional<std::string> device_id,
                                             std::shared_ptr<platform::audio_devices::AudioDevices> devices,
                                             rt::Duration open_limit)
    : device_id_(std::move(device_id)),
      devices_(devices ? std::move(devices) : platform::audio_devices::default_devices()),
      open_limit_(open_limit),
      running_(std::make_shared<std::atomic<bool>>(false)),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

rt::Task<tl::expected<void, AudioError>> MacMicrophoneProducer::start(PacketSender sender) {
  if (running_->load()) co_return tl::make_unexpected(AudioError::already_capturing());
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  {
    auto slot = co_await stop_slot_.lock();
    *slot = std::move(stop_tx);  // a sender still here is dropped: its thread ends
  }
  running_->store(true);
  counter_->store(0);
  auto [opened_tx, opened_rx] = rt::oneshot::channel<OpenResult>();
  std::thread(capture_procedure, devices_, device_id_, std::move(sender), std::move(stop_rx), counter_, view_,
              std::move(opened_tx))
      .detach();

  // The result has three layers: the outer is empty on timeout, the next is empty when the thread
  // dropped its sender without reporting, and the innermost holds the failure text, or nothing
  // when the session runs.
  auto opened = co_await rt::timeout(open_limit_, opened_rx.recv());
  std::optional<std::string> failure;
  if (!opened) {
    failure = "Timed out opening the device";
  } else if (!*opened) {
    failure = "Capture thread ended";
  } else if (**opened) {
    failure = ***opened;
  }
  if (failure) {
    // The thread has ended or ends on the signal; the producer is idle.
    running_->store(false);
    // This matters most after a timeout, when the thread may still be inside open_capture. The
    // signal waits in the channel, so if the device opens late, the thread's wait returns at once
    // and the session is closed.
    auto slot = co_await stop_slot_.lock();
    if (*slot) {
      (*slot)->send(std::monostate{});
      slot->reset();
    }
    co_return tl::make_unexpected(AudioError::input_error(*failure));
  }
  log::info(kTarget, "[MacMicrophoneProducer] Started (device: {})", debug_optional_text(device_id_));
  co_return tl::expected<void, AudioError>{};
}

// Returns once the signal is sent, not once the thread is gone, so the device and latency queries
// may briefly still answer from the old session. A second stop gets the not-capturing error.
rt::Task<tl::expected<void, AudioError>> MacMicrophoneProducer::stop() {
  if (!running_->load()) co_return tl::make_unexpected(AudioError::not_capturing());
  {
    auto slot = co_await stop_slot_.lock();
    if (*slot) {
      (void)(*slot)->send(std::monostate{});
      slot->reset();
    }
  }
  running_->store(false);
  log::info(kTarget, "[MacMicrophoneProducer] Stopped");
  co_return tl::expected<void, AudioError>{};
}

std::optional<std::string> MacMicrophoneProducer::device_in_use() const {
  // The lock is held during the call into the session as well: the capture thread needs the same
  // lock before it can destroy the session.
  std::lock_guard lock(view_->mutex);
  if (view_->session == nullptr) return std::nullopt;
  return view_->session->device_id();
}

std::uint32_t MacMicrophoneProducer::latency_ms() const {
  std::lock_guard lock(view_->mutex);
  return view_->session == nullptr ? 0 : view_->session->latency_ms();
}

MacProducerFactory::MacProducerFactory(std::shared_ptr<platform::audio_devices::AudioDevices> devices)
    : devices_(devices ? std::move(devices) : platform::audio_devices::default_devices()) {}

ProducerFactory::Made MacProducerFactory::create_mic_producer(std::optional<std::string> device_id) {
  return std::make_unique<MacMicrophoneProducer>(std::move(device_id), devices_);
}

ProducerFactory::Made MacProducerFactory::create_system_producer() {
  return std::make_unique<MacSystemAudioTapProducer>(devices_);
}

}  // namespace palvren::audio::macos
