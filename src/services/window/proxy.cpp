/*
 * Listens for one event from the notification page, checks who sent it and what it asks for, then
 * brings the main window forward and forwards the inner event to it. The checks run in a fixed
 * order: sender, payload shape, then the list of permitted event names. Nothing reaches the main
 * window until all three pass, and each refusal is logged.
 */
#include "services/window/proxy.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "shell/window_queries.hpp"

namespace palvren::services::window {
namespace {

constexpr const char* kTarget = "palvren_desktop::services::window";
constexpr const char* kTag = "app";
constexpr const char* kEvent = "open_main_window_and_emit_event";

apis::ReadResult<ProxyPayload> read_proxy(const nlohmann::json& payload) {
  // A string payload is taken as JSON text and parsed; any other value is read directly as the
  // record.
  if (payload.is_string()) return apis::read_document<ProxyPayload>(payload.get<std::string>(), &ProxyPayload::read);
  return apis::read_value<ProxyPayload>(payload, &ProxyPayload::read);
}

}  // namespace

apis::ReadResult<ProxyPayload> ProxyPayload::read(const apis::Json& value, const apis::ReadContext& ctx) {
  if (value.is_array()) {
    // The array form is matched by position, event first and data second, then read again through
    // this same function as a record.
    auto object = apis::sequence_as_record(value, "struct ProxyPayload", {"event", "data"});
    if (!object) return tl::unexpected(std::move(object.error()));
    return read(*object, ctx);
  }
  auto reader = apis::RecordReader::open(value, "ProxyPayload", ctx, {{{"event"}}, {{"data"}}});
  if (!reader) return tl::unexpected(std::move(reader.error()));
  ProxyPayload out;
  apis::Json data;
  reader->required<std::string>("event", out.event, apis::read_string);
  // An absent data field becomes null and is no error, whereas event is required.
  reader->with_default<apis::Json>("data", data, apis::read_any, apis::Json(nullptr));
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  // Goes through JSON text to get from the reader's value type to the nlohmann value that the
  // payload stores.
  out.data = nlohmann::json::parse(data.dump());
  return out;
}

bool sent_by_native_or(const shell::Event& event, std::string_view label) {
  // The native test must come first: the label is dereferenced only for events that come from a
  // webview.
  return event.source.is_native() || *event.source.webview_label == label;
}

std::string sender_name(const shell::EventSource& source) {
  return source.is_native() ? std::string("native") : *source.webview_label;
}

std::string raw_payload_text(const nlohmann::json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default handler would throw while a
  // log line is being built.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void install_open_main_window_and_emit_event_listener(const shell::App& app) {
  shell::App handle = app;
  app.listen(kEvent, [handle](const shell::Event& event) {
    // Checked before the payload is parsed, so a refused sender's data is never read.
    if (!sent_by_native_or(event, kNotificationLabel)) {
      log::warn(kTarget, "[{}] refused {} from {}", kTag, kEvent, sender_name(event.source));
      return;
    }
    log::info(kTarget, "open_main_window_and_emit_event: {}", event.listener);
    auto payload = read_proxy(event.payload);
    if (!payload) {
      log::warn(kTarget, "[{}] failed to parse ProxyPayload from open_main_window_and_emit_event: {} | raw={}", kTag,
                payload.error(), raw_payload_text(event.payload));
      return;
    }
    // Names must match a list entry exactly; the payload's data is passed on without inspection.
    if (std::find(kProxiedMainEvents.begin(), kProxiedMainEvents.end(), payload->event) == kProxiedMainEvents.end()) {
      log::warn(kTarget, "[{}] refused proxied event '{}' from {}", kTag, payload->event, sender_name(event.source));
      return;
    }
    (void)shell::try_post(handle, [handle] {
      handle.set_activation_policy(shell::ActivationPolicy::Regular);
      // Looked up when the task runs, so a main window that no longer exists is simply skipped.
      if (auto main = handle.get_webview_window("main")) {
        (void)main->show();
        (void)main->set_focus();
      }
    });
    // Emitting is not part of the posted task, and the result of posting is ignored, so the event
    // is forwarded even when the window could not be brought forward.
    if (!handle.emit_to("main", payload->event, payload->data)) {
      log::warn(kTarget, "[{}] failed forwarding proxied event '{}' to main: {}", kTag, payload->event,
                "the event could not be delivered");
    }
  });
}

}  // namespace palvren::services::window
