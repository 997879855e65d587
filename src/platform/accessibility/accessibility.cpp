#include "platform/accessibility/accessibility.hpp"

#include <charconv>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"

namespace palvren::platform::accessibility {
namespace {

constexpr const char* kTarget = "palvren_desktop::platform::accessibility";

// One element of the fixture: its attributes, as given.
struct Node {
  nlohmann::json attributes = nlohmann::json::object();
  // The text entries of each array attribute.
  std::map<std::string, std::vector<std::string>, std::less<>> texts;
};

class SimulatedElements final : public ElementSource {
 public:
  static tl::expected<std::shared_ptr<SimulatedElements>, std::string> load(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string("the fixture is not a JSON object"));
    auto out = std::shared_ptr<SimulatedElements>(new SimulatedElements());
    auto processes = json.find("processes");
    if (processes == json.end()) return out;
    if (!processes->is_object()) return tl::unexpected(std::string("\"processes\" must be an object"));
    for (auto it = processes->begin(); it != processes->end(); ++it) {
      std::int32_t pid = 0;
      const std::string& key = it.key();
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
      if (ec != std::errc{} || end != key.data() + key.size()) {
        return tl::unexpected("process id \"" + key + "\" is not a number");
      }
      auto node = out->add_node(*it, "processes." + key);
      if (!node) return tl::unexpected(node.error());
      out->applications_[pid] = *node;
    }
    return out;
  }

  AxElement application(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    if (it == applications_.end()) return {};
    return make_element(it->second);
  }

  AttributeRead<std::string> read_string(const AxElement& element, std::string_view attribute) override {
    return read<std::string>(element, attribute, [](const nlohmann::json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
      return std::nullopt;
    });
  }

  AttributeRead<std::string> read_url(const AxElement& element, std::string_view attribute) override {
    return read<std::string>(element, attribute, [](const nlohmann::json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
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

  AttributeRead<AxElement> read_element(const AxElement& element, std::string_view attribute) override {
    AttributeRead<AxElement> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    if (value->is_object() && value->contains("element")) out.value = make_element((*value)["element"].get<std::size_t>());
    return out;
  }

  AttributeRead<std::vector<AxElement>> read_elements(const AxElement& element, std::string_view attribute,
                                                      std::size_t max) override {
    AttributeRead<std::vector<AxElement>> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    if (!value->is_array()) return out;
    std::vector<AxElement> elements;
    for (const auto& entry : *value) {
      if (elements.size() >= max) break;
      elements.push_back(make_element(entry.get<std::size_t>()));
    }
    out.value = std::move(elements);
    return out;
  }

  AttributeRead<std::vector<std::string>> read_strings(const AxElement& element, std::string_view attribute) override {
    AttributeRead<std::vector<std::string>> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code != AxResult::Success) return out;
    if (!value->is_array()) return out;
    const auto& texts = nodes_[node_of(element)].texts;
    auto it = texts.find(attribute);
    out.value = it == texts.end() ? std::vector<std::string>{} : it->second;
    return out;
  }

  AxResult set_bool(const AxElement& element, std::string_view attribute) override {
    const nlohmann::json* value = nullptr;
    const AxResult code = find(element, attribute, value);
    std::lock_guard lock(mutex_);
    writes_.emplace_back(attribute);
    return code == AxResult::NoValue ? AxResult::Success : code;
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  SimulatedElements() = default;

  // Stores `element` and its children as nodes; arrays and element values
  // are rewritten to hold node numbers.
  tl::expected<std::size_t, std::string> add_node(const nlohmann::json& element, const std::string& where) {
    if (!element.is_object()) return tl::unexpected(where + ": an element must be an object");
    const std::size_t index = nodes_.size();
    nodes_.emplace_back();
    auto attributes = element.find("attributes");
    if (attributes == element.end()) return index;
    if (!attributes->is_object()) return tl::unexpected(where + ".attributes must be an object");
    nlohmann::json stored = nlohmann::json::object();
    std::map<std::string, std::vector<std::string>, std::less<>> all_texts;
    for (auto it = attributes->begin(); it != attributes->end(); ++it) {
      const std::string at = where + "." + it.key();
      const nlohmann::json& value = *it;
      if (value.is_array()) {
        nlohmann::json entries = nlohmann::json::array();
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < value.size(); ++i) {
          const nlohmann::json& entry = value[i];
          if (entry.is_string()) {
            texts.push_back(entry.get<std::string>());
            // A text handed out as an element is an element without
            // attributes.
            entries.push_back(nodes_.size());
            nodes_.emplace_back();
            continue;
          }
          auto child = add_node(entry, at + "[" + std::to_string(i) + "]");
          if (!child) return tl::unexpected(child.error());
          entries.push_back(*child);
        }
        stored[it.key()] = std::move(entries);
        all_texts[it.key()] = std::move(texts);
      } else if (value.is_object() && value.contains("element")) {
        auto child = add_node(value["element"], at);
        if (!child) return tl::unexpected(child.error());
        stored[it.key()] = {{"element", *child}};
      } else if (value.is_object() && value.contains("error")) {
        if (!value["error"].is_number_integer()) return tl::unexpected(at + ".error must be an integer");
        stored[it.key()] = value;
      } else {
        stored[it.key()] = value;
      }
    }
    nodes_[index].attributes = std::move(stored);
    nodes_[index].texts = std::move(all_texts);
    return index;
  }

  AxResult find(const AxElement& element, std::string_view attribute, const nlohmann::json*& value) const {
    if (element.is_null() || !belongs(element, this)) return AxResult::InvalidElement;
    const std::size_t node = node_of(element);
    if (node >= nodes_.size()) return AxResult::InvalidElement;
    const auto& attrs = nodes_[node].attributes;
    auto it = attrs.find(std::string(attribute));
    if (it == attrs.end()) return AxResult::AttributeUnsupported;
    if (it->is_null()) return AxResult::NoValue;
    if (it->is_object() && it->contains("error")) return static_cast<AxResult>((*it)["error"].get<std::int32_t>());
    value = &*it;
    return AxResult::Success;
  }

  template <class T, class Convert>
  AttributeRead<T> read(const AxElement& element, std::string_view attribute, Convert convert) const {
    AttributeRead<T> out;
    const nlohmann::json* value = nullptr;
    out.code = find(element, attribute, value);
    if (out.code == AxResult::Success) out.value = convert(*value);
    return out;
  }

  // The fixture's nodes never change after loading; only writes_ does.
  std::vector<Node> nodes_;
  std::map<std::int32_t, std::size_t> applications_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace

SimulatedAccessibilityTrust::SimulatedAccessibilityTrust() {
  const char* value = std::getenv(kSimulatedTrustVariable);
  trusted_.store(value != nullptr && std::string_view(value) == "granted");
}

void SimulatedAccessibilityTrust::prompt_for_trust() {
  prompts_.fetch_add(1);
  log::info(kTarget, "[Accessibility] prompt_for_trust: already_trusted={}", is_trusted());
}

AxElement::~AxElement() { release(); }

AxElement::AxElement(AxElement&& other) noexcept : source_(std::move(other.source_)), node_(other.node_) {
  other.source_.reset();
}

AxElement& AxElement::operator=(AxElement&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
    node_ = other.node_;
    other.source_.reset();
  }
  return *this;
}

void AxElement::release() {
  if (!source_) return;
  source_->live_.fetch_sub(1);
  source_.reset();
}

AxElement ElementSource::make_element(std::size_t node) {
  live_.fetch_add(1);
  return AxElement(shared_from_this(), node);
}

tl::expected<std::shared_ptr<ElementSource>, std::string> simulated_elements(std::string_view fixture_json) {
  auto loaded = SimulatedElements::load(fixture_json);
  if (!loaded) return tl::unexpected(loaded.error());
  return std::static_pointer_cast<ElementSource>(*loaded);
}

std::vector<std::string> simulated_writes(const ElementSource& source) {
  if (const auto* simulated = dynamic_cast<const SimulatedElements*>(&source)) return simulated->writes();
  return {};
}

}  // namespace palvren::platform::accessibility
