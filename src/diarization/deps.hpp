/*
 * Lets diarization ask who holds the microphone and who the user is, and report events and scans,
 * without depending on the services behind the answers. Callers hold the abstract classes, so a
 * test can pass its own. The implementations receive their service once, in the constructor, and
 * keep it for their lifetime.
 */
#pragma once
// The four interfaces diarization reaches the rest of the application
// through, and their implementations over meeting detection, the auth
// manager, usage events and metrics.

#include <memory>
#include <optional>
#include <string>

#include "diarization/accessibility/tree.hpp"
#include "diarization/types.hpp"
#include "shell/app.hpp"

namespace palvren::meeting_detection {
// A forward declaration is enough for a class held by shared_ptr, whose deleter is fixed when the
// pointer is first made. Code that calls into the class needs its full header, as deps.cpp does.
class MicMeetingPlatformHint;
}
namespace palvren::mixpanel {
class MixpanelService;
}
namespace palvren::telemetry {
class OtelService;
}

namespace palvren::diarization {

// Which meeting platform holds the microphone.
struct PlatformHint {
  enum class Kind { NoMeetingApplication, Client, Browser };
  Kind kind = Kind::NoMeetingApplication;
  DiarizationClient client = DiarizationClient::Zoom;  // for Client

  static PlatformHint none() { return {}; }
  static PlatformHint of(DiarizationClient client) { return {Kind::Client, client}; }
  static PlatformHint browser() { return {Kind::Browser, DiarizationClient::Zoom}; }
  // Compares `client` whatever the kind, so hints that name no client must agree on a filler
  // value. Both none() and browser() leave Zoom there; with differing fillers two browser hints
  // could compare unequal.
  bool operator==(const PlatformHint&) const = default;
};

class MicPlatformHint {
 public:
  virtual ~MicPlatformHint() = default;
  // AxMeetingProbe asks again on every detect(), so the answer may change while a meeting runs.
  virtual PlatformHint current() const = 0;
};

class LocalUser {
 public:
  virtual ~LocalUser() = default;
  // Empty when no name is known.
  virtual std::optional<std::string> display_name() const = 0;
};

class DiarizationMetrics {
 public:
  virtual ~DiarizationMetrics() = default;
  virtual void record_permission_requested() = 0;
  virtual void record_permission_enabled() = 0;
  virtual void record_diarization_spawned(DiarizationClient client) = 0;
};

class DiarizationScanMetrics {
 public:
  virtual ~DiarizationScanMetrics() = default;
  virtual void record(DiarizationClient client, const SpeakerReading& reading,
                      const accessibility::WalkStats& stats) = 0;
};

// Over meeting detection's record of microphone holders.
class DetectedMicPlatformHint final : public MicPlatformHint {
 public:
  explicit DetectedMicPlatformHint(std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint)
      : hint_(std::move(hint)) {}
  PlatformHint current() const override;

 private:
  // May be null: current() then answers none(), with which choose_target keeps every candidate.
  std::shared_ptr<meeting_detection::MicMeetingPlatformHint> hint_;
};

// The signed-in user's full name, through the registered AuthManager.
class AuthLocalUser final : public LocalUser {
 public:
  explicit AuthLocalUser(shell::App app) : app_(std::move(app)) {}
  std::optional<std::string> display_name() const override;

 private:
  shell::App app_;
};

class ShellDiarizationMetrics final : public DiarizationMetrics {
 public:
  explicit ShellDiarizationMetrics(std::shared_ptr<mixpanel::MixpanelService> service)
      : service_(std::move(service)) {}
  void record_permission_requested() override;
  void record_permission_enabled() override;
  void record_diarization_spawned(DiarizationClient client) override;

 private:
  // May be null, which turns all three methods into no-ops.
  std::shared_ptr<mixpanel::MixpanelService> service_;
};

class OtelScanMetrics final : public DiarizationScanMetrics {
 public:
  explicit OtelScanMetrics(std::shared_ptr<telemetry::OtelService> service) : service_(std::move(service)) {}
  void record(DiarizationClient client, const SpeakerReading& reading,
              const accessibility::WalkStats& stats) override;

 private:
  // May be null: record() then returns before it builds the attributes.
  std::shared_ptr<telemetry::OtelService> service_;
};

// Walk time in milliseconds: (whole seconds + nanoseconds / 1e9) x 1000.
double duration_ms(std::chrono::nanoseconds duration);

}  // namespace palvren::diarization
