/*
 * Checks how speakers are found on a Google Meet page, from the names on single tiles up to
 * repeated polls of a simulated Chrome. The first tests feed hand-built accessibility trees
 * straight to the tile, grid and signal functions, and compare the grid search with a slow, plain
 * version of itself. The later ones run the speaker identifier over a reader that counts node
 * searches, so each poll is checked both for its answer and for what it cost. State carried
 * between polls matters there: the grid handle, the learned border class and the running search
 * count all live as long as one run.
 */
#include "diarization/clients/meet.hpp"

#include <gtest/gtest.h>

#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/clients/meet_speaker.hpp"
#include "diarization/remote_speaker.hpp"
#include "diarization/text.hpp"
#include "utils/regex.hpp"
#include "web_fixtures.hpp"

namespace palvren::diarization::clients {
namespace {

using namespace diarization::testing;
using accessibility::web::SpeakerCandidate;

// ---- tile names and the grid -------------------------------------------------

TEST(MeetTiles, FirstNameLabel) {
  auto button = [](std::string label, std::string role = "AXButton") { return Node(role).label(std::move(label)); };
  struct Case {
    const char* name;
    AxNode tile;
    std::optional<std::string> expected;
  };
  // Names come back trimmed, and a source that yields an empty name is passed over instead of
  // ending the lookup: the empty "Mute 's microphone" gives way to the "More options" button and
  // "Lee". The wording alone is not enough, since the same mute label that names Kim on a button
  // yields nothing on an AXLink.
  const Case cases[] = {
      {"static text first", Node("AXGroup").kids({button("Mute Dana's microphone"), static_text(" Dana ")}), "Dana"},
      {"pin form", Node("AXGroup").kids({button("Pin Dana Smith to your main screen", "AXMenuButton")}), "Dana Smith"},
      {"empty mute name falls through",
       Node("AXGroup").kids({button("Mute 's microphone"), button("More options for Lee", "AXPopUpButton")}), "Lee"},
      {"more options with spaces only", Node("AXGroup").kids({button("More options for   ")}), std::nullopt},
      {"more options", Node("AXGroup").kids({button("More options for Dana")}), "Dana"},
      {"not a button role", Node("AXGroup").kids({button("Mute Kim's microphone", "AXLink")}), std::nullopt},
      {"blank static text is skipped", Node("AXGroup").kids({static_text("  "), button("Mute Kim's microphone")}), "Kim"},
      {"nothing", Node("AXGroup").kids({Node("AXImage")}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meet::first_name_label(c.tile), c.expected) << c.name;
}

// The grid search as plainly written: every node's whole subtree for the
// panel test and every child's name read again.
std::vector<SpeakerCandidate> direct_candidate_nodes(const AxNode& surface) {
  // The walk includes the node itself, so a panel label rules out its own node and every ancestor,
  // up to the page root. Siblings and nodes below the label can still pass.
  auto passes = [](const AxNode& node) {
    accessibility::AxNodeIter it(node);
    while (const AxNode* n = it.next()) {
      if (n->label && meet::is_panel_label(*n->label)) return false;
    }
    return true;
  };
  auto named = [](const AxNode& node) {
    std::size_t count = 0;
    // Only direct children count, and only those that have classes and a name. An unclassed child
    // adds nothing even when its text reads "Bo".
    for (const auto& child : node.children) count += !child.dom_classes.empty() && meet::first_name_label(child);
    return count;
  };
  const AxNode* grid = nullptr;
  accessibility::AxNodeIter it(surface);
  while (const AxNode* node = it.next()) {
    // The >= lets a later node in walk order replace an earlier one with the same count. With >
    // instead, the "equal counts" case would give Ann and Bo rather than Cy and Di.
    if (passes(*node) && (grid == nullptr || named(*node) >= named(*grid))) grid = node;
  }
  std::vector<SpeakerCandidate> out;
  // The first passing node becomes the grid even with no named children, so the minimum of two is
  // enforced here, after the walk. This is what makes an empty surface, or one with a lone named
  // tile, return nothing.
  if (grid == nullptr || named(*grid) < 2) return out;
  for (const auto& tile : grid->children) {
    if (tile.dom_classes.empty()) continue;
    auto name = meet::first_name_label(tile);
    if (!name) continue;
    out.push_back({*name, *name, false, tile.dom_classes, meet::recurring_root_classes(tile)});
  }
  return out;
}

// Keeps order and duplicates, so comparing keys also checks the order of the tiles.
std::vector<std::string> keys_of(const std::vector<SpeakerCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.key);
  return out;
}

TEST(MeetTiles, GridSearchMatchesTheDirectForm) {
  const AxNode ann = meet_tile("Ann", {"tile"});
  const AxNode bo = meet_tile("Bo", {"tile"});
  const AxNode cy = meet_tile("Cy", {"tile"});
  struct Case {
    const char* name;
    AxNode surface;
    std::vector<std::string> keys;
  };
  // In the heading case the label "Participants (3)" rules out the container and the page, leaving
  // the inner grid with its two names. In the people case the panel has three named tiles against
  // two in the grid, so it would win on count if its label did not exclude it.
  const Case cases[] = {
      {"the grid", web_area_node(kMeetUrl, {meet_grid({ann, bo, cy})}), {"Ann", "Bo", "Cy"}},
      {"one named tile is no grid", web_area_node(kMeetUrl, {meet_grid({ann, Node("AXGroup").classes({"x"})})}), {}},
      {"tiles without classes do not count",
       web_area_node(kMeetUrl, {Node("AXGroup").kids({ann, Node("AXGroup").add(static_text("Bo"))})}), {}},
      {"a heading 'Participants' fails the container, the grid below passes",
       web_area_node(kMeetUrl, {Node("AXGroup").kids({Node("AXHeading").label("Participants (3)"), meet_grid({ann, bo}),
                                                      Node("AXGroup").classes({"x"}).add(static_text("Zed"))})}),
       {"Ann", "Bo"}},
      {"the people panel never counts",
       web_area_node(kMeetUrl, {Node("AXGroup").label("PEOPLE").kids({ann, bo, cy}), meet_grid({ann, bo})}),
       {"Ann", "Bo"}},
      {"equal counts: the later node",
       web_area_node(kMeetUrl, {Node("AXGroup").kids({ann, bo}), Node("AXGroup").kids({cy, meet_tile("Di", {"t"})})}),
       {"Cy", "Di"}},
      {"contributors in another case", web_area_node(kMeetUrl, {Node("AXGroup").label("Contributors").kids({ann, bo})}),
       {}},
      {"nested tiles", web_area_node(kMeetUrl, {Node("AXGroup").kids({Node("AXGroup").classes({"outer"}).kids({ann, bo}), cy})}),
       {"Ann", "Bo"}},
      {"empty surface", Node("AXWebArea"), {}},
  };
  // The written-out keys guard against both searches being wrong in the same way. The second check
  // compares whole candidates, including their classes and recurring classes, which the keys leave
  // out.
  for (const Case& c : cases) {
    const auto fast = meet::candidate_nodes(c.surface);
    EXPECT_EQ(keys_of(fast), c.keys) << c.name;
    EXPECT_EQ(fast, direct_candidate_nodes(c.surface)) << c.name;
  }
}

TEST(MeetTiles, RecurringClassesAndAnalysis) {
  // Only "speaking" sits on both the tile and a node inside it. "tile" is on the root alone and
  // "ring" on the child alone, so neither recurs.
  const AxNode speaking =
      Node("AXGroup").classes({"tile", "speaking"}).kids({static_text("Dana"), Node("AXGroup").classes({"speaking", "ring"})});
  EXPECT_EQ(meet::recurring_root_classes(speaking), (std::vector<std::string>{"speaking"}));
  const AxNode quiet = Node("AXGroup").classes({"tile"}).kids({static_text("Lee"), Node("AXGroup").classes({"ring"})});
  MeetSignal signal;
  // Two of the three tiles are named Lee, and the size of three below shows that equal names are
  // not merged at this stage.
  const auto tiles = signal.candidate_nodes(web_area_node(kMeetUrl, {meet_grid({quiet, speaking, quiet})}));
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_TRUE(tiles[0].recurring_classes.empty());
  const auto result = signal.analyze_candidates(tiles);
  EXPECT_EQ(result.decision.speakers.at(0).display_name, "Dana");
}

TEST(MeetSignalTest, TitlePatternAndLiveness) {
  const util::Regex* pattern = meet::meeting_title_pattern();
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern, meet::meeting_title_pattern());  // compiled once
  EXPECT_TRUE(pattern->is_match("Meet - abc-defg-hij - Google Chrome"));
  // The code is three, four and three letters long. Here the middle group has only three, so the
  // title is refused.
  EXPECT_FALSE(pattern->is_match("Meet - abc-def-ghi"));

  MeetSignal signal;
  EXPECT_EQ(signal.meeting_url_fragments(), (std::vector<std::string>{"meet.google.com"}));
  struct Case {
    const char* name;
    AxNode root;
    CandidateLiveness expected;
  };
  AxNode large = meet_page({meet_tile("Ann", {"t"}), meet_tile("Bo", {"t"})});
  // Adds bulk to an otherwise ordinary two-tile page. The same page without it appears below and
  // gets {false, true}, so this subtree is what turns the first flag on. The indexing relies on
  // meet_page nesting at least two levels of children.
  large.children[0].children[0].children.push_back(noise(50));
  const Case cases[] = {
      {"address", large, {true, true}},
      {"title within three levels",
       root_of({Node("AXWindow").label("Meet - abc-defg-hij - Google Chrome")}), {false, true}},
      {"a grid on the host", meet_page({meet_tile("Ann", {"t"}), meet_tile("Bo", {"t"})}), {false, true}},
      {"another site", meet_page({meet_tile("Ann", {"t"}), meet_tile("Bo", {"t"})}, "https://example.com/"), {false, false}},
      {"nothing", root_of({Node("AXWindow").label("Inbox")}), {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(signal.has_live_meeting(c.root), c.expected) << c.name;
}

// ---- the speaker identifier on the live reader -------------------------------

// Counts the node searches of the reader it wraps.
class CountingReader final : public accessibility::AccessibilityReader {
 public:
  // Owns the wrapped reader but only borrows the counter, which must outlive this object.
  CountingReader(std::unique_ptr<accessibility::AccessibilityReader> inner, int* searches)
      : inner_(std::move(inner)), searches_(searches) {}
  accessibility::ScanOutcome scan() override { return inner_->scan(); }
  // Forwarded without counting, so re-reading a known grid through its handle leaves the total
  // unchanged. The tests use that to tell a re-read from a new search.
  accessibility::ScanOutcome get_subtree(accessibility::SubtreeHandle handle, bool frames, bool handles) override {
    return inner_->get_subtree(std::move(handle), frames, handles);
  }
  std::optional<AxNode> find_node(bool frames, bool handles, bool full, const accessibility::NodePredicate& p) override {
    // Counted before the call, so a search that finds nothing still adds one.
    ++*searches_;
    return inner_->find_node(frames, handles, full, p);
  }
  accessibility::WalkStats take_walk_stats() override { return inner_->take_walk_stats(); }

 private:
  std::unique_ptr<accessibility::AccessibilityReader> inner_;
  int* searches_;
};

// What one poll must give. The search count is a running total for the whole run, not per poll: 1,
// 1, 1 means that only the first poll searched.
struct Expect {
  SpeakerReading::Kind kind;
  std::string name;  // for Speaker
  int searches;      // node searches so far
};

// One simulated browser with one identifier watching it. The reader holds a pointer to the counter
// in this object, so a LiveRun must stay where it was built.
struct LiveRun {
  explicit LiveRun(const std::string& fixture, std::string local = {}) : system(fixture) {
    system.run_chrome();
    identifier = std::make_unique<MeetSpeakerIdentifier>(
        std::make_unique<CountingReader>(std::make_unique<accessibility::Reader>(meet_target(), system.environment()),
                                         &searches),
        std::move(local));
  }
  // Can be called several times on one run: the identifier keeps its state and the search total
  // carries on, while the poll number in failure messages starts again at 1.
  void check(const std::vector<Expect>& polls, const char* name) {
    int poll = 0;
    for (const Expect& e : polls) {
      ++poll;
      const SpeakerReading reading = identifier->find_current_speaker();
      EXPECT_EQ(reading.kind, e.kind) << name << " poll " << poll;
      if (e.kind == SpeakerReading::Kind::Speaker && reading.identity) {
        EXPECT_EQ(reading.identity->display_name, e.name) << name << " poll " << poll;
      }
      EXPECT_EQ(searches, e.searches) << name << " poll " << poll;
    }
  }
  // The order of these members matters. The identifier is declared last and so destroyed first,
  // while the system and the counter its reader was built on still exist.
  SimulatedSystem system;
  int searches = 0;
  std::unique_ptr<MeetSpeakerIdentifier> identifier;
};

// Gives each tile the same class of its own, so that tiles differ only by name and border.
AxNode bordered(const std::string& name, std::vector<std::string> border) {
  return meet_tile(name, {"tile"}, std::move(border));
}

// A tile whose own classes count `n`.
AxNode with_classes(const std::string& name, std::size_t n) {
  // Classes are numbered from c0, so a smaller tile's classes are all found on a larger one too,
  // and the count is what sets them apart.
  std::vector<std::string> classes;
  for (std::size_t i = 0; i < n; ++i) classes.push_back("c" + std::to_string(i));
  return meet_tile(name, classes);
}

// A tile whose overlay has two class-bearing children (the border last).
AxNode overlaid(const std::string& name, std::vector<std::string> first, std::vector<std::string> border) {
  // The overlay ends up with five children: the first classed one, three without classes, then the
  // border.
  Node overlay("AXGroup");
  overlay.add(Node("AXGroup").classes(std::move(first)));
  for (int i = 0; i < 3; ++i) overlay.add(Node("AXGroup"));
  overlay.add(Node("AXGroup").classes(std::move(border)));
  return Node("AXGroup").classes({"tile"}).kids({static_text(name), overlay});
}

TEST(MeetSpeaker, SequencesOnTheLiveReader) {
  using R = SpeakerReading::Kind;
  const std::vector<std::string> ring{"ring"};
  // In the first sequence "active" is on one tile only, so it is learned and Cy is the speaker. On
  // the next poll it has moved to Ann, and on the third no tile has it, which gives Indeterminate.
  // In the second sequence b and c each occur once and the later tile, Bo, wins with c. Ann is
  // then chosen for carrying c, although Cy's {a, b} is just as long and comes later.
  const std::vector<std::string> ring_active{"ring", "active"};
  // Shared by the rich overlay tiles, whose borders are picked so that no class is unique: r is on
  // Ann and Cy, t on Ann and Bo, the others on all three. Border learning therefore has nothing to
  // go on, and Ann stands out by 5+4 classes against 4+4.
  const std::vector<std::string> uvwx{"u", "v", "w", "x"};
  // A sequence may expect more readings than it has tile sets. The page then goes on showing the
  // last set.
  struct Sequence {
    const char* name;
    std::vector<std::vector<AxNode>> polls;
    std::vector<Expect> expected;
  };
  // In the odd-one-out sequence Bo's 30 classes stand out against two tiles of 12, but a lone 12
  // against two of 30 names no one. In the heading sequence the second poll re-reads the grid,
  // meets the heading and drops the handle without searching, so the total stays at 1. The third
  // and fourth polls have no handle and search once each.
  const Sequence sequences[] = {
      {"border learned: {ring},{ring},{ring,active}",
       {{bordered("Ann", ring), bordered("Bo", ring), bordered("Cy", ring_active)},
        {bordered("Ann", ring_active), bordered("Bo", ring), bordered("Cy", ring)},
        {bordered("Ann", ring), bordered("Bo", ring), bordered("Cy", ring)}},
       {{R::Speaker, "Cy", 1}, {R::Speaker, "Ann", 1}, {R::Indeterminate, "", 1}}},
      {"{a,b},{a,c},{a}: the later of two equal borders",
       {{bordered("Ann", {"a", "b"}), bordered("Bo", {"a", "c"}), bordered("Cy", {"a"})},
        {bordered("Ann", {"a", "c"}), bordered("Bo", {"a"}), bordered("Cy", {"a", "b"})}},
       {{R::Speaker, "Bo", 1}, {R::Speaker, "Ann", 1}}},
      {"a rich overlay: 5+4 against 4+4",
       {{overlaid("Ann", uvwx, {"p", "q", "r", "s", "t"}), overlaid("Bo", uvwx, {"p", "q", "s", "t"}),
         overlaid("Cy", uvwx, {"p", "q", "r", "s"})}},
       {{R::Speaker, "Ann", 1}, {R::Speaker, "Ann", 1}}},
      {"odd one out: 12,30,12 then 30,30,12",
       {{with_classes("Ann", 12), with_classes("Bo", 30), with_classes("Cy", 12)},
        {with_classes("Ann", 30), with_classes("Bo", 30), with_classes("Cy", 12)}},
       {{R::Speaker, "Bo", 1}, {R::Indeterminate, "", 1}}},
      {"a single named tile: the hard-coded border, else the only tile",
       {{meet_tile("Ann", {"tile", "kssMZb"}), Node("AXGroup").classes({"x"})},
        {meet_tile("Bo", {"tile"}), Node("AXGroup")}},
       {{R::Speaker, "Ann", 1}, {R::Speaker, "Bo", 1}}},
      {"a heading on re-read drops the handle",
       {{with_classes("Ann", 1), with_classes("Bo", 3)},
        {Node("AXHeading").label("You're the only one here"), with_classes("Bo", 3)}},
       {{R::Speaker, "Bo", 1}, {R::Unavailable, "", 1}, {R::Unavailable, "", 2}, {R::Unavailable, "", 3}}},
  };
  for (const Sequence& s : sequences) {
    // A fresh run for each sequence, since a border class or grid handle kept from the previous
    // one would change the results.
    LiveRun run(chrome_meet(changing_grid(s.polls)));
    run.check(s.expected, s.name);
  }
}

TEST(MeetSpeaker, NoGridIsUnavailableAndSearchedEveryPoll) {
  LiveRun run(chrome_meet(to_element(Node("AXGroup").kids({static_text("Lobby"), static_text("Join now")}))));
  run.check({{SpeakerReading::Kind::Unavailable, "", 1}, {SpeakerReading::Kind::Unavailable, "", 2},
             {SpeakerReading::Kind::Unavailable, "", 3}},
            "no grid");
  EXPECT_FALSE(run.identifier->has_grid_handle());
  // With no handle held, losing trust shows up only as one more search without a result, so the
  // reading stays Unavailable rather than PermissionDenied.
  run.system.trust->set_trusted(false);
  run.check({{SpeakerReading::Kind::Unavailable, "", 4}}, "no trust, no search result");
}

TEST(MeetSpeaker, TheSecondPollReadsOnlyTheGrid) {
  const std::vector<AxNode> tiles{meet_tile("Ann", {"tile"}), meet_tile("Bo", {"tile", "kssMZb"})};
  LiveRun run(chrome_meet(changing_grid({tiles})));
  // The read counter is cumulative, so reads made during setup are subtracted to leave the cost of
  // the polls alone.
  const std::size_t at_start = run.system.elements->reads();
  run.check({{SpeakerReading::Kind::Speaker, "Bo", 1}}, "first poll");
  const std::size_t first = run.system.elements->reads() - at_start;
  run.check({{SpeakerReading::Kind::Speaker, "Bo", 1}}, "second poll");
  const std::size_t second = run.system.elements->reads() - at_start - first;
  EXPECT_TRUE(run.identifier->has_grid_handle());
  // The grid and its tiles alone: no windows, no page, no search.
  EXPECT_LT(second, first);
  run.check({{SpeakerReading::Kind::Speaker, "Bo", 1}}, "third poll");
  // The third poll must cost exactly as much as the second, which shows that the saving lasts and
  // that reads do not grow from poll to poll.
  EXPECT_EQ(run.system.elements->reads() - at_start - first - second, second);
  run.system.trust->set_trusted(false);
  // Here a handle is held, so the failure comes from re-reading the grid and is reported as
  // PermissionDenied without a search. The handle is dropped as well.
  run.check({{SpeakerReading::Kind::PermissionDenied, "", 1}}, "trust withdrawn");
  EXPECT_FALSE(run.identifier->has_grid_handle());
}

TEST(MeetSpeaker, TheUsersOwnBorderedTileEmptiesTheSlot) {
  const std::vector<AxNode> tiles{meet_tile("Me Myself", {"tile", "kssMZb"}), meet_tile("Dana", {"tile"})};
  // The local name differs from the tile's in case and outer spaces, and must still match.
  LiveRun run(chrome_meet(changing_grid({tiles})), " me myself ");
  const SpeakerReading reading = run.identifier->find_current_speaker();
  ASSERT_EQ(reading.kind, SpeakerReading::Kind::Speaker);
  EXPECT_TRUE(reading.identity->is_local_user);
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  // Fills the slot first, so that the empty result below proves that applying a local speaker
  // clears it, not that it was never set.
  slot.set_speaker_as(claim, "Dana");
  slot.apply(claim, reading);
  EXPECT_EQ(slot.current(), std::nullopt);
  // Another user's name leaves the bordered tile remote.
  LiveRun other(chrome_meet(changing_grid({tiles})), "Dana");
  EXPECT_FALSE(other.identifier->find_current_speaker().identity->is_local_user);
}

TEST(MeetSpeaker, HeuristicsOnTheirOwn) {
  // Ann and Bo have the same 5+4 overlay classes while Cy has 1+1. Ann is therefore the single
  // rich tile beside Cy, but not beside Bo.
  const AxNode a = overlaid("Ann", {"u", "v", "w", "x", "y"}, {"p", "q", "r", "s"});
  const AxNode b = overlaid("Bo", {"u", "v", "w", "x", "y"}, {"p", "q", "r", "s"});
  const AxNode c = overlaid("Cy", {"u"}, {"p"});
  // Two rich tiles: none.
  EXPECT_EQ(meet::RichOverlayDetection().find_speaker({&a, &b, &c}), nullptr);
  EXPECT_EQ(meet::RichOverlayDetection().find_speaker({&a, &c}), &a);
  // One detector is used for all the border checks because it keeps what it learns. A lone tile is
  // returned as the speaker without teaching it a class, so the later check still starts with
  // nothing learned.
  meet::SpeakerBorderDetection border;
  EXPECT_EQ(border.find_speaker({}), nullptr);
  EXPECT_EQ(border.find_speaker({&c}), &c);
  EXPECT_FALSE(border.learned_class());
  // Every border class occurs twice: nothing to learn.
  EXPECT_EQ(border.find_speaker({&a, &b}), nullptr);
  EXPECT_FALSE(border.learned_class());
  EXPECT_EQ(meet::OddOneOut().find_speaker({&c, &c}), nullptr);
  EXPECT_EQ(meet::find_overlay_within(Node("AXGroup")), nullptr);
  // This grid test differs from the candidate search above, which needs two named tiles. One named
  // tile is enough here if it has a sibling, but a sibling with a non-empty id rules the grid out,
  // while an empty id counts as none.
  EXPECT_FALSE(meet::is_speaker_grid(meet_grid({meet_tile("Ann", {"t"})})));
  EXPECT_FALSE(meet::is_speaker_grid(meet_grid({meet_tile("Ann", {"t"}), Node("AXGroup").id("x")})));
  EXPECT_TRUE(meet::is_speaker_grid(meet_grid({meet_tile("Ann", {"t"}), Node("AXGroup").id("")})));
}

}  // namespace
}  // namespace palvren::diarization::clients
