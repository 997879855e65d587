#pragma once
// Usage events as native code and the web interface report them.
//
// The registered MixpanelService stamps each event ("time", "online_status",
// "tags") and puts it on the bounded in-memory MixpanelEventQueue; the
// background service MixpanelQueueConsumer drains the queue every five
// seconds (at most 50 events a tick) into the analytics client. The direct
// path (track_mixpanel_event_directly) sends one event at once, for the
// update-check instance that has no queue. One switch turns usage events
// off: the setting "mixpanel_enabled", overridden by
// VITE_APP_DISABLE_MIXPANEL=true.
//
//   auto queue = std::make_shared<MixpanelEventQueue>(10'000);
//   auto service = std::make_shared<ShellMixpanelService>(queue, online, [app] { return is_mixpanel_enabled(app); });
//   track_mixpanel_event(app, native_event("desktop_hardware_snapshot"), properties);

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mixpanel/analytics_client.hpp"
#include "runtime/task.hpp"
#include "services/background/background_service.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"

namespace palvren::services::online_status {
class ManageOnlineStatus;
}

namespace palvren::mixpanel {

enum class MixpanelEventTag { Automation, Interaction, Shell, View };
std::string_view tag_name(MixpanelEventTag tag);
// The tag of a name written as above; nullopt for any other text.
std::optional<MixpanelEventTag> tag_from_name(std::string_view name);

// The constant definition of one native usage event.
struct MixpanelEvent {
  std::string_view name;
  std::vector<MixpanelEventTag> tags;
};

// Native definitions carry Automation then Shell.
inline MixpanelEvent native_event(std::string_view name) {
  return MixpanelEvent{name, {MixpanelEventTag::Automation, MixpanelEventTag::Shell}};
}

// One queued event; its properties keep their insertion order.
struct MixpanelPayload {
  std::string event_name;
  nlohmann::ordered_json properties;
};

// A bounded first-in-first-out queue of payloads. enqueue never waits; the
// receiving side is taken under receiver_mutex() for a whole drain.
class MixpanelEventQueue {
 public:
  // `capacity` must be greater than zero (0 counts as 1).
  explicit MixpanelEventQueue(std::size_t capacity);

  // Full: "Mixpanel queue full, dropping event" (Warn); closed: "Mixpanel
  // queue closed, dropping event" (Warn).
  void enqueue(MixpanelPayload payload);
  // The next payload without waiting; nullopt when empty.
  std::optional<MixpanelPayload> try_recv();
  // Ends the receiving side: later events are dropped as closed.
  void close();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::mutex& receiver_mutex() { return receiver_mutex_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<MixpanelPayload> items_;  // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
  std::mutex receiver_mutex_;
};

class MixpanelService {
 public:
  virtual ~MixpanelService() = default;
  // Queues a native event (properties: an object, or none). Never waits,
  // never fails towards the caller.
  virtual void track(const MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) = 0;
  // An event from the web interface, its name and properties unchanged.
  virtual void track_frontend_event(std::string event_name, std::optional<nlohmann::ordered_json> properties) = 0;
};

// The usage-event service of the full application. It also serves the
// settings repairs' UsageEventTracker.
class ShellMixpanelService final : public MixpanelService, public shared::UsageEventTracker {
 public:
  // `enabled` is asked at every enqueue: an event tracked while usage events
  // are off is dropped there, so it cannot go out after the user opts back
  // in. Null: always enabled (the consumer still applies the switch).
  ShellMixpanelService(std::shared_ptr<MixpanelEventQueue> queue,
                       std::shared_ptr<services::online_status::ManageOnlineStatus> online_status,
                       std::function<bool()> enabled = nullptr);

  void track(const MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override;
  void track_frontend_event(std::string event_name, std::optional<nlohmann::ordered_json> properties) override;
  void track(std::string name, std::vector<std::string> tags, std::optional<nlohmann::ordered_json> properties) override;

  // Stamps and enqueues: the caller's object (anything else counts as an
  // empty object), then "time", "online_status" and, when tags are given,
  // "tags".
  void enqueue_event(std::string event_name, std::optional<nlohmann::ordered_json> properties,
                     std::optional<std::vector<MixpanelEventTag>> tags);

  const std::shared_ptr<MixpanelEventQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<MixpanelEventQueue> queue_;
  std::shared_ptr<services::online_status::ManageOnlineStatus> online_status_;
  std::function<bool()> enabled_;
};

// Where the consumer hands events.
class MixpanelSink {
 public:
  virtual ~MixpanelSink() = default;
  // Returns at once; the delivery runs on its own.
  virtual void send(std::string event_name, nlohmann::ordered_json properties) = 0;
};

// Spawns one task per event that awaits the registered analytics client's
// track; success and failure are both discarded without a log line.
class ShellMixpanelSink final : public MixpanelSink {
 public:
  explicit ShellMixpanelSink(shell::App app) : app_(std::move(app)) {}
  void send(std::string event_name, nlohmann::ordered_json properties) override;

 private:
  shell::App app_;
};

// Moves at most `max_count` events from the queue to the sink. Enabled and
// offline: nothing leaves the queue. Disabled: the events are dropped.
// Returns how many events left the queue.
std::size_t drain_and_dispatch(MixpanelEventQueue& queue, bool online, MixpanelSink& sink, bool enabled,
                               std::size_t max_count);

inline constexpr std::size_t kQueueCapacity = 10'000;
inline constexpr std::size_t kEventsPerTick = 50;
inline constexpr std::uint64_t kConsumerPeriodSeconds = 5;

class MixpanelQueueConsumer final : public services::background::BackgroundService {
 public:
  MixpanelQueueConsumer(shell::App app, std::shared_ptr<MixpanelEventQueue> queue,
                        std::shared_ptr<services::online_status::ManageOnlineStatus> online_status);
  // A consumer with its own sink and switch (tests).
  MixpanelQueueConsumer(shell::App app, std::shared_ptr<MixpanelEventQueue> queue,
                        std::shared_ptr<services::online_status::ManageOnlineStatus> online_status,
                        std::shared_ptr<MixpanelSink> sink, std::function<bool()> enabled);

  // "mixpanel_queue_consumer", every 5 seconds.
  void start(std::shared_ptr<services::background::BackgroundService> self, services::background::StopFlag stop,
             std::shared_ptr<services::background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return false; }
  // One tick: the online flag, the switch, then one drain.
  void tick();

 private:
  shell::App app_;
  std::shared_ptr<MixpanelEventQueue> queue_;
  std::shared_ptr<services::online_status::ManageOnlineStatus> online_status_;
  std::shared_ptr<MixpanelSink> sink_;
  std::function<bool()> enabled_;
};

// The consumer over the registered queue and connectivity service, with the
// application's own sink and switch (what set-up hands the background-service
// manager). A missing queue or connectivity service ends the process.
std::shared_ptr<MixpanelQueueConsumer> make_mixpanel_queue_consumer(const shell::App& app);

// Registers `service` as the shared MixpanelService and, when it is one,
// as the UsageEventTracker.
void manage_mixpanel_service(const shell::App& app, std::shared_ptr<MixpanelService> service);

// VITE_APP_DISABLE_MIXPANEL equal to "true" exactly: false. Otherwise the
// "mixpanel_enabled" setting; no settings service or no settings: false.
bool is_mixpanel_enabled(const shell::App& app);

// Hands the event to the registered MixpanelService; without one logs
// "Mixpanel service unavailable, dropping event '{}'" at Warn.
void track_mixpanel_event(const shell::App& app, const MixpanelEvent& event, nlohmann::ordered_json properties);
// Sends at once, without the queue: "time" and "tags" are added, no
// "online_status". Disabled: "Mixpanel disabled, dropping direct event '{}'"
// (Info). The send runs as its own task, after register_app_version.
void track_mixpanel_event_directly(const shell::App& app, const MixpanelEvent& event,
                                   std::optional<nlohmann::ordered_json> properties);
// Registers the super property "App Version" with {"persistent": false}; a
// failure is logged at Warn.
rt::Task<void> register_app_version(shell::App app);

// Stores "mixpanel_enabled"; a store error is dropped.
void cmd_set_mixpanel_enabled(const shell::App& app, bool enabled);

// The caller's properties as an object (anything else: an empty one), in
// their key order.
nlohmann::ordered_json properties_object(std::optional<nlohmann::ordered_json> properties);
// Seconds since the Unix epoch, UTC.
std::int64_t unix_seconds_now();

}  // namespace palvren::mixpanel
