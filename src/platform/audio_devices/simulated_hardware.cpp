/*
 * Keeps in-memory tables of audio devices, processes and property listeners and answers property
 * queries from them, with failures that can be set in advance. A change edits the tables under
 * mutex_, copies the registrations it concerns, releases the lock and hands the copies to
 * dispatch(), which calls them inline or on threads of their own. Whether a device runs is derived
 * from its own flag and the processes' inputs, so those changes compare a snapshot taken before
 * with one taken after. Queries run the read hook first, then look for a fault, then read the
 * tables. settle() waits for the listener threads.
 */
#include "platform/audio_devices/simulated_hardware.hpp"

#include <algorithm>

namespace palvren::platform::audio_devices {
namespace {

// All five fields make up a registration's identity, so the same proc with other client data is a
// separate registration.
bool same(const SimulatedAudioHardware::Registration& r, ObjectId object, const PropertyAddress& address,
          PropertyListenerProc proc, void* data) {
  return r.object == object && r.address.selector == address.selector && r.address.scope == address.scope &&
         r.address.element == address.element && r.proc == proc && r.client_data == data;
}

}  // namespace

SimulatedAudioHardware::SimulatedAudioHardware(Dispatch dispatch) : dispatch_(dispatch) {}

// Listener threads use this object's mutex and tables, so they must be joined before the members
// are destroyed.
SimulatedAudioHardware::~SimulatedAudioHardware() { settle(); }

// Ids come from a counter and are not reused after a removal, so an old id cannot come to mean a
// newer device.
ObjectId SimulatedAudioHardware::add_device(std::string name, std::uint32_t input_channels) {
  ObjectId id = 0;
  std::vector<Registration> calls;
  {
    std::lock_guard lock(mutex_);
    id = next_device_++;
    devices_.emplace_back(id, Device{std::move(name), input_channels, false});
    for (const auto& r : registrations_) {
      if (r.object == kSystemObject && r.address.selector == kPropertyDevices) calls.push_back(r);
    }
  }
  dispatch(std::move(calls));
  return id;
}

// An unknown id still notifies the device-list listeners. Registrations on the removed device
// itself stay in the table until they are removed one by one.
void SimulatedAudioHardware::remove_device(ObjectId device) {
  std::vector<Registration> calls;
  bool default_changed = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& d) { return d.first == device; });
    // A process that captured from this device stops counting as running input; it is not moved to
    // another device.
    for (auto& [id, process] : processes_) {
      if (process.input_device == device) process.input_device.reset();
    }
    // The default is left empty rather than passed to a remaining device, and its listeners are
    // called only in this case.
    if (default_input_ == device) {
      default_input_.reset();
      default_changed = true;
    }
    for (const auto& r : registrations_) {
      if (r.object != kSystemObject) continue;
      if (r.address.selector == kPropertyDevices ||
          (default_changed && r.address.selector == kPropertyDefaultInputDevice)) {
        calls.push_back(r);
      }
    }
  }
  dispatch(std::move(calls));
}

// Listeners are called even when the value is unchanged, and the id is not checked against the
// device table.
void SimulatedAudioHardware::set_default_input(std::optional<ObjectId> device) {
  {
    std::lock_guard lock(mutex_);
    default_input_ = device;
  }
  notify(kSystemObject, kPropertyDefaultInputDevice);
}

std::optional<ObjectId> SimulatedAudioHardware::default_input() const {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::optional<ObjectId> SimulatedAudioHardware::device_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) {
    if (device.name == name) return id;
  }
  return std::nullopt;
}

// The caller holds mutex_, as for the other functions ending in _locked.
std::map<ObjectId, bool> SimulatedAudioHardware::running_snapshot_locked() const {
  std::map<ObjectId, bool> out;
  for (const auto& [id, device] : devices_) out[id] = device_running_locked(id);
  return out;
}

// A device runs when its own flag is set or at least one process captures from it. An unknown id
// gives false, so callers that must tell it from an idle device check for it themselves.
bool SimulatedAudioHardware::device_running_locked(ObjectId device) const {
  for (const auto& [id, d] : devices_) {
    if (id != device) continue;
    if (d.running) return true;
    return std::any_of(processes_.begin(), processes_.end(),
                       [&](const auto& p) { return p.second.input_device == device; });
  }
  return false;
}

// Call without mutex_ held, with the snapshot taken before the change. With two processes on one
// device, removing the first leaves it true before and after, so nobody is called; removing the
// second turns true into false and its listeners run.
void SimulatedAudioHardware::notify_running_changes(const std::map<ObjectId, bool>& before) {
  std::vector<Registration> calls;
  {
    std::lock_guard lock(mutex_);
    const auto after = running_snapshot_locked();
    for (const auto& [id, running] : after) {
      auto it = before.find(id);
      // A device missing from the earlier snapshot counts as changed; one that has since gone is
      // not in the later snapshot and is not reported.
      if (it != before.end() && it->second == running) continue;
      for (const auto& r : registrations_) {
        if (r.object == id && r.address.selector == kPropertyRunningSomewhere) calls.push_back(r);
      }
    }
  }
  dispatch(std::move(calls));
}

// Clearing the flag does not make the device idle while a process still captures from it, and then
// no listener is called.
void SimulatedAudioHardware::set_device_running(ObjectId device, bool running) {
  std::map<ObjectId, bool> before;
  {
    std::lock_guard lock(mutex_);
    before = running_snapshot_locked();
    for (auto& [id, d] : devices_) {
      if (id == device) d.running = running;
    }
  }
  notify_running_changes(before);
}

ObjectId SimulatedAudioHardware::add_process(std::int32_t pid, std::optional<std::string> bundle_id) {
  std::lock_guard lock(mutex_);
  const ObjectId id = next_process_++;
  processes_[id] = Process{pid, std::move(bundle_id), std::nullopt};
  return id;
}

void SimulatedAudioHardware::remove_process(ObjectId process) {
  std::map<ObjectId, bool> before;
  {
    std::lock_guard lock(mutex_);
    before = running_snapshot_locked();
    processes_.erase(process);
  }
  notify_running_changes(before);
}

// Starting a process that already captures moves it to the chosen device, which can change the
// state of both devices. An unknown process changes nothing and notifies nobody.
void SimulatedAudioHardware::set_process_input(ObjectId process, bool running, std::optional<ObjectId> device) {
  std::map<ObjectId, bool> before;
  {
    std::lock_guard lock(mutex_);
    before = running_snapshot_locked();
    auto it = processes_.find(process);
    if (it == processes_.end()) return;
    if (!running) {
      it->second.input_device.reset();
    } else {
      // Without a given device the default is used, then the earliest added one still present.
      // With devices 5 and 6 and default 6 this picks 6; without a default it picks 5; with no
      // devices the process stays not running.
      if (!device) device = default_input_;
      if (!device && !devices_.empty()) device = devices_.front().first;
      it->second.input_device = device;
    }
  }
  notify_running_changes(before);
}

std::optional<ObjectId> SimulatedAudioHardware::process_for_pid(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, p] : processes_) {
    if (p.pid == pid) return id;
  }
  return std::nullopt;
}

// The fault stays in force for every later device_ids() call until it is set to 0.
void SimulatedAudioHardware::fail_device_list(Status status) {
  std::lock_guard lock(mutex_);
  device_list_fault_ = status;
}

void SimulatedAudioHardware::fail_process_list(Status status) {
  std::lock_guard lock(mutex_);
  process_list_fault_ = status;
}

// Status 0 clears the fault. The device and process lists do not consult this table; they have
// their own faults.
void SimulatedAudioHardware::fail_read(ObjectId object, Selector selector, Status status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    read_faults_.erase({object, selector});
  } else {
    read_faults_[{object, selector}] = status;
  }
}

void SimulatedAudioHardware::fail_add_listener(ObjectId object, Selector selector, Status status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    add_faults_.erase({object, selector});
  } else {
    add_faults_[{object, selector}] = status;
  }
}

void SimulatedAudioHardware::set_read_hook(std::function<void(ObjectId, Selector)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// The hook is copied and run without the lock, so it can change the tables or replace itself in
// the middle of a query, and the query then sees the changed state.
void SimulatedAudioHardware::hook(ObjectId object, Selector selector) {
  std::function<void(ObjectId, Selector)> h;
  {
    std::lock_guard lock(mutex_);
    h = hook_;
  }
  if (h) h(object, selector);
}

Status SimulatedAudioHardware::fault_locked(ObjectId object, Selector selector) const {
  auto it = read_faults_.find({object, selector});
  return it == read_faults_.end() ? kStatusOk : it->second;
}

// Only object and selector are matched; the scope and element a listener registered with are
// ignored here.
void SimulatedAudioHardware::notify(ObjectId object, Selector selector) {
  std::vector<Registration> calls;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
      if (r.object == object && r.address.selector == selector) calls.push_back(r);
    }
  }
  dispatch(std::move(calls));
}

bool SimulatedAudioHardware::still_registered(const Registration& registration) const {
  std::lock_guard lock(mutex_);
  return std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return same(r, registration.object, registration.address, registration.proc, registration.client_data);
  });
}

// Must be called without mutex_ held, because each call takes it again.
void SimulatedAudioHardware::dispatch(std::vector<Registration> calls) {
  for (auto& call : calls) {
    // The registration is captured by value, since a thread may run after this loop and its vector
    // are gone.
    auto run = [this, call] {
      // A registration removed since the change was seen is not called.
      if (!still_registered(call)) return;
      {
        // The lock covers only the counter, so that the listener can query or change the hardware
        // from within its call.
        std::lock_guard lock(mutex_);
        ++calls_;
      }
      call.proc(call.object, 1, &call.address, call.client_data);
    };
    if (dispatch_ == Dispatch::Inline) {
      run();
    } else {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(run);
    }
  }
}

// Not to be called from a listener's thread, which could end up joining itself.
void SimulatedAudioHardware::settle() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      // Taking the threads out first lets a running listener start more of them without waiting
      // for threads_mutex_ while it is being joined. If one listener thread starts two others, the
      // first round joins one, the second joins two and the third finds none and returns.
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

std::vector<SimulatedAudioHardware::Registration> SimulatedAudioHardware::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::size_t SimulatedAudioHardware::listener_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Status SimulatedAudioHardware::add_property_listener(ObjectId object, const PropertyAddress& address,
                                                     PropertyListenerProc proc, void* client_data) {
  std::lock_guard lock(mutex_);
  if (proc == nullptr) return kStatusIllegalOperation;
  // A set fault wins over the checks below, so it also applies to an object that does not exist.
  if (auto it = add_faults_.find({object, address.selector}); it != add_faults_.end()) return it->second;
  // Only the system object and present devices accept listeners; a process id is refused as a bad
  // object.
  const bool known = object == kSystemObject || std::any_of(devices_.begin(), devices_.end(),
                                                            [&](const auto& d) { return d.first == object; });
  if (!known) return kStatusBadObject;
  for (const auto& r : registrations_) {
    if (same(r, object, address, proc, client_data)) return kStatusIllegalOperation;
  }
  registrations_.push_back(Registration{object, address, proc, client_data});
  return kStatusOk;
}

// The device need not exist any more, so a listener can still be removed after its device was
// unplugged.
Status SimulatedAudioHardware::remove_property_listener(ObjectId object, const PropertyAddress& address,
                                                        PropertyListenerProc proc, void* client_data) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const Registration& r) { return same(r, object, address, proc, client_data); });
  if (it == registrations_.end()) return kStatusBadObject;
  registrations_.erase(it);
  return kStatusOk;
}

std::size_t SimulatedAudioHardware::registered_listeners() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

Status SimulatedAudioHardware::device_ids(std::vector<ObjectId>& ids) {
  hook(kSystemObject, kPropertyDevices);
  std::lock_guard lock(mutex_);
  // On failure the caller's vector is left as it was.
  if (device_list_fault_ != 0) return device_list_fault_;
  ids.clear();
  for (const auto& [id, d] : devices_) ids.push_back(id);
  return kStatusOk;
}

Status SimulatedAudioHardware::input_stream_channels(ObjectId device, std::vector<std::uint32_t>& channels) {
  hook(device, kPropertyStreamConfiguration);
  std::lock_guard lock(mutex_);
  // This test relies on kStatusOk being zero: any other status ends the read.
  if (auto s = fault_locked(device, kPropertyStreamConfiguration)) return s;
  for (const auto& [id, d] : devices_) {
    if (id != device) continue;
    channels.clear();
    // All input channels are reported as one stream: 2 channels give {2}. A device without input
    // gives an empty list and still succeeds.
    if (d.input_channels > 0) channels.push_back(d.input_channels);
    return kStatusOk;
  }
  return kStatusBadObject;
}

Status SimulatedAudioHardware::running_somewhere(ObjectId device, std::uint32_t& running) {
  hook(device, kPropertyRunningSomewhere);
  std::lock_guard lock(mutex_);
  if (auto s = fault_locked(device, kPropertyRunningSomewhere)) return s;
  // Without this check an unknown device would be reported as idle.
  if (std::none_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.first == device; })) {
    return kStatusBadObject;
  }
  running = device_running_locked(device) ? 1 : 0;
  return kStatusOk;
}

Status SimulatedAudioHardware::process_objects(std::vector<ObjectId>& ids) {
  hook(kSystemObject, kPropertyProcessObjectList);
  std::lock_guard lock(mutex_);
  if (process_list_fault_ != 0) return process_list_fault_;
  ids.clear();
  for (const auto& [id, p] : processes_) ids.push_back(id);
  return kStatusOk;
}

Status SimulatedAudioHardware::process_running_input(ObjectId process, std::uint32_t& running) {
  hook(process, kPropertyProcessIsRunningInput);
  std::lock_guard lock(mutex_);
  if (auto s = fault_locked(process, kPropertyProcessIsRunningInput)) return s;
  auto it = processes_.find(process);
  if (it == processes_.end()) return kStatusBadObject;
  running = it->second.input_device ? 1 : 0;
  return kStatusOk;
}

Status SimulatedAudioHardware::process_pid(ObjectId process, std::int32_t& pid) {
  hook(process, kPropertyProcessPid);
  std::lock_guard lock(mutex_);
  if (auto s = fault_locked(process, kPropertyProcessPid)) return s;
  auto it = processes_.find(process);
  if (it == processes_.end()) return kStatusBadObject;
  pid = it->second.pid;
  return kStatusOk;
}

Status SimulatedAudioHardware::process_bundle_id(ObjectId process, std::optional<std::string>& bundle_id) {
  hook(process, kPropertyProcessBundleId);
  std::lock_guard lock(mutex_);
  if (auto s = fault_locked(process, kPropertyProcessBundleId)) return s;
  auto it = processes_.find(process);
  if (it == processes_.end()) return kStatusBadObject;
  // A process without a bundle id gives an empty optional and kStatusOk, not an error.
  bundle_id = it->second.bundle_id;
  return kStatusOk;
}

}  // namespace palvren::platform::audio_devices
