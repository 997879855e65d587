/*
 * Builds a simulated machine from JSON text and plays a list of timed changes on it. Parsing fills
 * the simulated process tables and audio hardware, then renders the per-process maps into one
 * fixture text from which the element source is made. Applying a step changes those same objects
 * and renders the fixture again when titles or trees may have changed. Clock callbacks and manual
 * calls share one cursor, so both move the same timeline forward. mutex_ guards the maps and
 * counters, while timeline_ is filled during parsing and afterwards read without the lock.
 */
#include "platform/scenario/scenario.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "logging/log.hpp"

namespace palvren::platform::scenario {
namespace {

constexpr std::string_view kTarget = "platform::scenario";

// A missing key and a value of another type give the same nullopt, so "name": 5 counts as no name
// at all.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Serves both the initial process list and the process_starts step. Every check comes before the
// first write, so a refused process leaves the tables, the hardware and the maps as they were.
tl::expected<void, std::string> Scenario::add_process(const nlohmann::json& process) {
  // The order of the tests matters: indexing a const JSON object with an absent key is undefined,
  // so contains() has to come first.
  if (!process.is_object() || !process.contains("pid") || !process["pid"].is_number_integer()) {
    return tl::unexpected(std::string("a process needs an integer \"pid\""));
  }
  process_table::ProcessRecord record;
  record.pid = process["pid"].get<std::int32_t>();
  // A parent that is missing or not an integer is passed over, whereas malformed titles or trees
  // refuse the process.
  if (auto it = process.find("parent"); it != process.end() && it->is_number_integer()) {
    record.parent_pid = it->get<std::int32_t>();
  }
  record.bundle_id = text_field(process, "bundle_id");
  record.name = text_field(process, "name");
  std::vector<std::string> titles;
  if (auto it = process.find("window_titles"); it != process.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("\"window_titles\" must be a list of texts"));
    for (const auto& title : *it) {
      if (!title.is_string()) return tl::unexpected(std::string("\"window_titles\" must be a list of texts"));
      titles.push_back(title.get<std::string>());
    }
  }
  std::optional<nlohmann::json> tree;
  if (auto it = process.find("tree"); it != process.end()) {
    if (!it->is_object()) return tl::unexpected(std::string("\"tree\" must be an element object"));
    tree = *it;
  }
  processes_->add_process(record);
  // Without a name the pid stands in for it, so process 77 is listed under the name "77".
  listed_->add_process(record.pid, record.name.value_or(std::to_string(record.pid)), record.bundle_id);
  const auto object = hardware_->add_process(record.pid, record.bundle_id);
  // Taken only now, so that the lock is not held during the calls into the tables and the
  // hardware.
  std::lock_guard lock(mutex_);
  titles_[record.pid] = std::move(titles);
  if (tree) trees_[record.pid] = std::move(*tree);
  audio_objects_[record.pid] = object;
  return {};
}

// The caller must hold mutex_; it is not recursive, so locking here would deadlock. Pid 4242 with
// the title "Zoom Meeting" becomes
// {"processes":{"4242":{"attributes":{"AXWindows":[{"attributes":{"AXTitle":"Zoom Meeting"}}]}}}}.
std::string Scenario::fixture_locked() const {
  nlohmann::json processes = nlohmann::json::object();
  for (const auto& [pid, titles] : titles_) {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& title : titles) windows.push_back({{"attributes", {{"AXTitle", title}}}});
    processes[std::to_string(pid)] = {{"attributes", {{"AXWindows", windows}}}};
  }
  // Runs after the titles so that a full tree replaces the entry built from titles for the same
  // pid.
  for (const auto& [pid, tree] : trees_) processes[std::to_string(pid)] = tree;
  return nlohmann::json{{"processes", processes}}.dump();
}

tl::expected<std::shared_ptr<Scenario>, std::string> Scenario::parse(std::string_view json) {
  // The last argument turns off exceptions: malformed text yields a discarded value, which the
  // next line reports as an error.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("scenario is not a JSON object"));
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is also
  // what makes weak_from_this() work in start().
  std::shared_ptr<Scenario> s(new Scenario());
  s->hardware_ = std::make_shared<audio_devices::SimulatedAudioHardware>();
  s->processes_ = std::make_shared<process_table::SimulatedProcessTable>();
  s->listed_ = std::make_shared<accessibility::SimulatedProcessTable>();
  bool trusted = true;
  if (auto it = doc.find("accessibility_trusted"); it != doc.end() && it->is_boolean()) trusted = it->get<bool>();
  s->trust_ = std::make_shared<accessibility::SimulatedAccessibilityTrust>(trusted);
  if (auto version = text_field(doc, "os_version")) {
    auto parsed = os_version::parse_version(*version);
    if (!parsed) return tl::unexpected("unreadable \"os_version\": " + *version);
    s->processes_->set_os_version(*parsed);
  }
  if (auto it = doc.find("devices"); it != doc.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("\"devices\" must be a list"));
    for (const auto& device : *it) {
      auto name = device.is_object() ? text_field(device, "name") : std::nullopt;
      if (!name) return tl::unexpected(std::string("a device needs a \"name\""));
      const auto channels = device.value("input_channels", 1u);
      const auto id = s->hardware_->add_device(*name, channels);
      if (device.value("default", false)) s->hardware_->set_default_input(id);
    }
  }
  if (auto it = doc.find("processes"); it != doc.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("\"processes\" must be a list"));
    for (const auto& process : *it) {
      if (auto added = s->add_process(process); !added) return tl::unexpected(added.error());
    }
  }
  if (auto it = doc.find("frontmost"); it != doc.end() && it->is_number_integer()) {
    // Comes after the process list, because the bundle identifier is looked up in the table filled
    // there.
    const auto pid = it->get<std::int32_t>();
    s->processes_->set_frontmost(process_table::FrontmostApplication{pid, s->processes_->bundle_id_for_pid(pid)});
  }
  if (auto it = doc.find("timeline"); it != doc.end()) {
    if (!it->is_array()) return tl::unexpected(std::string("\"timeline\" must be a list"));
    for (const auto& step : *it) {
      // The unsigned test refuses -5 as well as 2000.0. The sort below and start() read at_ms as
      // an unsigned number without checking it again.
      if (!step.is_object() || !step.contains("at_ms") || !step["at_ms"].is_number_unsigned()) {
        return tl::unexpected(std::string("every step needs a non-negative \"at_ms\""));
      }
      s->timeline_.push_back(step);
    }
    // Stability keeps file order for equal times: steps A at 500, B at 200 and C at 200 run as B,
    // C, A.
    std::stable_sort(s->timeline_.begin(), s->timeline_.end(), [](const auto& a, const auto& b) {
      return a["at_ms"].template get<std::uint64_t>() < b["at_ms"].template get<std::uint64_t>();
    });
  }
  std::string fixture;
  {
    // No other thread knows this object yet; the lock keeps to the rule of fixture_locked().
    std::lock_guard lock(s->mutex_);
    fixture = s->fixture_locked();
  }
  auto elements = accessibility::simulated_elements(fixture);
  if (!elements) return tl::unexpected("window titles: " + elements.error());
  s->elements_ = *elements;
  return s;
}

tl::expected<std::shared_ptr<Scenario>, std::string> Scenario::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// One step may hold several keys, and they take effect in the order of the blocks below, not in
// their JSON order. A step that both starts process 77 and starts its input leaves the input off
// if 77 was unknown before, since the input block runs first.
void Scenario::apply(const nlohmann::json& step) {
  // Takes mutex_ itself, so it must not be called with the lock held.
  auto object_of = [&](std::int32_t pid) -> std::optional<audio_devices::ObjectId> {
    std::lock_guard lock(mutex_);
    auto it = audio_objects_.find(pid);
    if (it == audio_objects_.end()) return std::nullopt;
    return it->second;
  };
  if (auto it = step.find("input_starts"); it != step.end() && it->is_number_integer()) {
    std::optional<audio_devices::ObjectId> device;
    if (auto name = text_field(step, "device")) device = hardware_->device_named(*name);
    if (auto object = object_of(it->get<std::int32_t>())) hardware_->set_process_input(*object, true, device);
  }
  if (auto it = step.find("input_stops"); it != step.end() && it->is_number_integer()) {
    if (auto object = object_of(it->get<std::int32_t>())) hardware_->set_process_input(*object, false);
  }
  if (auto it = step.find("device_added"); it != step.end() && it->is_object()) {
    if (auto name = text_field(*it, "name")) {
      const auto id = hardware_->add_device(*name, it->value("input_channels", 1u));
      if (it->value("default", false)) hardware_->set_default_input(id);
    }
  }
  if (auto name = text_field(step, "device_removed")) {
    if (auto id = hardware_->device_named(*name)) hardware_->remove_device(*id);
  }
  if (auto it = step.find("process_starts"); it != step.end()) {
    // A process that is refused costs only this part of the step; the blocks below still run.
    if (auto added = add_process(*it); !added) log::warn(kTarget, "scenario step skipped: {}", added.error());
  }
  if (auto it = step.find("process_exits"); it != step.end() && it->is_number_integer()) {
    const auto pid = it->get<std::int32_t>();
    // Needs the entry in audio_objects_, so it has to come before the erase calls below.
    if (auto object = object_of(pid)) hardware_->remove_process(*object);
    processes_->remove_process(pid);
    listed_->remove_process(pid);
    std::lock_guard lock(mutex_);
    titles_.erase(pid);
    trees_.erase(pid);
    audio_objects_.erase(pid);
  }
  // Also true for a refused process_starts; the fixture is then rebuilt from unchanged maps.
  bool titles_changed = step.contains("process_starts") || step.contains("process_exits");
  if (auto it = step.find("window_titles"); it != step.end() && it->is_object() && it->contains("pid")) {
    std::vector<std::string> titles;
    for (const auto& title : it->value("titles", nlohmann::json::array())) {
      if (title.is_string()) titles.push_back(title.get<std::string>());
    }
    std::lock_guard lock(mutex_);
    // Replaces the whole list, so absent "titles" clear it. If the pid has a tree as well, the
    // tree still wins in the fixture.
    titles_[(*it)["pid"].get<std::int32_t>()] = std::move(titles);
    titles_changed = true;
  }
  if (auto it = step.find("tree"); it != step.end() && it->is_object() && it->contains("pid") &&
      (*it)["pid"].is_number_integer() && it->contains("tree") && (*it)["tree"].is_object()) {
    std::lock_guard lock(mutex_);
    trees_[(*it)["pid"].get<std::int32_t>()] = (*it)["tree"];
    titles_changed = true;
  }
  if (titles_changed) {
    std::string fixture;
    {
      // Only the rendering needs the lock; the element source is updated after it is released.
      std::lock_guard lock(mutex_);
      fixture = fixture_locked();
    }
    // Updates the existing source instead of assigning a new one to elements_, so pointers already
    // taken from elements() stay current.
    if (auto replaced = accessibility::simulated_replace(*elements_, fixture); !replaced) {
      log::warn(kTarget, "scenario window titles not applied: {}", replaced.error());
    }
  }
  // Counted last, so steps_applied() covers finished steps, whereas next_ already moves when a
  // step is claimed.
  std::lock_guard lock(mutex_);
  ++applied_;
}

void Scenario::apply_next(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t index = 0;
    {
      // Claiming the index under the lock keeps two threads from applying the same step. apply()
      // runs after the release because it locks mutex_ itself. With two steps left, a count of 5
      // applies two and returns.
      std::lock_guard lock(mutex_);
      if (next_ >= timeline_.size()) return;
      index = next_++;
    }
    apply(timeline_[index]);
  }
}

std::size_t Scenario::steps_applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void Scenario::start(std::shared_ptr<rt::Clock> clock) {
  {
    std::lock_guard lock(mutex_);
    clock_ = clock;
  }
  // Read once, so that all steps are measured from the same instant.
  const auto origin = clock->now();
  // The scenario holds the clock, so a strong pointer in the callbacks could form a cycle and keep
  // both alive. A step that comes due after the scenario is gone does nothing.
  std::weak_ptr<Scenario> weak = weak_from_this();
  for (const auto& step : timeline_) {
    const auto at = origin + std::chrono::milliseconds(step["at_ms"].get<std::uint64_t>());
    clock->schedule(at, [weak](bool fired) {
      if (!fired) return;
      // Applies the next unclaimed step, not one bound to this callback; the sorted timeline makes
      // the two agree when callbacks fire in time order.
      if (auto self = weak.lock()) self->apply_next(1);
    });
  }
}

std::shared_ptr<Scenario> scenario_from_environment() {
  // The meeting detector and the window readers look at one machine.
  static std::mutex mutex;
  // The outer optional tells whether a load was tried, the inner pointer what came of it. A failed
  // load is kept as nullptr and not tried again.
  static std::optional<std::shared_ptr<Scenario>> loaded_once;
  // Held during the load as well, so callers arriving at the same time wait and receive the same
  // object.
  std::lock_guard lock(mutex);
  if (loaded_once) return *loaded_once;
  const char* path = std::getenv(kScenarioVariable);
  // Nothing is remembered here, so a later call looks at the variable again.
  if (path == nullptr || *path == '\0') return nullptr;
  auto loaded = Scenario::load(path);
  if (!loaded) {
    log::error(kTarget, "simulated scenario not loaded: {}", loaded.error());
    loaded_once.emplace(nullptr);
    return nullptr;
  }
  log::info(kTarget, "simulated scenario loaded: {} steps", (*loaded)->steps());
  loaded_once.emplace(*loaded);
  return *loaded;
}

}  // namespace palvren::platform::scenario
