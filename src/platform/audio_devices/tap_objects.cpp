/*
 * Keeps the tables of taps, aggregate devices and IO procedures, and connects a started device to
 * a stream supplied by the backend. The working order is tap, aggregate device naming the tap's
 * uuid, IO procedure, then start, and each step looks up what an earlier one recorded. One mutex
 * guards the tables; a stream leaving them is moved out under the lock and destroyed after its
 * release. The faults a test sets make the matching step fail or change its result.
 */
#include "platform/audio_devices/tap_objects.hpp"

#include <random>

#include <fmt/format.h>

namespace palvren::platform::audio_devices {
namespace {

// Forms a random version 4 UUID from two 64-bit draws. The literal 4 is the version digit, and
// 0x8000 over 14 bits of b makes the fourth group start with 8, 9, A or B. The engine is static,
// so the lock keeps concurrent callers from corrupting its state.
std::string new_uuid() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  const std::uint64_t a = engine();
  const std::uint64_t b = engine();
  return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

}  // namespace

// Replaces the whole set, so a fault left out of the new value is cleared. A stream already
// running keeps its buffer layout, because device_start reads non_interleaved once.
void TapObjects::set_tap_faults(TapFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

TapFaults TapObjects::tap_faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<TapDescription> TapObjects::created_taps() const {
  std::lock_guard lock(mutex_);
  return created_;
}

tl::expected<ProcessTap, Status> TapObjects::create_process_tap(const TapDescription& description) {
  std::lock_guard lock(mutex_);
  if (faults_.refuse_tap) return tl::make_unexpected(kStatusUnsupported);
  if (faults_.refuse_exclusion && !description.processes.empty()) return tl::make_unexpected(kStatusIllegalOperation);
  // Nothing is recorded for id 0: the uuid returned here matches no tap, so an aggregate device
  // built on it fails with kStatusBadObject.
  if (faults_.zero_tap_id) return ProcessTap{0, new_uuid()};
  const ObjectId id = next_object_++;
  Tap tap{description, new_uuid()};
  taps_.emplace(id, tap);
  // This history is kept apart from taps_, so destroying a tap does not shorten it.
  created_.push_back(description);
  return ProcessTap{id, tap.uuid};
}

Status TapObjects::destroy_process_tap(ObjectId tap) {
  std::lock_guard lock(mutex_);
  return taps_.erase(tap) == 1 ? kStatusOk : kStatusBadObject;
}

// Describes interleaved 32-bit float samples: a tap with 2 channels has 4 * 2 = 8 bytes per frame,
// and a packet is one frame.
std::optional<media::StreamDescription> TapObjects::tap_format(ObjectId tap) {
  std::lock_guard lock(mutex_);
  auto it = taps_.find(tap);
  if (it == taps_.end() || faults_.fail_format_query) return std::nullopt;
  media::StreamDescription d;
  d.sample_rate = 48000.0;
  d.format_id = media::kFormatLinearPcm;
  d.format_flags = media::kFormatFlagIsFloat | media::kFormatFlagIsPacked;
  d.channels_per_frame = it->second.description.channels;
  d.bits_per_channel = 32;
  d.bytes_per_frame = 4 * d.channels_per_frame;
  d.bytes_per_packet = d.bytes_per_frame;
  d.frames_per_packet = 1;
  return d;
}

tl::expected<ObjectId, Status> TapObjects::create_aggregate_device(const AggregateDescription& description) {
  std::lock_guard lock(mutex_);
  if (faults_.refuse_aggregate) return tl::make_unexpected(kStatusUnspecified);
  for (const auto& [id, aggregate] : aggregates_) {
    if (aggregate.description.uid == description.uid) return tl::make_unexpected(kStatusIllegalOperation);
  }
  // 0 can mean "not found" because object ids count up from 100. The uuid is resolved to an id
  // once, here, and device_start later uses that id.
  ObjectId tap = 0;
  for (const auto& [id, t] : taps_) {
    if (t.uuid == description.tap_uuid) tap = id;
  }
  if (tap == 0) return tl::make_unexpected(kStatusBadObject);
  const ObjectId id = next_object_++;
  aggregates_.emplace(id, Aggregate{description, tap, {}});
  return id;
}

Status TapObjects::destroy_aggregate_device(ObjectId device) {
  std::unique_lock lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kStatusBadObject;
  // Moving the aggregate out lets its streams be destroyed without the mutex. A stream's
  // destructor waits out its cycles, and a cycle that calls into this object needs the same mutex.
  Aggregate gone = std::move(it->second);
  aggregates_.erase(it);
  lock.unlock();
  return kStatusOk;  // streams of `gone` end here, outside the lock
}

// Leaves rate untouched on failure. system_rate() is virtual and runs after the lock is released,
// so an override may lock this object's mutex, for instance through tap_faults().
Status TapObjects::nominal_sample_rate(ObjectId device, double& rate) {
  {
    std::lock_guard lock(mutex_);
    if (!aggregates_.contains(device) || faults_.fail_rate_query) return kStatusBadObject;
  }
  rate = system_rate();
  return kStatusOk;
}

tl::expected<IoProcId, Status> TapObjects::create_io_proc(ObjectId device, IoProc proc, void* client_data) {
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return tl::make_unexpected(kStatusBadObject);
  if (faults_.refuse_io_proc || proc == nullptr) return tl::make_unexpected(kStatusUnspecified);
  const IoProcId id = next_proc_++;
  it->second.procs.emplace(id, Proc{proc, client_data, nullptr});
  return id;
}

Status TapObjects::destroy_io_proc(ObjectId device, IoProcId proc) {
  std::unique_lock lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kStatusBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kStatusBadObject;
  // Declared after the lock and destroyed on return, once the mutex is free. After that the stream
  // makes no more calls with this procedure's client data.
  std::unique_ptr<SystemStream> stream = std::move(p->second.stream);
  it->second.procs.erase(p);
  lock.unlock();
  return kStatusOk;
}

// Opens the stream in three steps: copy what it needs under the lock, open without the lock, then
// lock again and attach the stream. Starting a procedure that already has a stream succeeds and
// changes nothing.
Status TapObjects::device_start(ObjectId device, IoProcId proc) {
  std::unique_lock lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kStatusBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kStatusBadObject;
  if (p->second.stream) return kStatusOk;
  if (faults_.refuse_device_start) return kStatusUnspecified;
  // If the tap was destroyed after the aggregate device was made, the stream opens with 2
  // channels.
  const std::uint32_t channels = taps_.contains(it->second.tap) ? taps_.at(it->second.tap).description.channels : 2;
  const bool split = faults_.non_interleaved;
  IoProc fn = p->second.proc;
  void* client = p->second.client_data;
  lock.unlock();

  CycleSink cycle;
  if (!split) {
    cycle = [fn, client](std::span<const AudioBuffer> buffers) { fn(buffers, client); };
  } else {
    // One buffer per channel, as a device that delivers planes does.
    cycle = [fn, client, planes = std::vector<std::vector<float>>()](std::span<const AudioBuffer> buffers) mutable {
      if (buffers.empty() || buffers[0].channels == 0) return fn(buffers, client);
      const AudioBuffer& in = buffers[0];
      const std::size_t ch = in.channels;
      const std::size_t frames = in.byte_size / 4 / ch;
      planes.resize(ch);
      std::vector<AudioBuffer> list(ch);
      const auto* src = static_cast<const float*>(in.data);
      for (std::size_t c = 0; c < ch; ++c) {
        planes[c].resize(frames);
        for (std::size_t f = 0; f < frames; ++f) planes[c][f] = src[f * ch + c];
        list[c] = AudioBuffer{1, static_cast<std::uint32_t>(frames * 4), planes[c].data(), in.host_time_ns};
      }
      fn(list, client);
    };
  }
  auto stream = open_system_stream(channels, system_rate(), std::move(cycle));
  if (!stream) return stream.error();

  lock.lock();
  // The device or the procedure may have been destroyed while the lock was released, so the old
  // iterators cannot be used and both are looked up again.
  it = aggregates_.find(device);
  if (it == aggregates_.end() || !it->second.procs.contains(proc)) return kStatusBadObject;
  it->second.procs.at(proc).stream = std::move(*stream);
  return kStatusOk;
}

// The procedure stays registered and can be started again. Stopping one that is not running has no
// stream to destroy and still returns kStatusOk.
Status TapObjects::device_stop(ObjectId device, IoProcId proc) {
  std::unique_lock lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kStatusBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kStatusBadObject;
  std::unique_ptr<SystemStream> stream = std::move(p->second.stream);
  lock.unlock();
  stream.reset();  // no cycle runs once this returns
  return kStatusOk;
}

void TapObjects::release_all() {
  // Swapped out so the streams end when this local map is destroyed, after the inner block has
  // released the mutex.
  std::map<ObjectId, Aggregate> aggregates;
  {
    std::lock_guard lock(mutex_);
    aggregates.swap(aggregates_);
    taps_.clear();
  }
}

// A started procedure counts twice, once for itself and once for its stream. One tap, one
// aggregate device with one started procedure and one session give 1 + 1 + 2 + 1 = 5.
std::size_t TapObjects::live_objects() const {
  std::lock_guard lock(mutex_);
  std::size_t n = taps_.size() + aggregates_.size() + *sessions_;
  for (const auto& [id, aggregate] : aggregates_) {
    for (const auto& [pid, proc] : aggregate.procs) n += 1 + (proc.stream ? 1 : 0);
  }
  return n;
}

}  // namespace palvren::platform::audio_devices
