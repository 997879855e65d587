/*
 * Answers accessibility queries from a JSON fixture instead of real applications. A load turns
 * each process and its nested elements into numbered nodes, and an `AxElement` is a counted handle
 * made of its source and such a number. The `ax_get_*` helpers and `window_titles_for_pid` call
 * the source's typed reads, which run the test hook, take the lock, resolve the attribute through
 * `find` and convert the stored value. Values under "after_enable" need an order of calls: a
 * switch attribute is written, then the run loop is pumped, and only then does a read see them.
 */
#include "platform/accessibility/accessibility.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"

namespace palvren::platform::accessibility {
namespace {

constexpr const char* kTarget = "palvren_desktop::platform::accessibility";

// One element of the fixture: its attributes in stored form. Arrays hold
// entries {"n": node} (an element), {"t": text} (a text) or {"v": value}
// (any other value); element values hold {"element": node}; references stay
// {"ref": id} and are looked up when read. Only elements and references are
// handed out as elements: an element list skips every other entry, values
// written as objects (an address, a point, a size, an error) among them.
struct Node {
  // Nested elements are replaced by their node numbers here, so an attribute object never contains
  // another element's attributes.
  nlohmann::json attributes = nlohmann::json::object();
};

// Values the fixture writes as objects: an address, a point, a size, an error.
bool is_plain_value(const nlohmann::json& value) {
  // One of these keys is enough. `convert` asks this before it treats an array entry as an
  // element, because otherwise {"size": [3, 4]} in a list would become a node without attributes.
  return value.is_object() && (value.contains("url") || value.contains("point") || value.contains("size") ||
                               value.contains("error"));
}

// Writing either name arms the source; the next pump then reveals the "after_enable" values.
bool is_switch(std::string_view attribute) {
  return attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface";
}

// `mutex_` is not recursive. `find`, `convert`, `add_node`, `element_node` and `entry_node` expect
// it to be held, while `before_read`, `read` and `read_pair` take it themselves and must be called
// without it.
class SimulatedElements final : public ElementSource {
 public:
  static tl::expected<std::shared_ptr<SimulatedElements>, std::string> load(std::string_view text) {
    // The constructor is private, which rules out `make_shared`. Shared ownership has to exist
    // before the first element is made, since `make_element` calls `shared_from_this`.
    auto out = std::shared_ptr<SimulatedElements>(new SimulatedElements());
    auto loaded = out->replace(text);
    if (!loaded) return tl::unexpected(loaded.error());
    return out;
  }

  // Loads `text` in place of the current processes; on failure nothing
  // changes.
  tl::expected<void, std::string> replace(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value. Both checks come before
    // the lock and before any change, so bad text leaves the source as it was.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string("the fixture is not a JSON object"));
    std::lock_guard lock(mutex_);
    // New nodes are only appended during a load, so the old size is enough to undo them. Ids can
    // be overwritten in place and therefore need a full copy.
    const std::size_t old_size = nodes_.size();
    auto old_ids = ids_;
    auto fail = [&](std::string error) -> tl::expected<void, std::string> {
      nodes_.resize(old_size);
      ids_ = std::move(old_ids);
      return tl::unexpected(std::move(error));
    };
    // Filled on the side and swapped in at the end, so that a failure halfway leaves
    // `applications_` untouched.
    std::map<std::int32_t, std::size_t> applications;
    refs_.clear();
    auto processes = json.find("processes");
    if (processes != json.end()) {
      if (!processes->is_object()) return fail("\"processes\" must be an object");
      for (auto it = processes->begin(); it != processes->end(); ++it) {
        std::int32_t pid = 0;
        const std::string& key = it.key();
        // The whole key must be a number that fits: "12" passes, while "12x" stops early and
        // "3000000000" is out of range, and both fail. "07" and "7" are the same process, and the
        // one visited later wins.
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
        if (ec != std::errc{} || end != key.data() + key.size()) {
          return fail("process id \"" + key + "\" is not a number");
        }
        auto node = add_node(*it, "processes." + key);
        if (!node) return fail(node.error());
        applications[pid] = *node;
      }
    }
    // Checked after all processes are stored, so a reference may point forward or into another
    // process. Ids from earlier fixtures are still in `ids_` and count as known.
    for (const auto& [id, where] : refs_) {
      if (!ids_.contains(id)) return fail(where + ": no element has the id \"" + id + "\"");
    }
    // A process keeps its application element across fixtures: elements
    // made for it before see the new tree.
    for (auto& [pid, node] : applications) {
      auto kept = applications_.find(pid);
      if (kept == applications_.end()) continue;
      // With process 7 at node 0 and its new tree at node 5, node 0 takes over the attributes of
      // node 5 and 7 stays mapped to 0. This overwrites an old node, which `fail` could not undo,
      // so no failing step may follow it.
      nodes_[kept->second] = nodes_[node];
      node = kept->second;
    }
    // Processes absent from the new fixture lose their entry here, but their nodes remain, so
    // elements handed out for them can still be read.
    applications_ = std::move(applications);
    return {};
  }

  // A process the fixture does not have gives a null element, not an error.
  AxElement application(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    if (it == applications_.end()) return {};
    return make_element(it->second);
  }

  // A value of another type reads as Success without a value. This holds for the other typed reads
  // too, so callers must look at the value and not just at the code.
  AttributeRead<std::string> read_string(const AxElement& element, std::string_view attribute) override {
    return read<std::string>(element, attribute, [](const nlohmann::json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
      return std::nullopt;
    });
  }

  AttributeRead<std::string> read_url(const AxElement& element, std::string_view attribute) override {
    return read<std::string>(element, attribute, [](const nlohmann::json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
      // Accepts an address written as plain text or as an object with "url" as its sole key.
      // `contains` has to come first, because `[]` on a constant JSON object must not be used with
      // a missing key.
      if (v.is_object() && v.size() == 1 && v.contains("url") && v["url"].is_string()) return v["url"].get<std::string>();
      return std::nullopt;
    });
  }

  AttributeRead<bool> read_bool(const AxElement& element, std::string_view attribute) override {
    return read<bool>(element, attribute, [](const nlohmann::json& v) -> std::optional<bool> {
      if (v.is_boolean()) return v.get<bool>();
      return std::nullopt;
    });
  }

  AttributeRead<double> read_number(const AxElement& element, std::string_view attribute) override {
    return read<double>(element, attribute, [](const nlohmann::json& v) -> std::optional<double> {
      if (v.is_number()) return v.get<double>();
      return std::nullopt;
    });
  }

  AttributeRead<std::pair<double, double>> read_point(const AxElement& element, std::string_view attribute) override {
    return read_pair(element, attribute, "point");
  }

  AttributeRead<std::pair<double, double>> read_size(const AxElement& element, std::string_view attribute) override {
    return read_pair(element, attribute, "size");
  }

  AttributeRead<AxElement> read_element(const AxElement& element, std::string_view attribute) override {
    // Must stay ahead of the lock: the hook may call back into this source, even to replace the
    // fixture, and the read then sees the new tree.
    before_read(attribute);
    std::lock_guard lock(mutex_);
    AttributeRead<AxElement> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    // A value that is no element, such as a text, leaves the code at Success and the value empty.
    if (auto node = element_node(*value)) out.value = make_element(*node);
    return out;
  }

  AttributeRead<std::vector<AxElement>> read_elements(const AxElement& element, std::string_view attribute,
                                                      std::size_t max) override {
    before_read(attribute);
    std::lock_guard lock(mutex_);
    AttributeRead<std::vector<AxElement>> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    if (!value->is_array()) return out;
    std::vector<AxElement> elements;
    for (const auto& entry : *value) {
      // The limit counts elements kept, not entries visited: for a text followed by two elements
      // and a `max` of 1, the first element is returned.
      if (elements.size() >= max) break;
      if (auto node = entry_node(entry)) elements.push_back(make_element(*node));
    }
    out.value = std::move(elements);
    return out;
  }

  AttributeRead<std::vector<std::string>> read_strings(const AxElement& element, std::string_view attribute) override {
    before_read(attribute);
    std::lock_guard lock(mutex_);
    AttributeRead<std::vector<std::string>> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    if (!value->is_array()) return out;
    std::vector<std::string> texts;
    for (const auto& entry : *value) {
      // Entries that are not texts are skipped, so positions in the result need not match
      // positions in the fixture's array.
      if (entry.contains("t")) texts.push_back(entry["t"].get<std::string>());
    }
    out.value = std::move(texts);
    return out;
  }

  // The stored attribute does not change; only its name is recorded, even when the write fails.
  // The lookup is left out of the read count.
  AxResult set_bool(const AxElement& element, std::string_view attribute) override {
    std::lock_guard lock(mutex_);
    const nlohmann::json* value = nullptr;
    const AxResult code = find(element, attribute, value, /*count=*/false);
    writes_.emplace_back(attribute);
    // Independent of `code`: a switch counts as thrown even if the fixture does not list the
    // attribute and the caller gets AttributeUnsupported.
    if (is_switch(attribute) && belongs(element, this)) switched_on_ = true;
    // A null attribute exists but has nothing to read, which is no obstacle to writing it.
    return code == AxResult::NoValue ? AxResult::Success : code;
  }

  // Compares node numbers, so an element reached directly and the same one reached through a "ref"
  // are equal. A null element equals nothing, not even another null one.
  bool same_element(const AxElement& a, const AxElement& b) const override {
    return !a.is_null() && !b.is_null() && belongs(a, this) && belongs(b, this) && node_of(a) == node_of(b);
  }

  void pump_run_loop(std::chrono::milliseconds /*duration*/) override {
    std::lock_guard lock(mutex_);
    ++pumps_;
    // Returns at once without waiting. A pump before the switch is written reveals nothing, and
    // once set the flag stays set, also across `replace`.
    if (switched_on_) revealed_ = true;
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  std::size_t pumps() const {
    std::lock_guard lock(mutex_);
    return pumps_;
  }

  void set_read_hook(ReadHook hook) {
    std::lock_guard lock(mutex_);
    // Held by shared pointer so that a reader already running the old hook keeps it alive while a
    // new one is installed.
    hook_ = std::make_shared<ReadHook>(std::move(hook));
  }

 private:
  SimulatedElements() = default;

  void before_read(std::string_view attribute) {
    std::shared_ptr<ReadHook> hook;
    {
      std::lock_guard lock(mutex_);
      // Copies the pointer under the lock and calls the hook after releasing it; calling it inside
      // would deadlock a hook that uses this source.
      hook = hook_;
    }
    if (hook && *hook) (*hook)(attribute);
  }

  // Converts one attribute value of the fixture to its stored form.
  tl::expected<nlohmann::json, std::string> convert(const nlohmann::json& value, const std::string& at) {
    // Each array entry is wrapped under a key that tells its kind, so reads need not guess. For
    // example, ["a", 5, {}] is stored as [{"t": "a"}, {"v": 5}, {"n": 8}] if 8 is the next free
    // node.
    if (value.is_array()) {
      nlohmann::json entries = nlohmann::json::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        const nlohmann::json& entry = value[i];
        const std::string where = at + "[" + std::to_string(i) + "]";
        if (entry.is_string()) {
          entries.push_back({{"t", entry.get<std::string>()}});
        } else if (!entry.is_object()) {
          entries.push_back({{"v", entry}});
        } else if (is_plain_value(entry)) {
          auto plain = convert(entry, where);
          if (!plain) return plain;
          entries.push_back({{"v", std::move(*plain)}});
        } else if (entry.is_object() && entry.contains("ref")) {
          if (!entry["ref"].is_string()) return tl::unexpected(where + ".ref must be a text");
          refs_.emplace_back(entry["ref"].get<std::string>(), where);
          entries.push_back({{"ref", entry["ref"]}});
        } else {
          // Inside an array an element is written bare, so any object not recognised above becomes
          // a node. A single element value needs the "element" wrapper instead.
          auto child = add_node(entry, where);
          if (!child) return tl::unexpected(child.error());
          entries.push_back({{"n", *child}});
        }
      }
      return entries;
    }
    if (!value.is_object()) return value;
    if (value.contains("element")) {
      auto child = add_node(value["element"], at);
      if (!child) return tl::unexpected(child.error());
      return nlohmann::json{{"element", *child}};
    }
    if (value.contains("ref")) {
      if (!value["ref"].is_string()) return tl::unexpected(at + ".ref must be a text");
      // Only noted here, since the target may not be stored yet; `replace` checks the list once
      // everything is loaded.
      refs_.emplace_back(value["ref"].get<std::string>(), at);
      return value;
    }
    if (value.contains("error")) {
      if (!value["error"].is_number_integer()) return tl::unexpected(at + ".error must be an integer");
      return value;
    }
    for (const char* kind : {"point", "size"}) {
      if (!value.contains(kind)) continue;
      const auto& pair = value[kind];
      // `read_pair` indexes both numbers without checking them again, so a malformed pair has to
      // be stopped here.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
        return tl::unexpected(at + "." + kind + " must be two numbers");
      }
      return value;
    }
    if (value.contains("sequence")) {
      // An empty list is refused because `find` picks the last step with `size() - 1`, which would
      // wrap around at zero.
      if (!value["sequence"].is_array() || value["sequence"].empty()) {
        return tl::unexpected(at + ".sequence must be a list of values");
      }
      nlohmann::json steps = nlohmann::json::array();
      for (std::size_t i = 0; i < value["sequence"].size(); ++i) {
        // Steps are converted like any other value, so a step can itself be an element, an array,
        // an error or an "after_enable" value.
        auto step = convert(value["sequence"][i], at + ".sequence[" + std::to_string(i) + "]");
        if (!step) return step;
        steps.push_back(std::move(*step));
      }
      return nlohmann::json{{"sequence", std::move(steps)}};
    }
    if (value.contains("after_enable")) {
      auto inner = convert(value["after_enable"], at + ".after_enable");
      if (!inner) return inner;
      return nlohmann::json{{"after_enable", std::move(*inner)}};
    }
    return value;
  }

  // Stores `element` and its children as nodes.
  tl::expected<std::size_t, std::string> add_node(const nlohmann::json& element, const std::string& where) {
    if (!element.is_object()) return tl::unexpected(where + ": an element must be an object");
    // The number is taken before the children are stored, so a parent always comes before them: a
    // window at node 1 with two buttons gets them at 2 and 3.
    const std::size_t index = nodes_.size();
    nodes_.emplace_back();
    if (auto id = element.find("id"); id != element.end()) {
      if (!id->is_string()) return tl::unexpected(where + ".id must be a text");
      // When an id occurs twice, the element stored last gets it.
      ids_[id->get<std::string>()] = index;
    }
    auto attributes = element.find("attributes");
    if (attributes == element.end()) return index;
    if (!attributes->is_object()) return tl::unexpected(where + ".attributes must be an object");
    // Built in a local because `convert` calls back into `add_node`, which can grow `nodes_` and
    // move its contents. A reference to this node held across the loop would dangle.
    nlohmann::json stored = nlohmann::json::object();
    for (auto it = attributes->begin(); it != attributes->end(); ++it) {
      auto value = convert(*it, where + "." + it.key());
      if (!value) return tl::unexpected(value.error());
      stored[it.key()] = std::move(*value);
    }
    nodes_[index].attributes = std::move(stored);
    return index;
  }

  // Follows a reference at read time, so a reference in an older tree leads to whichever node
  // holds the id now.
  std::optional<std::size_t> element_node(const nlohmann::json& value) const {
    if (!value.is_object()) return std::nullopt;
    if (value.contains("element")) return value["element"].get<std::size_t>();
    if (value.contains("ref")) {
      auto it = ids_.find(value["ref"].get<std::string>());
      if (it != ids_.end()) return it->second;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> entry_node(const nlohmann::json& entry) const {
    if (entry.contains("n")) return entry["n"].get<std::size_t>();
    if (entry.contains("ref")) return element_node(entry);
    return std::nullopt;
  }

  // Under mutex_.
  AxResult find(const AxElement& element, std::string_view attribute, const nlohmann::json*& value,
                bool count = true) {
    // Counted before any check, so failed reads count as well. On Success `value` points into
    // `nodes_` and may be used only while the lock is held, since `replace` can overwrite or move
    // what it points to.
    if (count) count_read();
    if (element.is_null() || !belongs(element, this)) return AxResult::InvalidElement;
    const std::size_t node = node_of(element);
    if (node >= nodes_.size()) return AxResult::InvalidElement;
    const auto& attrs = nodes_[node].attributes;
    auto it = attrs.find(std::string(attribute));
    if (it == attrs.end()) return AxResult::AttributeUnsupported;
    const nlohmann::json* current = &*it;
    // Wrappers are opened in this order: the sequence first, then "after_enable", then null or an
    // error. That is why a single step may be hidden, null or failing.
    if (current->is_object() && current->contains("sequence")) {
      const auto& steps = (*current)["sequence"];
      std::size_t& step = sequence_steps_[{node, std::string(attribute)}];
      // Each lookup moves on by one and the last step repeats: ["a", "b"] reads as a, b, b, b. The
      // position is kept per node and attribute, so other attributes do not disturb it.
      current = &steps[std::min(step, steps.size() - 1)];
      ++step;
    }
    if (current->is_object() && current->contains("after_enable")) {
      // Until it is revealed, the attribute looks exactly like one the element does not have.
      if (!revealed_) return AxResult::AttributeUnsupported;
      current = &(*current)["after_enable"];
    }
    if (current->is_null()) return AxResult::NoValue;
    if (current->is_object() && current->contains("error")) {
      return static_cast<AxResult>((*current)["error"].get<std::int32_t>());
    }
    value = current;
    return AxResult::Success;
  }

  template <class T, class Convert>
  AttributeRead<T> read(const AxElement& element, std::string_view attribute, Convert convert) {
    before_read(attribute);
    std::lock_guard lock(mutex_);
    AttributeRead<T> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    // `value` is set only on Success, so it must not be dereferenced for any other code.
    if (out.code == AxResult::Success) out.value = convert(*value);
    return out;
  }

  AttributeRead<std::pair<double, double>> read_pair(const AxElement& element, std::string_view attribute,
                                                     const char* kind) {
    return read<std::pair<double, double>>(
        element, attribute, [kind](const nlohmann::json& v) -> std::optional<std::pair<double, double>> {
          // Asking for a size where the fixture holds a point gives Success without a value.
          if (!v.is_object() || !v.contains(kind)) return std::nullopt;
          return std::pair{v[kind][0].get<double>(), v[kind][1].get<double>()};
        });
  }

  // Nodes are only ever appended (a replaced fixture adds new ones), so a
  // node number handed out stays valid.
  std::vector<Node> nodes_;
  std::map<std::int32_t, std::size_t> applications_;
  // Kept from one fixture to the next; an id declared again moves to the newer node.
  std::map<std::string, std::size_t, std::less<>> ids_;
  std::vector<std::pair<std::string, std::string>> refs_;  // id, where (while loading)
  // Next step to read, by node and attribute. It runs on past the end of the list and is clamped
  // when used.
  std::map<std::pair<std::size_t, std::string>, std::size_t> sequence_steps_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  bool switched_on_ = false;
  bool revealed_ = false;
  std::size_t pumps_ = 0;
  std::shared_ptr<ReadHook> hook_;
};

}  // namespace

SimulatedAccessibilityTrust::SimulatedAccessibilityTrust() {
  const char* value = std::getenv(kSimulatedTrustVariable);
  // Read once at construction. Only the exact text "granted" gives trust; an unset variable or any
  // other text does not.
  trusted_.store(value != nullptr && std::string_view(value) == "granted");
}

// Only counts and logs the request. Prompting never grants trust here.
void SimulatedAccessibilityTrust::prompt_for_trust() {
  prompts_.fetch_add(1);
  log::info(kTarget, "[Accessibility] prompt_for_trust: already_trusted={}", is_trusted());
}

AxElement::~AxElement() { release(); }

// A move hands over the source along with its place in the live count, so the count stays as it
// is. The emptied `source_` makes the destructor of `other` do nothing.
AxElement::AxElement(AxElement&& other) noexcept : source_(std::move(other.source_)), node_(other.node_) {
  other.source_.reset();
}

AxElement& AxElement::operator=(AxElement&& other) noexcept {
  if (this != &other) {
    // The element held so far has to be given up first, or it would stay in the live count for
    // good. The self-check above keeps this from dropping the very element being assigned.
    release();
    source_ = std::move(other.source_);
    node_ = other.node_;
    other.source_.reset();
  }
  return *this;
}

void AxElement::release() {
  if (!source_) return;
  // The count goes down before the pointer is dropped, because this may be the last owner and the
  // source would then be gone. A second call finds no source and returns.
  source_->live_.fetch_sub(1);
  source_.reset();
}

AxElement ElementSource::make_element(std::size_t node) {
  // `live_` falls again when the element is released, while `made_` keeps the total. The element
  // shares ownership, so a source outlives every element it made.
  live_.fetch_add(1);
  made_.fetch_add(1);
  return AxElement(shared_from_this(), node);
}

// For sources that offer no geometry: the attempt still counts as a read and is reported as
// unsupported.
AttributeRead<std::pair<double, double>> ElementSource::read_point(const AxElement&, std::string_view) {
  count_read();
  return {AxResult::AttributeUnsupported, std::nullopt};
}

AttributeRead<std::pair<double, double>> ElementSource::read_size(const AxElement&, std::string_view) {
  count_read();
  return {AxResult::AttributeUnsupported, std::nullopt};
}

bool ElementSource::same_element(const AxElement& a, const AxElement& b) const {
  return !a.is_null() && !b.is_null() && a.source_ == b.source_ && a.node_ == b.node_;
}

void ElementSource::pump_run_loop(std::chrono::milliseconds) {}

// Drops the result code: a missing attribute, an error and a value of the wrong type all come back
// as no value.
std::optional<std::string> ax_get_string(ElementSource& source, const AxElement& element, std::string_view attribute) {
  return source.read_string(element, attribute).value;
}

std::optional<std::string> ax_get_url(ElementSource& source, const AxElement& element, std::string_view attribute) {
  return source.read_url(element, attribute).value;
}

std::optional<AxElement> ax_get_element(ElementSource& source, const AxElement& element, std::string_view attribute) {
  auto read = source.read_element(element, attribute);
  // A null element is turned into no value, so callers have one case to test.
  if (!read.value || read.value->is_null()) return std::nullopt;
  return std::move(read.value);
}

std::vector<AxElement> ax_get_element_array(ElementSource& source, const AxElement& element,
                                            std::string_view attribute, std::size_t max) {
  // Returns before touching the source, so no read is counted and no hook runs.
  if (max == 0) return {};
  auto read = source.read_elements(element, attribute, max);
  if (!read.value) return {};
  return std::move(*read.value);
}

bool ax_get_bool(ElementSource& source, const AxElement& element, std::string_view attribute) {
  // A missing or unreadable attribute cannot be told apart from one that is false.
  return source.read_bool(element, attribute).value.value_or(false);
}

std::vector<std::string> ax_get_string_array(ElementSource& source, const AxElement& element,
                                             std::string_view attribute) {
  auto read = source.read_strings(element, attribute);
  if (!read.value) return {};
  return std::move(*read.value);
}

// The result is discarded, so a caller does not learn whether the element accepted the write.
void ax_set_bool(ElementSource& source, const AxElement& element, std::string_view attribute) {
  (void)source.set_bool(element, attribute);
}

std::vector<std::string> window_titles_for_pid(ElementSource& source, const AccessibilityTrust& trust,
                                               std::int32_t pid) {
  // Without trust the source is not asked at all.
  if (!trust.is_trusted()) return {};
  AxElement app = source.application(pid);
  if (!app) return {};
  std::vector<std::string> titles;
  for (const AxElement& window : ax_get_element_array(source, app, "AXWindows")) {
    // Windows without a readable title are left out: three windows of which the second has none
    // give two titles, so an index here is not a window index. An empty title is kept.
    if (auto title = ax_get_string(source, window, "AXTitle")) titles.push_back(std::move(*title));
  }
  return titles;
}

tl::expected<std::shared_ptr<ElementSource>, std::string> simulated_elements(std::string_view fixture_json) {
  auto loaded = SimulatedElements::load(fixture_json);
  if (!loaded) return tl::unexpected(loaded.error());
  return std::static_pointer_cast<ElementSource>(*loaded);
}

// Attribute names in the order they were written, failed writes included. Any other kind of source
// gives an empty list.
std::vector<std::string> simulated_writes(const ElementSource& source) {
  if (const auto* simulated = dynamic_cast<const SimulatedElements*>(&source)) return simulated->writes();
  return {};
}

// Elements handed out earlier stay usable, and those of an application still present show its new
// tree. On failure the source keeps the old one.
tl::expected<void, std::string> simulated_replace(ElementSource& source, std::string_view fixture_json) {
  auto* simulated = dynamic_cast<SimulatedElements*>(&source);
  if (simulated == nullptr) return tl::unexpected(std::string("not a simulated source"));
  return simulated->replace(fixture_json);
}

// Does nothing for any other kind of source. An empty hook turns the calls off again.
void simulated_set_read_hook(ElementSource& source, ReadHook hook) {
  if (auto* simulated = dynamic_cast<SimulatedElements*>(&source)) simulated->set_read_hook(std::move(hook));
}

std::size_t simulated_pumps(const ElementSource& source) {
  if (const auto* simulated = dynamic_cast<const SimulatedElements*>(&source)) return simulated->pumps();
  return 0;
}

}  // namespace palvren::platform::accessibility
