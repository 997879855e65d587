/*
 * Finds a meeting client's process by name and bundle identifier, then turns its live
 * accessibility elements into AxNode snapshots. A scan or search checks the trust, resolves the
 * pid, gets the application element, switches on web content where the target has it, chooses
 * windows and walks them. The pid, application element and matched name are kept between calls and
 * dropped together when the process is gone or no longer accepted. One budget per call bounds the
 * walk and feeds the counters that take_walk_stats hands out. The last functions manage the
 * environment shared by readers made through reader_for.
 */
#include "diarization/accessibility/macos_reader.hpp"

#include "platform/scenario/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "diarization/text.hpp"
#include "logging/log.hpp"

namespace palvren::diarization::accessibility {
namespace {

constexpr const char* kTarget = "palvren_desktop::diarization::accessibility::macos::reader";

// Invalid UTF-8 sequences become U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 0x6, so two bytes. A continuation byte such as
    // 0x80 fits no pattern and gets 0, which marks it invalid.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the input counts as invalid, which also keeps the loop
    // below inside the buffer.
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    }
    if (valid && length > 1 && c < 0xC2) valid = false;  // over-long two-byte form
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only the one byte is given up, so the bytes after it get their own chance: 0xE2 followed
      // by "A" becomes U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::int32_t> parse_pid(std::string_view number) {
  // std::from_chars does not take a leading plus sign, so it is removed first: "+42" gives 42, a
  // lone "+" gives nothing.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
  // The whole text must be the number: "42x" stops before the end and is refused, as is a value
  // too large for 32 bits.
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return pid;
}

// The site part of an address: scheme, "://", authority without user
// information.
std::string site_of(std::string_view url) {
  std::string_view prefix;
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    prefix = url.substr(0, scheme + 3);
    rest = url.substr(scheme + 3);
  }
  // Without a path, query or fragment find_first_of returns npos, and the minimum then keeps the
  // whole rest.
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // Searched only after the path was cut off, so an "@" in a path cannot move the start of the
  // host. The last "@" counts, since user information may hold one itself.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(prefix) + std::string(authority);
}

// Pre-order means that an outer web area is found before the ones nested in it, such as embedded
// frames.
const AxNode* first_web_area(const AxNode& window) {
  AxNodeIter it(window);
  while (const AxNode* node = it.next()) {
    if (node->role == "AXWebArea") return node;
  }
  return nullptr;
}

bool has_label(const AxNode& node) { return node.label && !text::is_blank(*node.label); }

}  // namespace

std::optional<std::int32_t> find_pid_in_listing(std::string_view output, std::string_view name,
                                                const std::function<bool(std::int32_t)>& accept) {
  // The views below point into this string, so it has to live until the function returns.
  const std::string decoded = decode_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Trimming first matters for listings that right-align the pid: "  412 Some App" becomes "412
    // Some App", which splits at its first space into 412 and "Some App". The name keeps its own
    // inner spaces.
    line = text::trim(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view process = text::trim(line.substr(space + 1));
    if (!text::equals_ascii_ignore_case(process, name)) continue;
    auto pid = parse_pid(line.substr(0, space));
    if (!pid) continue;
    // A refused pid does not end the search; a later line with the same name can still be the
    // client. An empty `accept` lets every pid pass.
    if (accept && !accept(*pid)) continue;
    return pid;
  }
  return std::nullopt;
}

// A reader has no lock of its own: pid_, app_ and the counters change during calls, so one reader
// must not be used from two threads at once.
Reader::Reader(ClientTarget target, ReaderEnvironment environment)
    : target_(std::move(target)), env_(std::move(environment)) {}

Reader::~Reader() = default;

bool Reader::accepted(std::int32_t pid) {
  // A process is read only when it is the client itself: a name alone can
  // be taken by any program, and a pid can be reused.
  if (target_.bundle_ids.empty()) return true;
  auto bundle = env_.processes->bundle_id_for_pid(pid);
  // A process whose bundle cannot be told is refused, so a failed lookup never passes for a match.
  if (!bundle) return false;
  return std::any_of(target_.bundle_ids.begin(), target_.bundle_ids.end(),
                     [&](const std::string& id) { return text::equals_ascii_ignore_case(id, *bundle); });
}

std::optional<std::int32_t> Reader::resolve_pid() {
  // The cached pid is checked anew on each call, for existence and for identity, because the
  // system may have given the number to another program since.
  if (pid_ && env_.processes->process_exists(*pid_) && accepted(*pid_)) return pid_;
  // The three go together: an application element left from the old process would otherwise be
  // used with the new pid.
  app_.reset();
  pid_.reset();
  matched_name_.reset();
  // One listing serves every name of the client.
  if (target_.app_names.empty()) return std::nullopt;
  const ax::ProcessListing listing = env_.processes->list_processes();
  if (!listing.started || listing.exit_status != 0) return std::nullopt;
  // The order of app_names is a priority: the first name with an accepted process wins, even when
  // a process of a later name stands earlier in the listing.
  for (const std::string& name : target_.app_names) {
    auto pid = find_pid_in_listing(listing.output, name, [this](std::int32_t p) { return accepted(p); });
    if (pid) {
      pid_ = pid;
      matched_name_ = name;
      return pid_;
    }
  }
  return std::nullopt;
}

// Needs pid_ to be set, so callers run resolve_pid first. The pointer leads into app_ and holds
// until the next resolve_pid that drops the cache.
const ax::AxElement* Reader::application() {
  if (app_) return &*app_;
  ax::AxElement app = env_.elements->application(*pid_);
  if (!app) {
    // With the pid forgotten, the next resolve_pid lists the processes again instead of returning
    // to the one that gave no element.
    pid_.reset();
    return nullptr;
  }
  app_ = std::move(app);
  return &*app_;
}

// Electron applications expose their web content after the first attribute is set, Chromium
// browsers after the second. Neither result is checked, so a client that knows just one of them is
// handled the same way. Pumping the run loop for kSwitchOnPump (200 ms) gives the client time to
// react, a cost paid by each scan and search of web content.
void Reader::switch_on(const ax::AxElement& app) {
  ax::ax_set_bool(*env_.elements, app, "AXManualAccessibility");
  ax::ax_set_bool(*env_.elements, app, "AXEnhancedUserInterface");
  env_.elements->pump_run_loop(kSwitchOnPump);
}

void Reader::add_stats(std::size_t budget_left, std::chrono::steady_clock::time_point started) {
  // The budget counts down, so the difference is what the call used: with 19400 left of 20000, 600
  // nodes are added.
  nodes_ += kNodeBudget - budget_left;
  duration_ += std::chrono::steady_clock::now() - started;
}

// Reads the element's own fields and then descends. The element itself is not charged to the
// budget here; read_children charges each child before calling this. The returned node carries no
// handle, even with keep_handles, because only the caller holds the element to put in it.
AxNode Reader::read_node(const ax::AxElement& element, std::uint32_t depth, std::uint32_t limit, std::size_t& budget,
                         bool include_frames, bool keep_handles) {
  AxAttributes attributes(*env_.elements, element);
  AxNode node = node_fields_from(attributes, include_frames);
  node.children = read_children(element, depth, limit, budget, include_frames, keep_handles);
  return node;
}

// Calls itself through read_node, with one budget shared by reference over the whole walk. The
// walk is depth-first, so early siblings can use up what later ones need: with a budget of 3 and
// two children, a first child that has two children of its own takes all 3, and the second child
// is left out. A node at the depth limit is still read, but without its children.
std::vector<AxNode> Reader::read_children(const ax::AxElement& element, std::uint32_t depth, std::uint32_t limit,
                                          std::size_t& budget, bool include_frames, bool keep_handles) {
  std::vector<AxNode> out;
  if (depth >= limit || budget == 0) return out;
  auto children = ax::ax_get_element_array(*env_.elements, element, "AXChildren", budget);
  for (auto& child : children) {
    if (budget == 0) break;
    --budget;
    AxNode node = read_node(child, depth + 1, limit, budget, include_frames, keep_handles);
    // The element is moved into the handle only after read_node has finished with it; moved
    // earlier, the walk below it would have nothing to read.
    if (keep_handles) node.handle = SubtreeHandle{std::make_shared<ax::AxElement>(std::move(child))};
    out.push_back(std::move(node));
  }
  return out;
}

// The title only has to occur somewhere in the window's title, in either case: "standup" matches
// "Team Standup - Call". A window without a readable title does not match.
bool Reader::window_title_matches(const ax::AxElement& window, const std::string& title) {
  auto read = ax::ax_get_string(*env_.elements, window, "AXTitle");
  return read && text::to_lower(*read).find(text::to_lower(title)) != std::string::npos;
}

bool Reader::window_is_minimized(const ax::AxElement& window) {
  return ax::ax_get_bool(*env_.elements, window, "AXMinimized");
}

std::optional<std::string> Reader::web_area_url(const ax::AxElement& element) {
  if (ax::ax_get_string(*env_.elements, element, "AXRole") != "AXWebArea") return std::nullopt;
  return ax::ax_get_url(*env_.elements, element, "AXURL");
}

// Judges a window by the address of the first web area that has one, looked for in the window
// itself and then breadth-first below it, so that a shallow page is met before deeply nested ones.
// Without fragments there is nothing to compare with, and every window counts as a meeting.
WindowClass Reader::classify_window(const ax::AxElement& window, const std::vector<std::string>& fragments) {
  if (fragments.empty()) return WindowClass::Meeting;
  std::optional<std::string> url = web_area_url(window);
  if (!url) {
    std::deque<std::pair<ax::AxElement, std::uint32_t>> queue;
    for (auto& child : ax::ax_get_element_array(*env_.elements, window, "AXChildren", kClassifyLimit)) {
      queue.emplace_back(std::move(child), 1);
    }
    std::size_t examined = 0;
    // Bounded because this runs per window before the actual walk: at most kClassifyLimit (300)
    // elements are examined, down to depth kClassifyDepth (12). None of this is charged to the
    // node budget.
    while (!queue.empty() && examined < kClassifyLimit) {
      // The pair is moved out before pop_front destroys the front entry.
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      ++examined;
      // A web area without an address does not end the search; its children are queued like those
      // of other elements.
      if ((url = web_area_url(element))) break;
      if (depth < kClassifyDepth) {
        // Keeps the queue itself within the limit: with 280 elements waiting, at most 20 more are
        // requested.
        const std::size_t room = queue.size() >= kClassifyLimit ? 0 : kClassifyLimit - queue.size();
        for (auto& child : ax::ax_get_element_array(*env_.elements, element, "AXChildren", room)) {
          queue.emplace_back(std::move(child), depth + 1);
        }
      }
    }
  }
  // No address is no proof against a meeting, so the window stays a candidate. The same goes for
  // "about:" pages, whose address says nothing about a site.
  if (!url) return WindowClass::Undecided;
  if (url->starts_with("about:")) return WindowClass::Undecided;
  for (const std::string& fragment : fragments) {
    if (url->find(fragment) != std::string::npos) return WindowClass::Meeting;
  }
  return WindowClass::NotMeeting;
}

// Builds a synthetic root whose children are the chosen windows. A target with a window title gets
// the first match, a web target gets its windows filtered by address, and other targets, or a
// title without a match, get the whole application. All windows share one budget, so those read
// first are the most complete.
ScanOutcome Reader::scan() {
  const auto started = std::chrono::steady_clock::now();
  std::size_t budget = kNodeBudget;
  // Captures the budget by reference, so each return path records what was used up to that moment,
  // early failures included.
  auto finish = [&](ScanOutcome outcome) {
    add_stats(budget, started);
    return outcome;
  };
  if (!env_.trust->is_trusted()) return finish(ScanOutcome::permission_denied());
  if (!resolve_pid()) return finish(ScanOutcome::unavailable());
  const ax::AxElement* app = application();
  if (app == nullptr) return finish(ScanOutcome::unavailable());
  if (target_.web_content) switch_on(*app);
  const std::uint32_t limit = depth_limit();
  auto& elements = *env_.elements;
  std::vector<ax::AxElement> windows = ax::ax_get_element_array(elements, *app, "AXWindows");

  AxNode root;
  bool chosen = false;
  if (target_.window_title) {
    for (const auto& window : windows) {
      if (!window_title_matches(window, *target_.window_title)) continue;
      root.children.push_back(read_node(window, 0, limit, budget, false, false));
      chosen = true;
      break;
    }
  } else if (target_.web_content) {
    // Set before any window is judged: a web target never falls back to the whole application.
    // When no window qualifies, the outcome is a tree whose root has no children.
    chosen = true;
    std::optional<ax::AxElement> focused = ax::ax_get_element(elements, *app, "AXFocusedWindow");
    if (!focused) focused = ax::ax_get_element(elements, *app, "AXMainWindow");
    bool done = false;
    if (focused && !window_is_minimized(*focused)) {
      const WindowClass cls = classify_window(*focused, target_.url_fragments);
      if (cls != WindowClass::NotMeeting) root.children.push_back(read_node(*focused, 0, limit, budget, false, false));
      // Only a confirmed meeting in the focused window ends the search. An undecided one is read,
      // and the other windows are considered as well.
      done = cls == WindowClass::Meeting;
    }
    if (!done) {
      std::size_t skipped = 0;
      for (const auto& window : windows) {
        if (budget == 0) break;
        // The focused window was dealt with above; without this check it could be read a second
        // time.
        if (focused && elements.same_element(window, *focused)) continue;
        if (window_is_minimized(window)) continue;
        if (classify_window(window, target_.url_fragments) == WindowClass::NotMeeting) {
          ++skipped;
          continue;
        }
        root.children.push_back(read_node(window, 0, limit, budget, false, false));
      }
      if (skipped > 0) {
        log::debug(kTarget, "[diarization] browser window gate: {} window(s) skipped (confirmed non-meeting URL)",
                   skipped);
      }
    }
  }
  if (!chosen) {
    // The application's direct children come first, and the windows then get what is left of the
    // budget.
    root.children = read_children(*app, 0, limit, budget, false, false);
    for (const auto& window : windows) {
      if (budget == 0) break;
      root.children.push_back(read_node(window, 0, limit, budget, false, false));
    }
  }
  // The log walks the snapshot several times, so it is skipped unless debug output is on.
  if (target_.web_content && log::enabled(kTarget, log::Level::Debug)) log_web_scan(root);
  windows.clear();
  return finish(ScanOutcome::of(std::move(root)));
}

void Reader::log_web_scan(const AxNode& root) const {
  const std::string label = matched_name_.value_or("browser");
  const auto& marker = target_.dom_marker_class;
  const std::string marker_text = marker ? fmt::format("Some(\"{}\")", *marker) : std::string("None");
  const bool seen = marker_seen(root, marker);
  log::debug(kTarget, "[diarization] {} web scan: {} nodes, max_depth={}, grid_marker({}) seen={}", label,
             node_count(root), max_depth(root), marker_text, seen);
  // marker_seen is false for a missing marker, so from here on *marker is known to hold a value.
  if (!seen) return;
  std::string tabs;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const AxNode* area = first_web_area(root.children[i]);
    const std::size_t k = area ? node_count(*area) : 0;
    // Only the site is logged, which keeps paths and queries, where a meeting's code may stand,
    // out of the log.
    const std::string site = area && area->url ? site_of(*area->url) : std::string("-");
    if (!tabs.empty()) tabs += ' ';
    tabs += fmt::format("[{}: nodes={} {}]", i, k, site);
  }
  log::debug(kTarget, "[diarization] {} browser windows (0=focused): {}", label, tabs);
  std::size_t count = 0;
  std::size_t deepest = 0;
  std::size_t richest = 0;
  std::size_t named = 0;
  std::size_t named_total = 0;
  // Depth-first with depths.
  std::vector<std::pair<const AxNode*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (has_label(*node)) ++named_total;
    if (std::find(node->dom_classes.begin(), node->dom_classes.end(), *marker) != node->dom_classes.end()) {
      ++count;
      deepest = std::max(deepest, depth);
      // Leaves out the marked node itself, while the count of named nodes below includes it when
      // it has a label. The two maxima are taken separately: tiles with 12 descendants and 2
      // names, and with 5 and 4, are reported as 12 and 4.
      richest = std::max(richest, node_count(*node) - 1);
      std::size_t k = 0;
      for_each_node(*node, [&](const AxNode& n) { k += has_label(n) ? 1 : 0; });
      named = std::max(named, k);
    }
    // Pushed in reverse so that the first child is taken from the stack first.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
  if (count == 0) return;
  log::debug(kTarget,
             "[diarization] {} grid anatomy: marker({}) x{} deepest_at={}, richest tile descendants={} named={}; "
             "surface named_total={}",
             label, marker_text, count, deepest, richest, named, named_total);
}

// Works on the element in the handle alone, without resolving the process again. Budget and depth
// start afresh at that element, so a subtree can be read deeper than the scan that yielded its
// handle. An empty handle gives Unavailable.
ScanOutcome Reader::get_subtree(SubtreeHandle handle, bool include_frames, bool keep_handles) {
  const auto started = std::chrono::steady_clock::now();
  std::size_t budget = kNodeBudget;
  if (!env_.trust->is_trusted()) {
    add_stats(budget, started);
    return ScanOutcome::permission_denied();
  }
  ScanOutcome out = ScanOutcome::unavailable();
  if (handle.element) {
    out = ScanOutcome::of(read_node(*handle.element, 0, depth_limit(), budget, include_frames, keep_handles));
  }
  // Drops this call's share before returning; the element itself lives on while other copies of
  // the handle exist.
  handle.element.reset();
  add_stats(budget, started);
  return out;
}

// Searches in breadth-first order, so a match nearer to a window is found before a deeper one.
// Running out of budget gives the same empty result as finding nothing.
std::optional<AxNode> Reader::find_node(bool include_frames, bool keep_handles, bool read_full_subtree,
                                        const NodePredicate& predicate) {
  const auto started = std::chrono::steady_clock::now();
  std::size_t budget = kNodeBudget;
  auto finish = [&](std::optional<AxNode> found) {
    add_stats(budget, started);
    return found;
  };
  if (!env_.trust->is_trusted() || !resolve_pid()) return finish(std::nullopt);
  const ax::AxElement* app = application();
  if (app == nullptr) return finish(std::nullopt);
  if (target_.web_content) switch_on(*app);
  const std::uint32_t limit = depth_limit();
  auto& elements = *env_.elements;
  std::vector<ax::AxElement> windows = ax::ax_get_element_array(elements, *app, "AXWindows");

  std::vector<ax::AxElement> roots;
  bool fallback = false;
  if (target_.window_title) {
    for (auto& window : windows) {
      if (window_title_matches(window, *target_.window_title)) {
        roots.push_back(std::move(window));
        break;
      }
    }
    // A title that matches no window widens the search to the whole application, as in scan.
    fallback = roots.empty();
  } else if (!target_.web_content) {
    fallback = true;
  } else {
    std::optional<ax::AxElement> focused = ax::ax_get_element(elements, *app, "AXFocusedWindow");
    if (!focused) focused = ax::ax_get_element(elements, *app, "AXMainWindow");
    const bool focused_shown = focused && !window_is_minimized(*focused);
    // A confirmed meeting in the focused window becomes the only root, which spares the
    // classification of the other windows.
    if (focused_shown && classify_window(*focused, target_.url_fragments) == WindowClass::Meeting) {
      roots.push_back(std::move(*focused));
    } else {
      for (auto& window : windows) {
        if (focused && elements.same_element(window, *focused)) continue;
        if (window_is_minimized(window)) continue;
        if (classify_window(window, target_.url_fragments) == WindowClass::NotMeeting) continue;
        roots.push_back(std::move(window));
      }
      if (focused_shown) roots.insert(roots.begin(), std::move(*focused));
    }
  }
  if (fallback) {
    roots = ax::ax_get_element_array(elements, *app, "AXChildren", budget);
    for (auto& window : windows) roots.push_back(std::move(window));
  }

  // One candidate waiting in the queue. Its own fields were read when it was queued; its children
  // are read when its turn comes.
  struct Entry {
    AxNode node;
    std::shared_ptr<ax::AxElement> element;
    std::uint32_t depth;
  };
  std::deque<Entry> queue;
  for (auto& root : roots) {
    AxAttributes attributes(elements, root);
    AxNode node = node_fields_from(attributes, include_frames);
    queue.push_back(Entry{std::move(node), std::make_shared<ax::AxElement>(std::move(root)), 0});
  }
  roots.clear();
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    if (budget == 0) return finish(std::nullopt);
    // An element costs one unit as a child and another when it leaves the queue: a root with three
    // children uses 4 units, and the first of those children then uses 1 more before its own
    // children are counted.
    --budget;
    // The direct children are read once and their elements kept: the entry
    // queued for a child always names the element its snapshot came from,
    // however the client's interface changed in between.
    std::vector<std::shared_ptr<ax::AxElement>> child_elements;
    // With nothing left the candidate is still put to the predicate, only without children.
    if (budget > 0) {
      auto children = ax::ax_get_element_array(elements, *entry.element, "AXChildren", budget);
      for (auto& child : children) {
        if (budget == 0) break;
        --budget;
        AxAttributes attributes(elements, child);
        AxNode node = node_fields_from(attributes, include_frames);
        auto shared = std::make_shared<ax::AxElement>(std::move(child));
        if (keep_handles) node.handle = SubtreeHandle{shared};
        // This list and child_elements grow in step; the queueing below relies on equal indexes
        // naming the same child.
        entry.node.children.push_back(std::move(node));
        child_elements.push_back(std::move(shared));
      }
    }
    if (predicate(entry.node)) {
      if (read_full_subtree) {
        // Replaces the direct children with a complete read, charged to what is left of the same
        // budget. Passing the entry's depth makes the limit count from the search root, not from
        // the match.
        entry.node.children = read_children(*entry.element, entry.depth, limit, budget, include_frames, keep_handles);
      }
      // The match gets its own handle here because the one it had as a child was dropped when it
      // was queued.
      if (keep_handles) entry.node.handle = SubtreeHandle{entry.element};
      return finish(std::move(entry.node));
    }
    // Candidates at the depth limit are tested but not expanded.
    if (entry.depth < limit) {
      for (std::size_t i = 0; i < child_elements.size(); ++i) {
        // The child moves on with the fields already read, so queueing it needs no second read of
        // them.
        AxNode child = std::move(entry.node.children[i]);
        child.handle.reset();
        queue.push_back(Entry{std::move(child), std::move(child_elements[i]), entry.depth + 1});
      }
    }
  }
  return finish(std::nullopt);
}

// Copies the totals before clearing them, so each node and each stretch of time is reported once.
WalkStats Reader::take_walk_stats() {
  WalkStats stats{nodes_, duration_};
  nodes_ = 0;
  duration_ = std::chrono::nanoseconds{0};
  return stats;
}

// Stops at the first match. Without a marker class the answer is false, not "unknown".
bool marker_seen(const AxNode& snapshot, const std::optional<std::string>& marker_class) {
  if (!marker_class) return false;
  AxNodeIter it(snapshot);
  while (const AxNode* node = it.next()) {
    if (std::find(node->dom_classes.begin(), node->dom_classes.end(), *marker_class) != node->dom_classes.end()) {
      return true;
    }
  }
  return false;
}

namespace {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold environment_mutex for as long as they use the reference. As a function-local
// static it is constructed on first use, whatever the order in which other globals are
// initialised.
std::optional<ReaderEnvironment>& installed_environment() {
  static std::optional<ReaderEnvironment> environment;
  return environment;
}

}  // namespace

// The factory keeps its own copy of the environment, so a later set_default_reader_environment
// does not affect its readers. They all share the objects behind its pointers.
ReaderFactory reader_factory(ReaderEnvironment environment) {
  return [environment = std::move(environment)](const ClientTarget& target) -> std::unique_ptr<AccessibilityReader> {
    return std::make_unique<Reader>(target, environment);
  };
}

// Affects only readers made afterwards; existing ones keep the environment they were built with.
void set_default_reader_environment(ReaderEnvironment environment) {
  std::lock_guard lock(environment_mutex());
  installed_environment() = std::move(environment);
}

ReaderEnvironment default_reader_environment() {
  std::lock_guard lock(environment_mutex());
  auto& installed = installed_environment();
  // Built on first use and then kept, so the scenario is looked up once, and later calls return
  // the same shared objects. The lock is held throughout, which stops two first callers from
  // building two environments.
  if (!installed) {
    // The simulated machine of a scenario file holds the clients' windows.
    if (auto scenario = platform::scenario::scenario_from_environment()) {
      installed = ReaderEnvironment{scenario->elements(), scenario->listed_processes(), scenario->trust()};
      return *installed;
    }
    ReaderEnvironment environment;
    environment.elements = *ax::simulated_elements("{}");
    environment.processes = std::make_shared<ax::SystemProcessTable>();
    environment.trust = std::make_shared<ax::SimulatedAccessibilityTrust>();
    installed = std::move(environment);
  }
  return *installed;
}

std::unique_ptr<AccessibilityReader> reader_for(const ClientTarget& target) {
  return std::make_unique<Reader>(target, default_reader_environment());
}

}  // namespace palvren::diarization::accessibility
