// Classification rules, window search and one attribution snapshot over the
// simulated hardware, process table and accessibility elements.

#include <gtest/gtest.h>

#include "meeting_detector/attribution.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "platform/process_table/process_table.hpp"

namespace palvren::meeting_detector {
namespace {

namespace audio = platform::audio_devices;
namespace ax = platform::accessibility;
namespace pt = platform::process_table;
using T = TrackedApplications;

TEST(TrackedApplicationsRules, BundleIdentifiers) {
  // An identifier counts when it equals a known one or continues it after a dot:
  // us.zoom.xos.ZoomAudioDevice is Zoom, us.zoom.xosx is not. Letter case matters.
  const std::vector<std::pair<std::string, T>> cases = {
      {"us.zoom.xos", T::Zoom},
      {"us.zoom.xos.ZoomAudioDevice", T::Zoom},
      {"us.zoom.xosx", T::Unknown},
      {"US.ZOOM.XOS", T::Unknown},
      {"", T::Unknown},
      {"com.google.Chrome.helper", T::Chrome},
      {"com.google.Chromex", T::Unknown},
      {"com.microsoft.teams2", T::Teams},
      {"com.microsoft.teams", T::Unknown},
      {"com.tinyspeck.slackmacgap", T::Slack},
      {"com.apple.FaceTime", T::FaceTime},
  };
  for (const auto& [id, app] : cases) EXPECT_EQ(meeting_detection::from_bundle_id(id), app) << id;
}

TEST(TrackedApplicationsRules, Classification) {
  using meeting_detection::classify_detected_app;
  // The three values are the name of the application, its bundle identifier and whether a Meet
  // title was seen.
  const MeetingWindow named{std::string("Webex"), std::nullopt, false};
  // Slack is already known, so the window's name is dropped. An unknown application needs a name
  // to become Other; an identifier alone gives nothing. A Meet title outranks both and leaves the
  // names out.
  EXPECT_EQ(classify_detected_app(T::Slack, named), (DetectedApp{std::nullopt, std::nullopt, T::Slack}));
  EXPECT_EQ(classify_detected_app(T::Unknown, named), (DetectedApp{std::string("Webex"), std::nullopt, T::Other}));
  EXPECT_EQ(classify_detected_app(T::Unknown, MeetingWindow{std::nullopt, std::string("a.b"), false}), std::nullopt);
  EXPECT_EQ(classify_detected_app(T::Unknown, MeetingWindow{std::string("X"), std::string("a.b"), true}),
            (DetectedApp{std::nullopt, std::nullopt, T::Meet}));
  EXPECT_EQ(classify_detected_app(T::Unknown, std::nullopt), std::nullopt);
}

TEST(TrackedApplicationsRules, MeetTitles) {
  // The word Meet alone is not enough in these cases: it counts before a spaced hyphen or em dash
  // (the three escaped bytes), as part of "Google Meet", or in the address of a meeting. A
  // lower-case "meet - abc" does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Meet - abc-defg-hij", true},
      {"Meet \xE2\x80\x94 abc-defg-hij", true},
      {"Weekly sync - Google Meet", true},
      {"https://meet.google.com/abc", true},
      {"Meeting notes", false},
      {"Meet-up", false},
      {"meet - abc", false},
      {"Meet", false},
  };
  for (const auto& [title, meet] : cases) EXPECT_EQ(meeting_detection::is_meet_title(title), meet) << title;
}

// Window titles per pid as an accessibility fixture.
std::string fixture(const std::map<int, std::vector<nlohmann::json>>& windows) {
  // Builds an object of the form processes, pid, attributes, AXWindows. The pid becomes text
  // because JSON keys are strings. Windows are passed as raw JSON, so a test can also slip in an
  // entry that is no element.
  nlohmann::json processes = nlohmann::json::object();
  for (const auto& [pid, list] : windows) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& w : list) entries.push_back(w);
    processes[std::to_string(pid)] = {{"attributes", {{"AXWindows", entries}}}};
  }
  return nlohmann::json{{"processes", processes}}.dump();
}
nlohmann::json titled(const std::string& title) { return {{"attributes", {{"AXTitle", title}}}}; }

// One simulated computer: audio hardware, process table, accessibility trust and window elements,
// which the attribution under test reads together.
struct Machine {
  std::shared_ptr<audio::SimulatedAudioHardware> hardware = std::make_shared<audio::SimulatedAudioHardware>();
  std::shared_ptr<pt::SimulatedProcessTable> processes = std::make_shared<pt::SimulatedProcessTable>();
  std::shared_ptr<ax::SimulatedAccessibilityTrust> trust = std::make_shared<ax::SimulatedAccessibilityTrust>(true);
  std::shared_ptr<ax::ElementSource> elements;
  // Members are initialised in the order they are declared, so hardware has to stay above this
  // line.
  audio::ObjectId mic = hardware->add_device("mic");

  explicit Machine(const std::string& windows = fixture({})) { elements = *ax::simulated_elements(windows); }
  // Builds a new object for each query, so nothing carries over between queries except what the
  // shared sources hold.
  ProcessAttribution attribution() const { return ProcessAttribution(hardware, processes, elements, trust); }
  // Registers a process in both the process table and the audio hardware and marks it as reading
  // from the microphone. The parent is only a number here; its names come from a record added
  // separately. The returned object id lets a test make reads of this process fail.
  audio::ObjectId holder(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::int32_t> parent = {},
                         std::optional<std::string> name = {}) {
    processes->add_process(pt::ProcessRecord{pid, parent, bundle, name});
    const auto object = hardware->add_process(pid, bundle);
    hardware->set_process_input(object, true, mic);
    return object;
  }
};

TEST(ProcessAttributionTest, SnapshotRules) {
  Machine m(fixture({{20, {titled("Project call")}},
                     {31, {titled("Meet - abc-defg-hij")}},
                     {40, {titled(""), titled("Meet - xyz")}}}));
  m.holder(1, "us.zoom.xos");                                        // own process: never listed
  m.holder(2, "us.zoom.xos.ZoomAudioDevice");                        // suffix: Zoom, no window lookup
  const auto failed = m.holder(3, "com.tinyspeck.slackmacgap");      // 'pbid' fails: skipped
  // Only this one read fails, so the snapshot as a whole still has to be Ok and list the other
  // processes.
  m.hardware->fail_read(failed, audio::kPropertyProcessBundleId, audio::kStatusBadObject);
  m.holder(10, "com.example.helper", 11);                            // no windows, parent none: left out
  // Process 20, like 31 below, uses no microphone. It is there only as a parent that lends its
  // windows and names, so it must not become an entry itself.
  m.processes->add_process(pt::ProcessRecord{20, std::nullopt, std::string("Com.Example.Webex"), std::string("Webex")});
  m.holder(21, "com.example.webex.audio", 20);                       // parent has windows: Other with its names
  m.processes->add_process(pt::ProcessRecord{31, std::nullopt, std::string("com.google.Chrome"), std::string("Chrome")});
  m.holder(30, "com.google.Chrome.helper", 31);                      // browser, parent shows Meet: Meet
  m.holder(33, "org.mozilla.firefox");                               // browser without Meet: stays
  m.holder(41, "com.example.other", 40);  // first process with windows decides: own (none) then parent
  // The argument is the own process id, which is why the Zoom holder with pid 1 is missing from
  // the expected list.
  const auto snapshot = m.attribution().tracked_processes_using_input(1);
  ASSERT_EQ(snapshot.kind, InputSnapshot::Kind::Ok);
  // The key is the process that holds the microphone, not the parent whose window decided: 21 and
  // not 20. The identifier keeps the letter case of the parent's record.
  const DetectedApps expected = {
      {2, {std::nullopt, std::nullopt, T::Zoom}},
      {21, {std::string("Webex"), std::string("Com.Example.Webex"), T::Other}},
      {30, {std::nullopt, std::nullopt, T::Meet}},
      {33, {std::nullopt, std::nullopt, T::Firefox}},
      {41, {std::nullopt, std::nullopt, T::Meet}},
  };
  EXPECT_EQ(snapshot.apps, expected);
  // Every element taken during the search has to be released by now; one that leaked would keep
  // the count above 0.
  EXPECT_EQ(m.elements->live_elements(), 0u);
}

TEST(ProcessAttributionTest, TheFirstProcessWithAWindowDecides) {
  // Process 5 has a window, though one without a title, and that is enough to end the search. The
  // Meet title of process 6 is never considered, so the flag stays false and the names are those
  // of process 5.
  Machine m(fixture({{5, {titled("")}}, {6, {titled("Meet - abc")}}}));
  m.processes->add_process(pt::ProcessRecord{5, 6, std::string("com.example.child"), std::string("Child")});
  const auto window = m.attribution().find_meeting_window({5, 6});
  EXPECT_EQ(window, (MeetingWindow{std::string("Child"), std::string("com.example.child"), false}));
  // A process without a record still yields itself. With a known parent the process comes first,
  // and that order matters because the first one with a window decides.
  EXPECT_EQ(m.attribution().candidate_pids(99), std::vector<std::int32_t>{99});
  EXPECT_EQ(m.attribution().candidate_pids(5), (std::vector<std::int32_t>{5, 6}));
}

TEST(ProcessAttributionTest, WindowEntriesThatAreNoElementsAreSkipped) {
  Machine m(fixture({{7, {titled("One"), nlohmann::json("not an element"), titled("Two")}}}));
  {
    // The text is no window: two elements, not three.
    ax::AxElement app = m.elements->application(7);
    // app lives only inside this block, so it is released before the live elements are counted at
    // the end.
    EXPECT_EQ(ax::ax_get_element_array(*m.elements, app, "AXWindows").size(), 2u);
  }
  EXPECT_EQ(ax::window_titles_for_pid(*m.elements, *m.trust, 7), (std::vector<std::string>{"One", "Two"}));
  // Without the accessibility trust the same process gives an empty list, not an error.
  m.trust->set_trusted(false);
  EXPECT_TRUE(ax::window_titles_for_pid(*m.elements, *m.trust, 7).empty());
  EXPECT_EQ(m.elements->live_elements(), 0u);
}

// One system version and frontmost application, with the snapshot expected when the list of audio
// processes cannot be read.
struct FallbackCase {
  const char* name;
  platform::os_version::Version version;
  std::optional<pt::FrontmostApplication> frontmost;
  InputSnapshot::Kind kind;
  DetectedApps apps;
};

TEST(ProcessAttributionTest, AFailedProcessQuery) {
  // The version decides what a failed query means. Through 14.1 the frontmost application stands
  // in for the list; from 14.2 on the failure is reported, even with Slack in front. An empty
  // result, as with Finder, still counts as a fallback and not as a failure.
  const std::vector<FallbackCase> cases = {
      {"14.0 Slack frontmost", {14, 0, 0}, pt::FrontmostApplication{50, std::string("com.tinyspeck.slackmacgap")},
       InputSnapshot::Kind::FrontmostFallback, {{0, {std::nullopt, std::nullopt, T::Slack}}}},
      {"14.0 Finder frontmost", {14, 0, 0}, pt::FrontmostApplication{51, std::string("com.apple.finder")},
       InputSnapshot::Kind::FrontmostFallback, {}},
      {"14.1 nothing frontmost", {14, 1, 0}, std::nullopt, InputSnapshot::Kind::FrontmostFallback, {}},
      // The browser is refined with its real process; the entry keeps 0.
      {"14.0 Chrome on Meet frontmost", {14, 0, 0}, pt::FrontmostApplication{60, std::string("com.google.Chrome")},
       InputSnapshot::Kind::FrontmostFallback, {{0, {std::nullopt, std::nullopt, T::Meet}}}},
      {"14.2 fails", {14, 2, 0}, pt::FrontmostApplication{50, std::string("com.tinyspeck.slackmacgap")},
       InputSnapshot::Kind::Failed, {}},
      {"15 fails", {15, 0, 0}, std::nullopt, InputSnapshot::Kind::Failed, {}},
  };
  for (const auto& c : cases) {
    // Every case gets the Meet window of process 60, but only the Chrome case has that process in
    // front, so the window must not influence the others.
    Machine m(fixture({{60, {titled("Meet - abc-defg-hij")}}}));
    m.hardware->fail_process_list(audio::kStatusUnspecified);
    m.processes->set_os_version(c.version);
    m.processes->set_frontmost(c.frontmost);
    const auto snapshot = m.attribution().tracked_processes_using_input(1);
    EXPECT_EQ(snapshot.kind, c.kind) << c.name;
    EXPECT_EQ(snapshot.apps, c.apps) << c.name;
    // The status is compared only for failures, where it has to be the very code the hardware
    // returned.
    if (c.kind == InputSnapshot::Kind::Failed) {
      EXPECT_EQ(snapshot.status, audio::kStatusUnspecified) << c.name;
    }
    EXPECT_EQ(m.elements->live_elements(), 0u) << c.name;
  }
}

TEST(ProcessAttributionTest, BundleIdentifiersAreReadAsUtf8) {
  EXPECT_EQ(sanitize_utf8("us.zoom.xos"), "us.zoom.xos");
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // because b is a hexadecimal digit and would otherwise be read as part of the escape.
  EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xE2\x80\x94"), "\xE2\x80\x94");
  // A sequence cut short gives one replacement per byte, so two bytes become two marks, while the
  // complete three bytes above pass unchanged.
  EXPECT_EQ(sanitize_utf8("\xE2\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ProcessTableTest, StatParentAfterTheLastParenthesis) {
  EXPECT_EQ(pt::parse_stat_parent("123 (zoom) S 45 123 123 0"), 45);
  // A process name may itself contain spaces and parentheses, so fields cannot be counted from the
  // left. After the last parenthesis come the state R and then the parent, 7.
  EXPECT_EQ(pt::parse_stat_parent("123 (a) b) (c) R 7 1 1"), 7);
  EXPECT_EQ(pt::parse_stat_parent("garbage"), std::nullopt);
  pt::LinuxProcessTable table;
  const auto self = static_cast<std::int32_t>(::getpid());
  // From here on the test reads the real process table of the running system, using its own
  // process as the one that surely exists.
  EXPECT_EQ(table.parent_pid(self), static_cast<std::int32_t>(::getppid()));
  EXPECT_TRUE(table.process_exists(self));
  // The row ties an executable name to a bundle identifier, and the lookup by pid then goes
  // through the name. It uses the test program's own name, so that name has to be readable.
  table.add_row({*table.executable_name(self), "us.zoom.xos"});
  EXPECT_EQ(table.bundle_id_for_pid(self), "us.zoom.xos");
}

}  // namespace
}  // namespace palvren::meeting_detector
