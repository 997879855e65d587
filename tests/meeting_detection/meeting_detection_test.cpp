/*
 * Checks the hint that names the meeting app holding the microphone, and the slugs of the tracked
 * applications. The hint is fed start and stop events in turn and keeps one entry per app with its
 * process ids, the latest to start at the end, which is the one current reports.
 */
#include <gtest/gtest.h>

#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"

namespace palvren::meeting_detection {
namespace {

using Kind = MicActivityEvent::Kind;
using T = TrackedApplications;

MicActivityEvent started(std::uint32_t pid, T app) { return {Kind::Started, pid, app, std::nullopt}; }
MicActivityEvent stopped(std::uint32_t pid, T app) { return {Kind::Stopped, pid, app, std::string("owner")}; }

TEST(MicMeetingPlatformHint, FollowsTheHoldersMostRecentLast) {
  using Entries = std::vector<MicMeetingPlatformHint::Entry>;
  MicMeetingPlatformHint hint;
  EXPECT_EQ(hint.current(), std::nullopt);
  struct Step {
    MicActivityEvent event;
    Entries want;
  };
  // Each step builds on the one before. Process 101 joins the Zoom entry and moves it behind
  // Chrome; stopping 101 leaves the entry in place with 100, and it goes with its last process.
  // Slack adds no entry, and a stop for an unlisted process changes nothing.
  const Step steps[] = {
      {started(100, T::Zoom), {{{100}, T::Zoom}}},
      {started(200, T::Chrome), {{{100}, T::Zoom}, {{200}, T::Chrome}}},
      {started(101, T::Zoom), {{{200}, T::Chrome}, {{100, 101}, T::Zoom}}},
      {started(300, T::Slack), {{{200}, T::Chrome}, {{100, 101}, T::Zoom}}},
      {stopped(5, T::Teams), {{{200}, T::Chrome}, {{100, 101}, T::Zoom}}},
      {stopped(101, T::Zoom), {{{200}, T::Chrome}, {{100}, T::Zoom}}},
      {stopped(100, T::Zoom), {{{200}, T::Chrome}}},
      {stopped(200, T::Chrome), {}},
  };
  for (const Step& step : steps) {
    hint.observe(step.event);
    EXPECT_EQ(hint.entries(), step.want);
    EXPECT_EQ(hint.current(), step.want.empty() ? std::nullopt : std::optional<T>(step.want.back().app));
  }
}

TEST(TrackedApplications, SlugsInIndexOrder) {
  const char* slugs[] = {"zoom",    "meet",  "teams",    "chrome", "safari", "firefox",
                         "edge",    "discord", "slack", "facetime", "other", "unknown"};
  // The index doubles as the enumerator's value, so inserting an application in the middle shifts
  // every later pair.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(slug(static_cast<T>(i)), slugs[i]);
    EXPECT_EQ(from_slug(slugs[i]), std::optional<T>(static_cast<T>(i)));
  }
  EXPECT_EQ(from_slug("Zoom"), std::nullopt);
  EXPECT_TRUE(is_meeting_platform(T::Edge));
  EXPECT_FALSE(is_meeting_platform(T::Discord));
}

}  // namespace
}  // namespace palvren::meeting_detection
