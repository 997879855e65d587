/*
 * Tests the supervisor that looks for a live meeting, starts an adapter for it and keeps a shared
 * slot filled with the remote speaker's name. The first group drives the loop alone, with scripted
 * probe answers and a runner that notes its calls. The second runs the real threads on a simulated
 * system, changes the windows or holds a thread inside a read, and waits for the slot, the
 * counters or the log to show the effect. Stopping a run means replacing its handle with an empty
 * one.
 */
#include "diarization/lifecycle.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/sinks/frame_upload.hpp"
#include "diarization_fixtures.hpp"
#include "web_fixtures.hpp"
#include "runtime/runtime.hpp"
#include "support/deadline.hpp"

namespace palvren::diarization {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedSystem;
using testing::zoom_fixture;

// ---- the supervisor loop on a scripted probe -------------------------------

class ScriptedProbe final : public MeetingProbe {
 public:
  // Each answer stands for one tick. The stop flag is kept by reference, so it must outlive the
  // probe.
  ScriptedProbe(std::deque<std::optional<DiarizationTarget>> answers, std::atomic<bool>& stop)
      : answers_(std::move(answers)), stop_(stop) {}
  std::optional<DiarizationTarget> detect(std::optional<DiarizationTarget> current) override {
    currents.push_back(current);
    // Taking the front of an empty deque is undefined, so the loop must not ask again after the
    // last answer.
    auto answer = answers_.front();
    answers_.pop_front();
    // Sets the flag while the last answer is being given, which ends the loop without a second
    // thread.
    if (answers_.empty()) stop_.store(true);
    return answer;
  }
  // The target the loop passed in at each tick; entry i belongs to answer i.
  std::vector<std::optional<DiarizationTarget>> currents;

 private:
  std::deque<std::optional<DiarizationTarget>> answers_;
  std::atomic<bool>& stop_;
};

// Turns the loop's decisions into text, so that their order can be compared as one list.
class RecordingRunner final : public AdapterRunner {
 public:
  void start(const DiarizationTarget& target) override { calls.push_back("start " + to_string(target)); }
  void stop() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

// Expands runs into single answers: a pair of zoom and 2 becomes two zoom answers in a row.
std::deque<std::optional<DiarizationTarget>> script(std::initializer_list<std::pair<std::optional<DiarizationTarget>, int>> runs) {
  std::deque<std::optional<DiarizationTarget>> out;
  for (const auto& [answer, count] : runs) {
    for (int i = 0; i < count; ++i) out.push_back(answer);
  }
  return out;
}

TEST(SupervisorLoop, FiftyNinthMissedTickKeepsTheAdapterSixtiethTearsDown) {
  const auto zoom = DiarizationTarget::zoom();
  std::atomic<bool> stop{false};
  // Counting from 0, Zoom is seen at answers 3 and 4, missed from 5 to 63 and seen again at 64,
  // which resets the count of misses. The 60 misses from 65 to 124 bring the teardown. Answer 127
  // starts Zoom anew, and the end of the loop stops it.
  ScriptedProbe probe(script({{std::nullopt, 3}, {zoom, 2}, {std::nullopt, 59}, {zoom, 1}, {std::nullopt, 60},
                              {std::nullopt, 2}, {zoom, 1}, {std::nullopt, 1}}),
                      stop);
  RecordingRunner runner;
  lifecycle::supervisor::run(probe, runner, stop, 0ms, {});
  // Two starts and not three: the sighting after 59 misses finds the adapter still in place.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start Zoom", "stop", "start Zoom", "stop"}));
  // After the teardown the probe is asked without a current target.
  EXPECT_EQ(probe.currents[3 + 2 + 59 + 1 + 60], std::nullopt);
  // Answer 124 is the sixtieth miss. Zoom is still current when the probe is asked for it, and
  // gone at 125.
  EXPECT_EQ(probe.currents[3 + 2 + 59 + 1 + 59], zoom);
}

TEST(SupervisorLoop, SwitchesClientsAndSurfaces) {
  const auto desktop = DiarizationTarget::teams(TeamsSurface::Desktop);
  std::atomic<bool> stop{false};
  ScriptedProbe probe(script({{desktop, 2}, {DiarizationTarget::teams(TeamsSurface::Web), 1},
                              {DiarizationTarget::meet(), 1}, {std::nullopt, 1}}),
                      stop);
  RecordingRunner runner;
  lifecycle::supervisor::run(probe, runner, stop, 0ms, {});
  // A change of target goes from one start to the next without a stop between them, so the runner
  // must replace its running adapter itself. The other surface of Teams counts as a change too.
  // The stop comes from the end of the loop, since a single miss is far from 60.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start Teams(Desktop)", "start Teams(Web)", "start Meet", "stop"}));
}

TEST(SupervisorLoop, NoAdapterStartsOnceTheFlagIsSet) {
  // The flag is set while the last walk runs: its answer starts nothing.
  std::atomic<bool> stop{false};
  ScriptedProbe probe(script({{std::nullopt, 1}, {DiarizationTarget::zoom(), 1}}), stop);
  RecordingRunner runner;
  lifecycle::supervisor::run(probe, runner, stop, 0ms, {});
  // The loop calls stop on its way out even when nothing was started, so a runner has to accept
  // that.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"stop"}));
}

TEST(SupervisorLoop, FlagSetBeforeTheFirstTick) {
  std::atomic<bool> stop{true};
  ScriptedProbe probe(script({{DiarizationTarget::zoom(), 1}}), stop);
  RecordingRunner runner;
  lifecycle::supervisor::run(probe, runner, stop, 0ms, {});
  // The flag is read before the first probe, so not even one walk begins.
  EXPECT_TRUE(probe.currents.empty());
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"stop"}));
}

// ---- whole runs on the simulated system ------------------------------------

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds base = 20s) {
  // The deadline only limits a failing test; a passing one returns as soon as the condition holds.
  // The condition runs on the calling thread while the run goes on, so what it reads must be
  // atomic or locked.
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(base);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Asks the system for the calling thread's name. The buffer starts zeroed, so a failing call gives
// an empty name.
std::string thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Counts the polls of each reading kind.
class CountingScanMetrics final : public DiarizationScanMetrics {
 public:
  void record(DiarizationClient, const SpeakerReading& reading, const accessibility::WalkStats&) override {
    std::lock_guard lock(mutex_);
    ++counts_[static_cast<int>(reading.kind)];
  }
  int count(SpeakerReading::Kind kind) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<int>(kind)];
  }

 private:
  mutable std::mutex mutex_;
  // Indexed by the number of the reading kind, so the kinds must lie between 0 and 3.
  int counts_[4] = {};
};

class CountingMetrics final : public DiarizationMetrics {
 public:
  void record_permission_requested() override {}
  void record_permission_enabled() override {}
  void record_diarization_spawned(DiarizationClient client) override {
    // The counter goes up before the label is added, so a thread that sees the new count may not
    // find the label yet.
    spawned.fetch_add(1);
    std::lock_guard lock(mutex);
    platforms.emplace_back(platform_label(client));
  }
  // Returns a copy, so the caller can compare it while another thread appends.
  std::vector<std::string> spawned_platforms() {
    std::lock_guard lock(mutex);
    return platforms;
  }
  std::atomic<int> spawned{0};
  std::mutex mutex;
  std::vector<std::string> platforms;
};

// A gate that holds the reads of threads with a given name.
class ReadGate {
 public:
  // Takes effect at that thread's next read, not at once; threads with other names pass through.
  void hold(std::string thread) {
    std::lock_guard lock(mutex_);
    held_thread_ = std::move(thread);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_thread_.clear();
    }
    // Notified after the lock is given up, so that a woken reader does not run straight into the
    // mutex again.
    changed_.notify_all();
  }
  // Tells that a thread is really held inside a read. Tests wait for this before they go on,
  // because hold alone does not say where the thread is.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  // The attribute does not matter, the calling thread does: this has to run on the thread that
  // reads.
  void on_read(std::string_view) {
    const std::string name = thread_name();
    std::unique_lock lock(mutex_);
    if (held_thread_.empty() || name != held_thread_) return;
    ++waiting_;
    // The wait gives up the mutex, so waiting and release can be called meanwhile, and its
    // predicate covers spurious wakeups.
    changed_.wait(lock, [&] { return held_thread_.empty(); });
    --waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_thread_;
  int waiting_ = 0;
};

class LifecycleRun : public ::testing::Test {
 public:
  LifecycleRun() : runtime_(options()) {}
  // The test's own handles are gone by now, so each run has been told to stop. Waiting here lets
  // the threads end while the slot and the runtime still exist.
  ~LifecycleRun() override { EXPECT_TRUE(all_exited()); }

  static rt::RuntimeOptions options() {
    rt::RuntimeOptions o;
    o.worker_threads = 1;  // one worker: nothing may block it
    o.name = "diar-test";
    return o;
  }

  // Starts a run over `system` on `runtime` (null: the fixture's); slices
  // of the sleeps are 1 ms here.
  ActiveDiarization start(SimulatedSystem& system, std::optional<std::string> user = "Me Myself",
                          std::chrono::milliseconds tick = 2ms, std::chrono::milliseconds poll = 2ms,
                          rt::Runtime* runtime = nullptr) {
    SupervisorDeps deps;
    deps.reader_factory = system.factory();
    deps.local_user = std::make_shared<testing::FixedLocalUser>(std::move(user));
    deps.scan_metrics = scans_;
    deps.metrics = metrics_;
    // Tests look at slot_ to see what the run writes, so both must refer to the same state.
    deps.remote_speaker = slot_;
    deps.tick_interval = tick;
    deps.poll_interval = poll;
    lifecycle::SupervisorHooks hooks;
    hooks.runtime = runtime != nullptr ? runtime : &runtime_;
    // Sleeps 1 ms whatever was asked for: a tick of 60 s in slices of 50 ms becomes 1200 short
    // sleeps. Slices are counted for the supervisor's thread alone, told apart by its name.
    hooks.sleep = [this](std::chrono::milliseconds) {
      if (thread_name() == "diar-lifecycle") slices_.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    };
    // Shared with the hook, so the promise lives until the supervisor has ended. A promise can be
    // set just once, so the hook must not be called twice for a run.
    auto exited = std::make_shared<std::promise<void>>();
    exits_.push_back(exited->get_future().share());
    hooks.on_exit = [exited] { exited->set_value(); };
    return lifecycle::start_with(std::move(deps), std::move(hooks));
  }

  bool all_exited() {
    // Goes through all runs started so far; a shared future that is already ready can be asked
    // again.
    for (auto& exit : exits_) {
      if (exit.wait_for(palvren::testing::scaled_deadline(20s)) != std::future_status::ready) return false;
    }
    return true;
  }

  rt::Runtime runtime_;
  RemoteSpeaker slot_;
  std::shared_ptr<CountingScanMetrics> scans_ = std::make_shared<CountingScanMetrics>();
  std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
  std::atomic<int> slices_{0};  // the supervisors' sleep slices
  std::vector<std::shared_future<void>> exits_;
};

TEST_F(LifecycleRun, TheSlotFollowsTheZoomWindow) {
  testing::ScopedLogCapture logs;
  // The slot gets the name without what follows it: "Dana Smith, Active Speaker, video on" becomes
  // "Dana Smith".
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Lee", "Dana Smith, Active Speaker, video on"}));
  system.run_zoom();
  auto run = start(system);
  ASSERT_TRUE(run);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana Smith"; }));
  EXPECT_EQ(metrics_->spawned.load(), 1);
  EXPECT_EQ(logs->count("[diarization] lifecycle started - watching for a live meeting"), 1u);
  EXPECT_EQ(logs->count("[diarization] lifecycle starting adapter for Zoom"), 1u);

  // Two remote tiles and no marker: undecided, the name stays.
  system.show(zoom_fixture(std::vector<std::string>{"Lee", "Kim"}));
  const int before = scans_->count(SpeakerReading::Kind::Indeterminate);
  // Waits for three further undecided polls, so the name is known to have survived such readings
  // and not merely to be checked too early.
  ASSERT_TRUE(eventually([&] { return scans_->count(SpeakerReading::Kind::Indeterminate) >= before + 3; }));
  EXPECT_EQ(slot_.current(), "Dana Smith");

  // The user's own tile marked: the slot is emptied, not filled with it.
  system.show(zoom_fixture(std::vector<std::string>{"me myself, Active Speaker", "Lee", "Kim"}));
  // The tile says "me myself" and the user is "Me Myself", so the match must ignore case.
  ASSERT_TRUE(eventually([&] { return !slot_.current(); }));
  system.show(zoom_fixture(std::vector<std::string>{"Lee"}));
  // A single remote tile needs no marker: Lee is taken as the speaker.
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Lee"; }));

  // The client quits: Unavailable empties the slot.
  system.processes->remove_process(testing::kZoomPid);
  ASSERT_TRUE(eventually([&] { return !slot_.current(); }));
  EXPECT_GT(scans_->count(SpeakerReading::Kind::Unavailable), 0);
}

TEST_F(LifecycleRun, ZoomWithoutAUserStartsNoAdapterAndKeepsTheTarget) {
  testing::ScopedLogCapture logs;
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana Smith, Active Speaker"}));
  system.run_zoom();
  auto run = start(system, std::nullopt);
  ASSERT_TRUE(eventually([&] { return slices_.load() >= 40; }));  // forty ticks
  // One line after forty ticks shows that Zoom stays the current target although no adapter runs.
  // If it were forgotten, each tick would try to start it again.
  EXPECT_EQ(logs->count("[diarization] lifecycle starting adapter for Zoom"), 1u);
  EXPECT_EQ(logs->count("[diarization] no signed-in user, not starting zoom"), 1u);
  EXPECT_EQ(metrics_->spawned.load(), 0);
  EXPECT_EQ(scans_->count(SpeakerReading::Kind::Speaker), 0);
  EXPECT_EQ(slot_.current(), std::nullopt);
}

TEST_F(LifecycleRun, AStopTakesASliceOrTwoAndEmptiesTheSlot) {
  testing::ScopedLogCapture logs;
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana Smith, Active Speaker"}));
  system.run_zoom();
  // A long tick: the supervisor sleeps in 50-ms slices between its ticks.
  auto run = start(system, "Me Myself", 60s, 60s);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana Smith"; }));
  const int slices_before = slices_.load();
  // Dropping the handle logs the stop at once, as the next line expects; the threads may end
  // later, so their exit is waited for separately.
  run = ActiveDiarization();
  EXPECT_EQ(logs->count("[diarization] lifecycle stopped"), 1u);
  ASSERT_TRUE(all_exited());
  // Room for the slice under way and one more. Sleeping through the rest of the tick would take
  // hundreds.
  EXPECT_LE(slices_.load() - slices_before, 2);
  EXPECT_EQ(slot_.current(), std::nullopt);
  EXPECT_EQ(logs->count("[diarization] lifecycle stopping active adapter"), 1u);
}

TEST_F(LifecycleRun, AnOlderRunStoppingLateLeavesTheNewSpeaker) {
  // The first recording's client shows Ann; the second one's Dana.
  SimulatedSystem first(zoom_fixture(std::vector<std::string>{"Ann, Active Speaker"}));
  first.run_zoom();
  SimulatedSystem second(zoom_fixture(std::vector<std::string>{"Dana, Active Speaker"}));
  second.run_zoom();
  ReadGate gate;
  // Only the first system gets the hook. Both supervisors have the same thread name, so a hook on
  // the second system would hold the new run as well.
  platform::accessibility::simulated_set_read_hook(*first.elements, [&](std::string_view attribute) { gate.on_read(attribute); });

  auto old_run = start(first);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Ann"; }));
  // The old supervisor is held in a walk of its probe when its recording stops.
  gate.hold("diar-lifecycle");
  ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
  // Returns although the supervisor is still held: dropping the handle must not wait for the
  // thread.
  old_run = ActiveDiarization();

  // The new run claims the slot. From here on the old run may neither write nor clear it, though
  // its threads are still alive.
  auto new_run = start(second);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana"; }));
  // The old run's poller goes on reading Ann for a while: it writes nothing.
  const int polls = scans_->count(SpeakerReading::Kind::Speaker);
  ASSERT_TRUE(eventually([&] { return scans_->count(SpeakerReading::Kind::Speaker) >= polls + 4; }));
  EXPECT_EQ(slot_.current(), "Dana");

  gate.release();
  // The old supervisor ends: its final stop must not clear Dana.
  ASSERT_TRUE(exits_[0].wait_for(palvren::testing::scaled_deadline(20s)) == std::future_status::ready);
  EXPECT_EQ(slot_.current(), "Dana");
  // This run owns the slot, so its stop does clear the name.
  new_run = ActiveDiarization();
  ASSERT_TRUE(all_exited());
  EXPECT_EQ(slot_.current(), std::nullopt);
}

TEST_F(LifecycleRun, AStopDuringAWalkLeavesTheRuntimeFree) {
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana Smith, Active Speaker"}));
  system.run_zoom();
  ReadGate gate;
  platform::accessibility::simulated_set_read_hook(*system.elements, [&](std::string_view attribute) { gate.on_read(attribute); });
  auto run = start(system);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana Smith"; }));
  // This time the poller is held and not the supervisor, which stays free to carry out the stop.
  gate.hold("diar-poller");
  ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
  run = ActiveDiarization();
  // The forwarding task is aborted and the slot emptied while the walk is
  // still under way; the runtime's only worker stays free meanwhile.
  ASSERT_TRUE(eventually([&] { return !slot_.current(); }));
  // With a single worker, this small task can finish only if the held walk does not block that
  // worker.
  auto other = runtime_.spawn([]() -> rt::Task<int> { co_return 7; }());
  std::atomic<bool> done{false};
  // A separate thread waits for the task, so a blocked worker makes the condition below run into
  // its deadline while this thread can still open the gate.
  std::thread waiter([&] {
    auto result = other.wait();
    done.store(result && *result == 7);
  });
  const bool ran = eventually([&] { return done.load(); }, 10s);
  // The poller must still be held here. Otherwise the task could have run after the walk, which
  // would show nothing.
  EXPECT_TRUE(gate.waiting());
  // The gate opens before the join, since a waiter stuck behind a blocked worker could not end
  // before that. The result is checked after the join, so a failure does not leave a joinable
  // thread behind.
  gate.release();
  waiter.join();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(all_exited());
  EXPECT_EQ(slot_.current(), std::nullopt);
}

TEST_F(LifecycleRun, QuittingDuringARecordingEndsTheSupervisorBeforeTheRuntime) {
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana Smith, Active Speaker"}));
  system.run_zoom();
  // A runtime of its own, because it is destroyed in the middle of the test while the fixture's
  // has to stay.
  auto runtime = std::make_unique<rt::Runtime>(options());
  // A long tick: the supervisor is asleep between two ticks when the
  // application quits.
  auto run = start(system, "Me Myself", 60s, 2ms, runtime.get());
  ASSERT_TRUE(run);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana Smith"; }));
  // The application ends its runtime while the recording still holds the
  // handle: the supervisor and its adapter are gone by then.
  runtime.reset();
  // A wait of zero: the supervisor must already have ended when the runtime's destructor returns.
  EXPECT_EQ(exits_[0].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(slot_.current(), std::nullopt);
  // The recording's handle goes last; nothing is left to reach the runtime.
  run = ActiveDiarization();
  ASSERT_TRUE(all_exited());
  EXPECT_EQ(slot_.current(), std::nullopt);
}

// Keeps the list of names that comes with each chunk and drops the samples.
struct FakeFrameUploader final : services::FrameUploader {
  rt::Task<void> enqueue_pcm(std::optional<std::string>, std::vector<std::int16_t>,
                             std::vector<std::optional<audio::AudioSource>>,
                             std::vector<std::optional<std::string>> names) override {
    // The coroutine does not suspend while it holds this lock, so the lock is released on the
    // thread that took it.
    std::lock_guard lock(mutex);
    chunk_names.push_back(std::move(names));
    co_return;
  }
  std::mutex mutex;
  std::vector<std::vector<std::optional<std::string>>> chunk_names;
};

// The names one chunk of the frame-upload sink carries while the client
// shows what `system` shows.
std::vector<std::optional<std::string>> chunk_names(LifecycleRun& run, SimulatedSystem& system,
                                                    const std::optional<std::string>& expected) {
  // Read before the start, because the count goes on over the cases of one test.
  const int polls = run.scans_->count(SpeakerReading::Kind::Speaker);
  auto active = run.start(system);
  // Three new speaker readings have been taken by then. Where no name is expected, this keeps an
  // empty slot from passing merely because nothing was read yet.
  EXPECT_TRUE(eventually([&] { return run.scans_->count(SpeakerReading::Kind::Speaker) >= polls + 3; }));
  // A name reaches the slot through the bridge and the forwarding task.
  if (expected) {
    EXPECT_TRUE(eventually([&] { return run.slot_.current() == expected; }));
  }
  auto uploader = std::make_shared<FakeFrameUploader>();
  audio::FrameUploadSink sink(uploader, std::string("session-1"), run.slot_);
  // Feeds one chunk's worth of frames, which should give one upload. It happens while the run is
  // active, since the stop empties the slot.
  for (std::size_t i = 0; i < audio::kChunkFrames; ++i) {
    audio::ProcessedFrame frame;
    const std::vector<float> samples(960, 0.25f);
    frame.samples.assign(samples.begin(), samples.end());
    frame.sequence = i;
    frame.active_source = audio::AudioSource::SystemAudio;
    run.runtime_.block_on(sink.consume(std::move(frame)));
  }
  active = ActiveDiarization();
  // An empty list does not equal the five entries the callers expect, so a wrong number of uploads
  // fails there.
  if (uploader->chunk_names.size() != 1) return {};
  return uploader->chunk_names[0];
}

TEST_F(LifecycleRun, TheFrameUploadSinkNamesTheRemoteSpeaker) {
  struct Case {
    const char* label;
    std::optional<std::string> expected;
  };
  // The second case marks the user's own tile: no name is sent.
  const Case cases[] = {{"Dana Smith, Active Speaker", "Dana Smith"}, {"Me Myself, Active Speaker", std::nullopt}};
  for (const Case& c : cases) {
    SimulatedSystem system(zoom_fixture(std::vector<std::string>{c.label, "Lee"}));
    system.run_zoom();
    // One chunk carries five entries, and each of them must hold the expected name, or none.
    EXPECT_EQ(chunk_names(*this, system, c.expected), std::vector<std::optional<std::string>>(5, c.expected)) << c.label;
  }
}

// Chrome showing a Meet call of more than 50 nodes whose grid is `tiles`.
std::string meet_call(std::vector<accessibility::AxNode> tiles) {
  accessibility::AxNode page = testing::meet_page(std::move(tiles));
  // Relies on the nesting that meet_page builds: the filler goes two levels below the page, which
  // must have a child there.
  page.children[0].children[0].children.push_back(testing::noise(50));
  return testing::processes({{testing::kChromePid, testing::app_of(page, "meet")}});
}

TEST_F(LifecycleRun, TheFrameUploadSinkNamesTheBorderedMeetParticipant) {
  using testing::meet_tile;
  struct Case {
    const char* bordered;
    std::optional<std::string> expected;
  };
  // Meet borders the user's own tile too: then no name is sent.
  const Case cases[] = {{"Dana Smith", "Dana Smith"}, {"Me Myself", std::nullopt}};
  for (const Case& c : cases) {
    std::vector<accessibility::AxNode> tiles;
    for (const char* name : {"Me Myself", "Dana Smith", "Lee"}) {
      // The bordered tile is told apart by the additional class "kssMZb"; the others carry just
      // "tile".
      tiles.push_back(meet_tile(name, std::string(name) == c.bordered ? std::vector<std::string>{"tile", "kssMZb"}
                                                                     : std::vector<std::string>{"tile"}));
    }
    SimulatedSystem system(meet_call(std::move(tiles)));
    system.run_chrome();
    EXPECT_EQ(chunk_names(*this, system, c.expected), std::vector<std::optional<std::string>>(5, c.expected))
        << c.bordered;
  }
}

TEST_F(LifecycleRun, FromTeamsToMeet) {
  using namespace testing;
  testing::ScopedLogCapture logs;
  // Teams shows its gallery on a page without address (alive by its grid:
  // two tiles alike), Bo talking; Chrome is not running yet.
  const AxNode teams = teams_page(
      {teams_tile("Ann", {"s"}), teams_tile("Bo", {"s", "vdi-frame-occlusion"}), teams_tile("Cy", {"s"})}, std::nullopt);
  std::vector<AxNode> tiles{meet_tile("Dana", {"tile", "kssMZb"}), meet_tile("Lee", {"tile"})};
  AxNode meet = meet_page(tiles);
  meet.children[0].children[0].children.push_back(noise(50));
  // Both trees are in the fixture from the start. Chrome counts as running only once its process
  // is added further down.
  SimulatedSystem system(processes({{900, app_of(teams, "teams")}, {kChromePid, app_of(meet, "meet")}}));
  system.processes->add_process(900, "MSTeams", "com.microsoft.teams2");
  auto run = start(system);
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Bo"; }));
  // The Meet call comes up: its address wins over Teams' grid.
  system.run_chrome();
  ASSERT_TRUE(eventually([&] { return slot_.current() == "Dana"; }));
  run = ActiveDiarization();
  ASSERT_TRUE(all_exited());
  EXPECT_EQ(slot_.current(), std::nullopt);
  const long teams_started = logs->first("[diarization] lifecycle starting adapter for Teams(Desktop)");
  const long stopped = logs->first("[diarization] lifecycle stopping active adapter");
  const long meet_started = logs->first("[diarization] lifecycle starting adapter for Meet");
  // A line that is not found gives -1. With this position known to be valid, a missing stop or
  // Meet line fails one of the comparisons below.
  ASSERT_GE(teams_started, 0);
  EXPECT_LT(teams_started, stopped);
  // The old adapter has to be stopped before the next one starts, as both write to the same slot.
  EXPECT_LT(stopped, meet_started);
  // The text leaves out the client, so a third start of whatever kind would be counted too.
  EXPECT_EQ(logs->count("[diarization] lifecycle starting adapter for"), 2u);
  EXPECT_EQ(metrics_->spawned_platforms(), (std::vector<std::string>{"teams", "meet"}));
}

TEST(LifecycleStart, WithNothingToWatch) {
  rt::RuntimeOptions options;
  options.worker_threads = 1;
  rt::Runtime runtime(options);
  auto slot = std::make_shared<RemoteSpeaker>();
  slot->set_speaker("Left over");
  // Null dependencies and an empty factory must still give a run that holds a handle and can be
  // stopped.
  auto run = lifecycle::start(nullptr, nullptr, {}, slot, nullptr, nullptr, 1ms, 1ms);
  ASSERT_TRUE(run);
  // The run claimed the slot.
  EXPECT_EQ(slot->current(), std::nullopt);
  // Taken out before the handle is replaced; the flag is shared, so it can still be read after the
  // run is gone.
  auto flag = run.stop_flag();
  run = ActiveDiarization();
  EXPECT_TRUE(flag->load());
}

TEST(ThreadNames, ShortenedForTheSystem) {
  EXPECT_EQ(os_thread_name("diarization-lifecycle"), "diar-lifecycle");
  EXPECT_EQ(os_thread_name("diarization-poller"), "diar-poller");
  EXPECT_EQ(os_thread_name("diarization-bridge"), "diar-bridge");
  // Linux allows 15 characters and a NUL for a thread name and refuses longer ones, so a long name
  // has to be cut.
  EXPECT_LE(os_thread_name("a-very-long-thread-name").size(), 15u);
}

}  // namespace
}  // namespace palvren::diarization
