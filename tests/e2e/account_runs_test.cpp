// A recording left by a crash is never taken up again for somebody else or
// hours later: the real executable killed while recording, then started
// again with its backup dated back past the recovery limit and another
// account signed in. Nothing is captured on that start (no new stream, no
// running flow) and the crashed recording's segments go to the upload queue.

#include "e2e/e2e_run.hpp"

namespace palvren::e2e {
namespace {

constexpr const char* kBackupFile = "recording_state_backup.dat";
constexpr const char* kBackupKey = "recording_state_backup";

// The backup store of the run's data folder (empty when there is none).
fs::path backup_file(E2eRun& run) {
  for (const auto& entry : fs::recursive_directory_iterator(run.home.path(), fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && entry.path().filename() == kBackupFile) return entry.path();
  }
  return {};
}

json read_store(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return json::parse(in, nullptr, false);
}

TEST(AccountRun, ACrashedRecordingIsNotCapturedOnForAnotherAccountHoursLater) {
  E2eRun run({}, /*keyring=*/true);
  ASSERT_NO_FATAL_FAILURE(start_signed_in_recording(run));
  ASSERT_NO_FATAL_FAILURE(run.record_for(6));
  ASSERT_EQ(run.flow_step(), "Recording");
  ASSERT_NO_FATAL_FAILURE(run.kill_full_instance());

  // The backup the kill left: the first account's, dated back seven hours.
  const fs::path file = backup_file(run);
  ASSERT_FALSE(file.empty()) << "no backup left by the kill";
  json store = read_store(file);
  ASSERT_TRUE(store.is_object() && store.contains(kBackupKey)) << store.dump();
  json& backup = store[kBackupKey];
  EXPECT_EQ(backup.value("current_step", std::string()), "Recording");
  EXPECT_EQ(backup.value("user_id", std::string()), "u-e2e");
  const auto paths = backup["recording_state"]["recording_file_paths"];
  ASSERT_TRUE(paths.is_array() && !paths.empty()) << backup.dump();
  const std::string segment = paths.front().get<std::string>();
  backup["saved_at"] = backup["saved_at"].get<std::int64_t>() - 7 * 3600;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << store.dump();
  }

  // The same sign-in now stands for another account.
  run.backend.set_user_id("u-colleague");
  const std::size_t streams_before = run.backend.stream_sessions();
  const std::size_t sessions_before = run.backend.sessions_created().size();
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.wait_for_user());
  // The recovery has decided once the backup is gone, or once a flow runs.
  bool capturing = false;
  ASSERT_TRUE(run.wait(
      [&] {
        capturing = run.flow_step() == "Recording" || run.backend.stream_sessions() > streams_before;
        if (capturing) return true;
        const json now = read_store(file);
        return now.is_object() && !now.contains(kBackupKey);
      },
      120s))
      << run.output();
  EXPECT_FALSE(capturing) << "the crashed recording was captured on: " << run.output();
  EXPECT_TRUE(run.flow_step().empty());
  EXPECT_EQ(run.backend.stream_sessions(), streams_before);
  EXPECT_EQ(run.backend.sessions_created().size(), sessions_before);
  EXPECT_NE(run.output().find("Recovery declined"), std::string::npos) << run.output();
  // Its segments went to the upload queue (an item that holds them, or
  // already their upload).
  auto queue = run.hooks().invoke("cmd_get_upload_queue");
  ASSERT_TRUE(queue.value("ok", false)) << queue.dump();
  EXPECT_TRUE(queue["payload"].dump().find(json(segment).dump()) != std::string::npos ||
              !run.backend.recordings_created().empty())
      << queue.dump();
  run.quit();
  run.check_no_secret_left();
}

}  // namespace
}  // namespace palvren::e2e
