/*
 * Mirrors the recording side of a PulseAudio server and answers property queries from that mirror,
 * so they don't wait for the server. A server event leads to a read on the loop thread that chains
 * server info, sources and source outputs into pending_; finish_refresh() compares the result with
 * state_, swaps it in under mutex_ and queues what changed. The notifier thread then calls the
 * registered listeners with mutex_ released. The first read happens inside start() and reports no
 * changes, because there is nothing to compare it with.
 */
#include "platform/audio_devices/pulse_hardware.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio_devices/pulse_connection.hpp"

namespace palvren::platform::audio_devices {
namespace {

// Process objects are this number plus the source-output index, so index 7 becomes 100007 and
// output_locked() subtracts it again. Device ids count up from 100.
constexpr ObjectId kFirstProcessObject = 100000;

struct Source {
  std::string name;
  std::uint32_t channels = 0;
  bool running = false;
  bool monitor = false;
};

struct Output {
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  // Empty when the client gave no process id or one that is not a positive whole number.
  std::optional<std::int32_t> pid;
  std::optional<std::string> name;
};

struct State {
  std::map<std::uint32_t, Source> sources;  // by source index
  std::map<std::uint32_t, Output> outputs;  // by source-output index
  std::optional<std::string> default_source;
};

class PulseHardware final : public AudioHardware, public std::enable_shared_from_this<PulseHardware> {
 public:
  PulseHardware(std::string application, std::shared_ptr<process_table::ProcessTable> processes)
      : application_(std::move(application)), processes_(std::move(processes)) {}

  // Both threads have to end here, before any member goes. Members are destroyed in reverse order,
  // so connection_ would outlast state_, mutex_ and refresh_, and a late loop callback would use
  // them after their end.
  ~PulseHardware() override {
    notifier_.stop();
    connection_.close();
  }

  tl::expected<void, std::string> start() {
    auto connected = connection_.connect(
        application_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        &PulseHardware::on_event, this, [this] {
          // connect() holds the loop lock here, and wait_until() gives it up while asleep so that
          // the read's callbacks can run. The wait ends when first_done_ is set, when a step could
          // not be started or when the context fails, and only the first counts as success.
          refresh_.begin();
          return connection_.wait_until([this] { return first_done_ || !refresh_.in_flight(); }) && first_done_;
        });
    if (!connected) return connected;
    notifier_.start([this](const Change& change) { deliver(change); });
    return {};
  }

  std::string backend_name() const override { return "pulse"; }

  Status add_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                               void* data) override {
    std::lock_guard lock(mutex_);
    if (proc == nullptr) return kStatusIllegalOperation;
    // A listener goes on the system object or on an id already given to a source name, even one
    // now unplugged; process objects are refused.
    if (object != kSystemObject && !id_of_object_locked(object)) return kStatusBadObject;
    for (const auto& r : registrations_) {
      if (r.object == object && r.address == address && r.proc == proc && r.data == data) return kStatusIllegalOperation;
    }
    registrations_.push_back({object, address, proc, data});
    return kStatusOk;
  }
  Status remove_property_listener(ObjectId object, const PropertyAddress& address, PropertyListenerProc proc,
                                  void* data) override {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
      return r.object == object && r.address == address && r.proc == proc && r.data == data;
    });
    if (it == registrations_.end()) return kStatusBadObject;
    registrations_.erase(it);
    return kStatusOk;
  }
  std::size_t registered_listeners() const override {
    std::lock_guard lock(mutex_);
    return registrations_.size();
  }

  Status device_ids(std::vector<ObjectId>& ids) override {
    std::lock_guard lock(mutex_);
    ids.clear();
    for (const auto& [index, source] : state_.sources) {
      if (!source.monitor) ids.push_back(device_id_locked(source.name));
    }
    return kStatusOk;
  }
  Status input_stream_channels(ObjectId device, std::vector<std::uint32_t>& channels) override {
    std::lock_guard lock(mutex_);
    const Source* source = source_locked(device);
    if (source == nullptr) return kStatusBadObject;
    // One stream per device; a monitor is reported with no input channels rather than as an error.
    channels.assign(1, source->monitor ? 0 : source->channels);
    return kStatusOk;
  }
  Status running_somewhere(ObjectId device, std::uint32_t& running) override {
    std::lock_guard lock(mutex_);
    const Source* source = source_locked(device);
    if (source == nullptr) return kStatusBadObject;
    running = source->running ? 1 : 0;
    return kStatusOk;
  }
  Status process_objects(std::vector<ObjectId>& ids) override {
    std::lock_guard lock(mutex_);
    ids.clear();
    for (const auto& [index, output] : state_.outputs) {
      auto source = state_.sources.find(output.source);
      // A corked output is paused, and the source it names may be absent from the same read;
      // neither is listed, nor is one that records a monitor.
      if (output.corked || source == state_.sources.end() || source->second.monitor) continue;
      if (!output.pid || !processes_ || !processes_->process_exists(*output.pid)) continue;
      ids.push_back(kFirstProcessObject + index);
    }
    return kStatusOk;
  }
  Status process_running_input(ObjectId process, std::uint32_t& running) override {
    std::lock_guard lock(mutex_);
    const Output* output = output_locked(process);
    if (output == nullptr) return kStatusBadObject;
    // A corked output still answers here with 0, although process_objects() leaves it out.
    running = output->corked ? 0 : 1;
    return kStatusOk;
  }
  Status process_pid(ObjectId process, std::int32_t& pid) override {
    std::lock_guard lock(mutex_);
    const Output* output = output_locked(process);
    if (output == nullptr || !output->pid) return kStatusBadObject;
    pid = *output->pid;
    return kStatusOk;
  }
  Status process_bundle_id(ObjectId process, std::optional<std::string>& bundle_id) override {
    std::optional<std::int32_t> pid;
    {
      std::lock_guard lock(mutex_);
      const Output* output = output_locked(process);
      if (output == nullptr) return kStatusBadObject;
      // Copied out so that the process table lookup runs without mutex_ held.
      pid = output->pid;
    }
    bundle_id = pid && processes_ ? processes_->bundle_id_for_pid(*pid) : std::nullopt;
    return kStatusOk;
  }

 private:
  using Change = std::pair<ObjectId, Selector>;
  struct Registration {
    ObjectId object;
    PropertyAddress address;
    PropertyListenerProc proc;
    void* data;
  };

  // Device ids stay with a source name for the life of the backend.
  ObjectId device_id_locked(const std::string& name) {
    // try_emplace leaves a known name alone. The first name gets 100 and the second 101; if the
    // first is unplugged and comes back under a new source index, it is 100 again.
    auto [it, inserted] = device_ids_.try_emplace(name, next_device_);
    if (inserted) ++next_device_;
    return it->second;
  }
  std::optional<std::string> id_of_object_locked(ObjectId object) const {
    for (const auto& [name, id] : device_ids_) {
      if (id == object) return name;
    }
    return std::nullopt;
  }
  // Goes from id to name to source, because the source index may change while the name stays. Null
  // for an id never given out or a source now gone. The pointer is good only while mutex_ is held,
  // since finish_refresh() replaces state_.
  const Source* source_locked(ObjectId device) const {
    auto name = id_of_object_locked(device);
    if (!name) return nullptr;
    for (const auto& [index, source] : state_.sources) {
      if (source.name == *name) return &source;
    }
    return nullptr;
  }
  const Output* output_locked(ObjectId process) const {
    if (process < kFirstProcessObject) return nullptr;
    auto it = state_.outputs.find(process - kFirstProcessObject);
    return it == state_.outputs.end() ? nullptr : &it->second;
  }

  // Loop thread (or under the loop lock): one refresh at a time; changes
  // during one ask for another.
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    // The event's type and index are not looked at; whatever changed, the whole state is read
    // again.
    static_cast<PulseHardware*>(self)->refresh_.changed();
  }
  bool begin_refresh() {
    // Drops what a read that broke off may have left behind.
    pending_ = {};
    pa_operation* op = pa_context_get_server_info(connection_.context(), &PulseHardware::on_server, this);
    if (op == nullptr) return false;
    pa_operation_unref(op);
    return true;
  }
  static void on_server(pa_context* c, const pa_server_info* info, void* self) {
    auto* h = static_cast<PulseHardware*>(self);
    if (info != nullptr && info->default_source_name != nullptr) h->pending_.default_source = info->default_source_name;
    if (pa_operation* op = pa_context_get_source_info_list(c, &PulseHardware::on_source, h)) {
      pa_operation_unref(op);
    } else {
      h->refresh_.failed();
      h->connection_.signal();  // a first read waits for it
    }
  }
  static void on_source(pa_context* c, const pa_source_info* info, int eol, void* self) {
    auto* h = static_cast<PulseHardware*>(self);
    // A nonzero eol ends the list and carries no source; the read then goes on to the source
    // outputs.
    if (eol != 0) {
      if (pa_operation* op = pa_context_get_source_output_info_list(c, &PulseHardware::on_output, h)) {
        pa_operation_unref(op);
      } else {
        h->refresh_.failed();
        h->connection_.signal();  // a first read waits for it
      }
      return;
    }
    if (info == nullptr || info->name == nullptr) return;
    Source source;
    source.name = info->name;
    source.channels = info->channel_map.channels;
    source.running = info->state == PA_SOURCE_RUNNING;
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    h->pending_.sources[info->index] = std::move(source);
  }
  static void on_output(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* h = static_cast<PulseHardware*>(self);
    if (eol != 0) {
      h->finish_refresh();
      return;
    }
    if (info == nullptr) return;
    Output output;
    output.source = info->source;
    output.corked = info->corked != 0;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      std::int32_t value = 0;
      const auto* end = pid + std::strlen(pid);
      // The whole text must be a number above zero: 1234 is taken, while 12a stops short of the
      // end and 0 or -5 fails the last test, leaving pid empty.
      if (auto [ptr, ec] = std::from_chars(pid, end, value); ec == std::errc{} && ptr == end && value > 0) {
        output.pid = value;
      }
    }
    if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) output.name = name;
    h->pending_.outputs[info->index] = std::move(output);
  }
  void finish_refresh() {
    std::vector<Change> changes;
    {
      std::lock_guard lock(mutex_);
      auto inputs = [&](const State& s) {
        std::vector<std::string> names;
        for (const auto& [i, src] : s.sources) {
          if (!src.monitor) names.push_back(src.name);
        }
        return names;
      };
      const bool first = !first_done_;
      if (!first) {
        // Names are compared in source-index order with monitors left out, so a new sink's monitor
        // reports nothing, while mic becoming mic and usb reports a change of the device list.
        if (inputs(state_) != inputs(pending_)) changes.emplace_back(kSystemObject, kPropertyDevices);
        if (state_.default_source != pending_.default_source) {
          changes.emplace_back(kSystemObject, kPropertyDefaultInputDevice);
        }
        for (const auto& [i, src] : pending_.sources) {
          if (src.monitor) continue;
          // Matched by name, as the index may differ. A source not seen before counts as not
          // running: one that appears already RUNNING reports a change, one that appears idle
          // doesn't.
          bool was = false;
          for (const auto& [j, old] : state_.sources) {
            if (old.name == src.name) was = old.running;
          }
          if (was != src.running) changes.emplace_back(device_id_locked(src.name), kPropertyRunningSomewhere);
        }
      }
      // Monitors get ids as well, so the numbers of the input devices may have gaps.
      for (const auto& [i, src] : pending_.sources) (void)device_id_locked(src.name);
      state_ = std::move(pending_);
      pending_ = {};
      first_done_ = true;
    }
    // Comes after pending_ has been moved out, because it may begin the next read, which clears
    // pending_. The signal after it wakes start() during the first read.
    refresh_.finished();
    connection_.signal();
    notifier_.push(std::move(changes));
  }

  // Notifier thread: the listeners of the change, each only while it is
  // still registered.
  void deliver(const Change& change) {
    const auto& [object, selector] = change;
    // Copied so that the listeners run without mutex_ and can query, add or remove registrations
    // themselves.
    std::vector<Registration> calls;
    {
      std::lock_guard state(mutex_);
      for (const auto& r : registrations_) {
        if (r.object == object && r.address.selector == selector) calls.push_back(r);
      }
    }
    for (auto& call : calls) {
      // Asked again before each call, since an earlier listener in this round may have removed
      // this one.
      bool registered = false;
      {
        std::lock_guard state(mutex_);
        registered = std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
          return r.object == call.object && r.address == call.address && r.proc == call.proc && r.data == call.data;
        });
      }
      if (registered) call.proc(call.object, 1, &call.address, call.data);
    }
  }

  const std::string application_;
  std::shared_ptr<process_table::ProcessTable> processes_;
  PulseConnection connection_;
  // Loop thread only (or under the loop lock).
  State pending_;
  RefreshGate refresh_{[this] { return begin_refresh(); }};

  // Guards state_, device_ids_ and registrations_ between the loop thread, the notifier thread and
  // callers.
  mutable std::mutex mutex_;
  State state_;
  bool first_done_ = false;
  std::map<std::string, ObjectId> device_ids_;
  ObjectId next_device_ = 100;
  std::vector<Registration> registrations_;

  NotifierThread<Change> notifier_;
};

}  // namespace

tl::expected<std::shared_ptr<AudioHardware>, std::string> connect_pulse_hardware(
    const std::string& application_name, std::shared_ptr<process_table::ProcessTable> processes) {
  auto hardware = std::make_shared<PulseHardware>(application_name, std::move(processes));
  // On failure the last reference goes here, and the destructor closes whatever connect() had
  // made.
  if (auto started = hardware->start(); !started) return tl::make_unexpected(started.error());
  return std::static_pointer_cast<AudioHardware>(hardware);
}

}  // namespace palvren::platform::audio_devices
