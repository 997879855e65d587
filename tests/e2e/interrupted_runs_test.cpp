// A recording whose application was ended under it is in the uploads list at
// the next start, for its own account only: the real executable against the
// loopback backend, ended by Ctrl-C (SIGINT), by the session closing (SIGHUP)
// or killed outright, as a lost display kills it. The list is what the main
// page receives from "cmd_get_upload_queue", read before any new recording.

#include <csignal>
#include <fstream>

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;
constexpr const char* kOther = "u-other";

// The items of the uploads list the main page is given now (an empty list
// when the instance cannot answer).
json uploads_list(E2eRun& run) {
  auto answer = run.hooks().invoke("cmd_get_upload_queue");
  if (!answer.value("ok", false) || !answer["payload"].is_array()) return json::array();
  return answer["payload"];
}

// The last list the main page was sent ("upload-queue-updated"); null when
// it was sent none.
json last_list_sent(E2eRun& run) {
  auto sent = run.hooks().step({{"op", "event_payloads"}, {"window", "main"}, {"event", "upload-queue-updated"}});
  if (!sent.value("ok", false) || !sent["payload"].is_array() || sent["payload"].empty()) return nullptr;
  return json::parse(sent["payload"].back().get<std::string>(), nullptr, false);
}

// Waits until the page's list holds `count` items; false when it does not
// within the limit.
bool wait_for_listed(E2eRun& run, std::size_t count) {
  return run.wait([&] { return uploads_list(run).size() == count; }, 60s);
}

// Sends `signal` to the full instance and waits until it has ended.
void end_with(E2eRun& run, int signal) {
  ASSERT_GT(run.full_pid(), 0);
  ASSERT_EQ(::kill(run.full_pid(), signal), 0);
  ASSERT_TRUE(run.wait_until_gone(60s)) << run.output();
}

bool arrived(const Backend& backend) {
  return !backend.recordings_created().empty() && !backend.sessions_ended().empty() && !backend.objects().empty();
}

struct Ending {
  const char* name;
  int signal;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndedBySignal : public ::testing::TestWithParam<Ending> {};

// The sign-in is restored from the keyring at the next start, and the
// server does not answer then: the sign-in still waits for it, and the list
// holds the recording all the same. Nothing records meanwhile.
TEST_P(EndedBySignal, TheRecordingIsListedAtTheNextStartWhileTheRestoredSignInWaitsForTheServer) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  ASSERT_NO_FATAL_FAILURE(end_with(run, GetParam().signal));

  run.backend.add_fault(Fault{.status = 503});
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_TRUE(wait_for_listed(run, 1)) << uploads_list(run).dump() << run.output();
  // What the page is told of the sign-in: restored, not confirmed yet.
  const auto auth = run.hooks().invoke("get_auth_state");
  EXPECT_TRUE(auth["payload"].value("waiting_for_server", false)) << auth.dump();
  EXPECT_EQ(run.flow_step(), "");
  const json item = uploads_list(run).front();
  EXPECT_EQ(item.value("status", std::string()), "Pending") << item.dump();

  run.backend.clear_faults();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  EXPECT_GE(run.expect_arrived_once(run.output()), 4.0);
  EXPECT_EQ(run.flow_step(), "");
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  run.check_no_secret_left();
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedBySignal,
                         ::testing::Values(Ending{"CtrlC", SIGINT}, Ending{"SessionClosed", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The items stored in "uploads.dat", whoever they belong to.
std::size_t stored_items(E2eRun& run) {
  std::ifstream in(run.home.path() / ".local/share/com.palvren.desktop/uploads.dat", std::ios::binary);
  const auto stored = json::parse(in, nullptr, false);
  if (!stored.is_object() || !stored.contains("upload_queue") || !stored["upload_queue"].is_array()) return 0;
  return stored["upload_queue"].size();
}

class EndedSignedOutAfter : public ::testing::TestWithParam<Ending> {};

// Ended by Ctrl-C, or killed outright (a lost display ends the process so),
// and started again signed out: the recording is queued by the next start
// at the latest, under its own account, which sees it once signed in (and
// the page is told an empty list again at its sign-out); another account
// signed in at that start neither sees nor uploads it, and no capture is
// taken up again.
TEST_P(EndedSignedOutAfter, TheRecordingIsListedForItsOwnAccountOnlyAndNotRecordedOn) {
  E2eRun run;  // no keyring: every start is signed out
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  ASSERT_TRUE(run.wait([&] { return run.backup_names_a_segment(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(end_with(run, GetParam().signal));

  ASSERT_NO_FATAL_FAILURE(run.launch());
  // Queued before anyone signs in, and in nobody's list while signed out.
  ASSERT_TRUE(run.wait([&] { return stored_items(run) == 1; }, 60s)) << run.output();
  EXPECT_EQ(uploads_list(run), json::array());
  // Its own account sees it, and once it has signed out the page is told an
  // empty list. The upload hosts drop every connection meanwhile: no upload
  // can end, and the item stays listed.
  run.backend.add_fault(Fault{.host = "recordings", .drop = true});
  run.backend.add_fault(Fault{.host = "api", .path = "/recordings*", .drop = true});
  run.backend.add_fault(Fault{.host = "api", .path = "/sessions*", .drop = true});
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(wait_for_listed(run, 1)) << run.output();
  ASSERT_TRUE(run.wait([&] { return last_list_sent(run).size() == 1; }, 30s)) << last_list_sent(run).dump();
  EXPECT_EQ(run.flow_step(), "");
  ASSERT_NO_FATAL_FAILURE(run.sign_out());
  EXPECT_TRUE(run.wait([&] { return last_list_sent(run) == json::array(); }, 30s)) << last_list_sent(run).dump();
  // Another account neither gets it nor sends it.
  ASSERT_NO_FATAL_FAILURE(run.sign_in_as(kOther));
  EXPECT_EQ(uploads_list(run), json::array());
  EXPECT_EQ(last_list_sent(run), json::array());
  EXPECT_EQ(run.flow_step(), "");
  ASSERT_NO_FATAL_FAILURE(run.sign_out());

  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(wait_for_listed(run, 1)) << run.output();
  EXPECT_EQ(run.flow_step(), "");
  run.backend.clear_faults();
  ASSERT_TRUE(run.wait([&] { return arrived(run.backend); }, kArrival)) << run.output();
  EXPECT_GE(run.expect_arrived_once(run.output()), 2.0);
  for (const auto& entry : run.backend.journal()) {
    // The report-ready checker's own reads left out.
    const bool of_an_upload = (entry.path.starts_with("/sessions") && !entry.path.starts_with("/sessions/poll/")) ||
                              entry.path.starts_with("/recordings") || entry.host == "recordings";
    EXPECT_FALSE(of_an_upload && run.backend.account_of(entry) == kOther) << entry.method << " " << entry.path;
  }
  run.quit();
  run.check_no_secret_left();
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedSignedOutAfter,
                         ::testing::Values(Ending{"CtrlC", SIGINT}, Ending{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while the recording is being started (its backend session is being
// made, so its capture is not running yet): the exit starts no capture and
// nothing is streamed after the signal; the next start, signed in again as
// the same account from the keyring, starts no flow and records nothing.
TEST(EndedWhileStarting, CtrlCBeforeTheCaptureRecordsNothingThenOrAtTheNextStart) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  // The session's answer comes only after the exit has been asked for.
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .hold = 60s});
  const std::size_t sessions_before = run.backend.count("api", "POST", "/sessions");
  auto started = run.hooks().invoke("cmd_orchestrate_start_recording");
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(run.wait([&] { return run.backend.count("api", "POST", "/sessions") > sessions_before; }, 60s))
      << run.output();
  const std::size_t at_signal = run.backend.audio_messages();
  ASSERT_NO_FATAL_FAILURE(end_with(run, SIGINT));
  EXPECT_EQ(at_signal, 0U);
  EXPECT_EQ(run.backend.audio_messages(), at_signal) << "stream messages went out after the signal";
  EXPECT_EQ(run.backend.stream_sessions(), 0U);
  run.backend.clear_faults();

  const std::size_t at_next_start = run.output().size();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  // The recovery has looked at what the exit left (nothing, or a backup it
  // declines), and taken nothing up.
  ASSERT_TRUE(run.wait([&] {
    const std::string text = run.output();
    return text.find("no recording of the last run to recover", at_next_start) != std::string::npos ||
           text.find("Recovery declined for step", at_next_start) != std::string::npos;
  }, 60s)) << run.output();
  EXPECT_EQ(run.flow_step(), "");
  EXPECT_EQ(run.backend.stream_sessions(), 0U);
  EXPECT_EQ(run.backend.audio_messages(), 0U);
  EXPECT_EQ(uploads_list(run), json::array());
  run.quit();
  EXPECT_EQ(run.backend.stream_sessions(), 0U);
  EXPECT_TRUE(run.backend.recordings_created().empty());
  run.check_no_secret_left();
}

// How the recording of the second run reaches the queue.
enum class SaveRoad { StopOffline, StartRecovery, TickSalvage };

struct UnsettledFramesCase {
  const char* name;
  SaveRoad road;
};

void PrintTo(const UnsettledFramesCase& c, std::ostream* out) { *out << c.name; }

class SavedBesideAnEarlierRunsFrames : public ::testing::TestWithParam<UnsettledFramesCase> {};

// The first run records offline signed in while the server does not say
// who signed in: its frames stay under "unknown", claimed by its queued
// item, whose user is not known. The next runs restore that sign-in while
// the server still does not answer, so those frames stay unsettled, and
// record again; the second recording is saved by its stop, by the next
// start's recovery (the run was killed as it queued it), or by the upload
// queue's pass (a stopped recording stored before owners were kept). Each
// save ends, and both recordings are in the list.
TEST_P(SavedBesideAnEarlierRunsFrames, TheSaveEndsAndTheRecordingIsListed) {
  const fs::path data = fs::path(".local/share/com.palvren.desktop");
  E2eRun run({}, /*keyring=*/true);
  const fs::path unknown = run.home.path() / data / "AudioFrames/users/unknown";
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  run.backend.add_fault(Fault{.host = "api", .method = "GET", .path = "/users/me", .status = 503});
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .status = 503});
  ASSERT_NO_FATAL_FAILURE(run.hand_over_sign_in(run.backend.sign_in_link_for(Backend::kDefaultAccount)));
  ASSERT_NO_FATAL_FAILURE(run.record_offline_for(6s));
  run.quit();
  ASSERT_TRUE(fs::exists(unknown / "pending")) << run.output();

  const SaveRoad road = GetParam().road;
  if (road != SaveRoad::StopOffline) run.extra_env["PALVREN_TEST_KILL_AT"] = "saving";
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_TRUE(wait_for_listed(run, 1)) << uploads_list(run).dump() << run.output();
  if (road == SaveRoad::StopOffline) {
    // Its flow ends within the bound: the save has queued it.
    ASSERT_NO_FATAL_FAILURE(run.record_offline_for(6s));
  } else {
    auto started = run.hooks().invoke("cmd_orchestrate_start_recording");
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(run.wait([&] { return run.flow_step() == "Recording"; }, 60s)) << run.output();
    ASSERT_TRUE(run.wait([&] { return run.backup_names_a_segment(); }, 30s));
    const auto recording_from = Clock::now();
    ASSERT_TRUE(run.wait([&] { return Clock::now() >= recording_from + 6s; }, 40s));
    ASSERT_NO_FATAL_FAILURE(run.stop_recording());
    // Killed as the save queues it.
    ASSERT_TRUE(run.wait_until_gone(60s)) << run.output();
    run.extra_env.clear();
    if (road == SaveRoad::TickSalvage) {
      // No backup, and a stopped recording that names no owner: only the
      // queue's pass takes it up.
      fs::remove(run.home.path() / data / "recording_state_backup.dat");
      const fs::path prefs = run.home.path() / data / "recording_prefs.dat";
      std::ifstream in(prefs, std::ios::binary);
      auto stored = json::parse(in, nullptr, false);
      in.close();
      ASSERT_TRUE(stored.is_object() && stored.contains("sleep_stopped_state")) << stored.dump();
      stored.erase("sleep_stopped_state_owner");
      std::ofstream(prefs, std::ios::binary | std::ios::trunc) << stored.dump();
    }
    ASSERT_NO_FATAL_FAILURE(run.launch());
  }
  EXPECT_TRUE(wait_for_listed(run, 2)) << uploads_list(run).dump() << run.output();
  EXPECT_EQ(run.flow_step(), "");
  run.quit();
  run.check_no_secret_left();
}

INSTANTIATE_TEST_SUITE_P(Saves, SavedBesideAnEarlierRunsFrames,
                         ::testing::Values(UnsettledFramesCase{"StopOffline", SaveRoad::StopOffline},
                                           UnsettledFramesCase{"StartRecovery", SaveRoad::StartRecovery},
                                           UnsettledFramesCase{"TickSalvage", SaveRoad::TickSalvage}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::e2e
