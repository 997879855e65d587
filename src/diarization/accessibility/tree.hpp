#pragma once
// Snapshots of a meeting client's accessibility tree: owned trees of the few
// attributes the heuristics need, the way back to a live element, and the
// interface every window reader offers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

namespace palvren::diarization::accessibility {

namespace ax = platform::accessibility;

struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Frame&) const = default;
};

// A way back to a live element: copies share the element, which is released
// with the last copy. Valid only on the thread of the reader that made it.
struct SubtreeHandle {
  std::shared_ptr<ax::AxElement> element;
};

struct AxNode {
  std::optional<std::string> role;
  std::optional<std::string> role_description;
  std::optional<std::string> subrole;  // only for "AXGroup"
  std::optional<std::string> url;      // only for "AXWebArea"
  std::optional<std::string> label;    // first non-blank description, title, value
  std::vector<std::string> dom_classes;
  std::optional<std::string> dom_id;
  std::optional<Frame> frame;
  std::vector<AxNode> children;
  std::optional<SubtreeHandle> handle;
};

// 0 for a node without children, else 1 + the largest of its children's.
std::uint32_t max_depth(const AxNode& node);

// Every node of a subtree in depth-first pre-order, the node itself first.
class AxNodeIter {
 public:
  explicit AxNodeIter(const AxNode& root) : stack_{&root} {}
  // The next node, or null at the end.
  const AxNode* next();

 private:
  std::vector<const AxNode*> stack_;
};

// Calls `visit` on every node of the subtree in pre-order.
void for_each_node(const AxNode& root, const std::function<void(const AxNode&)>& visit);
// One of the node's DOM classes is exactly `wanted`.
bool has_dom_class(const AxNode& node, std::string_view wanted);
// Number of nodes of the subtree, the root included.
std::size_t node_count(const AxNode& root);

// Reads of one element by attribute name.
class AttributeSource {
 public:
  virtual ~AttributeSource() = default;
  virtual std::optional<std::string> string(std::string_view attribute) = 0;
  virtual std::vector<std::string> string_array(std::string_view attribute) = 0;
  virtual std::optional<std::string> url(std::string_view attribute) = 0;
  virtual std::optional<std::pair<double, double>> point(std::string_view attribute) = 0;
  virtual std::optional<std::pair<double, double>> size(std::string_view attribute) = 0;
};

// An AttributeSource over a live element.
class AxAttributes final : public AttributeSource {
 public:
  AxAttributes(ax::ElementSource& source, const ax::AxElement& element) : source_(source), element_(element) {}
  std::optional<std::string> string(std::string_view attribute) override;
  std::vector<std::string> string_array(std::string_view attribute) override;
  std::optional<std::string> url(std::string_view attribute) override;
  std::optional<std::pair<double, double>> point(std::string_view attribute) override;
  std::optional<std::pair<double, double>> size(std::string_view attribute) override;

 private:
  ax::ElementSource& source_;
  const ax::AxElement& element_;
};

// A node without children or handle, from this sequence of reads: "AXRole",
// "AXRoleDescription", "AXURL" (web areas) or "AXSubrole" (groups),
// "AXDescription", "AXTitle", "AXValue", "AXDOMClassList",
// "AXDOMIdentifier", then with frames "AXPosition" and, when that was
// present, "AXSize".
AxNode node_fields_from(AttributeSource& attributes, bool include_frame);

// The result of a walk.
struct ScanOutcome {
  enum class Kind { Tree, Unavailable, PermissionDenied };
  Kind kind = Kind::Unavailable;
  std::optional<AxNode> tree;

  static ScanOutcome of(AxNode node) { return {Kind::Tree, std::move(node)}; }
  static ScanOutcome unavailable() { return {Kind::Unavailable, std::nullopt}; }
  static ScanOutcome permission_denied() { return {Kind::PermissionDenied, std::nullopt}; }
};

struct WalkStats {
  std::uint64_t nodes = 0;
  std::chrono::nanoseconds duration{0};
};

// How a reader finds one client.
struct ClientTarget {
  std::vector<std::string> app_names;
  std::vector<std::string> windows_exe_names;
  std::vector<std::string> url_fragments;
  std::optional<std::string> window_title;
  std::optional<std::string> dom_marker_class;
  bool web_content = false;
  // Bundle identifiers a process must have for its tree to be read.
  std::vector<std::string> bundle_ids;
};

using NodePredicate = std::function<bool(const AxNode&)>;

class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  // One snapshot of the client's relevant windows under a synthetic root.
  virtual ScanOutcome scan() = 0;
  // A fresh snapshot of the element behind `handle` (consumed).
  virtual ScanOutcome get_subtree(SubtreeHandle handle, bool include_frames, bool keep_handles) = 0;
  // Breadth-first search of the client's windows; the predicate sees a
  // candidate with its direct children only.
  virtual std::optional<AxNode> find_node(bool include_frames, bool keep_handles, bool read_full_subtree,
                                          const NodePredicate& predicate) = 0;
  // The counters since the last call; both start again from zero.
  virtual WalkStats take_walk_stats() = 0;
};

using ReaderFactory = std::function<std::unique_ptr<AccessibilityReader>(const ClientTarget&)>;

}  // namespace palvren::diarization::accessibility
