/*
 * Checks the lowest layer of the reader and its helpers: how the fields of one node are taken from
 * an attribute source, how a finished tree is walked, and how text is trimmed and compared. The
 * field tests use a source that gives prepared answers and logs the requests, so they can fix the
 * order and number of reads as well as the values. The remaining tests call plain functions and
 * share no state.
 */
#include "diarization/accessibility/tree.hpp"

#include <map>

#include <gtest/gtest.h>

#include "diarization/text.hpp"
#include "diarization/types.hpp"

namespace palvren::diarization::accessibility {
namespace {

// Answers from a table and writes down every read, in order.
class RecordingSource final : public AttributeSource {
 public:
  // The transparent comparator lets `find` take a `string_view` directly; with the default one the
  // lookup would not compile.
  std::map<std::string, std::string, std::less<>> texts;
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> extent;
  std::vector<std::string> reads;

  std::optional<std::string> string(std::string_view attribute) override {
    // Logged before the lookup, so a request that finds nothing shows up in `reads` too.
    reads.emplace_back(attribute);
    auto it = texts.find(attribute);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> string_array(std::string_view attribute) override {
    reads.emplace_back(attribute);
    return {"tile", "speaking"};
  }
  std::optional<std::string> url(std::string_view attribute) override {
    reads.emplace_back(attribute);
    return std::string("https://meet.google.com/abc");
  }
  std::optional<std::pair<double, double>> point(std::string_view attribute) override {
    reads.emplace_back(attribute);
    return position;
  }
  std::optional<std::pair<double, double>> size(std::string_view attribute) override {
    reads.emplace_back(attribute);
    return extent;
  }
};

using Reads = std::vector<std::string>;

TEST(NodeFields, ReadSequenceDependsOnRoleAndFrames) {
  struct Case {
    const char* role;
    bool frames;
    bool has_position;
    Reads expected;
  };
  // None of these sources holds a label text, so AXDescription, AXTitle and AXValue are all tried
  // in each row. AXURL is requested for the web area alone and AXSubrole for the exact role
  // AXGroup.
  const Case cases[] = {
      {"AXWebArea", false, false,
       {"AXRole", "AXRoleDescription", "AXURL", "AXDescription", "AXTitle", "AXValue", "AXDOMClassList",
        "AXDOMIdentifier"}},
      {"AXGroup", true, true,
       {"AXRole", "AXRoleDescription", "AXSubrole", "AXDescription", "AXTitle", "AXValue", "AXDOMClassList",
        "AXDOMIdentifier", "AXPosition", "AXSize"}},
      // No position: the size is not asked for.
      {"AXButton", true, false,
       {"AXRole", "AXRoleDescription", "AXDescription", "AXTitle", "AXValue", "AXDOMClassList", "AXDOMIdentifier",
        "AXPosition"}},
      // A longer role that starts like a group is no group.
      {"AXGroupish", false, false,
       {"AXRole", "AXRoleDescription", "AXDescription", "AXTitle", "AXValue", "AXDOMClassList", "AXDOMIdentifier"}},
  };
  for (const Case& c : cases) {
    RecordingSource source;
    // The source can answer a subrole and an address for every role, so a field left empty on the
    // node means that it was not asked for, not that it was missing.
    source.texts = {{"AXRole", c.role}, {"AXSubrole", "AXTabPanel"}, {"AXURL", "x"}};
    if (c.has_position) source.position = std::pair{10.0, 20.0};
    source.extent = std::pair{300.0, 200.0};
    const AxNode node = node_fields_from(source, c.frames);
    EXPECT_EQ(source.reads, c.expected) << c.role;
    EXPECT_EQ(node.url.has_value(), std::string_view(c.role) == "AXWebArea") << c.role;
    EXPECT_EQ(node.subrole.has_value(), std::string_view(c.role) == "AXGroup") << c.role;
    EXPECT_EQ(node.frame.has_value(), c.frames && c.has_position) << c.role;
    EXPECT_EQ(node.dom_classes, (std::vector<std::string>{"tile", "speaking"}));
  }
  RecordingSource framed;
  framed.texts = {{"AXRole", "AXGroup"}};
  framed.position = std::pair{10.0, 20.0};
  framed.extent = std::pair{300.0, 200.0};
  EXPECT_EQ(node_fields_from(framed, true).frame, (Frame{10, 20, 300, 200}));
}

TEST(NodeFields, LabelIsTheFirstNonBlankOfDescriptionTitleValue) {
  struct Case {
    std::optional<std::string> description, title, value;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"  ", std::nullopt, "word", "word"},
      {"  ", "Dana ", "x", "Dana "},                       // stored as read
      {"\u3000\u00a0", "\n", "\u2003Lee", "\u2003Lee"},     // Unicode white space counts as blank
      {"Speaker", "Title", "Value", "Speaker"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", " ", "\t", std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingSource source;
    // An unset text gets no table entry, so the source reports it as missing, unlike an empty
    // string, which is present but blank. Both make the search go on.
    if (c.description) source.texts["AXDescription"] = *c.description;
    if (c.title) source.texts["AXTitle"] = *c.title;
    if (c.value) source.texts["AXValue"] = *c.value;
    EXPECT_EQ(node_fields_from(source, false).label, c.label);
  }
}

AxNode named(const char* label, std::vector<AxNode> children = {}) {
  AxNode node;
  node.label = label;
  node.children = std::move(children);
  return node;
}

TEST(AxNodeTree, DepthAndPreOrder) {
  // Depth counts the steps down from the root, so a lone root has depth 0.
  EXPECT_EQ(max_depth(named("R")), 0u);
  EXPECT_EQ(max_depth(named("R", {named("A", {named("A1")})})), 2u);
  const AxNode root = named("R", {named("A", {named("A1")}), named("B")});
  std::vector<std::string> order;
  // `next` returns null after the last node. A node comes before its children, and the whole
  // branch of A before its sibling B.
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) order.push_back(*node->label);
  EXPECT_EQ(order, (std::vector<std::string>{"R", "A", "A1", "B"}));
  EXPECT_EQ(node_count(root), 4u);
}

TEST(ReadingTypes, PrintedForms) {
  EXPECT_EQ(to_string(DiarizationClient::Zoom), "Zoom");
  EXPECT_EQ(to_string(DiarizationClient::Teams), "Teams");
  EXPECT_EQ(to_string(DiarizationClient::Meet), "Meet");
  EXPECT_EQ(reading_label(SpeakerReading::Kind::PermissionDenied), "permission_denied");
  // A local-user identity is still a Speaker reading.
  const auto reading = SpeakerReading::speaker({"me", "Me", true});
  EXPECT_EQ(reading.kind, SpeakerReading::Kind::Speaker);
}

TEST(Text, UnicodeTrimAndLowerCase) {
  EXPECT_EQ(text::trim("\u00a0 Dana\u2003"), "Dana");
  EXPECT_EQ(text::trim("\xff "), "\xff");
  EXPECT_EQ(text::trim(" \t\u2003 \n"), "");
  // The text ends in the first two of the three bytes of an em space; cut short, they are no white
  // space and stay, as does the no-break space inside.
  EXPECT_EQ(text::trim("a\u00a0b \xe2\x80"), "a\u00a0b \xe2\x80");
  EXPECT_EQ(text::collapse_white_space("  Dana \u00a0 Smith\t "), "Dana Smith");
  EXPECT_EQ(text::to_lower("ACTIVE SPEAKER \u00c9MILE"), "active speaker \u00e9mile");
  EXPECT_TRUE(text::equals_ascii_ignore_case("ME", "me"));
  // This comparison folds ASCII letters alone, so the accented pair stays different although
  // `to_lower` maps one to the other.
  EXPECT_FALSE(text::equals_ascii_ignore_case("\u00c9", "\u00e9"));
}

}  // namespace
}  // namespace palvren::diarization::accessibility
