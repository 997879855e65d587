// A recording and a sign-in stay with their account: two accounts on one
// machine, the real executable against the loopback backend. A recording
// left by a crash is not taken up again hours later and arrives once; one
// made before its user was known is never sent with another account's token
// and arrives once when its own account signs in again, and so do its
// frames; a switch of account during a recording sends none of its frames
// with the other token; a start from a sign-in link leaves no token on a
// command line.

#include <set>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
constexpr const char* kOther = "u-other";

bool arrived(const Backend& backend, std::size_t recordings) {
  return backend.recordings_created().size() >= recordings && backend.sessions_ended().size() >= recordings &&
         backend.objects().size() >= recordings;
}

// The requests that carried a token of `account` for recordings and
// sessions (the report-ready checker's reads left out).
std::vector<std::string> recording_requests_of(const Backend& backend, const std::string& account) {
  std::vector<std::string> out;
  for (const auto& entry : backend.journal()) {
    if (entry.host != "api" && entry.host != "recordings") continue;
    if (!entry.path.starts_with("/sessions") && !entry.path.starts_with("/recordings") && entry.host != "recordings") {
      continue;
    }
    if (entry.path.starts_with("/sessions/poll/")) continue;  // the report-ready checker's own reads
    if (backend.account_of(entry) == account) out.push_back(entry.method + " " + entry.path);
  }
  return out;
}

// Moves the stored flow backup back by `age`: its saved time and the last
// writes of its segments, as if the crash were that long ago.
void age_backup(E2eRun& run, std::chrono::seconds age) {
  const fs::path file = run.home.path() / ".local/share/com.palvren.desktop/recording_state_backup.dat";
  ASSERT_TRUE(fs::exists(file)) << file;
  std::ifstream in(file, std::ios::binary);
  auto stored = json::parse(in, nullptr, false);
  in.close();
  ASSERT_TRUE(stored.is_object() && stored.contains("recording_state_backup")) << stored.dump();
  auto& backup = stored["recording_state_backup"];
  backup["saved_at"] = backup["saved_at"].get<std::int64_t>() - age.count();
  const auto& segments = backup["recording_state"]["recording_file_paths"];
  ASSERT_FALSE(segments.empty()) << backup.dump();
  for (const auto& segment : segments) {
    const fs::path path = segment.get<std::string>();
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) continue;  // a segment the capture had not begun
    fs::last_write_time(path, written - age, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << stored.dump();
}

// Gives the instance `span` of real time and returns whether a flow ran or
// audio reached the stream meanwhile.
bool anything_recorded_during(E2eRun& run, std::chrono::seconds span) {
  const std::size_t messages = run.backend.audio_messages();
  const auto until = Clock::now() + span;
  bool flow = false;
  run.wait(
      [&] {
        flow |= !run.flow_step().empty();
        return Clock::now() >= until;
      },
      span + 30s);
  return flow || run.backend.audio_messages() != messages;
}

// The second start restores the same sign-in from the keyring, so that only
// the age refuses the resume.
TEST(AccountRun, ARecordingCrashedHoursAgoIsNotTakenUpAgainAndArrivesOnceForItsAccount) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(7));
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());
  ASSERT_NO_FATAL_FAILURE(age_backup(run, std::chrono::hours(7)));

  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user(Backend::kDefaultAccount));
  EXPECT_FALSE(anything_recorded_during(run, 15s)) << run.output();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  EXPECT_FALSE(anything_recorded_during(run, 5s));
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  ASSERT_EQ(run.backend.objects().size(), 1U);
  EXPECT_GE(run.decoded_seconds(run.backend.objects().front()), 2.0);
  run.check_no_secret_left();
}

// The profile request fails while the first account records offline: the
// recording is that sign-in's all the same, learns its user when the
// backend answers, and goes to nobody else.
TEST(AccountRun, ARecordingMadeBeforeItsUserWasKnownIsSentWithNoOtherTokenAndArrivesOnceForItsOwn) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  run.backend.add_fault(Fault{.host = "api", .method = "GET", .path = "/users/me", .status = 503});
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .status = 503});
  ASSERT_NO_FATAL_FAILURE(run.hand_over_sign_in(run.backend.sign_in_link_for(Backend::kDefaultAccount)));
  ASSERT_NO_FATAL_FAILURE(run.record_offline_for(6s));
  // Who signed in is answered from now on; no session is made until the
  // first account is back, so whatever account tried the upload shows in
  // the journal.
  run.backend.clear_faults();
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .status = 503});
  // The profile fetch's next try learns the user.
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user(Backend::kDefaultAccount));
  ASSERT_NO_FATAL_FAILURE(run.sign_out());
  ASSERT_NO_FATAL_FAILURE(run.sign_in_as(kOther));
  // Longer than the back-off after a failed attempt (30 s).
  const auto signed_in_at = Clock::now();
  ASSERT_TRUE(run.wait([&] { return Clock::now() >= signed_in_at + 45s; }, 60s));
  EXPECT_EQ(recording_requests_of(run.backend, kOther), std::vector<std::string>{});
  EXPECT_TRUE(run.backend.recordings_created().empty());

  ASSERT_NO_FATAL_FAILURE(run.sign_out());
  run.backend.clear_faults();
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend, 1); }, kArrival)) << run.output();
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  EXPECT_EQ(recording_requests_of(run.backend, kOther), std::vector<std::string>{});
  run.check_no_secret_left();
}

// The frame folders under `group` (a folder of the frame store).
std::vector<std::string> frames_in(const fs::path& group) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The profile request fails while the account records offline, and the
// run ends before its user is known: the recording's frames were filed
// under "unknown". The next start learns the user, and those frames reach
// the recording's session with that account's token; nothing stays behind.
TEST(AccountRun, FramesFiledBeforeTheUserWasKnownReachTheRecordingsSessionAtTheNextStart) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  run.backend.add_fault(Fault{.host = "api", .method = "GET", .path = "/users/me", .status = 503});
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .status = 503});
  ASSERT_NO_FATAL_FAILURE(run.hand_over_sign_in(run.backend.sign_in_link_for(Backend::kDefaultAccount)));
  ASSERT_NO_FATAL_FAILURE(run.record_offline_for(12s));
  run.quit();
  const fs::path pending =
      run.home.path() / ".local/share/com.palvren.desktop/AudioFrames/users/unknown/pending";
  const std::vector<std::string> offline = frames_in(pending);
  ASSERT_EQ(offline.size(), 1U) << run.output();
  const std::vector<std::string> earlier = frames_in(pending / offline.front());
  ASSERT_GE(earlier.size(), 2U);

  run.backend.clear_faults();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user(Backend::kDefaultAccount));
  // Frame ids whose audio the backend accepted, checked for their account.
  const auto sent = [&] {
    std::set<std::string> out;
    for (const auto& entry : run.backend.journal()) {
      const auto at = entry.path.find("/audio/");
      if (entry.method != "PUT" || !entry.path.starts_with("/sessions/") || at == std::string::npos) continue;
      EXPECT_EQ(run.backend.account_of(entry), Backend::kDefaultAccount) << entry.path;
      if (entry.status == 200) out.insert(entry.path.substr(at + 7));
    }
    return out;
  };
  ASSERT_TRUE(run.wait(
      [&] {
        const auto ids = sent();
        return arrived(run.backend, 1) &&
               std::all_of(earlier.begin(), earlier.end(), [&](const std::string& id) { return ids.count(id) > 0; });
      },
      kArrival))
      << run.output();
  EXPECT_TRUE(run.wait([&] { return frames_in(pending / offline.front()).empty(); }, 30s));
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  run.check_no_secret_left();
}

// The audio uploads to `session` as "<account> <frame id>", accepted or not.
std::vector<std::pair<std::string, std::string>> frame_uploads_to(const Backend& backend, const std::string& session) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = "/sessions/" + session + "/audio/";
  for (const auto& entry : backend.journal()) {
    if (entry.method == "PUT" && entry.path.starts_with(prefix)) {
      out.emplace_back(backend.account_of(entry), entry.path.substr(prefix.size()));
    }
  }
  return out;
}

// Another account's sign-in is confirmed during a recording: the recording
// stays its own account's. No frame of its session goes with the other
// account's token or into its folder, and every frame left when the
// recording ended reaches the session once its own account is back.
TEST(AccountRun, ASwitchOfAccountDuringARecordingSendsItsFramesOnlyWithItsOwnToken) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
  ASSERT_NO_FATAL_FAILURE(run.record_for(12));
  ASSERT_EQ(run.backend.sessions_created().size(), 1U);
  const std::string session = run.backend.sessions_created().front();
  const fs::path users = run.home.path() / ".local/share/com.palvren.desktop/AudioFrames/users";

  // Confirming the link ends the recording, which is saved.
  ASSERT_NO_FATAL_FAILURE(run.sign_in_as(kOther));
  ASSERT_TRUE(run.wait([&] { return run.flow_step().empty(); }, 60s)) << run.output();
  // A few of the other account's upload passes.
  const auto switched_at = Clock::now();
  ASSERT_TRUE(run.wait([&] { return Clock::now() >= switched_at + 20s; }, 40s));
  const std::vector<std::string> left = frames_in(users / Backend::kDefaultAccount / session);
  EXPECT_FALSE(fs::exists(users / kOther / session));
  for (const auto& [account, frame] : frame_uploads_to(run.backend, session)) {
    EXPECT_EQ(account, Backend::kDefaultAccount) << frame;
  }

  ASSERT_NO_FATAL_FAILURE(run.sign_out());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(run.wait(
      [&] { return arrived(run.backend, 1) && frames_in(users / Backend::kDefaultAccount / session).empty(); },
      kArrival))
      << run.output();
  run.quit();
  std::set<std::string> sent;
  for (const auto& [account, frame] : frame_uploads_to(run.backend, session)) {
    EXPECT_EQ(account, Backend::kDefaultAccount) << frame;
    sent.insert(frame);
  }
  for (const std::string& frame : left) EXPECT_EQ(sent.count(frame), 1U) << frame;
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  EXPECT_EQ(recording_requests_of(run.backend, kOther), std::vector<std::string>{});
  run.check_no_secret_left();
}

// The processes of the machine whose command line holds `text`.
std::vector<std::string> command_lines_holding(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) out.push_back(pid + ": " + line.substr(0, 200));
  }
  return out;
}

TEST(AccountRun, AStartFromASignInLinkPutsNoTokenOnAnyCommandLine) {
  E2eRun run;
  // The sign-in question of a start from a link comes before the driver
  // connects: the test switch answers it.
  run.extra_env["PALVREN_TEST_DIALOG_ANSWER"] = "Sign In";
  const std::string link = run.backend.sign_in_link_for("u-link");
  ASSERT_NO_FATAL_FAILURE(run.launch({link}));
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user("u-link"));
  // The update-check instance was started with the link, as the desktop
  // starts it; once it has handed over, no process holds a token.
  const auto tokens = run.backend.issued_tokens();
  ASSERT_TRUE(run.wait(
      [&] {
        for (const auto& token : tokens) {
          if (!command_lines_holding(token).empty()) return false;
        }
        return true;
      },
      30s));
  for (const auto& token : tokens) EXPECT_EQ(command_lines_holding(token), std::vector<std::string>{}) << token;
  run.quit();
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
