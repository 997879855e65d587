// A queued recording stays its own account's: the real executable records
// offline for one account, another account signs in on the same machine, and
// nothing of that recording reaches the backend with the other account's
// token; once its own account signs in again it arrives exactly once.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr auto kArrival = 240s;

bool carries_one_of(const JournalEntry& entry, const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return entry.authorization == "Bearer " + t; });
}

// The requests of an upload: sessions, recordings and the storage form.
bool of_an_upload(const JournalEntry& entry) {
  return entry.path.starts_with("/sessions") || entry.path.starts_with("/recordings") || entry.host == "recordings";
}

TEST(QueueOwnerRun, AnOfflineRecordingWaitsThroughAnotherAccountsSignInAndArrivesOnceUnderItsOwn) {
  E2eRun run;
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());

  // No session can be made: the recording runs offline, and its upload
  // cannot go before the other account signs in.
  run.backend.add_fault(Fault{.host = "api", .method = "POST", .path = "/sessions", .status = 503});
  ASSERT_NO_FATAL_FAILURE(run.record_offline_for(8s));
  EXPECT_TRUE(run.backend.sessions_created().empty());

  ASSERT_NO_FATAL_FAILURE(run.sign_in(run.backend.second_account_sign_in_link()));
  run.backend.clear_faults();
  // Longer than the back-off after a failed attempt (30 s): the queue would
  // have taken the recording up by now if it went with this account.
  const auto signed_in_at = Clock::now();
  ASSERT_TRUE(run.wait([&] { return Clock::now() >= signed_in_at + 45s; }, 60s));
  const auto others = run.backend.second_account_tokens();
  for (const auto& entry : run.backend.journal()) {
    EXPECT_FALSE(of_an_upload(entry) && carries_one_of(entry, others)) << entry.method << " " << entry.path;
  }
  EXPECT_TRUE(run.backend.recordings_created().empty());
  EXPECT_TRUE(run.backend.objects().empty());

  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_TRUE(run.wait(
      [&] { return !run.backend.recordings_created().empty() && !run.backend.sessions_ended().empty(); }, kArrival))
      << run.output();
  const double seconds = run.expect_arrived_once(run.output());
  EXPECT_GE(seconds, 5.0);
  run.quit();
  EXPECT_EQ(run.backend.recordings_created().size(), 1U);
  for (const auto& entry : run.backend.journal()) {
    EXPECT_FALSE(of_an_upload(entry) && carries_one_of(entry, others)) << entry.method << " " << entry.path;
  }
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
