#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process_table/process_table.hpp"
#include "support/deadline.hpp"
#include "support/subprocess.hpp"

namespace palvren::platform::process_table {
namespace {

using namespace std::chrono_literals;

TEST(ProcessReadings, ProcFilesAreParsedFieldByField) {
  // A name holding spaces and ")" and the fields up to stime.
  const std::string stat = "4242 (Web )Content x) S 17 4242 4242 0 -1 4194304 120 0 0 0 731 269 0 0 20 0 1 0\n";
  auto fields = parse_stat(stat);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->comm, "Web )Content x");
  EXPECT_EQ(fields->parent_pid, 17);
  EXPECT_EQ(fields->utime, 731u);
  EXPECT_EQ(fields->stime, 269u);
  for (const char* bad : {"", "12 (x) S 1 2 3", "12 x S 1 2 3 4 5 6 7 8 9 10 11", "12 (x) S -1 0 0 0 0 0 0 0 0 0 1 1"}) {
    EXPECT_FALSE(parse_stat(bad)) << bad;
  }
  EXPECT_EQ(parse_statm_resident("5000 1234 300 10 0 400 0\n"), 1234u);
  EXPECT_FALSE(parse_statm_resident("5000"));
  EXPECT_FALSE(parse_statm_resident("5000 x 1"));
  EXPECT_EQ(split_cmdline(std::string("/bin/sh\0-c\0\0x\0", 14)), (std::vector<std::string>{"/bin/sh", "-c", "", "x"}));
  EXPECT_TRUE(split_cmdline("").empty());
}

TEST(ProcessReadings, ASimulatedProcessSeenTwiceGetsItsShareOfOneCpu) {
  auto table = std::make_shared<SimulatedProcessTable>();
  table->add_process(ProcessRecord{10, 1, std::nullopt, "a"});
  table->set_usage(10, 5s, 100);
  table->set_logical_cpu_count(8);
  ProcessSnapshot snapshot(table);
  EXPECT_EQ(snapshot.cpu_count(), 8u);
  table->advance_reading_time(10s);
  table->set_usage(10, 10s, 200);
  snapshot.refresh();
  EXPECT_FALSE(snapshot.cpu_measured());
  EXPECT_FLOAT_EQ(snapshot.find(10)->cpu_usage, 50.0f);
  EXPECT_EQ(snapshot.find(10)->resident_bytes, 200u);
  // A process that appears is read whole and has no share yet.
  table->add_process(ProcessRecord{11, 10, std::nullopt, "b"});
  table->set_usage(11, 100s, 1);
  table->advance_reading_time(20s);
  table->set_usage(10, 30s, 200);
  snapshot.refresh();
  EXPECT_TRUE(snapshot.cpu_measured());
  EXPECT_FLOAT_EQ(snapshot.find(10)->cpu_usage, 100.0f);
  EXPECT_FLOAT_EQ(snapshot.find(11)->cpu_usage, 0.0f);
  EXPECT_EQ(snapshot.find(11)->parent_pid, 10);
}

// A child of this test that burns a CPU, named like the web view's helper.
TEST(ProcessReadings, TheRealTableReadsABusyChildOfThisProcess) {
  palvren::testing::Subprocess child("/bin/sh", {"-c", "while :; do :; done"}, {}, std::string("WebKitWebProcess"));
  ASSERT_GT(child.pid(), 0);
  auto table = std::make_shared<LinuxProcessTable>();
  // Until its exec is through, the child reads as the shell with no command
  // line yet.
  const auto execed = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(10s);
  while (std::chrono::steady_clock::now() < execed) {
    auto read = table->read_process(child.pid(), kName);
    if (read && read->name == "WebKitWebProcess") break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(table->current_pid(), static_cast<std::int32_t>(::getpid()));
  EXPECT_GT(table->logical_cpu_count(), 0u);
  auto pids = table->list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());

  ProcessSnapshot snapshot(table);
  const auto* read = snapshot.find(child.pid());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->parent_pid, static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(read->name, "WebKitWebProcess");  // argv[0], not the 15-byte kernel name
  EXPECT_EQ(read->command_line, (std::vector<std::string>{"WebKitWebProcess", "-c", "while :; do :; done"}));
  EXPECT_GT(read->resident_bytes, 0u);
  // The name alone, as process listings read it.
  auto named = table->read_process(child.pid(), kName);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "WebKitWebProcess");
  EXPECT_TRUE(named->command_line.empty());
  EXPECT_FALSE(named->parent_pid);

  // Refresh until the child has been seen using CPU between two readings.
  const auto end = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(30s);
  float usage = 0.0f;
  while (usage <= 0.0f && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    snapshot.refresh();
    if (const auto* p = snapshot.find(child.pid())) usage = p->cpu_usage;
  }
  EXPECT_GT(usage, 0.0f);
  // At most one CPU's worth (with room for the tick granularity).
  EXPECT_LE(usage, 150.0f);
  EXPECT_GT(snapshot.find(child.pid())->cpu_time, 0ns);

  child.signal(SIGKILL);
  child.wait();
  snapshot.refresh();
  EXPECT_EQ(snapshot.find(child.pid()), nullptr);
  EXPECT_FALSE(table->read_process(child.pid(), kName));
}

}  // namespace
}  // namespace palvren::platform::process_table
