#pragma once
// Tells the user once per session that the backend finished the report of
// a recent meeting: polls every 120 seconds while signed in, seeds (records
// without notifying) after a first poll or a gap of more than 240 seconds,
// skips the report the user is viewing and sessions handled in the last 24
// hours.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apis/datetime.hpp"
#include "apis/report_records.hpp"
#include "services/background/background_service.hpp"
#include "shell/app.hpp"

namespace palvren::auth {
class AuthManager;
}
namespace palvren::notifications {
class NotificationService;
}
namespace palvren::services::palvren_api {
class PalvrenApiClient;
}

namespace palvren::services::background_services {

using UtcClock = std::function<apis::UtcTime()>;

// The cells the tick and the page listeners share; they live as long as the
// checker (across sign-out and sign-in) and are never stored.
struct ReportReadyCells {
  std::mutex notified_mutex;
  std::map<std::string, apis::UtcTime> notified_sessions;
  std::mutex poll_mutex;
  std::optional<apis::UtcTime> last_poll_at;
  std::mutex viewing_mutex;
  std::optional<std::string> viewing_session_id;
};

class ReportReadyChecker final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 120;
  // Registers "viewing-report" and "viewed-completed-report" (for the life
  // of the process).
  static std::shared_ptr<ReportReadyChecker> create(shell::App app, UtcClock utc_now = {});

  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

  // One tick; the error text of a failed poll.
  rt::Task<tl::expected<void, std::string>> check_report_ready(
      std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<palvren_api::PalvrenApiClient> api,
      std::shared_ptr<notifications::NotificationService> notifications);

  const std::shared_ptr<ReportReadyCells>& cells() const { return cells_; }

  ReportReadyChecker(shell::App app, UtcClock utc_now);

 private:
  shell::App app_;
  UtcClock utc_now_;
  std::shared_ptr<ReportReadyCells> cells_ = std::make_shared<ReportReadyCells>();
};

// Drops the entries recorded at or before `now` minus 24 hours.
void evict_stale_entries(ReportReadyCells& cells, apis::UtcTime now);

}  // namespace palvren::services::background_services
