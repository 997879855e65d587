/*
 * Checks how a ZoomSignal picks the active speaker out of an accessibility tree and whether it
 * sees a meeting there. Small helpers build the trees by hand, with the nodes of interest under
 * one meeting node. A table pairs trees and local users with the expected speaker; the other tests
 * hand a result on to a RemoteSpeaker slot or call the label parser directly.
 */
#include "diarization/clients/zoom.hpp"

#include <gtest/gtest.h>

#include "diarization/remote_speaker.hpp"

namespace palvren::diarization::clients {
namespace {

using accessibility::AxNode;

AxNode node(std::optional<std::string> label, std::optional<std::string> role_description = std::nullopt) {
  AxNode out;
  out.label = std::move(label);
  out.role_description = std::move(role_description);
  return out;
}

// The role description has to be spelled exactly so for a node without a marker to count: the row
// with "video render" in lower case expects no speaker.
AxNode tile(const char* label) { return node(label, "Video render"); }

AxNode window(std::vector<AxNode> children) {
  AxNode root;
  AxNode meeting = node("Zoom Meeting");
  meeting.children = std::move(children);
  root.children.push_back(std::move(meeting));
  return root;
}

TEST(ZoomSignalTest, Cases) {
  struct Case {
    const char* name;
    AxNode tree;
    std::string local_user;
    std::optional<SpeakerIdentity> expected;
  };
  // Without a marker, the rows expect a speaker when a single distinct name is left after the
  // user's own tile is dropped. "Dana" and "me" with the local user "ME " leave Dana, while "Dana"
  // and "dana" are two names and give nullopt.
  const Case cases[] = {
      {"marker wins over tiles", window({tile("Lee"), node("Dana Smith, Active Speaker, video on"), tile("Kim")}), "",
       SpeakerIdentity{"Dana Smith", "Dana Smith", false}},
      {"empty first segment is skipped", window({node(", active speaker"), node("Lee, ACTIVE SPEAKER")}), "",
       SpeakerIdentity{"Lee", "Lee", false}},
      {"own tile dropped", window({tile("Dana"), tile("me")}), "ME ", SpeakerIdentity{"Dana", "Dana", false}},
      {"one name twice", window({tile("Dana, muted"), tile("Dana")}), "", SpeakerIdentity{"Dana", "Dana", false}},
      {"letter case makes two names", window({tile("Dana"), tile("dana")}), "", std::nullopt},
      {"role description compared exactly", window({node("Dana", "video render")}), "", std::nullopt},
      {"alone in the meeting", window({tile("Me Myself")}), "me myself", std::nullopt},
      {"no tiles", window({}), "", std::nullopt},
      // The user's own tile marked as the active speaker: the identity says
      // so and the slot is emptied for it.
      {"marker on the own tile", window({node("Me Myself, Active Speaker"), tile("Dana")}), " me myself",
       SpeakerIdentity{"Me Myself", "Me Myself", true}},
      {"full lower-casing", window({node("Zo\u00eb, ACTIVE SPEAKER")}), "",
       SpeakerIdentity{"Zo\u00eb", "Zo\u00eb", false}},
  };
  for (const Case& c : cases) {
    ZoomSignal signal(c.local_user);
    EXPECT_EQ(signal.active_speaker(c.tree), c.expected) << c.name;
  }
}

TEST(ZoomSignalTest, OwnMarkedTileEmptiesTheSlot) {
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  ZoomSignal signal("Me Myself");
  // The slot is filled with Dana first, so that finding it empty at the end shows the own reading
  // cleared it and not that it was never set.
  ASSERT_TRUE(slot.apply(claim, SpeakerReading::speaker({"Dana", "Dana", false})));
  auto own = signal.active_speaker(window({node("me myself, Active Speaker")}));
  ASSERT_TRUE(own);
  slot.apply(claim, SpeakerReading::speaker(*own));
  EXPECT_EQ(slot.current(), std::nullopt);
}

TEST(ZoomSignalTest, FirstSegmentAndLiveness) {
  EXPECT_EQ(zoom::first_segment("  Dana Smith , muted"), "Dana Smith");
  EXPECT_EQ(zoom::first_segment("Lee"), "Lee");
  EXPECT_EQ(zoom::first_segment(" , x"), "");
  ZoomSignal signal;
  AxNode root;
  root.children.push_back(node("Waiting room - zoom meeting ID 123"));
  EXPECT_EQ(signal.has_live_meeting(root), (CandidateLiveness{false, true}));
  EXPECT_EQ(signal.has_live_meeting(AxNode{}), (CandidateLiveness{false, false}));
}

}  // namespace
}  // namespace palvren::diarization::clients
