#include "audio/macos/m4a_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/subprocess.hpp"
#include "audio/macos/m4a_fixtures.hpp"
#include "auth/error_reporter.hpp"
#include "shell/app.hpp"
#include "shell/headless_backend.hpp"
#include "shell/builder.hpp"
#include "support/deadline.hpp"
#include "support/event_recorder.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"

namespace palvren::audio::macos {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path = palvren::testing::make_unique_temp_dir("m4a-writer");
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct WriterTest : ::testing::Test {
  ScopedLogCapture logs;
  TempDir dir;
  WorkerRuntime rt;

  std::shared_ptr<M4aAudioConsumer> consumer(const fs::path& file, std::size_t capacity = kM4aQueueCapacity,
                                             M4aWriterOptions options = {}, std::uint16_t channels = 2) {
    return std::make_shared<M4aAudioConsumer>(file, dir.path, 48000, channels, capacity, std::move(options));
  }
  void feed(M4aAudioConsumer& c, std::uint64_t from, std::uint64_t count, double left = 440, double right = 1000) {
    for (std::uint64_t i = from; i < from + count; ++i) rt.run(c.consume(tone_frame(i, left, right)));
  }
  // The writer thread has ended (its last line is written).
  void wait_finished() { ASSERT_TRUE(wait_for_log(*logs, "[M4aWriter] Finished:") || logs->contains("[M4aWriter] Failed")); }
};

// The one stretch listed as missing beside `file`; null, and a failure, when
// there is no list or it names another number of stretches.
nlohmann::json the_listed_gap(const fs::path& file) {
  std::ifstream in(gaps_file_name(file));
  if (!in) {
    ADD_FAILURE() << "no list beside " << file;
    return nullptr;
  }
  const auto listed = nlohmann::json::parse(in, nullptr, false);
  if (!listed.is_object() || !listed.contains("gaps") || !listed["gaps"].is_array() || listed["gaps"].size() != 1) {
    ADD_FAILURE() << listed.dump();
    return nullptr;
  }
  return listed["gaps"][0];
}

TEST_F(WriterTest, TenSecondsOfTwoTonesDecodeWithEachToneInItsChannel) {
  const fs::path file = dir.path / "rec" / "capture.m4a";
  // Room for all ten seconds: under load the feed may outrun the encoder.
  auto c = consumer(file, 1000);
  feed(*c, 0, 1000);
  rt.run(c->flush());
  EXPECT_TRUE(logs->contains("[M4aWriter] Started 48000Hz 2ch → " + file.string()));
  EXPECT_TRUE(logs->contains("[M4aWriter] Finalized: 480000 frames, 10.0s"));

  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->sample_rate, 48000u);
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_NEAR(frames_of(*pcm), 480000, kAacFrame);
  // One second from the middle: each channel carries its own tone only.
  const std::size_t from = 200000, to = 248000;
  EXPECT_GT(tone_power(*pcm, 0, 440, from, to), 100 * tone_power(*pcm, 0, 1000, from, to));
  EXPECT_GT(tone_power(*pcm, 1, 1000, from, to), 100 * tone_power(*pcm, 1, 440, from, to));
  EXPECT_NEAR(rms(*pcm, from, to), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_EQ(logs->count("Channel full"), 0u);
}

TEST_F(WriterTest, AnExistingFileIsReplaced) {
  const fs::path file = dir.path / "capture.m4a";
  std::ofstream(file) << std::string(5000, 'x');
  auto c = consumer(file);
  feed(*c, 0, 50);
  rt.run(c->flush());
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 24000, kAacFrame);
}

TEST_F(WriterTest, PresentationTimesFollowTheFramesAndAnEmptyFirstFrameWritesNothing) {
  auto s = scripted({});
  auto c = consumer(dir.path / "a.m4a", kM4aQueueCapacity, {.make_writer = s.factory});
  rt.run(c->consume(ProcessedFrame{}));
  feed(*c, 0, 100);
  rt.run(c->flush());
  EXPECT_TRUE(logs->contains("[M4aWriter] build_cm_sample_buffer returned None for first frame (len=0)"));
  EXPECT_TRUE(logs->contains("[M4aWriter] Finalized: 48000 frames, 1.0s"));
  std::lock_guard lock(s.record->mutex);
  ASSERT_EQ(s.record->appends.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(s.record->appends[i].pts, static_cast<std::int64_t>(480 * i));
    EXPECT_EQ(s.record->appends[i].samples, 960u);
  }
  EXPECT_EQ(s.record->finished_at, 48000);
}

TEST_F(WriterTest, FramesTheWriterIsNotReadyForLeaveAGap) {
  auto s = scripted({.not_ready_appends = 3});
  auto c = consumer(dir.path / "a.m4a", kM4aQueueCapacity, {.make_writer = s.factory});
  feed(*c, 0, 5);
  rt.run(c->flush());
  std::lock_guard lock(s.record->mutex);
  ASSERT_EQ(s.record->appends.size(), 2u);
  EXPECT_EQ(s.record->appends[0].pts, 1440);
  EXPECT_EQ(s.record->appends[1].pts, 1920);
}

TEST_F(WriterTest, AFailingAppendIsLoggedAndTimeGoesOn) {
  auto s = scripted({.append_fails = true});
  auto c = consumer(dir.path / "a.m4a", kM4aQueueCapacity, {.make_writer = s.factory});
  feed(*c, 0, 2);
  rt.run(c->flush());
  EXPECT_EQ(logs->count("[M4aWriter] appendSampleBuffer failed: status=Writing err=Unknown"), 2u);
  EXPECT_TRUE(logs->contains("[M4aWriter] Finalized: 960 frames, 0.0s"));
}

TEST_F(WriterTest, ASecondFlushReturnsAndLaterFramesAreLost) {
  auto c = consumer(dir.path / "a.m4a");
  feed(*c, 0, 10);
  rt.run(c->flush());
  rt.run(c->flush());
  feed(*c, 10, 1);
  EXPECT_EQ(logs->count("[M4aWriter] Finalized:"), 1u);
  EXPECT_TRUE(logs->contains("[M4aAudioConsumer] Writer thread has exited, frame lost"));
  wait_finished();
}

TEST_F(WriterTest, DroppingTheConsumerWithoutFlushFinalisesTheFile) {
  const fs::path file = dir.path / "a.m4a";
  {
    auto c = consumer(file);
    feed(*c, 0, 102);  // the last two frames are still held by the consumer
  }
  ASSERT_TRUE(wait_for_log(*logs, "[M4aWriter] Finished: " + file.string()));
  EXPECT_TRUE(logs->contains("[M4aWriter] Channel closed, finalized (48960 frames)"));
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 48960, kAacFrame);
}

TEST_F(WriterTest, BitRateIsSixtyFourKilobitsBelowTwoChannels) {
  for (auto [channels, rate] : std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 64000}, {2, 128000}, {6, 128000}}) {
    auto s = scripted({});
    auto c = consumer(dir.path / fmt::format("{}.m4a", channels), kM4aQueueCapacity, {.make_writer = s.factory}, channels);
    rt.run(c->flush());
    std::lock_guard lock(s.record->mutex);
    ASSERT_TRUE(s.record->settings);
    EXPECT_EQ(s.record->settings->bit_rate, rate) << channels;
    EXPECT_EQ(s.record->settings->channels, channels);
    EXPECT_EQ(s.record->settings->sample_rate, 48000u);
  }
}

// Queue-full drops keep their place in the timeline: the frames queued before
// the drops stay at the start, the dropped time is silent, the frames after
// it follow at their own time, the file lasts as long as the frames offered.
// Frames cross to the writer four at a time; a queue of eight frames holds
// two such batches.
TEST_F(WriterTest, QueueFullDropsAdvanceTheTimeline) {
  const fs::path file = dir.path / "drops.m4a";
  auto s = scripted({.hold_create = true}, /*real_file=*/true);
  auto c = consumer(file, 8, {.make_writer = s.factory});
  {
    std::unique_lock lock(s.record->mutex);
    ASSERT_TRUE(s.record->changed.wait_for(lock, std::chrono::seconds(60), [&] { return s.record->create_entered; }));
  }
  feed(*c, 0, 18);
  EXPECT_EQ(logs->count("[M4aAudioConsumer] Channel full, dropping frame"), 8u);
  media::ScriptedAudioWriter::release(*s.record);
  rt.run(c->flush());
  EXPECT_TRUE(logs->contains("[M4aWriter] Finalized: 8640 frames, 0.2s"));
  {
    std::lock_guard lock(s.record->mutex);
    ASSERT_EQ(s.record->appends.size(), 10u);
    EXPECT_EQ(s.record->appends[7].pts, 7 * 480);
    EXPECT_EQ(s.record->appends[8].pts, 16 * 480);
    EXPECT_EQ(s.record->finished_at, 8640);
  }
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 8640, kAacFrame);
  EXPECT_GT(rms(*pcm, 0, 3000), 0.2);
  EXPECT_LT(rms(*pcm, 4800, 7000), 0.01);
  EXPECT_GT(rms(*pcm, 7900, std::min<std::size_t>(8640, frames_of(*pcm))), 0.2);
  // The dropped stretch is listed as missing, with silence in its place.
  std::ifstream in(gaps_file_name(file));
  ASSERT_TRUE(in) << gaps_file_name(file);
  EXPECT_EQ(nlohmann::json::parse(in), (nlohmann::json{{"gaps", {{{"from_ms", 80}, {"to_ms", 160}, {"silent", true}}}}}));
  EXPECT_TRUE(logs->contains("has no audio from 0.1s to 0.2s (the writer fell behind and frames were dropped)"));
}

// Frames cross to the writer four at a time, so its thread wakes once per
// batch: a queue of eight frames takes eleven frames before anything is
// dropped (three wait in the consumer), and the twelfth drops a whole batch.
TEST_F(WriterTest, FramesCrossToTheWriterFourAtATime) {
  auto s = scripted({.hold_create = true});
  auto c = consumer(dir.path / "a.m4a", 8, {.make_writer = s.factory});
  {
    std::unique_lock lock(s.record->mutex);
    ASSERT_TRUE(s.record->changed.wait_for(lock, std::chrono::seconds(60), [&] { return s.record->create_entered; }));
  }
  feed(*c, 0, 11);
  EXPECT_EQ(logs->count("[M4aAudioConsumer] Channel full, dropping frame"), 0u);
  feed(*c, 11, 1);
  EXPECT_EQ(logs->count("[M4aAudioConsumer] Channel full, dropping frame"), 4u);
  media::ScriptedAudioWriter::release(*s.record);
  rt.run(c->flush());
  std::lock_guard lock(s.record->mutex);
  EXPECT_EQ(s.record->appends.size(), 8u);
  EXPECT_EQ(s.record->finished_at, 12 * 480);
}

// ---- confinement ------------------------------------------------------------------

TEST_F(WriterTest, PathsOutsideTheCaptureFolderAndLinksAreRefused) {
  const fs::path outside = palvren::testing::make_unique_temp_dir("m4a-outside");
  const fs::path target = outside / "precious.txt";
  std::ofstream(target) << "keep me";
  fs::create_directory_symlink(outside, dir.path / "escape");
  fs::create_symlink(target, dir.path / "link.m4a");
  struct Case {
    fs::path path;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {dir.path / ".." / "elsewhere.m4a", "output path outside the recordings folder"},
      {outside / "x.m4a", "output path outside the recordings folder"},
      {dir.path / "escape" / "precious.txt", "output path outside the recordings folder"},
      {dir.path / "link.m4a", "output path is not a regular file"},
  };
  for (const auto& c : cases) {
    logs->clear();
    auto consumer = std::make_shared<M4aAudioConsumer>(c.path, dir.path, 48000, 2, 10);
    rt.run(consumer->flush());
    EXPECT_TRUE(wait_for_log(*logs, "[M4aWriter] Failed")) << c.path;
    EXPECT_TRUE(logs->contains(fmt::format(R"([M4aWriter] Failed ({{"error":"\"{}\""}}))", c.failure))) << c.path;
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.m4a"));
  EXPECT_FALSE(fs::exists(dir.path / ".." / "elsewhere.m4a"));
  fs::remove_all(outside);
}

// ---- start-up failures -------------------------------------------------------------

class RecordingReporter final : public reporting::ErrorReporter {
 public:
  struct Report {
    std::vector<std::string> fingerprint;
    std::string message;
    nlohmann::json context;
  };
  void report(std::vector<std::string> fingerprint, std::string message, nlohmann::json context) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({std::move(fingerprint), std::move(message), std::move(context)});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

TEST_F(WriterTest, EveryStartUpFailureIsReportedOnce) {
  palvren::testing::TestRuntime app_rt;
  shell::ShellOptions options;
  options.backend = std::make_shared<shell::HeadlessBackend>();
  options.external_runtime = &app_rt.runtime();
  auto built = shell::Builder(std::move(options)).build();
  ASSERT_TRUE(built) << built.error();
  shell::Application application = std::move(*built);
  const shell::App app = application.handle();
  auto reporter = std::make_shared<RecordingReporter>();
  app.manage<reporting::ErrorReporter>(reporter);

  std::ofstream(dir.path / "plain-file") << "x";
  using Step = media::ScriptedAudioWriter::Step;
  struct Case {
    media::ScriptedAudioWriter::Script script;
    fs::path file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, dir.path / "plain-file" / "sub" / "a.m4a", "Failed to create directory: "},
      {{.fail_at = Step::Create}, dir.path / "a.m4a", "AVAssetWriter init failed: Operation failed: scripted create failure"},
      {{.fail_at = Step::AddInput}, dir.path / "a.m4a", "Cannot add audio input to AVAssetWriter"},
      {{.fail_at = Step::StartWriting, .start_error = "disk full"}, dir.path / "a.m4a", "startWriting failed: disk full"},
      {{.fail_at = Step::StartWriting}, dir.path / "a.m4a", "startWriting failed: Unknown"},
  };
  std::size_t expected_reports = 0;
  for (const auto& c : cases) {
    logs->clear();
    auto s = scripted(c.script);
    auto consumer = std::make_shared<M4aAudioConsumer>(c.file, dir.path, 48000, 2, 10,
                                                       M4aWriterOptions{.app = app, .make_writer = s.factory});
    rt.run(consumer->flush());  // returns once the thread is gone
    ASSERT_TRUE(wait_for_log(*logs, "[M4aWriter] Failed")) << c.error;
    // Every frame is lost, and the log says so once for the recording.
    feed(*consumer, 0, 400);
    rt.run(consumer->flush());
    EXPECT_EQ(logs->count("[M4aAudioConsumer] Writer thread has exited, frame lost"), 1u);
    auto reports = reporter->reports();
    ASSERT_EQ(reports.size(), ++expected_reports) << c.error;
    const auto& r = reports.back();
    EXPECT_THAT(r.fingerprint,
                ElementsAre("palvren_desktop::audio::macos::m4a_writer", "[M4aWriter] Failed"));
    EXPECT_EQ(r.message, "[M4aWriter] Failed");
    const std::string error = r.context.at("error").get<std::string>();
    EXPECT_EQ(error.front(), '"');
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_FALSE(logs->contains("[M4aWriter] Started"));
  }
}

// ---- telling the pages about a full disk ------------------------------------------

// An application whose events a test records.
struct EventApp {
  palvren::testing::TestRuntime rt;
  shell::Application application = build();
  shell::App app = application.handle();
  palvren::testing::EventRecorder events{app, {kRecordingDiskFullChanged}};

  shell::Application build() {
    shell::ShellOptions options;
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &rt.runtime();
    auto built = shell::Builder(std::move(options)).build();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& payload : events.payloads(kRecordingDiskFullChanged)) out.push_back(payload.dump());
    return out;
  }
};

// A writer of "capture.m4a" in `folder` that tells the pages of a full disk.
std::shared_ptr<M4aAudioConsumer> told_consumer(const fs::path& folder, const EventApp& pages) {
  return std::make_shared<M4aAudioConsumer>(folder / "capture.m4a", folder, 48000, 2, 3000,
                                            M4aWriterOptions{.app = pages.app});
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the scripted writer has seen `count` appends.
void wait_appends(media::ScriptedAudioWriter::Record& record, std::size_t count) {
  std::unique_lock lock(record.mutex);
  ASSERT_TRUE(record.changed.wait_for(lock, palvren::testing::scaled_deadline(std::chrono::seconds(60)),
                                      [&] { return record.appends.size() >= count; }))
      << record.appends.size() << " of " << count;
}

// The pages hear of a full disk once when it refuses the recording and once
// when it takes it again, however many fragments it refuses meanwhile; the
// time kept is the end of the last whole fragment before the refusal. A
// writer that ends while the disk is still full says nothing more, and the
// next refusal (of another segment's writer) is told again.
TEST_F(WriterTest, TheDiskFillingAndTakingTheRecordingAgainIsToldOnceEach) {
  EventApp pages;
  constexpr auto kFull = "Operation failed: No space left on device";
  auto a = scripted({});
  auto first = consumer(dir.path / "a.m4a", 3000, {.app = pages.app, .make_writer = a.factory});
  feed(*first, 0, 1200);  // 12 s on disk: two whole fragments and 2 s of the third
  wait_appends(*a.record, 1200);
  EXPECT_TRUE(pages.sent().empty());

  const std::int64_t before = wall_ms();
  media::ScriptedAudioWriter::refuse(*a.record, kFull);
  feed(*first, 1200, 400);  // four seconds the disk refuses, append after append
  wait_appends(*a.record, 1600);
  const std::int64_t after = wall_ms();
  ASSERT_EQ(pages.events.count(kRecordingDiskFullChanged), 1u) << ::testing::PrintToString(pages.sent());
  const nlohmann::json told = pages.events.payloads(kRecordingDiskFullChanged).front();
  EXPECT_EQ(told.size(), 2u) << told.dump();
  EXPECT_EQ(told.at("full"), true);
  // Told at the first refused append (12.01 s in): the file keeps 10 s.
  const std::int64_t kept = told.at("kept_until_ms").get<std::int64_t>();
  EXPECT_GE(kept, before - 2010);
  EXPECT_LE(kept, after - 2010);

  media::ScriptedAudioWriter::refuse(*a.record, std::nullopt);
  feed(*first, 1600, 400);
  wait_appends(*a.record, 2000);
  media::ScriptedAudioWriter::refuse(*a.record, kFull);
  feed(*first, 2000, 400);
  rt.run(first->flush());
  wait_finished();

  auto b = scripted({});
  auto second = consumer(dir.path / "b.m4a", 3000, {.app = pages.app, .make_writer = b.factory});
  media::ScriptedAudioWriter::refuse(*b.record, kFull);
  feed(*second, 0, 400);
  wait_appends(*b.record, 400);
  media::ScriptedAudioWriter::refuse(*b.record, std::nullopt);
  feed(*second, 400, 400);
  rt.run(second->flush());

  const auto sent = pages.sent();
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[1], R"({"full":false})");
  EXPECT_EQ(sent[4], R"({"full":false})");
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_THAT(sent[i], StartsWith(R"({"full":true,"kept_until_ms":)")) << i;
  // The second writer had nothing whole on disk yet.
  EXPECT_FALSE(pages.app.state<RecordingDiskNotice>()->full());
}

// ---- a full disk --------------------------------------------------------------------

// Three fragments (15 s) are on disk once the writer has caught up with 20 s
// fed: the sample frames in the file then.
std::int64_t wait_three_fragments(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(60));
  std::int64_t on_disk = 0;
  while (on_disk < 14 * 48000 && std::chrono::steady_clock::now() < deadline) {
    auto info = media::probe_audio_file(file);
    on_disk = info ? info->duration : 0;
    if (on_disk < 14 * 48000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return on_disk;
}

// A recording stopped while its disk is full (a small tmpfs, filled by
// another file after 20 s): the file ends at its last complete fragment and
// plays everything that was on disk before the fill; the log says why the
// rest is missing.
TEST_F(WriterTest, StoppedOnAFullDiskTheFilePlaysUpToItsLastCompleteFragment) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  EventApp pages;
  const fs::path file = disk.path() / "capture.m4a";
  auto c = told_consumer(disk.path(), pages);
  feed(*c, 0, 2000);
  const std::int64_t on_disk = wait_three_fragments(file);
  ASSERT_GE(on_disk, 14 * 48000);
  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  feed(*c, 2000, 1000, 660, 660);
  rt.run(c->flush());

  EXPECT_TRUE(logs->contains("[M4aWriter] The disk refused the next fragment of " + file.string() +
                             " (Operation failed: No space left on device): the file ends at its last complete fragment"));
  EXPECT_TRUE(logs->contains("[M4aWriter] finishWriting failed: status=Failed err=Operation failed: No space left on device"));
  // The pages were told once, not once per refused fragment.
  const auto sent = pages.sent();
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
  EXPECT_THAT(sent[0], StartsWith(R"({"full":true,"kept_until_ms":)"));
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_GE(frames_of(*pcm), on_disk);
  EXPECT_LE(frames_of(*pcm), 20 * 48000 + kAacFrame);
  const std::size_t end = static_cast<std::size_t>(frames_of(*pcm));
  EXPECT_GT(tone_power(*pcm, 0, 440, end - 48000, end), 100 * tone_power(*pcm, 0, 660, end - 48000, end));
  auto cut = media::cut_to_last_whole_fragment(file);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(*cut);  // nothing after the last whole box
  // The disk is still full, yet the list of what the file lacks is beside
  // it: its room was taken when the writer started.
  EXPECT_FALSE(logs->contains("is not written"));
  const nlohmann::json gap = the_listed_gap(file);
  ASSERT_FALSE(gap.is_null());
  EXPECT_EQ(gap.at("silent"), false);
  EXPECT_NEAR(gap.at("from_ms").get<double>(), static_cast<double>(end) * 1000 / 48000, 25);
  EXPECT_EQ(gap.at("to_ms"), 30000);
}

// The disk fills for real and is freed while the recording goes on: the
// pages hear of each once, and the file has every second of the recording.
TEST_F(WriterTest, ADiskFreedDuringTheRecordingIsToldOnceAndTheFileIsWhole) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  // Full from the start: not even the file's header is on disk.
  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  EventApp pages;
  const fs::path file = disk.path() / "capture.m4a";
  auto c = told_consumer(disk.path(), pages);
  feed(*c, 0, 1200);
  ASSERT_TRUE(pages.events.wait_for(kRecordingDiskFullChanged, palvren::testing::scaled_deadline(std::chrono::seconds(60))));
  fs::remove(disk.path() / "filler");
  feed(*c, 1200, 800);
  rt.run(c->flush());
  wait_finished();

  const auto sent = pages.sent();
  ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
  EXPECT_THAT(sent[0], StartsWith(R"({"full":true,"kept_until_ms":)"));
  EXPECT_EQ(sent[1], R"({"full":false})");
  EXPECT_TRUE(logs->contains("[M4aWriter] The disk takes " + file.string() + " again"));
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 20 * 48000, kAacFrame);
  EXPECT_FALSE(fs::exists(gaps_file_name(file)));  // nothing is missing: no list
}

// A disk full before the writer's first fragment, as a tiny data folder is:
// whether its header cannot reach the disk or not even the file or its
// folder can be made, the pages hear once that the disk is full, in the
// shape a refused fragment has, and the notice does not stay on for a
// writer that has ended.
TEST_F(WriterTest, ADiskFullBeforeTheFirstFragmentIsToldOnce) {
  struct Case {
    const char* name;
    std::size_t inodes;     // 0: only the bytes are limited
    const char* file;       // under the disk
  };
  const std::vector<Case> cases = {
      {"no byte free", 0, "capture.m4a"},
      {"no file can be made", 16, "capture.m4a"},
      {"no folder can be made", 16, "recording/capture.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    palvren::testing::SmallTmpfs disk(400 << 10, c.inodes);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    if (c.inodes > 0) {
      ASSERT_GT(palvren::testing::fill_inodes(disk.path()), 0);
    } else {
      ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
    }
    EventApp pages;
    const std::int64_t before = wall_ms();
    auto writer = std::make_shared<M4aAudioConsumer>(disk.path() / c.file, disk.path(), 48000, 2, 3000,
                                                     M4aWriterOptions{.app = pages.app});
    feed(*writer, 0, 300);  // three seconds: shorter than a fragment
    rt.run(writer->flush());
    ASSERT_TRUE(pages.events.wait_for(kRecordingDiskFullChanged, palvren::testing::scaled_deadline(std::chrono::seconds(60))));
    const std::int64_t after = wall_ms();
    const auto sent = pages.sent();
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
    const nlohmann::json told = pages.events.payloads(kRecordingDiskFullChanged).front();
    EXPECT_EQ(told.size(), 2u) << told.dump();
    EXPECT_EQ(told.at("full"), true);
    const std::int64_t kept = told.at("kept_until_ms").get<std::int64_t>();
    // Nothing of the file is on disk: kept up to when its three seconds
    // began (counted back from the writer's end, at most at the finish).
    EXPECT_GE(kept, before - 3000);
    EXPECT_LE(kept, after);
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(60));
    while (pages.app.state<RecordingDiskNotice>()->full() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(pages.app.state<RecordingDiskNotice>()->full());
    wait_finished();
    EXPECT_EQ(pages.sent().size(), 1u) << ::testing::PrintToString(pages.sent());
  }
}

// A disk full for longer than the writer may hold (a small limit here): the
// pages hear that it is full, then from when audio is no longer kept; never
// that it has room while the waiting audio is not on disk. Once it is, they
// hear it with the missing stretch, and the file holds the waiting audio,
// silence for what was not kept and the later audio, in time; the stretch
// is listed beside the recording.
TEST_F(WriterTest, PastTheHoldLimitThePagesHearWhatIsLostAndTheFileKeepsItsTime) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  EventApp pages;
  const fs::path file = disk.path() / "capture.m4a";
  auto s = scripted({}, true, 200 << 10);
  auto c = std::make_shared<M4aAudioConsumer>(file, disk.path(), 48000, 2, 8000,
                                              M4aWriterOptions{.app = pages.app, .make_writer = s.factory});
  feed(*c, 0, 2000);
  ASSERT_GE(wait_three_fragments(file), 14 * 48000);
  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  feed(*c, 2000, 3000, 660, 660);
  ASSERT_TRUE(wait_for_log(*logs, "keeps no audio from"));
  const auto full = pages.sent();
  ASSERT_EQ(full.size(), 2u) << ::testing::PrintToString(full);
  EXPECT_THAT(full[0], StartsWith(R"({"full":true,"kept_until_ms":)"));
  const nlohmann::json losing = pages.events.payloads(kRecordingDiskFullChanged).back();
  EXPECT_EQ(losing.at("full"), true);
  EXPECT_GE(losing.at("lost_from_ms").get<std::int64_t>(), losing.at("kept_until_ms").get<std::int64_t>());

  wait_appends(*s.record, 5000);  // the writer has caught up: what follows meets a disk with room
  fs::remove(disk.path() / "filler");
  feed(*c, 5000, 1000, 880, 880);
  ASSERT_TRUE(pages.events.wait_for(kRecordingDiskFullChanged, palvren::testing::scaled_deadline(std::chrono::seconds(60)), 3));
  const nlohmann::json room = pages.events.payloads(kRecordingDiskFullChanged).back();
  EXPECT_EQ(room.at("full"), false) << room.dump();
  EXPECT_EQ(room.at("lost_from_ms"), losing.at("lost_from_ms"));
  EXPECT_GE(room.at("lost_until_ms").get<std::int64_t>(), room.at("lost_from_ms").get<std::int64_t>());
  rt.run(c->flush());
  wait_finished();
  EXPECT_EQ(pages.sent().size(), 3u) << ::testing::PrintToString(pages.sent());

  const nlohmann::json gap = the_listed_gap(file);
  ASSERT_FALSE(gap.is_null());
  EXPECT_EQ(gap.at("silent"), true);
  const double from = gap.at("from_ms").get<double>() / 1000, to = gap.at("to_ms").get<double>() / 1000;
  EXPECT_GT(from, 24);  // what waited: from the last fragment on disk (15 s) on
  EXPECT_LT(from, 46);
  EXPECT_GE(to, 49.9);
  EXPECT_LE(to, 51.1);
  EXPECT_TRUE(logs->contains("has no audio from"));

  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_NEAR(frames_of(*pcm), 60 * 48000, kAacFrame);
  auto at = [](double seconds) { return static_cast<std::size_t>(seconds * 48000); };
  EXPECT_GT(tone_power(*pcm, 0, 440, at(1), at(19)), 100 * tone_power(*pcm, 0, 660, at(1), at(19)));
  EXPECT_GT(tone_power(*pcm, 0, 660, at(21), at(from - 1)), 100 * tone_power(*pcm, 0, 440, at(21), at(from - 1)));
  EXPECT_LT(rms(*pcm, at(from + 0.1), at(to - 0.1)), 0.001);
  EXPECT_GT(tone_power(*pcm, 0, 880, at(52), at(59)), 100 * tone_power(*pcm, 0, 660, at(52), at(59)));
}

// The disk fills in the middle of a fragment (17 s in, the file holding
// three fragments): the pages are told that the recording is kept up to
// where the file on disk ends, as long as the file turns out to be.
TEST_F(WriterTest, TheKeptPointIsWhereTheFileOnDiskEnds) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  EventApp pages;
  const fs::path file = disk.path() / "capture.m4a";
  auto s = scripted({}, true);
  auto c = std::make_shared<M4aAudioConsumer>(file, disk.path(), 48000, 2, 3000,
                                              M4aWriterOptions{.app = pages.app, .make_writer = s.factory});
  feed(*c, 0, 1700);
  wait_appends(*s.record, 1700);
  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  // Four frames at a time, each batch written before the next: the refusal
  // is seen in the batch before the log line is, or in that one.
  struct Batch {
    std::uint64_t first;
    std::int64_t began_ms, written_ms;
  };
  std::vector<Batch> batches;
  for (std::uint64_t i = 1700; i < 2600 && !logs->contains("[M4aWriter] The disk refused the next fragment"); i += 4) {
    const std::int64_t began = wall_ms();
    feed(*c, i, 4, 660, 660);
    wait_appends(*s.record, i + 4);
    batches.push_back({i, began, wall_ms()});
  }
  ASSERT_TRUE(wait_for_log(*logs, "[M4aWriter] The disk refused the next fragment"));
  ASSERT_GE(batches.size(), 2u);
  ASSERT_TRUE(pages.events.wait_for(kRecordingDiskFullChanged, palvren::testing::scaled_deadline(std::chrono::seconds(60))));
  const std::int64_t kept = pages.events.payloads(kRecordingDiskFullChanged).front().at("kept_until_ms").get<std::int64_t>();
  rt.run(c->flush());
  wait_finished();

  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  const std::int64_t on_disk = frames_of(*pcm);
  EXPECT_GE(on_disk, 14 * 48000);
  EXPECT_LE(on_disk, 17 * 48000);
  // Told at the frame the refusal was seen, `end` sample frames in: kept
  // up to that moment less what followed the file's end.
  const Batch& before = batches[batches.size() - 2];
  const Batch& seen = batches.back();
  const std::int64_t earliest = before.began_ms - ((seen.first + 4) * 480 - on_disk) * 1000 / 48000;
  const std::int64_t latest = seen.written_ms - ((before.first + 1) * 480 - on_disk) * 1000 / 48000;
  EXPECT_GE(kept, earliest - 100) << "the file holds " << on_disk / 48.0 << " ms";
  EXPECT_LE(kept, latest + 100) << "the file holds " << on_disk / 48.0 << " ms";
  std::printf("m4a-kept-point file_seconds=%.3f told_minus_file_ms=%.0f..%.0f\n", on_disk / 48000.0,
              static_cast<double>(kept - latest), static_cast<double>(kept - earliest));
}

// A disk full for an hour, longer than the writer may hold (a small limit
// here), then freed: the append that ends the gap writes the hour of
// silence without holding up the writer's queue, so the 20 s recorded after
// the freeing, fed in real time through the recorder's own queue of 5 s,
// are all in the file, after the one stretch listed as missing.
TEST_F(WriterTest, AnHourLongGapCostsNoAudioRecordedAfterIt) {
  palvren::testing::SmallTmpfs disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  EventApp pages;
  const fs::path file = disk.path() / "capture.m4a";
  auto s = scripted({}, true, 200 << 10);
  auto c = std::make_shared<M4aAudioConsumer>(file, disk.path(), 48000, 2, kM4aQueueCapacity,
                                              M4aWriterOptions{.app = pages.app, .make_writer = s.factory});
  std::uint64_t fed = 0;
  // These tones repeat every 10 ms: one frame stands for all.
  auto copies = [&](const ProcessedFrame& tone, std::uint64_t count) -> rt::Task<void> {
    for (; count > 0; --count) {
      ProcessedFrame frame;
      frame.samples = tone.samples;
      frame.start_sample = fed * 480;
      frame.sequence = fed++;
      auto consumed = c->consume(std::move(frame));
      co_await std::move(consumed);
    }
  };
  // As fast as the writer takes them, never more than its queue holds.
  auto feed_fast = [&](std::uint64_t count, const ProcessedFrame& tone) {
    for (const std::uint64_t end = fed + count; fed < end;) {
      rt.run(copies(tone, std::min<std::uint64_t>(end - fed, 400)));
      wait_appends(*s.record, fed / kM4aFramesPerHandoff * kM4aFramesPerHandoff);
    }
  };
  feed_fast(2000, tone_frame(0, 500, 500));
  ASSERT_GE(wait_three_fragments(file), 14 * 48000);
  ASSERT_GT(palvren::testing::fill_until_full(disk.path() / "filler"), 0);
  feed_fast(360000, tone_frame(0, 600, 600));
  EXPECT_TRUE(logs->contains("keeps no audio from"));

  fs::remove(disk.path() / "filler");
  const std::int64_t freed = static_cast<std::int64_t>(fed) * 480;
  const ProcessedFrame later = tone_frame(0, 900, 900);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    rt.run(copies(later, 1));
  }
  rt.run(c->flush());
  wait_finished();

  EXPECT_EQ(logs->count("[M4aAudioConsumer] Channel full, dropping frame"), 0u);
  const nlohmann::json gap = the_listed_gap(file);
  ASSERT_FALSE(gap.is_null());
  EXPECT_EQ(gap.at("silent"), true);
  const std::int64_t to = gap.at("to_ms").get<std::int64_t>() * 48;
  EXPECT_GE(to, freed);
  EXPECT_LE(to, freed + 48000 + 480);  // the disk is tried once a second of audio

  const std::int64_t end = freed + 20 * 48000;
  auto decoded = media::read_audio_range(file, freed - 48000, end);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_NEAR(decoded->frames, end, kAacFrame);
  const media::DecodedPcm& pcm = decoded->pcm;
  const auto at = [&](std::int64_t frame) { return static_cast<std::size_t>(frame - (freed - 48000)); };
  EXPECT_LT(rms(pcm, at(freed - 48000), at(to - 2400)), 0.001);  // the gap
  // The later tone, every 100 ms of it.
  for (std::int64_t from = to + 2400; from + 4800 <= std::min(end, decoded->frames); from += 4800) {
    ASSERT_GT(rms(pcm, at(from), at(from + 4800)), 0.3) << "at " << from / 48000.0 << " s";
    ASSERT_GT(tone_power(pcm, 0, 900, at(from), at(from + 4800)), 100 * tone_power(pcm, 0, 600, at(from), at(from + 4800)))
        << "at " << from / 48000.0 << " s";
  }
}

// ---- crash safety ------------------------------------------------------------------

// Run as a child process by the test below (a "Child" suite is not registered
// with CTest): feeds 12 s, then waits to be killed.
TEST(M4aWriterChild, FeedsTwelveSecondsAndWaits) {
  const char* file = std::getenv("PALVREN_M4A_CHILD_FILE");
  if (!file) GTEST_SKIP() << "runs only as the child of the crash test";
  WorkerRuntime rt;
  const fs::path path(file);
  auto c = std::make_shared<M4aAudioConsumer>(path, path.parent_path(), 48000, 2, 1200);
  for (std::uint64_t i = 0; i < 1200; ++i) rt.run(c->consume(tone_frame(i, 440, 1000)));
  std::fprintf(stdout, "fed\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST_F(WriterTest, AKilledWriterLeavesAPlayableFile) {
  const fs::path file = dir.path / "killed.m4a";
  palvren::testing::Subprocess child("/proc/self/exe", {"--gtest_filter=M4aWriterChild.*"},
                                     {{"PALVREN_M4A_CHILD_FILE", file.string()}});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.wait_for_output("fed", std::chrono::seconds(120))) << child.output();
  // The writer thread catches up on the queue: wait until two fragments are
  // on disk.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::int64_t on_disk = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto info = media::probe_audio_file(file);
    on_disk = info ? info->duration : 0;
    if (on_disk >= 480000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child.pid(), SIGKILL);
  ASSERT_GE(on_disk, 480000);
  auto pcm = media::read_audio_file(file);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_GE(frames_of(*pcm), 480000);
  EXPECT_GT(tone_power(*pcm, 0, 440, 400000, 448000), 100 * tone_power(*pcm, 0, 1000, 400000, 448000));
}

}  // namespace
}  // namespace palvren::audio::macos
