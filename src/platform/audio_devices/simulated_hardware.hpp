#pragma once
// Scripted audio hardware: devices with input streams that run while an
// application records from them, process objects, failures per read, a hook
// called inside every read (a test holds a callback there) and the ledger of
// listener registrations.
//
// A device runs while it is set running or some process object runs input
// on it; listeners of 'gone' hear every change of that, listeners of 'dev#'
// every device added or removed, listeners of 'dIn ' every default-input
// change. Listeners run on the thread that made the change (Inline) or each
// on a thread of its own, several at once (Threads; settle() joins them).

#include <map>
#include <mutex>
#include <thread>

#include "platform/audio_devices/hardware.hpp"

namespace palvren::platform::audio_devices {

class SimulatedAudioHardware final : public AudioHardware {
 public:
  enum class Dispatch : std::uint8_t { Inline, Threads };
  explicit SimulatedAudioHardware(Dispatch dispatch = Dispatch::Inline);
  ~SimulatedAudioHardware() override;

  struct Registration {
    ObjectId object = 0;
    PropertyAddress address;
    PropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
  };

  // Devices (ids from 100 on, never reused). `input_channels` 0: an output.
  ObjectId add_device(std::string name, std::uint32_t input_channels = 1);
  void remove_device(ObjectId device);
  void set_default_input(std::optional<ObjectId> device);
  std::optional<ObjectId> default_input() const;
  void set_device_running(ObjectId device, bool running);
  std::optional<ObjectId> device_named(const std::string& name) const;

  // Process objects (ids from 1000 on).
  ObjectId add_process(std::int32_t pid, std::optional<std::string> bundle_id);
  void remove_process(ObjectId process);
  // Starts or stops the process's input on `device` (absent: the default
  // input, else the first device).
  void set_process_input(ObjectId process, bool running, std::optional<ObjectId> device = std::nullopt);
  std::optional<ObjectId> process_for_pid(std::int32_t pid) const;

  // Failures (0 clears one).
  void fail_device_list(Status status);
  void fail_process_list(Status status);
  void fail_read(ObjectId object, Selector selector, Status status);
  void fail_add_listener(ObjectId object, Selector selector, Status status);
  // Called at the start of every read, outside the lock.
  void set_read_hook(std::function<void(ObjectId object, Selector selector)> hook);

  // Calls the listeners of (object, selector) as a change would.
  void notify(ObjectId object, Selector selector);
  // Threads dispatch: waits for every listener call started so far.
  void settle();
  std::vector<Registration> registrations() const;
  // Listener calls made so far.
  std::size_t listener_calls() const;

  std::string backend_name() const override { return "simulated"; }
  Status add_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                               void* client_data) override;
  Status remove_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                                  void* client_data) override;
  std::size_t registered_listeners() const override;
  Status device_ids(std::vector<ObjectId>& ids) override;
  Status input_stream_channels(ObjectId device, std::vector<std::uint32_t>& channels) override;
  Status running_somewhere(ObjectId device, std::uint32_t& running) override;
  Status process_objects(std::vector<ObjectId>& ids) override;
  Status process_running_input(ObjectId process, std::uint32_t& running) override;
  Status process_pid(ObjectId process, std::int32_t& pid) override;
  Status process_bundle_id(ObjectId process, std::optional<std::string>& bundle_id) override;

 private:
  struct Device {
    std::string name;
    std::uint32_t input_channels = 1;
    bool running = false;
  };
  struct Process {
    std::int32_t pid = 0;
    std::optional<std::string> bundle_id;
    std::optional<ObjectId> input_device;  // set while running input
  };
  bool device_running_locked(ObjectId device) const;
  Status fault_locked(ObjectId object, Selector selector) const;
  void hook(ObjectId object, Selector selector);
  // Collects the changes of 'gone' since `before` and notifies them.
  void notify_running_changes(const std::map<ObjectId, bool>& before);
  std::map<ObjectId, bool> running_snapshot_locked() const;
  void dispatch(std::vector<Registration> calls);
  bool still_registered(const Registration& registration) const;

  const Dispatch dispatch_;
  mutable std::mutex mutex_;
  std::vector<std::pair<ObjectId, Device>> devices_;
  std::map<ObjectId, Process> processes_;
  std::optional<ObjectId> default_input_;
  ObjectId next_device_ = 100;
  ObjectId next_process_ = 1000;
  Status device_list_fault_ = 0;
  Status process_list_fault_ = 0;
  std::map<std::pair<ObjectId, Selector>, Status> read_faults_;
  std::map<std::pair<ObjectId, Selector>, Status> add_faults_;
  std::vector<Registration> registrations_;
  std::function<void(ObjectId, Selector)> hook_;
  std::size_t calls_ = 0;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace palvren::platform::audio_devices
