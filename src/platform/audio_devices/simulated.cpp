/*
 * Plays generated or recorded audio as if it came from microphones and from the system output. A
 * signal is computed from a frame position alone; opening a capture or a system stream wraps one
 * in a deliver function and puts it in a Feed. Feeds run on a thread each in RealTime pacing, or
 * from the caller of pull() in Pulled pacing. They start from clock_position(), so streams opened
 * at different times share one timeline. The session or stream owns its feed, and the device
 * object keeps weak references to reach it for unplugging and latency changes.
 */
#include "platform/audio_devices/simulated.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "palvren/build_switches.hpp"

namespace palvren::platform::audio_devices {

// ---- signals --------------------------------------------------------------------

SimulatedSignal SimulatedSignal::sine(double frequency, float amplitude, double sample_rate, std::uint32_t channels) {
  SimulatedSignal s;
  s.rate_ = sample_rate;
  s.channels_ = std::max<std::uint32_t>(channels, 1);
  s.frequency_ = frequency;
  s.amplitude_ = amplitude;
  return s;
}

SimulatedSignal SimulatedSignal::silence(double sample_rate, std::uint32_t channels) {
  return sine(0.0, 0.0f, sample_rate, channels);
}

tl::expected<SimulatedSignal, std::string> SimulatedSignal::wav(const std::filesystem::path& path) {
  auto pcm = media::read_audio_file(path);
  if (!pcm) return tl::make_unexpected(pcm.error());
  // At least one whole frame is needed, since fill() takes positions modulo the frame count and a
  // count of 0 would divide by zero.
  if (pcm->channels == 0 || pcm->samples.size() < pcm->channels) {
    return tl::make_unexpected("no samples in " + path.string());
  }
  SimulatedSignal s;
  s.rate_ = pcm->sample_rate;
  s.channels_ = pcm->channels;
  // Copies of the signal share these samples, so passing a signal by value into a feed stays cheap
  // for a long recording.
  s.samples_ = std::make_shared<const std::vector<float>>(std::move(pcm->samples));
  return s;
}

// Keeps nothing between calls, so two calls join without a gap when the second starts where the
// first ended. The caller provides room for frames times channels floats, written interleaved.
void SimulatedSignal::fill(std::uint64_t position, std::size_t frames, float* out) const {
  if (samples_) {
    // Counts whole frames; left-over samples at the end are not played. The recording repeats:
    // with 3 frames in it, position 2 and 3 frames asked for, it plays frames 2, 0 and 1.
    const std::size_t total = samples_->size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t at = static_cast<std::size_t>((position + f) % total) * channels_;
      std::memcpy(out + f * channels_, samples_->data() + at, channels_ * sizeof(float));
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float v = 0.0f;
    if (amplitude_ != 0.0f) {
      // Time comes from the absolute position rather than a running phase. At 1000 Hz and a rate
      // of 48000, frame 12 is at 0.00025 s, a quarter turn, so the value is the full amplitude.
      const double t = static_cast<double>(position + f) / rate_;
      v = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * frequency_ * t));
    }
    for (std::uint32_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
  }
}

// ---- feeds ----------------------------------------------------------------------

// One running delivery: a capture session or a started tap device.
struct SimulatedAudioDevices::Feed {
  // Held for the whole of a delivery, so whoever clears deliver under it knows that none is
  // running.
  std::mutex mutex;
  std::function<void(std::size_t)> deliver;  // empty once ended or unplugged
  double rate = 48000.0;
  std::string device_id;
  std::atomic<std::uint32_t> latency_ms{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Once deliver has been cleared under the lock, no further callback starts. The join matters
  // because the thread works on a raw pointer to this feed. A feed in Pulled pacing has no thread
  // to join.
  void end() {
    stop = true;
    {
      std::lock_guard lock(mutex);
      deliver = nullptr;
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

namespace {

class SimulatedSession final : public CaptureSession {
 public:
  SimulatedSession(std::shared_ptr<SimulatedAudioDevices::Feed> feed, std::string name,
                   std::shared_ptr<std::atomic<std::size_t>> count)
      : feed_(std::move(feed)), name_(std::move(name)), token_(std::move(count)) {}
  ~SimulatedSession() override { feed_->end(); }
  std::string device_name() const override { return name_; }
  std::string device_id() const override { return feed_->device_id; }
  std::uint32_t latency_ms() const override { return feed_->latency_ms.load(); }

 private:
  std::shared_ptr<SimulatedAudioDevices::Feed> feed_;
  std::string name_;
  SessionToken token_;
};

class SimulatedStream final : public TapObjects::SystemStream {
 public:
  explicit SimulatedStream(std::shared_ptr<SimulatedAudioDevices::Feed> feed) : feed_(std::move(feed)) {}
  ~SimulatedStream() override { feed_->end(); }

 private:
  std::shared_ptr<SimulatedAudioDevices::Feed> feed_;
};

// Scales a frame count at 48000 to another rate, rounded but never down to 0: 480 becomes 441 at
// 44100, and 1 at 8000 stays 1 although it rounds to 0.
std::size_t frames_at(std::size_t frames_48k, double rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(frames_48k * rate / 48000.0)));
}

}  // namespace

SimulatedAudioDevices::SimulatedAudioDevices(Pacing pacing) : pacing_(pacing) {}

// The list is taken out under mutex_ but the feeds are ended without it, because end() waits for
// callbacks, and a callback may be calling back into this object.
SimulatedAudioDevices::~SimulatedAudioDevices() {
  std::vector<std::weak_ptr<Feed>> feeds;
  {
    std::lock_guard lock(mutex_);
    feeds.swap(feeds_);
  }
  for (auto& weak : feeds) {
    if (auto feed = weak.lock()) feed->end();
  }
}

namespace {

// The capture side of a scenario file (PALVREN_SIMULATED_SCENARIO): its
// "devices" that give an "audio_file", and its "system_audio_file"; relative
// paths are taken from the file's folder. False when it names no device
// audio (the file is then left to the other simulated backends).
bool add_scenario_audio(SimulatedAudioDevices& devices) {
  const char* file = std::getenv("PALVREN_SIMULATED_SCENARIO");
  if (file == nullptr || *file == '\0') return false;
  std::ifstream in(file, std::ios::binary);
  // Parsed without exceptions: a missing or malformed file gives a value that is no object, which
  // the next line turns into false.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return false;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  auto signal_of = [&](const nlohmann::json& name) -> std::optional<SimulatedSignal> {
    if (!name.is_string()) return std::nullopt;
    std::filesystem::path path = name.get<std::string>();
    if (path.is_relative()) path = folder / path;
    auto signal = SimulatedSignal::wav(path);
    if (!signal) {
      log::warn("platform::audio_devices", "scenario audio {} not played: {}", path.string(), signal.error());
      return std::nullopt;
    }
    return *signal;
  };
  bool any = false;
  std::size_t index = 0;
  for (const auto& device : doc.value("devices", nlohmann::json::array())) {
    // Counted before the entry is checked, so ids follow the position in the file: if the first of
    // two entries has no audio, the second is still sim-scenario-2.
    ++index;
    if (!device.is_object() || !device.contains("audio_file") || !device.value("name", nlohmann::json()).is_string()) {
      continue;
    }
    auto signal = signal_of(device["audio_file"]);
    if (!signal) continue;
    devices.add_device({"sim-scenario-" + std::to_string(index), device["name"].get<std::string>(), DeviceType::Microphone},
                       *signal, device.value("default", false));
    any = true;
  }
  if (!any) return false;
  if (auto system = signal_of(doc.value("system_audio_file", nlohmann::json()))) devices.set_system_signal(*system);
  return true;
}

// A whole number of milliseconds from the environment (0 when absent or
// not a number).
std::uint32_t latency_from_environment([[maybe_unused]] const char* variable) {
#if PALVREN_TEST_SWITCHES
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Text after the digits or a value above 10000 is refused. A minus sign is caught as well, since
  // strtoul turns -5 into a very large number.
  if (*end != '\0' || value > 10000) {
    log::warn("platform::audio_devices", "{}={} is no latency in milliseconds; using 0", variable, text);
    return 0;
  }
  return static_cast<std::uint32_t>(value);
#else
  return 0;
#endif
}

}  // namespace

std::shared_ptr<SimulatedAudioDevices> SimulatedAudioDevices::from_environment() {
  auto devices = std::make_shared<SimulatedAudioDevices>(Pacing::RealTime);
  // What capture hardware hands over at a time: 40 ms.
  devices->set_buffer_frames(1920);
  devices->output_latency_ms_ = latency_from_environment(kSimulatedOutputLatencyVariable);
  // Set before the devices are added, because add_device() copies input_latency_ms_ into each new
  // device.
  devices->input_latency_ms_ = latency_from_environment(kSimulatedInputLatencyVariable);
  // Scenario audio takes the place of the two recording variables, which are then not read.
  if (add_scenario_audio(*devices)) return devices;
  // Stays silent when the variable is absent or its recording can't be read, so there is still a
  // default microphone.
  SimulatedSignal mic = SimulatedSignal::silence();
  if (const char* path = std::getenv(kSimulatedMicWavVariable); path != nullptr && *path != '\0') {
    if (auto s = SimulatedSignal::wav(path)) mic = *s;
  }
  if (const char* path = std::getenv(kSimulatedSystemWavVariable); path != nullptr && *path != '\0') {
    if (auto s = SimulatedSignal::wav(path)) devices->set_system_signal(*s);
  }
  devices->add_device({"sim-mic", "Simulated Microphone", DeviceType::Microphone}, mic, true);
  return devices;
}

// notify_mutex_ keeps the changes in one order for all listeners, and the listeners are copied so
// that they run without mutex_ and may query the devices. A listener unsubscribed after the copy
// still gets this change.
void SimulatedAudioDevices::notify(DeviceChange change) {
  std::lock_guard order(notify_mutex_);
  std::vector<ChangeListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(change);
}

void SimulatedAudioDevices::add_device(InputDevice device, SimulatedSignal signal, bool make_default) {
  const std::string id = device.unique_id;
  {
    std::lock_guard lock(mutex_);
    // An entry with the same id is replaced rather than doubled.
    std::erase_if(devices_, [&](const Device& d) { return d.info.unique_id == id; });
    devices_.push_back({std::move(device), std::move(signal), input_latency_ms_});
    if (make_default) default_input_ = id;
  }
  // Added goes first, so a listener told of the new default already knows the device.
  notify({DeviceChangeKind::Added, id});
  if (make_default) notify({DeviceChangeKind::DefaultInputChanged, id});
}

void SimulatedAudioDevices::remove_device(const std::string& unique_id) {
  bool was_default = false;
  std::vector<std::shared_ptr<Feed>> unplugged;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.info.unique_id == unique_id; });
    if (default_input_ == unique_id) {
      default_input_.reset();
      was_default = true;
    }
    // Collected under mutex_ and silenced after it is released, since taking a feed's mutex may
    // wait for a callback that needs mutex_.
    for (auto& weak : feeds_) {
      if (auto feed = weak.lock(); feed && feed->device_id == unique_id) unplugged.push_back(feed);
    }
  }
  for (auto& feed : unplugged) {
    std::lock_guard lock(feed->mutex);
    // The session stays open but gets no more buffers, and this is done before Removed is
    // announced. In RealTime pacing the feed's thread runs on until the session ends.
    feed->deliver = nullptr;
  }
  notify({DeviceChangeKind::Removed, unique_id});
  if (was_default) notify({DeviceChangeKind::DefaultInputChanged, ""});
}

void SimulatedAudioDevices::set_default_input(std::optional<std::string> unique_id) {
  {
    std::lock_guard lock(mutex_);
    default_input_ = unique_id;
  }
  notify({DeviceChangeKind::DefaultInputChanged, unique_id.value_or("")});
}

// Streams already open keep the signal they copied; the next open_system_stream() plays this one.
void SimulatedAudioDevices::set_system_signal(SimulatedSignal signal) {
  std::lock_guard lock(mutex_);
  system_ = std::move(signal);
}

void SimulatedAudioDevices::set_output_latency_ms(std::uint32_t latency_ms) {
  {
    std::lock_guard lock(mutex_);
    if (output_latency_ms_ == latency_ms) return;
    output_latency_ms_ = latency_ms;
  }
  notify({DeviceChangeKind::OutputChanged, {}});
}

std::uint32_t SimulatedAudioDevices::output_latency_ms() {
  std::lock_guard lock(mutex_);
  return output_latency_ms_;
}

// Changes the stored device for sessions opened later and the running feeds for sessions already
// open; no listener is told.
void SimulatedAudioDevices::set_input_latency_ms(const std::string& unique_id, std::uint32_t latency_ms) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.info.unique_id == unique_id) d.latency_ms = latency_ms;
  }
  for (auto& weak : feeds_) {
    if (auto feed = weak.lock(); feed && feed->device_id == unique_id) feed->latency_ms = latency_ms;
  }
}

double SimulatedAudioDevices::system_rate() const {
  std::lock_guard lock(mutex_);
  return system_.sample_rate();
}

void SimulatedAudioDevices::set_capture_faults(CaptureFaults faults) {
  std::lock_guard lock(mutex_);
  capture_faults_ = faults;
}

void SimulatedAudioDevices::set_buffer_frames(std::size_t frames) {
  std::lock_guard lock(mutex_);
  // At least 1, because pull() steps by this number and would never end with 0. A real-time feed
  // takes the size once, when it is created; pull() reads it on each call.
  buffer_frames_ = std::max<std::size_t>(frames, 1);
}

std::vector<std::string> SimulatedAudioDevices::opened_sessions() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<InputDevice> SimulatedAudioDevices::input_devices() {
  std::lock_guard lock(mutex_);
  std::vector<InputDevice> out;
  for (const auto& d : devices_) out.push_back(d.info);
  return out;
}

std::optional<std::string> SimulatedAudioDevices::default_input_id() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::uint64_t SimulatedAudioDevices::subscribe(ChangeListener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SimulatedAudioDevices::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::shared_ptr<SimulatedAudioDevices::Feed> SimulatedAudioDevices::add_feed(std::function<void(std::size_t)> deliver,
                                                                             double rate) {
  auto feed = std::make_shared<Feed>();
  feed->deliver = std::move(deliver);
  feed->rate = rate;
  std::size_t buffer = 480;
  {
    std::lock_guard lock(mutex_);
    // Feeds whose session is gone are dropped whenever a new one comes, so the list doesn't keep
    // growing.
    std::erase_if(feeds_, [](const std::weak_ptr<Feed>& w) { return w.expired(); });
    feeds_.push_back(feed);
    buffer = buffer_frames_;
  }
  if (pacing_ == Pacing::RealTime) {
    Feed* raw = feed.get();
    // The period is counted at 48000 whatever the signal's rate, and the frame count is scaled to
    // fit it: a buffer of 1920 is 40 ms, which is 1764 frames at 44100.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(buffer * 1e9 / 48000.0));
    const std::size_t frames = frames_at(buffer, rate);
    feed->thread = std::thread([raw, period, frames] {
      auto next = std::chrono::steady_clock::now();
      while (!raw->stop) {
        // Steps from the planned time rather than from now, so a late wake-up is made up for by
        // the following ones and the rate doesn't drift.
        next += period;
        std::this_thread::sleep_until(next);
        std::lock_guard lock(raw->mutex);
        if (raw->deliver && !raw->stop) raw->deliver(frames);
      }
    });
  }
  return feed;
}

// Gives the frame a new feed starts at. Pulled pacing counts frames at 48000 and scales them:
// after pull(48000), a signal at 44100 starts at frame 44100. Real-time pacing uses the time since
// epoch_.
std::uint64_t SimulatedAudioDevices::clock_position(double rate) const {
  if (pacing_ == Pacing::Pulled) return static_cast<std::uint64_t>(static_cast<double>(pulled_.load()) * rate / 48000.0);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
  return static_cast<std::uint64_t>(elapsed * rate);
}

void SimulatedAudioDevices::pull(std::size_t frames) {
  std::vector<std::shared_ptr<Feed>> feeds;
  std::size_t buffer = 480;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : feeds_) {
      if (auto feed = weak.lock()) feeds.push_back(std::move(feed));
    }
    buffer = buffer_frames_;
  }
  for (std::size_t done = 0; done < frames; done += buffer) {
    // The last step is cut to what is left: 1000 frames with a buffer of 480 go out as 480, 480
    // and 40. The feeds get the same stretch of time, each at its own rate, before the clock moves
    // on.
    const std::size_t n = std::min(buffer, frames - done);
    for (auto& feed : feeds) {
      std::lock_guard lock(feed->mutex);
      if (feed->deliver) feed->deliver(frames_at(n, feed->rate));
    }
    pulled_ += n;
  }
}

tl::expected<std::unique_ptr<CaptureSession>, CaptureFailure> SimulatedAudioDevices::open_capture(
    const std::optional<std::string>& device_id, CaptureFormat format, BufferCallback on_buffer) {
  std::optional<Device> device;
  CaptureFaults faults;
  {
    std::lock_guard lock(mutex_);
    // No id means the default input; without a default, device stays empty and the open fails at
    // FindDevice.
    const std::optional<std::string> wanted = device_id ? device_id : default_input_;
    for (const auto& d : devices_) {
      if (wanted && d.info.unique_id == *wanted) device = d;
    }
    faults = capture_faults_;
  }
  (void)format;  // the device plays its signal at the signal's own format
  // Called without mutex_, so the hook may change the devices; this open goes on with the copy
  // taken above. Of the failures checked after it, the first that applies is returned.
  if (faults.on_open) faults.on_open();
  if (!device) return tl::make_unexpected(CaptureFailure{CaptureStep::FindDevice, "no such device"});
  if (faults.input_error) {
    return tl::make_unexpected(CaptureFailure{CaptureStep::CreateInput, "Error Domain=AVFoundationErrorDomain Code=-11814"});
  }
  if (faults.refuse_input) return tl::make_unexpected(CaptureFailure{CaptureStep::AddInput, {}});
  if (faults.refuse_output) return tl::make_unexpected(CaptureFailure{CaptureStep::AddOutput, {}});

  SimulatedSignal signal = device->signal;
  const double rate = signal.sample_rate();
  auto deliver = [signal, position = clock_position(rate), on_buffer = std::move(on_buffer)](std::size_t frames) mutable {
    const std::uint32_t ch = signal.channels();
    // A new block for each buffer, because it is moved into the sample buffer handed to the
    // callback.
    std::vector<std::uint8_t> bytes(frames * ch * sizeof(float));
    signal.fill(position, frames, reinterpret_cast<float*>(bytes.data()));
    media::SampleBuffer buffer;
    media::StreamDescription d;
    d.sample_rate = signal.sample_rate();
    d.format_id = media::kFormatLinearPcm;
    d.format_flags = media::kFormatFlagIsFloat | media::kFormatFlagIsPacked;
    d.bytes_per_packet = d.bytes_per_frame = 4 * ch;
    d.frames_per_packet = 1;
    d.channels_per_frame = ch;
    d.bits_per_channel = 32;
    buffer.format = media::FormatDescription{d, {}};
    std::vector<std::vector<std::uint8_t>> segments;
    segments.push_back(std::move(bytes));
    buffer.data = media::BlockBuffer(std::move(segments));
    // Position over rate is the time of the first frame, so it is taken before position moves on:
    // 96000 at 48000 is two seconds, and after 1920 frames the next buffer starts 40 ms later.
    buffer.presentation_time = {static_cast<std::int64_t>(position), static_cast<std::int32_t>(signal.sample_rate())};
    position += frames;
    on_buffer(buffer);
  };
  auto feed = add_feed(std::move(deliver), rate);
  feed->device_id = device->info.unique_id;
  feed->latency_ms = device->latency_ms;
  {
    std::lock_guard lock(mutex_);
    // Only opens that got this far are noted, and the entry stays after the session ends.
    opened_.push_back(device->info.unique_id);
  }
  return std::make_unique<SimulatedSession>(std::move(feed), device->info.name, session_count());
}

tl::expected<std::unique_ptr<TapObjects::SystemStream>, Status> SimulatedAudioDevices::open_system_stream(
    std::uint32_t channels, double sample_rate, CycleSink cycle) {
  SimulatedSignal signal = SimulatedSignal::silence(sample_rate, channels);
  {
    std::lock_guard lock(mutex_);
    signal = system_;
  }
  // Unlike a capture, this keeps one sample vector and lends it to the cycle by pointer. The next
  // cycle overwrites it, so the sink has to use the data before it returns.
  auto deliver = [signal, position = clock_position(signal.sample_rate()), cycle = std::move(cycle),
                  samples = std::vector<float>()](std::size_t frames) mutable {
    const std::uint32_t ch = signal.channels();
    samples.resize(frames * ch);
    signal.fill(position, frames, samples.data());
    // On the layer's clock, as the microphones' presentation times are.
    const auto at = static_cast<std::uint64_t>(static_cast<double>(position) * 1e9 / signal.sample_rate());
    position += frames;
    const AudioBuffer buffer{ch, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data(), at};
    cycle(std::span<const AudioBuffer>(&buffer, 1));
  };
  auto feed = add_feed(std::move(deliver), signal.sample_rate());
  return std::make_unique<SimulatedStream>(std::move(feed));
}

}  // namespace palvren::platform::audio_devices
