/*
 * Runs the macOS window reader against a simulated system whose JSON fixtures describe the
 * elements of each pid. A test builds the system, lists the client's process, then scans and
 * checks which windows reach the tree, along with the side effects: attribute writes, run loop
 * pumps, log lines, process listings and live elements. Several tests keep one reader and change
 * the system between scans, because the reader caches the client's pid and application element and
 * has to notice when they go stale. The find_node and get_subtree tests cover the element handles
 * that a caller may hold on to after a walk.
 */
#include "diarization/accessibility/macos_reader.hpp"

#include <gtest/gtest.h>

#include "diarization/probe.hpp"
#include "diarization_fixtures.hpp"

namespace palvren::diarization::accessibility {
namespace {

using namespace diarization::testing;

// Looks at direct children only, which are the windows for a scanned root. A missing label becomes
// "-" so that it still takes its place in the comparison.
std::vector<std::string> labels_of(const AxNode& root) {
  std::vector<std::string> out;
  for (const auto& child : root.children) out.push_back(child.label.value_or("-"));
  return out;
}

// With a meeting title present, the tree holds that window alone; its single child is the one
// participant given to the fixture. The same reader then scans a client that has no meeting
// window.
TEST(ReaderZoom, MeetingWindowByTitleElseEverything) {
  SimulatedSystem system(processes(
      {{kZoomPid, zoom_app(std::vector<std::string>{"Dana"}, "Zoom Meeting 40-Minutes")}}));
  system.run_zoom();
  Reader reader(zoom_target(), system.environment());
  auto outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(labels_of(*outcome.tree), (std::vector<std::string>{"Zoom Meeting 40-Minutes"}));
  EXPECT_EQ(outcome.tree->children[0].children.size(), 1u);
  EXPECT_EQ(reader.matched_app_name(), "zoom.us");

  // Without a meeting window: the application's children, then every window.
  system.show(zoom_fixture(std::nullopt));
  outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(outcome.tree->children.size(), 2u);
  EXPECT_EQ(outcome.tree->children[0].role, "AXMenuBar");
  EXPECT_EQ(outcome.tree->children[1].label, "Zoom Workplace");
  // Not web content: nothing was switched on.
  EXPECT_TRUE(ax::simulated_writes(*system.elements).empty());
}

// Keeps two failures apart: a client that is not running is Unavailable, while a missing
// accessibility grant is PermissionDenied.
TEST(ReaderZoom, TrustAndMissingClient) {
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana"}));
  Reader reader(zoom_target(), system.environment());
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);
  system.run_zoom();
  system.trust->set_trusted(false);
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::PermissionDenied);
  // The predicate accepts any node, so an empty result here is due to the missing trust and not to
  // the search.
  EXPECT_FALSE(reader.find_node(false, false, false, [](const AxNode&) { return true; }));
  system.trust->set_trusted(true);
  // The same reader recovers once trust is back, so a denial must not be remembered between scans.
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Tree);
}

// The address is wrapped in an object under "url", unlike plain string attributes such as AXTitle.
json web_area(const std::string& url, json children = json::array()) {
  return element({{"AXRole", "AXWebArea"}, {"AXURL", {{"url", url}}}, {"AXChildren", std::move(children)}});
}

json browser_window(const std::string& id, const std::string& title, const std::string& url, bool minimized = false) {
  // The web area sits two levels down, as in a browser's window.
  json group = element({{"AXRole", "AXGroup"}, {"AXChildren", json::array({web_area(url)})}});
  json window = element(
      {{"AXRole", "AXWindow"}, {"AXTitle", title}, {"AXMinimized", minimized}, {"AXChildren", json::array({group})}});
  // The id belongs to the element itself, not to its attributes. It lets AXFocusedWindow name this
  // same window through a "ref" instead of describing a second one.
  window["id"] = id;
  return window;
}

// The focused argument must be the id of one of the given windows, or the reference points at
// nothing.
std::string browser_fixture(const std::string& focused, std::vector<json> windows) {
  json app = element({{"AXRole", "AXApplication"}, {"AXWindows", windows}, {"AXFocusedWindow", {{"ref", focused}}}});
  return processes({{kChromePid, app}});
}

// Scans three sets of windows with one reader: a meeting window in focus, an undecided window
// behind a non-meeting one, and non-meeting windows alone.
TEST(ReaderBrowser, WindowGate) {
  ScopedLogCapture logs;
  const std::vector<json> windows{
      browser_window("news", "News", "https://news.example/today"),
      browser_window("meet", "Meet - abc", "https://meet.google.com/abc-defg-hij"),
      browser_window("shop", "Shop", "https://shop.example/cart"),
      browser_window("away", "Meet - old", "https://meet.google.com/old", /*minimized=*/true),
      browser_window("blank", "New Tab", "about:blank"),
  };
  SimulatedSystem system(browser_fixture("meet", windows));
  system.run_chrome();
  Reader reader(meet_target(), system.environment());

  // The focused meeting window alone.
  auto outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(labels_of(*outcome.tree), (std::vector<std::string>{"Meet - abc"}));
  EXPECT_EQ(reader.matched_app_name(), "Google Chrome");
  // Switched on before the walk, with the run loop pumped.
  EXPECT_EQ(ax::simulated_writes(*system.elements),
            (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
  // Two attributes are written but the run loop is pumped once.
  EXPECT_EQ(ax::simulated_pumps(*system.elements), 1u);

  // A focused non-meeting window is not read; the two other non-meeting
  // windows are skipped, the minimised one too, "about:" is undecided and read.
  system.show(browser_fixture("news", {windows[0], windows[2], windows[3], windows[4]}));
  outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(labels_of(*outcome.tree), (std::vector<std::string>{"New Tab"}));
  // The shop window makes up the count of 1. The focused news window and the minimised one are not
  // part of it; in the next set, shop and more give 2.
  EXPECT_EQ(logs->count("[diarization] browser window gate: 1 window(s) skipped (confirmed non-meeting URL)"), 1u);

  std::vector<json> three{windows[0], windows[2], browser_window("more", "More", "https://more.example/")};
  system.show(browser_fixture("news", three));
  outcome = reader.scan();
  // When no window passes, the scan still yields a tree whose root has no children, which the log
  // line below reports as 1 node at depth 0.
  EXPECT_TRUE(outcome.tree->children.empty());
  EXPECT_EQ(logs->count("[diarization] browser window gate: 2 window(s) skipped (confirmed non-meeting URL)"), 1u);
  EXPECT_EQ(logs->count("[diarization] Google Chrome web scan: 1 nodes, max_depth=0, grid_marker(Some(\"dkjMxf\")) seen=false"), 1u);
}

TEST(ReaderBrowser, SwitchingOnShowsTheHiddenWebTree) {
  // A desktop client drawn as web content builds its tree only for
  // assistive clients: the reader switches it on and pumps the run loop.
  json hidden = {{"after_enable", json::array({web_area("https://teams.microsoft.com/v2/")})}};
  json window = element({{"AXRole", "AXWindow"}, {"AXTitle", "Meeting | Microsoft Teams"}, {"AXChildren", hidden}});
  window["id"] = "main";
  // No focused window is given, so the reader has to reach the window through AXMainWindow.
  SimulatedSystem system(processes({{900, element({{"AXWindows", json::array({window})}, {"AXMainWindow", {{"ref", "main"}}}})}}));
  system.processes->add_process(900, "MSTeams", "com.microsoft.teams2");
  Reader reader(teams_desktop_target(), system.environment());
  auto outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  ASSERT_EQ(outcome.tree->children.size(), 1u);  // no fragments: the main window counts as the meeting
  // The web area being present proves that the switch came before the walk; a walk done first
  // would find no children.
  ASSERT_EQ(outcome.tree->children[0].children.size(), 1u);
  EXPECT_EQ(outcome.tree->children[0].children[0].url, "https://teams.microsoft.com/v2/");
}

// Calls the classifier directly with its own fragment lists, so the result follows from the
// window's address and the list passed in, not from the reader's target.
TEST(ReaderBrowser, ClassifyWindow) {
  SimulatedSystem system(browser_fixture("a", {browser_window("a", "A", "about:blank"),
                                               browser_window("b", "B", "https://meet.google.com/x"),
                                               browser_window("c", "C", "https://example.com/?meet.google.com")}));
  system.run_chrome();
  Reader reader(meet_target(), system.environment());
  auto app = system.elements->application(kChromePid);
  auto windows = ax::ax_get_element_array(*system.elements, app, "AXWindows");
  ASSERT_EQ(windows.size(), 3u);
  const std::vector<std::string> meet{"meet.google.com"};
  // "about:blank" neither confirms nor rules out a meeting. Keeping it apart from NotMeeting is
  // what lets the window gate above read such a window.
  EXPECT_EQ(reader.classify_window(windows[0], meet), WindowClass::Undecided);
  EXPECT_EQ(reader.classify_window(windows[1], meet), WindowClass::Meeting);
  EXPECT_EQ(reader.classify_window(windows[2], meet), WindowClass::Meeting);  // contained anywhere
  // The same window was a Meeting one line of fragments ago: the address contains
  // "meet.google.com" but not "teams.microsoft.com".
  EXPECT_EQ(reader.classify_window(windows[1], {"teams.microsoft.com"}), WindowClass::NotMeeting);
  // An empty list sets no condition on the address, so the window counts as the meeting. Targets
  // without fragments depend on this.
  EXPECT_EQ(reader.classify_window(windows[1], {}), WindowClass::Meeting);
}

// One window holds more nodes than a scan may read and a second follows it, so both the cut inside
// a window and the skipping of later windows become visible.
TEST(ReaderBudget, TheCounterGrowsByExactlyTheBudget) {
  json many = json::array();
  // Five more than the budget, so a walk that ignored the limit would give a different child
  // count.
  for (std::size_t i = 0; i < kNodeBudget + 5; ++i) many.push_back(element({{"AXRole", "AXCell"}}));
  json windows = json::array({element({{"AXTitle", "Big"}, {"AXChildren", many}}), element({{"AXTitle", "Small"}})});
  SimulatedSystem system(processes({{kZoomPid, element({{"AXWindows", windows}})}}));
  system.run_zoom();
  ClientTarget target = zoom_target();
  // Dropping the title condition lets both windows take part, although neither is titled like a
  // meeting.
  target.window_title.reset();
  Reader reader(target, system.environment());
  auto outcome = reader.scan();
  ASSERT_EQ(outcome.kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(labels_of(*outcome.tree), (std::vector<std::string>{"Big"}));
  // The children alone use up the whole budget, so the window holding them is not charged to it.
  // Nothing is left for "Small", which is missing from the labels.
  EXPECT_EQ(outcome.tree->children[0].children.size(), kNodeBudget);
  EXPECT_EQ(reader.take_walk_stats().nodes, kNodeBudget);
  // Taking the statistics resets them, so a second call without a scan in between reads 0.
  EXPECT_EQ(reader.take_walk_stats().nodes, 0u);
}

// A line counts when it starts with a number that fits 32 bits and the rest is the whole name,
// ignoring case and surrounding blanks. A line that fails is passed over and the search goes on.
TEST(ProcessListing, LinesThatMatch) {
  struct Case {
    const char* output;
    std::optional<std::int32_t> pid;
  };
  // "abc zoom.us" has no number, so the next line gives 43. "44 zoom.us helper" has extra text
  // after the name, and 99999999999 exceeds the 32-bit maximum of 2147483647. The byte after 45
  // spoils that number, which leaves 46 from the second line.
  const Case cases[] = {
      {"  42 Zoom.US\n", 42},
      {"abc zoom.us\n 43 zoom.us\n", 43},
      {"+17 zoom.us\r\n", 17},
      {"-5 zoom.us", -5},
      {"44 zoom.us helper\n", std::nullopt},
      {"99999999999 zoom.us\n", std::nullopt},
      {"45\xff zoom.us\n46  zoom.us  \n", 46},
      {"zoom.us\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_pid_in_listing(c.output, "zoom.us", nullptr), c.pid) << c.output;
  }
}

// Covers the pid cache from both sides: failed listings must not leave a lasting state, and a good
// pid is reused until its process is gone.
TEST(ProcessListing, ListerFailuresAndCachedPids) {
  SimulatedSystem system(processes({{kZoomPid, zoom_app(std::vector<std::string>{"Dana"})},
                                    {502, zoom_app(std::vector<std::string>{"Lee"}, "Zoom Meeting 2")}}));
  Reader reader(zoom_target(), system.environment());
  system.run_zoom();
  // A lister that cannot start and one that exits with an error both end as Unavailable, not as a
  // crash or an old result.
  system.processes->set_cannot_start(true);
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);
  system.processes->set_cannot_start(false);
  system.processes->set_exit_status(1);
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);
  system.processes->set_exit_status(0);

  EXPECT_EQ(reader.scan().tree->children[0].label, "Zoom Meeting");
  // Taken after a successful scan, so the reader already holds a pid and further listings can be
  // told from the first.
  const std::size_t runs = system.processes->listings();
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Tree);
  EXPECT_EQ(system.processes->listings(), runs);  // the live cached pid is used

  // The client restarted under a new pid: a new lister run, a new element.
  system.processes->remove_process(kZoomPid);
  system.run_zoom(502);
  auto outcome = reader.scan();
  EXPECT_EQ(system.processes->listings(), runs + 1);
  // The title belongs to the tree of pid 502. An application element kept from the old pid would
  // still show "Zoom Meeting".
  EXPECT_EQ(outcome.tree->children[0].label, "Zoom Meeting 2");
}

// A client known under many names (the browsers of a web meeting) costs
// one listing per scan, not one per name.
TEST(ProcessListing, OneListingServesEveryNameOfTheClient) {
  // No process matches, so the reader has to try every name; this is where one listing per name
  // would show.
  SimulatedSystem system("{}");
  Reader reader(meet_target(), system.environment());
  // With a single name the count of 1 below would prove nothing.
  ASSERT_GT(meet_target().app_names.size(), 1u);
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);
  EXPECT_EQ(system.processes->listings(), 1u);
  EXPECT_FALSE(reader.matched_app_name());
}

TEST(ProcessListing, OnlyTheClientsBundleIsRead) {
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana"}));
  // The name and pid are those of the real client and only the bundle id differs, so the refusal
  // must come from the bundle check.
  system.processes->add_process(kZoomPid, "zoom.us", "com.example.lookalike");
  Reader reader(zoom_target(), system.environment());
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);

  // A cached pid taken over by another program is dropped, too.
  system.run_zoom();
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Tree);
  // The process now has no bundle id at all, and that is refused as well. The pid was accepted a
  // moment ago, so the check has to be repeated for a cached pid.
  system.processes->add_process(kZoomPid, "zoom.us", std::nullopt);
  EXPECT_EQ(reader.scan().kind, ScanOutcome::Kind::Unavailable);
}

// A handle must stand for the element the predicate accepted, not for its position among its
// siblings.
TEST(ReaderFindNode, KeepsTheApprovedElementWhenTheInterfaceChanges) {
  json ann = element({{"AXRole", "AXGroup"}, {"AXDescription", "Ann"}, {"AXChildren", json::array({element(json::object())})}});
  ann["id"] = "ann";
  json bo = element({{"AXRole", "AXGroup"}, {"AXDescription", "Bo"}});
  bo["id"] = "bo";
  // The second read of the window's children finds them swapped.
  json children = {{"sequence", json::array({json::array({ann, bo}), json::array({{{"ref", "bo"}}, {{"ref", "ann"}}})})}};
  json window = element({{"AXRole", "AXWindow"}, {"AXTitle", "Zoom Meeting"}, {"AXChildren", children}});
  SimulatedSystem system(processes({{kZoomPid, element({{"AXWindows", json::array({window})}})}}));
  system.run_zoom();
  {
    Reader reader(zoom_target(), system.environment());
    // The second flag asks for handles: the node found here has one, while the search with that
    // flag off in the next test returns none.
    auto found = reader.find_node(false, true, false, [](const AxNode& n) { return n.label == "Ann"; });
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->handle);
    EXPECT_EQ(found->children.size(), 1u);
    auto again = reader.get_subtree(*found->handle, false, false);
    ASSERT_EQ(again.kind, ScanOutcome::Kind::Tree);
    EXPECT_EQ(again.tree->label, "Ann");
  }
  // The found node and the reader have both gone out of scope, so nothing may still hold an
  // element.
  EXPECT_EQ(system.elements->live_elements(), 0u);
}

TEST(ReaderFindNode, WindowWithDirectChildrenOnlyUnlessFullSubtree) {
  SimulatedSystem system(zoom_fixture(std::vector<std::string>{"Dana", "Lee"}));
  system.run_zoom();
  Reader reader(zoom_target(), system.environment());
  auto is_window = [](const AxNode& n) { return n.label == "Zoom Meeting"; };
  auto shallow = reader.find_node(false, false, false, is_window);
  ASSERT_TRUE(shallow);
  // The two children are the participants given to the fixture; they come along even in the
  // shallow form.
  EXPECT_EQ(shallow->children.size(), 2u);
  EXPECT_FALSE(shallow->handle);
  auto full = reader.find_node(true, true, true, is_window);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->children.size(), 2u);
  // With handles requested they are set on the children too, not just on the node that matched.
  EXPECT_TRUE(full->children[0].handle);
  EXPECT_FALSE(reader.find_node(false, false, false, [](const AxNode&) { return false; }));
}

// Counts live elements after a scan, a search and a subtree read, once for a native client and
// once for a web one, to catch a reference released too seldom or too often.
TEST(ReaderLedger, EveryElementIsReleased) {
  SimulatedSystem system(processes({{kZoomPid, zoom_app(std::vector<std::string>{"Dana", "Lee"})},
                                    {kChromePid, element({{"AXWindows", json::array({browser_window(
                                                                          "m", "Meet", "https://meet.google.com/a")})},
                                                          {"AXMainWindow", {{"ref", "m"}}}})}}));
  system.run_zoom();
  system.run_chrome();
  for (const ClientTarget& target : {zoom_target(), meet_target()}) {
    {
      Reader reader(target, system.environment());
      ASSERT_EQ(reader.scan().kind, ScanOutcome::Kind::Tree);
      auto found = reader.find_node(true, true, true, [](const AxNode& n) { return !n.children.empty(); });
      ASSERT_TRUE(found);
      ASSERT_TRUE(found->handle);
      auto subtree = reader.get_subtree(*found->handle, true, true);
      ASSERT_EQ(subtree.kind, ScanOutcome::Kind::Tree);
      // Both results may hold elements through their handles, so they are dropped before counting;
      // otherwise the count below would include them.
      found.reset();
      subtree = ScanOutcome::unavailable();
      EXPECT_EQ(system.elements->live_elements(), 1u);  // the cached application element
    }
    EXPECT_EQ(system.elements->live_elements(), 0u);
  }
  // Guards against a pass without meaning: the zero counts above say nothing unless elements were
  // really created.
  EXPECT_GT(system.elements->elements_made(), 10u);
}

}  // namespace
}  // namespace palvren::diarization::accessibility
