// The live pipeline of a recording with a backend session: the current user
// is refreshed from "/users/me" (on the loopback server) before anything
// starts, and the network stream is the first consumer.

#include <gtest/gtest.h>

#include "audio/macos/capture_fixtures.hpp"
#include "audio/macos/recorder.hpp"
#include "runtime/time.hpp"
#include "services/palvren_api/api_fixture.hpp"

namespace palvren::audio::macos {
namespace {

namespace perms = platform::capture_permissions;
using palvren::testing::ApiApp;
using palvren::testing::Response;

class SessionPipeline : public ::testing::Test {
 protected:
  // Both permissions are scripted as granted, so a start that fails in these tests fails because
  // of the user and not because of a permission.
  SessionPipeline() {
    MacosPlatformRecorder::Options options;
    options.devices = layer_;
    options.permissions.permissions = std::make_shared<perms::SimulatedCapturePermissions>(
        perms::SimulatedCapturePermissions::Script{.microphone_status = perms::kAuthorized, .audio_capture_status = 0});
    // Runs the task at once on the calling thread; true reports that the dispatch succeeded.
    options.permissions.main_thread = [](std::function<void()> task) {
      task();
      return true;
    };
    options.permissions.audio_tap_supported = [] { return true; };
    recorder_ = MacosPlatformRecorder::create(api_.app(), std::move(options));
  }
  // Reads the consumers back from the log, in the order in which they were added.
  std::vector<std::string> consumers() {
    std::vector<std::string> out;
    for (const auto& line : api_.logs().lines()) {
      const auto at = line.find("[SharedAudioProcessor] Adding consumer: ");
      // The marker is 40 characters long with its closing space, so what remains is the bare
      // consumer name.
      if (at != std::string::npos) out.push_back(line.substr(at + 40));
    }
    return out;
  }

  // Declared before the recorder, which is created from this fixture's app; members are destroyed
  // in reverse order, so the recorder goes first.
  ApiApp api_;
  std::shared_ptr<platform::audio_devices::SimulatedAudioDevices> layer_ = testing::two_microphones();
  std::shared_ptr<MacosPlatformRecorder> recorder_;
};

// Signed in, with the fetch that a sign-in makes already answered.
void sign_in(ApiApp& api, std::string user) {
  api.sign_in("access", "refresh");
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(20));
  // The request travels over a real socket, so the loop waits in real time, polling the runtime
  // and giving the server a millisecond each round.
  while (api.server().requests_to("/users/me").empty() && std::chrono::steady_clock::now() < deadline) {
    api.runtime().poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)api.run([]() -> rt::Task<bool> {
    // A request seen by the server is not yet an answer handled by the client. This second lets
    // the answer come in first; otherwise it could replace the user set below.
    co_await rt::sleep(std::chrono::seconds(1));
    co_return true;
  }());
  api.auth().set_current_user(palvren::testing::make_user(std::move(user)));
}

TEST_F(SessionPipeline, RefreshesTheUserFirstAndStreamsFirst) {
  api_.server().on("GET", "/users/me", Response::json(R"({"id":"u1","gdpr":false,"preferred_report_language":"de"})"));
  sign_in(api_, "u0");
  // Counted after the sign-in, whose own fetch is already in the number, so that before + 1 stands
  // for the refresh alone.
  const std::size_t before = api_.server().requests_to("/users/me").size();
  auto pipeline = AudioPipeline::with_config(true, 20.0);
  ASSERT_TRUE(api_.run(live_transcription::attach_web_socket_based_live_transcript(pipeline, std::string("s-1"), api_.app())));
  EXPECT_EQ(api_.server().requests_to("/users/me").size(), before + 1);
  // The cached user was u0; the refresh replaced it with the server's answer.
  EXPECT_EQ(api_.auth().get_current_user()->id, "u1");
  EXPECT_TRUE(api_.logs().contains("[Auth] Refreshed current user: language=Some(\"de\")"));
  // The attach ran on a bare pipeline, so the network stream is the only consumer here.
  EXPECT_EQ(consumers(), (std::vector<std::string>{"NetworkSink"}));
}

TEST_F(SessionPipeline, AFailedRefreshFallsBackToTheCachedUser) {
  // The fetch made by the sign-in fails as well, so the cached user can only be the one that
  // sign_in sets at its end.
  api_.server().on("GET", "/users/me", Response::status_only(500));
  sign_in(api_, "cached");
  auto pipeline = AudioPipeline::with_config(true, 20.0);
  ASSERT_TRUE(api_.run(live_transcription::attach_web_socket_based_live_transcript(pipeline, std::string("s-1"), api_.app())));
  EXPECT_TRUE(api_.logs().contains("[Auth] Failed to refresh user from API, using cached: "));
  EXPECT_EQ(api_.auth().get_current_user()->id, "cached");
  EXPECT_EQ(consumers(), (std::vector<std::string>{"NetworkSink"}));
}

TEST_F(SessionPipeline, WithoutAnyUserNothingStarts) {
  api_.server().on("GET", "/users/me", Response::status_only(500));
  // No sign_in here, so there is no cached user to fall back on. The call goes through the
  // recorder, not the attach function alone, so that the devices can be checked too.
  auto started = api_.run(recorder_->start_live_transcription(std::string("s-1"), api_.app()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Platform error: No cached user available");
  EXPECT_TRUE(consumers().empty());
  // No session and no tap were ever opened: the start gave up before it reached the devices, so
  // there is nothing to undo.
  EXPECT_TRUE(layer_->opened_sessions().empty());
  EXPECT_TRUE(layer_->created_taps().empty());
  EXPECT_EQ(api_.run(recorder_->live_pipeline()), nullptr);
}

}  // namespace
}  // namespace palvren::audio::macos
