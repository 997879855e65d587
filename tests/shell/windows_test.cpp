/*
 * Checks how windows behave on the headless backend: creation from the context, focus, closing,
 * geometry across monitors and calls from other threads. Most tests call build() from the
 * ShellWindows fixture, act on windows looked up by label, and compare the window's state, its
 * recorded operations and the events that reached the window handler. Operations record what was
 * asked for, while state and events show what came of it, so the two can differ. Apart from the
 * threading test, the windows are driven directly without running the loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell_fixture.hpp"

namespace palvren::shell::test {
namespace {

using ::testing::ElementsAre;

// Keeps the order of the calls but drops their arguments, which the tests check through
// operations() where they matter.
std::vector<std::string> op_names(const WebviewWindow& window) {
  std::vector<std::string> names;
  for (const auto& op : window.operations()) names.push_back(op.name);
  return names;
}

// Focused is split into two texts by its flag, so gaining and losing focus can be told apart in
// the event list.
std::string describe(const WebviewWindow& window, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Focused: return window.label() + (event.focused ? ":focused" : ":unfocused");
    case WindowEventKind::Moved: return window.label() + ":moved";
    case WindowEventKind::Resized: return window.label() + ":resized";
    case WindowEventKind::CloseRequested: return window.label() + ":close-requested";
    case WindowEventKind::Destroyed: return window.label() + ":destroyed";
    case WindowEventKind::ScaleFactorChanged: return window.label() + ":scale";
  }
  return "?";
}

// Position and size are in logical units, not device pixels: at scale 2, a 1440 by 900 monitor is
// 2880 by 1800 pixels.
Monitor monitor(double x, double y, double w, double h, double scale = 1.0) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.scale_factor = scale;
  return m;
}

// Owns one application and the events its windows report. Each test must call build() first, as
// app() and window() dereference the application that it creates.
class ShellWindows : public ::testing::Test {
 protected:
  void build(std::vector<WindowConfig> windows, std::vector<Monitor> monitors = {monitor(0, 0, 1440, 900, 2.0)}) {
    backend_ = std::make_shared<HeadlessBackend>(std::move(monitors));
    Context context;
    context.windows = std::move(windows);
    Builder builder(headless_options(backend_));
    // Installed before the application is built, so events raised while the context's windows are
    // created are recorded as well.
    builder.context(context).on_window_event([this](WebviewWindow& window, const WindowEvent& event) {
      events_.add(describe(window, event));
      // Only "main" refuses to close and is hidden instead. Windows with other labels go on to be
      // destroyed, which lets one test cover both outcomes.
      if (event.kind == WindowEventKind::CloseRequested && window.label() == "main") {
        event.prevent_close();
        window.hide();
      }
      if (event.kind == WindowEventKind::Moved) moved_to_ = event.physical_position;
    });
    application_ = std::make_unique<Application>(build_or_fail(std::move(builder)));
  }
  App app() { return application_->handle(); }
  // Yields null once the window with that label has been destroyed, so a test that needs a closed
  // window must keep a pointer from before.
  std::shared_ptr<WebviewWindow> window(const std::string& label) { return app().get_webview_window(label); }

  std::shared_ptr<HeadlessBackend> backend_;
  std::unique_ptr<Application> application_;
  Journal events_;
  PhysicalPosition moved_to_;
};

TEST_F(ShellWindows, ContextWindowsAreCreatedInOrderHiddenCentredAndKeptOnTheMonitor) {
  WindowConfig main = window_config("main", false);
  main.url = "index.html";
  main.size = {1200, 1000};
  main.min_size = LogicalSize{700, 728};
  main.position = LogicalPosition{0, 0};
  // Centring wins over the explicit position above: the window ends at x = 120, not 0.
  main.center = true;
  // Zero is not the same as unset. The value being present turns the limit on with nothing held
  // back, so the full 900 of the monitor's height can be used.
  main.prevent_overflow = LogicalSize{0, 0};
  WindowConfig toolbar = window_config("toolbar", false);
  toolbar.url = "/toolbar";
  toolbar.size = {320, 55};
  toolbar.always_on_top = true;
  WindowConfig big = window_config("big", false);
  big.size = {3000, 2000};  // no overflow limit: keeps its size
  build({main, toolbar, big});

  auto windows = app().webview_windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0]->label(), "main");
  EXPECT_EQ(windows[1]->label(), "toolbar");

  auto m = window("main");
  EXPECT_FALSE(m->is_visible());
  EXPECT_FALSE(m->is_focused());
  EXPECT_EQ(m->url(), "app://localhost/index.html");
  EXPECT_EQ(m->inner_size(), (LogicalSize{1200, 900}));  // height limited to the monitor
  // x is (1440 - 1200) / 2 = 120. The height was cut to 900 first, so y is (900 - 900) / 2 = 0;
  // centring the original 1000 would have given -50. The outer values below are these times the
  // scale of 2.
  EXPECT_EQ(m->position(), (LogicalPosition{120, 0}));   // centred on it
  EXPECT_EQ(m->outer_position(), (PhysicalPosition{240, 0}));
  EXPECT_EQ(m->outer_size(), (PhysicalSize{2400, 1800}));
  EXPECT_TRUE(m->operations().empty());  // creation is not an operation

  // A path with a leading slash and one without both end up with a single slash after the host.
  EXPECT_EQ(window("toolbar")->url(), "app://localhost/toolbar");
  EXPECT_TRUE(window("toolbar")->is_always_on_top());
  EXPECT_EQ(window("big")->inner_size(), (LogicalSize{3000, 2000}));
  EXPECT_TRUE(events_.entries().empty());
}

TEST_F(ShellWindows, VisibleWindowsShowAndTheLastFocusedHoldsFocus) {
  WindowConfig panel = window_config("notification");
  // The panel is created last, so it would end up with the focus if panels were treated like other
  // windows.
  panel.is_panel = true;
  build({window_config("main"), window_config("toolbar"), panel});

  EXPECT_TRUE(window("main")->is_visible());
  EXPECT_FALSE(window("main")->is_focused());
  EXPECT_TRUE(window("toolbar")->is_focused());
  EXPECT_TRUE(window("notification")->is_visible());
  EXPECT_FALSE(window("notification")->is_focused());  // panels do not take focus
  // The window losing focus reports before the one gaining it, so a listener does not see two
  // focused windows at once.
  EXPECT_THAT(events_.entries(), ElementsAre("main:focused", "main:unfocused", "toolbar:focused"));
}

TEST_F(ShellWindows, OperationsAreRecordedAndChangeTheWindow) {
  WindowConfig config = window_config("main", false);
  config.min_size = LogicalSize{700, 728};
  build({config});
  auto w = window("main");

  // Showing the window already gives it focus. That is the source of "main:focused" in the events
  // below; the set_focus that follows is recorded as an operation but reports nothing.
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_focus());
  ASSERT_TRUE(w->set_size({500, 800}));
  ASSERT_TRUE(w->set_always_on_top(true));
  ASSERT_TRUE(w->set_always_on_top(false));
  ASSERT_TRUE(w->set_fullscreen(true));
  ASSERT_TRUE(w->set_title("Palvren"));
  ASSERT_TRUE(w->eval("window.ready()"));
  ASSERT_TRUE(w->minimize());

  EXPECT_THAT(op_names(*w), ElementsAre("show", "set_focus", "set_size", "set_always_on_top", "set_always_on_top",
                                        "set_fullscreen", "set_title", "eval", "minimize"));
  // The operation keeps the requested width of 500, although the window itself was held at its
  // minimum of 700. The height of 800 is above the minimum of 728 and stays.
  EXPECT_EQ(w->operations()[2].args, nlohmann::json::parse(R"({"width":500.0,"height":800.0})"));
  EXPECT_EQ(w->operations()[3].args["on"], true);
  EXPECT_EQ(w->inner_size(), (LogicalSize{700, 800}));  // not below the minimum
  EXPECT_FALSE(w->is_always_on_top());
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_EQ(w->title(), "Palvren");
  EXPECT_THAT(w->webview().evaluated_scripts(), ElementsAre("window.ready()"));
  EXPECT_TRUE(w->is_minimized());
  // Minimizing drops the focus, which accounts for the final "main:unfocused".
  EXPECT_FALSE(w->is_focused());
  // Focusing the focused window changes nothing, so reports nothing.
  EXPECT_THAT(events_.entries(), ElementsAre("main:focused", "main:resized", "main:unfocused"));
}

TEST_F(ShellWindows, FocusMovesBetweenWindowsOneAtATime) {
  build({window_config("main"), window_config("toolbar")});
  // The toolbar was created last and holds the focus at this point, so this moves it back.
  ASSERT_TRUE(window("main")->set_focus());
  EXPECT_TRUE(window("main")->is_focused());
  EXPECT_FALSE(window("toolbar")->is_focused());

  // The backend says the user clicked the toolbar.
  window("toolbar")->report({WindowEventKind::Focused, true});
  // A report from the backend changes the stored focus as well as raising events, and takes the
  // focus from the other window just as set_focus does.
  EXPECT_FALSE(window("main")->is_focused());
  EXPECT_TRUE(window("toolbar")->is_focused());
  // A hidden window does not take focus; hiding the focused one drops it.
  ASSERT_TRUE(window("main")->hide());
  // The call succeeds although it has no effect on a hidden window. The toolbar keeps the focus
  // until it is hidden on the next line, so only that line raises an event.
  ASSERT_TRUE(window("main")->set_focus());
  ASSERT_TRUE(window("toolbar")->hide());
  EXPECT_FALSE(window("main")->is_focused());
  EXPECT_FALSE(window("toolbar")->is_focused());

  EXPECT_THAT(events_.entries(),
              ElementsAre("main:focused", "main:unfocused", "toolbar:focused",  // creation
                          "toolbar:unfocused", "main:focused",                  // set_focus
                          "main:unfocused", "toolbar:focused",                  // the user's click
                          "toolbar:unfocused"));                                // hide
}

TEST_F(ShellWindows, CloseCanBePreventedOtherwiseTheWindowIsDestroyed) {
  build({window_config("main"), window_config("toolbar")});
  // Holding the pointers keeps the window objects alive, so their state can be examined after the
  // application no longer finds them by label.
  auto main = window("main");
  auto toolbar = window("toolbar");

  // Success means that the close was requested, not that the window is gone; is_open() tells the
  // two apart.
  ASSERT_TRUE(main->close());
  EXPECT_TRUE(main->is_open());
  EXPECT_FALSE(main->is_visible());  // the handler hid it instead

  ASSERT_TRUE(toolbar->close());
  EXPECT_FALSE(toolbar->is_open());
  EXPECT_EQ(window("toolbar"), nullptr);
  // A closed window that is still held answers operations with an error naming its label.
  EXPECT_EQ(toolbar->show(), tl::unexpected(std::string("window toolbar is closed")));
  auto entries = events_.entries();
  // Hiding "main" adds no event here, because the toolbar held the focus.
  EXPECT_THAT(std::vector<std::string>(entries.end() - 3, entries.end()),
              ElementsAre("main:close-requested", "toolbar:close-requested", "toolbar:destroyed"));

  // The label is free again.
  auto again = app().create_window(window_config("toolbar", false));
  ASSERT_TRUE(again) << again.error();
  // Refused because `again` now uses the label. The next line covers the empty label, which is
  // refused as well.
  EXPECT_FALSE(app().create_window(window_config("toolbar")));
  EXPECT_FALSE(app().create_window(window_config("")));
}

TEST_F(ShellWindows, GeometryInDevicePixelsAndMonitors) {
  build({window_config("main", false)},
        {monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1280, 800, 2.0)});
  auto w = window("main");
  ASSERT_TRUE(w->set_size({400, 300}));
  // The second monitor spans x from 1920 to 3200 in logical units, so 2000 lies on it and its
  // scale of 2 applies: (2000, 100) becomes (4000, 200).
  ASSERT_TRUE(w->set_position({2000, 100}));
  ASSERT_TRUE(w->current_monitor());
  EXPECT_EQ(w->current_monitor()->position.x, 1920);
  EXPECT_EQ(w->scale_factor(), 2.0);
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{4000, 200}));
  EXPECT_EQ(moved_to_, (PhysicalPosition{4000, 200}));  // Moved carries device pixels

  // Dividing by the scale keeps fractions: 301 / 2 is 150.5 and is not rounded to a whole logical
  // unit.
  ASSERT_TRUE(w->set_physical_position({4100, 301}));
  EXPECT_EQ(w->position(), (LogicalPosition{2050, 150.5}));
  ASSERT_TRUE(w->set_physical_size({1000, 500}));
  EXPECT_EQ(w->inner_size(), (LogicalSize{500, 250}));

  // Centring uses the monitor the window is on, including its offset. For the 500 by 250 window, x
  // is 1920 + (1280 - 500) / 2 = 2310 and y is (800 - 250) / 2 = 275.
  ASSERT_TRUE(w->center());
  EXPECT_EQ(w->position(), (LogicalPosition{1920 + 390, 275}));

  // Far outside both monitors, so there is no current one and the scale has to come from
  // elsewhere.
  ASSERT_TRUE(w->set_position({-5000, -5000}));
  EXPECT_EQ(w->current_monitor(), std::nullopt);
  EXPECT_EQ(w->scale_factor(), 1.0);  // the primary's
  EXPECT_EQ(app().available_monitors().size(), 2u);
  EXPECT_EQ(app().primary_monitor()->size.width, 1920);
}

TEST(PixelConversions, RoundHalfAwayAndSaturate) {
  // 1.25 * 2 is exactly 2.5, which becomes 3, and -2.5 becomes -3. Rounding halves to even would
  // give 2 and -2.
  EXPECT_EQ(to_physical(LogicalPosition{1.25, -1.25}, 2.0), (PhysicalPosition{3, -3}));
  // Converting a double outside the range of the integer type is undefined in C++, so such values
  // have to be clamped to the nearest limit first.
  EXPECT_EQ(to_physical(LogicalPosition{1e12, -1e12}, 1.0),
            (PhysicalPosition{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}));
  // Neither NaN nor a negative length is a usable size, so both become 0.
  EXPECT_EQ(to_physical(LogicalSize{std::nan(""), -4}, 1.0), (PhysicalSize{0, 0}));
  EXPECT_EQ(to_logical(PhysicalSize{2880, 1800}, 2.0), (LogicalSize{1440, 900}));
  EXPECT_EQ(to_logical(PhysicalPosition{10, 10}, 0.0), (LogicalPosition{10, 10}));  // no usable scale: 1
}

TEST_F(ShellWindows, OperationsFromOtherThreadsRunOnTheMainThreadInOrder) {
  build({window_config("main", false)});
  std::vector<bool> on_main;
  auto w = window("main");
  std::thread other;
  const int code = application_->run([&](App& app, const RunEvent& event) {
    if (event.kind == RunEventKind::WindowEvent) on_main.push_back(app.is_main_thread());
    if (event.kind != RunEventKind::Ready) return;
    // The window pointer and the handle are copied, because the thread goes on after this handler
    // call has returned.
    other = std::thread([w, app] {
      EXPECT_TRUE(w->show());
      EXPECT_TRUE(w->set_position({10, 20}));
      // Made on the main thread while this one waits.
      auto created = app.create_window(window_config("notification", false));
      EXPECT_TRUE(created);
      EXPECT_TRUE(app.get_webview_window("notification"));
      app.exit(0);
    });
  });
  // Joined only after run() returns. The window calls wait for the main thread, so joining inside
  // the Ready handler would block both threads for good.
  other.join();
  ASSERT_EQ(code, 0);
  EXPECT_THAT(op_names(*w), ElementsAre("show", "set_position"));
  EXPECT_EQ(w->position(), (LogicalPosition{10, 20}));
  // One event comes from show(), which focuses the window, and one from set_position. Creating the
  // hidden "notification" window adds none.
  EXPECT_THAT(on_main, ElementsAre(true, true));  // focused, moved

  // The loop has ended.
  EXPECT_EQ(w->hide(), tl::unexpected(std::string("the event loop has ended")));
  EXPECT_FALSE(app().create_window(window_config("late")));
}

TEST_F(ShellWindows, ActivationPolicyIsKeptAndApplied) {
  // The policy belongs to the application, so no window is needed.
  build({});
  EXPECT_EQ(app().activation_policy(), ActivationPolicy::Regular);
  app().set_activation_policy(ActivationPolicy::Accessory);
  EXPECT_EQ(app().activation_policy(), ActivationPolicy::Accessory);
  // Only the explicit change reached the backend; the initial Regular is reported by the
  // application but was not applied.
  EXPECT_THAT(backend_->applied_activation_policies(), ElementsAre(ActivationPolicy::Accessory));
}

}  // namespace
}  // namespace palvren::shell::test
