/*
 * Checks the built application definition from its stored configuration through to the windows a
 * shell makes from it. The accessor below builds the definition once, and the tests that need it
 * read that one const object, so they neither depend on order nor change what another test sees.
 * The data is followed in stages: configuration values, then window definitions and their JSON
 * form, then the shell's own window configuration, and at last real window objects on a headless
 * backend with different monitor sizes. Version parsing is tested on its own, without the shared
 * definition.
 */
#include "definition/application_definition.hpp"

#include <gtest/gtest.h>

#include "shell/headless_backend.hpp"
#include "shell/shell_fixture.hpp"

namespace palvren::definition {
namespace {

// The lambda runs on the first call only, and later calls return the same object. The reference
// stays valid for the rest of the run, so tests may keep references into it, as the window tests
// do.
const ApplicationDefinition& definition() {
  static const ApplicationDefinition built = [] {
    auto d = build_application_definition(embedded_web_assets());
    EXPECT_TRUE(d) << d.error();
    // Moves the definition out of the result wrapper, so the wrapper must not be read after this.
    return std::move(*d);
  }();
  return built;
}

TEST(ApplicationDefinition, IdentityPackageAndSecurity) {
  const ApplicationDefinition& d = definition();
  EXPECT_EQ(d.config.product_name, "Palvren");
  EXPECT_EQ(d.config.version, "1.44.0");
  EXPECT_EQ(d.config.identifier, "com.palvren.desktop");
  EXPECT_FALSE(d.config.schema || d.config.main_binary_name);
  EXPECT_EQ(d.package_info.name, "Palvren");
  EXPECT_EQ(d.package_info.version, (SemanticVersion{1, 44, 0, "", ""}));
  EXPECT_EQ(d.package_info.authors, "you");
  EXPECT_EQ(d.package_info.description, "");
  EXPECT_EQ(d.package_info.crate_name, "palvren_desktop");
  // The shell knows the application by its product name and icon.
  const shell::Context context = d.shell_context();
  EXPECT_EQ(context.package.name, "Palvren");
  ASSERT_TRUE(context.icon.has_value());
  EXPECT_EQ(context.icon->width, 256u);
  // Compares pixel bytes rather than addresses, so this holds whether the context shares the
  // icon's memory or has its own. The address check further down is the one about sharing.
  EXPECT_TRUE(std::equal(context.icon->rgba.begin(), context.icon->rgba.end(), d.default_window_icon->rgba.begin()));

  const SecuritySettings& s = d.config.app.security;
  EXPECT_FALSE(s.csp || s.dev_csp || s.freeze_prototype || s.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty() && s.headers.empty());
  EXPECT_EQ(s.capabilities,
            (std::vector<std::string>{"default", "desktop-capability", "main-window-controls-capability"}));
  EXPECT_TRUE(d.config.app.macos_private_api);
  EXPECT_FALSE(d.config.app.with_global_script_interface || d.config.app.enable_gtk_app_id || d.config.app.tray_icon);
  EXPECT_EQ(d.config.build.frontend_dist, "../dist");
  EXPECT_EQ(d.config.bundle.icons, (std::vector<std::string>{"icons/128x128@2x.png", "icons/128x128.png",
                                                             "icons/32x32.png", "icons/icon.icns", "icons/icon.ico"}));

  // ASSERT rather than EXPECT, because the lines after it dereference the icon and would have
  // nothing to read.
  ASSERT_TRUE(d.default_window_icon);
  // Four bytes per pixel: 256 * 256 * 4 = 262,144.
  EXPECT_EQ(d.default_window_icon->rgba.size(), 262'144u);
  EXPECT_EQ(d.default_window_icon->width, 256u);
  EXPECT_EQ(d.default_window_icon->rgba.data(), default_window_icon().rgba.data());  // referred to, not copied
  EXPECT_FALSE(d.app_icon || d.tray_icon);
  ASSERT_TRUE(d.authority && d.assets);
  EXPECT_EQ(d.authority->manifests().size(), 27u);
  EXPECT_EQ(d.authority->access_control().allowed.size(), 180u);
}

TEST(ApplicationDefinition, PluginConfigurationInOrder) {
  const ApplicationDefinition& d = definition();
  ASSERT_EQ(d.config.plugins.size(), 2u);
  // Position matters here, not just presence: the first key must be "deep-link". A container that
  // sorted or reordered its keys on insertion could break this without losing any data.
  EXPECT_EQ(d.config.plugins.begin().key(), "deep-link");
  EXPECT_EQ(d.plugin_config("deep-link")["desktop"]["schemes"], nlohmann::ordered_json::array({"palvren"}));
  const auto updater = d.plugin_config("updater");
  EXPECT_EQ(updater.begin().key(), "endpoints");
  // Stops the test before element 0 is read from an empty array. On a const JSON value, operator[]
  // does not insert missing entries, so the size has to be known first.
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  // An unknown plugin name gives JSON null rather than an error, so callers can ask for a plugin
  // that has no configuration.
  EXPECT_TRUE(d.plugin_config("nothing").is_null());
}

TEST(ApplicationDefinition, WindowList) {
  const auto& windows = definition().config.app.windows;
  ASSERT_EQ(windows.size(), 2u);
  const WindowDefinition& main = windows[0];
  const WindowDefinition& toolbar = windows[1];

  // Every field that differs from the defaults, and nothing else.
  WindowDefinition expected_main;
  // The label is left at its default, so that default must equal the first window's label, which
  // the headless test below reads as "main".
  expected_main.url = {WindowUrl::Kind::App, "index.html"};
  expected_main.center = true;
  // Zero is a real value here and differs from leaving the field out: this window gets the
  // position {0, 0} in the shell configuration, while the toolbar, which sets neither coordinate,
  // gets no position.
  expected_main.x = 0;
  expected_main.y = 0;
  expected_main.width = 1200;
  expected_main.height = 1000;
  expected_main.min_width = 700;
  expected_main.min_height = 728;
  expected_main.prevent_overflow = PreventOverflow{true};
  expected_main.title = "Palvren";
  expected_main.visible = false;
  expected_main.title_bar_style = shell::TitleBarStyle::Overlay;
  expected_main.traffic_light_position = Position{16, 32};
  // Whole-object equality: a field added to the definition and to its comparison is covered too,
  // and fails here if the configuration sets it to something other than the default.
  EXPECT_EQ(main, expected_main);

  WindowDefinition expected_toolbar;
  expected_toolbar.label = "toolbar";
  expected_toolbar.url = {WindowUrl::Kind::App, "/toolbar"};
  expected_toolbar.width = 320;
  expected_toolbar.height = 55;
  expected_toolbar.resizable = false;
  expected_toolbar.title = "Toolbar";
  expected_toolbar.transparent = true;
  expected_toolbar.visible = false;
  expected_toolbar.decorations = false;
  expected_toolbar.always_on_top = true;
  expected_toolbar.skip_taskbar = true;
  expected_toolbar.accept_first_mouse = true;
  expected_toolbar.shadow = false;
  EXPECT_EQ(toolbar, expected_toolbar);

  const auto json = to_json(main);
  // Unset optional fields are counted as well, since they are written as null instead of being
  // dropped; "maxWidth" below is one of them. Adding or removing a written field changes this
  // number.
  EXPECT_EQ(json.size(), 61u);
  EXPECT_EQ(json.begin().key(), "label");
  EXPECT_EQ(std::prev(json.end()).key(), "generalAutofillEnabled");
  EXPECT_EQ(json["trafficLightPosition"], (nlohmann::ordered_json{{"x", 16.0}, {"y", 32.0}}));
  // The overflow setting is written in its short form, a plain true, and not as a margin object.
  EXPECT_EQ(json["preventOverflow"], true);
  EXPECT_TRUE(json["maxWidth"].is_null());
}

TEST(ApplicationDefinition, WindowConfigForTheShell) {
  const auto& windows = definition().config.app.windows;
  // The conversion joins separate fields into pairs: min_width 700 and min_height 728 become one
  // min_size. When neither half is set, as with max_size here, the pair is absent.
  const shell::WindowConfig main = to_window_config(windows[0]);
  // A leading slash is added to "index.html"; the toolbar's "/toolbar" already has one and comes
  // through unchanged.
  EXPECT_EQ(main.url, "/index.html");
  EXPECT_EQ(main.size, (shell::LogicalSize{1200, 1000}));
  EXPECT_EQ(main.min_size, (shell::LogicalSize{700, 728}));
  EXPECT_FALSE(main.max_size);
  EXPECT_EQ(main.position, (shell::LogicalPosition{0, 0}));
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);
  // true turns into a margin of zero, which is present and so still keeps the window inside the
  // monitor. An absent value is what switches the feature off.
  EXPECT_EQ(main.prevent_overflow, (shell::LogicalSize{0, 0}));
  EXPECT_EQ(main.title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_EQ(main.traffic_light_position, (shell::LogicalPosition{16, 32}));
  EXPECT_EQ(main.extra["titleBarTransparent"], true);
  EXPECT_EQ(main.extra["fullSizeContentView"], true);
  EXPECT_EQ(main.extra["allowLinkPreview"], true);

  const shell::WindowConfig toolbar = to_window_config(windows[1]);
  EXPECT_EQ(toolbar.url, "/toolbar");
  // Joined with ||, so a single value that is set makes the expectation fail.
  EXPECT_FALSE(toolbar.prevent_overflow || toolbar.position || toolbar.min_size);
  EXPECT_FALSE(toolbar.resizable || toolbar.decorations || toolbar.shadow || toolbar.visible);
  EXPECT_TRUE(toolbar.transparent && toolbar.always_on_top && toolbar.skip_taskbar && toolbar.accept_first_mouse);
  EXPECT_EQ(toolbar.extra["titleBarTransparent"], false);
  EXPECT_EQ(toolbar.extra["fullSizeContentView"], true);

  WindowDefinition margin;
  // Covers the remaining two forms of the setting: an explicit margin keeps its numbers, 20 and
  // 40, and false gives an absent value, the same result as leaving the setting out.
  margin.prevent_overflow = PreventOverflow{OverflowMargin{20, 40}};
  EXPECT_EQ(to_window_config(margin).prevent_overflow, (shell::LogicalSize{20, 40}));
  margin.prevent_overflow = PreventOverflow{false};
  EXPECT_FALSE(to_window_config(margin).prevent_overflow);

  EXPECT_EQ(title_bar_properties(shell::TitleBarStyle::Visible).transparent_title_bar, false);
  EXPECT_EQ(title_bar_properties(shell::TitleBarStyle::Transparent).full_size_content_view, false);
}

TEST(SemanticVersion, Parses) {
  EXPECT_EQ(SemanticVersion::parse("1.44.0"), (SemanticVersion{1, 44, 0, "", ""}));
  // Round trip: pre-release "beta.2" and build "build.7" must be stored without their "-" and "+"
  // marks being lost or doubled when the text is put together again.
  EXPECT_EQ(SemanticVersion::parse("2.0.1-beta.2+build.7")->to_string(), "2.0.1-beta.2+build.7");
  // Covers too few and too many parts, a leading zero, a part that is no number, a "-" or "+" with
  // nothing after it, and a sign in front.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

// The shell builds both windows hidden; "main" is centred and kept inside
// its monitor, "toolbar" keeps its size.
struct MonitorCase {
  // The monitor is the input; the other two fields are the size and position expected of the main
  // window after fitting and centring.
  shell::LogicalSize monitor;
  shell::LogicalSize main_size;
  shell::LogicalPosition main_position;
};

TEST(ApplicationDefinition, BuildsTheWindowsOnTheHeadlessShell) {
  // The configured size is 1200 x 1000. On 1728 x 1117 it fits, so x = (1728 - 1200) / 2 = 264 and
  // y = (1117 - 1000) / 2 = 58.5. On 1024 x 768 both sides shrink to the monitor, leaving no room
  // to centre. On 1440 x 900 only the height shrinks, so x = 120 and y = 0. Centring wins over the
  // configured position {0, 0}, and halves are kept, not rounded.
  const MonitorCase cases[] = {
      {{1728, 1117}, {1200, 1000}, {264, 58.5}},
      {{1024, 768}, {1024, 768}, {0, 0}},
      {{1440, 900}, {1200, 900}, {120, 0}},
  };
  for (const MonitorCase& c : cases) {
    shell::Monitor monitor;
    monitor.size = c.monitor;
    // The monitor list is handed over when the backend is made, so each case needs its own backend
    // and application.
    auto backend = std::make_shared<shell::HeadlessBackend>(std::vector<shell::Monitor>{monitor});
    shell::Builder builder(shell::test::headless_options(backend));
    // The context carries the window list and package data, so it must be set before the builder
    // is moved into the build call.
    builder.context(definition().shell_context());
    shell::Application application = shell::test::build_or_fail(std::move(builder));
    const shell::App app = application.handle();

    EXPECT_EQ(app.package_info().product_name, "Palvren");
    EXPECT_EQ(app.package_info().version, "1.44.0");
    EXPECT_EQ(app.package_info().identifier, "com.palvren.desktop");

    const auto windows = app.webview_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]->label(), "main");
    EXPECT_EQ(windows[1]->label(), "toolbar");
    auto main = app.get_webview_window("main");
    auto toolbar = app.get_webview_window("toolbar");
    // Both lookups go by label and may find nothing, so the test stops here before dereferencing
    // them.
    ASSERT_TRUE(main && toolbar);
    EXPECT_FALSE(main->is_visible());
    EXPECT_FALSE(toolbar->is_visible());
    EXPECT_EQ(main->inner_size(), c.main_size);
    EXPECT_EQ(main->position(), c.main_position);
    // The same on the three monitors: 320 x 55 fits them all, and this window has no overflow
    // setting.
    EXPECT_EQ(toolbar->inner_size(), (shell::LogicalSize{320, 55}));
    EXPECT_EQ(main->url(), "app://localhost/index.html");
    EXPECT_EQ(toolbar->url(), "app://localhost/toolbar");
    EXPECT_EQ(main->config().extra["trafficLightPosition"]["x"], 16.0);
    EXPECT_EQ(toolbar->config().extra["acceptFirstMouse"], true);
    EXPECT_TRUE(toolbar->is_always_on_top());
  }
}

}  // namespace
}  // namespace palvren::definition
