/*
 * Carries diarization's questions and reports to meeting detection, the auth manager, mixpanel and
 * telemetry. The two lookups turn a missing service or value into an empty result, and the two
 * recorders drop the event when they hold no service, so callers need no null checks of their own.
 * Clients and reading kinds go out as text labels.
 */
#include "diarization/deps.hpp"

#include <nlohmann/json.hpp>

#include "auth/auth_manager.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "mixpanel/mixpanel.hpp"
#include "telemetry/otel.hpp"

namespace palvren::diarization {

PlatformHint DetectedMicPlatformHint::current() const {
  if (!hint_) return PlatformHint::none();
  const auto app = hint_->current();
  if (!app) return PlatformHint::none();
  using meeting_detection::TrackedApplications;
  switch (*app) {
    case TrackedApplications::Zoom: return PlatformHint::of(DiarizationClient::Zoom);
    case TrackedApplications::Meet: return PlatformHint::of(DiarizationClient::Meet);
    case TrackedApplications::Teams: return PlatformHint::of(DiarizationClient::Teams);
    // Takes in each tracked application without a case above. Because of this default the compiler
    // does not warn about a newly added enumerator that lacks one.
    default: return PlatformHint::browser();
  }
}

std::optional<std::string> AuthLocalUser::display_name() const {
  auto manager = app_.try_state<auth::AuthManager>();
  // No registered manager and no signed-in user both end as nullopt, so the caller cannot tell
  // them apart.
  if (!manager) return std::nullopt;
  auto user = manager->get_current_user();
  if (!user) return std::nullopt;
  return user->full_name();
}

void ShellDiarizationMetrics::record_permission_requested() {
  if (service_) service_->track(mixpanel::native_event("desktop_ax_permission_requested"), std::nullopt);
}

void ShellDiarizationMetrics::record_permission_enabled() {
  if (service_) service_->track(mixpanel::native_event("desktop_ax_permission_enabled"), std::nullopt);
}

void ShellDiarizationMetrics::record_diarization_spawned(DiarizationClient client) {
  if (!service_) return;
  service_->track(mixpanel::native_event("desktop_diarization_spawned"),
                  nlohmann::json{{"platform", std::string(platform_label(client))}});
}

// For 1.5 s the parts are 1 s and 500,000,000 ns, which gives (1 + 0.5) x 1000 = 1500.0.
double duration_ms(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

void OtelScanMetrics::record(DiarizationClient client, const SpeakerReading& reading,
                             const accessibility::WalkStats& stats) {
  if (!service_) return;
  const telemetry::Attributes attributes{{"meeting_client", std::string(platform_label(client))},
                                         {"reading", std::string(reading_label(reading.kind))}};
  service_->counter_with_attributes(telemetry::MetricName::DiarizationScanReading, 1, attributes);
  service_->histogram_with_attributes(telemetry::MetricName::DiarizationScanDuration, duration_ms(stats.duration),
                                      attributes);
  // Other kinds still add to the counter and the duration above, but leave the node histogram
  // untouched.
  if (reading.kind == SpeakerReading::Kind::Speaker || reading.kind == SpeakerReading::Kind::Indeterminate) {
    service_->histogram_with_attributes(telemetry::MetricName::DiarizationScanNodes,
                                        static_cast<double>(stats.nodes), attributes);
  }
}

}  // namespace palvren::diarization
