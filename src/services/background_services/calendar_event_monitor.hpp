#pragma once
// Every 60 seconds while signed in: the calendar meetings of the next ten
// minutes that start within 660 seconds and have not ended go to the
// notification service, which schedules each join-and-start notice once.

#include <memory>
#include <vector>

#include "apis/user_event_group.hpp"
#include "services/background/background_service.hpp"
#include "services/background_services/report_ready_checker.hpp"
#include "shell/app.hpp"

namespace palvren::services::background_services {

class CalendarEventMonitor final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 60;
  explicit CalendarEventMonitor(shell::App app, UtcClock utc_now = {});

  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

  rt::Task<tl::expected<void, std::string>> check_calendar_events(
      std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<palvren_api::PalvrenApiClient> api,
      std::shared_ptr<notifications::NotificationService> notifications);

 private:
  shell::App app_;
  UtcClock utc_now_;
};

// The meetings whose start lies 0 to 659 whole seconds (truncated) from
// `now` and whose end lies after it, in their order.
std::vector<apis::UserEventGroup> filter_upcoming(const std::vector<apis::UserEventGroup>& events, apis::UtcTime now);

}  // namespace palvren::services::background_services
