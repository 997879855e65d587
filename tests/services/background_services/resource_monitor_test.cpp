/*
 * Tests the periodic resource measurement: which processes belong to the application, how CPU,
 * memory, disk and network gauges are computed, and when a tick runs or is skipped. Most tests
 * share a fixture with a simulated process table. A test changes usage, files or flags, then a
 * tick moves the table's reading time and runs one measurement, and the gauges land in a recorder.
 * The snapshot is carried from tick to tick, since CPU use is the difference between two readings.
 * One test reads the real /proc, and the last drives the service loop with a manual clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "apis/middleware/track_network_io.hpp"
#include "fakes.hpp"
#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "services/background_services/resource_monitor.hpp"
#include "services/statsig/statsig.hpp"
#include "shared/app_settings.hpp"
#include "support/deadline.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"
#include "telemetry/otel.hpp"

namespace palvren::services::background_services {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::process_table;
namespace fs = std::filesystem;
using telemetry::MetricName;

// Equality compares the doubles exactly, so the tests pick numbers such as 25.0 and 12.5 that
// binary floating point holds without rounding.
struct Recorded {
  MetricName metric;
  double value;
  telemetry::Attributes attributes;
  bool operator==(const Recorded&) const = default;
};

// Keeps gauges in the order they arrive, which the tests rely on when they compare whole lists.
// Counters and histograms are dropped. The mutex is needed because a runtime worker may record
// while the test thread reads.
class RecordingOtel final : public telemetry::OtelService {
 public:
  void gauge(MetricName metric, double value) override { add({metric, value, {}}); }
  void gauge_with_attributes(MetricName metric, double value, telemetry::Attributes attributes) override {
    add({metric, value, std::move(attributes)});
  }
  void counter_with_attributes(MetricName, std::uint64_t, telemetry::Attributes) override {}
  void histogram(MetricName, double) override {}
  void histogram_with_attributes(MetricName, double, telemetry::Attributes) override {}

  std::vector<Recorded> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(recorded_, {});
  }
  std::vector<Recorded> of(MetricName metric) {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : recorded_) {
      if (r.metric == metric) out.push_back(r);
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return recorded_.size();
  }

 private:
  void add(Recorded r) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(r));
  }
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
};

class Gates final : public statsig::StatsigGateChecker {
 public:
  std::atomic<bool> on{true};
  // Any other gate name reads as off, so a monitor that asked for the wrong gate would record
  // nothing.
  bool check_feature_gate(std::string_view gate) override { return gate == kResourceMonitorGate && on.load(); }
};

class FixedSettings final : public shared::AppSettingsService {
 public:
  tl::expected<shared::CombinedAppSettings, std::string> get_app_settings() override {
    if (unreadable) return tl::unexpected(std::string("unreadable"));
    return settings;
  }
  tl::expected<void, std::string> record_known_meeting_app(shared::KnownMeetingApp) override { return {}; }
  shared::CombinedAppSettings settings;
  bool unreadable = false;
};

class Warnings final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level level) const override { return level <= log::Level::Warn; }
  void write(std::string_view target, log::Level, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(target) + ": " + std::string(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

void write_bytes(const fs::path& path, std::size_t n) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the file has its full n bytes
  // before any walk measures it.
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

telemetry::Attributes view_attrs(bool recording, const char* view) {
  return {{"is_recording", recording ? "true" : "false"}, {"view", view}};
}

constexpr std::int32_t kOwn = 500;

// Members are destroyed in reverse order, so the runtime, declared first, outlives the monitor
// that was built on it, and home must come before data, which is derived from it.
struct MonitorFixture {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .name = "monitor-rt"}};
  palvren::testing::TempHome home;
  std::shared_ptr<pt::SimulatedProcessTable> table = std::make_shared<pt::SimulatedProcessTable>();
  std::shared_ptr<RecordingOtel> otel = std::make_shared<RecordingOtel>();
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::shared_ptr<FixedSettings> settings = std::make_shared<FixedSettings>();
  std::shared_ptr<apis::NetworkBytesAccumulator> bytes = std::make_shared<apis::NetworkBytesAccumulator>();
  std::shared_ptr<test::FlowState> flow = std::make_shared<test::FlowState>();
  std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
  fs::path data = home.path() / "data";
  std::shared_ptr<ResourceMonitor> monitor;
  std::shared_ptr<SystemSnapshot> snapshot;

  explicit MonitorFixture(DiskWalkLimits limits = {}) {
    // The log sink is global: the destructor takes it out again, and two fixtures should not be
    // alive at once.
    log::install(warnings);
    table->set_current_pid(kOwn);
    table->set_logical_cpu_count(4);
    add(kOwn, 1, "palvren");
    fs::create_directories(data);
    ResourceMonitorDeps deps;
    deps.otel_service = otel;
    deps.statsig = gates;
    deps.settings = settings;
    deps.disk_dirs = {data};
    deps.network_bytes = bytes;
    deps.orchestrator = flow;
    deps.processes = table;
    deps.walk_limits = limits;
    monitor = std::make_shared<ResourceMonitor>(runtime, std::move(deps));
    // Taken last, since it reads the process table. Processes that a test adds later enter at a
    // refresh or in a new snapshot.
    snapshot = monitor->create_snapshot();
  }
  ~MonitorFixture() { log::install(nullptr); }

  void add(std::int32_t pid, std::int32_t parent, std::string name, std::vector<std::string> args = {}) {
    table->add_process(pt::ProcessRecord{pid, parent, std::nullopt, std::move(name)});
    if (!args.empty()) table->set_command_line(pid, std::move(args));
  }
  // One tick `seconds` after the previous reading.
  void tick(std::chrono::seconds seconds = 60s) {
    // Time must move before the measurement, because CPU use is divided by the time between two
    // readings.
    table->advance_reading_time(seconds);
    runtime.block_on(monitor->measure(snapshot));
  }
};

// ---- process family and views -----------------------------------------------------------

TEST(ResourceMonitor, FamilyIsDescendantsAndResponsibleHelpersWithTheirViews) {
  MonitorFixture f;
  // 500 palvren ─┬─ 501 helper ── 502 "renderer --type=renderer"
  //              └─ 503 WebKitWebProcess
  // 600 "com.apple.WebKit.WebContent" (responsible: us), 601 the same for 900,
  // 700 an unrelated process, 504 a grandchild whose name reads "Web Content".
  f.add(501, 500, "helper");
  f.add(502, 501, "renderer", {"/opt/renderer", "--type=renderer"});
  f.add(503, 500, "WebKitWebProcess");
  f.add(504, 502, "Safari Web Content");
  f.add(600, 1, "com.apple.WebKit.WebContent");
  // Process 600 hangs under pid 1, so the responsible pid is its only tie to the family. 601 has a
  // similar name but answers to 900 and stays out; 700 has neither tie.
  f.table->set_responsible_pid(600, kOwn);
  f.add(601, 1, "com.apple.WebKit.Networking");
  f.table->set_responsible_pid(601, 900);
  f.add(700, 1, "webkitwebprocess-of-another-user");
  auto snapshot = f.monitor->create_snapshot();
  auto family = collect_process_family(snapshot->snapshot, kOwn);
  std::sort(family.begin(), family.end());
  EXPECT_EQ(family, (std::vector<std::int32_t>{500, 501, 502, 503, 504, 600}));

  struct Case {
    std::int32_t pid;
    ResourceView view;
  };
  // 502 counts as web content through its --type=renderer argument, the others through their
  // names. 501 is in the family but native, so being a child does not decide the view.
  for (const Case& c : {Case{500, ResourceView::Native}, Case{501, ResourceView::Native},
                        Case{502, ResourceView::Webview}, Case{503, ResourceView::Webview},
                        Case{504, ResourceView::Webview}, Case{600, ResourceView::Webview}}) {
    EXPECT_EQ(determine_process_view(*snapshot->snapshot.find(c.pid)), c.view) << c.pid;
  }
  // A helper already collected as a child is not listed twice.
  f.table->set_responsible_pid(503, kOwn);
  f.add(505, 500, "com.apple.WebKit.GPU");
  f.table->set_responsible_pid(505, kOwn);
  auto again = f.monitor->create_snapshot();
  auto twice = collect_process_family(again->snapshot, kOwn);
  EXPECT_EQ(std::count(twice.begin(), twice.end(), 505), 1);
}

// ---- one tick ------------------------------------------------------------------------

TEST(ResourceMonitor, TicksRecordCpuFromTheSecondOnAndSplitByView) {
  MonitorFixture f;
  f.add(501, 500, "WebKitWebProcess");
  f.add(700, 1, "stranger");
  f.table->set_usage(500, 0s, 100'000);
  f.table->set_usage(501, 0s, 50'000);
  f.table->set_usage(700, 0s, 1'000'000);
  f.snapshot = f.monitor->create_snapshot();
  f.bytes->add_sent(10);
  f.bytes->add_received(20);

  // First tick: a baseline for the CPU, everything else recorded.
  f.table->set_usage(500, 30s, 120'000);
  f.tick(1s);
  auto first = f.otel->take();
  EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](const Recorded& r) { return r.metric == MetricName::CpuUsage; }));
  // Comparing the whole list also fixes the order: memory native then web view, disk, sent,
  // received. The stranger's 1,000,000 bytes appear nowhere, and an empty data folder still gives
  // a disk gauge of 0.
  EXPECT_EQ(first, (std::vector<Recorded>{{MetricName::MemoryUsage, 120'000, view_attrs(false, "native")},
                                          {MetricName::MemoryUsage, 50'000, view_attrs(false, "webview")},
                                          {MetricName::DiskStorage, 0, {}},
                                          {MetricName::NetworkIo, 10, {{"direction", "send"}}},
                                          {MetricName::NetworkIo, 20, {{"direction", "receive"}}}}));

  // 60 s later: the native part used 60 s of CPU (100 % of one of 4 CPUs),
  // the web view 30 s; the stranger is not counted. Recording now.
  f.flow->recording = true;
  f.table->set_usage(500, 90s, 120'000);
  f.table->set_usage(501, 30s, 60'000);
  f.table->set_usage(700, 600s, 1'000'000);
  f.tick(60s);
  // Native: 90 s - 30 s = 60 s in a 60 s interval is 100 %, over 4 CPUs 25.0. Web view: 30 s is 50
  // %, which gives 12.5. is_recording follows the flow's flag at the time of the tick.
  EXPECT_EQ(f.otel->of(MetricName::CpuUsage), (std::vector<Recorded>{{MetricName::CpuUsage, 25.0, view_attrs(true, "native")},
                                                                     {MetricName::CpuUsage, 12.5, view_attrs(true, "webview")}}));
  // The first tick took the 10 and 20 bytes out of the accumulator, so this one reports 0; the
  // gauges are sent even without traffic.
  EXPECT_EQ(f.otel->of(MetricName::NetworkIo), (std::vector<Recorded>{{MetricName::NetworkIo, 0, {{"direction", "send"}}},
                                                                      {MetricName::NetworkIo, 0, {{"direction", "receive"}}}}));
}

TEST(ResourceMonitor, WithoutWebContentOrCpusTheGaugesStillFollowTheRules) {
  MonitorFixture f;
  f.table->set_usage(500, 0s, 4096);
  f.tick();
  f.tick();
  // No web content: its gauges read 0.
  auto cpu = f.otel->of(MetricName::CpuUsage);
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu[1], (Recorded{MetricName::CpuUsage, 0.0, view_attrs(false, "webview")}));
  f.otel->take();
  // A snapshot without CPUs records no CPU gauge, the others as usual.
  f.table->set_logical_cpu_count(0);
  f.snapshot = f.monitor->create_snapshot();
  f.tick();
  f.tick();
  EXPECT_TRUE(f.otel->of(MetricName::CpuUsage).empty());
  // Two ticks with two views, or two directions, make 4; disk has a single gauge per tick.
  EXPECT_EQ(f.otel->of(MetricName::MemoryUsage).size(), 4u);
  EXPECT_EQ(f.otel->of(MetricName::DiskStorage).size(), 2u);
  EXPECT_EQ(f.otel->of(MetricName::NetworkIo).size(), 4u);
}

TEST(ResourceMonitor, GateOffOrNoOwnPidKeepsTheTrafficForTheNextMeasurement) {
  MonitorFixture f;
  f.gates->on = false;
  for (int i = 0; i < 3; ++i) {
    // Traffic is added on each of the three gated ticks: 3 x 100 sent and 3 x 1000 received must
    // show up later as 300 and 3000.
    f.bytes->add_sent(100);
    f.bytes->add_received(1000);
    f.tick();
  }
  EXPECT_EQ(f.otel->size(), 0u);
  EXPECT_EQ(f.table->identity_reads(), 1u);  // only the snapshot's creation; no refresh

  f.gates->on = true;
  // The gate is open now, but the family has no root. The tick must stop before it empties the
  // accumulator, or the 300 and 3000 bytes below would be lost.
  f.table->set_current_pid(std::nullopt);
  f.tick();
  EXPECT_EQ(f.otel->size(), 0u);
  {
    std::lock_guard lock(f.warnings->mutex);
    EXPECT_EQ(f.warnings->lines, (std::vector<std::string>{
                                     "services::background_services::resource_monitor: [resource_monitor] could not get "
                                     "current PID"}));
  }

  f.table->set_current_pid(kOwn);
  f.tick();
  EXPECT_EQ(f.otel->of(MetricName::NetworkIo), (std::vector<Recorded>{{MetricName::NetworkIo, 300, {{"direction", "send"}}},
                                                                      {MetricName::NetworkIo, 3000, {{"direction", "receive"}}}}));
}

TEST(ResourceMonitor, RefreshReadsOnlyUsageOfKnownProcessesAndDropsEndedOnes) {
  MonitorFixture f;
  f.add(501, 500, "helper");
  auto system = f.monitor->create_snapshot();
  const auto created = f.table->identity_reads();
  system->snapshot.refresh();
  // A refresh with no new process leaves the identity count alone; the new 502 then costs exactly
  // one more read, while 501 needs none to disappear.
  EXPECT_EQ(f.table->identity_reads(), created);
  f.add(502, 500, "late", {"late", "--type=gpu"});
  f.table->remove_process(501);
  system->snapshot.refresh();
  EXPECT_EQ(f.table->identity_reads(), created + 1);
  ASSERT_NE(system->snapshot.find(502), nullptr);
  EXPECT_EQ(system->snapshot.find(501), nullptr);
  EXPECT_EQ(determine_process_view(*system->snapshot.find(502)), ResourceView::Webview);
}

// On the real /proc: a child of this test named like the web view's helper
// counts as web content, this process as native.
TEST(ResourceMonitor, OnTheRealTableAHelperChildCountsAsWebContent) {
  // The loop uses only shell builtins, so the child starts no processes of its own and keeps
  // running while the test looks at it.
  palvren::testing::Subprocess child("/bin/sh", {"-c", "while :; do :; done"}, {}, std::string("WebKitWebProcess"));
  ASSERT_GT(child.pid(), 0);
  MonitorFixture f;
  // Settings, orchestrator and disk folders are left unset; the measurement still runs, and
  // without an orchestrator is_recording reads false.
  ResourceMonitorDeps deps;
  deps.otel_service = f.otel;
  deps.statsig = f.gates;
  deps.network_bytes = f.bytes;
  deps.processes = std::make_shared<pt::LinuxProcessTable>();
  auto monitor = std::make_shared<ResourceMonitor>(f.runtime, std::move(deps));
  auto system = monitor->create_snapshot();
  auto family = collect_process_family(system->snapshot, static_cast<std::int32_t>(::getpid()));
  EXPECT_NE(std::find(family.begin(), family.end(), child.pid()), family.end());
  EXPECT_EQ(determine_process_view(*system->snapshot.find(child.pid())), ResourceView::Webview);
  EXPECT_EQ(determine_process_view(*system->snapshot.find(static_cast<std::int32_t>(::getpid()))), ResourceView::Native);
  f.runtime.block_on(monitor->measure(system));
  auto memory = f.otel->of(MetricName::MemoryUsage);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_GT(memory[0].value, 0.0);
  EXPECT_GT(memory[1].value, 0.0);
  EXPECT_EQ(memory[1].attributes, view_attrs(false, "webview"));
}

// ---- folders ---------------------------------------------------------------------------

TEST(ResourceMonitor, FoldersAreCanonicalNestedOnesCountOnceAndLinksAreNotFollowed) {
  MonitorFixture f;
  const fs::path logs = f.home.path() / "logs";
  const fs::path big = f.home.path() / "elsewhere";
  write_bytes(f.data / "a.bin", 1000);
  write_bytes(f.data / "recordings" / "r.m4a", 5000);
  write_bytes(logs / "app.log", 300);
  write_bytes(big / "huge.bin", 100'000);
  fs::create_directory_symlink(big, f.data / "link-to-big");
  fs::create_symlink(big / "huge.bin", f.data / "link-to-file");
  // A link counts with the length of its target path, not with the target's 100,000 bytes. The
  // lengths are read back because the temporary home's path varies.
  const auto dir_link = static_cast<std::uint64_t>(fs::read_symlink(f.data / "link-to-big").native().size());
  const auto file_link = static_cast<std::uint64_t>(fs::read_symlink(f.data / "link-to-file").native().size());

  const auto walked = dir_size_bytes(f.data);
  EXPECT_TRUE(walked.complete);
  EXPECT_EQ(walked.bytes, 1000 + 5000 + dir_link + file_link);

  // The recording folder lies in the data folder (written with "." and
  // ".."); the logs folder appears twice; a missing folder is dropped.
  f.settings->settings.settings.save_recordings_to_computer = true;
  f.settings->settings.settings.recording_location = f.data / "recordings" / ".." / "recordings";
  const std::vector<fs::path> base = {f.data, logs, logs / ".", f.home.path() / "missing"};
  auto dirs = get_disk_dirs(f.settings.get(), base);
  // The four base folders plus the recording folder: this step neither removes duplicates nor
  // checks that a folder exists.
  EXPECT_EQ(dirs.size(), 5u);
  // Counting recordings on its own as well would add its 5000 bytes twice.
  EXPECT_EQ(distinct_disk_dirs(dirs), (std::vector<fs::path>{fs::canonical(f.data), fs::canonical(logs)}));
  f.settings->unreadable = true;
  // Unreadable settings are no error: the recording folder is left out and the four base folders
  // stay.
  EXPECT_EQ(get_disk_dirs(f.settings.get(), base).size(), 4u);

  // A folder that cannot be listed counts 0, without a log line.
  if (::geteuid() != 0) {
    // This block is left out for root, who can list the folder whatever its mode.
    const fs::path closed = f.home.path() / "closed";
    write_bytes(closed / "x", 10);
    fs::permissions(closed, fs::perms::none);
    EXPECT_EQ(dir_size_bytes(closed).bytes, 0u);
    fs::permissions(closed, fs::perms::owner_all);
  }
  EXPECT_TRUE(f.warnings->lines.empty());
}

TEST(ResourceMonitor, AWalkPastItsBoundRecordsNoDiskGaugeAndWarnsOnce) {
  struct Case {
    DiskWalkLimits limits;
    bool complete;
  };
  // 3 folders deep, 6 entries in all.
  const std::vector<Case> cases = {
      {{.max_entries = 6, .max_depth = 3}, true},
      {{.max_entries = 5, .max_depth = 3}, false},
      {{.max_entries = 100, .max_depth = 2}, false},
  };
  for (const auto& c : cases) {
    MonitorFixture f(c.limits);
    // The entries are one, two, three, f, g and h. Both bounds are inclusive: 6 entries at depth 3
    // pass, while a limit of 5 entries or of depth 2 cuts the walk short.
    write_bytes(f.data / "one" / "two" / "three" / "f", 7);
    write_bytes(f.data / "g", 1);
    write_bytes(f.data / "one" / "h", 2);
    EXPECT_EQ(total_size_bytes({f.data}, c.limits).complete, c.complete);
    f.tick();
    f.tick();
    auto disk = f.otel->of(MetricName::DiskStorage);
    if (c.complete) {
      // 7 + 1 + 2 = 10 bytes, recorded on each of the two ticks; the folders themselves add
      // nothing.
      EXPECT_EQ(disk, (std::vector<Recorded>{{MetricName::DiskStorage, 10, {}}, {MetricName::DiskStorage, 10, {}}}));
      EXPECT_TRUE(f.warnings->lines.empty());
    } else {
      // A partial sum is withheld instead of being recorded as too small a value, and the second
      // cut walk adds no second warning.
      EXPECT_TRUE(disk.empty());
      EXPECT_EQ(f.warnings->lines.size(), 1u);
      // The other gauges still come.
      EXPECT_EQ(f.otel->of(MetricName::NetworkIo).size(), 4u);
    }
  }
}

// ---- the service ---------------------------------------------------------------------

TEST(ResourceMonitor, RunsAlwaysAsResourceMonitorEveryMinuteUntilStopped) {
  auto clock = std::make_shared<rt::ManualClock>();
  MonitorFixture f;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .clock = clock, .name = "monitor-svc"});
  ResourceMonitorDeps deps;
  deps.otel_service = f.otel;
  deps.statsig = f.gates;
  deps.network_bytes = f.bytes;
  deps.processes = f.table;
  auto monitor = std::make_shared<ResourceMonitor>(runtime, std::move(deps));
  EXPECT_FALSE(monitor->requires_authenticated_user());
  auto stop = background::make_stop_flag();
  auto power = std::make_shared<background::PowerStateService>();
  monitor->start(monitor, stop, power);
  // Each measurement sends one gauge per direction, so half their number is the number of ticks.
  auto ticks = [&] { return f.otel->of(MetricName::NetworkIo).size() / 2; };
  // The clock moves only once the loop waits for its next tick: moved
  // earlier, the loop would arm its timer behind the clock and wait for a
  // tick that never comes.
  auto eventually = [](auto condition) {
    // Polls in real time, since the loop runs on another thread; the condition is evaluated once
    // more at the end so that a late success counts.
    const auto end = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(10s);
    while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return condition();
  };
  const rt::TimePoint start = clock->now();
  // The count alone is not enough: the tick may be recorded while the next timer is still missing.
  auto parked_after = [&](std::size_t n, rt::TimePoint next) {
    return eventually([&] { return ticks() == n && clock->next_deadline() == next; });
  };
  ASSERT_TRUE(parked_after(1, start + 60s)) << ticks();  // at once
  clock->advance(59s);
  EXPECT_EQ(ticks(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(parked_after(2, start + 120s)) << ticks();
  // Set while the loop sleeps: the flag alone wakes nothing, so one more clock step is needed for
  // the loop to see it.
  stop->store(true);
  clock->advance(60s);
  // The stop flag ends the loop at its next tick, before it measures.
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
  // No timer is left, so moving the clock a further minute cannot start another tick.
  EXPECT_EQ(clock->pending_timers(), 0u);
  clock->advance(60s);
  runtime.shutdown();
  EXPECT_EQ(ticks(), 2u);
}

}  // namespace
}  // namespace palvren::services::background_services
