#pragma once
// The audio device layer: what the capture code needs of the system's audio
// services. Input devices (unique id, name, type, which one is the default
// input) with change notifications; capture sessions on one input device
// that deliver sample buffers on one serial callback thread; process taps
// wrapped in private aggregate devices whose IO procedures receive buffer
// lists on an IO thread; and a count of the objects still alive.
//
// Backends: PulseAudio (libpulse's threaded main loop; PipeWire's pulse
// server works too) and a simulated one that tests drive. default_devices()
// picks PulseAudio when a server answers, else the simulated backend;
// PALVREN_AUDIO_BACKEND=simulated|pulse forces one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/media/media.hpp"

namespace palvren::platform::audio_devices {

inline constexpr const char* kBackendVariable = "PALVREN_AUDIO_BACKEND";

enum class DeviceType : std::uint8_t { Microphone, External, Virtual };

struct InputDevice {
  std::string unique_id;
  std::string name;
  DeviceType type = DeviceType::Microphone;
  bool operator==(const InputDevice&) const = default;
};

// OutputChanged: the output that taps hear is another one, or its latency
// changed (output_latency_ms() answers anew).
enum class DeviceChangeKind : std::uint8_t { Added, Removed, DefaultInputChanged, OutputChanged };
struct DeviceChange {
  DeviceChangeKind kind = DeviceChangeKind::Added;
  // The device added or removed, the new default input (empty: none), or
  // the output taps hear now (empty when the backend does not name it).
  std::string unique_id;
  bool operator==(const DeviceChange&) const = default;
};
using ChangeListener = std::function<void(const DeviceChange&)>;

// ---- capture sessions -----------------------------------------------------------

// What the capture asks the device for.
struct CaptureFormat {
  double sample_rate = 48000.0;
  std::uint32_t channels = 1;
};

// The step of opening a capture session that failed.
enum class CaptureStep : std::uint8_t { FindDevice, CreateInput, AddInput, AddOutput, StartRunning };
struct CaptureFailure {
  CaptureStep step = CaptureStep::FindDevice;
  std::string detail;
};

// Called on the session's serial callback thread, one buffer at a time.
using BufferCallback = std::function<void(const media::SampleBuffer&)>;

// A running capture session. Destroying it stops it: no callback runs after
// the destructor returns.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // The name of the device captured when the session opened.
  virtual std::string device_name() const = 0;
  // The unique id of the device the session captures now: a sound server
  // that moves the stream to another device when its own goes away makes it
  // that one's. Safe from any thread.
  virtual std::string device_id() const = 0;
  // How long the captured sound takes from the device to the buffer handed
  // over, in whole milliseconds, as the backend measures it now (0 when it
  // cannot tell). Safe from any thread but the callback's.
  virtual std::uint32_t latency_ms() const = 0;
};

// ---- process taps -----------------------------------------------------------------

using ObjectId = std::uint32_t;
using IoProcId = std::uint64_t;
using Status = std::int32_t;

inline constexpr Status kStatusOk = 0;
// Statuses the backends report (four-character codes as signed numbers).
inline constexpr Status kStatusBadObject = 0x216f626a;     // '!obj'
inline constexpr Status kStatusIllegalOperation = 0x6e6f7065;  // 'nope'
inline constexpr Status kStatusUnsupported = 0x21686f67;   // '!hog'
inline constexpr Status kStatusUnspecified = 0x77686174;   // 'what'

struct TapDescription {
  // Processes left out of a global tap (`exclusive` true).
  std::vector<std::int32_t> processes;
  std::string name;
  bool is_private = false;
  int mute_behavior = 0;
  bool exclusive = false;
  std::uint32_t channels = 2;
};

struct ProcessTap {
  ObjectId id = 0;
  std::string uuid;
};

struct AggregateDescription {
  std::string name;
  std::string uid;
  std::string tap_uuid;
  bool drift_compensation = true;
  bool is_private = true;
  bool tap_autostart = false;
};

// One buffer of an IO cycle's list: interleaved 32-bit floats.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  const void* data = nullptr;
  // When the buffer's first frame was captured, in nanoseconds on the clock
  // of the capture sessions' presentation times (0: unknown).
  std::uint64_t host_time_ns = 0;
};

// Called on the device's IO thread for every cycle with the input buffer
// list and the client data given at registration.
using IoProc = void (*)(std::span<const AudioBuffer> buffers, void* client_data);

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  // "pulse" or "simulated".
  virtual std::string backend_name() const = 0;

  // The input devices in the system's order; monitors of outputs and the
  // application's own aggregate devices are not inputs.
  virtual std::vector<InputDevice> input_devices() = 0;
  virtual std::optional<std::string> default_input_id() = 0;
  // Listeners run on a notification thread of the backend; they may call
  // back into the layer.
  virtual std::uint64_t subscribe(ChangeListener listener) = 0;
  virtual void unsubscribe(std::uint64_t id) = 0;

  // Opens and starts capture on `device_id` (absent: the default input).
  virtual tl::expected<std::unique_ptr<CaptureSession>, CaptureFailure> open_capture(
      const std::optional<std::string>& device_id, CaptureFormat format, BufferCallback on_buffer) = 0;

  // How long a frame played on the output that taps hear takes to sound,
  // in whole milliseconds (0 when the backend cannot tell). Together with a
  // microphone's latency_ms() it is the echo path's delay beyond the room.
  // Not from a capture callback.
  virtual std::uint32_t output_latency_ms() = 0;

  virtual tl::expected<ProcessTap, Status> create_process_tap(const TapDescription& description) = 0;
  virtual Status destroy_process_tap(ObjectId tap) = 0;
  // The tap's stream format, or nothing when the query fails.
  virtual std::optional<media::StreamDescription> tap_format(ObjectId tap) = 0;
  virtual tl::expected<ObjectId, Status> create_aggregate_device(const AggregateDescription& description) = 0;
  virtual Status destroy_aggregate_device(ObjectId device) = 0;
  // Writes the nominal rate into `rate` on success.
  virtual Status nominal_sample_rate(ObjectId device, double& rate) = 0;
  virtual tl::expected<IoProcId, Status> create_io_proc(ObjectId device, IoProc proc, void* client_data) = 0;
  virtual Status destroy_io_proc(ObjectId device, IoProcId proc) = 0;
  virtual Status device_start(ObjectId device, IoProcId proc) = 0;
  // Returns once no IO cycle of `proc` runs any more.
  virtual Status device_stop(ObjectId device, IoProcId proc) = 0;

  // Taps, aggregate devices, IO procedures, running devices and capture
  // sessions alive.
  virtual std::size_t live_objects() const = 0;
};

// The process's device layer: the one installed last, else the backend the
// environment and the machine choose (built on first use).
std::shared_ptr<AudioDevices> default_devices();
void set_default_devices(std::shared_ptr<AudioDevices> devices);

// The object ids of the audio devices that have input channels (numbered
// from 1 in the layer's order), or the status of a failed enumeration.
tl::expected<std::vector<std::uint32_t>, Status> list_input_devices(AudioDevices& devices);
tl::expected<std::vector<std::uint32_t>, Status> list_input_devices();

// The PulseAudio backend, or why no server answered.
tl::expected<std::shared_ptr<AudioDevices>, std::string> connect_pulse(const std::string& application_name);

}  // namespace palvren::platform::audio_devices
