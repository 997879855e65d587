/*
 * Carries usage events from callers to the analytics client along two paths. On the queued path
 * the service stamps an event and puts it on a bounded queue, and a periodic consumer tick moves a
 * batch to the sink, which spawns a delivery task for each one. On the direct path an event skips
 * the queue and goes out in its own task once the app version has been registered. The enabled
 * switch is asked when an event is tracked and again at each tick, so events already waiting are
 * discarded if it is turned off in between.
 */
#include "mixpanel/mixpanel.hpp"

#include <chrono>
#include <cstdlib>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "services/online_status/online_status.hpp"

#include "palvren/deployment_settings.hpp"

namespace palvren::mixpanel {
namespace {

constexpr const char* kQueueTarget = "palvren_desktop::mixpanel::queue";
constexpr const char* kExtTarget = "mixpanel::mixpanel_ext";

nlohmann::ordered_json tags_json(const std::vector<MixpanelEventTag>& tags) {
  auto array = nlohmann::ordered_json::array();
  for (MixpanelEventTag tag : tags) array.push_back(std::string(tag_name(tag)));
  return array;
}

}  // namespace

std::string_view tag_name(MixpanelEventTag tag) {
  switch (tag) {
    case MixpanelEventTag::Automation: return "Automation";
    case MixpanelEventTag::Interaction: return "Interaction";
    case MixpanelEventTag::Shell: return "Shell";
    case MixpanelEventTag::View: return "View";
  }
  return "Automation";
}

// Compares against tag_name, so the two directions cannot disagree. The match is case-sensitive:
// "Shell" is found, "shell" is not.
std::optional<MixpanelEventTag> tag_from_name(std::string_view name) {
  for (auto tag : {MixpanelEventTag::Automation, MixpanelEventTag::Interaction, MixpanelEventTag::Shell,
                   MixpanelEventTag::View}) {
    if (tag_name(tag) == name) return tag;
  }
  return std::nullopt;
}

// The parameter is owned here, so the object can be moved out instead of copied.
nlohmann::ordered_json properties_object(std::optional<nlohmann::ordered_json> properties) {
  if (properties && properties->is_object()) return std::move(*properties);
  return nlohmann::ordered_json::object();
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- queue ---------------------------------------------------------------------

MixpanelEventQueue::MixpanelEventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void MixpanelEventQueue::enqueue(MixpanelPayload payload) {
  std::unique_lock lock(mutex_);
  // The lock is released before logging, so other threads using the queue do not wait for the log
  // write.
  if (closed_) {
    lock.unlock();
    log::warn(kQueueTarget, "Mixpanel queue closed, dropping event");
    return;
  }
  // The new event is the one dropped; those already waiting keep their places.
  if (items_.size() >= capacity_) {
    lock.unlock();
    log::warn(kQueueTarget, "Mixpanel queue full, dropping event");
    return;
  }
  items_.push_back(std::move(payload));
}

std::optional<MixpanelPayload> MixpanelEventQueue::try_recv() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  MixpanelPayload payload = std::move(items_.front());
  items_.pop_front();
  return payload;
}

// Events still waiting are discarded, not delivered. After this try_recv returns nullopt, which
// ends a drain in progress.
void MixpanelEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

std::size_t MixpanelEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// ---- service --------------------------------------------------------------------

ShellMixpanelService::ShellMixpanelService(std::shared_ptr<MixpanelEventQueue> queue,
                                           std::shared_ptr<services::online_status::ManageOnlineStatus> online_status,
                                           std::function<bool()> enabled)
    : queue_(std::move(queue)), online_status_(std::move(online_status)), enabled_(std::move(enabled)) {}

void ShellMixpanelService::enqueue_event(std::string event_name, std::optional<nlohmann::ordered_json> properties,
                                         std::optional<std::vector<MixpanelEventTag>> tags) {
  // Asked before any stamping, so a disabled event costs no queue space.
  if (enabled_ && !enabled_()) return;
  nlohmann::ordered_json object = properties_object(std::move(properties));
  // The stamps overwrite keys of the same name from the caller. They are taken now rather than at
  // delivery, because an event may wait in the queue while the machine is offline.
  object["time"] = unix_seconds_now();
  // Without a connectivity service the event is marked "Offline".
  object["online_status"] = online_status_ && online_status_->is_online() ? "Online" : "Offline";
  if (tags) object["tags"] = tags_json(*tags);
  queue_->enqueue(MixpanelPayload{std::move(event_name), std::move(object)});
}

void ShellMixpanelService::track(const MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) {
  enqueue_event(std::string(event.name), std::move(properties), event.tags);
}

void ShellMixpanelService::track_frontend_event(std::string event_name, std::optional<nlohmann::ordered_json> properties) {
  enqueue_event(std::move(event_name), std::move(properties), std::nullopt);
}

// Unknown tag names are skipped without a log line: {"Shell", "Other"} becomes ["Shell"]. The list
// is passed on even when nothing is left, so the event then carries an empty "tags" array, whereas
// a frontend event gets no "tags" from here.
void ShellMixpanelService::track(std::string name, std::vector<std::string> tags,
                                 std::optional<nlohmann::ordered_json> properties) {
  std::vector<MixpanelEventTag> parsed;
  for (const auto& tag : tags) {
    if (auto known = tag_from_name(tag)) parsed.push_back(*known);
  }
  enqueue_event(std::move(name), std::move(properties), std::move(parsed));
}

// ---- sink and consumer --------------------------------------------------------------

void ShellMixpanelSink::send(std::string event_name, nlohmann::ordered_json properties) {
  shell::App app = app_;
  // The lambda captures nothing and takes its values as parameters, which are stored in the
  // coroutine frame. Captures would belong to the temporary lambda, which is gone once this
  // statement ends while the task may still be running.
  app.runtime().spawn([](shell::App app, std::string name, nlohmann::ordered_json properties) -> rt::Task<void> {
    if (auto client = app.try_state<AnalyticsClient>()) (void)co_await client->track(std::move(name), std::move(properties));
  }(app, std::move(event_name), std::move(properties)));
}

std::size_t drain_and_dispatch(MixpanelEventQueue& queue, bool online, MixpanelSink& sink, bool enabled,
                               std::size_t max_count) {
  // Only an enabled queue waits for the connection. While offline it keeps its events until it is
  // full; when disabled it is emptied whether online or not.
  if (enabled && !online) return 0;
  // Held for the whole drain, so two drains cannot interleave their events. Producers use the
  // queue's other mutex and can still enqueue meanwhile.
  std::lock_guard lock(queue.receiver_mutex());
  std::size_t moved = 0;
  // With 120 events waiting and a max_count of 50, successive calls move 50, 50 and 20.
  while (moved < max_count) {
    auto payload = queue.try_recv();
    if (!payload) break;
    // Discarded events count too, so the result is what left the queue, not what was sent.
    ++moved;
    if (enabled) sink.send(std::move(payload->event_name), std::move(payload->properties));
  }
  return moved;
}

MixpanelQueueConsumer::MixpanelQueueConsumer(shell::App app, std::shared_ptr<MixpanelEventQueue> queue,
                                             std::shared_ptr<services::online_status::ManageOnlineStatus> online_status)
    : MixpanelQueueConsumer(app, std::move(queue), std::move(online_status), std::make_shared<ShellMixpanelSink>(app),
                            [app] { return is_mixpanel_enabled(app); }) {}

MixpanelQueueConsumer::MixpanelQueueConsumer(shell::App app, std::shared_ptr<MixpanelEventQueue> queue,
                                             std::shared_ptr<services::online_status::ManageOnlineStatus> online_status,
                                             std::shared_ptr<MixpanelSink> sink, std::function<bool()> enabled)
    : app_(std::move(app)),
      queue_(std::move(queue)),
      online_status_(std::move(online_status)),
      sink_(std::move(sink)),
      enabled_(std::move(enabled)) {}

void MixpanelQueueConsumer::tick() {
  const bool online = online_status_ && online_status_->is_online();
  // A null switch means disabled here, and the tick then discards events. The service reads a null
  // switch the other way, as enabled.
  const bool enabled = enabled_ ? enabled_() : false;
  drain_and_dispatch(*queue_, online, *sink_, enabled, kEventsPerTick);
}

void MixpanelQueueConsumer::start(std::shared_ptr<services::background::BackgroundService> self,
                                  services::background::StopFlag stop,
                                  std::shared_ptr<services::background::PowerStateService> power) {
  // The cast is unchecked, so `self` must be the pointer that owns a MixpanelQueueConsumer.
  // Passing it on gives the background process the consumer its ticks run on.
  auto consumer = std::static_pointer_cast<MixpanelQueueConsumer>(self);
  services::background::spawn_background_process(app_.runtime(), "mixpanel_queue_consumer", kConsumerPeriodSeconds,
                                                  consumer, std::move(stop), std::move(power),
                                                  [](std::shared_ptr<MixpanelQueueConsumer> c) -> rt::Task<void> {
                                                    // The tick awaits nothing: deliveries run as tasks
                                                    // of their own, so a slow request does not hold up
                                                    // the next tick.
                                                    c->tick();
                                                    co_return;
                                                  });
}

std::shared_ptr<MixpanelQueueConsumer> make_mixpanel_queue_consumer(const shell::App& app) {
  return std::make_shared<MixpanelQueueConsumer>(app, app.state<MixpanelEventQueue>(),
                                                 app.state<services::online_status::OnlineStatusService>());
}

// ---- application-handle operations ------------------------------------------------------

void manage_mixpanel_service(const shell::App& app, std::shared_ptr<MixpanelService> service) {
  // The cast comes first because `service` is moved away below. Both registrations share one
  // object, so events from either interface reach the same queue.
  if (auto tracker = std::dynamic_pointer_cast<shared::UsageEventTracker>(service)) app.manage(tracker);
  app.manage(std::move(service));
}

bool is_mixpanel_enabled(const shell::App& app) {
  // The variable can only turn events off. Other values, such as "1" or "TRUE", leave the decision
  // to the setting.
  if (const char* value = std::getenv("VITE_APP_DISABLE_MIXPANEL"); value && std::string_view(value) == "true") {
    return false;
  }
  auto settings = app.try_state<shared::AppSettingsService>();
  if (!settings) return false;
  auto combined = settings->get_app_settings();
  // Settings that cannot be read count as disabled, so nothing is sent without a known choice.
  return combined && combined->settings.mixpanel_enabled;
}

void track_mixpanel_event(const shell::App& app, const MixpanelEvent& event, nlohmann::ordered_json properties) {
  auto service = app.try_state<MixpanelService>();
  if (!service) {
    log::warn(kExtTarget, "Mixpanel service unavailable, dropping event '{}'", event.name);
    return;
  }
  service->track(event, std::move(properties));
}

void track_mixpanel_event_directly(const shell::App& app, const MixpanelEvent& event,
                                   std::optional<nlohmann::ordered_json> properties) {
  // This path bypasses the service and the consumer, so it has to ask the switch itself.
  if (!is_mixpanel_enabled(app)) {
    log::info(kExtTarget, "Mixpanel disabled, dropping direct event '{}'", event.name);
    return;
  }
  nlohmann::ordered_json object = properties_object(std::move(properties));
  // Stamped before the task is spawned, so the time is that of the call and not of the later send.
  object["time"] = unix_seconds_now();
  object["tags"] = tags_json(event.tags);
  app.runtime().spawn([](shell::App app, std::string name, nlohmann::ordered_json properties) -> rt::Task<void> {
    // Awaited first so that "App Version" is among the super properties when track builds the
    // body. A failed registration is only logged there, and the event is still sent.
    co_await register_app_version(app);
    auto client = app.try_state<AnalyticsClient>();
    if (!client) co_return;
    auto sent_task = client->track(std::move(name), std::move(properties));
    auto sent = co_await std::move(sent_task);
    if (!sent) log::warn(kExtTarget, "failed to send direct mixpanel event: {}", sent.error());
  }(app, std::string(event.name), std::move(object)));
}

rt::Task<void> register_app_version(shell::App app) {
  auto client = app.try_state<AnalyticsClient>();
  if (!client) {
    log::warn(kExtTarget, "failed to register App Version mixpanel super property: {}", "no analytics client");
    co_return;
  }
  // Running this again is harmless: the client overwrites the same key with the same value.
  nlohmann::ordered_json properties = {{"App Version", deployment::kAppVersion}};
  nlohmann::ordered_json options = {{"persistent", false}};
  auto registered_task = client->register_super_properties(std::move(properties), std::move(options));
  auto registered = co_await std::move(registered_task);
  if (!registered) {
    log::warn(kExtTarget, "failed to register App Version mixpanel super property: {}", registered.error());
  }
}

// Nothing is pushed to the queue or the consumer; they ask is_mixpanel_enabled again at the next
// event or tick.
void cmd_set_mixpanel_enabled(const shell::App& app, bool enabled) {
  (void)shared::set_app_setting(app, "mixpanel_enabled", enabled);
}

}  // namespace palvren::mixpanel
