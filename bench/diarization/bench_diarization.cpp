// The label-reading heuristics on snapshots of the reader's full budget
// (20,000 nodes): a Meet page with a 49-tile grid and a Teams page with a
// 49-tile gallery, each among page noise. BM_SnapshotLabels is the floor of
// any heuristic that reads labels: one walk that lower-cases every label.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "diarization/accessibility/tree.hpp"
#include "diarization/accessibility/web/deviation.hpp"
#include "diarization/accessibility/web/signal.hpp"
#include "diarization/clients/meet.hpp"
#include "diarization/clients/teams.hpp"
#include "diarization/text.hpp"

namespace {

using palvren::diarization::accessibility::AxNode;
namespace diar = palvren::diarization;

constexpr std::size_t kTreeNodes = 20000;
constexpr int kTiles = 49;

// A node without a label keeps nullopt, which is different from an empty label: BM_SnapshotLabels
// skips it altogether.
AxNode make(const char* role, std::vector<std::string> classes = {}, std::optional<std::string> label = std::nullopt) {
  AxNode node;
  node.role = role;
  node.dom_classes = std::move(classes);
  node.label = std::move(label);
  return node;
}

// `count` nodes of page noise, eight children a node: groups, links and
// texts with labels and classes as a web page has them.
AxNode noise(std::size_t count, std::size_t& serial) {
  // The counter is shared by the whole recursion, so every noise node gets its own number, parents
  // before their children. Role, class and label all follow from it, which makes the tree the same
  // in each run.
  const std::size_t n = serial++;
  // Roles rotate by three, the first class takes one of 17 values, and every even number gets a
  // label. Node 4, for example, is a group with the class Xy4 and the label "Section Item 4".
  AxNode node = make(n % 3 == 0 ? "AXStaticText" : (n % 3 == 1 ? "AXGroup" : "AXLink"),
                     {"Xy" + std::to_string(n % 17), "page-block"},
                     n % 2 == 0 ? std::optional<std::string>("Section Item " + std::to_string(n)) : std::nullopt);
  // `count` includes this node, so it must be at least 1; zero would wrap around to a huge
  // remainder.
  std::size_t left = count - 1;
  const std::size_t fanout = 8;
  for (std::size_t i = 0; i < fanout && left > 0; ++i) {
    // Rounds up, so that the remainder is spread over the first children and no share is zero.
    // With 19 nodes left the eight children get 3, 3, 3, 2, 2, 2, 2 and 2. The subtree thus holds
    // exactly `count` nodes.
    const std::size_t share = (left + (fanout - i) - 1) / (fanout - i);
    node.children.push_back(noise(share, serial));
    left -= share;
  }
  return node;
}

AxNode meet_tile(int i) {
  const std::string name = "Participant Number " + std::to_string(i);
  // Tile 7 alone carries the class "speaking"; it also gets one extra child below. The other tiles
  // share one shape of ten nodes, so the speaker is the only one that deviates.
  AxNode tile = make("AXGroup", {"dkjMxf", "tile", i == 7 ? "speaking" : "idle"});
  tile.children.push_back(make("AXStaticText", {"name"}, name));
  AxNode overlay = make("AXGroup", {"overlay"});
  for (int k = 0; k < 5; ++k) overlay.children.push_back(make("AXGroup", {"ov" + std::to_string(k), "ring"}));
  tile.children.push_back(std::move(overlay));
  // The name appears again inside the button labels, so a tile offers three labels that contain it
  // but only one that is the bare name.
  tile.children.push_back(make("AXButton", {"btn"}, "Mute " + name + "'s microphone"));
  tile.children.push_back(make("AXButton", {"btn"}, "More options for " + name));
  if (i == 7) tile.children.push_back(make("AXGroup", {"speaking"}));
  return tile;
}

AxNode meet_tree() {
  AxNode grid = make("AXGroup");
  grid.subrole = "AXLandmarkMain";
  grid.role_description = "main";
  for (int i = 0; i < kTiles; ++i) grid.children.push_back(meet_tile(i));
  AxNode panel = make("AXGroup", {"panel"}, "People");
  // The panel repeats the names of the first ten tiles outside the grid, so the same names occur
  // in two places on the page.
  for (int i = 0; i < 10; ++i) panel.children.push_back(make("AXStaticText", {}, "Participant Number " + std::to_string(i)));
  AxNode area = make("AXWebArea");
  area.url = "https://meet.google.com/abc-defg-hij";
  area.children.push_back(std::move(grid));
  area.children.push_back(std::move(panel));
  AxNode window = make("AXWindow", {}, "Meet - abc-defg-hij - Google Chrome");
  window.children.push_back(std::move(area));
  AxNode root;
  root.children.push_back(std::move(window));
  std::size_t serial = 0;
  // Counted before the noise goes in, so that page and noise together come to kTreeNodes. The page
  // must stay smaller than that, or the unsigned subtraction would wrap.
  const std::size_t used = diar::accessibility::node_count(root);
  // The path is root, window, web area: the noise becomes a sibling of the grid and the panel,
  // after both.
  root.children[0].children[0].children.push_back(noise(kTreeNodes - used, serial));
  return root;
}

AxNode teams_tile(int i) {
  const std::string name = "Colleague " + std::to_string(i);
  // The tile's own label mixes the name with its state; the bare name is three levels down, in the
  // text under the hover target.
  AxNode tile = make("AXMenuItem", {"tile"}, name + ", video on, muted");
  AxNode badge = make("AXGroup", {"badge"});
  AxNode hover = make("AXGroup", {"lpcCommonWeb-hoverTarget"});
  hover.children.push_back(make("AXStaticText", {}, name));
  badge.children.push_back(std::move(hover));
  tile.children.push_back(std::move(badge));
  AxNode status = make("AXGroup", {"status", "base"});
  for (int k = 0; k < 3; ++k) status.children.push_back(make("AXImage", {"icon" + std::to_string(k)}));
  // Only tile 11 has this fourth image, which sets it apart from the other tiles.
  if (i == 11) status.children.push_back(make("AXImage", {"vdi-frame-occlusion"}));
  tile.children.push_back(std::move(status));
  return tile;
}

AxNode teams_tree() {
  AxNode main = make("AXGroup");
  main.subrole = "AXLandmarkMain";
  for (int i = 0; i < kTiles; ++i) main.children.push_back(teams_tile(i));
  AxNode area = make("AXWebArea");
  area.url = "https://teams.microsoft.com/v2/";
  area.children.push_back(std::move(main));
  AxNode window = make("AXWindow", {}, "Meeting | Microsoft Teams");
  window.children.push_back(std::move(area));
  AxNode root;
  root.children.push_back(std::move(window));
  std::size_t serial = 0;
  // Taken once, before either block of noise, because both sizes below are computed from it.
  const std::size_t used = diar::accessibility::node_count(root);
  // Noise before the gallery and after it.
  root.children[0].children[0].children.insert(root.children[0].children[0].children.begin(),
                                               noise((kTreeNodes - used) / 2, serial));
  // The second block takes what the first left, including the odd node: 19,603 spare nodes split
  // into 9,801 before and 9,802 after. The serial runs on, so labels do not repeat between the
  // blocks.
  root.children[0].children[0].children.push_back(noise(kTreeNodes - used - (kTreeNodes - used) / 2, serial));
  return root;
}

// The first call builds both trees, whichever one is asked for. Each benchmark fetches its tree
// ahead of its timing loop, so the building is not measured. The reference stays valid until the
// program exits.
const AxNode& tree(int which) {
  static const AxNode meet = meet_tree();
  static const AxNode teams = teams_tree();
  return which == 0 ? meet : teams;
}

void count_nodes(benchmark::State& state, const AxNode& root) {
  // kIsRate divides the total by the elapsed time, so the value passed is nodes per tree times
  // iterations. The count itself is walked after the timing loop.
  state.counters["nodes_per_second"] = benchmark::Counter(
      static_cast<double>(diar::accessibility::node_count(root)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_SnapshotLabels(benchmark::State& state) {
  const AxNode& root = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    diar::accessibility::AxNodeIter it(root);
    while (const AxNode* node = it.next()) {
      if (node->label) bytes += diar::text::to_lower(*node->label).size();
    }
    // Uses the sum, so that the compiler cannot drop the lower-casing as dead work.
    benchmark::DoNotOptimize(bytes);
  }
  count_nodes(state, root);
}
// The argument shows up in the report as teams:0 for the Meet tree and teams:1 for the Teams tree.
BENCHMARK(BM_SnapshotLabels)->Arg(0)->Arg(1)->ArgName("teams");

void BM_MeetCandidates(benchmark::State& state) {
  const AxNode& root = tree(0);
  std::size_t tiles = 0;
  for (auto _ : state) {
    auto candidates = diar::clients::meet::candidate_nodes(root);
    auto analysis = diar::accessibility::web::analyze(candidates);
    tiles = candidates.size();
    benchmark::DoNotOptimize(analysis);
  }
  // A heuristic that misses the grid could finish early and look fast. Unless exactly the 49 tiles
  // came back in the last iteration, the run is reported as an error instead of a time.
  if (tiles != kTiles) state.SkipWithError("the grid was not found");
  count_nodes(state, root);
}
BENCHMARK(BM_MeetCandidates);

void BM_TeamsObserve(benchmark::State& state) {
  const AxNode& root = tree(1);
  // One client serves all iterations, so its construction is not part of the measured time.
  diar::clients::TeamsClient client(diar::TeamsSurface::Web);
  bool decided = false;
  for (auto _ : state) {
    auto observation = diar::accessibility::web::observe_web(client, root);
    decided = observation.kind == diar::accessibility::web::WebObservation::Kind::Decided;
    benchmark::DoNotOptimize(observation);
  }
  // Only a decided observation counts as a result; as with the grid above, a miss must not pass
  // for a quick run.
  if (!decided) state.SkipWithError("the gallery was not found");
  count_nodes(state, root);
}
BENCHMARK(BM_TeamsObserve);

}  // namespace

BENCHMARK_MAIN();
