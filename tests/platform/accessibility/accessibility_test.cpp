/*
 * Accessibility reads, window titles, process listings and trust are checked here, mostly against
 * simulated backends. A JSON fixture becomes an element source or an error text; application()
 * gives a process's root element, and further reads go through the source with an element and an
 * attribute name. A read gives a result code and an optional value, which the ax_get helpers
 * reduce to the value. The source counts its live elements, reads and pumps, and some attributes
 * change as they are read or pumped, so the order of calls matters. The process table tests also
 * query the running system.
 */
#include "platform/accessibility/accessibility.hpp"

#include <unistd.h>

#include "platform/accessibility/processes.hpp"
#include "platform/process_table/process_table.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace palvren::platform::accessibility {
namespace {

// The JSON form of each attribute picks its outcome: null reads as NoValue, an "error" object as
// its code (-25204 comes back as CannotComplete), and a name that is not listed as
// AttributeUnsupported. The second window has an empty title and the third has none, which are
// different results.
constexpr const char* kFixture = R"({
  "processes": {
    "100": {"attributes": {
      "AXRole": "AXApplication",
      "AXTitle": "Zoom",
      "AXValue": 5,
      "AXDescription": null,
      "AXHelp": {"error": -25204},
      "AXURL": {"url": "https://zoom.example/j/1"},
      "AXDocument": "https://plain.example/",
      "AXMinimized": true,
      "AXFocusedWindow": {"element": {"attributes": {"AXTitle": "Meeting"}}},
      "AXWindows": [
        {"attributes": {"AXTitle": "One"}},
        {"attributes": {"AXTitle": ""}},
        {"attributes": {}},
        {"attributes": {"AXTitle": "Four"}},
        {"attributes": {"AXTitle": "Five"}}
      ],
      "AXDOMClassList": ["speaker", "active"]
    }}
  }
})";

// Each test gets a newly loaded source, so recorded writes and live element counts start from
// nothing.
class SimulatedElementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = simulated_elements(kFixture);
    ASSERT_TRUE(loaded) << loaded.error();
    source_ = *loaded;
  }
  std::shared_ptr<ElementSource> source_;
};

TEST_F(SimulatedElementsTest, TypedReadsGiveResultCodesAndDropOtherTypes) {
  AxElement app = source_->application(100);
  ASSERT_TRUE(app);
  // Success without a text means that the attribute is there but holds another type; the other
  // codes say why there is nothing to read.
  struct Case {
    const char* attribute;
    AxResult code;
    std::optional<std::string> text;
  };
  const Case strings[] = {
      {"AXTitle", AxResult::Success, "Zoom"},
      {"AXValue", AxResult::Success, std::nullopt},        // a number
      {"AXURL", AxResult::Success, std::nullopt},          // an address, not a text
      {"AXDescription", AxResult::NoValue, std::nullopt},
      {"AXHelp", AxResult::CannotComplete, std::nullopt},
      {"AXSubrole", AxResult::AttributeUnsupported, std::nullopt},
  };
  for (const Case& c : strings) {
    const auto read = source_->read_string(app, c.attribute);
    EXPECT_EQ(read.code, c.code) << c.attribute;
    EXPECT_EQ(read.value, c.text) << c.attribute;
  }
  // An address may be written as a "url" object or as a plain text, and read_url takes both. The
  // reverse does not hold: read_string drops the "url" object.
  EXPECT_EQ(source_->read_url(app, "AXURL").value, std::optional<std::string>("https://zoom.example/j/1"));
  EXPECT_EQ(source_->read_url(app, "AXDocument").value, std::optional<std::string>("https://plain.example/"));
  EXPECT_EQ(source_->read_url(app, "AXValue").value, std::nullopt);
  EXPECT_EQ(source_->read_bool(app, "AXMinimized").value, std::optional<bool>(true));
  EXPECT_EQ(source_->read_bool(app, "AXTitle").value, std::nullopt);
  EXPECT_EQ(source_->read_number(app, "AXValue").value, std::optional<double>(5));
  EXPECT_EQ(source_->read_strings(app, "AXDOMClassList").value, (std::vector<std::string>{"speaker", "active"}));
  EXPECT_FALSE(source_->read_element(app, "AXTitle").value);

  // Writes are recorded; an unsupported attribute gives its code.
  EXPECT_EQ(source_->set_bool(app, "AXManualAccessibility"), AxResult::AttributeUnsupported);
  // The write refused just above is in this list, so it shows what was attempted and not what took
  // effect.
  EXPECT_EQ(simulated_writes(*source_), (std::vector<std::string>{"AXManualAccessibility"}));

  // No such process; a null element.
  EXPECT_FALSE(source_->application(7));
  EXPECT_EQ(source_->read_string(AxElement(), "AXTitle").code, AxResult::InvalidElement);
}

TEST_F(SimulatedElementsTest, ListsHonourTheirLimitAndEveryElementIsOwnedOnce) {
  {
    // The inner block ends the life of every element taken in it, so that the count after it can
    // be compared with zero.
    AxElement app = source_->application(100);
    EXPECT_EQ(source_->live_elements(), 1u);
    // A limit of 0 gives an empty list, which differs from the absent value that an attribute of
    // another type gives.
    EXPECT_TRUE(source_->read_elements(app, "AXWindows", 0).value->empty());
    auto three = source_->read_elements(app, "AXWindows", 3);
    ASSERT_TRUE(three.value);
    ASSERT_EQ(three.value->size(), 3u);
    EXPECT_EQ(source_->read_string((*three.value)[1], "AXTitle").value, std::optional<std::string>(""));
    EXPECT_EQ(source_->read_string((*three.value)[2], "AXTitle").code, AxResult::AttributeUnsupported);
    // The application element and three windows make 1 + 3 = 4; the two windows past the limit are
    // not held.
    EXPECT_EQ(source_->live_elements(), 4u);

    auto all = source_->read_elements(app, "AXWindows");
    ASSERT_EQ(all.value->size(), 5u);
    EXPECT_EQ(source_->read_string(all.value->back(), "AXTitle").value, std::optional<std::string>("Five"));
    // Moving hands the reference on without a second owner.
    AxElement moved = std::move(all.value->front());
    EXPECT_TRUE(all.value->front().is_null());
    // Reading the list again took five new references beside the three already held: 4 + 5 = 9.
    // The move changed nothing in the sum.
    EXPECT_EQ(source_->live_elements(), 9u);
    all.value.reset();  // a half-consumed list releases the rest
    // The four elements left in the list are released, while the moved one lives on: 1 application
    // + 3 windows + 1 moved = 5.
    EXPECT_EQ(source_->live_elements(), 5u);

    auto focused = source_->read_element(app, "AXFocusedWindow");
    ASSERT_TRUE(focused.value && *focused.value);
    EXPECT_EQ(source_->read_string(*focused.value, "AXTitle").value, std::optional<std::string>("Meeting"));
    EXPECT_FALSE(source_->read_elements(app, "AXTitle").value);  // not a list
  }
  EXPECT_EQ(source_->live_elements(), 0u);
}

TEST(SimulatedElements, MalformedFixturesAreRefusedWithTheirFault) {
  struct Case {
    const char* fixture;
    const char* fault;
  };
  // The faults go from the outside in: the root, the process map, a process id, an element's id
  // and an attribute's error code.
  const Case cases[] = {
      {"[1]", "not a JSON object"},
      {R"({"processes": []})", "\"processes\" must be an object"},
      {R"({"processes": {"zoom": {}}})", "process id \"zoom\" is not a number"},
      {R"({"processes": {"1": {"attributes": {"AXWindows": [{"id": 3}]}}}})", "id must be a text"},
      {R"({"processes": {"1": {"attributes": {"AXHelp": {"error": "x"}}}}})", "error must be an integer"},
  };
  for (const Case& c : cases) {
    auto loaded = simulated_elements(c.fixture);
    ASSERT_FALSE(loaded) << c.fixture;
    // Only a part of the message is compared, so the text around the fault may change freely.
    EXPECT_NE(loaded.error().find(c.fault), std::string::npos) << loaded.error();
  }
}

TEST(SimulatedElements, AnElementListHandsOutOnlyElementsAndReferences) {
  // One array of every kind of entry: elements, texts, numbers, a boolean,
  // null, a reference, and values written as objects (an address, a point,
  // a size, an error), which are no elements.
  auto loaded = simulated_elements(R"({"processes": {"300": {"attributes": {"AXChildren": [
      {"id": "a", "attributes": {"AXTitle": "A"}},
      "a text",
      7,
      {"attributes": {"AXTitle": "B"}},
      2.5,
      true,
      null,
      {"ref": "a"},
      {"url": "https://example.com/a"},
      {"point": [1, 2]},
      "another text",
      {"size": [3, 4]},
      {"error": -25212},
      {"attributes": {"AXTitle": "C"}}
  ]}}}})");
  ASSERT_TRUE(loaded) << loaded.error();
  // This reference points into `loaded`, which must outlive each use of it.
  auto& source = **loaded;
  AxElement app = source.application(300);
  struct Row {
    std::size_t max;
    std::vector<std::string> titles;
  };
  // The limit counts elements handed out, not entries passed over. With 2, the text and the 7
  // between A and B use up nothing; with 3, the third element is the reference, which gives A
  // again.
  const std::vector<Row> rows = {
      {0, {}},
      {1, {"A"}},
      {2, {"A", "B"}},
      {3, {"A", "B", "A"}},
      {SIZE_MAX, {"A", "B", "A", "C"}},
  };
  for (const Row& row : rows) {
    auto read = source.read_elements(app, "AXChildren", row.max);
    ASSERT_TRUE(read.value) << row.max;
    std::vector<std::string> titles;
    // An element without a title becomes "?" and so fails the comparison instead of vanishing from
    // the list.
    for (const auto& element : *read.value) titles.push_back(ax_get_string(source, element, "AXTitle").value_or("?"));
    EXPECT_EQ(titles, row.titles) << "max " << row.max;
  }
  // Read as texts, the same array gives its texts only.
  EXPECT_EQ(source.read_strings(app, "AXChildren").value, (std::vector<std::string>{"a text", "another text"}));
}

// "w1" is defined once and referred to twice, which gives three ways to reach one window.
// AXManualAccessibility is listed here, unlike in kFixture, where writing it gives
// AttributeUnsupported.
constexpr const char* kLiveFixture = R"({
  "processes": {
    "200": {"attributes": {
      "AXWindows": [
        {"id": "w1", "attributes": {"AXTitle": "One", "AXPosition": {"point": [10, 20]}, "AXSize": {"size": [300, 200]}}},
        {"attributes": {}},
        {"attributes": {"AXTitle": "Three"}}
      ],
      "AXFocusedWindow": {"ref": "w1"},
      "AXChildren": [{"ref": "w1"}],
      "AXTitle": {"sequence": ["first", "second"]},
      "AXDescription": {"after_enable": "web tree"},
      "AXManualAccessibility": null
    }}
  }
})";

TEST(SimulatedElements, ReferencesGeometrySequencesAndHiddenSubtrees) {
  auto loaded = simulated_elements(kLiveFixture);
  ASSERT_TRUE(loaded) << loaded.error();
  auto& source = **loaded;
  AxElement app = source.application(200);
  auto focused = ax_get_element(source, app, "AXFocusedWindow");
  auto windows = ax_get_element_array(source, app, "AXWindows");
  ASSERT_TRUE(focused);
  ASSERT_EQ(windows.size(), 3u);
  // The two handles come from separate reads, so this compares the elements they stand for and not
  // the handles.
  EXPECT_TRUE(source.same_element(*focused, windows[0]));
  EXPECT_FALSE(source.same_element(*focused, windows[1]));
  EXPECT_TRUE(source.same_element(ax_get_element_array(source, app, "AXChildren")[0], windows[0]));
  EXPECT_EQ(source.read_point(windows[0], "AXPosition").value, (std::pair{10.0, 20.0}));
  EXPECT_EQ(source.read_size(windows[0], "AXSize").value, (std::pair{300.0, 200.0}));
  // A size is not accepted as a point, although both hold two numbers.
  EXPECT_FALSE(source.read_point(windows[0], "AXSize").value);

  // Each read moves the sequence one step on, so another read of AXTitle placed before these lines
  // would shift what they see.
  EXPECT_EQ(ax_get_string(source, app, "AXTitle"), "first");
  EXPECT_EQ(ax_get_string(source, app, "AXTitle"), "second");
  EXPECT_EQ(ax_get_string(source, app, "AXTitle"), "second");  // the last one repeats

  // Hidden until switched on and the run loop pumped.
  EXPECT_EQ(source.read_string(app, "AXDescription").code, AxResult::AttributeUnsupported);
  // A pump before the switch reveals nothing, yet it counts towards the two pumps expected below.
  source.pump_run_loop(std::chrono::milliseconds(200));
  EXPECT_FALSE(ax_get_string(source, app, "AXDescription"));
  ax_set_bool(source, app, "AXManualAccessibility");
  // Switching on is not enough by itself; the text appears only after the next pump.
  EXPECT_FALSE(ax_get_string(source, app, "AXDescription"));
  source.pump_run_loop(std::chrono::milliseconds(200));
  EXPECT_EQ(ax_get_string(source, app, "AXDescription"), "web tree");
  EXPECT_EQ(simulated_pumps(source), 2u);

  // AXRole is not in this fixture, so the count is shown to include reads that find nothing.
  const std::size_t reads = source.reads();
  (void)ax_get_string(source, app, "AXRole");
  EXPECT_EQ(source.reads(), reads + 1);
}

TEST(SimulatedElements, ReplacedTreesKeepTheApplicationElement) {
  auto source = *simulated_elements(kLiveFixture);
  AxElement app = source->application(200);
  ASSERT_TRUE(simulated_replace(*source, R"({"processes": {"200": {"attributes": {"AXRole": "AXApplication"}},
                                                         "201": {"attributes": {}}}})"));
  // The handle was taken before the replacement and AXRole exists only in the new tree, so an old
  // handle reads the current content.
  EXPECT_EQ(ax_get_string(*source, app, "AXRole"), "AXApplication");
  EXPECT_TRUE(source->application(201));
  // A bad fixture changes nothing.
  EXPECT_FALSE(simulated_replace(*source, R"({"processes": {"200": {"attributes": {"AXWindows": [{"ref": "nope"}]}}}})"));
  EXPECT_EQ(ax_get_string(*source, app, "AXRole"), "AXApplication");
  // A reference to an unknown id is refused at the first load too, not only on replacement.
  EXPECT_FALSE(simulated_elements(R"({"processes": {"1": {"attributes": {"AXFocusedWindow": {"ref": "x"}}}}})"));
}

TEST(WindowTitles, TitledWindowsInOrderWhenTrusted) {
  auto source = *simulated_elements(kLiveFixture);
  SimulatedAccessibilityTrust trust(true);
  // The second window has no title and is left out, without an empty entry in its place.
  EXPECT_EQ(window_titles_for_pid(*source, trust, 200), (std::vector<std::string>{"One", "Three"}));
  EXPECT_TRUE(window_titles_for_pid(*source, trust, 999).empty());
  trust.set_trusted(false);
  // Missing trust gives the same empty list as an unknown process, so a caller cannot tell the two
  // apart by the result.
  EXPECT_TRUE(window_titles_for_pid(*source, trust, 200).empty());
  // The sources' elements taken during these calls are all released by the time they return.
  EXPECT_EQ(source->live_elements(), 0u);
}

TEST(ProcessTables, SimulatedAndSystem) {
  SimulatedProcessTable table;
  table.add_process(42, "zoom.us", "us.zoom.xos");
  EXPECT_EQ(table.list_processes().output, "42 zoom.us\n");
  EXPECT_TRUE(table.process_exists(42));
  EXPECT_EQ(table.bundle_id_for_pid(42), "us.zoom.xos");
  table.set_cannot_start(true);
  EXPECT_FALSE(table.list_processes().started);
  // The listing that could not start is counted as well.
  EXPECT_EQ(table.listings(), 2u);

  SystemProcessTable system;
  const ProcessListing listing = system.list_processes();
  ASSERT_TRUE(listing.started);
  EXPECT_EQ(listing.exit_status, 0);
  EXPECT_NE(listing.output.find(std::to_string(::getpid()) + " "), std::string::npos);
  EXPECT_TRUE(system.process_exists(::getpid()));
  // Process id 0 needs its own answer: on POSIX systems kill(0, 0) addresses the caller's process
  // group and would succeed.
  EXPECT_FALSE(system.process_exists(0));
}

// The system's table is read once per poll, however many readers list it,
// and no process is started for it. A known process's name is read again
// only after a while (a process may run another program under its id);
// new processes are read at the next poll, ended ones leave it.
TEST(ProcessTables, TheSystemListingIsReadOncePerPollWithoutAChild) {
  auto table = std::make_shared<process_table::SimulatedProcessTable>();
  table->add_process({.pid = 42, .parent_pid = 1, .bundle_id = "us.zoom.xos", .name = "zoom.us"});
  table->add_process({.pid = 43, .parent_pid = 1, .bundle_id = std::nullopt, .name = ""});
  // Time stands still until the test moves it. The lambda below holds this variable by reference,
  // so it must outlive `system`.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The table is read again after 400 ms, a known name after 5 s.
  SystemProcessTable system(table, std::chrono::milliseconds(400), [&] { return now; }, std::chrono::seconds(5));

  const ProcessListing first = system.list_processes();
  EXPECT_TRUE(first.started);
  EXPECT_EQ(first.output, "42 zoom.us\n");  // a process without a name has no line
  table->add_process({.pid = 44, .parent_pid = 1, .bundle_id = std::nullopt, .name = "slack"});
  // Process 44 is already in the table but stays out of the output, because the clock has not
  // moved and the first reading is still served.
  for (int reader = 0; reader < 12; ++reader) EXPECT_EQ(system.list_processes().output, first.output);
  EXPECT_EQ(system.table_reads(), 1u);
  // Processes 42 and 43 cost one read each; having no name does not save the read.
  EXPECT_EQ(table->name_reads(), 2u);

  // The next poll reads the new process only; one that ran another program
  // shows under its new name once its name is read again.
  table->add_process({.pid = 42, .parent_pid = 1, .bundle_id = "us.zoom.xos", .name = "zoom-launcher"});
  now += std::chrono::milliseconds(400);
  // Exactly 400 ms is enough for a new poll. It finds 44, but the name of 42 is only 400 ms old
  // and is kept, so the name reads go from 2 to 3.
  EXPECT_EQ(system.list_processes().output, "42 zoom.us\n44 slack\n");
  EXPECT_EQ(system.table_reads(), 2u);
  EXPECT_EQ(table->name_reads(), 3u);
  // 400 + 4600 = 5000 ms since the first poll, so the names of 42 and 43 have just reached the 5 s
  // limit.
  now += std::chrono::milliseconds(4600);
  EXPECT_EQ(system.list_processes().output, "42 zoom-launcher\n44 slack\n");
  EXPECT_EQ(table->name_reads(), 5u);  // 42 and 43; 44 was read 4.6 s ago

  table->remove_process(44);
  now += std::chrono::milliseconds(400);
  // This listing must stay between the removal and the new entry: it is the poll in which 44 is
  // absent.
  EXPECT_EQ(system.list_processes().output, "42 zoom-launcher\n");
  table->add_process({.pid = 44, .parent_pid = 1, .bundle_id = std::nullopt, .name = "firefox"});
  now += std::chrono::milliseconds(400);
  EXPECT_EQ(system.list_processes().output, "42 zoom-launcher\n44 firefox\n") << "a new process under an old id";

  EXPECT_EQ(system.bundle_id_for_pid(42), "us.zoom.xos");
  EXPECT_EQ(system.bundle_id_for_pid(44), std::nullopt);
  EXPECT_TRUE(system.process_exists(42));
  table->remove_process(42);
  // The clock has not moved since the last listing, so this answer comes from the table itself and
  // not from the polled reading.
  EXPECT_FALSE(system.process_exists(42));
}

TEST(AccessibilityTrust, FromTheEnvironmentAndThePromptDoesNotGrant) {
  struct Case {
    std::optional<std::string> value;
    bool trusted;
  };
  // Only the exact lower-case text grants trust; an empty or unset variable counts as denied.
  const Case cases[] = {{"granted", true}, {"denied", false}, {"GRANTED", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // The variable is set before the trust object is built, and both are made anew for each case,
    // so the prompt count is 1 every time.
    palvren::testing::EnvVar env(kSimulatedTrustVariable, c.value);
    SimulatedAccessibilityTrust trust;
    EXPECT_EQ(trust.is_trusted(), c.trusted) << c.value.value_or("(unset)");
    trust.prompt_for_trust();
    EXPECT_EQ(trust.is_trusted(), c.trusted);
    EXPECT_EQ(trust.prompts(), 1u);
  }
}

}  // namespace
}  // namespace palvren::platform::accessibility
