#pragma once
// The notification pages' way to the main window: "open_main_window_and_emit_event"
// brings the main window forward and passes one event on to its page.
//
// Only the notification panel's page (or native code) may use it, and only
// for the main-page events the notification pages need
// (kProxiedMainEvents); anything else is refused with a warning naming the
// sender and the event.

#include <array>
#include <string>
#include <string_view>

#include "apis/json_reader.hpp"
#include "shell/app.hpp"
#include "shell/event.hpp"

namespace palvren::services::window {

struct ProxyPayload {
  std::string event;
  nlohmann::json data;  // null when absent
  static apis::ReadResult<ProxyPayload> read(const apis::Json& value, const apis::ReadContext& ctx);
};

inline constexpr const char* kNotificationLabel = "notification";

// The events of the main page that a notification may ask for.
inline constexpr std::array<std::string_view, 5> kProxiedMainEvents = {
    "external-start-recording", "external-stop-recording", "navigate-to-home", "open-desktop-page",
    "open-desktop-settings"};

// Native code, or the page of the webview `label`.
bool sent_by_native_or(const shell::Event& event, std::string_view label);
// The sender for log lines: "native" or the webview's label.
std::string sender_name(const shell::EventSource& source);
// The payload as received: a JSON text as it is, any other value dumped.
std::string raw_payload_text(const nlohmann::json& payload);

void install_open_main_window_and_emit_event_listener(const shell::App& app);

}  // namespace palvren::services::window
