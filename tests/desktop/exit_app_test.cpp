/*
 * Asks a headless application to exit, once for each listed capture state and once with no state
 * registered. Recording, Stopping and Stopped must refuse the exit and raise an event instead; the
 * other cases must exit without it.
 */
#include "desktop/exit_app.hpp"

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"

namespace palvren::desktop {
namespace {

TEST(ExitApp, QuitsUnlessARecordingIsUnsaved) {
  struct Case {
    std::optional<CaptureState> state;  // nullopt: no watch registered
    bool exits;
  };
  const Case cases[] = {
      {std::nullopt, true},           {CaptureState::Idle, true},      {CaptureState::Error, true},
      {CaptureState::Cancelled, true}, {CaptureState::Recording, false}, {CaptureState::Stopping, false},
      {CaptureState::Stopped, false},
  };
  for (const Case& c : cases) {
    // A new home and application for each case, so a watch registered in one is not found in the
    // next.
    palvren::testing::TempHome home;
    shell::ShellOptions options;
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    options.runtime.worker_threads = 0;
    shell::Builder builder(std::move(options));
    shell::Context context;
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    context.windows.push_back(main);
    builder.context(std::move(context));
    auto application = builder.build();
    ASSERT_TRUE(application) << application.error();
    shell::App app = application->handle();
    if (c.state) {
      auto watch = std::make_shared<CaptureStateWatch>();
      watch->publish(*c.state);
      app.manage(watch);
    }
    int asked = 0;
    // The counter is read right after exit_app returns, so the event has to be delivered by then.
    // A refusal must raise it exactly once.
    app.listen("external-try-quit-while-recording", [&](const shell::Event&) { ++asked; });
    const std::string what = c.state ? std::string(capture_state_name(*c.state)) : "no watch";
    EXPECT_EQ(exit_app(app), c.exits) << what;
    EXPECT_EQ(asked, c.exits ? 0 : 1) << what;
  }
}

}  // namespace
}  // namespace palvren::desktop
