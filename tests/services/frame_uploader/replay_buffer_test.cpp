// The on-disk frame buffer: file shapes, listing, migration, removal, the
// folder-name check, and appends racing listings and migrations.

#include "services/replay_buffer/replay_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace palvren::services::replay_buffer {
namespace {

namespace fs = std::filesystem;
using audio::AudioSource;
using namespace std::chrono_literals;

UtcTime at(std::int64_t unix_ms) { return UtcTime(std::chrono::milliseconds(unix_ms)); }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary tree: one user's groups live in AudioFrames/users/u1, and
// AudioFrames/staging lies beside users. Members are initialised in declaration order and several
// are built from those above them, so that order must stay.
struct BufferTest : ::testing::Test {
  fs::path root = palvren::testing::make_unique_temp_dir("replay-buffer");
  fs::path frames = root / "AudioFrames";
  UtcTime wall = at(1741064767123);  // 2025-03-04T05:06:07.123Z
  // The lambda reads wall at each call, so created_at and the fallback start time of a listed
  // frame are fixed and can be compared exactly.
  ReplayBuffer buffer{frames / "users" / "u1", [this] { return wall; }};

  ~BufferTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A t_start equal to UtcTime{} counts as not given and becomes 05:06:02.123Z, five seconds
  // before wall, so the epoch itself cannot be asked for.
  FrameRecord record(std::size_t samples = 4, UtcTime t_start = {}) {
    FrameRecord r;
    // Four samples give 1, -2, 513 and 769, or 01 00 fe ff 01 02 01 03 as little-endian bytes, so
    // a swapped byte order or a lost sign shows. From i = 128 on the value leaves the 16-bit range
    // and the cast keeps its low 16 bits.
    for (std::size_t i = 0; i < samples; ++i) r.pcm.push_back(static_cast<std::int16_t>(i == 1 ? -2 : i * 256 + 1));
    r.speaker_per_second = {AudioSource::Microphone, std::nullopt, AudioSource::SystemAudio};
    r.remote_name_per_second = {std::nullopt, "Ann"};
    r.t_start = t_start == UtcTime{} ? at(1741064762123) : t_start;
    return r;
  }
};

TEST_F(BufferTest, AppendWritesPcmAndMetadataOfEachGroupKind) {
  struct Case {
    FrameGroup group;
    fs::path dir;
    const char* session_json;
    const char* recording_line;  // "" when the key is left out
  };
  // A session group sits directly under the user folder, an offline group under pending. Only the
  // offline one has a recording_id key, while session_id is written for both, as null when
  // offline.
  const Case cases[] = {
      {FrameGroup::Session("s1"), buffer.user_dir() / "s1", "\"s1\"", ""},
      {FrameGroup::Offline("offline-1"), buffer.user_dir() / "pending" / "offline-1", "null",
       "  \"recording_id\": \"offline-1\",\n"},
  };
  for (const Case& c : cases) {
    const auto id = buffer.append(c.group, record());
    ASSERT_TRUE(id);
    EXPECT_EQ(buffer.group_dir(c.group), c.dir);
    EXPECT_EQ(read(c.dir / *id / "audioData.pcm"), std::string("\x01\x00\xfe\xff\x01\x02\x01\x03", 8));
    // Comparing the file as text fixes key order, indentation and the missing final newline.
    // num_samples is 4 although there are two channels: it counts single 16-bit values, not pairs.
    const std::string expected = "{\n  \"session_id\": " + std::string(c.session_json) + ",\n  \"frame_id\": \"" + *id +
                                 "\",\n  \"sample_rate_hz\": 48000,\n  \"channels\": 2,\n  \"num_samples\": 4,\n"
                                 "  \"t_start_iso\": \"2025-03-04T05:06:02.123Z\",\n"
                                 "  \"created_at_iso\": \"2025-03-04T05:06:07.123Z\",\n" +
                                 c.recording_line +
                                 "  \"speaker_per_second\": [\n    \"microphone\",\n    null,\n    \"system_audio\"\n  ],\n"
                                 "  \"remote_name_per_second\": [\n    null,\n    \"Ann\"\n  ]\n}";
    EXPECT_EQ(read(c.dir / *id / "metadata.json"), expected);
  }
  // Nothing stays behind in the staging folder.
  EXPECT_TRUE(fs::is_empty(frames / "staging"));
}

TEST_F(BufferTest, EmptyListsAndTimestampPrecision) {
  // The extra 456 microseconds make the start time need six decimals, where the whole milliseconds
  // in the test above print as three.
  FrameRecord r = record(0, UtcTime(std::chrono::seconds(1741064767) + std::chrono::microseconds(123456)));
  r.speaker_per_second.clear();
  r.remote_name_per_second.clear();
  const auto id = buffer.append(FrameGroup::Session("s1"), r);
  ASSERT_TRUE(id);
  const auto json = nlohmann::json::parse(read(buffer.user_dir() / "s1" / *id / "metadata.json"));
  EXPECT_EQ(json["speaker_per_second"], nlohmann::json::array());
  EXPECT_FALSE(json.contains("remote_name_per_second"));
  EXPECT_EQ(json["t_start_iso"], "2025-03-04T05:06:07.123456Z");
  EXPECT_EQ(json["num_samples"], 0);
}

TEST(FrameMetadata, ReadingAcceptsAndRefuses) {
  // Carries an unknown key, omits session_id and both lists, and gives the start with an offset:
  // 07:06:07.5+02:00 is 05:06:07.5Z, or 1741064767500 ms.
  const std::string good = R"({"frame_id":"f","sample_rate_hz":16000,"channels":1,"num_samples":2,
      "t_start_iso":"2025-03-04T07:06:07.5+02:00","created_at_iso":"2025-03-04T05:06:08Z","extra":1})";
  auto parsed = parse_metadata(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->t_start, UtcTime(std::chrono::milliseconds(1741064767500)));
  EXPECT_EQ(parsed->sample_rate_hz, 16000u);
  EXPECT_FALSE(parsed->session_id);
  EXPECT_TRUE(parsed->speaker_per_second.empty());

  // Each entry but the last breaks one thing in otherwise valid metadata: frame_id missing,
  // frame_id given twice, the rate as a string, a zero rate, zero channels, a space in place of
  // the T, an unknown speaker name, a negative sample count.
  const char* bad[] = {
      R"({"sample_rate_hz":48000,"channels":2,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","frame_id":"g","sample_rate_hz":48000,"channels":2,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","sample_rate_hz":"48000","channels":2,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","sample_rate_hz":0,"channels":2,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","sample_rate_hz":48000,"channels":0,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","sample_rate_hz":48000,"channels":2,"num_samples":2,"t_start_iso":"2025-03-04 05:06:07","created_at_iso":"2025-03-04T05:06:07Z"})",
      R"({"frame_id":"f","sample_rate_hz":48000,"channels":2,"num_samples":2,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z","speaker_per_second":["speaker"]})",
      R"({"frame_id":"f","sample_rate_hz":48000,"channels":2,"num_samples":-1,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_metadata(text)) << text;
}

TEST_F(BufferTest, ListingOrdersAndDefaultsBrokenMetadata) {
  const auto group = FrameGroup::Session("s1");
  const auto late = buffer.append(group, record(4, at(3000)));
  const auto early = buffer.append(group, record(4, at(1000)));
  ASSERT_TRUE(late && early);
  // A frame folder without metadata, one with a rate of 0, and a plain file.
  fs::create_directories(buffer.user_dir() / "s1" / "bare");
  write(buffer.user_dir() / "s1" / "zero" / "metadata.json",
        R"({"frame_id":"zero","sample_rate_hz":0,"channels":2,"num_samples":0,"t_start_iso":"2025-03-04T05:06:07Z","created_at_iso":"2025-03-04T05:06:07Z"})");
  write(buffer.user_dir() / "s1" / "notes.txt", "x");

  const auto frames = buffer.list_ordered(group);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].frame_id, *early);
  EXPECT_EQ(frames[1].frame_id, *late);
  EXPECT_EQ(frames[0].speaker_per_second.size(), 3u);
  // Both broken frames start at wall, in 2025, so they sort behind the frames at 1 s and 3 s after
  // the epoch; their order between themselves is left open. The zero folder's own t_start lacks
  // the .123 of wall, so this also shows that one bad field discards the file's other values.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(frames[i].t_start, wall) << frames[i].frame_id;
    EXPECT_EQ(frames[i].sample_rate_hz, 48000u);
    EXPECT_EQ(frames[i].channels, 2u);
    EXPECT_TRUE(frames[i].speaker_per_second.empty());
    EXPECT_FALSE(frames[i].created_at);
  }
  EXPECT_TRUE(buffer.has_frames(group));
  EXPECT_FALSE(buffer.has_frames(FrameGroup::Session("none")));
  EXPECT_TRUE(buffer.list_ordered(FrameGroup::Session("none")).empty());

  // A pcm file shorter than its metadata says is not read.
  write(frames[0].dir / "audioData.pcm", "\x01\x00");
  EXPECT_FALSE(frames[0].read_pcm_bytes());
  EXPECT_EQ(frames[1].read_pcm_bytes()->size(), 8u);
}

TEST_F(BufferTest, SessionIdsLeavePendingOut) {
  buffer.append(FrameGroup::Session("a"), record());
  buffer.append(FrameGroup::Session("b"), record());
  buffer.append(FrameGroup::Offline("o"), record());
  write(buffer.user_dir() / "file", "x");
  auto ids = buffer.session_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(BufferTest, MigrationAddsToANonEmptyGroupAndKeepsMetadata) {
  const auto kept = buffer.append(FrameGroup::Session("s1"), record());
  const auto moved = buffer.append(FrameGroup::Offline("o1"), record());
  write(buffer.user_dir() / "pending" / "o1" / "junk.txt", "x");
  EXPECT_FALSE(buffer.migrate_offline_into_session("none", "s1"));
  EXPECT_FALSE(fs::exists(buffer.user_dir() / "none"));

  // The move merges into s1 beside the frame already there, and the offline folder goes together
  // with the stray file in it, which is not a frame.
  EXPECT_TRUE(buffer.migrate_offline_into_session("o1", "s1"));
  EXPECT_FALSE(fs::exists(buffer.user_dir() / "pending" / "o1"));
  const auto frames = buffer.list_ordered(FrameGroup::Session("s1"));
  ASSERT_EQ(frames.size(), 2u);
  const auto json = nlohmann::json::parse(read(buffer.user_dir() / "s1" / *moved / "metadata.json"));
  // The metadata moves as it was written: the frame now lies under s1 but keeps its recording_id
  // and null session_id, so the file alone does not tell which session holds it.
  EXPECT_EQ(json["recording_id"], "o1");
  EXPECT_TRUE(json["session_id"].is_null());
  EXPECT_TRUE(fs::exists(buffer.user_dir() / "s1" / *kept));
}

TEST_F(BufferTest, RemovalOfEmptyGroupsNeverTakesAFrame) {
  const auto group = FrameGroup::Session("s1");
  const auto id = buffer.append(group, record());
  EXPECT_FALSE(buffer.remove_group_if_empty(group));
  EXPECT_TRUE(fs::exists(buffer.user_dir() / "s1" / *id));
  ASSERT_TRUE(buffer.remove_frame(group, *id));
  write(buffer.user_dir() / "s1" / "junk.txt", "x");
  EXPECT_TRUE(buffer.remove_group_if_empty(group));
  EXPECT_FALSE(fs::exists(buffer.user_dir() / "s1"));
  buffer.remove_group(group);  // already gone: quietly nothing
}

TEST_F(BufferTest, UnsafeIdsTouchNothingOutsideTheBuffer) {
  // A sentinel beside the buffer and one inside the user folder.
  const fs::path outside = root / "sentinel.txt";
  write(outside, "keep");
  const auto kept = buffer.append(FrameGroup::Session("s1"), record());
  buffer.append(FrameGroup::Offline("o1"), record());
  const std::string nul("a\0b", 3);
  // Besides separators and parent steps, the list has names that would point at the buffer's own
  // folders: an empty id or a single dot gives the user folder itself, and pending is where the
  // offline groups live.
  const std::string ids[] = {"../..", "..", "a/b", "a\\b", "", ".", "pending", nul};
  for (const std::string& id : ids) {
    for (const auto& group : {FrameGroup::Session(id), FrameGroup::Offline(id)}) {
      EXPECT_TRUE(buffer.group_dir(group).empty()) << id;
      EXPECT_FALSE(buffer.append(group, record())) << id;
      // No result of these two calls is checked here; the sentinel, s1 and o1 are looked at after
      // the loop to show that nothing was deleted.
      buffer.remove_group(group);
      buffer.remove_group_if_empty(group);
      EXPECT_FALSE(buffer.remove_frame(group, "x"));
      EXPECT_FALSE(buffer.has_frames(group));
    }
    // The frame id is checked as well as the group id: two dots under s1 would name the whole user
    // folder.
    EXPECT_FALSE(buffer.remove_frame(FrameGroup::Session("s1"), id)) << id;
    EXPECT_FALSE(buffer.migrate_offline_into_session(id, "s1"));
    EXPECT_FALSE(buffer.migrate_offline_into_session("o1", id));
    EXPECT_FALSE(is_safe_dir_name(id));
  }
  EXPECT_EQ(read(outside), "keep");
  EXPECT_TRUE(fs::exists(buffer.user_dir() / "s1" / *kept));
  EXPECT_TRUE(buffer.has_frames(FrameGroup::Offline("o1")));
  EXPECT_TRUE(is_safe_dir_name("offline-1a2b"));
}

TEST_F(BufferTest, ClearStagingRemovesLeftovers) {
  write(frames / "staging" / "half" / "audioData.pcm", "xx");
  const auto kept = buffer.append(FrameGroup::Session("s1"), record());
  clear_staging(frames);
  // is_empty throws for a missing path, so the staging folder itself must still be there after the
  // clearing.
  EXPECT_TRUE(fs::is_empty(frames / "staging"));
  EXPECT_TRUE(fs::exists(buffer.user_dir() / "s1" / *kept));
}

// Appends on one thread while another lists and deletes what it lists and a
// third migrates the offline group again and again: every listed frame is
// whole, and every appended frame ends up listed exactly once.
TEST_F(BufferTest, AppendsRacingListingsAndMigrationsLoseNothing) {
  constexpr int kFrames = 150;
  std::atomic<bool> done{false};
  std::vector<std::string> appended;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Even i goes straight to s1 and odd i to o1, 75 frames each, so s1 is filled by appends and
      // by migration at once. At 9600 samples a pcm file has 19200 bytes, which gives a
      // half-written one more chance to be seen.
      const auto group = i % 2 ? FrameGroup::Offline("o1") : FrameGroup::Session("s1");
      if (auto id = buffer.append(group, record(9600))) appended.push_back(*id);
    }
    done = true;
  });
  std::thread mover([&] {
    while (!done) buffer.migrate_offline_into_session("o1", "s1");
  });
  std::set<std::string> seen;
  std::size_t short_reads = 0;
  auto drain = [&] {
    for (const auto& frame : buffer.list_ordered(FrameGroup::Session("s1"))) {
      auto bytes = frame.read_pcm_bytes();
      if (!bytes || !frame.num_samples || bytes->size() != *frame.num_samples * 2) {
        ++short_reads;
        continue;
      }
      EXPECT_TRUE(seen.insert(frame.frame_id).second) << frame.frame_id;
      // Removing each frame is what makes the duplicate check work, since a frame left in place
      // would be listed again by the next pass.
      ASSERT_TRUE(buffer.remove_frame(FrameGroup::Session("s1"), frame.frame_id));
    }
    // Runs while the writer and the mover may be putting a frame into the same folder; a frame
    // deleted along with it would be missing from seen.
    buffer.remove_group_if_empty(FrameGroup::Session("s1"));
  };
  while (!done) drain();
  writer.join();
  mover.join();
  // The writer may add to o1 after the mover's last pass, and the loop may end before the last
  // frames are listed, so one more migration and then one more drain are needed once both threads
  // have stopped.
  buffer.migrate_offline_into_session("o1", "s1");
  drain();
  EXPECT_EQ(short_reads, 0u);
  EXPECT_EQ(appended.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(seen, std::set<std::string>(appended.begin(), appended.end()));
}

}  // namespace
}  // namespace palvren::services::replay_buffer
