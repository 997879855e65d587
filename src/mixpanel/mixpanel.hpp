#pragma once
// Usage events as native code and the web interface report them.
//
// Until the usage-event queue and its consumer exist, the registered
// service writes each event's name and tags to the log at Debug level and
// drops it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/app_settings.hpp"
#include "shell/app.hpp"

namespace palvren::mixpanel {

enum class MixpanelEventTag { Automation, Interaction, Shell, View };
std::string_view tag_name(MixpanelEventTag tag);

// The constant definition of one native usage event.
struct MixpanelEvent {
  std::string_view name;
  std::vector<MixpanelEventTag> tags;
};

// Native definitions carry Automation then Shell.
inline MixpanelEvent native_event(std::string_view name) {
  return MixpanelEvent{name, {MixpanelEventTag::Automation, MixpanelEventTag::Shell}};
}

class MixpanelService {
 public:
  virtual ~MixpanelService() = default;
  // Queues a native event (properties: an object, or none). Never waits,
  // never fails towards the caller.
  virtual void track(const MixpanelEvent& event, std::optional<nlohmann::json> properties) = 0;
  // An event from the web interface, its name and properties unchanged.
  virtual void track_frontend_event(std::string event_name, std::optional<nlohmann::json> properties) = 0;
};

// The stand-in service: a Debug line with the name and the tags, then the
// event is dropped. It also serves the settings repairs' UsageEventTracker.
class LoggingMixpanelService final : public MixpanelService, public shared::UsageEventTracker {
 public:
  void track(const MixpanelEvent& event, std::optional<nlohmann::json> properties) override;
  void track_frontend_event(std::string event_name, std::optional<nlohmann::json> properties) override;
  void track(std::string name, std::vector<std::string> tags, std::optional<nlohmann::json> properties) override;
};

// Registers `service` as the shared MixpanelService and, when it is one,
// as the UsageEventTracker.
void manage_mixpanel_service(const shell::App& app, std::shared_ptr<MixpanelService> service);

// Hands the event to the registered MixpanelService; without one logs
// "Mixpanel service unavailable, dropping event '{}'" at Warn.
void track_mixpanel_event(const shell::App& app, const MixpanelEvent& event, nlohmann::json properties);

}  // namespace palvren::mixpanel
