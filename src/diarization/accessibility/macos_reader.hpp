#pragma once
// The window reader of one meeting client: finds the client's process,
// keeps its application element, picks the windows worth reading and walks
// them into snapshots under a node budget and a depth limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarization/accessibility/tree.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/processes.hpp"

namespace palvren::diarization::accessibility {

inline constexpr std::size_t kNodeBudget = 20000;
inline constexpr std::uint32_t kDepthLimit = 45;
inline constexpr std::uint32_t kWebDepthLimit = 50;
inline constexpr std::size_t kClassifyLimit = 300;
inline constexpr std::uint32_t kClassifyDepth = 12;
inline constexpr std::chrono::milliseconds kSwitchOnPump{200};

// What the readers reach the system through.
struct ReaderEnvironment {
  std::shared_ptr<ax::ElementSource> elements;
  std::shared_ptr<ax::ProcessTable> processes;
  std::shared_ptr<ax::AccessibilityTrust> trust;
};

enum class WindowClass { Meeting, NotMeeting, Undecided };

class Reader final : public AccessibilityReader {
 public:
  Reader(ClientTarget target, ReaderEnvironment environment);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ScanOutcome scan() override;
  ScanOutcome get_subtree(SubtreeHandle handle, bool include_frames, bool keep_handles) override;
  std::optional<AxNode> find_node(bool include_frames, bool keep_handles, bool read_full_subtree,
                                  const NodePredicate& predicate) override;
  WalkStats take_walk_stats() override;

  std::optional<std::int32_t> resolve_pid();
  const std::optional<std::string>& matched_app_name() const { return matched_name_; }

  AxNode read_node(const ax::AxElement& element, std::uint32_t depth, std::uint32_t depth_limit, std::size_t& budget,
                   bool include_frames, bool keep_handles);
  std::vector<AxNode> read_children(const ax::AxElement& element, std::uint32_t depth, std::uint32_t depth_limit,
                                    std::size_t& budget, bool include_frames, bool keep_handles);
  bool window_title_matches(const ax::AxElement& window, const std::string& title);
  bool window_is_minimized(const ax::AxElement& window);
  WindowClass classify_window(const ax::AxElement& window, const std::vector<std::string>& fragments);
  std::optional<std::string> web_area_url(const ax::AxElement& element);

 private:
  bool accepted(std::int32_t pid);
  // The cached application element, made when missing; null when none can
  // be made (the cached pid is forgotten then).
  const ax::AxElement* application();
  void switch_on(const ax::AxElement& app);
  std::uint32_t depth_limit() const { return target_.web_content ? kWebDepthLimit : kDepthLimit; }
  void add_stats(std::size_t budget_left, std::chrono::steady_clock::time_point started);
  void log_web_scan(const AxNode& root) const;

  ClientTarget target_;
  ReaderEnvironment env_;
  std::optional<std::int32_t> pid_;
  std::optional<ax::AxElement> app_;
  std::optional<std::string> matched_name_;
  std::uint64_t nodes_ = 0;
  std::chrono::nanoseconds duration_{0};
};

bool marker_seen(const AxNode& snapshot, const std::optional<std::string>& marker_class);
// The process id of the first line of a lister's output whose name equals
// `name` (ASCII letters without case) and whose pid passes `accept`.
std::optional<std::int32_t> find_pid_in_listing(std::string_view output, std::string_view name,
                                                const std::function<bool(std::int32_t)>& accept);

// Readers over `environment`.
ReaderFactory reader_factory(ReaderEnvironment environment);
// The environment reader_for() uses. Until one is set: the simulated machine
// of PALVREN_SIMULATED_SCENARIO when it names one, else simulated elements
// without processes, the system's process table and the simulated trust.
void set_default_reader_environment(ReaderEnvironment environment);
ReaderEnvironment default_reader_environment();
std::unique_ptr<AccessibilityReader> reader_for(const ClientTarget& target);

}  // namespace palvren::diarization::accessibility
