/*
 * Watches the input devices through hardware property callbacks and passes one boolean, whether a
 * microphone runs, to a receiver that waits on a given clock. A callback enters through the set of
 * live contexts, takes the device list, asks the hardware whether one of the devices runs and
 * sends the answer over the channel. A change of the device list or default input also moves the
 * per-device listeners before sending. Both channel ends share one ActivityState under one mutex.
 * Teardown bars new callbacks first, then waits briefly for those inside, and frees the context
 * only when none is left.
 */
#include "meeting_detector/mic_listener.hpp"

#include <chrono>
#include <thread>
#include <unordered_set>

#include "logging/log.hpp"

namespace palvren::meeting_detector {
namespace audio = platform::audio_devices;
namespace {

constexpr std::string_view kTarget = "macos::meeting_detector::mic_listener";

std::mutex g_kept_mutex;
// Allocated once and never freed, so the kept contexts are not destroyed during process exit while
// a callback may still be using one.
std::vector<std::unique_ptr<ListenerCtx>>& kept() {
  static auto* list = new std::vector<std::unique_ptr<ListenerCtx>>();
  return *list;
}

}  // namespace

// ---- waits ------------------------------------------------------------------------

void WaitMonitor::enter(rt::TimePoint deadline) {
  std::lock_guard lock(mutex_);
  waiting_ = true;
  deadline_ = deadline;
  ++sleeps_;
  cv_.notify_all();
}

// Notifies nobody, since wait_idle waits only for the mark to go up. A second call for the same
// wait is harmless: after the sender's destructor has cleared the mark, the receiver may clear it
// again.
void WaitMonitor::leave() {
  std::lock_guard lock(mutex_);
  waiting_ = false;
}

std::optional<rt::TimePoint> WaitMonitor::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return waiting_; })) return std::nullopt;
  return deadline_;
}

std::uint64_t WaitMonitor::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// The state shared by the two ends of a channel. clock and monitor are set once by
// activity_channel; the other fields are guarded by mutex. The monitor's own lock is taken inside
// this one and never the other way round, which rules out a deadlock between the two.
struct ActivityState {
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<WaitMonitor> monitor;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<bool> values;
  bool sender_alive = true;
  bool receiver_alive = true;
  // True while the receiver is blocked on cv. Whoever wakes it reads this to clear the monitor's
  // mark before the receiver has run again.
  bool receiver_waiting = false;
  std::uint64_t timer_generation = 0;  // the wait a fired timer belongs to
  bool timer_fired = false;
  bool interrupted = false;  // the wait in progress, or the next one, ends at once
};

namespace {

// A timer on the clock that wakes one wait of `state`.
rt::Clock::TimerId arm(const std::shared_ptr<ActivityState>& state, rt::TimePoint deadline, std::uint64_t generation) {
  // A weak reference, so a timer still pending does not keep an abandoned channel alive.
  std::weak_ptr<ActivityState> weak = state;
  return state->clock->schedule(deadline, [weak, generation](bool fired) {
    if (!fired) return;
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (s->timer_generation != generation) return;
    s->timer_fired = true;
    if (s->receiver_waiting && s->monitor) s->monitor->leave();
    s->cv.notify_all();
  });
}

}  // namespace

void sleep_until(rt::Clock& clock, const std::shared_ptr<WaitMonitor>& monitor, rt::TimePoint deadline) {
  if (clock.now() >= deadline) return;
  struct Sleep {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool entered = false;
  };
  // Shared with the timer callback, which may still be releasing the mutex when the sleeper has
  // already woken and returned.
  auto sleep = std::make_shared<Sleep>();
  // The timer is armed before the sleeper says it waits: whoever moves the
  // clock on that word must find the timer there to fire.
  const auto id = clock.schedule(deadline, [sleep, monitor](bool) {
    std::lock_guard inner(sleep->mutex);
    sleep->done = true;
    if (sleep->entered && monitor) monitor->leave();
    sleep->cv.notify_all();
  });
  (void)id;
  std::unique_lock lock(sleep->mutex);
  // The timer may have fired before this lock was taken. Its callback then saw entered as false
  // and left the monitor alone, so entering now would report a sleep that nobody ends.
  if (sleep->done) return;
  sleep->entered = true;
  if (monitor) monitor->enter(deadline);
  sleep->cv.wait(lock, [&] { return sleep->done; });
}

// A moved-from sender has no state and disconnects nothing. The queue is left as it is, so the
// receiver gets the values already sent before it sees Disconnected.
ActivitySender::~ActivitySender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  if (state_->receiver_waiting && state_->monitor) state_->monitor->leave();
  state_->cv.notify_all();
}

void ActivitySender::send(bool active) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return;
  state_->values.push_back(active);
  // Cleared on the sending thread, so that once send has returned, wait_idle waits for the
  // receiver's next sleep instead of reporting the one this value has just ended.
  if (state_->receiver_waiting && state_->monitor) state_->monitor->leave();
  state_->receiver_waiting = false;
  state_->cv.notify_all();
}

ActivityReceiver::~ActivityReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->values.clear();
}

rt::Clock& ActivityReceiver::clock() const { return *state_->clock; }

std::function<void()> ActivityReceiver::interrupter() const {
  std::weak_ptr<ActivityState> weak = state_;
  return [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    // The flag stays up until a recv_until ends with Timeout. If one value is queued, the next
    // recv_until returns that value and the one after it, finding the queue empty, returns Timeout
    // at once. try_recv does not touch the flag.
    s->interrupted = true;
    if (s->receiver_waiting && s->monitor) s->monitor->leave();
    s->receiver_waiting = false;
    s->cv.notify_all();
  };
}

ActivityReceiver::Received ActivityReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (!state_->values.empty()) {
    const bool value = state_->values.front();
    state_->values.pop_front();
    return {Outcome::Value, value};
  }
  if (!state_->sender_alive) return {Outcome::Disconnected, false};
  return {Outcome::Timeout, false};
}

// Checks in a fixed order: a queued value, a lost sender, then an interrupt or the deadline. A
// queued value is therefore returned even when the deadline has passed, and Disconnected comes
// only once the queue is empty. Each wake-up leads back to these checks, so a spurious one only
// starts another round.
ActivityReceiver::Received ActivityReceiver::recv_until(rt::TimePoint deadline) {
  auto& s = *state_;
  std::optional<rt::Clock::TimerId> timer;
  Received result;
  {
    std::unique_lock lock(s.mutex);
    // Each call uses two generations. The first wait runs as 1 and leaves 2 behind, the next runs
    // as 3, so a timer of the first wait that fires late compares 1 with 3 and does nothing.
    const std::uint64_t generation = ++s.timer_generation;
    s.timer_fired = false;
    for (;;) {
      if (!s.values.empty()) {
        result = {Outcome::Value, s.values.front()};
        s.values.pop_front();
        break;
      }
      if (!s.sender_alive) {
        result = {Outcome::Disconnected, false};
        break;
      }
      if (s.interrupted || s.timer_fired || s.clock->now() >= deadline) {
        s.interrupted = false;
        result = {Outcome::Timeout, false};
        break;
      }
      if (s.clock->steady_time()) {
        // Real time: this thread wakes by itself at the deadline, and no
        // runtime thread wakes to arm, fire or drop a timer for it (the
        // detector waits this way once a second all along).
        s.receiver_waiting = true;
        if (s.monitor) s.monitor->enter(deadline);
        s.cv.wait_until(lock, deadline);
        // The mark is still up when neither a send nor an interrupt ended the wait, as after the
        // deadline; the receiver then clears it itself.
        if (s.receiver_waiting && s.monitor) s.monitor->leave();
        s.receiver_waiting = false;
        continue;
      }
      if (!timer) {
        // The timer's callback takes this same mutex, so a clock that fires a due timer from
        // inside schedule would deadlock if the lock were held. A value, an interrupt or the timer
        // itself may arrive while it is released, hence the full round of checks before waiting.
        lock.unlock();
        timer = arm(state_, deadline, generation);
        lock.lock();
        continue;
      }
      s.receiver_waiting = true;
      if (s.monitor) s.monitor->enter(deadline);
      s.cv.wait(lock);
      s.receiver_waiting = false;
    }
    ++s.timer_generation;  // a late fire of this wait's timer is ignored
  }
  // Cancelled after the lock is released, so a callback already blocked on it can run through; the
  // raised generation makes it do nothing.
  if (timer) s.clock->cancel(*timer);
  return result;
}

std::pair<ActivitySender, ActivityReceiver> activity_channel(std::shared_ptr<rt::Clock> clock,
                                                             std::shared_ptr<WaitMonitor> monitor) {
  auto state = std::make_shared<ActivityState>();
  state->clock = std::move(clock);
  state->monitor = std::move(monitor);
  return {ActivitySender(state), ActivityReceiver(state)};
}

// ---- devices ----------------------------------------------------------------------

bool device_has_input(AudioHardware& hardware, ObjectId device) {
  std::vector<std::uint32_t> channels;
  // A device that cannot be asked counts as having no input. One non-zero stream is enough: {0, 2}
  // gives true, {0, 0} or an empty list false.
  if (hardware.input_stream_channels(device, channels) != audio::kStatusOk) return false;
  for (auto count : channels) {
    if (count != 0) return true;
  }
  return false;
}

// A failed listing must stay distinct from an empty one. On an empty list devices_changed_listener
// removes the per-device listeners, on an error it keeps them.
tl::expected<std::vector<ObjectId>, Status> list_input_devices(AudioHardware& hardware) {
  std::vector<ObjectId> all;
  if (const Status status = hardware.device_ids(all); status != audio::kStatusOk) return tl::unexpected(status);
  std::vector<ObjectId> inputs;
  for (ObjectId id : all) {
    if (device_has_input(hardware, id)) inputs.push_back(id);
  }
  return inputs;
}

std::pair<std::vector<ObjectId>, std::vector<ObjectId>> diff_devices(const std::vector<ObjectId>& previous,
                                                                     const std::vector<ObjectId>& current) {
  // Previous {1, 2} and current {2, 3} give added {3} and removed {1}. The sets fold repeated ids,
  // so one diff never asks for two listeners on the same device.
  const std::unordered_set<ObjectId> before(previous.begin(), previous.end());
  const std::unordered_set<ObjectId> after(current.begin(), current.end());
  std::vector<ObjectId> added;
  std::vector<ObjectId> removed;
  for (ObjectId id : after) {
    if (!before.contains(id)) added.push_back(id);
  }
  for (ObjectId id : before) {
    if (!after.contains(id)) removed.push_back(id);
  }
  return {added, removed};
}

// ---- listeners --------------------------------------------------------------------

struct ListenerCtx {
  std::shared_ptr<AudioHardware> hardware;
  std::mutex sender_mutex;
  std::optional<ActivitySender> sender;
  std::mutex devices_mutex;
  std::vector<ObjectId> devices;
  // Device-change callbacks may run on several threads at once: each one's
  // diff, listener changes and store happen as one step, so the stored list
  // always names the devices that have a listener.
  std::mutex update_mutex;
  // Raised by enter_call and lowered as a callback's last use of the context, because drop may
  // free the context as soon as this reads zero.
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> shutting_down{false};
};

namespace {

constexpr audio::PropertyAddress kRunning{audio::kPropertyRunningSomewhere};
constexpr audio::PropertyAddress kDevices{audio::kPropertyDevices};
constexpr audio::PropertyAddress kDefault{audio::kPropertyDefaultInputDevice};

Status mic_property_listener(ObjectId, std::uint32_t, const audio::PropertyAddress*, void* client_data);
Status devices_changed_listener(ObjectId, std::uint32_t, const audio::PropertyAddress*, void* client_data);

// The contexts not dropped yet. A call the hardware had already taken on
// when its listener was removed may start after the drop freed the context:
// it finds its context gone here and touches nothing. Entering counts the
// call in flight in the same step, so a drop sees every call that got in.
std::mutex g_live_mutex;
std::unordered_set<const ListenerCtx*> g_live;

// The pointer is only looked up, not dereferenced, until the set confirms it. A caller that gets a
// context must lower in_flight on every way out; otherwise drop waits its whole limit and then
// keeps the context for good.
ListenerCtx* enter_call(void* client_data) {
  auto* ctx = static_cast<ListenerCtx*>(client_data);
  std::lock_guard lock(g_live_mutex);
  if (ctx == nullptr || !g_live.contains(ctx)) return nullptr;
  ctx->in_flight.fetch_add(1);
  return ctx;
}

// A device whose state cannot be read counts as not running, so one failing device does not hide
// another that runs.
bool active_over(AudioHardware& hardware, const std::vector<ObjectId>& devices) {
  for (ObjectId id : devices) {
    std::uint32_t running = 0;
    if (hardware.running_somewhere(id, running) == audio::kStatusOk && running != 0) return true;
  }
  return false;
}

void send_active(ListenerCtx& ctx, bool active) {
  std::lock_guard lock(ctx.sender_mutex);
  if (ctx.sender) ctx.sender->send(active);
}

// Returns a copy, so devices_mutex is not held during the hardware calls the callers make for each
// device.
std::vector<ObjectId> copy_devices(ListenerCtx& ctx) {
  std::lock_guard lock(ctx.devices_mutex);
  return ctx.devices;
}

// After a failed registration the device does not report its own changes, but it stays in the
// device list, so its state is still read whenever another listener fires.
void add_running_listener(ListenerCtx& ctx, ObjectId device) {
  const Status status = ctx.hardware->add_property_listener(device, kRunning, &mic_property_listener, &ctx);
  if (status != audio::kStatusOk) {
    log::error(kTarget, "AudioObjectAddPropertyListener failed (listener={}, target={}, address={}, status={})",
               "mic_property_listener", device, "addr_running", status);
  }
}

Status mic_property_listener(ObjectId, std::uint32_t, const audio::PropertyAddress*, void* client_data) {
  ListenerCtx* entered = enter_call(client_data);
  if (entered == nullptr) return 0;
  auto& ctx = *entered;
  if (ctx.shutting_down.load()) {
    ctx.in_flight.fetch_sub(1);
    return 0;
  }
  const auto devices = copy_devices(ctx);
  // The answer is recomputed over the whole list, not taken from the device that fired: when one
  // of two running microphones stops, the result is still true.
  send_active(ctx, active_over(*ctx.hardware, devices));
  ctx.in_flight.fetch_sub(1);
  return 0;
}

Status devices_changed_listener(ObjectId, std::uint32_t, const audio::PropertyAddress*, void* client_data) {
  ListenerCtx* entered = enter_call(client_data);
  if (entered == nullptr) return 0;
  auto& ctx = *entered;
  if (!ctx.shutting_down.load()) {
    auto current = list_input_devices(*ctx.hardware);
    if (!current) {
      log::warn(kTarget,
                "list_input_devices failed during device-change event (status={}); preserving previous listener set",
                current.error());
    } else {
      std::lock_guard update(ctx.update_mutex);
      const auto previous = copy_devices(ctx);
      const auto [added, removed] = diff_devices(previous, *current);
      for (ObjectId id : removed) {
        (void)ctx.hardware->remove_property_listener(id, kRunning, &mic_property_listener, &ctx);
      }
      for (ObjectId id : added) add_running_listener(ctx, id);
      {
        std::lock_guard lock(ctx.devices_mutex);
        ctx.devices = *current;
      }
      // Sent even if the list is unchanged, as after a switch of the default input, so the
      // receiver can get the same value twice in a row. It is needed when the only running
      // microphone is unplugged: its listener has just been removed, and this send turns the state
      // to false.
      send_active(ctx, active_over(*ctx.hardware, *current));
    }
  }
  ctx.in_flight.fetch_sub(1);
  return 0;
}

void remove_device_listeners(ListenerCtx& ctx, const std::vector<ObjectId>& devices) {
  for (ObjectId id : devices) {
    (void)ctx.hardware->remove_property_listener(id, kRunning, &mic_property_listener, &ctx);
  }
}

}  // namespace

MicListener create_mic_listener(std::shared_ptr<AudioHardware> hardware, std::shared_ptr<rt::Clock> clock,
                                std::shared_ptr<WaitMonitor> monitor) {
  auto [sender, receiver] = activity_channel(std::move(clock), std::move(monitor));
  std::vector<ObjectId> devices;
  // A failed listing is not fatal. The system-object listeners are registered all the same, and
  // the next device change that can be listed finds its input devices as added and gives them
  // listeners.
  if (auto listed = list_input_devices(*hardware)) {
    devices = std::move(*listed);
  } else {
    log::warn(kTarget, "list_input_devices failed at startup (status={}); starting with no per-device listeners",
              listed.error());
  }
  auto* ctx = new ListenerCtx();
  ctx->hardware = std::move(hardware);
  ctx->sender.emplace(std::move(sender));
  ctx->devices = devices;
  {
    // The context joins the live set before a listener is registered. Otherwise enter_call would
    // turn away a callback that fires during registration, and its change would be lost.
    std::lock_guard lock(g_live_mutex);
    g_live.insert(ctx);
  }
  MicListenerHandle handle(ctx);
  for (ObjectId id : devices) add_running_listener(*ctx, id);
  for (const auto& [address, name] : {std::pair{kDevices, "addr_devices"}, std::pair{kDefault, "addr_default"}}) {
    const Status status =
        ctx->hardware->add_property_listener(audio::kSystemObject, address, &devices_changed_listener, ctx);
    if (status != audio::kStatusOk) {
      log::error(kTarget, "AudioObjectAddPropertyListener failed (listener={}, target={}, address={}, status={})",
                 "devices_changed_listener", audio::kSystemObject, name, status);
    }
  }
  // Tells the receiver of a microphone that was already running, for which no property change may
  // ever fire. A callback during registration may have sent a value before this one.
  send_active(*ctx, active_over(*ctx->hardware, devices));
  return MicListener{std::move(receiver), std::move(handle)};
}

MicListenerHandle& MicListenerHandle::operator=(MicListenerHandle&& other) noexcept {
  if (this != &other) {
    // The handle tears down its own context before taking over the other's. Emptying the source
    // keeps two handles from dropping the same context.
    drop();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

MicListenerHandle::~MicListenerHandle() { drop(); }

namespace {
// How long a drop waits for the callbacks in flight (tests lengthen it).
std::atomic<std::int64_t> g_drop_wait_ms{100};
}  // namespace

void set_drop_wait_for_testing(std::chrono::milliseconds limit) { g_drop_wait_ms.store(limit.count()); }

void MicListenerHandle::drop() {
  // Emptying ctx_ first makes a further drop do nothing, which also covers moved-from and
  // default-made handles.
  ListenerCtx* ctx = std::exchange(ctx_, nullptr);
  if (ctx == nullptr) return;
  // Meant for callbacks already counted in: one that has not yet checked the flag leaves without
  // reading devices or sending.
  ctx->shutting_down.exchange(true);
  {
    // From here no call gets in; the ones in flight are counted.
    std::lock_guard lock(g_live_mutex);
    g_live.erase(ctx);
  }
  remove_device_listeners(*ctx, copy_devices(*ctx));
  (void)ctx->hardware->remove_property_listener(audio::kSystemObject, kDevices, &devices_changed_listener, ctx);
  (void)ctx->hardware->remove_property_listener(audio::kSystemObject, kDefault, &devices_changed_listener, ctx);
  // Timed on the real steady clock, not the channel's: callbacks finish in real time, and a manual
  // clock might not advance during this loop.
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit(g_drop_wait_ms.load());
  while (ctx->in_flight.load() != 0 && std::chrono::steady_clock::now() - started < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A device-change callback that was past its check when the flag went up
  // may have added listeners after the first removal: remove those too.
  remove_device_listeners(*ctx, copy_devices(*ctx));
  const std::size_t running = ctx->in_flight.load();
  // Zero is final here, because the context has left the live set and no call can raise the count
  // again. Deleting it also destroys the sender, so a receiver still in use sees Disconnected.
  if (running == 0) {
    delete ctx;
    return;
  }
  log::warn(kTarget,
            "Keeping mic listener context alive because {} callbacks are still in flight after listener removal.",
            running);
  // Ownership passes to the kept list. The context's sender lives on with it, so on this path the
  // receiver is not disconnected.
  std::lock_guard lock(g_kept_mutex);
  kept().emplace_back(ctx);
}

std::size_t kept_listener_contexts() {
  std::lock_guard lock(g_kept_mutex);
  return kept().size();
}

}  // namespace palvren::meeting_detector
