// What the real executable costs, idle and recording, on the headless shell
// against its loopback backend, with the simulated microphone and system
// audio playing speech. Everything the instance starts is counted: its own
// threads, its live descendants and the children it has already reaped.
//
//   idle signed out, idle signed in   CPU (percent of one core) and thread
//                                     wake-ups a second over 30 s
//   recording signed in (streaming)   CPU over PALVREN_BENCH_RECORD_SECONDS
//                                     (default 60) of recording
//
// Prints one line per figure ("bench-recorder <name> cpu_pct=... wakeups_per_s=...
// rss_mib=..."). A measured run, not a test: nothing is asserted about the
// figures, only that the recording took place.

#include <cstdlib>

#include "e2e/e2e_run.hpp"
#include "support/process_usage.hpp"

namespace palvren::e2e {
namespace {

using testing::process_tree_usage;

void report(const std::string& name, pid_t pid, const std::function<void()>& during) {
  const auto before = process_tree_usage(pid);
  const auto from = Clock::now();
  during();
  const auto after = process_tree_usage(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  std::printf("bench-recorder %s cpu_pct=%.2f wakeups_per_s=%.1f rss_mib=%.1f seconds=%.1f\n", name.c_str(),
              100.0 * (after.cpu_seconds - before.cpu_seconds) / wall,
              static_cast<double>(after.switches - before.switches) / wall,
              static_cast<double>(after.rss_bytes) / (1024.0 * 1024.0), wall);
  // The threads that cost something, by name.
  for (const auto& [thread, figures] : after.threads) {
    const auto was = before.threads.find(thread);
    const double cpu = figures.first - (was == before.threads.end() ? 0 : was->second.first);
    const double switches = static_cast<double>(figures.second - (was == before.threads.end() ? 0 : was->second.second));
    if (cpu / wall >= 0.001 || switches / wall >= 5) {
      std::printf("bench-recorder   %s thread=%s cpu_pct=%.2f wakeups_per_s=%.1f\n", name.c_str(), thread.c_str(),
                  100.0 * cpu / wall, switches / wall);
    }
  }
  std::fflush(stdout);
}

void idle_for(std::chrono::seconds length) { std::this_thread::sleep_for(length); }

double record_seconds() {
  const char* value = std::getenv("PALVREN_BENCH_RECORD_SECONDS");
  return value != nullptr && std::atof(value) > 0 ? std::atof(value) : 60.0;
}

TEST(RecorderCost, IdleAndRecording) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  // Start-up's own work settles first.
  idle_for(std::chrono::seconds(15));
  report("idle_signed_out", run.full_pid(), [] { idle_for(std::chrono::seconds(30)); });

  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  idle_for(std::chrono::seconds(15));
  report("idle_signed_in", run.full_pid(), [] { idle_for(std::chrono::seconds(30)); });

  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  // For a profiler attached to the instance.
  std::printf("bench-recorder recording pid=%d\n", static_cast<int>(run.full_pid()));
  std::fflush(stdout);
  // The first seconds of a recording start its pieces; measure the steady
  // state.
  ASSERT_NO_FATAL_FAILURE(run.record_for(5));
  const double seconds = record_seconds();
  const std::size_t messages = run.backend.audio_messages();
  report("recording_streaming", run.full_pid(), [&] {
    ASSERT_TRUE(run.wait([&] { return run.backend.audio_messages() >= messages + static_cast<std::size_t>(seconds * 25); },
                         std::chrono::milliseconds(static_cast<long>(seconds * 4000) + 60000)));
  });
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return !run.backend.recordings_created().empty(); }, 240s)) << run.output();
  run.quit();
}

}  // namespace
}  // namespace palvren::e2e
