// The frame uploader over the loopback backend: filing chunks, the upload
// pass, offline recordings that get their session later, the limits on
// refused and old frames, restarts, and the discard commands.

#include "services/frame_uploader/frame_uploader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/sinks/frame_upload.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/api_fixture.hpp"
#include "services/session_identity/session_identity.hpp"
#include "audio/macos/m4a_writer.hpp"
#include "support/event_recorder.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_home.hpp"

namespace palvren::services::frame_uploader {
namespace {

namespace fs = std::filesystem;
using audio::AudioSource;
using palvren::testing::ApiApp;
using palvren::testing::Request;
using palvren::testing::Response;
using namespace std::chrono_literals;

class FakeOnline final : public online_status::ManageOnlineStatus {
 public:
  rt::Task<bool> refresh() override {
    const int running = ++running_;
    max_running = std::max(max_running.load(), running);
    ++probes;
    if (slow_next.exchange(false)) co_await rt::sleep(12s);
    --running_;
    co_return online.load();
  }
  bool is_online() const override { return online; }

  std::atomic<bool> online{true};
  std::atomic<bool> slow_next{false};
  std::atomic<int> probes{0};
  std::atomic<int> max_running{0};

 private:
  std::atomic<int> running_{0};
};

rt::Task<bool> finished(rt::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

class FixedTitle final : public session_identity::ProvideSessionTitle {
 public:
  rt::Task<std::string> get_translated_title_from_frontend() override { co_return "T"; }
};

// One application run over a data folder that outlives it.
struct Rig {
  // `with_claims`: the records that claim frames are those in `claims`.
  explicit Rig(fs::path data_dir, apis::UtcTime wall_base, bool with_claims = false)
      : data(std::move(data_dir)), base(wall_base) {
    apis::ApiUser user;
    user.id = "u1";
    user.first_name = "Ada";
    user.last_name = "Lovelace";
    api.sign_in("access", "refresh", user);
    identity = session_identity::SessionIdentity::create(api.client_ptr(), std::make_shared<FixedTitle>(), api.app());
    FrameUploaderDeps deps;
    deps.auth = api.app().state<auth::AuthManager>();
    deps.api = api.client_ptr();
    deps.capture_state = [this]() -> rt::Task<std::optional<RunningRecording>> {
      std::lock_guard lock(mutex);
      co_return recording;
    };
    deps.capture_owner = [this]() -> std::optional<auth::RecordOwner> {
      std::lock_guard lock(mutex);
      return capture_owner;
    };
    if (with_claims) {
      deps.frame_claims = [this]() -> rt::Task<tl::expected<std::vector<FrameClaim>, std::string>> {
        std::lock_guard lock(mutex);
        co_return claims;
      };
    }
    deps.online_status = online;
    deps.session_identity = identity;
    FrameUploaderOptions options;
    options.data_dir = data;
    options.utc_now = [this] { return wall(); };
    uploader = FrameUploader::create(api.app(), std::move(deps), options);
    api.server().on("PUT", "/sessions/*", Response::status_only(200));
    api.server().on("POST", "/sessions/*", Response::status_only(200));
    api.server().on("GET", "/sessions/*", Response::json("{}"));
  }

  apis::UtcTime wall() {
    return base + wall_offset +
           std::chrono::duration_cast<std::chrono::nanoseconds>(api.runtime().now().time_since_epoch());
  }

  void set_recording(std::optional<RunningRecording> r) {
    std::lock_guard lock(mutex);
    recording = std::move(r);
  }
  // Runs a task that returns nothing to its end.
  void run(rt::Task<void> task) { api.run(finished(std::move(task))); }
  void tick() { run(uploader->tick()); }
  // One 5-s chunk of stereo samples, each `value`.
  void enqueue(std::optional<std::string> session, std::int16_t value = 1000,
               std::vector<std::optional<AudioSource>> speakers = {AudioSource::Microphone}) {
    run(uploader->enqueue_pcm(std::move(session), std::vector<std::int16_t>(480000, value), std::move(speakers), {}));
  }
  ReplayBuffer buffer() const { return uploader->create_buffer(); }
  std::vector<std::string> frame_ids(const FrameGroup& group) const {
    std::vector<std::string> out;
    for (const auto& f : buffer().list_ordered(group)) out.push_back(f.frame_id);
    return out;
  }
  // Frame ids of the audio uploads to `session`, in order.
  std::vector<std::string> uploaded(const std::string& session) {
    std::vector<std::string> out;
    const std::string prefix = "/sessions/" + session + "/audio/";
    for (const auto& r : api.server().requests()) {
      if (r.method == "PUT" && r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
    }
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : api.server().requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }

  fs::path data;
  apis::UtcTime base;
  rt::Duration wall_offset{};
  ApiApp api;
  std::shared_ptr<FakeOnline> online = std::make_shared<FakeOnline>();
  std::shared_ptr<session_identity::SessionIdentity> identity;
  std::shared_ptr<FrameUploader> uploader;
  std::mutex mutex;
  std::optional<RunningRecording> recording;
  // The running capture's owner; none: no capture has started this run.
  std::optional<auth::RecordOwner> capture_owner;
  tl::expected<std::vector<FrameClaim>, std::string> claims;
};

struct UploaderTest : ::testing::Test {
  fs::path root = palvren::testing::make_unique_temp_dir("frame-uploader");
  apis::UtcTime base = replay_buffer::system_utc_now();
  std::unique_ptr<Rig> rig = std::make_unique<Rig>(root / "data", base);

  // The folder of frames filed while no user was known.
  ReplayBuffer unknown() const { return ReplayBuffer(root / "data" / "AudioFrames" / "users" / "unknown"); }
  static std::vector<std::string> ids(const ReplayBuffer& buffer, const FrameGroup& group) {
    std::vector<std::string> out;
    for (const auto& f : buffer.list_ordered(group)) out.push_back(f.frame_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  ~UploaderTest() override {
    rig.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST_F(UploaderTest, CreatesTheUsersFolderAndClearsStaging) {
  EXPECT_TRUE(fs::is_directory(root / "data" / "AudioFrames" / "users"));
  fs::create_directories(root / "data" / "AudioFrames" / "staging" / "half");
  rig.reset();
  rig = std::make_unique<Rig>(root / "data", base);
  EXPECT_TRUE(fs::is_empty(root / "data" / "AudioFrames" / "staging"));
  EXPECT_EQ(rig->buffer().user_dir(), root / "data" / "AudioFrames" / "users" / "u1");
}

TEST_F(UploaderTest, AUsersFolderThatCannotBeMadeIsReportedAndTheUploaderBuilt) {
  std::ofstream(root / "plain-file") << "x";
  Rig blocked(root / "plain-file" / "data", base);
  const auto reports = blocked.api.reporter().reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fingerprint, (std::vector<std::string>{"palvren_desktop::services::frame_uploader",
                                                              "[frame_uploader] failed to create users dir"}));
  EXPECT_TRUE(reports[0].context.contains("users_dir"));
  EXPECT_TRUE(blocked.api.logs().contains("[frame_uploader] failed to create users dir ({"));
  blocked.enqueue("s1");  // absorbed by the buffer's own log
  EXPECT_TRUE(blocked.api.logs().contains("[replay_buffer] create group dir failed: "));
}

// Frames the disk has no room for are told to the pages as the recording's
// writer tells a full disk: once while it lasts, and its end once a frame
// is kept again.
TEST(UploaderDiskFull, AFullDiskRefusingFramesIsToldOnceAndItsEndOnce) {
  palvren::testing::SmallTmpfs disk(std::size_t{4} << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  Rig rig(disk.path() / "data", apis::UtcTime(std::chrono::seconds(1'700'000'000)));
  palvren::testing::EventRecorder events{rig.api.app(), {audio::macos::kRecordingDiskFullChanged}};
  const auto told = [&] {
    std::vector<nlohmann::json> out;
    for (auto payload : events.payloads(audio::macos::kRecordingDiskFullChanged)) {
      if (payload.contains("kept_until_ms")) payload["kept_until_ms"] = "t";
      out.push_back(payload);
    }
    return out;
  };
  rig.enqueue("s1");
  EXPECT_TRUE(told().empty());
  const fs::path filler = disk.path() / "filler";
  ASSERT_GT(palvren::testing::fill_until_full(filler), 0);
  for (int i = 0; i < 3; ++i) rig.enqueue("s1");
  EXPECT_EQ(rig.frame_ids(FrameGroup::Session("s1")).size(), 1u);
  EXPECT_EQ(told(), (std::vector<nlohmann::json>{{{"full", true}, {"kept_until_ms", "t"}}}));
  fs::remove(filler);
  rig.enqueue("s1");
  rig.enqueue("s1");
  EXPECT_EQ(told(), (std::vector<nlohmann::json>{{{"full", true}, {"kept_until_ms", "t"}}, {{"full", false}}}));
}

TEST_F(UploaderTest, ChunksFindTheirGroupAndStartTime) {
  rig->enqueue("s1");
  rig->enqueue(std::nullopt);
  rig->enqueue(std::nullopt);
  const auto offline = rig->api.run(rig->identity->current_offline_id());
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->starts_with("offline-"));
  EXPECT_EQ(rig->frame_ids(FrameGroup::Offline(*offline)).size(), 2u);
  // A chunk with its own session ignores the offline id.
  const auto frames = rig->buffer().list_ordered(FrameGroup::Session("s1"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(rig->wall() - frames[0].t_start, std::chrono::milliseconds(5000));
  // 1,000 values are 10.4 ms: 10 ms.
  rig->run(rig->uploader->enqueue_pcm("s2", std::vector<std::int16_t>(1000), {}, {}));
  EXPECT_EQ(rig->wall() - rig->buffer().list_ordered(FrameGroup::Session("s2"))[0].t_start, 10ms);
}

TEST_F(UploaderTest, PassUploadsAudioAndBatchesThenDeletes) {
  rig->set_recording(RunningRecording{"s1"});
  rig->run(rig->uploader->enqueue_pcm(
      "s1", std::vector<std::int16_t>(480000, 1000),
      {AudioSource::Microphone, AudioSource::SystemAudio, AudioSource::SystemAudio, std::nullopt, AudioSource::Microphone},
      {std::nullopt, "Nia"}));
  rig->enqueue("s2");
  const auto s1_frame = rig->frame_ids(FrameGroup::Session("s1")).at(0);
  rig->tick();

  const auto puts = rig->api.server().requests_to("/sessions/s1/audio/*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/sessions/s1/audio/" + s1_frame + "?sample_rate=16000");
  EXPECT_EQ(puts[0].header("channels"), "1");
  EXPECT_EQ(puts[0].header("encoding"), "s16le");
  EXPECT_EQ(puts[0].body.size(), 160000u);
  EXPECT_EQ(puts[0].body.substr(0, 4), std::string("\xe8\x03\xe8\x03", 4));  // 1000, mono
  EXPECT_EQ(puts[0].header("t").size(), std::string("2025-03-04 05:06:07.500000").size());

  const auto batch = rig->api.server().requests_to("/sessions/s1/batch_frames_metadata");
  ASSERT_EQ(batch.size(), 1u);
  const auto entries = nlohmann::json::parse(batch[0].body);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["stream_metadata"]["participants"][0]["participant_name"], "Ada Lovelace");
  EXPECT_EQ(entries[1]["stream_metadata"]["participants"][0]["participant_name"], "Nia");
  EXPECT_EQ(entries[0]["frame_id"].get<std::string>().size(), 26u);
  EXPECT_NE(entries[0]["frame_id"], entries[1]["frame_id"]);
  EXPECT_EQ(batch[0].sequence, puts[0].sequence + 1);  // the batch right after its audio

  // Both frames are gone; s1 is the recording's and stays (with its
  // bot-poll), s2 ran empty and went without one.
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("s1")).empty());
  EXPECT_TRUE(fs::is_directory(rig->buffer().user_dir() / "s1"));
  EXPECT_FALSE(fs::exists(rig->buffer().user_dir() / "s2"));
  EXPECT_EQ(rig->count("GET", "/sessions/s1/bot-poll"), 1u);
  EXPECT_EQ(rig->count("GET", "/sessions/s2/bot-poll"), 0u);
  EXPECT_TRUE(rig->api.logs().contains("uploading_frame: https://"));
  EXPECT_TRUE(rig->api.logs().contains("batch_metadata_ok: sessions/s1/batch_frames_metadata"));
  EXPECT_TRUE(rig->uploader->in_flight().empty());
}

TEST_F(UploaderTest, RefusalsKeepOrDropAsTheyMean) {
  rig->set_recording(RunningRecording{"live"});
  auto& server = rig->api.server();
  server.on("POST", "/sessions/bad-gateway/batch_frames_metadata", Response::status_only(502));
  server.on("PUT", "/sessions/no-rights/audio/*", Response::json(R"({"detail":"Insufficient permissions"})", 403));
  server.on("PUT", "/sessions/other-403/audio/*", Response::json(R"({"detail":"Nope"})", 403));
  server.on("POST", "/sessions/batch-500/batch_frames_metadata", Response::status_only(500));
  for (const char* s : {"bad-gateway", "no-rights", "other-403", "batch-500"}) rig->enqueue(s);
  rig->enqueue("no-rights");
  const auto kept = rig->frame_ids(FrameGroup::Session("bad-gateway"));

  rig->tick();
  EXPECT_EQ(rig->frame_ids(FrameGroup::Session("bad-gateway")), kept);
  EXPECT_FALSE(fs::exists(rig->buffer().user_dir() / "no-rights"));
  EXPECT_EQ(rig->uploaded("no-rights").size(), 1u);  // the group went after the first answer
  EXPECT_EQ(rig->frame_ids(FrameGroup::Session("other-403")).size(), 1u);
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("batch-500")).empty());  // deleted, reported
  EXPECT_EQ(rig->count("GET", "/sessions/no-rights/bot-poll"), 0u);
  EXPECT_EQ(rig->count("GET", "/sessions/other-403/bot-poll"), 1u);
  const auto& logs = rig->api.logs();
  EXPECT_TRUE(logs.contains("[frame_uploader] removing session no-rights frames due to insufficient permissions"));
  EXPECT_TRUE(logs.contains("[frame_uploader] upload error: frame upload forbidden: status=403"));
  EXPECT_TRUE(logs.contains("[frame_uploader] batch metadata failed due to Bad Gateway. Retaining frame due to server error."));
  EXPECT_TRUE(logs.contains("[frame_uploader] batch metadata failed due to HTTP error ({\"status_code\":500})"));

  // The next pass sends the kept frame again under the same id.
  rig->tick();
  EXPECT_EQ(rig->uploaded("bad-gateway"), (std::vector<std::string>{kept[0], kept[0]}));
}

TEST_F(UploaderTest, OfflineOrSignedOutPassesTouchNothing) {
  rig->enqueue("s1");
  rig->online->online = false;
  rig->tick();
  rig->online->online = true;
  rig->api.auth().set_current_user(std::nullopt);
  rig->tick();
  EXPECT_EQ(rig->api.server().request_count("/sessions/*"), 0u);
  // Without a user new chunks would go to "unknown", which no pass reads;
  // the one filed before is still in u1.
  EXPECT_EQ(rig->buffer().user_dir().filename(), "unknown");
  EXPECT_EQ(ReplayBuffer(root / "data" / "AudioFrames" / "users" / "u1").list_ordered(FrameGroup::Session("s1")).size(),
            1u);
}

// A start before the user's profile is fetched (offline, or the fetch
// backing off) files its chunks under "unknown". Once that sign-in knows
// its user they join the user's folder: the save finds its offline group
// and the pass uploads every frame under its session.
TEST_F(UploaderTest, FramesFiledBeforeTheUserIsKnownUploadOnceItIs) {
  auto& server = rig->api.server();
  server.on("POST", "/sessions", Response::json(R"({"id":"S"})", 201));
  const apis::ApiUser user = *rig->api.auth().get_current_user();
  rig->api.auth().set_current_user(std::nullopt);  // signed in, profile not fetched yet
  rig->enqueue("s1");
  rig->enqueue("s1");
  rig->enqueue(std::nullopt);
  const auto offline = *rig->api.run(rig->identity->current_offline_id());
  const auto filed = ids(unknown(), FrameGroup::Session("s1"));
  const auto pending = ids(unknown(), FrameGroup::Offline(offline));
  ASSERT_EQ(filed.size(), 2u);
  ASSERT_EQ(pending.size(), 1u);
  rig->tick();  // still no user: nothing moves
  EXPECT_EQ(server.request_count("/sessions/*"), 0u);
  EXPECT_EQ(ids(unknown(), FrameGroup::Session("s1")), filed);

  rig->api.auth().set_current_user(user);
  EXPECT_TRUE(rig->uploader->has_pending_for_session("s1"));
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id(offline)), std::optional<std::string>("S"));
  rig->tick();
  auto sent = rig->uploaded("s1");
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, filed);
  EXPECT_EQ(rig->uploaded("S"), pending);
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("s1"))));
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Offline(offline))));
  EXPECT_FALSE(rig->uploader->has_pending_for_session("s1"));
}

// Frames filed while nobody was signed in are the next sign-in's, as their
// recording is: they join that sign-in's user once it is known. A recording
// thrown away while nobody can send them takes them along, with its offline
// frames. Frames the current sign-in still takes stay for it.
TEST_F(UploaderTest, AThrownAwayRecordingTakesItsUnsendableFramesAlong) {
  auto& auth = rig->api.auth();
  const apis::ApiUser user = *auth.get_current_user();
  auth.clear_tokens_in_memory_only(auth::LogoutReason{});
  rig->enqueue("gone");
  rig->enqueue(std::nullopt);
  const auto offline = *rig->api.run(rig->identity->current_offline_id());
  rig->enqueue("kept");  // another recording's, kept
  ASSERT_EQ(ids(unknown(), FrameGroup::Session("gone")).size(), 1u);
  ASSERT_EQ(ids(unknown(), FrameGroup::Offline(offline)).size(), 1u);
  rig->run(rig->uploader->discard_unsendable_frames("gone", offline));
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("gone"))));
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Offline(offline))));

  rig->api.sign_in("access", "refresh");  // profile not fetched yet
  rig->enqueue("live");
  rig->run(rig->uploader->discard_unsendable_frames("live", std::nullopt));
  EXPECT_EQ(ids(unknown(), FrameGroup::Session("kept")).size(), 1u);

  auth.set_current_user(user);
  rig->tick();
  EXPECT_EQ(rig->uploaded("live").size(), 1u);
  EXPECT_EQ(rig->uploaded("kept").size(), 1u);
  EXPECT_TRUE(ids(unknown(), FrameGroup::Session("kept")).empty());

  // With the user known, a thrown-away offline recording's group goes from
  // the user's folder too: nothing would give it a session any more.
  rig->run(rig->identity->discard_recording(std::nullopt, offline));
  rig->enqueue(std::nullopt);
  const auto second = *rig->api.run(rig->identity->current_offline_id());
  ASSERT_EQ(rig->frame_ids(FrameGroup::Offline(second)).size(), 1u);
  rig->run(rig->uploader->discard_unsendable_frames(std::nullopt, second));
  EXPECT_FALSE(fs::exists(rig->buffer().group_dir(FrameGroup::Offline(second))));
}

// Account B's sign-in replaces A's during A's recording: the chunks A's
// capture writes after the switch stay A's. Nothing of A's session is sent
// with B's token or filed in B's folder; with A's user known, A's next
// sign-in sends every one of them with A's token.
TEST_F(UploaderTest, ChunksWrittenAfterASwitchStayTheCapturesOwners) {
  struct Case {
    const char* name;
    bool user_known_at_start;
  };
  for (const Case& c : {Case{"A's user known", true}, Case{"A's profile not fetched yet", false}}) {
    SCOPED_TRACE(c.name);
    rig.reset();
    fs::remove_all(root / "data");
    rig = std::make_unique<Rig>(root / "data", base);
    auto& auth = rig->api.auth();
    const apis::ApiUser a = *auth.get_current_user();
    auth::RecordOwner owner = *auth.current_owner();
    if (!c.user_known_at_start) owner.user_id.reset();
    if (!c.user_known_at_start) auth.set_current_user(std::nullopt);
    rig->capture_owner = owner;
    rig->enqueue("s1");

    apis::ApiUser b = a;
    b.id = "u2";
    auth.clear_tokens_in_memory_only(auth::LogoutReason{});
    rig->api.sign_in("access-B", "refresh-B", b);
    rig->enqueue("s1");  // A's last chunk, written after the switch
    rig->tick();

    // B's own profile fetch aside, nothing reaches the backend.
    for (const auto& r : rig->api.server().requests()) EXPECT_EQ(r.path, "/users/me") << r.method << " " << r.path;
    const fs::path users = root / "data" / "AudioFrames" / "users";
    EXPECT_TRUE(ids(ReplayBuffer(users / "u2"), FrameGroup::Session("s1")).empty());
    const ReplayBuffer owners(users / (c.user_known_at_start ? "u1" : "unknown"));
    EXPECT_EQ(ids(owners, FrameGroup::Session("s1")).size(), 2u);
    if (!c.user_known_at_start) continue;

    auth.clear_tokens_in_memory_only(auth::LogoutReason{});
    rig->api.sign_in("access", "refresh", a);
    rig->tick();
    EXPECT_EQ(rig->uploaded("s1").size(), 2u);
    for (const auto& r : rig->api.server().requests()) {
      if (!r.path.starts_with("/sessions/s1")) continue;
      EXPECT_EQ(r.headers.value("authorization"), "Bearer access") << r.path;
    }
    EXPECT_FALSE(fs::exists(owners.group_dir(FrameGroup::Session("s1"))));
  }
}

// An earlier run's "unknown" frames may be another account's: a run moves,
// uploads and discards only the ones it filed itself, and with no reader
// of the records that claim frames it leaves the earlier ones alone.
TEST_F(UploaderTest, AnEarlierRunsUnknownFramesAreLeftAlone) {
  rig->api.auth().set_current_user(std::nullopt);
  rig->enqueue("s1");
  rig->enqueue(std::nullopt);
  const auto offline = *rig->api.run(rig->identity->current_offline_id());
  const auto earlier = ids(unknown(), FrameGroup::Session("s1"));
  const auto earlier_pending = ids(unknown(), FrameGroup::Offline(offline));
  ASSERT_EQ(earlier.size(), 1u);

  rig.reset();
  rig = std::make_unique<Rig>(root / "data", base);
  const apis::ApiUser user = *rig->api.auth().get_current_user();
  rig->api.auth().set_current_user(std::nullopt);
  rig->enqueue("s1");  // the same recording goes on after the restart
  rig->enqueue("s2");  // a recording the user deletes
  const auto both = ids(unknown(), FrameGroup::Session("s1"));
  ASSERT_EQ(both.size(), 2u);
  const std::string mine = both[0] == earlier[0] ? both[1] : both[0];
  rig->api.auth().set_current_user(user);
  rig->run(rig->uploader->discard_session_data("s2", std::nullopt));
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("s2"))));
  rig->tick();
  EXPECT_EQ(rig->uploaded("s1"), std::vector<std::string>{mine});
  EXPECT_TRUE(rig->uploaded("s2").empty());
  EXPECT_EQ(ids(unknown(), FrameGroup::Session("s1")), earlier);

  rig->run(rig->uploader->discard_unsendable_frames("s1", offline));
  rig->run(rig->uploader->discard_session_data("s1", offline));
  EXPECT_EQ(ids(unknown(), FrameGroup::Session("s1")), earlier);
  EXPECT_EQ(ids(unknown(), FrameGroup::Offline(offline)), earlier_pending);
}

// What an earlier run left under "unknown" follows the record that claims
// it: into its owner's folder once that user is known (uploaded from there
// by that user only), kept while the owner's user is unknown to the sign-in
// of this run, removed when nothing claims it or its claimant's sign-in
// ended before its user was known. A store that cannot be read removes
// nothing.
TEST_F(UploaderTest, AnEarlierRunsUnknownFramesFollowTheRecordsThatClaimThem) {
  struct Group {
    FrameGroup group;
    std::optional<FrameClaim> claim;
    // Where its frames are after the first pass: "sent" (by the signed-in
    // user, u1), a user's folder, "unknown", or none (removed).
    std::optional<std::string> after;
  };
  const auth::RecordOwner ada{"sign-in-a", "u1"};
  // The sign-in of the run that reads them (its id is put in below).
  const auth::RecordOwner waiting{"sign-in-w", std::nullopt};
  const auth::RecordOwner other{"sign-in-b", "u2"};
  const auth::RecordOwner ended{"sign-in-ended", std::nullopt};
  const std::vector<Group> groups = {
      {FrameGroup::Session("s-item"), FrameClaim{"s-item", std::nullopt, ada}, "sent"},
      {FrameGroup::Offline("o-stopped"), FrameClaim{std::nullopt, "o-stopped", ada}, "u1"},
      {FrameGroup::Session("s-legacy"), FrameClaim{"s-legacy", std::nullopt, std::nullopt}, "sent"},
      {FrameGroup::Session("s-other"), FrameClaim{"s-other", std::nullopt, other}, "u2"},
      {FrameGroup::Session("s-waiting"), FrameClaim{"s-waiting", std::nullopt, waiting}, "unknown"},
      {FrameGroup::Session("s-gone"), std::nullopt, std::nullopt},
      {FrameGroup::Offline("o-gone"), std::nullopt, std::nullopt},
      {FrameGroup::Session("s-ended"), FrameClaim{"s-ended", std::nullopt, ended}, std::nullopt},
  };
  std::map<std::string, std::vector<std::string>> earlier;
  for (const Group& g : groups) {
    replay_buffer::FrameRecord record;
    record.pcm.assign(480000, 7);
    record.speaker_per_second.assign(5, AudioSource::Microphone);
    record.t_start = base;
    ASSERT_TRUE(unknown().append(g.group, record));
    earlier[g.group.id] = ids(unknown(), g.group);
  }
  const fs::path users = root / "data" / "AudioFrames" / "users";
  const auto where = [&](const Group& g) -> std::optional<std::string> {
    if (rig->uploaded(g.group.id) == earlier[g.group.id]) return "sent";
    for (const char* user : {"u1", "u2", "unknown"}) {
      if (ids(ReplayBuffer(users / user), g.group) == earlier[g.group.id]) return user;
    }
    return std::nullopt;
  };

  rig.reset();
  rig = std::make_unique<Rig>(root / "data", base, true);
  rig->claims = tl::unexpected(std::string("uploads.dat could not be read"));
  rig->tick();
  for (const Group& g : groups) EXPECT_EQ(where(g), "unknown") << g.group.id;

  std::vector<FrameClaim> claims;
  const auto signed_in = rig->api.app().state<auth::AuthManager>()->current_owner();
  ASSERT_TRUE(signed_in);
  for (const Group& g : groups) {
    if (!g.claim) continue;
    claims.push_back(*g.claim);
    if (claims.back().owner == waiting) claims.back().owner->sign_in = signed_in->sign_in;
  }
  rig->claims = claims;
  rig->tick();
  for (const Group& g : groups) EXPECT_EQ(where(g), g.after) << g.group.id;
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("s-gone"))));
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Offline("o-gone"))));
  // Nothing holds back the kept recording whose sign-in ended.
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("s-ended"))));
  EXPECT_FALSE(rig->uploader->has_pending_for_session("s-ended"));
  // Nothing of another account's was sent with the signed-in user's token.
  EXPECT_TRUE(rig->uploaded("s-other").empty());
  EXPECT_TRUE(rig->uploaded("s-waiting").empty());
  // The queue holds the waiting recording back until its frames have moved.
  EXPECT_TRUE(rig->uploader->has_pending_for_session("s-waiting"));

  // The waiting sign-in learns its user: the next pass moves its frames.
  claims[4].owner->user_id = "u1";
  rig->claims = claims;
  rig->tick();
  EXPECT_EQ(where(groups[4]), "sent");
  EXPECT_FALSE(fs::exists(unknown().group_dir(FrameGroup::Session("s-waiting"))));
}

// A recording starts offline; a pass gets a session for its offline id in
// the middle. Later chunks upload during the recording, the save finds the
// same session, and the backend makes exactly one.
TEST_F(UploaderTest, OfflineRecordingGetsOneSessionAndLosesNothing) {
  auto& server = rig->api.server();
  server.on("POST", "/sessions", Response::json(R"({"id":"S"})", 201));
  rig->set_recording(RunningRecording{std::nullopt});
  rig->enqueue(std::nullopt);
  const auto offline = *rig->api.run(rig->identity->current_offline_id());
  const auto first = rig->frame_ids(FrameGroup::Offline(offline));
  ASSERT_EQ(first.size(), 1u);

  rig->tick();  // makes S, moves the pending frame, uploads it
  EXPECT_EQ(rig->count("POST", "/sessions"), 1u);
  EXPECT_EQ(rig->uploaded("S"), first);

  rig->enqueue(std::nullopt);  // straight into S now
  const auto second = rig->frame_ids(FrameGroup::Session("S"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(fs::exists(rig->buffer().group_dir(FrameGroup::Offline(offline))));
  // A chunk that was filed under "pending" at the same moment joins S too.
  replay_buffer::FrameRecord late;
  late.pcm.assign(480000, 7);
  const auto third = rig->buffer().append(FrameGroup::Offline(offline), late);
  rig->tick();
  auto sent = rig->uploaded("S");
  std::sort(sent.begin() + 1, sent.end());
  std::vector<std::string> expected = {second[0], *third};
  std::sort(expected.begin(), expected.end());
  expected.insert(expected.begin(), first[0]);
  EXPECT_EQ(sent, expected);

  // The save: the same session, no second creation.
  rig->enqueue(std::nullopt);
  rig->set_recording(std::nullopt);
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id(offline)), "S");
  rig->tick();
  EXPECT_EQ(rig->count("POST", "/sessions"), 1u);
  EXPECT_EQ(rig->uploaded("S").size(), 4u);
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("S")).empty());
}

TEST_F(UploaderTest, ResolutionNeedsPendingFramesAndBacksOff) {
  auto& server = rig->api.server();
  server.on_sequence("POST", "/sessions", {Response::status_only(400), Response::json(R"({"id":"S2"})", 201)});
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id("offline-x")), std::nullopt);
  EXPECT_EQ(rig->count("POST", "/sessions"), 0u);

  rig->buffer().append(FrameGroup::Offline("offline-x"), replay_buffer::FrameRecord{});
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id("offline-x")), std::nullopt);
  EXPECT_EQ(rig->count("POST", "/sessions"), 1u);
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id("offline-x")), std::nullopt);  // backing off
  EXPECT_EQ(rig->count("POST", "/sessions"), 1u);
  rig->api.runtime().advance(5s);
  EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id("offline-x")), "S2");
  EXPECT_EQ(rig->frame_ids(FrameGroup::Session("S2")).size(), 1u);
  // Not the identity's offline id: its session id stays unset.
  EXPECT_EQ(rig->api.run(rig->identity->current_session_id()), std::nullopt);
}

TEST_F(UploaderTest, LastingRefusalsDropAFrameAfterFive) {
  rig->set_recording(RunningRecording{"live"});
  auto& server = rig->api.server();
  server.on("PUT", "/sessions/gone/audio/*", Response::status_only(404));
  server.on("PUT", "/sessions/busy/audio/*", Response::status_only(429).with_header("Retry-After", "0"));
  rig->enqueue("gone");
  rig->enqueue("busy");
  for (int pass = 1; pass <= 4; ++pass) {
    rig->tick();
    EXPECT_EQ(rig->frame_ids(FrameGroup::Session("gone")).size(), 1u) << pass;
  }
  rig->tick();
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("gone")).empty());
  EXPECT_EQ(rig->uploaded("gone").size(), 5u);
  EXPECT_EQ(rig->frame_ids(FrameGroup::Session("busy")).size(), 1u);  // 429 is no lasting refusal
  EXPECT_TRUE(rig->api.logs().contains("[frame_uploader] dropped a frame the backend refused repeatedly"));
  const auto reports = rig->api.reporter().reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().fingerprint,
            (std::vector<std::string>{"palvren_desktop::services::frame_uploader",
                                      "[frame_uploader] dropped a frame the backend refused repeatedly"}));
  EXPECT_EQ(reports.back().context["refusals"], 5);
}

// A 401 that reaches the uploader means the token refresh is deferred or
// failing: the frames wait, however long that lasts, and each pass stops at
// the first refusal instead of sending every frame to be refused.
TEST_F(UploaderTest, RefusedTokenKeepsEveryFrameUntilTheRefreshSucceeds) {
  rig->set_recording(RunningRecording{"s1"});
  auto& server = rig->api.server();
  server.on("PUT", "/sessions/s1/audio/*", Response::json(R"({"detail":"not signed in"})", 401));
  server.on("POST", "/users/me/token/v2", Response::status_only(500));
  server.on("POST", "/users/me/token", Response::status_only(500));
  for (int i = 0; i < 3; ++i) rig->enqueue("s1");
  const auto buffered = rig->frame_ids(FrameGroup::Session("s1"));
  ASSERT_EQ(buffered.size(), 3u);
  for (int pass = 1; pass <= 8; ++pass) {
    rig->tick();
    EXPECT_EQ(rig->frame_ids(FrameGroup::Session("s1")), buffered) << pass;
  }
  for (const auto& id : rig->uploaded("s1")) EXPECT_EQ(id, buffered.front());
  EXPECT_FALSE(rig->api.logs().contains("[frame_uploader] dropped a frame"));
  EXPECT_EQ(rig->count("GET", "/sessions/s1/bot-poll"), 0u);
  // The token is good again: everything goes in one pass.
  server.on("PUT", "/sessions/s1/audio/*", Response::status_only(200));
  rig->tick();
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("s1")).empty());
  const auto sent = rig->uploaded("s1");
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()), buffered);
}

// The backend refuses two sessions with 401 whatever the token, and the
// refresh succeeds: after the first refusal of each, its frames wait while
// every other session's go.
TEST_F(UploaderTest, ASessionRefusedAfterASuccessfulRefreshHoldsOnlyItself) {
  auto& server = rig->api.server();
  Response refreshed = Response::status_only(200);
  refreshed.headers.add("Set-Cookie", "access_token=fresh; Path=/; HttpOnly");
  refreshed.headers.add("Set-Cookie", "refresh_token=refresh2; Path=/");
  server.on("POST", "/users/me/token/v2", refreshed);
  const std::set<std::string> refused = {"s3", "s6"};
  for (const auto& session : refused) {
    server.on("PUT", "/sessions/" + session + "/audio/*", Response::json(R"({"detail":"not this session"})", 401));
  }
  std::map<std::string, std::vector<std::string>> buffered;
  for (int i = 1; i <= 8; ++i) {
    const std::string session = "s" + std::to_string(i);
    rig->enqueue(session);
    buffered[session] = rig->frame_ids(FrameGroup::Session(session));
    ASSERT_EQ(buffered[session].size(), 1u);
  }
  for (int pass = 1; pass <= 4; ++pass) rig->tick();
  for (const auto& [session, frames] : buffered) {
    if (refused.count(session)) {
      EXPECT_EQ(rig->frame_ids(FrameGroup::Session(session)), frames) << session;
      // Tried again in the later passes (each try with its refresh and resend), never given up.
      EXPECT_GE(rig->uploaded(session).size(), 2u) << session;
    } else {
      EXPECT_TRUE(rig->frame_ids(FrameGroup::Session(session)).empty()) << session;
      EXPECT_EQ(rig->uploaded(session), frames) << session;
    }
  }
  EXPECT_FALSE(rig->api.logs().contains("[frame_uploader] dropped a frame"));
  EXPECT_TRUE(rig->api.logs().contains("refused again after a token refresh"));
}

TEST_F(UploaderTest, FramesOlderThanADayAreDropped) {
  rig->set_recording(RunningRecording{"live"});
  rig->enqueue("old");
  // A frame without metadata counts from its folder's time.
  fs::create_directories(rig->buffer().user_dir() / "old" / "bare");
  std::ofstream(rig->buffer().user_dir() / "old" / "bare" / "audioData.pcm") << "xxxx";
  // An hour back, so that its age is past the day however slow the run is.
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(rig->buffer().user_dir() / "old" / "bare" / "audioData.pcm", an_hour_ago);
  fs::last_write_time(rig->buffer().user_dir() / "old" / "bare", an_hour_ago);
  rig->wall_offset = 24h + 1s;
  rig->enqueue("old");
  const auto fresh = rig->frame_ids(FrameGroup::Session("old"));
  rig->tick();
  EXPECT_EQ(rig->frame_ids(FrameGroup::Session("old")).size(), 0u);
  EXPECT_EQ(rig->uploaded("old").size(), 1u);  // only the fresh one went up
  EXPECT_EQ(rig->api.reporter().reports().size(), 2u);
  EXPECT_TRUE(rig->api.logs().contains("[frame_uploader] dropped a frame older than 24 hours"));
}

// The application ends in the middle of a pass; the next run's first pass
// uploads what is left.
TEST_F(UploaderTest, NextRunFinishesAnInterruptedPass) {
  rig->set_recording(RunningRecording{"s1"});
  for (int i = 0; i < 3; ++i) rig->enqueue("s1");
  const auto all = rig->frame_ids(FrameGroup::Session("s1"));
  auto& server = rig->api.server();
  server.on_sequence("PUT", "/sessions/s1/audio/*", {Response::status_only(200), Response::status_only(200).with_delay(2s)});
  // As the application's driver does, the pass holds the uploader: the run's
  // end resumes it once more after the uploader's owner let go.
  auto pass = rig->api.runtime().spawn([](std::shared_ptr<FrameUploader> uploader) -> rt::Task<void> {
    auto tick = uploader->tick();
    co_await std::move(tick);
  }(rig->uploader));
  while (server.request_count("/sessions/s1/audio/*") < 2) {
    rig->api.runtime().poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(pass.is_finished());
  rig.reset();  // mid-request

  rig = std::make_unique<Rig>(root / "data", base);
  const auto left = rig->frame_ids(FrameGroup::Session("s1"));
  EXPECT_EQ(left.size(), 2u);
  rig->tick();
  EXPECT_TRUE(rig->frame_ids(FrameGroup::Session("s1")).empty());
  auto sent = rig->uploaded("s1");
  std::sort(sent.begin(), sent.end());
  auto expected = std::vector<std::string>(all.begin() + 1, all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
}

TEST_F(UploaderTest, DiscardRemovesOnlySafeGroupsAndForgetsTheIds) {
  // "../.." from the user folder is the frames folder.
  const fs::path sentinel = root / "data" / "AudioFrames" / "sentinel.txt";
  std::ofstream(sentinel) << "keep";
  rig->enqueue("s1");
  rig->enqueue(std::nullopt);
  const auto offline = *rig->api.run(rig->identity->current_offline_id());
  const std::string nul("x\0y", 3);
  for (const std::string& id : {std::string("../.."), std::string("a/b"), std::string(""), std::string("."),
                                std::string("pending"), std::string(".."), nul}) {
    rig->run(rig->uploader->discard_session_data(id, id));
    EXPECT_EQ(rig->api.run(rig->uploader->resolve_session_for_offline_id(id)), std::nullopt);
    EXPECT_FALSE(rig->uploader->has_pending_for_session(id));
  }
  ASSERT_TRUE(fs::exists(sentinel));
  EXPECT_EQ(fs::file_size(sentinel), 4u);
  EXPECT_TRUE(rig->uploader->has_pending_for_session("s1"));
  EXPECT_EQ(rig->frame_ids(FrameGroup::Offline(offline)).size(), 1u);

  rig->run(rig->uploader->discard_session_data(std::nullopt, offline));
  EXPECT_FALSE(fs::exists(rig->buffer().group_dir(FrameGroup::Offline(offline))));
  EXPECT_EQ(rig->api.run(rig->identity->current_offline_id()), std::nullopt);
  rig->run(rig->uploader->discard_session("s1"));
  EXPECT_FALSE(rig->uploader->has_pending_for_session("s1"));
  EXPECT_TRUE(fs::is_directory(rig->buffer().user_dir()));
}

TEST_F(UploaderTest, DriverCatchesUpWithoutOverlap) {
  rig->online->online = false;  // each pass is one probe
  rig->online->slow_next = true;  // the first takes 12 s
  auto& runtime = rig->api.runtime();
  auto driver = runtime.spawn(run_tick_driver(rig->uploader));
  runtime.advance(11s);
  EXPECT_EQ(rig->online->probes, 1);
  runtime.advance(1s);  // 12 s: the passes due at 5 s and 10 s run at once
  EXPECT_EQ(rig->online->probes, 3);
  runtime.advance(2s);
  EXPECT_EQ(rig->online->probes, 3);
  runtime.advance(1s);  // 15 s
  EXPECT_EQ(rig->online->probes, 4);
  EXPECT_EQ(rig->online->max_running, 1);
  driver.abort();
  runtime.poll();
}

// Chunks appended on another thread while passes run: no upload is ever
// shorter than a whole frame, and every frame goes up.
TEST_F(UploaderTest, AppendsDuringPassesOnRealThreads) {
  rig->set_recording(RunningRecording{"s1"});
  std::atomic<int> short_bodies{0};
  rig->api.server().on("PUT", "/sessions/s1/audio/*", [&](const Request& r) {
    if (r.body.size() != 160000) ++short_bodies;
    return Response::status_only(200);
  });
  constexpr int kChunks = 12;
  std::vector<std::string> appended;
  std::atomic<bool> done{false};
  const ReplayBuffer buffer = rig->buffer();
  std::thread writer([&] {
    replay_buffer::FrameRecord record;
    record.pcm.assign(480000, 3);
    for (int i = 0; i < kChunks; ++i) {
      const auto group = i % 3 ? FrameGroup::Session("s1") : FrameGroup::Offline("o1");
      if (auto id = buffer.append(group, record)) appended.push_back(*id);
      if (i % 3 == 0) buffer.migrate_offline_into_session("o1", "s1");
    }
    done = true;
  });
  while (!done) rig->tick();
  writer.join();
  rig->tick();
  EXPECT_EQ(short_bodies, 0);
  auto sent = rig->uploaded("s1");
  std::sort(sent.begin(), sent.end());
  std::sort(appended.begin(), appended.end());
  EXPECT_EQ(sent, appended);
}

// Generated audio through the frame-upload sink, the buffer and a pass.
TEST_F(UploaderTest, SinkChunksReachTheBackend) {
  rig->set_recording(RunningRecording{"s1"});
  diarization::RemoteSpeaker speaker;
  audio::FrameUploadSink sink(rig->uploader, std::string("s1"), speaker);
  for (int i = 0; i < 500; ++i) {
    audio::ProcessedFrame frame;
    frame.samples = audio::FrameSamples(960, i < 300 ? 0.25f : -0.25f);
    frame.sequence = static_cast<std::uint64_t>(i);
    frame.active_source = i < 300 ? AudioSource::Microphone : AudioSource::SystemAudio;
    if (i == 300) speaker.set_speaker("Dana");
    rig->run(sink.consume(std::move(frame)));
  }
  rig->tick();
  const auto puts = rig->api.server().requests_to("/sessions/s1/audio/*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.size(), 160000u);
  const auto entries = nlohmann::json::parse(rig->api.server().requests_to("/sessions/s1/batch_frames_metadata").at(0).body);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4]["stream_metadata"]["participants"][0]["participant_name"], "Dana");
  EXPECT_EQ(entries[0]["stream_metadata"]["participants"][0]["participant_name"], "Ada Lovelace");
}

}  // namespace
}  // namespace palvren::services::frame_uploader
