// The PulseAudio backend: one context on libpulse's threaded main loop. A
// microphone is a source that is not the monitor of a sink; system audio is
// the default sink's monitor. Every libpulse callback runs on the main loop's
// thread with its lock held: capture buffers arrive there one at a time,
// and change notifications are handed to a thread of their own.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/audio_devices/capture_clock.hpp"
#include "platform/audio_devices/pulse_connection.hpp"
#include "platform/audio_devices/tap_objects.hpp"

namespace palvren::platform::audio_devices {
namespace {

constexpr const char* kOwnDevicePrefix = "com.palvren.desktop.";

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Snapshot {
  std::vector<InputDevice> devices;
  std::optional<std::string> default_source;
  std::optional<std::string> default_sink;
};

// Microseconds to whole milliseconds, rounded.
std::uint32_t to_ms(pa_usec_t usec) { return static_cast<std::uint32_t>(std::min<pa_usec_t>((usec + 500) / 1000, 60000)); }

// One record stream; `on_data` runs on the main loop thread.
class RecordStream {
 public:
  // `queued` bytes wait in the stream's buffer after these.
  using Data = std::function<void(const void* data, std::size_t bytes, std::size_t queued)>;

  // `on_moved` (optional) runs on the main loop thread when the server has
  // moved the stream to another source.
  static tl::expected<std::unique_ptr<RecordStream>, std::string> open(pa_threaded_mainloop* loop, pa_context* context,
                                                                      const std::string& application,
                                                                      const char* device, double rate,
                                                                      std::uint32_t channels, const char* title,
                                                                      Data on_data,
                                                                      std::function<void()> on_moved = nullptr) {
    auto stream = std::unique_ptr<RecordStream>(new RecordStream(loop));
    stream->on_data_ = std::move(on_data);
    stream->on_moved_ = std::move(on_moved);
    stream->device_ = device;
    LoopLock lock(loop);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, application.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    stream->stream_ = pa_stream_new_with_proplist(context, title, &format, nullptr, props);
    pa_proplist_free(props);
    if (stream->stream_ == nullptr) return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context))));
    pa_stream_set_state_callback(stream->stream_, &RecordStream::on_state, stream.get());
    pa_stream_set_read_callback(stream->stream_, &RecordStream::on_read, stream.get());
    pa_stream_set_moved_callback(stream->stream_, &RecordStream::on_moved, stream.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 20 ms per delivery: the capture thread hands audio over half as often
    // as 10-ms fragments would make it.
    attr.fragsize = static_cast<std::uint32_t>(rate / 50.0) * channels * 4;
    if (pa_stream_connect_record(stream->stream_, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context))));
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream->stream_);
      if (state == PA_STREAM_READY) break;
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context))));
      }
      pa_threaded_mainloop_wait(loop);
    }
    // The server names the source it chose for a special name.
    if (const char* name = pa_stream_get_device_name(stream->stream_)) stream->device_ = name;
    return stream;
  }

  // The stream's latency now (the source's and what waits in the buffers),
  // after a fresh timing update; 0 when the server does not answer. From
  // outside the main loop thread.
  std::uint32_t latency_ms() const {
    LoopLock lock(loop_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, &RecordStream::on_timing, loop_)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
      pa_operation_unref(op);
    }
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative != 0) return 0;
    return to_ms(usec);
  }

  // The source the stream records from now (the server moves it when its
  // source goes away).
  std::string device() const {
    std::lock_guard lock(device_mutex_);
    return device_;
  }

  ~RecordStream() {
    LoopLock lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

 private:
  explicit RecordStream(pa_threaded_mainloop* loop) : loop_(loop) {}

  static void on_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<RecordStream*>(self)->loop_, 0);
  }
  static void on_timing(pa_stream*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void on_moved(pa_stream* s, void* self) {
    auto* stream = static_cast<RecordStream*>(self);
    const char* name = pa_stream_get_device_name(s);
    if (name == nullptr) return;
    {
      std::lock_guard lock(stream->device_mutex_);
      stream->device_ = name;
    }
    if (stream->on_moved_) stream->on_moved_();
  }
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* stream = static_cast<RecordStream*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t readable = pa_stream_readable_size(s);
      const std::size_t queued = readable != static_cast<std::size_t>(-1) && readable > bytes ? readable - bytes : 0;
      if (data != nullptr) stream->on_data_(data, bytes, queued);  // a hole (data null) is skipped
      pa_stream_drop(s);
    }
  }

  pa_threaded_mainloop* loop_;
  pa_stream* stream_ = nullptr;
  Data on_data_;
  std::function<void()> on_moved_;
  mutable std::mutex device_mutex_;
  std::string device_;
};

class PulseSession final : public CaptureSession {
 public:
  PulseSession(std::shared_ptr<void> backend, std::unique_ptr<RecordStream> stream, std::string name,
               std::shared_ptr<std::atomic<std::size_t>> count)
      : backend_(std::move(backend)), stream_(std::move(stream)), name_(std::move(name)), token_(std::move(count)) {}
  std::string device_name() const override { return name_; }
  std::string device_id() const override { return stream_->device(); }
  std::uint32_t latency_ms() const override { return stream_->latency_ms(); }

 private:
  std::shared_ptr<void> backend_;  // outlives the stream
  std::unique_ptr<RecordStream> stream_;
  std::string name_;
  SessionToken token_;
};

class PulseStream final : public TapObjects::SystemStream {
 public:
  explicit PulseStream(std::shared_ptr<RecordStream> stream) : stream_(std::move(stream)) {}

 private:
  std::shared_ptr<RecordStream> stream_;
};

class PulseAudioDevices final : public TapObjects, public std::enable_shared_from_this<PulseAudioDevices> {
 public:
  static tl::expected<std::shared_ptr<PulseAudioDevices>, std::string> connect(const std::string& application) {
    auto devices = std::shared_ptr<PulseAudioDevices>(new PulseAudioDevices(application));
    if (auto r = devices->start(); !r) return tl::make_unexpected(r.error());
    return devices;
  }

  ~PulseAudioDevices() override {
    notifier_.stop();
    release_all();  // running tap streams end while the loop still exists
    connection_.close();
  }

  std::string backend_name() const override { return "pulse"; }

  std::vector<InputDevice> input_devices() override {
    std::lock_guard lock(cache_mutex_);
    return cache_.devices;
  }
  std::optional<std::string> default_input_id() override {
    std::lock_guard lock(cache_mutex_);
    if (!cache_.default_source) return std::nullopt;
    for (const auto& d : cache_.devices) {
      if (d.unique_id == *cache_.default_source) return d.unique_id;
    }
    return std::nullopt;  // the default source is a monitor: no default input
  }
  std::uint64_t subscribe(ChangeListener listener) override {
    std::lock_guard lock(listeners_mutex_);
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void unsubscribe(std::uint64_t id) override {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
  }

  tl::expected<std::unique_ptr<CaptureSession>, CaptureFailure> open_capture(const std::optional<std::string>& device_id,
                                                                            CaptureFormat format,
                                                                            BufferCallback on_buffer) override {
    std::optional<InputDevice> device;
    {
      std::lock_guard lock(cache_mutex_);
      const std::optional<std::string> wanted = device_id ? device_id : cache_.default_source;
      for (const auto& d : cache_.devices) {
        if (wanted && d.unique_id == *wanted) device = d;
      }
    }
    if (!device) return tl::make_unexpected(CaptureFailure{CaptureStep::FindDevice, "no such source"});
    const double rate = format.sample_rate;
    const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
    auto data = [rate, channels, on_buffer = std::move(on_buffer),
                 clock = std::make_shared<CaptureClock>(rate)](const void* bytes, std::size_t n, std::size_t queued) {
      media::StreamDescription d;
      d.sample_rate = rate;
      d.format_id = media::kFormatLinearPcm;
      d.format_flags = media::kFormatFlagIsFloat | media::kFormatFlagIsPacked;
      d.bytes_per_packet = d.bytes_per_frame = 4 * channels;
      d.frames_per_packet = 1;
      d.channels_per_frame = channels;
      d.bits_per_channel = 32;
      media::SampleBuffer buffer;
      buffer.format = media::FormatDescription{d, {}};
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      std::vector<std::vector<std::uint8_t>> segments;
      segments.emplace_back(p, p + n);
      buffer.data = media::BlockBuffer(std::move(segments));
      // Stamped on the host's monotonic clock, bounded by the time of the read.
      const std::uint64_t at = clock->stamp(n / (4 * channels), monotonic_ns(), queued / (4 * channels));
      buffer.presentation_time = {static_cast<std::int64_t>(at), 1000000000};
      on_buffer(buffer);
    };
    auto stream = RecordStream::open(connection_.loop(), connection_.context(), application_, device->unique_id.c_str(),
                                     rate, channels, "Palvren microphone", std::move(data));
    if (!stream) return tl::make_unexpected(CaptureFailure{CaptureStep::StartRunning, stream.error()});
    return std::make_unique<PulseSession>(shared_from_this(), std::move(*stream), device->name, session_count());
  }

  // The sink whose monitor the system stream records (the default sink
  // while none runs): its latency now plus the latency it is configured for.
  std::uint32_t output_latency_ms() override {
    std::string monitor;
    {
      std::lock_guard lock(monitor_mutex_);
      if (auto stream = monitor_stream_.lock()) monitor = stream->device();
    }
    LoopLock lock(connection_.loop());
    OutputLookup lookup{&connection_};
    pa_context* context = connection_.context();
    if (!monitor.empty()) {
      connection_.wait(pa_context_get_source_info_by_name(context, monitor.c_str(), &on_monitor_info, &lookup));
    }
    connection_.wait(lookup.sink != PA_INVALID_INDEX
                         ? pa_context_get_sink_info_by_index(context, lookup.sink, &on_sink_info, &lookup)
                         : pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", &on_sink_info, &lookup));
    // The sink read before, configured as it was, answers as it did then:
    // what waits in its buffer moves from one reading to the next while the
    // echo path stays, and a new figure would set the canceller up again
    // for nothing (a microphone swap reads the output anew).
    if (lookup.read_sink != PA_INVALID_INDEX && lookup.read_sink == last_output_.read_sink &&
        lookup.configured_usec == last_output_.configured_usec) {
      return last_output_.latency_ms;
    }
    last_output_ = lookup;
    return lookup.latency_ms;
  }

 protected:
  tl::expected<std::unique_ptr<SystemStream>, Status> open_system_stream(std::uint32_t channels, double sample_rate,
                                                                         CycleSink cycle) override {
    auto data = [channels, cycle = std::move(cycle), clock = CaptureClock(sample_rate)](
                    const void* bytes, std::size_t n, std::size_t queued) mutable {
      // On the microphones' clock, stamped the same way.
      const std::uint32_t frame_bytes = 4 * std::max<std::uint32_t>(channels, 1);
      const std::uint64_t at = clock.stamp(n / frame_bytes, monotonic_ns(), queued / frame_bytes);
      const AudioBuffer buffer{channels, static_cast<std::uint32_t>(n), bytes, at};
      cycle(std::span<const AudioBuffer>(&buffer, 1));
    };
    // Moved to another monitor (its sink went away): another output.
    auto moved = [this] { notifier_.push({DeviceChange{DeviceChangeKind::OutputChanged, {}}}); };
    auto stream = RecordStream::open(connection_.loop(), connection_.context(), application_, "@DEFAULT_MONITOR@",
                                     sample_rate, channels, "Palvren system audio", std::move(data), moved);
    if (!stream) return tl::make_unexpected(kStatusUnspecified);
    std::shared_ptr<RecordStream> shared = std::move(*stream);
    {
      std::lock_guard lock(monitor_mutex_);
      monitor_stream_ = shared;
    }
    return std::make_unique<PulseStream>(std::move(shared));
  }

 private:
  explicit PulseAudioDevices(std::string application) : application_(std::move(application)) {}

  tl::expected<void, std::string> start() {
    auto connected = connection_.connect(
        application_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        &PulseAudioDevices::on_subscription, this, [this] {
          // Through the gate like every later read: a change during it asks
          // for one more read, which reports the difference.
          refresh_.begin();
          return connection_.wait_until([this] { return first_done_ || !refresh_.in_flight(); }) && first_done_;
        });
    if (!connected) return connected;
    notifier_.start([this](const DeviceChange& change) { deliver(change); });
    return {};
  }

  // One latency lookup: the monitor's sink, then that sink's latency.
  struct OutputLookup {
    PulseConnection* connection = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t latency_ms = 0;
    std::uint32_t read_sink = PA_INVALID_INDEX;  // the sink whose latency was read
    pa_usec_t configured_usec = 0;
  };
  OutputLookup last_output_;  // under the loop lock
  static void on_monitor_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<OutputLookup*>(data);
    if (eol == 0 && info != nullptr) lookup->sink = info->monitor_of_sink;
    lookup->connection->signal();
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<OutputLookup*>(data);
    if (eol == 0 && info != nullptr) {
      lookup->latency_ms = to_ms(info->latency + info->configured_latency);
      lookup->read_sink = info->index;
      lookup->configured_usec = info->configured_latency;
    }
    lookup->connection->signal();
  }

  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* d = static_cast<PulseAudioDevices*>(self);
    if (eol != 0) {
      d->finish_refresh();
      d->refresh_.finished();
      d->connection_.signal();
      return;
    }
    if (info == nullptr || info->name == nullptr) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // the output of a sink, not an input
    const std::string name = info->name;
    if (name.rfind(kOwnDevicePrefix, 0) == 0) return;
    DeviceType type = DeviceType::Virtual;
    if ((info->flags & PA_SOURCE_HARDWARE) != 0) {
      const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
      const std::string b = bus != nullptr ? bus : "";
      type = (b == "usb" || b == "bluetooth") ? DeviceType::External : DeviceType::Microphone;
    }
    d->pending_.devices.push_back({name, info->description != nullptr ? info->description : name, type});
  }
  // A change on the server: read the list again, then report the difference.
  // One read at a time; changes during a read ask for one more.
  static void on_subscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<PulseAudioDevices*>(self)->refresh_.changed();
  }
  bool begin_refresh() {
    pending_ = {};
    pa_operation* op =
        pa_context_get_server_info(connection_.context(), &PulseAudioDevices::on_server_info_async, this);
    if (op == nullptr) return false;
    pa_operation_unref(op);
    return true;
  }
  static void on_server_info_async(pa_context* c, const pa_server_info* info, void* self) {
    auto* d = static_cast<PulseAudioDevices*>(self);
    if (info != nullptr && info->default_source_name != nullptr) d->pending_.default_source = info->default_source_name;
    if (info != nullptr && info->default_sink_name != nullptr) d->pending_.default_sink = info->default_sink_name;
    if (pa_operation* op = pa_context_get_source_info_list(c, &PulseAudioDevices::on_source_info, d)) {
      pa_operation_unref(op);
    } else {
      d->refresh_.failed();
      d->connection_.signal();  // a first read waits for it
    }
  }
  // The first read only fills the cache: there is no listener yet.
  void finish_refresh() {
    std::vector<DeviceChange> changes;
    {
      std::lock_guard lock(cache_mutex_);
      const bool first = !first_done_;
      first_done_ = true;
      if (first) {
        cache_ = std::move(pending_);
        pending_ = {};
        return;
      }
      for (const auto& d : pending_.devices) {
        if (std::none_of(cache_.devices.begin(), cache_.devices.end(),
                         [&](const InputDevice& o) { return o.unique_id == d.unique_id; })) {
          changes.push_back({DeviceChangeKind::Added, d.unique_id});
        }
      }
      for (const auto& o : cache_.devices) {
        if (std::none_of(pending_.devices.begin(), pending_.devices.end(),
                         [&](const InputDevice& d) { return o.unique_id == d.unique_id; })) {
          changes.push_back({DeviceChangeKind::Removed, o.unique_id});
        }
      }
      if (pending_.default_source != cache_.default_source) {
        changes.push_back({DeviceChangeKind::DefaultInputChanged, pending_.default_source.value_or("")});
      }
      if (pending_.default_sink != cache_.default_sink) {
        changes.push_back({DeviceChangeKind::OutputChanged, pending_.default_sink.value_or("")});
      }
      cache_ = std::move(pending_);
      pending_ = {};
    }
    notifier_.push(std::move(changes));
  }

  // Notifier thread: every listener, as they are now.
  void deliver(const DeviceChange& change) {
    std::vector<ChangeListener> listeners;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (const auto& l : listeners) l(change);
  }

  const std::string application_;
  PulseConnection connection_;
  // Loop thread only (or under the loop lock).
  Snapshot pending_;
  bool first_done_ = false;
  RefreshGate refresh_{[this] { return begin_refresh(); }};

  std::mutex cache_mutex_;
  Snapshot cache_;

  std::mutex monitor_mutex_;
  std::weak_ptr<RecordStream> monitor_stream_;  // the system stream last opened

  std::mutex listeners_mutex_;
  std::map<std::uint64_t, ChangeListener> listeners_;
  std::uint64_t next_listener_ = 1;
  NotifierThread<DeviceChange> notifier_;
};

}  // namespace

tl::expected<std::shared_ptr<AudioDevices>, std::string> connect_pulse(const std::string& application_name) {
  auto devices = PulseAudioDevices::connect(application_name);
  if (!devices) return tl::make_unexpected(devices.error());
  return std::static_pointer_cast<AudioDevices>(*devices);
}

}  // namespace palvren::platform::audio_devices
