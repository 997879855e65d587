#pragma once
// Events between native code and the pages of the webviews.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace palvren::shell {

// Who sent an event: native code, or the page of the webview with this label.
// Listeners that act on security-relevant events check is_native().
struct EventSource {
  std::optional<std::string> webview_label;  // nullopt: native code

  static EventSource native() { return {}; }
  static EventSource webview(std::string label) { return {std::move(label)}; }
  bool is_native() const { return !webview_label.has_value(); }
  bool operator==(const EventSource&) const = default;
};

using ListenerId = std::uint64_t;

// The JSON of event payloads, command arguments and replies. Objects keep
// their members in the order they were built (or, from a page, written), and
// a page receives them in that order.
using Json = nlohmann::ordered_json;

struct Event {
  std::string name;
  Json payload;  // null when the event has none
  EventSource source;
  // Set when the event was sent to one window label (emit_to); nullopt when
  // sent to every target.
  std::optional<std::string> target;
  ListenerId listener = 0;  // the listener this delivery is for
};

// Native listeners run synchronously on the emitting thread, in registration
// order. They must not block; long work is spawned or posted.
using EventHandler = std::function<void(const Event&)>;

// Event names are non-empty and made of alphanumerics, '-', '/', ':', '_'
// (the page API refuses others); spaces are allowed for the few legacy names
// the web interface listens to.
bool is_valid_event_name(std::string_view name);

}  // namespace palvren::shell
