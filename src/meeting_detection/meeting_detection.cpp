/*
 * Tracks which applications hold the microphone, to name the likely meeting platform and to notice
 * when a meeting seems over. MicMeetingPlatformHint keeps the platforms ordered by latest start.
 * MicDetachMonitor keeps holders by process at all times and measures holding times only during a
 * recording; a release may spawn a delayed prompt. Both guard their state with a mutex, and a
 * generation number tells a waiting prompt that it is out of date.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "platform/os_version/os_version.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"

namespace palvren::meeting_detection {
// Entries are ordered by latest start. If A starts with pid 1, B with pid 2 and A again with pid
// 3, the order is B, A and current() gives A; once pids 1 and 3 stop, A is dropped and current()
// gives B.
void MicMeetingPlatformHint::observe(const MicActivityEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.kind == MicActivityEvent::Kind::Started) {
    if (!is_meeting_platform(event.app)) return;
    Entry entry{{}, event.app};
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.app == event.app; });
    if (it != entries_.end()) {
      // The old entry is moved to the back with its pids, so processes already holding the
      // microphone are not forgotten.
      entry = std::move(*it);
      entries_.erase(it);
    }
    entry.pids.insert(event.pid);
    entries_.push_back(std::move(entry));
    return;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.app == event.app; });
  if (it != entries_.end()) it->pids.erase(event.pid);
  std::erase_if(entries_, [](const Entry& e) { return e.pids.empty(); });
}

std::optional<TrackedApplications> MicMeetingPlatformHint::current() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back().app;
}

std::vector<MicMeetingPlatformHint::Entry> MicMeetingPlatformHint::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

namespace {
constexpr std::string_view kDetachTarget = "meeting_detector::mic_detach";
}  // namespace

std::shared_ptr<MicDetachMonitor> MicDetachMonitor::create(const shell::App& app) {
  return create(app.state<notifications::NotificationService>(), app.state<shared::AppSettingsService>(),
                app.runtime(), [] { return platform::os_version::at_least(14, 2); });
}

std::shared_ptr<MicDetachMonitor> MicDetachMonitor::create(
    std::shared_ptr<notifications::NotificationService> notifications,
    std::shared_ptr<shared::AppSettingsService> settings, rt::Runtime& runtime, std::function<bool()> attributes) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<MicDetachMonitor>(
      new MicDetachMonitor(std::move(notifications), std::move(settings), runtime, std::move(attributes)));
}

// The caller must hold mutex_, which is not recursive. One application may hold through several
// processes, so all holders are searched.
bool MicDetachMonitor::app_held_locked(TrackedApplications app) const {
  return std::any_of(holders_.begin(), holders_.end(), [&](const auto& h) { return h.second == app; });
}

void MicDetachMonitor::on_recording_started() {
  std::lock_guard lock(mutex_);
  recording_active_ = true;
  seen_apps_.clear();
  // Applications already on the microphone count as seen, because no new start event will arrive
  // for them.
  for (const auto& [pid, app] : holders_) {
    if (app != TrackedApplications::Unknown && std::find(seen_apps_.begin(), seen_apps_.end(), app) == seen_apps_.end()) {
      seen_apps_.push_back(app);
    }
  }
  // Returning here leaves the start time as it was; while that is empty, releases lead to no
  // prompt. Seen applications are still collected, since recording_active_ is already set.
  if (attributes_ && !attributes_()) {
    log::info(kDetachTarget,
              "[mic-detach] per-process attribution not available on this OS; auto-stop on detach disabled for this "
              "recording.");
    return;
  }
  const auto now = runtime_.clock().now();
  recording_started_at_ = now;
  held_since_.clear();
  pending_prompt_app_.reset();
  std::vector<std::string_view> names;
  for (const auto& [pid, app] : holders_) {
    // Holding time counts from the recording's start at the earliest. The emplace succeeds once
    // per application, so one with two processes is named once.
    if (held_since_.emplace(app, now).second) names.push_back(debug_name(app));
  }
  // Makes any prompt still waiting from before this point give up.
  ++generation_;
  log::info(kDetachTarget, "[mic-detach] recording started; apps holding at start = [{}]", fmt::join(names, ", "));
}

// The holders stay, as microphone use does not end with the recording, and so does the seen list,
// which can be read until the next start.
void MicDetachMonitor::on_recording_stopped() {
  std::lock_guard lock(mutex_);
  recording_started_at_.reset();
  recording_active_ = false;
  held_since_.clear();
  pending_prompt_app_.reset();
  ++generation_;
}

// Static with a shared pointer, so that the spawned task can share ownership of the monitor.
void MicDetachMonitor::on_mic_activity(const std::shared_ptr<MicDetachMonitor>& self, MicActivityEvent event) {
  auto& m = *self;
  std::optional<std::pair<std::uint64_t, bool>> prompt;
  const TrackedApplications app = event.app;
  {
    std::lock_guard lock(m.mutex_);
    const auto now = m.runtime_.clock().now();
    if (event.kind == MicActivityEvent::Kind::Started) {
      // Recorded outside recordings too, so that on_recording_started knows who already holds the
      // microphone.
      m.holders_[event.pid] = app;
      if (event.owner_name) m.owner_names_[app] = *event.owner_name;
      if (app != TrackedApplications::Unknown && m.recording_active_ &&
          std::find(m.seen_apps_.begin(), m.seen_apps_.end(), app) == m.seen_apps_.end()) {
        m.seen_apps_.push_back(app);
      }
      // Keeps the first time only: releasing and taking the microphone again does not restart the
      // count.
      if (m.recording_started_at_ && !m.held_since_.contains(app)) m.held_since_.emplace(app, now);
      // The application came back, so its waiting prompt is cancelled.
      if (m.pending_prompt_app_ == app) {
        m.pending_prompt_app_.reset();
        ++m.generation_;
      }
      return;
    }
    m.holders_.erase(event.pid);
    // Another process of the same application still holds the microphone, so this is no release
    // yet.
    if (m.app_held_locked(app)) return;
    if (!m.recording_started_at_) return;
    auto since = m.held_since_.find(app);
    if (since == m.held_since_.end()) return;
    const auto held = std::max(rt::Duration::zero(), now - since->second);
    const auto recording = std::max(rt::Duration::zero(), now - *m.recording_started_at_);
    // Strictly more than half: in a 600-second recording, an application holding since second 240
    // has 360 seconds against 300 and qualifies. A recording of zero length does not.
    const bool over_half = recording != rt::Duration::zero() &&
                           std::chrono::duration<double>(held).count() >
                               0.5 * std::chrono::duration<double>(recording).count();
    const bool any_still_held = std::any_of(m.held_since_.begin(), m.held_since_.end(),
                                            [&](const auto& entry) { return m.app_held_locked(entry.first); });
    if (any_still_held && !over_half) return;
    m.pending_prompt_app_ = app;
    // The prompt carries the new number, which also outdates an earlier prompt still waiting.
    prompt.emplace(++m.generation_, over_half);
  }
  // Reached only with a prompt set, and after the lock is released.
  auto task = m.notify_subscribers_of_app_detaching_from_mic(prompt->first, app, prompt->second);
  // The inner task refers to the monitor only through this; the wrapper's frame holds the shared
  // pointer until it finishes. The lambda captures nothing, so its own end does no harm to the
  // running coroutine.
  auto wrapped = [](std::shared_ptr<MicDetachMonitor> keep, rt::Task<void> inner) -> rt::Task<void> {
    co_await std::move(inner);
    (void)keep;
  };
  auto spawned = wrapped(self, std::move(task));
  (void)m.runtime_.spawn(std::move(spawned));
}

rt::Task<void> MicDetachMonitor::notify_subscribers_of_app_detaching_from_mic(std::uint64_t generation,
                                                                             TrackedApplications app, bool over_half) {
  constexpr auto kDelay = std::chrono::seconds(1);
  co_await rt::sleep(kDelay);
  if (settings_) {
    // Read after the wait, so switching the setting off during that second still counts. Without
    // settings the prompt goes ahead.
    auto settings = settings_->get_app_settings();
    if (settings && !settings->settings.meeting_end_detected_notifications) co_return;
  }
  std::string name;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != generation) co_return;
    if (app_held_locked(app)) co_return;
    // Another application taking the microphone does not change the generation, so the
    // all-released case has to be checked again here.
    if (!over_half) {
      if (held_since_.empty()) co_return;
      for (const auto& [held_app, since] : held_since_) {
        if (app_held_locked(held_app)) co_return;
      }
    }
    if (!recording_started_at_) co_return;
    // Prefers the owner name reported with a start event over the built-in display name.
    auto it = owner_names_.find(app);
    name = it != owner_names_.end() ? it->second : std::string(display_name(app));
  }
  log::info(kDetachTarget, "[mic-detach] {} stayed detached for {}s ({}); prompting to stop", name, 1,
            over_half ? kReasonOverHalf : kReasonAllReleased);
  notifications::InteractiveNotificationPayload payload;
  payload.notification_type = notifications::NotificationType::MeetingEndDetected;
  payload.data.detected_platform = std::string(slug(app));
  payload.data.detached_app = name;
  payload.data.is_current_recording_active = false;
  if (notifications_) {
    auto request = notifications_->show_interactive(std::move(payload));
    (void)co_await std::move(request);
  }
}

// Returns a copy, so the caller can use it without the lock.
std::vector<TrackedApplications> MicDetachMonitor::session_detected_apps() const {
  std::lock_guard lock(mutex_);
  return seen_apps_;
}

bool MicDetachMonitor::recording_active() const {
  std::lock_guard lock(mutex_);
  return recording_active_;
}

std::uint64_t MicDetachMonitor::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<TrackedApplications> MicDetachMonitor::pending_prompt_app() const {
  std::lock_guard lock(mutex_);
  return pending_prompt_app_;
}

}  // namespace palvren::meeting_detection
