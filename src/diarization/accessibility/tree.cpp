/*
 * Copies the attributes of live accessibility elements into owned AxNode values and walks the
 * resulting trees. AxAttributes answers reads by name from one element, and node_fields_from turns
 * them into a node without knowing the source behind the interface. Counting and visiting rest on
 * AxNodeIter, which keeps pointers into the tree, so the tree must not change during a walk.
 */
#include "diarization/accessibility/tree.hpp"

#include <algorithm>

#include "diarization/text.hpp"

namespace palvren::diarization::accessibility {

// A leaf gives 0, and a node whose deepest child gives 2 gives 3. The recursion goes as deep as
// the tree.
std::uint32_t max_depth(const AxNode& node) {
  std::uint32_t deepest = 0;
  bool any = false;
  for (const AxNode& child : node.children) {
    deepest = std::max(deepest, max_depth(child));
    any = true;
  }
  return any ? deepest + 1 : 0;
}

bool has_dom_class(const AxNode& node, std::string_view wanted) {
  return std::find(node.dom_classes.begin(), node.dom_classes.end(), wanted) != node.dom_classes.end();
}

const AxNode* AxNodeIter::next() {
  if (stack_.empty()) return nullptr;
  const AxNode* node = stack_.back();
  stack_.pop_back();
  // Reversed so that the first child ends on top of the stack and comes next.
  for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack_.push_back(&*it);
  return node;
}

void for_each_node(const AxNode& root, const std::function<void(const AxNode&)>& visit) {
  AxNodeIter it(root);
  while (const AxNode* node = it.next()) visit(*node);
}

std::size_t node_count(const AxNode& root) {
  std::size_t n = 0;
  AxNodeIter it(root);
  while (it.next() != nullptr) ++n;
  return n;
}

std::optional<std::string> AxAttributes::string(std::string_view attribute) {
  return ax::ax_get_string(source_, element_, attribute);
}

std::vector<std::string> AxAttributes::string_array(std::string_view attribute) {
  return ax::ax_get_string_array(source_, element_, attribute);
}

std::optional<std::string> AxAttributes::url(std::string_view attribute) {
  return ax::ax_get_url(source_, element_, attribute);
}

std::optional<std::pair<double, double>> AxAttributes::point(std::string_view attribute) {
  return source_.read_point(element_, attribute).value;
}

std::optional<std::pair<double, double>> AxAttributes::size(std::string_view attribute) {
  return source_.read_size(element_, attribute).value;
}

AxNode node_fields_from(AttributeSource& attributes, bool include_frame) {
  AxNode node;
  node.role = attributes.string("AXRole");
  node.role_description = attributes.string("AXRoleDescription");
  // An absent role equals neither text, so such a node gets no address and no subrole.
  if (node.role == "AXWebArea") {
    node.url = attributes.url("AXURL");
  } else if (node.role == "AXGroup") {
    node.subrole = attributes.string("AXSubrole");
  }
  // All three are read; the first that is not blank is the label.
  auto description = attributes.string("AXDescription");
  auto title = attributes.string("AXTitle");
  auto value = attributes.string("AXValue");
  // A blank text is passed over like a missing one: description " ", title "Mute" and value "1"
  // give "Mute".
  for (auto* candidate : {&description, &title, &value}) {
    if (*candidate && !text::is_blank(**candidate)) {
      node.label = std::move(*candidate);
      break;
    }
  }
  node.dom_classes = attributes.string_array("AXDOMClassList");
  node.dom_id = attributes.string("AXDOMIdentifier");
  if (include_frame) {
    if (auto position = attributes.point("AXPosition")) {
      // A position without a size leaves the frame empty, so a frame is never half filled.
      if (auto size = attributes.size("AXSize")) {
        node.frame = Frame{position->first, position->second, size->first, size->second};
      }
    }
  }
  return node;
}

}  // namespace palvren::diarization::accessibility
