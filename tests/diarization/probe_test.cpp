/*
 * Checks how AxMeetingProbe turns its candidates into one detected target or none. The earlier
 * tests give it scripted readers and liveness answers, so the choice between clients is tested
 * apart from reading windows; the later ones let it build its readers from a simulated system's
 * factory. detect() receives the target followed so far, and its result also depends on the hint,
 * url matches, liveness and candidate order. On the simulated system a client has to be started
 * before detect(), since an unlisted client yields no tree.
 */
#include "diarization/probe.hpp"

#include <gtest/gtest.h>

#include "diarization_fixtures.hpp"
#include "web_fixtures.hpp"

namespace palvren::diarization {
namespace {

using accessibility::AxNode;
using accessibility::ScanOutcome;

// Answers a tree (or Unavailable) and counts its scans.
class ScriptedReader final : public accessibility::AccessibilityReader {
 public:
  explicit ScriptedReader(bool tree, int* scans) : tree_(tree), scans_(scans) {}
  ScanOutcome scan() override {
    // Counted before the answer is chosen, so a scan that yields no tree counts too.
    ++*scans_;
    // An empty node will do as the tree, because ScriptedLiveness ignores the node it is handed.
    return tree_ ? ScanOutcome::of(AxNode{}) : ScanOutcome::unavailable();
  }
  ScanOutcome get_subtree(accessibility::SubtreeHandle, bool, bool) override { return ScanOutcome::unavailable(); }
  std::optional<AxNode> find_node(bool, bool, bool, const accessibility::NodePredicate&) override {
    return std::nullopt;
  }
  accessibility::WalkStats take_walk_stats() override { return {}; }

 private:
  bool tree_;
  // Borrowed from the test, which declares the counter before the probe so that it outlives the
  // readers writing to it.
  int* scans_;
};

// Gives one fixed answer whatever the tree holds, so a case can set url match and liveness without
// building a page that would produce them.
class ScriptedLiveness final : public HasLiveMeeting {
 public:
  explicit ScriptedLiveness(CandidateLiveness answer) : answer_(answer) {}
  CandidateLiveness has_live_meeting(const AxNode&) override { return answer_; }

 private:
  CandidateLiveness answer_;
};

// The first flag is the url match, the second tells whether a meeting is alive. A match outranks
// mere liveness, which is why the cases need both kAlive and kMatched.
constexpr CandidateLiveness kNone{false, false};
constexpr CandidateLiveness kAlive{false, true};
constexpr CandidateLiveness kMatched{true, true};

// The hint narrows the candidates first, then a url match wins, even over the current target.
// Without a match the current target stays if it is alive and gives nothing if it is not; list
// order decides only when there is no current target.
TEST(MeetingProbeTest, ChoosesByHintUrlMatchOrderAndCurrentTarget) {
  const auto zoom = DiarizationTarget::zoom();
  const auto teams = DiarizationTarget::teams(TeamsSurface::Desktop);
  const auto meet = DiarizationTarget::meet();
  struct Case {
    const char* name;
    PlatformHint hint;
    CandidateLiveness zoom, teams, meet;
    std::optional<DiarizationTarget> current;
    std::optional<DiarizationTarget> expected;
  };
  // In "hint Teams keeps only Teams", Meet is matched and Zoom comes first in the list, yet both
  // are ruled out by the hint and Teams wins by being alive. In "another surface is another
  // target", the live candidate is Teams(Desktop) while Teams(Web) is followed, so the result is
  // empty rather than a switch.
  const Case cases[] = {
      {"browser holds the microphone", PlatformHint::browser(), kAlive, kNone, kNone, std::nullopt, std::nullopt},
      {"url match beats order", PlatformHint::none(), kAlive, kNone, kMatched, std::nullopt, meet},
      {"list order", PlatformHint::none(), kAlive, kNone, kAlive, std::nullopt, zoom},
      {"url match switches clients", PlatformHint::none(), kAlive, kMatched, kNone, zoom, teams},
      {"the hint keeps the current client", PlatformHint::of(DiarizationClient::Zoom), kAlive, kMatched, kNone, zoom,
       zoom},
      {"current meeting gone", PlatformHint::none(), kNone, kNone, kNone, meet, std::nullopt},
      {"another surface is another target", PlatformHint::none(), kNone, kAlive, kNone,
       DiarizationTarget::teams(TeamsSurface::Web), std::nullopt},
      {"hint Teams keeps only Teams", PlatformHint::of(DiarizationClient::Teams), kAlive, kAlive, kMatched,
       std::nullopt, teams},
      {"nothing alive", PlatformHint::none(), kNone, kNone, kNone, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Shared by the three readers of one case and declared inside the loop, so the count starts at
    // 0 for each case.
    int scans = 0;
    std::vector<Candidate> candidates;
    // The order of these calls is the list order the cases rely on: Zoom, Teams, Meet. They are
    // added one by one because a Candidate holds unique_ptrs and cannot be copied out of an
    // initializer list.
    candidates.push_back({std::make_unique<ScriptedLiveness>(c.zoom), std::make_unique<ScriptedReader>(true, &scans), zoom});
    candidates.push_back({std::make_unique<ScriptedLiveness>(c.teams), std::make_unique<ScriptedReader>(true, &scans), teams});
    candidates.push_back({std::make_unique<ScriptedLiveness>(c.meet), std::make_unique<ScriptedReader>(true, &scans), meet});
    auto hint = std::make_shared<testing::FixedHint>();
    hint->value = c.hint;
    AxMeetingProbe probe(hint, std::move(candidates));
    EXPECT_EQ(probe.detect(c.current), c.expected) << c.name;
    EXPECT_EQ(scans, 3) << c.name;  // every client is walked whatever the hint says
  }
}

// Liveness is scripted as matched, so an empty result can come only from the reader having no
// tree. The null hint shows that a probe works without a hint source.
TEST(MeetingProbeTest, ScanWithoutTreeIsNeitherMatchedNorAlive) {
  int scans = 0;
  std::vector<Candidate> candidates;
  candidates.push_back({std::make_unique<ScriptedLiveness>(kMatched), std::make_unique<ScriptedReader>(false, &scans),
                        DiarizationTarget::zoom()});
  AxMeetingProbe probe(nullptr, std::move(candidates));
  EXPECT_EQ(probe.detect(std::nullopt), std::nullopt);
}

TEST(MeetingProbeTest, BuiltCandidatesAndTargets) {
  std::vector<std::string> asked;
  // Records the first application name of each target and returns a null reader, which shows what
  // the constructor asks for, and in which order, without any system behind it.
  accessibility::ReaderFactory factory = [&](const accessibility::ClientTarget& target) {
    asked.push_back(target.app_names.front());
    return std::unique_ptr<accessibility::AccessibilityReader>();
  };
  AxMeetingProbe probe(nullptr, factory);
  EXPECT_EQ(asked, (std::vector<std::string>{"zoom.us", "MSTeams", "Google Chrome"}));
  // Has to be an ASSERT, since the next check indexes the list. Teams is built for the desktop
  // surface; the web target is checked separately below.
  ASSERT_EQ(probe.candidates().size(), 3u);
  EXPECT_EQ(to_string(probe.candidates()[1].target), "Teams(Desktop)");
  EXPECT_EQ(to_string(DiarizationTarget::teams(TeamsSurface::Web)), "Teams(Web)");
  EXPECT_EQ(browser_names().size(), 10u);
  EXPECT_EQ(meet_target().dom_marker_class, "dkjMxf");
  EXPECT_FALSE(zoom_target().web_content);
  EXPECT_EQ(teams_web_target().url_fragments.size(), 2u);
  // Missing readers find no client: nothing is detected.
  EXPECT_EQ(probe.detect(std::nullopt), std::nullopt);
}

TEST(MeetingProbeTest, ZoomWindowOnTheSimulatedSystem) {
  // The title differs from "Zoom Meeting" in case and has text on both sides, and the window must
  // still be recognised.
  testing::SimulatedSystem system(testing::processes(
      {{testing::kZoomPid, testing::zoom_app(std::vector<std::string>{"Dana"}, "My ZOOM meeting (2)")}}));
  system.run_zoom();
  AxMeetingProbe probe(nullptr, system.factory());
  EXPECT_EQ(probe.detect(std::nullopt), DiarizationTarget::zoom());
}

TEST(MeetingProbeTest, TeamsAndMeetOnTheSimulatedSystem) {
  using namespace testing;
  // A Meet page of more than 50 nodes on the Meet host, the Zoom meeting
  // window, and Teams showing a gallery on a page of no address.
  AxNode meet = meet_page({meet_tile("Ann", {"t"}), meet_tile("Bo", {"t"})});
  meet.children[0].children[0].children.push_back(noise(50));
  // With no address on the page Teams cannot be matched by url, so these cases show it alive by
  // its gallery alone.
  const AxNode teams = teams_page({teams_tile("Ann", {"s"}), teams_tile("Bo", {"s"})}, std::nullopt);
  struct Case {
    const char* name;
    bool zoom, chrome, teams;
    std::optional<DiarizationTarget> current;
    std::optional<DiarizationTarget> expected;
  };
  const Case cases[] = {
      {"Meet url-matched beats Zoom alive", true, true, false, std::nullopt, DiarizationTarget::meet()},
      {"Meet url-matched switches from Zoom", true, true, false, DiarizationTarget::zoom(), DiarizationTarget::meet()},
      {"Teams desktop alive by its grid", false, false, true, std::nullopt, DiarizationTarget::teams(TeamsSurface::Desktop)},
      {"Teams web followed, the desktop alive: none", false, false, true, DiarizationTarget::teams(TeamsSurface::Web),
       std::nullopt},
      {"Zoom alive before Teams alive", true, false, true, std::nullopt, DiarizationTarget::zoom()},
  };
  for (const Case& c : cases) {
    // All three trees exist in every case; the flags decide which processes are listed, and so
    // which clients a reader can find.
    SimulatedSystem system(processes({{kZoomPid, zoom_app(std::vector<std::string>{"Dana"})},
                                      {kChromePid, app_of(meet, "meet")},
                                      {900, app_of(teams, "teams")}}));
    if (c.zoom) system.run_zoom();
    if (c.chrome) system.run_chrome();
    // The pid must be the 900 used for the Teams tree above, as it ties the listed process to its
    // elements.
    if (c.teams) system.processes->add_process(900, "MSTeams", "com.microsoft.teams2");
    AxMeetingProbe probe(nullptr, system.factory());
    EXPECT_EQ(probe.detect(c.current), c.expected) << c.name;
  }
}

TEST(MeetingProbeTest, WebClientsWriteTheirProbeLine) {
  testing::ScopedLogCapture logs;
  testing::SimulatedSystem system(testing::processes({{testing::kChromePid, testing::app_of(testing::meet_page({}), "m")}}));
  system.run_chrome();
  AxMeetingProbe probe(nullptr, system.factory());
  EXPECT_EQ(probe.detect(std::nullopt), std::nullopt);
  // The page address counts as 1 url-match, but a page of 3 nodes leaves url_matches=false, so
  // nothing is detected. The expected text stops before the scan time, which differs from run to
  // run.
  EXPECT_EQ(logs->count("[diarization] [\"meet.google.com\"] probe: 1 url-match, max 3 nodes, url_matches=false, "
                        "title_matches=false, alive=false, scan took "),
            1u);
}

}  // namespace
}  // namespace palvren::diarization
