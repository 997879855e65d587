/*
 * Tests the event recorder against an application built on the headless backend, with a home
 * folder and a runtime that belong to the fixture. Events sent through the application handle
 * reach a recorder that listens for chosen names; the tests then check which were kept, their
 * order, payload, target and source. One test emits from its own thread, the other from a second
 * thread while it waits.
 */
#include "support/event_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"

namespace palvren::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class EventRecorderTest : public ::testing::Test {
 protected:
  static shell::Application build(TempHome& home, TestRuntime& runtime) {
    shell::ShellOptions options;
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.external_runtime = &runtime.runtime();
    auto built = shell::Builder(std::move(options)).build();
    // Thrown, as the ASSERT macros cannot be used in a function that returns a value.
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }

  TempHome home;
  TestRuntime runtime;
  // Must stay below home and runtime: build() uses both, and the options hold a pointer to the
  // runtime, which has to outlive the application.
  shell::Application application = build(home, runtime);
  shell::App app = application.handle();
};

TEST_F(EventRecorderTest, RecordsOnlyTheListedNamesInOrder) {
  EventRecorder events(app, {"auth-state-changed", "upload-queue-updated"});
  app.emit("auth-state-changed", {{"signed_in", true}});
  app.emit("online-status-changed", true);
  app.emit_to("main", "upload-queue-updated", nlohmann::json::array({1, 2}));
  app.emit("auth-state-changed", {{"signed_in", false}});

  EXPECT_THAT(events.names(), ElementsAre("auth-state-changed", "upload-queue-updated", "auth-state-changed"));
  EXPECT_EQ(events.count("auth-state-changed"), 2u);
  EXPECT_EQ(events.count("online-status-changed"), 0u);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_THAT(events.payloads("auth-state-changed"),
              ElementsAre(nlohmann::json{{"signed_in", true}}, nlohmann::json{{"signed_in", false}}));

  const auto upload = events.last("upload-queue-updated");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->target, "main");
  EXPECT_TRUE(upload->source.is_native());
  EXPECT_EQ(upload->payload, nlohmann::json::array({1, 2}));
  EXPECT_FALSE(events.last("online-status-changed"));

  // Listening starts here and nothing is replayed: the earlier emission of this name is not
  // counted, so the count below is 1.
  events.listen("online-status-changed");
  app.emit("online-status-changed", false);
  EXPECT_EQ(events.count("online-status-changed"), 1u);

  events.clear();
  EXPECT_TRUE(events.events().empty());
}

TEST_F(EventRecorderTest, WaitsForEventsFromOtherThreads) {
  EventRecorder events(app, {"broadcast-transcript"});
  EXPECT_FALSE(events.wait_for("broadcast-transcript", 10ms));
  std::thread emitter([app = app] {
    for (int i = 1; i <= 3; ++i) app.emit("broadcast-transcript", i);
  });
  const auto second = events.wait_for("broadcast-transcript", 5s, 2);
  // Joined before the ASSERT, which returns on failure; destroying a joinable thread ends the
  // process.
  emitter.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, 2);
  EXPECT_EQ(events.wait_for("broadcast-transcript", 5s, 3)->payload, 3);
}

}  // namespace
}  // namespace palvren::testing
