#pragma once
// The audio hardware's object model as meeting detection sees it: property
// listeners on the system object (device list, default input) and on each
// device (running somewhere), the devices' input streams, and the process
// objects (running input, pid, bundle identifier). Every read returns a
// status code (0: success); listeners are called on the backend's own
// notification threads, possibly several at once.
//
// Backends: SimulatedAudioHardware (scripted, with failure injection per
// read, a hook inside every read and a ledger of listener registrations)
// and the PulseAudio one (connect_pulse_hardware).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/audio_devices/audio_devices.hpp"

namespace palvren::platform::audio_devices {

using Selector = std::uint32_t;
constexpr Selector fourcc(const char (&code)[5]) {
  return (static_cast<Selector>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<Selector>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<Selector>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<Selector>(static_cast<unsigned char>(code[3]));
}

inline constexpr ObjectId kSystemObject = 1;
inline constexpr Selector kScopeGlobal = fourcc("glob");
inline constexpr Selector kScopeInput = fourcc("inpt");
inline constexpr std::uint32_t kElementMain = 0;

inline constexpr Selector kPropertyDevices = fourcc("dev#");
inline constexpr Selector kPropertyDefaultInputDevice = fourcc("dIn ");
inline constexpr Selector kPropertyRunningSomewhere = fourcc("gone");
inline constexpr Selector kPropertyStreamConfiguration = fourcc("slay");
inline constexpr Selector kPropertyProcessObjectList = fourcc("prs#");
inline constexpr Selector kPropertyProcessIsRunningInput = fourcc("piri");
inline constexpr Selector kPropertyProcessPid = fourcc("ppid");
inline constexpr Selector kPropertyProcessBundleId = fourcc("pbid");

inline constexpr Status kStatusUnknownProperty = 0x77686f3f;  // 'who?'

struct PropertyAddress {
  Selector selector = 0;
  Selector scope = kScopeGlobal;
  std::uint32_t element = kElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

// A listener procedure: always returns 0; the addresses are informative.
using PropertyListenerProc = Status (*)(ObjectId object, std::uint32_t count, const PropertyAddress* addresses,
                                        void* client_data);

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  virtual std::string backend_name() const = 0;

  // One registration per (object, address, proc, client data); adding it
  // twice is refused with kStatusIllegalOperation, removing an absent one
  // with kStatusBadObject.
  virtual Status add_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                                       void* client_data) = 0;
  virtual Status remove_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                                          void* client_data) = 0;
  // Registrations alive.
  virtual std::size_t registered_listeners() const = 0;

  // 'dev#': every audio device, in the system's order.
  virtual Status device_ids(std::vector<ObjectId>& ids) = 0;
  // 'slay' in the input scope: the channel count of each input buffer (an
  // empty list: no input stream).
  virtual Status input_stream_channels(ObjectId device, std::vector<std::uint32_t>& channels) = 0;
  // 'gone': non-zero while some client runs the device.
  virtual Status running_somewhere(ObjectId device, std::uint32_t& running) = 0;

  // 'prs#': the process objects.
  virtual Status process_objects(std::vector<ObjectId>& ids) = 0;
  virtual Status process_running_input(ObjectId process, std::uint32_t& running) = 0;
  virtual Status process_pid(ObjectId process, std::int32_t& pid) = 0;
  // A null string reference comes back as nullopt with status 0. The text is
  // the raw bytes the backend has (not checked as UTF-8).
  virtual Status process_bundle_id(ObjectId process, std::optional<std::string>& bundle_id) = 0;
};

// The process's hardware: the one installed last, else PulseAudio when a
// server answers (PALVREN_AUDIO_BACKEND as for the devices), else simulated
// from the scenario file (PALVREN_SIMULATED_SCENARIO) or empty.
std::shared_ptr<AudioHardware> default_hardware();
void set_default_hardware(std::shared_ptr<AudioHardware> hardware);

}  // namespace palvren::platform::audio_devices
