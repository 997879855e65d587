/*
 * Checks how Teams pages become speaker decisions, from hand-made accessibility trees up to the
 * answer of a web signal. Tiles and roster rows are first read into candidates with a key, a
 * display name, a local-user flag and status classes. The gallery heuristics then judge these
 * candidates with a `HeuristicState` carried from poll to poll, so the order of polls in a
 * sequence is part of what is tested. The last test sends whole pages through `WebSignal`, which
 * joins both steps.
 */
#include "diarization/clients/teams.hpp"

#include <gtest/gtest.h>

#include "diarization/probe.hpp"
#include "web_fixtures.hpp"

namespace palvren::diarization::clients {
namespace {

using namespace diarization::testing;
using accessibility::web::SpeakerCandidate;
using accessibility::web::SpeakerDecision;
using K = SpeakerDecision::Kind;

std::vector<std::string> keys_of(const std::vector<SpeakerCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.key);
  return out;
}

TEST(TeamsTiles, GalleryCandidates) {
  // The first hover target holds just blanks, the second the name. No candidate is expected, so
  // the reader must stop at the first target. The label equals the name, which leaves the blank
  // target as the reason for the refusal.
  const AxNode hover_without_text =
      Node("AXMenuItem").label("Dana Smith").kids({
          Node("AXGroup").kids({Node("AXGroup").classes({"lpcCommonWeb-hoverTarget"}).add(static_text("  ")),
                                Node("AXGroup").classes({"lpcCommonWeb-hoverTarget"}).add(static_text("Dana Smith"))}),
          Node("AXGroup").classes({"status"})});
  // The swap puts the status area first, so no child is left after the badge to take status
  // classes from.
  AxNode badge_last = teams_tile("Lee", {"status"});
  std::swap(badge_last.children[0], badge_last.children[1]);
  AxNode classless = teams_tile("Kim", {});
  struct Case {
    const char* name;
    AxNode tile;
    std::optional<std::string> key;
  };
  // Rows are picked by position further down (`cases[0]` and `cases[4]`), so add new ones at the
  // end. The blanks at the start of the first label must not spoil the match with the badge name.
  const Case cases[] = {
      {"label begins with the badge", teams_tile("Dana Smith", {"s"}, "  Dana Smith, muted"), "Dana Smith"},
      {"label does not begin with it", teams_tile("Dana Smith", {"s"}, "Presenter Dana Smith"), std::nullopt},
      {"the badge child is the last child", badge_last, std::nullopt},
      {"later children carry no classes", classless, std::nullopt},
      {"the first hover target has no text", hover_without_text, std::nullopt},
      {"not a menu item", Node("AXGroup").label("Ann").kids(teams_tile("Ann", {"s"}).children), std::nullopt},
  };
  for (const Case& c : cases) {
    auto candidate = teams::gallery::gallery_candidate(c.tile);
    EXPECT_EQ(candidate ? std::optional(candidate->key) : std::nullopt, c.key) << c.name;
  }
  auto dana = teams::gallery::gallery_candidate(cases[0].tile);
  ASSERT_TRUE(dana);
  EXPECT_EQ(dana->display_name, "Dana Smith");
  EXPECT_EQ(dana->classes, (std::vector<std::string>{"s"}));
  EXPECT_FALSE(dana->is_local_user);
  // The badge name itself is already missing for this tile, so the refusal does not depend on
  // label or status classes.
  EXPECT_EQ(teams::tile_badge_name(cases[4].tile), std::nullopt);
}

TEST(TeamsTiles, SurfacesGalleryBeforeRoster) {
  TeamsClient client(TeamsSurface::Desktop);
  const AxNode outside = teams_tile("Out", {"s"});
  // Tiles outside the main landmark are not read when it exists.
  const AxNode with_main = web_area_node(kTeamsUrl, {outside, Node("AXGroup").subrole("AXLandmarkMain").kids(
                                                                {teams_tile("Ann", {"s"}), teams_tile("Bo", {"s"})})});
  const AxNode without_main = web_area_node(kTeamsUrl, {teams_tile("Ann", {"s"}), teams_tile("Bo", {"s"})});
  // One gallery tile is enough for the roster to be ignored, so Ann Lee's row must not appear.
  const AxNode both = web_area_node(kTeamsUrl, {teams_tile("Ann", {"s"}), roster_row("1", "Ann Lee")});
  // Four elements, three rows: item 3 has the right identifier prefix but no styled child and is
  // dropped, while item 4 has the styled child with an empty name and is kept. In row 2 the double
  // blank shrinks to one and "(You)" turns into the local-user flag.
  const AxNode roster = web_area_node(kTeamsUrl, {roster_row("1", "Ann Lee"), roster_row("2", "Dana  Smith (You)"),
                                                  Node("AXGroup").id("calling-roster-item-3").add(static_text("No style")),
                                                  roster_row("4", "")});
  EXPECT_EQ(keys_of(client.candidate_nodes(with_main)), (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(keys_of(client.candidate_nodes(without_main)), (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(keys_of(client.candidate_nodes(both)), (std::vector<std::string>{"Ann"}));
  const auto rows = client.candidate_nodes(roster);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "calling-roster-item-1");
  EXPECT_EQ(rows[1].display_name, "Dana Smith");
  EXPECT_TRUE(rows[1].is_local_user);
  EXPECT_FALSE(rows[0].is_local_user);
  EXPECT_EQ(rows[2].key, "calling-roster-item-4");
  EXPECT_EQ(rows[2].display_name, "");
  EXPECT_EQ(rows[0].classes, (std::vector<std::string>{"fui-StyledText"}));
  // A DOM identifier shorter than the prefix is no row.
  EXPECT_TRUE(client.candidate_nodes(web_area_node(kTeamsUrl, {Node("AXGroup").id("calling-roster-ite")})).empty());
}

TEST(TeamsTiles, AMixedListGoesToTheClassAnalysis) {
  TeamsClient client(TeamsSurface::Web);
  // One roster key among gallery tiles: the class-deviation analysis reads
  // them all, and the gallery state is left alone.
  const std::vector<SpeakerCandidate> mixed{
      {"Ann", "Ann", false, {"a"}, {}},
      {"calling-roster-item-2", "Bo", false, {"a"}, {}},
      {"Cy", "Cy", false, {"a", "talking"}, {}},
  };
  // Ann and Bo share the class key "a" and form the baseline; Cy, with "talking" on top, deviates.
  const auto result = client.analyze_candidates(mixed);
  EXPECT_EQ(result.decision, SpeakerDecision::speaker(SpeakerIdentity{"Cy", "Cy", false}));
  EXPECT_EQ(client.state().sole_remote_misses, 0u);
  EXPECT_FALSE(client.state().pending_shared);
  // The roster marks the user's own row.
  const auto own = client.analyze_candidates({{"calling-roster-item-1", "Ann", false, {"a"}, {}},
                                              {"calling-roster-item-2", "Me", true, {"a", "lit"}, {}},
                                              {"calling-roster-item-3", "Cy", false, {"a"}, {}}});
  EXPECT_TRUE(own.decision.speakers.at(0).is_local_user);
  EXPECT_EQ(client.target().app_names.size(), 10u);
  EXPECT_EQ(TeamsClient(TeamsSurface::Desktop).target().app_names, (std::vector<std::string>{"MSTeams"}));
  EXPECT_EQ(client.meeting_url_fragments(), teams_web_hosts());
}

// A Chrome window showing the Teams page `page` as the browser's elements,
// read by the reader as a poll does.
std::optional<AxNode> read_teams_in_chrome(const AxNode& page) {
  SimulatedSystem system(processes({{kChromePid, app_of(page, "teams")}}));
  system.run_chrome();
  accessibility::Reader reader(teams_web_target(), system.environment());
  auto outcome = reader.scan();
  // An outcome of another kind gives an empty result, which the callers assert on before they read
  // the page.
  if (outcome.kind != accessibility::ScanOutcome::Kind::Tree || !outcome.tree) return std::nullopt;
  return std::move(*outcome.tree);
}

TEST(TeamsTiles, NamesAreKeptAsPlainText) {
  // Names are chosen by remote people: markup, entities, braces and
  // printf-like or path-like text are names like any other. Read from the
  // browser's elements, a badge comes out trimmed and nothing else; a roster
  // row without "(You)" and with its white space joined.
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case badges[] = {
      // markup, entities, format and path texts, quotes and a script
      {" <b>Bo</b>\u00a0", "<b>Bo</b>"},
      {"Ann &amp; Lee &lt;3&gt; &#x27;", "Ann &amp; Lee &lt;3&gt; &#x27;"},
      {"{0} {} %s%n ../../etc/passwd", "{0} {} %s%n ../../etc/passwd"},
      {"\"Cy\" <img src=x onerror=alert(1)> \\ O'Neil", "\"Cy\" <img src=x onerror=alert(1)> \\ O'Neil"},
      // white space inside a badge stays, direction marks too
      {"\tDana\tSmith  \u202eJr\u202c\n", "Dana\tSmith  \u202eJr\u202c"},
  };
  std::vector<AxNode> tiles;
  std::vector<std::string> expected;
  for (const Case& c : badges) {
    // The first one talks: it carries the voice marker.
    std::vector<std::string> status{"s"};
    // `tiles` is empty on the first pass alone, as the push comes below, so Bo is the one tile
    // marked.
    if (tiles.empty()) status.push_back("vdi-frame-occlusion");
    tiles.push_back(teams_tile(c.shown, std::move(status)));
    expected.push_back(c.expected);
  }
  const auto gallery = read_teams_in_chrome(teams_page(tiles));
  ASSERT_TRUE(gallery);
  TeamsClient client(TeamsSurface::Web);
  const auto candidates = client.candidate_nodes(*gallery);
  EXPECT_EQ(keys_of(candidates), expected);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.display_name);
  EXPECT_EQ(names, expected);
  accessibility::web::WebSignal signal(std::make_unique<TeamsClient>(TeamsSurface::Web));
  EXPECT_EQ(signal.active_speaker(*gallery), (SpeakerIdentity{"<b>Bo</b>", "<b>Bo</b>", false}));

  struct Row {
    std::string id;
    std::string shown;
    std::string key;
    std::string expected;
    bool local;
  };
  // `id` is the part after the roster prefix, `key` the whole identifier as it must come back. In
  // row 1 the runs of white space shrink to single blanks and "(You)" goes. Row 3 has "(You)" in
  // the middle of the text; it is cut there too, the two entities close up, and the row counts as
  // the user's own.
  const Row rows[] = {
      {"{0}", "  <i>Lee</i>\u00a0 &amp;\t{} (You) ", "calling-roster-item-{0}", "<i>Lee</i> &amp; {}", true},
      {"%s", "%s%n ../..\\ \"Kim\"", "calling-roster-item-%s", "%s%n ../..\\ \"Kim\"", false},
      {"<3>", "&lt;(You)&gt;", "calling-roster-item-<3>", "&lt;&gt;", true},
  };
  std::vector<AxNode> roster;
  for (const Row& r : rows) roster.push_back(roster_row(r.id, r.shown));
  const auto list = read_teams_in_chrome(teams_page(roster));
  ASSERT_TRUE(list);
  const auto read = client.candidate_nodes(*list);
  ASSERT_EQ(read.size(), std::size(rows));
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(read[i].key, rows[i].key);
    EXPECT_EQ(read[i].display_name, rows[i].expected);
    EXPECT_EQ(read[i].is_local_user, rows[i].local);
  }
}

// ---- gallery heuristics across polls ---------------------------------------

struct Tile {
  std::string name;
  std::vector<std::string> classes;
};

std::vector<SpeakerCandidate> tiles(const std::vector<Tile>& in) {
  std::vector<SpeakerCandidate> out;
  for (const auto& t : in) out.push_back({t.name, t.name, false, t.classes, {}});
  return out;
}

// Builds a class list with a chosen number of extras: `status(2, "a")` gives base, a0 and a1.
// Different tags keep the extras of two tiles from being equal.
std::vector<std::string> status(std::size_t extras, const std::string& tag) {
  std::vector<std::string> out{"base"};
  for (std::size_t i = 0; i < extras; ++i) out.push_back(tag + std::to_string(i));
  return out;
}

TEST(TeamsGallery, SequencesCarryTheirState) {
  ScopedLogCapture logs;
  const std::string mark = "vdi-frame-occlusion";
  struct Poll {
    std::vector<Tile> tiles;
    K kind;
    std::vector<std::string> speakers;  // "" for a blank identity
    std::uint32_t misses = 0;
  };
  struct Sequence {
    const char* name;
    std::vector<Poll> polls;
  };
  // In the first sequence a lone tile without the marker is a miss: poll 1 gives no speaker, polls
  // 2 and 3 a blank one, and the marker in poll 4 names Ann and sets the misses to 0. In the
  // second, two marked tiles of two give no speaker, but two of three an overlap. In the margins,
  // extras of 0, 0, 1 and 5 make Di the speaker, 2, 2, 6 and 6 an overlap of Cy and Di, and 0, 1
  // and 3 light nobody.
  const Sequence sequences[] = {
      {"sole remote: one miss bridged, then blank, then the marker",
       {{{{"Ann", {"s"}}}, K::NoSpeaker, {}, 1},
        {{{"Ann", {"s"}}}, K::Speaker, {""}, 2},
        {{{"Ann", {"s"}}}, K::Speaker, {""}, 3},
        {{{"Ann", {"s", mark}}}, K::Speaker, {"Ann"}, 0},
        {{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}, 0}}},
      {"voice marker",
       {{{{"Ann", {"s"}}, {"Bo", {"s", mark}}}, K::Speaker, {"Bo"}},
        {{{"Ann", {"s", mark}}, {"Bo", {"s", mark}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s", mark}}, {"Bo", {"s", mark}}, {"Cy", {"s"}}}, K::Overlap, {"Ann", "Bo"}},
        // Seen once: a split pair without marker is no speaker here, and
        // neither the pair nor the margin heuristic is asked.
        {{{"Ann", {"s"}}, {"Bo", {"s", "x"}}}, K::NoSpeaker, {}},
        {{{"Ann", status(0, "a")}, {"Bo", status(0, "b")}, {"Cy", status(6, "c")}}, K::NoSpeaker, {}}}},
      {"pair baseline learned on the third equal scan",
       {{{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s", "talking"}}}, K::Speaker, {"Bo"}},
        {{{"Ann", {"s", "talking"}}, {"Bo", {"s"}}}, K::Speaker, {"Ann"}}}},
      {"a split after two equal scans holds",
       {{{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s", "talking"}}}, K::NoSpeaker, {}},
        // The split started the count again.
        {{{"Ann", {"s"}}, {"Bo", {"s"}}}, K::NoSpeaker, {}},
        {{{"Ann", {"s"}}, {"Bo", {"s", "talking"}}}, K::NoSpeaker, {}}}},
      {"margins",
       {{{{"Ann", status(0, "a")}, {"Bo", status(0, "b")}, {"Cy", status(1, "c")}, {"Di", status(5, "d")}},
         K::Speaker, {"Di"}},
        {{{"Ann", status(2, "a")}, {"Bo", status(2, "b")}, {"Cy", status(6, "c")}, {"Di", status(6, "d")}},
         K::Overlap, {"Cy", "Di"}},
        {{{"Ann", status(0, "a")}, {"Bo", status(1, "b")}, {"Cy", status(3, "c")}}, K::NoSpeaker, {}}}},
  };
  for (const Sequence& sequence : sequences) {
    // A fresh state for every sequence, kept through its polls. Were it shared, a marker seen in
    // one sequence would stay latched and change the path of the next.
    teams::HeuristicState state;
    int poll = 0;
    for (const Poll& p : sequence.polls) {
      ++poll;
      const auto result = teams::analyze_gallery_candidates(state, tiles(p.tiles));
      EXPECT_EQ(result.decision.kind, p.kind) << sequence.name << " poll " << poll;
      std::vector<std::string> names;
      // A blank identity adds an empty string, which keeps it apart from an empty list, where
      // nobody was found.
      for (const auto& s : result.decision.speakers) names.push_back(s.display_name);
      EXPECT_EQ(names, p.speakers) << sequence.name << " poll " << poll;
      EXPECT_FALSE(result.alarm) << sequence.name;
      EXPECT_EQ(state.sole_remote_misses, p.misses) << sequence.name << " poll " << poll;
    }
  }
  // The capture spans all sequences, so the counts add up over them. These two come from polls 3
  // and 5 of the sequence that splits after two equal scans; the sequence before it has learned
  // its baseline when the split comes.
  EXPECT_EQ(logs->count("[diarization] Teams gallery pair split but the idle baseline is unlearned or stale - holding NoSpeaker this scan"), 2u);
  // Once from poll 5 of the first sequence and once from poll 4 of the second. Both follow a poll
  // with a marker, so the latch is set and an unmarked pair means silence.
  EXPECT_EQ(logs->count("[diarization] teams gallery voice marker: 0 of 2 tiles marked (latch already set: true)"), 2u);
  EXPECT_EQ(logs->count("[diarization] teams gallery voice marker: 1 of 2 tiles marked (latch already set: false)"), 1u);
  // The quietest tile has 0 extras and the lit threshold is 4, so Di's 5 pass and Cy's 1 does not.
  EXPECT_EQ(logs->count("[diarization] teams gallery: 4 tiles, status extras [0, 0, 1, 5], quietest 0, lit >= 4"), 1u);
}

TEST(TeamsGallery, PairStateAndSaturation) {
  teams::HeuristicState state;
  for (int i = 0; i < 3; ++i) state.observe_shared("k");
  EXPECT_EQ(state.idle_baseline, "k");
  // A different key starts its own count at 1 and does not displace the learned baseline yet.
  state.observe_shared("j");
  EXPECT_EQ(state.pending_count, 1u);
  EXPECT_EQ(state.idle_baseline, "k");
  // The largest 32-bit value: one more miss must leave the counter there. A wrap to 0 would make a
  // long run without the marker look like a new one.
  state.sole_remote_misses = 0xffffffffu;
  const auto result = teams::sole_remote(state, tiles({{"Ann", {"s"}}}));
  EXPECT_EQ(state.sole_remote_misses, 0xffffffffu);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->decision.speakers.at(0).display_name, "");
}

// ---- Teams through the web signal ------------------------------------------

TEST(TeamsSignal, TheGalleryOfAPageAcrossPolls) {
  accessibility::web::WebSignal signal(std::make_unique<TeamsClient>(TeamsSurface::Web));
  const AxNode quiet = teams_page({teams_tile("Ann", {"s"}), teams_tile("Bo", {"s"})});
  const AxNode talking = teams_page({teams_tile("Ann", {"s"}), teams_tile("Bo", {"s", "vdi-frame-occlusion"})});
  EXPECT_EQ(signal.active_speaker(quiet), std::nullopt);
  EXPECT_EQ(signal.active_speaker(talking), (SpeakerIdentity{"Bo", "Bo", false}));
  // The liveness test: the address, else a grid found by structure.
  TeamsClient probe(TeamsSurface::Desktop);
  // This web area has 14 nodes: the area itself, the main landmark and two tiles of 6 nodes. That
  // is too small for the address test, but the grid is still found.
  EXPECT_EQ(probe.has_live_meeting(quiet), (CandidateLiveness{false, true}));
  AxNode large = quiet;
  // The noise goes beside the main landmark, so the tiles stay as they were; 14 and 40 make 54
  // nodes, and the first flag turns true.
  large.children[0].children[0].children.push_back(noise(40));
  EXPECT_EQ(probe.has_live_meeting(large), (CandidateLiveness{true, true}));
  // The same two tiles under another site's address: a readable grid does not help there.
  EXPECT_EQ(probe.has_live_meeting(teams_page({teams_tile("Ann", {"s"}), teams_tile("Bo", {"s"})}, "https://example.com/")),
            (CandidateLiveness{false, false}));
}

}  // namespace
}  // namespace palvren::diarization::clients
