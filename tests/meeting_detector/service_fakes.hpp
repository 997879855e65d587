/*
 * Writes down the calls that the code under test makes to its services, so that a test can compare
 * them afterwards. The three fakes share one Recorded, which the test creates, passes to each
 * constructor and reads back. Recording happens under its mutex because calls may come from
 * detector or runtime threads; a test reading while those still run takes the same lock. Methods
 * with nothing to record finish at once with a default result or do nothing.
 */
#pragma once
// Recording stand-ins for the services the manager and the release monitor
// call: notifications, usage events and settings.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting_detection/tracked_applications.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "shared/app_settings.hpp"

namespace palvren::meeting_detector {

namespace notif = notifications;
using T = meeting_detection::TrackedApplications;

struct Recorded {
  std::mutex mutex;
  // One entry per announced meeting, as "slug|name|id".
  std::vector<std::string> calls;
  std::vector<notif::InteractiveNotificationPayload> interactive;
  std::vector<std::pair<std::string, nlohmann::json>> usage;
  std::vector<shared::KnownMeetingApp> known;
  // Optional hook, read without the mutex, so it has to be set before the fakes are in use.
  std::function<void()> on_meeting_detected;
};

class FakeNotifications final : public notif::NotificationService {
 public:
  explicit FakeNotifications(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  bool has_current_notification() override { return false; }
  bool should_show_current() override { return false; }
  rt::Task<notif::NotificationResult> queue_notifications_for_upcoming_events(
      std::vector<apis::UserEventGroup>, std::chrono::system_clock::time_point) override {
    co_return notif::NotificationResult{};
  }
  rt::Task<notif::NotificationResult> show_meeting_detected_notification(T app, std::optional<std::string> name,
                                                                        std::optional<std::string> id) override {
    // Runs before the lock is taken: the hook may then lock the mutex itself, which would deadlock
    // otherwise. While it runs, the call is not yet in the list.
    if (r_->on_meeting_detected) r_->on_meeting_detected();
    // The coroutine does not suspend between here and its co_return, so the guard is released on
    // the thread that took it.
    std::lock_guard lock(r_->mutex);
    // A missing name or id is written as a dash: Zoom with neither gives "zoom|-|-".
    r_->calls.push_back(std::string(meeting_detection::slug(app)) + "|" + name.value_or("-") + "|" + id.value_or("-"));
    co_return notif::NotificationResult{};
  }
  rt::Task<notif::NotificationResult> show_interactive(notif::InteractiveNotificationPayload payload) override {
    std::lock_guard lock(r_->mutex);
    r_->interactive.push_back(std::move(payload));
    co_return notif::NotificationResult{};
  }
  rt::Task<notif::NotificationResult> dismiss_interactive(std::optional<std::string>) override {
    co_return notif::NotificationResult{};
  }
  rt::Task<notif::NotificationResult> resize_interactive(std::string, std::uint32_t, std::uint32_t) override {
    co_return notif::NotificationResult{};
  }
  notif::NotificationResult emit_interactive_payload() override { return {}; }
  void handle_router_ready() override {}
  rt::Task<notif::NotificationResult> show_report_ready_notification(std::string, std::string) override {
    co_return notif::NotificationResult{};
  }
  rt::Task<notif::NotificationResult> show_no_microphone_detected_notification() override {
    co_return notif::NotificationResult{};
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class FakeUsage final : public mixpanel::MixpanelService {
 public:
  explicit FakeUsage(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    std::lock_guard lock(r_->mutex);
    // Checked inside the fake, so a wrongly tagged event fails whichever test caused it, with no
    // check of its own.
    EXPECT_EQ(event.tags, (std::vector<mixpanel::MixpanelEventTag>{mixpanel::MixpanelEventTag::Automation,
                                                                    mixpanel::MixpanelEventTag::Shell}));
    // The key order has to be checked at this point: ordered_json keeps the order of insertion,
    // while the conversion to plain json below sorts the keys and loses it. An event without
    // properties skips the check.
    if (event.name == "desktop_meeting_detected" && properties && !properties->empty()) {
      EXPECT_EQ(properties->begin().key(), "platform");
    }
    // Absent properties are stored as a JSON null, so each event still gets its entry.
    r_->usage.emplace_back(std::string(event.name), nlohmann::json(properties.value_or(nullptr)));
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}

 private:
  std::shared_ptr<Recorded> r_;
};

class FakeSettings final : public shared::AppSettingsService {
 public:
  explicit FakeSettings(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  tl::expected<shared::CombinedAppSettings, std::string> get_app_settings() override {
    shared::CombinedAppSettings s;
    // The one setting a test controls; the rest keep their defaults.
    s.settings.meeting_end_detected_notifications = end_detected;
    return s;
  }
  tl::expected<void, std::string> record_known_meeting_app(shared::KnownMeetingApp app) override {
    std::lock_guard lock(r_->mutex);
    r_->known.push_back(std::move(app));
    return {};
  }
  // Public so that a test can switch it. It is read without the lock, so change it before other
  // threads ask for the settings.
  bool end_detected = true;

 private:
  std::shared_ptr<Recorded> r_;
};


}  // namespace palvren::meeting_detector
