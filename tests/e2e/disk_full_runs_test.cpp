// A full disk: the real executable's data folder lies on a small tmpfs of the
// test's own, which a filler file fills during a recording. The recording
// goes on and is stopped while the disk is still full; the filler goes away
// again without the user doing anything more. The file holds what was
// recorded before the fill (less at most one fragment), the recording
// arrives once, no store file is cut short or emptied, and the main page was
// told of the full disk once; the queued recording names the audio its file
// lacks (from where it ends to the stop).
//
// Mounting the tmpfs needs root (CI runs as root); elsewhere the run is
// skipped with the reason.

#include "e2e/e2e_run.hpp"
#include "support/small_tmpfs.hpp"

#include <sstream>

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
// The capture writes fragments of five seconds: the file on a full disk
// ends at its last whole one.
constexpr double kFragmentSeconds = 5.0;
constexpr const char* kDiskEvent = "recording-disk-full-changed";

// The times the main page has received the full-disk event, or -1 when it
// cannot say.
long page_told(E2eRun& run) {
  auto answer = run.hooks().step({{"op", "events"}, {"window", "main"}, {"event", kDiskEvent}});
  return answer.value("ok", false) && answer["payload"].is_number() ? answer["payload"].get<long>() : -1;
}

// What the upload named as missing in the joined file ("… misses 10.0s of
// audio at 10.0s (not in the file) …"): {at, duration} in seconds per line.
std::vector<std::pair<double, double>> named_missing(const std::string& output, std::string_view kind) {
  std::vector<std::pair<double, double>> named;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("[upload_queue] ");
    const auto misses = line.find(" misses ", at);
    if (at == std::string::npos || misses == std::string::npos || line.find(kind, misses) == std::string::npos) continue;
    double duration = 0, from = 0;
    if (std::sscanf(line.c_str() + misses, " misses %lfs of audio at %lfs", &duration, &from) == 2) named.push_back({from, duration});
  }
  return named;
}

// Every JSON file under `folder` but the filler is whole: not empty, and it
// parses.
void expect_stores_whole(const fs::path& folder) {
  std::size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << entry.path();
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << entry.path() << ": " << text.substr(0, 200);
    ++checked;
  }
  EXPECT_GT(checked, 0U) << "no store file under " << folder;
}

TEST(DiskFullRun, TheDiskFillsDuringARecordingTheUserIsToldAndItArrivesOnceWhenSpaceReturns) {
  testing::SmallTmpfs disk(std::size_t{48} << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  E2eRun run;
  run.extra_env["XDG_DATA_HOME"] = disk.path().string();
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(12));
  EXPECT_EQ(page_told(run), 0);

  const double before_fill = run.streamed_seconds();
  const fs::path filler = disk.path() / "filler";
  ASSERT_GT(testing::fill_until_full(filler), 0);
  // The next fragment is refused within a fragment's time: the page hears of it.
  ASSERT_TRUE(run.wait([&] { return page_told(run) >= 1; }, 60s)) << run.output();
  ASSERT_NO_FATAL_FAILURE(run.record_for(before_fill + 8));
  EXPECT_EQ(run.flow_step(), "Recording") << "the recording goes on while the disk is full";
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return run.flow_step().empty(); }, 90s)) << run.output();
  EXPECT_TRUE(run.backend.objects().empty()) << "nothing can be read back while the disk is full";

  // Space returns; nobody does anything in the application.
  fs::remove(filler);
  ASSERT_TRUE(run.wait(
      [&] {
        return !run.backend.recordings_created().empty() && !run.backend.sessions_ended().empty() &&
               !run.backend.objects().empty();
      },
      kArrival))
      << run.output();

  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, before_fill - kFragmentSeconds - 0.5) << "streamed before the fill " << before_fill;
  EXPECT_LE(seconds, run.streamed_seconds() + 2.0);
  std::printf("e2e-disk-full recording_seconds=%.3f before_fill=%.3f stream_seconds=%.3f\n", seconds, before_fill,
              run.streamed_seconds());
  EXPECT_EQ(page_told(run), 1) << "told once, not once per refused fragment";
  // The item carried the audio the file lacks, from where it ends to the stop.
  const auto lacking = named_missing(run.output(), "(not in the file)");
  ASSERT_EQ(lacking.size(), 1U) << run.output();
  EXPECT_NEAR(lacking[0].first, seconds, 0.1);
  EXPECT_NEAR(lacking[0].first + lacking[0].second, run.streamed_seconds(), 1.0);
  EXPECT_NE(run.output().find("[M4aWriter] The disk refused the next fragment of "), std::string::npos);

  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  EXPECT_EQ(run.backend.objects().size(), 1U);
  EXPECT_EQ(run.backend.count("api", "DELETE", "/sessions/*"), 0U);
  expect_stores_whole(disk.path());
  run.check_no_secret_left();
  // The data folder lies outside the run's home: no token there either.
  for (const auto& entry : fs::recursive_directory_iterator(disk.path(), fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& token : run.backend.issued_tokens()) EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
  }
}

// A disk with neither a byte nor a file free when the recording starts: the
// start goes on, and the main page hears of the full disk as of a refused
// first fragment, once, never of a failed start.
TEST(DiskFullRun, ADiskFullAtTheStartIsToldAsAtTheFirstFragment) {
  testing::SmallTmpfs disk(std::size_t{48} << 20, 4096);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  E2eRun run;
  run.extra_env["XDG_DATA_HOME"] = disk.path().string();
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  const fs::path fillers = disk.path() / "fillers";
  fs::create_directories(fillers);
  ASSERT_GT(testing::fill_until_full(fillers / "bytes"), 0);
  ASSERT_GE(testing::fill_inodes(fillers), 0);
  EXPECT_EQ(page_told(run), 0);

  auto started = run.hooks().invoke("cmd_orchestrate_start_recording");
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(run.wait([&] { return page_told(run) >= 1; }, 60s)) << run.output();
  ASSERT_TRUE(run.wait([&] { return run.flow_step() == "Recording"; }, 60s)) << run.output();
  EXPECT_EQ(run.output().find("Recording orchestration failed"), std::string::npos) << run.output();
  ASSERT_NO_FATAL_FAILURE(run.stop_recording());
  ASSERT_TRUE(run.wait([&] { return run.flow_step().empty(); }, 90s)) << run.output();
  EXPECT_EQ(page_told(run), 1) << "told once, however many files and frames the disk refused";
  fs::remove_all(fillers);
  run.quit();
}

}  // namespace
}  // namespace palvren::e2e
