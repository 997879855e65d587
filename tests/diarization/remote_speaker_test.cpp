#include <gtest/gtest.h>

#include "diarization/remote_speaker.hpp"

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

}  // namespace
}  // namespace palvren::diarization
