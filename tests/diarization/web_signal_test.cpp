/*
 * Checks how web pages become speaker decisions, step by step: the class-deviation analysis of a
 * candidate list, the choice of the web area to read, and the signal that turns polls into
 * speakers and log lines. Small `WebClient` implementations take candidates straight from labelled
 * cells, so the tests control the classes that the analysis compares. `WebSignal` remembers
 * between polls which lines it has logged, so the steps of its test depend on their order. The
 * last test follows an overlap through a speaker identifier into the remote-speaker slot.
 */
#include "diarization/accessibility/web/signal.hpp"

#include <gtest/gtest.h>

#include "diarization/remote_speaker.hpp"
#include "diarization/source.hpp"
#include "utils/regex.hpp"
#include "web_fixtures.hpp"

namespace palvren::diarization::accessibility::web {
namespace {

using namespace diarization::testing;

SpeakerCandidate tile(std::string name, std::vector<std::string> classes, std::vector<std::string> recurring = {}) {
  return SpeakerCandidate{name, name, false, std::move(classes), std::move(recurring)};
}

std::vector<std::string> names(const SpeakerDecision& decision) {
  std::vector<std::string> out;
  for (const auto& identity : decision.speakers) out.push_back(identity.display_name);
  return out;
}

// ---- class-deviation analysis ---------------------------------------------

TEST(ClassDeviation, EdgeCases) {
  using K = SpeakerDecision::Kind;
  struct Case {
    const char* name;
    std::vector<SpeakerCandidate> candidates;
    K kind;
    std::vector<std::string> speakers;
    std::optional<StructureAlarm> alarm;
  };
  const std::vector<std::string> A{"tile", "a"}, B{"tile", "b"}, C{"tile", "c"}, D{"tile", "d"};
  // Candidates with equal class keys form a group; the shared key is the baseline and the rest
  // deviate. With 2A+B+C+D three of five deviate and an alarm comes with the overlap; with
  // 3A+B+C+D it is three of six and none does. In the Meet rows the recurring tokens decide: s is
  // named for "speaking" although all four class keys are equal, and where no token stands out,
  // differing class keys raise no alarm, unlike in the three-key row.
  const Case cases[] = {
      {"order and repetition do not matter",
       {tile("p", {"tile", "idle"}), tile("q", {"idle", "tile"}), tile("r", {"tile", "idle", "idle"}),
        tile("s", {"tile", "idle", "speaking"})},
       K::Speaker, {"s"}, std::nullopt},
      {"two keys, no baseline", {tile("p", A), tile("q", B)}, K::NoSpeaker, {}, std::nullopt},
      {"three keys, no baseline", {tile("p", A), tile("q", B), tile("r", C)}, K::NoSpeaker, {},
       StructureAlarm::BaselineNotShared},
      {"2A+B+C+D", {tile("p", A), tile("q", A), tile("r", B), tile("s", C), tile("t", D)}, K::Overlap,
       {"r", "s", "t"}, StructureAlarm::UnexpectedDeviationCount},
      {"3A+B+C+D", {tile("p", A), tile("q", A), tile("o", A), tile("r", B), tile("s", C), tile("t", D)}, K::Overlap,
       {"r", "s", "t"}, std::nullopt},
      {"all share one key", {tile("p", A), tile("q", A), tile("r", A)}, K::NoSpeaker, {}, std::nullopt},
      {"one candidate", {tile("p", A)}, K::NoSpeaker, {}, std::nullopt},
      {"no candidate", {}, K::NoSpeaker, {}, std::nullopt},
      {"all empty", {tile("p", {}), tile("q", {})}, K::NoSpeaker, {}, StructureAlarm::MissingClassData},
      {"the empty key as baseline", {tile("p", {}), tile("q", {}), tile("r", {"x"})}, K::Speaker, {"r"}, std::nullopt},
      {"Meet: one extra recurring token",
       {tile("p", A, {"tile"}), tile("q", A, {"tile"}), tile("r", A, {"tile"}), tile("s", A, {"tile", "speaking"})},
       K::Speaker, {"s"}, std::nullopt},
      {"Meet: two extra recurring tokens",
       {tile("p", A, {"tile"}), tile("q", A, {"ring"}), tile("r", A, {"tile"}), tile("s", A, {"speaking"})},
       K::Overlap, {"q", "s"}, std::nullopt},
      {"Meet: none extra, keys differ",
       {tile("p", A, {"tile"}), tile("q", B, {"tile"}), tile("r", C, {"tile"}), tile("s", D)}, K::NoSpeaker, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const DeviationAnalysis result = analyze(c.candidates);
    EXPECT_EQ(result.decision.kind, c.kind) << c.name;
    EXPECT_EQ(names(result.decision), c.speakers) << c.name;
    EXPECT_EQ(result.alarm, c.alarm) << c.name;
  }
  EXPECT_EQ(largest_shared_class_group({tile("p", A), tile("q", A), tile("r", B)}), 2u);
  EXPECT_EQ(largest_shared_class_group({}), 0u);
  // The key is sorted, free of repeats and joined by the byte 0x1f. The expected text is written
  // as two literals because a hex escape takes in every hex digit that follows, so the b would
  // become part of it.
  EXPECT_EQ(class_key({"b", "a", "b"}), "a\x1f" "b");
  EXPECT_EQ(class_key({}), "");
  EXPECT_EQ(to_string(StructureAlarm::BaselineNotShared), "BaselineNotShared");
}

// ---- the web signal ---------------------------------------------------------

// Tiles are the "AXCell" nodes of a surface, named by their labels.
class CellClient final : public WebClient {
 public:
  DiarizationClient client() const override { return DiarizationClient::Meet; }
  ClientTarget target() const override { return meet_target(); }
  std::vector<std::string> meeting_url_fragments() const override { return {"meet.google.com"}; }
  std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface) const override {
    std::vector<SpeakerCandidate> out;
    AxNodeIter it(surface);
    while (const AxNode* node = it.next()) {
      // The label is read without a check, so a cell in these tests needs one. The walk finds
      // cells at whatever depth they lie.
      if (node->role == "AXCell") out.push_back(tile(*node->label, node->dom_classes));
    }
    return out;
  }
  DeviationAnalysis analyze_candidates(const std::vector<SpeakerCandidate>& candidates) override {
    return analyze(candidates);
  }
  const util::Regex* meeting_title_pattern() const override { return nullptr; }
};

// `count` cells named prefix1.., the one at `speaking` (1-based) deviating.
std::vector<AxNode> cells(const std::string& prefix, int count, int speaking = 0) {
  std::vector<AxNode> out;
  for (int i = 1; i <= count; ++i) {
    std::vector<std::string> classes{"cell"};
    // The loop starts at 1, so the default of 0 marks no cell. With `cells("a", 3, 2)`, a1 and a3
    // share the key "cell" and a2 deviates, which makes a2 the speaker.
    if (i == speaking) classes.push_back("speaking");
    out.push_back(Node("AXCell").label(prefix + std::to_string(i)).classes(classes));
  }
  return out;
}

std::optional<std::string> speaker_of(const WebObservation& observation) {
  if (observation.kind != WebObservation::Kind::Decided) return std::nullopt;
  // Overlap and silence end here too, so an empty result does not tell whether a grid was found.
  if (observation.analysis.decision.kind != SpeakerDecision::Kind::Speaker) return std::nullopt;
  return observation.analysis.decision.speakers.front().display_name;
}

TEST(ObserveWeb, SurfaceChoice) {
  ScopedLogCapture logs;
  CellClient client;
  struct Case {
    const char* name;
    AxNode root;
    std::optional<std::string> speaker;
    const char* line;  // a part of the Debug line
  };
  // The address comes before the structure: among areas on the meeting host the one with more
  // candidates wins, and at 4 against 4 the later one. When the host's area has no cells, a grid
  // of four cells with equal classes in an about:blank area is taken instead. The grid at another
  // site's address is refused, and so is the one without an address whose three cells share no
  // class key.
  const Case cases[] = {
      {"3 and 5 tiles: the larger",
       root_of({web_area_node(kMeetUrl, cells("a", 3, 1)), web_area_node(kMeetUrl, cells("b", 5, 2))}), "b2",
       "via url of 2 URL-match, 5 candidates, outcome=speaker"},
      {"4 and 4: the later",
       root_of({web_area_node(kMeetUrl, cells("a", 4, 1)), web_area_node(kMeetUrl, cells("b", 4, 3))}), "b3",
       "via url of 2 URL-match, 4 candidates"},
      {"structure through about:",
       root_of({web_area_node(kMeetUrl, {noise(3)}), web_area_node("about:blank", cells("c", 4))}), std::nullopt,
       "via structure of 1 URL-match, 4 candidates, outcome=no_speaker"},
      {"another site's perfect grid",
       root_of({web_area_node("https://example.com/meet", cells("d", 4, 2))}), std::nullopt,
       "observe_web: 0 URL-match surface(s), no readable grid (url or structural) - 6 nodes walked"},
      {"no address, three different keys",
       root_of({web_area_node(std::nullopt, {Node("AXCell").label("x").classes({"p"}),
                                             Node("AXCell").label("y").classes({"q"}),
                                             Node("AXCell").label("z").classes({"r"})})}),
       std::nullopt, "observe_web: 0 URL-match surface(s), no readable grid (url or structural) - 5 nodes walked"},
      {"a small area on the meeting host is used all the same",
       root_of({web_area_node(kMeetUrl, [] {
         // The area, 3 cells and 45 noise nodes make 49 in all, one short of the 50 that
         // `has_meeting_url` asks for in the size test below.
         auto children = cells("e", 3, 2);
         children.push_back(noise(45));
         return children;
       }())}),
       "e2", "selected surface (49 nodes) via url of 1 URL-match, 3 candidates"},
  };
  for (const Case& c : cases) {
    const WebObservation observation = observe_web(client, c.root);
    EXPECT_EQ(speaker_of(observation), c.speaker) << c.name;
    // The log is not cleared between cases, so a fragment must not match a line from an earlier
    // case. That is why the candidate count matters in the first two.
    EXPECT_EQ(logs->count(c.line), 1u) << c.name;
  }
  // An empty speaker could also come from a decided scan with nobody talking, so the kind is
  // checked too. These calls log their lines again and have to follow the loop, or the counts of 1
  // would fail.
  EXPECT_EQ(observe_web(client, cases[3].root).kind, WebObservation::Kind::NoGrid);
  EXPECT_EQ(observe_web(client, cases[4].root).kind, WebObservation::Kind::NoGrid);
}

TEST(ObserveWeb, ActiveSpeakersRankAboveLargerGrids) {
  // Structural search only: a large plain grid and a small one with a
  // recurring class that marks a speaker.
  class Recurring final : public WebClient {
   public:
    DiarizationClient client() const override { return DiarizationClient::Meet; }
    ClientTarget target() const override { return meet_target(); }
    std::vector<std::string> meeting_url_fragments() const override { return {"meet.google.com"}; }
    std::vector<SpeakerCandidate> candidate_nodes(const AxNode& surface) const override {
      std::vector<SpeakerCandidate> out;
      for (const auto& child : surface.children) {
        // The DOM identifier plays the part of a recurring class here; a child without one gets an
        // empty list.
        out.push_back(tile(*child.label, child.dom_classes, child.dom_id ? std::vector<std::string>{*child.dom_id}
                                                                          : std::vector<std::string>{}));
      }
      return out;
    }
    DeviationAnalysis analyze_candidates(const std::vector<SpeakerCandidate>& c) override { return analyze(c); }
    const util::Regex* meeting_title_pattern() const override { return nullptr; }
  } recurring;
  AxNode big = web_area_node(std::nullopt, {Node("AXCell").label("a").classes({"t"}), Node("AXCell").label("b").classes({"t"}),
                                            Node("AXCell").label("c").classes({"t"})});
  AxNode lit = web_area_node(std::nullopt, {Node("AXCell").label("x").classes({"t"}).id("speaking"),
                                            Node("AXCell").label("y").classes({"u"})});
  // `big` has three cells with one shared key and no speaker; `lit` has two cells, of which x
  // carries a recurring token. `lit` comes first here and last in the check below, so it must win
  // by its active speaker, not by size or place.
  auto grid = score_structural_grids(root_of({lit, big}), recurring);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->candidates.front().key, "x");
  EXPECT_EQ(speaker_of(observe_web(recurring, root_of({big, lit}))), "x");
}

TEST(WebSurface, MeetingUrlSizeAndTitleDepth) {
  const std::vector<std::string> meet{"meet.google.com"};
  // The area itself and its noise: 49 nodes, then 50.
  EXPECT_FALSE(has_meeting_url(root_of({web_area_node(kMeetUrl, {noise(48)})}), meet));
  EXPECT_TRUE(has_meeting_url(root_of({web_area_node(kMeetUrl, {noise(49)})}), meet));
  EXPECT_FALSE(has_meeting_url(root_of({web_area_node(kMeetUrl, {noise(49)})}), {}));
  // The second address has the meeting host in its path and is counted as well, hence 2. The 10 is
  // the first area with its 9 noise nodes; the other has 3 nodes.
  const auto diagnostics = surface_scan_diagnostics(
      root_of({web_area_node(kMeetUrl, {noise(9)}), web_area_node("https://x/meet.google.com", {noise(2)})}), meet);
  EXPECT_EQ(diagnostics, (std::pair<std::size_t, std::size_t>{2, 10}));

  auto pattern = util::Regex::compile("Meet - [a-z]{3}-[a-z]{4}-[a-z]{3}");
  ASSERT_TRUE(pattern);
  auto nested = [](int depth) {
    AxNode node = Node("AXStaticText").label("Meet - abc-defg-hij - Google Chrome");
    // A plain group goes in front of the branch at each level, so the search has to get past a
    // child that leads nowhere. After `depth` rounds the title lies exactly that deep, and the
    // limit is inclusive: depth 3 is found with limit 3, depth 4 is not.
    for (int i = 0; i < depth; ++i) node = Node("AXGroup").kids({Node("AXGroup"), node});
    return node;
  };
  EXPECT_TRUE(title_matches_within_depth(nested(3), *pattern, 3));
  EXPECT_FALSE(title_matches_within_depth(nested(4), *pattern, 3));
  EXPECT_TRUE(title_matches_within_depth(nested(0), *pattern, 0));
}

TEST(WebSignalLatches, EachLineOncePerRun) {
  ScopedLogCapture logs;
  WebSignal signal(std::make_unique<CellClient>());
  const AxNode none = root_of({noise(3)});
  const AxNode decided = root_of({web_area_node(kMeetUrl, cells("a", 3, 2))});
  // Three tiles with three different keys: decided, with an alarm.
  const AxNode drifting = root_of({web_area_node(kMeetUrl, {Node("AXCell").label("x").classes({"p"}),
                                                           Node("AXCell").label("y").classes({"q"}),
                                                           Node("AXCell").label("z").classes({"r"})})});
  const char* grid_line = "[diarization] Meet no readable speaker grid - surface absent or its participant subtree not materialized (background tab / Chrome a11y blink)";
  const char* drift_line = "[diarization] Meet class drift: BaselineNotShared - speaker attribution may be unreliable";
  struct Step {
    const AxNode* tree;
    std::size_t grid_lines;
    std::size_t drift_lines;
    std::optional<std::string> speaker;
  };
  // The two counts are running totals. The grid line appears on poll 1 and stays silent until the
  // decided poll 4 rearms it, so poll 5 logs the second. The drift line behaves alike: polls 6 to
  // 8 give one line, poll 9 has no alarm and rearms it, and poll 10 logs the next.
  const Step steps[] = {
      {&none, 1, 0, std::nullopt},     {&none, 1, 0, std::nullopt},     {&none, 1, 0, std::nullopt},
      {&decided, 1, 0, "a2"},          {&none, 2, 0, std::nullopt},     {&drifting, 2, 1, std::nullopt},
      {&drifting, 2, 1, std::nullopt}, {&drifting, 2, 1, std::nullopt}, {&decided, 2, 1, "a2"},
      {&drifting, 2, 2, std::nullopt},
  };
  int poll = 0;
  for (const Step& step : steps) {
    ++poll;
    std::optional<SpeakerIdentity> identity = signal.active_speaker(*step.tree);
    EXPECT_EQ(identity ? std::optional(identity->display_name) : std::nullopt, step.speaker) << poll;
    EXPECT_EQ(logs->count(grid_line), step.grid_lines) << poll;
    EXPECT_EQ(logs->count(drift_line), step.drift_lines) << poll;
  }
}

// Hands out one snapshot.
class FixedTreeReader final : public AccessibilityReader {
 public:
  explicit FixedTreeReader(AxNode tree) : tree_(std::move(tree)) {}
  ScanOutcome scan() override { return ScanOutcome::of(tree_); }
  ScanOutcome get_subtree(SubtreeHandle, bool, bool) override { return ScanOutcome::unavailable(); }
  std::optional<AxNode> find_node(bool, bool, bool, const NodePredicate&) override { return std::nullopt; }
  WalkStats take_walk_stats() override { return {}; }

 private:
  AxNode tree_;
};

TEST(WebSignalLatches, AnOverlapLeavesTheSlotAsItWas) {
  // Two of three tiles deviate from a shared baseline of two: overlap.
  AxNode tree = root_of({web_area_node(kMeetUrl, cells("a", 2))});
  // a1 and a2 have the key "cell"; b1 and b2 each get a key of their own, so two of four tiles
  // deviate and both count as speakers.
  tree.children[0].children.push_back(Node("AXCell").label("b1").classes({"cell", "x"}));
  tree.children[0].children.push_back(Node("AXCell").label("b2").classes({"cell", "y"}));
  CellClient client;
  // Confirms the overlap before the identifier sees the tree, so that the Indeterminate reading
  // below is tied to that decision.
  ASSERT_EQ(observe_web(client, tree).analysis.decision.kind, SpeakerDecision::Kind::Overlap);
  SignalSpeakerIdentifier identifier(std::make_unique<FixedTreeReader>(tree),
                                     std::make_unique<WebSignal>(std::make_unique<CellClient>()));
  RemoteSpeaker slot;
  const SpeakerClaim claim = slot.claim();
  slot.set_speaker_as(claim, "Dana");
  const SpeakerReading reading = identifier.find_current_speaker();
  EXPECT_EQ(reading.kind, SpeakerReading::Kind::Indeterminate);
  // An Indeterminate reading must neither clear nor replace the name, or the speaker would vanish
  // whenever two people talk at once.
  slot.apply(claim, reading);
  EXPECT_EQ(slot.current(), "Dana");
}

}  // namespace
}  // namespace palvren::diarization::accessibility::web
