#include "mixpanel/mixpanel.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"

namespace palvren::mixpanel {
namespace {

constexpr const char* kTarget = "palvren_desktop::mixpanel";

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

void LoggingMixpanelService::track(const MixpanelEvent& event, std::optional<nlohmann::json> /*properties*/) {
  std::vector<std::string_view> tags;
  for (MixpanelEventTag tag : event.tags) tags.push_back(tag_name(tag));
  log::debug(kTarget, "[mixpanel] dropping event '{}' (tags: {})", event.name, fmt::join(tags, ", "));
}

void LoggingMixpanelService::track_frontend_event(std::string event_name, std::optional<nlohmann::json> /*properties*/) {
  log::debug(kTarget, "[mixpanel] dropping event '{}' (tags: )", event_name);
}

void LoggingMixpanelService::track(std::string name, std::vector<std::string> tags,
                                   std::optional<nlohmann::json> /*properties*/) {
  log::debug(kTarget, "[mixpanel] dropping event '{}' (tags: {})", name, fmt::join(tags, ", "));
}

void manage_mixpanel_service(const shell::App& app, std::shared_ptr<MixpanelService> service) {
  if (auto tracker = std::dynamic_pointer_cast<shared::UsageEventTracker>(service)) app.manage(tracker);
  app.manage(std::move(service));
}

void track_mixpanel_event(const shell::App& app, const MixpanelEvent& event, nlohmann::json properties) {
  auto service = app.try_state<MixpanelService>();
  if (!service) {
    log::warn("mixpanel::mixpanel_ext", "Mixpanel service unavailable, dropping event '{}'", event.name);
    return;
  }
  service->track(event, std::move(properties));
}

}  // namespace palvren::mixpanel
