#pragma once
// Hand-made snapshots of web-rendered meeting pages (Teams gallery tiles
// and roster rows, Meet grids) and the same pages as simulated browser
// elements for the live reader.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diarization/accessibility/tree.hpp"
#include "diarization_fixtures.hpp"

namespace palvren::diarization::testing {

using accessibility::AxNode;

inline const std::string kTeamsUrl = "https://teams.microsoft.com/v2/?meetingjoin=true";
inline const std::string kMeetUrl = "https://meet.google.com/abc-defg-hij";

// A snapshot node, built field by field.
class Node {
 public:
  explicit Node(std::optional<std::string> role = std::nullopt) { node_.role = std::move(role); }
  Node& label(std::string v) { node_.label = std::move(v); return *this; }
  Node& classes(std::vector<std::string> v) { node_.dom_classes = std::move(v); return *this; }
  Node& id(std::string v) { node_.dom_id = std::move(v); return *this; }
  Node& url(std::string v) { node_.url = std::move(v); return *this; }
  Node& subrole(std::string v) { node_.subrole = std::move(v); return *this; }
  Node& description(std::string v) { node_.role_description = std::move(v); return *this; }
  Node& kids(std::vector<AxNode> v) { node_.children = std::move(v); return *this; }
  Node& add(AxNode child) { node_.children.push_back(std::move(child)); return *this; }
  operator AxNode() const { return node_; }  // NOLINT: builders read as nodes

 private:
  AxNode node_;
};

inline AxNode static_text(std::string label) { return Node("AXStaticText").label(std::move(label)); }
inline AxNode root_of(std::vector<AxNode> windows) { return Node().kids(std::move(windows)); }
inline AxNode web_area_node(std::optional<std::string> url, std::vector<AxNode> children) {
  Node area("AXWebArea");
  if (url) area.url(*url);
  return area.kids(std::move(children));
}
// `count` nodes of page noise (a chain of groups).
inline AxNode noise(std::size_t count) {
  AxNode chain = Node("AXGroup");
  for (std::size_t i = 1; i < count; ++i) chain = Node("AXGroup").add(std::move(chain));
  return chain;
}

// ---- Teams ------------------------------------------------------------------

// A gallery tile: a menu item labelled `label`, the badge child holding the
// hover target with the name, then the status area with `status` classes.
inline AxNode teams_tile(const std::string& name, std::vector<std::string> status,
                         std::optional<std::string> label = std::nullopt) {
  AxNode badge = Node("AXGroup").add(Node("AXGroup").classes({"lpcCommonWeb-hoverTarget"}).add(static_text(name)));
  AxNode area = Node("AXGroup").add(Node("AXImage").classes(std::move(status)));
  return Node("AXMenuItem").label(label.value_or(name + ", video on")).kids({std::move(badge), std::move(area)});
}

inline AxNode roster_row(const std::string& id, const std::string& name, std::vector<std::string> classes = {}) {
  classes.insert(classes.begin(), "fui-StyledText");
  return Node("AXGroup").id("calling-roster-item-" + id).add(Node("AXGroup").classes(std::move(classes)).add(static_text(name)));
}

inline AxNode teams_page(std::vector<AxNode> tiles, std::optional<std::string> url = kTeamsUrl) {
  return root_of({Node("AXWindow").label("Meeting | Microsoft Teams")
                      .add(web_area_node(url, {Node("AXGroup").subrole("AXLandmarkMain").kids(std::move(tiles))}))});
}

// ---- Meet -------------------------------------------------------------------

// A Meet tile: its classes, the name as static text and, when given, an
// overlay of five children whose first holds `border` classes.
inline AxNode meet_tile(const std::string& name, std::vector<std::string> classes,
                        std::optional<std::vector<std::string>> border = std::nullopt) {
  Node tile("AXGroup");
  tile.classes(std::move(classes)).add(static_text(name));
  if (border) {
    Node overlay("AXGroup");
    overlay.add(Node("AXGroup").classes(*border));
    for (int i = 0; i < 4; ++i) overlay.add(Node("AXGroup"));
    tile.add(overlay);
  }
  return tile;
}

inline AxNode meet_grid(std::vector<AxNode> tiles) {
  return Node("AXGroup").subrole("AXLandmarkMain").description("main").kids(std::move(tiles));
}

inline AxNode meet_page(std::vector<AxNode> tiles, std::optional<std::string> url = kMeetUrl) {
  return root_of({Node("AXWindow").label("Google Chrome")
                      .add(web_area_node(url, {Node("AXGroup").add(meet_grid(std::move(tiles)))}))});
}

// ---- the same as simulated elements ------------------------------------------

// A snapshot node as a fixture element (role, label, classes, id, url,
// subrole, role description, children).
inline json to_element(const AxNode& node) {
  json attributes = json::object();
  if (node.role) attributes["AXRole"] = *node.role;
  if (node.role_description) attributes["AXRoleDescription"] = *node.role_description;
  if (node.subrole) attributes["AXSubrole"] = *node.subrole;
  if (node.url) attributes["AXURL"] = {{"url", *node.url}};
  if (node.label) attributes["AXDescription"] = *node.label;
  if (!node.dom_classes.empty()) attributes["AXDOMClassList"] = node.dom_classes;
  if (node.dom_id) attributes["AXDOMIdentifier"] = *node.dom_id;
  if (!node.children.empty()) {
    json children = json::array();
    for (const auto& child : node.children) children.push_back(to_element(child));
    attributes["AXChildren"] = children;
  }
  return element(attributes);
}

// The grid's children as the live reader meets them poll after poll: the
// node search and the first re-read see `polls[0]`, every later re-read
// the next entry (the last one repeats).
inline json changing_grid(const std::vector<std::vector<AxNode>>& polls) {
  json steps = json::array();
  auto children = [](const std::vector<AxNode>& tiles) {
    json out = json::array();
    for (const auto& tile : tiles) out.push_back(to_element(tile));
    return out;
  };
  steps.push_back(children(polls.front()));
  for (const auto& poll : polls) steps.push_back(children(poll));
  json grid = to_element(meet_grid({}));
  grid["attributes"]["AXChildren"] = {{"sequence", steps}};
  return grid;
}

// Chrome with one focused window showing `grid` on the Meet page.
inline std::string chrome_meet(json grid, const std::string& url = kMeetUrl) {
  json area = element({{"AXRole", "AXWebArea"}, {"AXURL", {{"url", url}}},
                       {"AXChildren", json::array({element({{"AXRole", "AXGroup"}, {"AXChildren", json::array({grid})}})})}});
  json window = element({{"AXRole", "AXWindow"}, {"AXTitle", "Meet - abc-defg-hij"}, {"AXChildren", json::array({area})}});
  window["id"] = "meet";
  json app = element({{"AXRole", "AXApplication"}, {"AXWindows", json::array({window})}, {"AXFocusedWindow", {{"ref", "meet"}}}});
  return processes({{kChromePid, app}});
}

// A snapshot as the whole tree of one process.
inline json app_of(const AxNode& root, const std::string& id) {
  json windows = json::array();
  for (const auto& window : root.children) windows.push_back(to_element(window));
  windows[0]["id"] = id;
  return element({{"AXRole", "AXApplication"}, {"AXWindows", windows}, {"AXFocusedWindow", {{"ref", id}}}});
}

}  // namespace palvren::diarization::testing
