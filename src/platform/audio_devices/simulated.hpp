#pragma once
// The simulated audio devices: microphones and a system output that play
// generated tones or WAV files, either at real-time pace on their own
// threads or as fast as a test pulls them, with a failure at every step of
// opening a capture and of starting a tap.
//
// The simulated backend that default_devices() builds takes its signals
// from the environment: PALVREN_SIMULATED_MIC_WAV and
// PALVREN_SIMULATED_SYSTEM_WAV name WAV files (looped); without them both
// play silence. A scenario file (PALVREN_SIMULATED_SCENARIO) whose devices
// give an "audio_file" (and a "system_audio_file" beside "devices") makes
// those the microphones and the system audio instead. In builds with the
// test switches PALVREN_SIMULATED_OUTPUT_LATENCY_MS and
// PALVREN_SIMULATED_INPUT_LATENCY_MS give the latencies the output and every
// microphone report (whole milliseconds; 0 without them).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/audio_devices/tap_objects.hpp"

namespace palvren::platform::audio_devices {

inline constexpr const char* kSimulatedMicWavVariable = "PALVREN_SIMULATED_MIC_WAV";
inline constexpr const char* kSimulatedSystemWavVariable = "PALVREN_SIMULATED_SYSTEM_WAV";
inline constexpr const char* kSimulatedOutputLatencyVariable = "PALVREN_SIMULATED_OUTPUT_LATENCY_MS";
inline constexpr const char* kSimulatedInputLatencyVariable = "PALVREN_SIMULATED_INPUT_LATENCY_MS";

// What a simulated device plays: a sine (amplitude 0: silence) or the
// samples of a file, looped, at the signal's own rate and channel count.
// Every device of one layer plays on the layer's clock, as sound in a room
// does: a capture opened later starts where its signal is by then (real
// time since the layer was made, or the frames pulled so far), so that a
// microphone file holding the system audio's echo stays in step with it.
class SimulatedSignal {
 public:
  static SimulatedSignal sine(double frequency, float amplitude, double sample_rate = 48000.0,
                              std::uint32_t channels = 1);
  static SimulatedSignal silence(double sample_rate = 48000.0, std::uint32_t channels = 1);
  static tl::expected<SimulatedSignal, std::string> wav(const std::filesystem::path& path);

  double sample_rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }
  // The next `frames` sample frames, interleaved, from `position` on.
  void fill(std::uint64_t position, std::size_t frames, float* out) const;

 private:
  double rate_ = 48000.0;
  std::uint32_t channels_ = 1;
  double frequency_ = 0.0;
  float amplitude_ = 0.0f;
  std::shared_ptr<const std::vector<float>> samples_;  // set for a file
};

enum class Pacing : std::uint8_t { RealTime, Pulled };

// Failures of opening a capture session.
struct CaptureFaults {
  bool input_error = false;
  bool refuse_input = false;
  bool refuse_output = false;
  // Runs on the opening thread before the open answers: a device that is
  // slow to open for as long as it runs.
  std::function<void()> on_open;
};

class SimulatedAudioDevices final : public TapObjects {
 public:
  explicit SimulatedAudioDevices(Pacing pacing = Pacing::Pulled);
  ~SimulatedAudioDevices() override;

  // The backend default_devices() builds without a server: one default
  // microphone "sim-mic" and the system output, from the environment.
  static std::shared_ptr<SimulatedAudioDevices> from_environment();

  // Plugs a device in (a change event follows); `make_default` also makes
  // it the default input.
  void add_device(InputDevice device, SimulatedSignal signal, bool make_default = false);
  // Unplugs a device: its sessions stop delivering; the default input is
  // gone when it was this one.
  void remove_device(const std::string& unique_id);
  void set_default_input(std::optional<std::string> unique_id);
  // What the system output plays (what a tap hears).
  void set_system_signal(SimulatedSignal signal);
  // The latency the system output reports; a change is reported as
  // OutputChanged.
  void set_output_latency_ms(std::uint32_t latency_ms);
  // The latency a microphone's sessions report, running ones included.
  void set_input_latency_ms(const std::string& unique_id, std::uint32_t latency_ms);
  void set_capture_faults(CaptureFaults faults);
  // Sample frames per delivered buffer (default 480: 10 ms at 48 kHz).
  void set_buffer_frames(std::size_t frames);

  // Pulled pacing: delivers `frames` sample frames to every running capture
  // and tap, buffer by buffer, on the calling thread.
  void pull(std::size_t frames);
  // Capture sessions opened so far, by device id.
  std::vector<std::string> opened_sessions() const;

  std::string backend_name() const override { return "simulated"; }
  std::vector<InputDevice> input_devices() override;
  std::optional<std::string> default_input_id() override;
  std::uint64_t subscribe(ChangeListener listener) override;
  void unsubscribe(std::uint64_t id) override;
  std::uint32_t output_latency_ms() override;
  tl::expected<std::unique_ptr<CaptureSession>, CaptureFailure> open_capture(
      const std::optional<std::string>& device_id, CaptureFormat format, BufferCallback on_buffer) override;

  struct Feed;

 protected:
  tl::expected<std::unique_ptr<SystemStream>, Status> open_system_stream(std::uint32_t channels, double sample_rate,
                                                                         CycleSink cycle) override;
  double system_rate() const override;

 private:
  void notify(DeviceChange change);
  // Where a signal of `rate` is on the layer's clock now, in its frames.
  std::uint64_t clock_position(double rate) const;
  std::shared_ptr<Feed> add_feed(std::function<void(std::size_t)> deliver, double rate);

  const Pacing pacing_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> pulled_{0};  // 48-kHz frames pulled so far
  mutable std::mutex mutex_;
  struct Device {
    InputDevice info;
    SimulatedSignal signal;
    std::uint32_t latency_ms = 0;
  };
  std::vector<Device> devices_;
  std::optional<std::string> default_input_;
  SimulatedSignal system_ = SimulatedSignal::silence(48000.0, 2);
  std::uint32_t output_latency_ms_ = 0;
  // Given to every microphone plugged in later.
  std::uint32_t input_latency_ms_ = 0;
  CaptureFaults capture_faults_;
  std::size_t buffer_frames_ = 480;
  std::vector<std::weak_ptr<Feed>> feeds_;
  std::vector<std::string> opened_;
  std::map<std::uint64_t, ChangeListener> listeners_;
  std::uint64_t next_listener_ = 1;
  std::mutex notify_mutex_;  // one notification at a time, in order
};

}  // namespace palvren::platform::audio_devices
