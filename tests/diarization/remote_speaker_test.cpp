#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "diarization/forwarding.hpp"
#include "diarization/remote_speaker.hpp"
#include "diarization/source.hpp"
#include "runtime/runtime.hpp"
#include "support/deadline.hpp"

namespace palvren::diarization {
namespace {

TEST(RemoteSpeakerTest, NamesAreTrimmedAndBlankEmptiesTheSlot) {
  RemoteSpeaker slot;
  EXPECT_EQ(slot.current(), std::nullopt);
  RemoteSpeaker copy = slot;  // copies share the slot
  slot.set_speaker(" Ada Lovelace ");
  EXPECT_EQ(copy.current(), "Ada Lovelace");
  ASSERT_TRUE(copy.current_shared());
  EXPECT_EQ(*copy.current_shared(), "Ada Lovelace");
  slot.set_speaker("   ");
  EXPECT_EQ(copy.current(), std::nullopt);
  EXPECT_EQ(copy.current_shared(), nullptr);
  slot.set_speaker("Grace");
  slot.clear();
  EXPECT_EQ(slot.current(), std::nullopt);
}

TEST(RemoteSpeakerTest, ReadingSequences) {
  using R = SpeakerReading;
  const auto named = [](const char* name) { return R::speaker({name, name, false}); };
  struct Case {
    const char* name;
    std::vector<R> readings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"three spaces", {named("Dana"), named("   ")}, std::nullopt},
      {"trimmed", {named(" Dana Smith ")}, "Dana Smith"},
      {"local user", {named("Dana"), R::speaker({"me", "Me", true})}, std::nullopt},
      {"kept through indeterminate", {named("Dana"), R::indeterminate(), R::indeterminate()}, "Dana"},
      {"unavailable", {named("Dana"), R::unavailable()}, std::nullopt},
      {"permission denied", {named("Dana"), R::permission_denied()}, std::nullopt},
      {"latest name", {named("Dana"), named("Lee")}, "Lee"},
  };
  for (const Case& c : cases) {
    RemoteSpeaker slot;
    const SpeakerClaim claim = slot.claim();
    for (const R& reading : c.readings) EXPECT_TRUE(slot.apply(claim, reading)) << c.name;
    EXPECT_EQ(slot.current(), c.expected) << c.name;
  }
}

TEST(RemoteSpeakerTest, ANewClaimEmptiesTheSlotAndSilencesTheOldOne) {
  RemoteSpeaker slot;
  const SpeakerClaim old_claim = slot.claim();
  EXPECT_TRUE(slot.set_speaker_as(old_claim, "Ann"));
  const SpeakerClaim new_claim = slot.claim();
  EXPECT_EQ(slot.current(), std::nullopt);
  EXPECT_FALSE(slot.is_current(old_claim));
  EXPECT_FALSE(slot.set_speaker_as(old_claim, "Ann"));
  EXPECT_TRUE(slot.set_speaker_as(new_claim, "Dana"));
  EXPECT_FALSE(slot.clear_as(old_claim));
  EXPECT_FALSE(slot.apply(old_claim, SpeakerReading::unavailable()));
  EXPECT_EQ(slot.current(), "Dana");
}

// A released claim writes nothing more; releasing a stale claim leaves the
// newer run's name alone, and a claim taken afterwards writes as usual.
TEST(RemoteSpeakerTest, AReleasedClaimEmptiesTheSlotAndWritesNothingMore) {
  RemoteSpeaker slot;
  const SpeakerClaim released = slot.claim();
  EXPECT_TRUE(slot.set_speaker_as(released, "Ann"));
  EXPECT_TRUE(slot.release(released));
  EXPECT_EQ(slot.current(), std::nullopt);
  EXPECT_FALSE(slot.is_current(released));
  EXPECT_FALSE(slot.apply(released, SpeakerReading::speaker({"ann", "Ann", false})));
  EXPECT_FALSE(slot.release(released));
  EXPECT_FALSE(slot.is_current(SpeakerClaim()));
  EXPECT_EQ(slot.current(), std::nullopt);

  const SpeakerClaim older = slot.claim();
  const SpeakerClaim newer = slot.claim();
  EXPECT_TRUE(slot.set_speaker_as(newer, "Dana"));
  EXPECT_FALSE(slot.release(older));
  EXPECT_EQ(slot.current(), "Dana");
  EXPECT_TRUE(slot.is_current(newer));
}

// An adapter stopped after its runtime shut down, while its forwarding task
// is still applying a reading: that reading does not land once the slot
// was emptied.
TEST(RemoteSpeakerTest, AnAdapterStoppedWhileItsTaskAppliesAReadingLeavesTheSlotEmpty) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "claim-test"});
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SpeakerReading>();
  std::promise<void> entered;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  set_before_apply_hook_for_testing([&entered, resumed](const SpeakerReading&) {
    entered.set_value();
    resumed.wait();
  });
  AdapterHandle adapter = spawn_adapter(slot, claim, runtime, SpeakerReadingStream{std::move(receiver), {}});
  ASSERT_TRUE(sender.try_send(SpeakerReading::speaker({"dana", "Dana", false})));
  entered.get_future().wait();  // the task holds "Dana", not yet applied

  // The runtime shuts down (it waits for the held task); the adapter is
  // stopped meanwhile, and only then does the task apply its reading.
  std::thread shutting_down([&runtime] { runtime.shutdown(); });
  // Until the runtime refuses new tasks (a refused one is finished at once).
  const auto nothing = []() -> rt::Task<void> { co_return; };
  while (!runtime.spawn(nothing()).is_finished()) std::this_thread::yield();
  adapter.stop();
  EXPECT_EQ(slot.current(), std::nullopt);
  resume.set_value();
  shutting_down.join();
  set_before_apply_hook_for_testing(nullptr);
  EXPECT_EQ(slot.current(), std::nullopt);
  EXPECT_FALSE(slot.is_current(claim));
}

class ForwardingTest : public ::testing::Test {
 protected:
  ForwardingTest() : runtime_(options()) {}
  static rt::RuntimeOptions options() {
    rt::RuntimeOptions o;
    o.worker_threads = 1;
    o.name = "fwd-test";
    return o;
  }
  rt::Runtime runtime_;
};

TEST_F(ForwardingTest, EveryReadingArrivesInOrderAndTheEndEmptiesTheSlot) {
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SpeakerReading>();
  // Ten readings queued before the task runs are all delivered in order.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "P" + std::to_string(i);
    ASSERT_TRUE(sender.try_send(SpeakerReading::speaker({name, name, false})));
  }
  // What the slot holds as each reading is about to be applied: the one
  // before it.
  std::vector<std::optional<std::string>> before_each;
  set_before_apply_hook_for_testing(
      [&before_each, slot](const SpeakerReading&) { before_each.push_back(slot.current()); });
  auto task = runtime_.spawn(forward_to_remote_speaker(std::move(receiver), slot, claim));
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(10));
  while (slot.current() != "P9" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(slot.current(), "P9");
  sender = {};
  EXPECT_TRUE(task.wait());
  set_before_apply_hook_for_testing(nullptr);
  std::vector<std::optional<std::string>> expected{std::nullopt};
  for (int i = 0; i < 9; ++i) expected.emplace_back("P" + std::to_string(i));
  EXPECT_EQ(before_each, expected);
  EXPECT_EQ(slot.current(), std::nullopt);
}

TEST_F(ForwardingTest, AbortThenClearEmptiesTheSlot) {
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SpeakerReading>();
  ASSERT_TRUE(sender.try_send(SpeakerReading::speaker({"Dana", "Dana", false})));
  auto task = runtime_.spawn(forward_to_remote_speaker(std::move(receiver), slot, claim));
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(10));
  while (slot.current() != "Dana" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(slot.current(), "Dana");
  runtime_.block_on(abort_then_clear(task, slot, claim));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(slot.current(), std::nullopt);
  // Again on a task that already ended: still empty, no failure.
  slot.set_speaker_as(claim, "Lee");
  runtime_.block_on(abort_then_clear(task, slot, claim));
  EXPECT_EQ(slot.current(), std::nullopt);
}

}  // namespace
}  // namespace palvren::diarization
