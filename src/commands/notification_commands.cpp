/*
 * Adds three async commands whose coroutines pass their arguments to NotificationService, await it
 * and turn the outcome into a null reply or an error text.
 */
#include "commands/notification_commands.hpp"

#include <fmt/format.h>

#include "notifications/notification_service.hpp"

namespace palvren::commands {
namespace {

using notifications::InteractiveNotificationPayload;
using notifications::NotificationService;

Reply answer(const notifications::NotificationResult& result) {
  if (!result) return fail(result.error());
  return ok();
}

// The coroutine holds its own shared pointer, so the service outlives the await even if the app
// lets go of it.
rt::Task<Reply> show_notification(std::shared_ptr<NotificationService> service, InteractiveNotificationPayload payload) {
  co_return answer(co_await service->show_interactive(std::move(payload)));
}

// A missing or null "source" arrives as an empty optional and is passed on as such; the service
// decides what that covers.
rt::Task<Reply> dismiss_notification(std::shared_ptr<NotificationService> service, std::optional<std::string> source) {
  co_return answer(co_await service->dismiss_interactive(std::move(source)));
}

// Pages send the id under the key "notificationId"; width and height share a type, so only their
// order keeps them apart.
rt::Task<Reply> resize_notification(std::shared_ptr<NotificationService> service, std::string id, std::uint32_t width,
                                    std::uint32_t height) {
  co_return answer(co_await service->resize_interactive(std::move(id), width, height));
}

}  // namespace

tl::expected<void, std::string> register_notification_commands(CommandTable& table) {
  // The && chain stops at the first name already taken, leaving later commands unadded and earlier
  // ones in the table.
  const bool added =
      table.add_async("show_notification", kCallingPages, &show_notification,
                      service<NotificationService>("service"),
                      arg<InteractiveNotificationPayload>("payload")) &&
      table.add_async("dismiss_notification", kCallingPages, &dismiss_notification,
                      service<NotificationService>("service"), optional_arg<std::string>("source")) &&
      table.add_async("resize_notification", kCallingPages, &resize_notification,
                      service<NotificationService>("service"), arg<std::string>("notificationId"),
                      arg<std::uint32_t>("width"), arg<std::uint32_t>("height"));
  if (!added) return tl::unexpected(std::string("a notification command was registered twice"));
  return {};
}

}  // namespace palvren::commands
