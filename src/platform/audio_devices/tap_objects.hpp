#pragma once
// The bookkeeping of process taps, aggregate devices and IO procedures that
// both backends share. A backend supplies the stream that feeds a running
// aggregate device; this class owns the objects and counts them.

#include <atomic>
#include <map>
#include <mutex>

#include "platform/audio_devices/audio_devices.hpp"

namespace palvren::platform::audio_devices {

// Failures a test can ask the simulated backend for, one per step.
struct TapFaults {
  bool refuse_exclusion = false;    // a tap that leaves processes out
  bool refuse_tap = false;          // every tap
  bool zero_tap_id = false;         // creation "succeeds" with id 0
  bool refuse_aggregate = false;
  bool refuse_io_proc = false;
  bool refuse_device_start = false;
  bool fail_rate_query = false;
  bool fail_format_query = false;
  bool non_interleaved = false;     // deliver one buffer per channel
};

class TapObjects : public AudioDevices {
 public:
  tl::expected<ProcessTap, Status> create_process_tap(const TapDescription& description) override;
  Status destroy_process_tap(ObjectId tap) override;
  std::optional<media::StreamDescription> tap_format(ObjectId tap) override;
  tl::expected<ObjectId, Status> create_aggregate_device(const AggregateDescription& description) override;
  Status destroy_aggregate_device(ObjectId device) override;
  Status nominal_sample_rate(ObjectId device, double& rate) override;
  tl::expected<IoProcId, Status> create_io_proc(ObjectId device, IoProc proc, void* client_data) override;
  Status destroy_io_proc(ObjectId device, IoProcId proc) override;
  Status device_start(ObjectId device, IoProcId proc) override;
  Status device_stop(ObjectId device, IoProcId proc) override;
  std::size_t live_objects() const override;

  void set_tap_faults(TapFaults faults);
  // The descriptions of the taps created so far, oldest first.
  std::vector<TapDescription> created_taps() const;

  // Feeds one running device: calls `cycle` on the IO thread for every
  // cycle until destroyed; no call runs once the destructor returns.
  class SystemStream {
   public:
    virtual ~SystemStream() = default;
  };
  using CycleSink = std::function<void(std::span<const AudioBuffer>)>;

 protected:
  virtual tl::expected<std::unique_ptr<SystemStream>, Status> open_system_stream(std::uint32_t channels,
                                                                                 double sample_rate,
                                                                                 CycleSink cycle) = 0;

  // Destroys every object left (a backend's destructor calls it first).
  void release_all();
  // The nominal rate of the system output that taps hear.
  virtual double system_rate() const { return 48000.0; }
  // Capture sessions count themselves here.
  std::shared_ptr<std::atomic<std::size_t>> session_count() const { return sessions_; }
  TapFaults tap_faults() const;

 private:
  struct Tap {
    TapDescription description;
    std::string uuid;
  };
  struct Proc {
    IoProc proc = nullptr;
    void* client_data = nullptr;
    std::unique_ptr<SystemStream> stream;  // present while started
  };
  struct Aggregate {
    AggregateDescription description;
    ObjectId tap = 0;
    std::map<IoProcId, Proc> procs;
  };

  mutable std::mutex mutex_;
  TapFaults faults_;
  ObjectId next_object_ = 100;
  IoProcId next_proc_ = 1;
  std::map<ObjectId, Tap> taps_;
  std::map<ObjectId, Aggregate> aggregates_;
  std::vector<TapDescription> created_;
  std::shared_ptr<std::atomic<std::size_t>> sessions_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Counts one live capture session for as long as it exists.
class SessionToken {
 public:
  explicit SessionToken(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  ~SessionToken() { --*count_; }
  SessionToken(const SessionToken&) = delete;
  SessionToken& operator=(const SessionToken&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace palvren::platform::audio_devices
