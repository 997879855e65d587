/*
 * Runs a client's identifier on a poller thread and passes its readings through two channels,
 * joined by a bridge thread, to a forwarding task that writes under the run's claim. The spawn
 * functions for Zoom, Teams and Meet differ in the identifier they build and in what they need
 * from the local user; the rest of the path is shared. Shutdown starts at the far end:
 * AdapterHandle ends the task and empties the slot, then WorkerGuard sets the shared stop flag and
 * joins the threads. Dropping a channel's sender is what ends the wait on its receiver.
 */
#include "diarization/source.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/accessibility/web/signal.hpp"
#include "diarization/clients/meet.hpp"
#include "diarization/clients/meet_speaker.hpp"
#include "diarization/clients/teams.hpp"
#include "diarization/clients/zoom.hpp"
#include "diarization/forwarding.hpp"
#include "logging/log.hpp"

namespace palvren::diarization {
namespace {

// Log target for worker thread failures; kAdapterTarget marks the decision not to start an
// adapter.
constexpr const char* kTarget = "palvren_desktop::diarization::source";
constexpr const char* kAdapterTarget = "palvren_desktop::diarization";

}  // namespace

// An interval of 120 ms gives slices of 50, 50 and 20 ms. A stop set during the second is seen
// before the third, so a shutdown waits for about one slice and not for the whole interval.
void sleep_in_slices(std::chrono::milliseconds interval, const std::atomic<bool>& stop, const SliceSleep& sleep) {
  auto left = interval;
  while (left.count() > 0) {
    if (stop.load()) return;
    const auto slice = std::min(left, kSleepSlice);
    if (sleep) {
      sleep(slice);
    } else {
      std::this_thread::sleep_for(slice);
    }
    left -= slice;
  }
}

std::string os_thread_name(const std::string& name) {
  std::string os = name;
  // The prefix is 12 bytes long, so "diarization-poller" becomes "diar-poller", 11 bytes. A longer
  // result is cut at 15, because pthread_setname_np refuses a name over the limit instead of
  // shortening it.
  if (os.starts_with("diarization-")) os = "diar-" + os.substr(12);
  if (os.size() > 15) os.resize(15);
  return os;
}

std::thread start_named_thread(const std::string& name, std::function<void()> body, std::string& error) {
  try {
    const std::string os_name = os_thread_name(name);
    // The thread names itself, so the name is set before body runs. std::thread throws
    // std::system_error when the system cannot create a thread; that becomes the error text and an
    // empty thread, which start_worker() detects with joinable().
    return std::thread([os_name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), os_name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    error = fmt::format("Os {{ code: {}, message: \"{}\" }}", e.code().value(), e.what());
    return {};
  }
}

namespace {

// Runs `body`, keeping what escapes it for the join.
std::optional<WorkerThread> start_worker(const std::string& name, std::function<void()> body, std::string& error) {
  // Written by the thread and read by join_worker() after the join. The join orders the two
  // accesses, so they need no lock.
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread thread = start_named_thread(
      name,
      [failure, body = std::move(body)] {
        // An exception that left the thread's function would end the process through
        // std::terminate.
        try {
          body();
        } catch (const std::exception& e) {
          *failure = fmt::format("\"{}\"", e.what());
        } catch (...) {
          *failure = std::string("Any { .. }");
        }
      },
      error);
  if (!thread.joinable()) return std::nullopt;
  return WorkerThread{std::move(thread), std::move(failure)};
}

// Joins before it looks at failure, since the thread may write it until it ends. Resetting the
// optional turns a repeated call into a no-op.
void join_worker(std::optional<WorkerThread>& worker, const char* line) {
  if (!worker) return;
  if (worker->thread.joinable()) worker->thread.join();
  if (worker->failure && *worker->failure) log::warn(kTarget, fmt::runtime(line), **worker->failure);
  worker.reset();
}

}  // namespace

WorkerGuard::WorkerGuard(std::shared_ptr<std::atomic<bool>> stop, std::optional<WorkerThread> poller,
                         std::optional<WorkerThread> bridge)
    : stop_(std::move(stop)), poller_(std::move(poller)), bridge_(std::move(bridge)) {}

WorkerGuard::WorkerGuard(WorkerGuard&& other) noexcept
    : stop_(std::move(other.stop_)), poller_(std::move(other.poller_)), bridge_(std::move(other.bridge_)) {
  // A moved-from optional still holds a value, so the source's workers are reset by hand; it then
  // has nothing left to join.
  other.poller_.reset();
  other.bridge_.reset();
}

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this != &other) {
    // The workers held so far are stopped and joined before their members are overwritten:
    // assigning over a std::thread that is still joinable calls std::terminate.
    reset();
    stop_ = std::move(other.stop_);
    poller_ = std::move(other.poller_);
    bridge_ = std::move(other.bridge_);
    other.poller_.reset();
    other.bridge_.reset();
  }
  return *this;
}

WorkerGuard::~WorkerGuard() { reset(); }

void WorkerGuard::reset() {
  // Null after a move or an earlier reset. The flag is set before the joins, because a poller that
  // went on polling would hold up the first one.
  if (stop_) stop_->store(true);
  // The poller first: its end drops the channel's sender, which is what
  // lets the blocked bridge return.
  join_worker(poller_, "[diarization] poller worker join failed: {}");
  join_worker(bridge_, "[diarization] bridge thread join failed: {}");
  stop_.reset();
}

std::pair<rt::mpsc::Receiver<SpeakerReading>, std::optional<WorkerThread>> channel_to_stream(
    rt::mpsc::Receiver<SpeakerReading> poller_readings) {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SpeakerReading>();
  // std::function requires a copyable callable, so each channel end sits behind a shared_ptr:
  // copies of the closure share one end, which lives until the last reference is dropped.
  auto shared_in = std::make_shared<rt::mpsc::Receiver<SpeakerReading>>(std::move(poller_readings));
  auto shared_out = std::make_shared<rt::mpsc::Sender<SpeakerReading>>(std::move(sender));
  std::string error;
  auto bridge = start_worker(
      "diarization-bridge",
      [in = shared_in, out = shared_out]() mutable {
        // Ends when blocking_recv() gives nothing, which follows the end of the poller's sender,
        // or when a send fails. Dropping the input then closes the poller's channel from this
        // side, and a failed send breaks the poller's loop in turn.
        while (auto reading = in->blocking_recv()) {
          if (!out->try_send(std::move(*reading))) break;
        }
        in.reset();
        out.reset();
      },
      error);
  if (!bridge) log::warn(kTarget, "[diarization] failed to spawn bridge thread: {}", error);
  // Only the bridge holds the sender now (or nobody: the stream ends).
  shared_out.reset();
  shared_in.reset();
  return {std::move(receiver), std::move(bridge)};
}

// The poller starts before the bridge exists; readings sent in between wait in the unbounded
// channel. If the poller cannot start, its closure and shared_sender are both dropped, so the
// bridge finds the channel closed and ends too.
SpeakerReadingStream spawn_polling_source(const std::string& thread_name, std::chrono::milliseconds poll_interval,
                                          DiarizationClient client,
                                          std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                                          MakeIdentifier make_identifier, SliceSleep sleep) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SpeakerReading>();
  auto shared_sender = std::make_shared<rt::mpsc::Sender<SpeakerReading>>(std::move(sender));
  std::string error;
  auto poller = start_worker(
      thread_name,
      [stop, poll_interval, client, scan_metrics, make = std::move(make_identifier), sleep,
       out = shared_sender]() mutable {
        // Made here so that the identifier and its reader are created, used and destroyed on this
        // one thread.
        PolledIdentifier polled = make();
        while (!stop->load()) {
          SpeakerReading reading = polled.identifier->find_current_speaker();
          // Taken straight after the scan, so that the figures belong to this reading; without a
          // callback, default stats are recorded.
          const accessibility::WalkStats stats = polled.take_walk_stats ? polled.take_walk_stats()
                                                                        : accessibility::WalkStats{};
          // Recorded before the send, which moves the reading away.
          if (scan_metrics) scan_metrics->record(client, reading, stats);
          if (!out->blocking_send(std::move(reading))) break;
          sleep_in_slices(poll_interval, *stop, sleep);
        }
        // The identifier goes before the sender, so the reader is already destroyed when the
        // bridge sees the channel close.
        polled = {};
        out.reset();
      },
      error);
  if (!poller) log::warn(kTarget, "[diarization] failed to spawn '{}' worker: {}", thread_name, error);
  // This function's own reference would keep the channel open after the poller ends, and the
  // bridge would go on waiting.
  shared_sender.reset();
  auto [stream, bridge] = channel_to_stream(std::move(receiver));
  return SpeakerReadingStream{std::move(stream), WorkerGuard(stop, std::move(poller), std::move(bridge))};
}

SpeakerReadingStream spawn_identifier_source(DiarizationClient client,
                                             std::shared_ptr<DiarizationScanMetrics> scan_metrics,
                                             MakeIdentifier make_identifier, std::chrono::milliseconds poll_interval,
                                             SliceSleep sleep) {
  return spawn_polling_source("diarization-poller", poll_interval, client, std::move(scan_metrics),
                              std::move(make_identifier), std::move(sleep));
}

SpeakerReading SignalSpeakerIdentifier::find_current_speaker() {
  accessibility::ScanOutcome outcome = reader_->scan();
  switch (outcome.kind) {
    case accessibility::ScanOutcome::Kind::Tree: {
      if (!outcome.tree) return SpeakerReading::indeterminate();
      // A readable tree that names no speaker is Indeterminate, not Unavailable:
      // RemoteSpeaker::apply() keeps the present name for the first and empties the slot for the
      // second.
      auto identity = signal_->active_speaker(*outcome.tree);
      if (identity) return SpeakerReading::speaker(std::move(*identity));
      return SpeakerReading::indeterminate();
    }
    case accessibility::ScanOutcome::Kind::Unavailable: return SpeakerReading::unavailable();
    case accessibility::ScanOutcome::Kind::PermissionDenied: return SpeakerReading::permission_denied();
  }
  return SpeakerReading::unavailable();
}

std::unique_ptr<SignalSpeakerIdentifier> make_zoom_speaker_identifier(
    std::string local_user_name, std::unique_ptr<accessibility::AccessibilityReader> reader) {
  return std::make_unique<SignalSpeakerIdentifier>(std::move(reader),
                                                   std::make_unique<clients::ZoomSignal>(std::move(local_user_name)));
}

// Keeps a pointer to the runtime without owning it: the runtime must outlive the handle, because
// stop() blocks on it.
AdapterHandle::AdapterHandle(RemoteSpeaker slot, SpeakerClaim claim, rt::Runtime& runtime, rt::JoinHandle<void> task,
                             WorkerGuard guard)
    : slot_(std::move(slot)), claim_(claim), runtime_(&runtime), task_(std::move(task)), guard_(std::move(guard)) {}

AdapterHandle::AdapterHandle(AdapterHandle&& other) noexcept
    : slot_(other.slot_),
      claim_(other.claim_),
      runtime_(other.runtime_),
      task_(std::move(other.task_)),
      guard_(std::move(other.guard_)) {
  // With task_ empty, the source's destructor leaves stop() at its first line and cannot clear the
  // slot under the claim that moved here.
  other.task_.reset();
}

AdapterHandle::~AdapterHandle() { stop(); }

AdapterHandle& AdapterHandle::operator=(AdapterHandle&& other) noexcept {
  if (this != &other) {
    // Comes first because stop() needs the old slot, claim and runtime, which the next lines
    // replace.
    stop();
    slot_ = other.slot_;
    claim_ = other.claim_;
    runtime_ = other.runtime_;
    task_ = std::move(other.task_);
    other.task_.reset();
    guard_ = std::move(other.guard_);
  }
  return *this;
}

void AdapterHandle::stop() {
  if (!task_) return;
  // task_ is emptied before the wait, so a later stop(), such as the destructor's, returns at
  // once. The slot is cleared before the threads are joined: the name goes without waiting for a
  // scan under way, and what the poller still reads has no writer left.
  rt::JoinHandle<void> task = std::move(*task_);
  task_.reset();
  try {
    runtime_->block_on(abort_then_clear(std::move(task), slot_, claim_));
  } catch (const std::exception&) {
    // A runtime that shut down cancels the wait, and the forwarding task may
    // still be applying a reading: the claim ends with the slot emptied, so
    // that nothing it writes afterwards lands.
    slot_.release(claim_);
  }
  guard_.reset();
}

// The task gets its own copies of slot and claim; the handle keeps another pair, which stop()
// needs to clear the slot.
AdapterHandle spawn_adapter(RemoteSpeaker slot, SpeakerClaim claim, rt::Runtime& runtime,
                            SpeakerReadingStream stream) {
  auto task = runtime.spawn(forward_to_remote_speaker(std::move(stream.readings), slot, claim));
  return AdapterHandle(std::move(slot), claim, runtime, std::move(task), std::move(stream.guard));
}

namespace {

std::unique_ptr<accessibility::AccessibilityReader> make_reader(const accessibility::ReaderFactory& factory,
                                                                const accessibility::ClientTarget& target) {
  // An empty factory, or one that returns null, falls back to accessibility::reader_for().
  std::unique_ptr<accessibility::AccessibilityReader> reader;
  if (factory) reader = factory(target);
  if (!reader) reader = accessibility::reader_for(target);
  return reader;
}

rt::Runtime* runtime_of(const AdapterContext& context) {
  // Null when the context names no runtime and there is no current one; the spawn functions then
  // return before they start a thread.
  if (context.runtime) return context.runtime;
  return rt::Runtime::try_current();
}

}  // namespace

std::optional<AdapterHandle> spawn_zoom_diarization(const AdapterContext& context) {
  // Zoom cannot start without the name: no local user, or one without a display name, gives no
  // adapter.
  std::optional<std::string> name = context.local_user ? context.local_user->display_name() : std::nullopt;
  if (!name) {
    log::info(kAdapterTarget, "[diarization] no signed-in user, not starting zoom");
    return std::nullopt;
  }
  rt::Runtime* runtime = runtime_of(context);
  if (runtime == nullptr) return std::nullopt;
  auto factory = context.reader_factory;
  // Factory and name are captured by value, because the closure runs later on the poller thread
  // and must not depend on context.
  MakeIdentifier make = [factory, name = *name]() -> PolledIdentifier {
    auto identifier = make_zoom_speaker_identifier(name, make_reader(factory, zoom_target()));
    // raw stays valid when the unique_ptr moves, since the object itself does not. The callback
    // must not run after the identifier is destroyed; the poller clears both together.
    auto* raw = identifier.get();
    return PolledIdentifier{std::move(identifier), [raw] { return raw->reader().take_walk_stats(); }};
  };
  SpeakerReadingStream stream = spawn_identifier_source(DiarizationClient::Zoom, context.scan_metrics, std::move(make),
                                                        context.poll_interval, context.sleep);
  if (context.metrics) context.metrics->record_diarization_spawned(DiarizationClient::Zoom);
  return spawn_adapter(context.remote_speaker, context.claim, *runtime, std::move(stream));
}

std::optional<AdapterHandle> spawn_teams_diarization(const AdapterContext& context, TeamsSurface surface) {
  rt::Runtime* runtime = runtime_of(context);
  if (runtime == nullptr) return std::nullopt;
  auto factory = context.reader_factory;
  MakeIdentifier make = [factory, surface]() -> PolledIdentifier {
    auto client = std::make_unique<clients::TeamsClient>(surface);
    // The target comes from the client, so it is asked for before the client moves into WebSignal.
    auto reader = make_reader(factory, client->target());
    auto identifier = std::make_unique<SignalSpeakerIdentifier>(
        std::move(reader), std::make_unique<accessibility::web::WebSignal>(std::move(client)));
    auto* raw = identifier.get();
    return PolledIdentifier{std::move(identifier), [raw] { return raw->reader().take_walk_stats(); }};
  };
  SpeakerReadingStream stream = spawn_identifier_source(DiarizationClient::Teams, context.scan_metrics, std::move(make),
                                                        context.poll_interval, context.sleep);
  if (context.metrics) context.metrics->record_diarization_spawned(DiarizationClient::Teams);
  return spawn_adapter(context.remote_speaker, context.claim, *runtime, std::move(stream));
}

std::optional<AdapterHandle> spawn_meet_diarization(const AdapterContext& context) {
  rt::Runtime* runtime = runtime_of(context);
  if (runtime == nullptr) return std::nullopt;
  // Meet borders the user's own tile as well: the identifier needs the
  // user's name to leave it out.
  std::string local_name;
  // Unlike Zoom, a missing user or display name gives an empty string and the adapter still
  // starts.
  if (context.local_user) local_name = context.local_user->display_name().value_or(std::string());
  auto factory = context.reader_factory;
  MakeIdentifier make = [factory, local_name]() -> PolledIdentifier {
    auto identifier = std::make_unique<clients::MeetSpeakerIdentifier>(make_reader(factory, meet_target()), local_name);
    auto* raw = identifier.get();
    return PolledIdentifier{std::move(identifier), [raw] { return raw->reader().take_walk_stats(); }};
  };
  SpeakerReadingStream stream = spawn_identifier_source(DiarizationClient::Meet, context.scan_metrics, std::move(make),
                                                        context.poll_interval, context.sleep);
  if (context.metrics) context.metrics->record_diarization_spawned(DiarizationClient::Meet);
  return spawn_adapter(context.remote_speaker, context.claim, *runtime, std::move(stream));
}

}  // namespace palvren::diarization
