/*
 * Describes client windows as JSON and serves them through a simulated element source, next to a
 * process table and a trust flag. A test builds the tree with the helpers, creates a
 * SimulatedSystem from the text, adds the process under the same pid and passes the factory to the
 * code it tests. The windows can be replaced while a reader runs. A log sink for the length of a
 * scope and fixed answers for the user and the hint complete the set.
 */
#pragma once
// Hand-made client windows for the diarization tests, and the simulated
// system a reader runs on.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diarization/accessibility/macos_reader.hpp"
#include "diarization/deps.hpp"
#include "logging/log.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/processes.hpp"

namespace palvren::diarization::testing {

namespace ax = platform::accessibility;
using nlohmann::json;

// The same pid must appear in the fixture and in the process table; the run_ helpers take these
// two as defaults.
inline constexpr std::int32_t kZoomPid = 501;
inline constexpr std::int32_t kChromePid = 700;

inline json element(json attributes) { return json{{"attributes", std::move(attributes)}}; }

// A Zoom video tile.
inline json tile(const std::string& label) {
  return element({{"AXRole", "AXGroup"}, {"AXRoleDescription", "Video render"}, {"AXDescription", label}});
}

// The Zoom application: a main window and, when `tiles` is given, the
// meeting window holding them.
inline json zoom_app(std::optional<std::vector<std::string>> tiles, const std::string& meeting_title = "Zoom Meeting") {
  json windows = json::array();
  windows.push_back(element({{"AXRole", "AXWindow"}, {"AXTitle", "Zoom Workplace"}}));
  // nullopt means no meeting window at all, while an empty list gives a meeting window without
  // tiles.
  if (tiles) {
    json children = json::array();
    for (const auto& label : *tiles) children.push_back(tile(label));
    windows.push_back(element({{"AXRole", "AXWindow"}, {"AXTitle", meeting_title}, {"AXChildren", children}}));
  }
  // Windows are found under AXWindows; AXChildren holds just the menu bar.
  return element({{"AXRole", "AXApplication"},
                  {"AXChildren", json::array({element({{"AXRole", "AXMenuBar"}})})},
                  {"AXWindows", windows}});
}

// Joins several applications into one fixture, keyed by the pid as text because JSON keys are
// strings. If a pid occurs twice, the later tree replaces the earlier.
inline std::string processes(std::vector<std::pair<std::int32_t, json>> apps) {
  json all = json::object();
  for (auto& [pid, app] : apps) all[std::to_string(pid)] = std::move(app);
  return json{{"processes", all}}.dump();
}

inline std::string zoom_fixture(std::optional<std::vector<std::string>> tiles) {
  return processes({{kZoomPid, zoom_app(std::move(tiles))}});
}

// A simulated system: elements, processes, trust.
struct SimulatedSystem {
  std::shared_ptr<ax::ElementSource> elements;
  std::shared_ptr<ax::SimulatedProcessTable> processes = std::make_shared<ax::SimulatedProcessTable>();
  std::shared_ptr<ax::SimulatedAccessibilityTrust> trust = std::make_shared<ax::SimulatedAccessibilityTrust>(true);

  explicit SimulatedSystem(const std::string& fixture) {
    auto loaded = ax::simulated_elements(fixture);
    EXPECT_TRUE(loaded) << loaded.error();
    // A broken fixture is reported as a test failure and replaced by an empty one, so that
    // elements can still be used afterwards.
    elements = loaded ? *loaded : *ax::simulated_elements("{}");
  }
  // Swaps the tree inside the existing source, so a reader that already holds the source sees the
  // new windows.
  void show(const std::string& fixture) {
    auto replaced = ax::simulated_replace(*elements, fixture);
    ASSERT_TRUE(replaced) << replaced.error();
  }
  // The tree alone does not make a client run; it also needs an entry in the process table.
  void run_zoom(std::int32_t pid = kZoomPid) { processes->add_process(pid, "zoom.us", "us.zoom.xos"); }
  void run_chrome(std::int32_t pid = kChromePid) { processes->add_process(pid, "Google Chrome", "com.google.Chrome"); }
  // Passes on the shared objects themselves, so later changes by the test reach a reader that is
  // already running.
  accessibility::ReaderEnvironment environment() const { return {elements, processes, trust}; }
  accessibility::ReaderFactory factory() const { return accessibility::reader_factory(environment()); }
};

// Log lines while it lives.
class LogCapture final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view, log::Level, std::string_view message) override {
    // Lines arrive from several threads while a test counts them, hence the mutex here and in the
    // readers below.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }
  // The index of the first line holding `text`, or -1.
  long first(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { log::install(capture_); }
  // Installs null and not the sink that was there before, so two captures must not overlap.
  ~ScopedLogCapture() { log::install(nullptr); }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

struct FixedLocalUser final : LocalUser {
  explicit FixedLocalUser(std::optional<std::string> name) : name(std::move(name)) {}
  std::optional<std::string> display_name() const override { return name; }
  std::optional<std::string> name;
};

struct FixedHint final : MicPlatformHint {
  PlatformHint value;
  PlatformHint current() const override { return value; }
};

}  // namespace palvren::diarization::testing
