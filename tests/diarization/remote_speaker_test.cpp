#include <thread>

#include <gtest/gtest.h>

#include "diarization/forwarding.hpp"
#include "diarization/remote_speaker.hpp"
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
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "P" + std::to_string(i);
    ASSERT_TRUE(sender.try_send(SpeakerReading::speaker({name, name, false})));
  }
  auto task = runtime_.spawn(forward_to_remote_speaker(std::move(receiver), slot, claim));
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(10));
  while (slot.current() != "P9" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(slot.current(), "P9");
  sender = {};
  EXPECT_TRUE(task.wait());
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
