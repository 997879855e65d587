#include "notifications/notification_service.hpp"

#include "logging/log.hpp"

namespace palvren::notifications {
namespace {

constexpr const char* kTarget = "palvren_desktop::notifications";
// Indexed by NotificationType, so the order must match the enum: a new type needs its text at the
// same position, or both writing and reading pick the wrong type.
constexpr std::string_view kTypeTexts[] = {"meeting-detected", "report-ready", "join-and-start-meeting",
                                          "meeting-end-detected", "no-microphone-detected"};

NotificationResult not_available() { return tl::unexpected(std::string(kNotAvailable)); }

}  // namespace

// There is no range check, so the value must be one of the enum's own, with a text in the table.
std::string_view notification_type_text(NotificationType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }

// The id sits inside data, not beside it; a missing id and one that is not a string, such as 7,
// both give nullopt.
std::optional<std::string> InteractiveNotificationPayload::id() const {
  if (auto it = data.find("id"); it != data.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The counterpart of read, for example {"type": "report-ready", "data": {"id": "a"}}.
nlohmann::json InteractiveNotificationPayload::to_json() const {
  return {{"type", std::string(notification_type_text(type))}, {"data", data}};
}

apis::ReadResult<InteractiveNotificationPayload> InteractiveNotificationPayload::read(const apis::Json& value,
                                                                                    const apis::ReadContext& ctx) {
  auto reader = apis::RecordReader::open(value, "InteractiveNotificationPayload", ctx, {{{"type"}}, {{"data"}}});
  if (!reader) return tl::unexpected(std::move(reader.error()));
  std::size_t type = 0;
  apis::Json data;
  const std::vector<std::string_view> texts(std::begin(kTypeTexts), std::end(kTypeTexts));
  // Yields the position in the table, so "report-ready" is read as 1.
  reader->required<std::size_t>("type", type, [&](const apis::Json& v, const apis::ReadContext& c) {
    return apis::read_enum_index(v, c, "NotificationType", texts);
  });
  reader->required<apis::Json>("data", data, [](const apis::Json& v, const apis::ReadContext& c) -> apis::ReadResult<apis::Json> {
    // Only the outer shape is checked: data must be an object, but its members are left to whoever
    // uses them.
    if (!v.is_object()) return tl::unexpected(apis::invalid_type(v, "struct InteractiveNotificationPayloadData", c));
    return v;
  });
  // The results of the two reads above are not looked at one by one; the outcome is checked here,
  // before type and data are used.
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  InteractiveNotificationPayload out;
  out.type = static_cast<NotificationType>(type);
  // Goes through text to get from the reader's JSON type to the one the payload stores.
  out.data = nlohmann::json::parse(data.dump());
  return out;
}

rt::Task<NotificationResult> LoggingNotificationService::show_report_ready_notification(std::string session_id,
                                                                                       std::string /*title*/) {
  log::info(kTarget, "[notifications] report-ready (session_id={}): not shown", session_id);
  co_return not_available();
}

// Nothing is queued, yet this succeeds, as the interface says that queueing never fails.
rt::Task<NotificationResult> LoggingNotificationService::queue_notifications_for_upcoming_events(
    std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point /*now*/) {
  log::info(kTarget, "[notifications] join-and-start-meeting for {} upcoming events: none queued", events.size());
  co_return NotificationResult{};
}

// The id is logged as "none" when the payload has no string id; the caller gets the error.
rt::Task<NotificationResult> LoggingNotificationService::show_interactive(InteractiveNotificationPayload payload) {
  log::info(kTarget, "[notifications] {} (id={}): not shown", notification_type_text(payload.type),
            payload.id().value_or("none"));
  co_return not_available();
}

rt::Task<NotificationResult> LoggingNotificationService::resize_interactive(std::string id, std::uint32_t width,
                                                                           std::uint32_t height) {
  log::info(kTarget, "[notifications] resize_interactive: id={} {}x{}: no notification shown", id, width, height);
  co_return NotificationResult{};
}

// The source only serves the log, and having nothing to dismiss counts as success.
rt::Task<NotificationResult> LoggingNotificationService::dismiss_interactive(std::optional<std::string> source) {
  log::info(kTarget, "[notifications] dismiss_interactive (source={}): no notification shown", source.value_or("none"));
  co_return NotificationResult{};
}

rt::Task<NotificationResult> LoggingNotificationService::show_no_microphone_detected_notification() {
  log::info(kTarget, "[notifications] no-microphone-detected: not shown");
  co_return not_available();
}

}  // namespace palvren::notifications
