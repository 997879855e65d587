#pragma once
// One in-app notification: its kind and one flat record of optional fields,
// as the producers build it, the service queues it and the notification page
// receives it; and the small records the page sends back.
//
// Written form: {"type": "<kind text>", "data": {twelve keys in a fixed order,
// absent values as null}}. Read form: the object form or the positional
// array form [type, data]; keys given twice fail, unknown keys are ignored.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/datetime.hpp"
#include "apis/json_reader.hpp"
#include "apis/user_event_group.hpp"

namespace palvren::notifications {

// Declaration order is also the sort order.
enum class NotificationType : std::uint8_t {
  MeetingDetected,
  ReportReady,
  JoinAndStartMeeting,
  MeetingEndDetected,
  NoMicrophoneDetected,
};

// "meeting-detected", "report-ready", "join-and-start-meeting",
// "meeting-end-detected", "no-microphone-detected" (the JSON and display
// text).
std::string_view notification_type_text(NotificationType type);
// The variant name: "MeetingDetected", ...
std::string_view notification_type_debug(NotificationType type);
// Reads the JSON text or the form {"<text>": null}; other values fail listing
// the five texts.
apis::ReadResult<NotificationType> read_notification_type(const apis::Json& value, const apis::ReadContext& ctx);

struct InteractiveNotificationPayloadData {
  std::optional<std::string> id;
  std::optional<std::string> meeting_name;
  std::optional<std::string> platform;
  std::optional<std::string> platform_display_name;
  std::optional<std::string> detected_platform;
  std::optional<std::string> start_time_iso;
  std::optional<std::string> end_time_iso;
  std::optional<bool> opt_in;
  std::optional<std::vector<std::optional<std::string>>> meeting_links;
  std::optional<std::string> detached_app;
  std::optional<apis::UserEventGroup> user_event_group;
  bool is_current_recording_active = false;
  // When the service queued it; never written or read.
  std::optional<apis::UtcTime> queued_at;
  // A meeting-detected card's application as its setting names it (the
  // slug, or an unlisted application's lower-cased bundle id); never
  // written or read: the page names the card, not the application.
  std::optional<std::string> detection_key;

  bool operator==(const InteractiveNotificationPayloadData&) const = default;

  apis::Json to_json() const;
  static apis::ReadResult<InteractiveNotificationPayloadData> read(const apis::Json& value,
                                                                 const apis::ReadContext& ctx);
  // "InteractiveNotificationPayloadData { id: Some(\"x\"), ..., queued_at: None }".
  // `with_links` false leaves meeting_links and the event group's links out
  // (join links carry passcodes).
  std::string debug_string(bool with_links = true) const;
};

struct InteractiveNotificationPayload {
  NotificationType notification_type = NotificationType::MeetingDetected;
  InteractiveNotificationPayloadData data;

  bool operator==(const InteractiveNotificationPayload&) const = default;

  // {"type", "data"}: also the payload of the notification page's events.
  apis::Json to_json() const;
  static apis::ReadResult<InteractiveNotificationPayload> read(const apis::Json& value, const apis::ReadContext& ctx);
  std::string debug_string(bool with_links = true) const;
};

// "notification_ui_ready": the page's view is ready, with its measured size.
struct UiReadyEventPayload {
  std::string id;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static apis::ReadResult<UiReadyEventPayload> read(const apis::Json& value, const apis::ReadContext& ctx);
};

// "notification_resize": the page asks for this size.
struct ResizePayload {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static apis::ReadResult<ResizePayload> read(const apis::Json& value, const apis::ReadContext& ctx);
};

// "disable_meeting_detection": the page's "Don't detect" on the card `id`.
struct CardEventPayload {
  std::string id;
  static apis::ReadResult<CardEventPayload> read(const apis::Json& value, const apis::ReadContext& ctx);
};

// Reads a page-event record from the event's payload: a JSON text (parsed
// strictly, duplicates noted) or an already parsed value.
template <class T>
apis::ReadResult<T> read_page_payload(const nlohmann::json& payload) {
  if (payload.is_string()) return apis::read_document<T>(payload.get<std::string>(), &T::read);
  return apis::read_value<T>(payload, &T::read);
}

// Whether the current payload (when given) or a queued one is a
// meeting-detected notification whose detected_platform equals `app_id`
// byte for byte.
bool has_pending_meeting_detected(const std::optional<InteractiveNotificationPayload>& current,
                                  const std::deque<InteractiveNotificationPayload>& queue, std::string_view app_id);

// The id by which the notification page names the card of `payload`: its
// data's id, else its kind text.
std::string card_id(const InteractiveNotificationPayload& payload);

// RFC 3339 in UTC with the offset written "+00:00" and, when `fraction`,
// nine fractional digits.
std::string rfc3339_utc(apis::UtcTime time, bool fraction);

}  // namespace palvren::notifications
