// The window readers on the simulated machine of a scenario file: the
// client's whole window tree given in the file, replaced by a timeline step.

#include <gtest/gtest.h>

#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/clients/zoom.hpp"
#include "diarization/probe.hpp"
#include "platform/scenario/scenario.hpp"

namespace palvren::diarization {
namespace {

// One client whose window tree is replaced as a whole by the first timeline step, leaving a single
// tile with a different active speaker; the second step ends the process. Both steps name pid
// 4242, which ties them to the process above.
constexpr std::string_view kZoomCall = R"({
  "processes": [{"pid": 4242, "parent": 1, "bundle_id": "us.zoom.xos", "name": "zoom.us", "tree":
    {"attributes": {"AXRole": "AXApplication", "AXWindows": [
      {"attributes": {"AXRole": "AXWindow", "AXTitle": "Zoom Meeting", "AXChildren": [
        {"attributes": {"AXRole": "AXGroup", "AXRoleDescription": "Video render", "AXDescription": "Road Tester"}},
        {"attributes": {"AXRole": "AXGroup", "AXRoleDescription": "Video render",
                        "AXDescription": "Dana Smith, Active Speaker"}}]}}]}}}],
  "timeline": [{"at_ms": 1000, "tree": {"pid": 4242, "tree":
    {"attributes": {"AXRole": "AXApplication", "AXWindows": [
      {"attributes": {"AXRole": "AXWindow", "AXTitle": "Zoom Meeting", "AXChildren": [
        {"attributes": {"AXRole": "AXGroup", "AXRoleDescription": "Video render",
                        "AXDescription": "Lee Park, Active Speaker"}}]}}]}}}},
    {"at_ms": 2000, "process_exits": 4242}]
})";

// Scans afresh on each call and builds a new ZoomSignal, so no speaker is carried over from an
// earlier step. A failed scan and a tree without an active speaker both give nullopt.
std::optional<std::string> speaker(accessibility::AccessibilityReader& reader) {
  auto outcome = reader.scan();
  if (outcome.kind != accessibility::ScanOutcome::Kind::Tree || !outcome.tree) return std::nullopt;
  auto identity = clients::ZoomSignal("Road Tester").active_speaker(*outcome.tree);
  if (!identity) return std::nullopt;
  return identity->display_name;
}

TEST(ScenarioReaderTest, TheClientsTreeComesFromTheFileAndFollowsItsTimeline) {
  auto scenario = platform::scenario::Scenario::parse(kZoomCall);
  ASSERT_TRUE(scenario) << scenario.error();
  // Elements, process list and trust come from the same scenario, so a single timeline step
  // changes what the reader sees in all of them.
  auto factory = accessibility::reader_factory(
      {(*scenario)->elements(), (*scenario)->listed_processes(), (*scenario)->trust()});
  // One reader is kept through every step, so its cached application element has to follow the
  // replaced tree.
  auto reader = factory(zoom_target());
  EXPECT_EQ(speaker(*reader), "Dana Smith");
  (*scenario)->apply_next();
  EXPECT_EQ(speaker(*reader), "Lee Park");
  // The client quits: it is no longer listed, and its tree is gone.
  (*scenario)->apply_next();
  EXPECT_EQ(reader->scan().kind, accessibility::ScanOutcome::Kind::Unavailable);
}

// The tree is an array where an object is expected. Parsing must fail as a whole, and the message
// has to contain the key in quotes so that the author of a scenario can find it.
TEST(ScenarioReaderTest, ATreeThatIsNoElementIsRefused) {
  auto scenario = platform::scenario::Scenario::parse(R"({"processes": [{"pid": 7, "tree": []}]})");
  ASSERT_FALSE(scenario);
  EXPECT_NE(scenario.error().find("\"tree\""), std::string::npos) << scenario.error();
}

}  // namespace
}  // namespace palvren::diarization
